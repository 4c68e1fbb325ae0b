#!/usr/bin/env bash
# Runs a built fuzz_h5_rx for a bounded time over a corpus seeded with
# well-formed link traffic and time.
set -euo pipefail
source "$(dirname "$0")/../../stack/fuzz/libfuzzer.sh"
bin=$1 corpus=$2 seconds=${3:-20}
mkdir -p "$corpus"
# Records {op, n, bytes} (fuzz_h5_rx.cpp). An active link with SYNC RESP, an
# HCI event and an ACK frame; escapes; and a whole establishment: SYNC timer,
# SYNC RESP, CONFIG timer, CONFIG RESP, a reliable command left unacknowledged
# past the retransmission timer.
printf '\x01\x00\x12\xc0\x00\x2f\x00\xd0\x01\x7e\xc0\xc0\x84\x64\x00\x17\x0e\x00\x00\x00\xc0' > "$corpus/seed_frames"
printf '\x00\x00\x0e\xc0\xdb\xdc\xdb\xdd\xdb\xde\xdb\xdf\xdb\x01\xc0\xc0\xc0' > "$corpus/seed_escapes"
printf '\x00\x01\x09\x00\x08\xc0\x00\x2f\x00\xd0\x02\x7d\xc0\x01\x09\x00\x08\xc0\x00\x2f\x00\xd0\x04\x7b\xc0\x02\x04\x03\x0c\x00\x00\x01\xff\x01\xff\x03\x02\x01\x02' > "$corpus/seed_establish"
fuzz_run "$bin" "$corpus" "$seconds" -max_len=8192
