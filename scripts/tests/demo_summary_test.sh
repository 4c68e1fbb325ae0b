#!/usr/bin/env bash
# scripts/demo on the programs of a build folder: two short steps give their
# summary lines and exit 0 with their detail kept in the root; one of them
# forced to fail gives a failed line and a non-zero exit after both ran.
# Usage: demo_summary_test.sh BUILD_DIR
set -u
build=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/demo_summary_XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  sed 's/^/  | /' "$tmp/out"
  exit 1
}
run() {
  DEMO_BUILD=$build DEMO_ROOT=$tmp/root DEMO_SKIP_BUILD=1 "$top/scripts/demo" "$@" >"$tmp/out" 2>&1
}
has() { grep -qE -- "$1" "$tmp/out"; }

run pairing sco || fail "two good steps exited $?"
has '^ 1  pairing +ok +paired by numeric comparison, key of type 5 stored, link encrypted  \[steps/pairing\.log\]$' ||
  fail "no ok line for the pairing"
has '^ 2  sco +ok +eSCO accepted, 3 SCO packets each way of 48 bytes  \[steps/sco\.log\]$' || fail "no ok line for eSCO"
has '^all 2 step\(s\) ok$' || fail "no closing line"
grep -q 'Simple Pairing Complete' "$tmp/root/steps/pairing.log" || fail "the pairing's capture is not in its detail file"
has 'Simple Pairing Complete' && fail "the detail reached the terminal without DEMO_VERBOSE"

DEMO_VERBOSE=1 run pairing || fail "the verbose run exited $?"
has 'Simple Pairing Complete' || fail "DEMO_VERBOSE=1 did not show the detail"

DEMO_FAIL_STEP=pairing run pairing sco && fail "a failed step exited 0"
has '^ 1  pairing +failed +forced to fail by DEMO_FAIL_STEP' || fail "no failed line for the forced step"
has '^ 2  sco +ok ' || fail "the step after the failed one did not run"
has '^1 of 2 step\(s\) failed$' || fail "no count of the failures"

run no-such-step
[ $? -eq 2 ] || fail "an unknown step was not refused"
has 'no step "no-such-step"' || fail "the refusal does not name the step"
echo "demo summary lines, detail files, verbose output and failures as expected"
