#!/usr/bin/env bash
# Builds the AVDTP receive-path fuzz target with clang's libFuzzer (ASan and
# UBSan) and runs it for a bounded time over seeds of the acceptor's and
# initiator's dialogues. Exit 77 (skipped) without clang.
# usage: run_avdtp_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_avdtp_signal
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
a=$top/daemon/profiles/audio sch=$top/drivers/scheduler/linux/user/sched s=$top/daemon/stack
cm=$top/drivers/profile_managers/connection_manager/code sc=$top/drivers/profile_managers/security_controller/code
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$a/avdtp" -I"$a/av" -I"$a/tests" -I"$cm" -I"$sc" -I"$s" -I"$sch" -I"$top/daemon/core" \
  -I"$top/platform/log/include" -I"$top/daemon/profiles/telephony/include" \
  "$a/fuzz/$target.cpp" "$a"/avdtp/*.cpp "$a/tests/avdtp_rig.cpp" "$a"/av/*.cpp "$cm/cm_lib.cpp" "$sc/sc_lib.cpp" \
  "$s/stack_util.cpp" "$top/daemon/core/cmn.cpp" "$top/daemon/core/save_queue.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
# The peer configures, opens and starts stream 0 and sends a media packet;
# the application discovers and the peer answers in three fragments.
printf '\x00\x0e\x00\x03\x08\x04\x01\x00\x07\x06\x00\x00\x21\x15\x02\x20\x00\x03\x10\x06\x08\x00\x03\x20\x07\x08\x01\x0e\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x01\x9c' > "$corpus/seed_acceptor"
printf '\x32\x00\x00\x05\x36\x03\x01\x08\x08\x00\x03\x3a\x04\x08\x00\x02\x3e\x08' > "$corpus/seed_initiator"
printf '\x52\x02\x03\x03\x03\x00\x04\x01\x0a\x08' > "$corpus/seed_timeout"
fuzz_run "$out/$target" "$corpus" "$seconds" -artifact_prefix="$out/" -max_len=4096
