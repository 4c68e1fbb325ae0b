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
sched=$top/drivers/scheduler/linux/user/sched
if [ "$target" = fuzz_l2cap_rx ]; then
  # L2CAP on the real scheduler; the layers below are the target's own stubs.
  sources=("$s"/l2cap_*.cpp "$s"/l2ca_*.cpp "$s/fsm.cpp" "$s/dm_free.cpp" "$s/dm_lib.cpp"
           "$s/stack_util.cpp" "$sched/scheduler.cpp" "$sched/sched_memory.cpp" "$sched/sched_panic.cpp"
           "$sched/queue_ids.cpp")
else
  sources=("$s/fuzz/hci_fuzz_stubs.cpp" "$s/hci.cpp" "$s/hci_unpack.cpp" "$s/hci_fields.cpp" "$s/hci_pack.cpp")
fi
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$s" -I"$top/daemon/transport" -I"$top/daemon/core" -I"$sched" \
  -I"$top/platform/log/include" -I"$top/daemon/profiles/telephony/include" \
  -I"$top/daemon/profiles/audio/include" \
  "$s/fuzz/$target.cpp" "${sources[@]}" \
  "$s/mblk.cpp" "$top/daemon/core/cmn.cpp" "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
if [ "$target" = fuzz_hci_event_unpack ]; then
  for code in $(seq 1 61); do
    printf "$(printf '\\x%02x\\x08\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08' "$code")" > "$corpus/seed_$code"
  done
  printf '\x0e\x0c\x01\x01\x10\x00\x06\x0b\x00\x0a\x5d\x00\x61\x87' > "$corpus/seed_cc"
elif [ "$target" = fuzz_l2cap_rx ]; then
  # a Connection Request, a Configuration Request, a user accept, an Echo, data to 0x0040
  printf '\x00\x0c\x08\x00\x01\x00\x02\x01\x04\x00\x01\x10\x41\x00' > "$corpus/seed_connect"
  printf '\x01\x01\x00\x00\x0c\x08\x00\x01\x00\x04\x02\x04\x00\x40\x00\x00\x00' > "$corpus/seed_config"
  printf '\x00\x0a\x06\x00\x01\x00\x08\x03\x02\x00\x68\x69\x00\x07\x03\x00\x40\x00\x61\x62\x63' > "$corpus/seed_echo_data"
else
  printf '\x09\x00\x01\x20\x05\x00\x05\x00\x40\x00\x61\x06\x00\x01\x10\x02\x00\x62\x63' > "$corpus/seed_frames"
fi
export HEADUNIT_LOG=/dev/null
"$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -12
