# Sourced by the shell tests that run trelkd against the simulator.
# phone_at_last_step SUMMARY_FILE: true once the scripted phone stands at
# its last step (a wait that never ends); the phone's line is in $summary.
# The simulator rewrites its summary on change: read for up to 3 s.
phone_at_last_step() {
  local i at total
  summary=""
  for ((i = 0; i < 30; i++)); do
    summary=$(grep -E '^phone:' "$1" 2>/dev/null | head -1)
    read -r at total <<<"$(echo "$summary" | sed -nE 's/^phone: step ([0-9]+) of ([0-9]+).*/\1 \2/p')"
    [ -n "${total:-}" ] && [ "$at" -eq $((total - 1)) ] && return 0
    sleep 0.1
  done
  return 1
}
