#!/usr/bin/env bash
# Builds the three-wire link fuzzer with clang's libFuzzer and runs it for
# a bounded time. Exit 77 (skipped) when no clang is installed.
set -euo pipefail
top=$1 out=$2 seconds=${3:-20}
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
t=$top/daemon/transport s=$top/daemon/stack sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus"
fuzz_compile \
  -I"$t" -I"$t/tests" -I"$sch" -I"$top/platform/log/include" -I"$s" -I"$top/daemon/core" \
  -I"$top/daemon/profiles/audio/include" \
  "$t/fuzz/fuzz_h5_rx.cpp" "$t"/h5_frame.cpp "$t"/h5_link.cpp "$t"/h5_rx.cpp "$t"/h5_tx.cpp \
  "$t/tests/link_sched.cpp" "$t/tests/fake_neighbours.cpp" "$t/tests/fake_uart_tx.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$s/dm_free.cpp" "$s/mblk.cpp" "$s/stack_util.cpp" \
  "$top/platform/log/log.cpp" -o "$out/fuzz_h5_rx"
exec "$(dirname "$0")/run_fuzz_binary.sh" "$out/fuzz_h5_rx" "$out/corpus" "$seconds"
