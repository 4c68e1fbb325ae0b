# Sourced by the shell tests that run trelkd against the simulator: each
# program runs in a process group of its own, listed in groups; stop_groups
# ends them all (TERM, then KILL what is left) and empties the list; finish,
# the tests' exit trap, also removes the test's root unless KEEP_ROOT is set; wait_for
# waits up to $2 seconds for file $3 to hold the fixed text $1; fail_showing
# ends a test with what the daemon and the head unit said; start_phone_daemon
# starts the simulator with a scripted phone and trelkd on the test's root,
# stop_simulator stops the simulator again.
groups=()
stop_groups() {
  local g i
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  # Each gets up to 2 s to end on its own (the simulator writes its files).
  for g in "${groups[@]}"; do
    for ((i = 0; i < 20; i++)); do kill -0 "$g" 2>/dev/null || break; sleep 0.1; done
  done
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
# lines (when it ran), the daemon's log lines matching PATTERN (grep -iE)
# and the controller's summary.
fail_showing() {
  local pattern=$1
  shift
  echo "FAIL: $*"
  [ -f "$root/hu.out" ] && { echo "-- head unit"; cat "$root/hu.out"; }
  echo "-- trelkd.log (lines matching $pattern)"
  grep -iE "$pattern" "$root/trelkd.log" 2>/dev/null | tail -60
  echo "-- controller summary"; cat "$root/summary.txt" 2>/dev/null
  exit 1
}

# phone_when_ready LOG START_FILE: makes the simulator's phone start file
# once the daemon's LOG says its stack is up (its channels registered) and
# its security mode set (a phone linking in before that is left hanging), in
# a process group of its own listed in groups; it gives up after 60 s.
phone_when_ready() {
  setsid bash -c 'for ((i = 0; i < 600; i++)); do
    grep -qF on_stack_init_complete "$1" 2>/dev/null && grep -qF SC_SET_SECURITY_MODE_CFM "$1" && exec touch "$2"
    sleep 0.1; done' _ "$1" "$2" </dev/null &
  groups+=("$!")
}

# start_phone_daemon PHONE_SCRIPT [SIM_ARG...]: the unit's address in the
# root, the simulator ($sim, patches $patches) on dev/ttyS0 with the phone
# script (its capture controller.cap, its summary summary.txt) and trelkd
# ($trelkd, with the environment daemon_env adds) on the root; returns once
# the daemon made dev/kvt, or ends the test through its fail. The phone
# pages the unit once the daemon's stack is up.
daemon_env=()
start_phone_daemon() {
  local i
  mkdir -p "$root/dev/socket" "$root/data/kvt"
  printf '[CONFIGURE]\nbdaddr=112233445566\n' >"$root/data/kvt/bt_conf.ini"
  setsid "$sim" --link "$root/dev/ttyS0" --log "$root/sim.log" --patch-dir "$patches" \
    --profile a --baud 500000 --summary "$root/summary.txt" --btsnoop "$root/controller.cap" \
    --phone-start-file "$root/phone.start" --phone-script "$@" </dev/null >"$root/sim.out" 2>&1 &
  groups+=("$!")
  for ((i = 0; i < 50; i++)); do [ -L "$root/dev/ttyS0" ] && break; sleep 0.1; done
  [ -L "$root/dev/ttyS0" ] || fail "the simulator made no dev/ttyS0"

  env "${daemon_env[@]}" HEADUNIT_ROOT="$root" HEADUNIT_LOG="$root/trelkd.log" TRELKD_START_DELAY_MS=50 \
    setsid "$trelkd" </dev/null >"$root/trelkd.out" 2>&1 &
  groups+=("$!")
  for ((i = 0; i < 100; i++)); do [ -e "$root/dev/kvt" ] && break; sleep 0.1; done
  [ -e "$root/dev/kvt" ] || fail "the daemon made no dev/kvt"
  phone_when_ready "$root/trelkd.log" "$root/phone.start"
}

# stop_simulator: ends the simulator start_phone_daemon started and waits up
# to 5 s for it; it writes the rest of its capture (and its SCO record) as
# it stops.
stop_simulator() {
  local i
  kill -TERM -- "-${groups[0]}" 2>/dev/null
  for ((i = 0; i < 50; i++)); do kill -0 "${groups[0]}" 2>/dev/null || break; sleep 0.1; done
}
