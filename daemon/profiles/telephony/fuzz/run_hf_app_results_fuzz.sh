#!/usr/bin/env bash
# Builds the fuzz target over the hands-free application's AT results and
# three-way calling with clang's libFuzzer (ASan and UBSan) and runs it for
# a bounded time over seeds of a phone's result lines. Exit 77 (skipped)
# without clang.
# usage: run_hf_app_results_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_hf_app_results
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
t=$top/daemon/profiles/telephony sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$t/include" -I"$t/hfapp" -I"$t/tests" -I"$sch" -I"$sch/tests" -I"$top/daemon/core" -I"$top/daemon/stack" \
  -I"$top/daemon/profiles/audio/include" -I"$top/platform/log/include" \
  "$t/fuzz/$target.cpp" "$t"/hfapp/hf_app_results*.cpp "$t/hfapp/hf_app_quirks.cpp" "$t/hfapp/hf_app_threeway.cpp" \
  "$t/tests/hf_results_rig.cpp" "$t/hf/hf_lib.cpp" "$top/daemon/core/config_text_codec.cpp" \
  "$top/daemon/core/cmn.cpp" "$top/daemon/stack/mblk.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
printf '\x01\r\n+CLIP: "5551234",129\r\n\n+CCWA: "5550002",129,1\r\n\nOK\r\n\n+CGMI: Apple\r\n\n+CGMM: GT-I9000\r\n' > "$corpus/seed_calls"
printf '\x1e+ZRTFN: (6,2)\r\n\n+ZRTBATT?\n+ZRTSMS: 3,"555","N"\n+BINP: "5"\n+BRSF: 871\n+BVRA: 1\n+CIEV: 2,1\n+CIND: (1,0)\n' > "$corpus/seed_maker"
fuzz_run "$out/$target" "$corpus" "$seconds" -artifact_prefix="$out/" -max_len=4096
