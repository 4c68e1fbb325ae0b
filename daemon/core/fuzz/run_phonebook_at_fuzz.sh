#!/usr/bin/env bash
# Builds the fuzz target over the phone-book side of the phone's AT answers
# with clang's libFuzzer (ASan and UBSan) and runs it for a bounded time over
# seeds of the character-set dialogues. Exit 77 (skipped) without clang.
# usage: run_phonebook_at_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_phonebook_at
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
c=$top/daemon/core t=$top/daemon/profiles/telephony sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$c" -I"$sch" -I"$sch/tests" -I"$t/include" -I"$t/hfapp" -I"$top/daemon/stack" \
  -I"$top/daemon/profiles/audio/include" -I"$top/platform/log/include" -I"$top/platform/root/include" \
  "$c/fuzz/$target.cpp" "$c/phonebook_at.cpp" "$t/hfapp/hf_app_results_token.cpp" \
  "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
# Line 01 starts the negotiation, 02 lets 1.5 s pass, 03 n asks for set n,
# 04 ends a download.
printf '\x00\x01\n+CSCS: "UTF-8"\r\nOK\r\n\x04\n\x04\n' > "$corpus/seed_utf8"
printf '\x00\x01\n+CSCS: ("IRA","GSM","UCS2")\r\nERROR\r\n\x01\n+CSCS: "GSM"\nERROR\n' > "$corpus/seed_refused"
printf '\x01\x01\nOK\n+CSCS: "0055004300530032"\n\x02\nOK\nERROR\n' > "$corpus/seed_ucs2_first"
printf '\x00\x01\n+CSCS: "UCS2"\n\x02\n\x02\n\x02\n\x02\n\x02\n\x02\n\x02\nOK\n' > "$corpus/seed_timeout"
printf '\x03+CGMI: motorola\n\x01\n\x03\x07\n+CPBR: (1-250),40,14\nOK\n\x03\x09\n' > "$corpus/seed_motorola"
printf '\x06\x01\n+CSCS: "PCCP437"\nOK\n\x03\x02\nERROR\n' > "$corpus/seed_link_down"
fuzz_run "$out/$target" "$corpus" "$seconds" -artifact_prefix="$out/" -max_len=4096
