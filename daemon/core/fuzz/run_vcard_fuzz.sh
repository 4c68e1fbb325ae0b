#!/usr/bin/env bash
# Builds the vCard decoder fuzz target with clang's libFuzzer (ASan and
# UBSan) and runs it for a bounded time over the test fixtures as seeds.
# Exit 77 (skipped) without clang.
# usage: run_vcard_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_vcard
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzz run skipped"
  exit 77
fi
c=$top/daemon/core sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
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
export HEADUNIT_LOG=/dev/null
# A run that ends without its summary was cut short by an exit in the code.
"$out/$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 "$corpus" \
  > "$out/$target.log" 2>&1 || { tail -30 "$out/$target.log"; exit 1; }
tail -12 "$out/$target.log"
grep -q '^Done [0-9]* runs' "$out/$target.log"
