#!/usr/bin/env bash
# Builds the hands-free AT receive-path fuzz target with clang's libFuzzer
# (ASan and UBSan) and runs it for a bounded time over seeds of a gateway's
# set-up answers and unsolicited results. Exit 77 (skipped) without clang.
# usage: run_hf_at_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_hf_at_rx
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzz run skipped"
  exit 77
fi
t=$top/daemon/profiles/telephony sch=$top/drivers/scheduler/linux/user/sched s=$top/daemon/stack
cm=$top/drivers/profile_managers/connection_manager/code sc=$top/drivers/profile_managers/security_controller/code
mkdir -p "$out/corpus_$target"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$t/include" -I"$t/hf" -I"$t/tests" -I"$cm" -I"$sc" -I"$s" -I"$sch" -I"$top/daemon/core" \
  -I"$top/platform/log/include" \
  "$t/fuzz/$target.cpp" "$t"/hf/hf_at_*.cpp "$t"/hf/hf_connection*.cpp "$t/hf/hf_lib.cpp" "$t/tests/hf_conn_rig.cpp" "$cm/cm_lib.cpp" "$cm/cm_sdp_element.cpp" \
  "$s/stack_util.cpp" "$top/daemon/core/cmn.cpp" "$top/daemon/core/save_queue.cpp" \
  "$top/daemon/core/config_text_codec.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
printf '\x0e\r\n+BRSF: 871\r\n\r\nOK\r\n\r\n+CIND: ("service",(0,1)), ("call",(0,1))\r\n\r\nOK\r\n\r\n+CIND: 1,0\r\n\r\nOK\r\n\r\nOK\r\n' > "$corpus/seed_setup"
printf '\x41\r\n+CIEV: 2,1\r\n\r\nRING\r\n\r\n+CLIP: "5551234",129\r\n\r\n+CLCC: 1,1,4,0,0,"5551234",129\r\n\r\n+CNUM: ,"5551234",129,,4\r\n\r\n+COPS: 0,0,"Net"\r\n\r\n+CME ERROR: 30\r\n\r\n+vgs=7\r\n\r\n+BTRH: 1\r\n\r\n+BSIR: 1\r\n' > "$corpus/seed_connected"
export HEADUNIT_LOG=/dev/null
# A run that ends without its summary was cut short by an exit in the code.
"$out/$target" -artifact_prefix="$out/" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$corpus" \
  > "$out/$target.log" 2>&1 || { tail -30 "$out/$target.log"; exit 1; }
tail -12 "$out/$target.log"
grep -q '^Done [0-9]* runs' "$out/$target.log"
