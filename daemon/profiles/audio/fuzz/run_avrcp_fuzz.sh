#!/usr/bin/env bash
# Builds the AVRCP receive-path fuzz target with clang's libFuzzer (ASan and
# UBSan) and runs it for a bounded time over seeds of the manager's
# frames. Exit 77 (skipped) without clang.
# usage: run_avrcp_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_avrcp_frames
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
a=$top/daemon/profiles/audio sch=$top/drivers/scheduler/linux/user/sched s=$top/daemon/stack
cm=$top/drivers/profile_managers/connection_manager/code sc=$top/drivers/profile_managers/security_controller/code
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$a/avrcp" -I"$a/tests" -I"$cm" -I"$sc" -I"$s" -I"$sch" -I"$sch/tests" -I"$top/daemon/core" \
  -I"$top/platform/log/include" \
  "$a/fuzz/$target.cpp" "$a"/avrcp/*.cpp "$a/tests/avrcp_rig.cpp" "$a/tests/cm_answers.cpp" "$cm"/cm_lib.cpp "$cm"/cm_sdc_rfc.cpp \
  "$cm"/cm_sdr.cpp "$cm"/cm_list.cpp "$cm"/cm_sdp_element.cpp "$sc/sc_lib.cpp" \
  "$s/stack_util.cpp" "$top/daemon/core/cmn.cpp" "$top/daemon/core/save_queue.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
# A unit info command; a register-notification command of the head unit
# answered INTERIM; a metadata answer in three AVCTP fragments.
printf '\x00\x0b\x30\x11\x0e\x01\x48\x30\xff\xff\xff\xff\xff' > "$corpus/seed_unit_info"
printf '\x11\x0d\x00\x00\x19\x58\x31\x00\x00\x05\x01\x00\x00\x00\x00\x00\x0f\x12\x0e\x0f\x48\x00\x00\x19\x58\x31\x00\x00\x02\x01\x01' > "$corpus/seed_interim"
printf '\x11\x03\x00\x00\x19\x00\x08\x16\x03\x11\x0e\x0c\x48\x00\x00\x19\x00\x05\x1a\x00\x19\x58\x20\x00\x00\x09\x01\x00\x00\x00\x01\x00\x00\x00\x00\x05\x1e\x6a\x04\x00\x41' > "$corpus/seed_fragments"
fuzz_run "$out/$target" "$corpus" "$seconds" -artifact_prefix="$out/" -max_len=4096
