#!/usr/bin/env bash
# Builds the SBC frame fuzz target with clang's libFuzzer (ASan and UBSan)
# and runs it for a bounded time over seeds of one frame per layout family.
# Exit 77 (skipped) without clang.
# usage: run_sbc_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_sbc_frame
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
a=$top/daemon/profiles/audio sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$a/sbc" -I"$sch" -I"$top/platform/log/include" \
  "$a/fuzz/$target.cpp" "$a"/sbc/sbc_*.cpp "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
# A joint-stereo frame of 44.1 kHz, 16 blocks, 8 subbands, bit pool 8 (its
# header, CRC, join flags, scale factors, then silence), and an encoder seed.
printf '\x00\x9c\xbd\x08\x93\x00\x01\x22\x33\x44\x55\x66\x77\x88\x99\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$corpus/seed_joint"
printf '\x01\xf3\x35\x10\x20\x30\x40\xf0\xe0\xd0\xc0\x00\x7f\x00\x80' > "$corpus/seed_encode"
fuzz_run "$out/$target" "$corpus" "$seconds" -max_len=2048
