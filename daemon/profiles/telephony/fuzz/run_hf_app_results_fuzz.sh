#!/usr/bin/env bash
# Builds the fuzz target over the hands-free application's AT results and
# three-way calling with clang's libFuzzer (ASan and UBSan) and runs it for
# a bounded time over seeds of a phone's result lines. Exit 77 (skipped)
# without clang.
# usage: run_hf_app_results_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_hf_app_results
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzz run skipped"
  exit 77
fi
t=$top/daemon/profiles/telephony sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$t/include" -I"$t/hfapp" -I"$t/tests" -I"$sch" -I"$top/daemon/core" -I"$top/daemon/stack" \
  -I"$top/daemon/profiles/audio/include" -I"$top/platform/log/include" \
  "$t/fuzz/$target.cpp" "$t"/hfapp/hf_app_results*.cpp "$t/hfapp/hf_app_quirks.cpp" "$t/hfapp/hf_app_threeway.cpp" \
  "$t/tests/hf_results_rig.cpp" "$t/hf/hf_lib.cpp" "$top/daemon/core/config_text_codec.cpp" \
  "$top/daemon/core/cmn.cpp" "$top/daemon/stack/mblk.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
printf '\x01\r\n+CLIP: "5551234",129\r\n\n+CCWA: "5550002",129,1\r\n\nOK\r\n\n+CGMI: Apple\r\n\n+CGMM: GT-I9000\r\n' > "$corpus/seed_calls"
printf '\x1e+ZRTFN: (6,2)\r\n\n+ZRTBATT?\n+ZRTSMS: 3,"555","N"\n+BINP: "5"\n+BRSF: 871\n+BVRA: 1\n+CIEV: 2,1\n+CIND: (1,0)\n' > "$corpus/seed_maker"
export HEADUNIT_LOG=/dev/null
# A run that ends without its summary was cut short by an exit in the code.
"$out/$target" -artifact_prefix="$out/" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$corpus" \
  > "$out/$target.log" 2>&1 || { tail -30 "$out/$target.log"; exit 1; }
tail -12 "$out/$target.log"
grep -q '^Done [0-9]* runs' "$out/$target.log"
