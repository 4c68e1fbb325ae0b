# Sourced by the shell tests that run trelkd against the simulator: each
# program runs in a process group of its own, listed in groups; stop_groups
# ends them all (TERM, then KILL) and empties the list.
groups=()
stop_groups() {
  local g
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.2
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; wait "$g" 2>/dev/null; done
  groups=()
}
