#!/usr/bin/env bash
# Runs a built fuzz_h5_rx for a bounded time over a corpus seeded with
# well-formed link traffic.
set -euo pipefail
bin=$1 corpus=$2 seconds=${3:-20}
mkdir -p "$corpus"
# Active link, then SYNC RESP, an HCI event and an ACK frame.
printf '\x01\x07\xc0\x00\x2f\x00\xd0\x01\x7e\xc0\xc0\x84\x64\x00\x17\x0e\x00\x00\x00\xc0' > "$corpus/seed_frames"
printf '\x00\x03\xc0\xdb\xdc\xdb\xdd\xdb\xde\xdb\xdf\xdb\x01\xc0\xc0\xc0' > "$corpus/seed_escapes"
export HEADUNIT_LOG=/dev/null
"$bin" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -15
