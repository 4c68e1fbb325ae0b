#!/usr/bin/env bash
# Builds the fuzz target over the H.264 parameter-set parsers with clang's
# libFuzzer (ASan and UBSan) and runs it for a bounded time over seeds
# encoded by ffmpeg. Exit 77 (skipped) without clang.
# usage: run_h264_sps_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_h264_sps
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
u=$top/livevideo/ipcclient/utils
mkdir -p "$out/corpus_$target"
fuzz_compile -I"$u" -I"$top/platform/log/include" "$u/fuzz/$target.cpp" "$u/H264Parse.cpp" "$top/platform/log/log.cpp" \
  -o "$out/$target"
# Seeds: the first parameter sets of a few encoded streams.
for opts in "-profile:v baseline" "-profile:v high" "-flags +ildct+ilme -x264-params interlaced=1"; do
  n=$(echo "$opts" | md5sum | cut -c1-8)
  # shellcheck disable=SC2086
  ffmpeg -v error -y -f lavfi -i testsrc=size=642x362:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p $opts \
    -f h264 "$out/seed.h264" && head -c 64 "$out/seed.h264" > "$out/corpus_$target/$n"
done
fuzz_run "$out/$target" "$out/corpus_$target" "$seconds" -max_len=256
