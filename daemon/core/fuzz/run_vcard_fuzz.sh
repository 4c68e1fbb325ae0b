#!/usr/bin/env bash
# Builds the vCard decoder fuzz target with clang's libFuzzer (ASan and
# UBSan) and runs it for a bounded time over the test fixtures as seeds.
# Exit 77 (skipped) without clang.
# usage: run_vcard_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_vcard
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
c=$top/daemon/core sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$c" -I"$sch" -I"$top/platform/log/include" -I"$top/platform/root/include" \
  -I"$top/daemon/profiles/telephony/include" -I"$top/daemon/profiles/audio/include" \
  "$c/fuzz/$target.cpp" "$c/vcard_decoder.cpp" "$c/config_text_codec.cpp" "$top/platform/root/root_path.cpp" \
  "$top/platform/log/log.cpp" -o "$out/$target"
corpus=$out/corpus_$target
# Each fixture once as a phone book with photos, once as a call history.
for f in "$c"/tests/fixtures/vcard/*.vcf; do
  { printf '\x08'; cat "$f"; } > "$corpus/seed_book_$(basename "$f")"
  { printf '\x04'; cat "$f"; } > "$corpus/seed_calls_$(basename "$f")"
done
fuzz_run "$out/$target" "$corpus" "$seconds" -max_len=8192
