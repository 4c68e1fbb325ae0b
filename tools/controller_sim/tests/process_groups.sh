# Sourced by the shell tests that run trelkd against the simulator: each
# program runs in a process group of its own, listed in groups; stop_groups
# ends them all (TERM, then KILL) and empties the list; finish, the tests'
# exit trap, also removes the test's root unless KEEP_ROOT is set; wait_for
# waits up to $2 seconds for file $3 to hold the fixed text $1; fail_showing
# ends a test with what the daemon and the head unit said.
groups=()
stop_groups() {
  local g
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.2
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; wait "$g" 2>/dev/null; done
  groups=()
}
finish() {
  stop_groups
  [ -n "${KEEP_ROOT:-}" ] || rm -rf "$root"
}
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF -- "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# fail_showing PATTERN TEXT...: ends the test with TEXT, the head unit's
# lines, the daemon's log lines matching PATTERN (grep -iE) and the
# controller's summary.
fail_showing() {
  local pattern=$1
  shift
  echo "FAIL: $*"
  echo "-- head unit"; cat "$root/hu.out" 2>/dev/null
  echo "-- trelkd.log (lines matching $pattern)"
  grep -iE "$pattern" "$root/trelkd.log" 2>/dev/null | tail -60
  echo "-- controller summary"; cat "$root/summary.txt" 2>/dev/null
  exit 1
}
