# Sourced by the shell tests that run trelkd against the simulator.
# phone_at_end SUMMARY_FILE STEPS_LEFT: true once the scripted phone has
# STEPS_LEFT steps of its script left (1: it stands at its last step, a wait
# that never ends; 0: it played its script to the end); the phone's line is
# in $summary. The simulator rewrites its summary on change: read for up to 3 s.
phone_at_end() {
  local i at total
  summary=""
  for ((i = 0; i < 30; i++)); do
    summary=$(grep -E '^phone:' "$1" 2>/dev/null | head -1)
    read -r at total <<<"$(echo "$summary" | sed -nE 's/^phone: step ([0-9]+) of ([0-9]+).*/\1 \2/p')"
    [ -n "${total:-}" ] && [ "$at" -eq $((total - $2)) ] && return 0
    sleep 0.1
  done
  return 1
}

# phone_done STEPS_LEFT: the test's phone (summary.txt in $root) got there
# without a problem, its line shown; else the test ends through its fail.
phone_done() {
  phone_at_end "$root/summary.txt" "$1" || fail "the phone did not reach its last step: $summary"
  if grep -q '^phone problem' "$root/summary.txt"; then fail "the phone saw problems"; fi
  echo "$summary"
}
