#!/usr/bin/env bash
# Builds one HCI fuzz target with clang's libFuzzer (ASan and UBSan) and runs
# it for a bounded time over a small seed corpus. Exit 77 (skipped) without clang.
# usage: run_hci_fuzz.sh TOP OUT TARGET SECONDS
set -euo pipefail
top=$1 out=$2 target=$3 seconds=${4:-20}
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzz run skipped"
  exit 77
fi
s=$top/daemon/stack
mkdir -p "$out/corpus_$target"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$s" -I"$top/daemon/transport" -I"$top/daemon/core" -I"$top/drivers/scheduler/linux/user/sched" \
  -I"$top/platform/log/include" -I"$top/daemon/profiles/telephony/include" \
  "$s/fuzz/$target.cpp" "$s/fuzz/hci_fuzz_stubs.cpp" "$s/hci.cpp" "$s/hci_unpack.cpp" "$s/hci_fields.cpp" "$s/hci_pack.cpp" \
  "$s/mblk.cpp" "$top/daemon/core/cmn.cpp" "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
if [ "$target" = fuzz_hci_event_unpack ]; then
  for code in $(seq 1 61); do
    printf "$(printf '\\x%02x\\x08\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08' "$code")" > "$corpus/seed_$code"
  done
  printf '\x0e\x0c\x01\x01\x10\x00\x06\x0b\x00\x0a\x5d\x00\x61\x87' > "$corpus/seed_cc"
else
  printf '\x09\x00\x01\x20\x05\x00\x05\x00\x40\x00\x61\x06\x00\x01\x10\x02\x00\x62\x63' > "$corpus/seed_frames"
fi
export HEADUNIT_LOG=/dev/null
"$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -12
