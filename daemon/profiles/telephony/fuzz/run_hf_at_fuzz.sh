#!/usr/bin/env bash
# Builds the hands-free AT receive-path fuzz target with clang's libFuzzer
# (ASan and UBSan) and runs it for a bounded time over seeds of a gateway's
# set-up answers and unsolicited results. Exit 77 (skipped) without clang.
# usage: run_hf_at_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_hf_at_rx
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
t=$top/daemon/profiles/telephony sch=$top/drivers/scheduler/linux/user/sched s=$top/daemon/stack
cm=$top/drivers/profile_managers/connection_manager/code sc=$top/drivers/profile_managers/security_controller/code
mkdir -p "$out/corpus_$target"
fuzz_compile \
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
fuzz_run "$out/$target" "$corpus" "$seconds" -artifact_prefix="$out/" -max_len=4096
