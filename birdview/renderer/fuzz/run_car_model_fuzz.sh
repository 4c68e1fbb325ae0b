#!/usr/bin/env bash
# Builds the fuzz target over the in-memory car model loaders and the
# geometry file reader with clang's
# libFuzzer (ASan and UBSan) and runs it for a bounded time over seeds of
# the fixture car. Exit 77 (skipped) without clang.
# usage: run_car_model_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_car_models
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
r=$top/birdview/renderer
mkdir -p "$out/corpus_$target"
includes=(-I"$r" -I"$r/models" -I"$r/script" -I"$r/tests" -I"$top/platform/vecmath/include" -I/usr/include/lua5.4)
models=("$r/script/GeometryObject.cpp" "$r/models/CarModelData.cpp" "$r/models/VmdModel.cpp" "$r/models/RvmModel.cpp"
  "$top/platform/vecmath/Matrix4x4.cpp" "$top/platform/vecmath/Quaternion.cpp")
fuzz_compile "${includes[@]}" "$r/fuzz/$target.cpp" "$r/fuzz/fuzz_model_stubs.cpp" "${models[@]}" -o "$out/$target"
"$fuzz_cxx" -std=c++20 -O1 "${includes[@]}" "$r/fuzz/car_model_seeds.cpp" "$r/tests/car_model_writer.cpp" "$r/script/GeometryObject.cpp" "$r/models/CarModelData.cpp" \
  "$top/platform/vecmath/Matrix4x4.cpp" "$top/platform/vecmath/Quaternion.cpp" \
  -o "$out/car_model_seeds"
"$out/car_model_seeds" "$out/corpus_$target"
fuzz_run "$out/$target" "$out/corpus_$target" "$seconds" -artifact_prefix="$out/" -max_len=65536
