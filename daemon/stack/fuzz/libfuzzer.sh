# Sourced by the run_*_fuzz.sh scripts: finding clang, the libFuzzer build
# with ASan and UBSan, and one bounded run over a seed corpus.

# Sets fuzz_cxx, or exits 77 (ctest's skip code) when no clang is installed.
fuzz_find_clang() {
  fuzz_cxx=$(command -v clang++ || command -v clang++-14 || true)
  if [ -z "$fuzz_cxx" ]; then
    echo "clang++ not found: fuzz run skipped"
    exit 77
  fi
}

# usage: fuzz_compile INCLUDES... SOURCES... -o BINARY
fuzz_compile() {
  "$fuzz_cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined "$@"
}

# Runs BINARY for SECONDS over CORPUS, its output in BINARY.log; shows the
# summary, or the tail of the log when the run fails.
# usage: fuzz_run BINARY CORPUS SECONDS [LIBFUZZER FLAGS...]
fuzz_run() {
  local bin=$1 corpus=$2 seconds=$3
  shift 3
  export HEADUNIT_LOG=/dev/null
  # Files the code under test keeps (the key file) stay in a root of the run's own.
  rm -rf "$bin.root"
  mkdir -p "$bin.root"
  export HEADUNIT_ROOT=$bin.root
  "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "$@" "$corpus" > "$bin.log" 2>&1 ||
    { tail -30 "$bin.log"; exit 1; }
  tail -12 "$bin.log"
  # A run that ends without its summary was cut short by an exit in the code.
  grep -q '^Done [0-9]* runs' "$bin.log"
}
