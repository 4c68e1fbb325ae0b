#!/usr/bin/env bash
# Builds the OBEX fuzz targets (the packet receive path with every finder
# and parser, and the application-parameter readers) with clang's libFuzzer
# (ASan and UBSan) and runs each for a bounded time. Exit 77 (skipped)
# without clang.
# usage: run_obex_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
t=$top/daemon/profiles/telephony sch=$top/drivers/scheduler/linux/user/sched s=$top/daemon/stack
cm=$top/drivers/profile_managers/connection_manager/code sc=$top/drivers/profile_managers/security_controller/code
mkdir -p "$out"
build() {
  fuzz_compile \
    -I"$t/pbap" -I"$t/include" -I"$cm" -I"$sc" -I"$s" -I"$sch" -I"$top/daemon/core" -I"$top/platform/log/include" \
    "$t/fuzz/$1.cpp" "$t"/pbap/obex_*.cpp "$cm/cm_lib.cpp" "$sc/sc_lib.cpp" \
    "$s/stack_util.cpp" "$top/daemon/core/cmn.cpp" "$top/daemon/core/save_queue.cpp" \
    "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
    "$top/platform/log/log.cpp" -o "$out/$1"
}
build fuzz_obex_packet
build fuzz_obex_app_params
mkdir -p "$out/corpus_fuzz_obex_packet" "$out/corpus_fuzz_obex_app_params"
# Limit 0x0400; a CONNECT response with Connection ID, Who and a challenge;
# a GET response in two parts with a body and application parameters.
printf '\x04\x00\x00\xa0\x00\x2f\x10\x00\x04\x00\xcb\x00\x00\x00\x01\x4a\x00\x13\x79\x61\x35\xf0\xf0\xc5\x11\xd8\x09\x66\x08\x00\x20\x0c\x9a\x66\x4d\x00\x0f\x00\x10\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a' \
  > "$out/corpus_fuzz_obex_packet/seed_connect"
printf '\x04\x00\x06\x90\x00\x14\x4c\x00\x08\x08\x02\x00\x05\x48\x00\x06BEG\x00' > "$out/corpus_fuzz_obex_packet/seed_parts"
printf '\x11\x04\x02\x01\xf4\x06\x08\x00\x00\x00\x00\x00\x00\x00\x85\x02\x04Ann\x00' > "$out/corpus_fuzz_obex_app_params/seed"
for target in fuzz_obex_packet fuzz_obex_app_params; do
  fuzz_run "$out/$target" "$out/corpus_$target" "$seconds" -artifact_prefix="$out/" -max_len=4096
done
