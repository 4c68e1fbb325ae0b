# Sourced by the shell tests that run trelkd against the simulator: each
# program runs in a process group of its own, listed in groups; stop_groups
# ends them all (TERM, then KILL) and empties the list; finish, the tests'
# exit trap, also removes the test's root unless KEEP_ROOT is set.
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
