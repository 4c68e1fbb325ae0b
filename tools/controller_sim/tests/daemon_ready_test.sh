#!/usr/bin/env bash
# The whole daemon against the simulated controller: bring-up, host set-up
# and the connection manager's start-up up to its ready state, with the scan
# chain's settings held by the controller, and the watchdog's probe answered.
# Usage: daemon_ready_test.sh CONTROLLER_SIM TRELKD PATCH_DIR (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 patches=$3
root=$(mktemp -d "${TMPDIR:-/tmp}/daemon_ready_XXXXXX")
source "$(dirname "$0")/process_groups.sh"
trap finish EXIT
fail() { fail_showing '.' "$@"; }

mkdir -p "$root/dev/socket" "$root/data/kvt"
printf '[CONFIGURE]\nbdaddr=112233445566\n' >"$root/data/kvt/bt_conf.ini"
setsid "$sim" --link "$root/dev/ttyS0" --log "$root/sim.log" --patch-dir "$patches" \
  --profile a --baud 500000 --summary "$root/summary.txt" </dev/null >"$root/sim.out" 2>&1 &
groups+=("$!")
for ((i = 0; i < 50; i++)); do [ -L "$root/dev/ttyS0" ] && break; sleep 0.1; done
[ -L "$root/dev/ttyS0" ] || fail "the simulator made no dev/ttyS0"

HEADUNIT_ROOT=$root HEADUNIT_LOG=$root/trelkd.log setsid "$trelkd" </dev/null >"$root/trelkd.out" 2>&1 &
groups+=("$!")

wait_for "connection manager ready" 30 "$root/trelkd.log" || fail "no \"connection manager ready\" within 30 s"
for want in "page timeout 12000" "class of device 0x240420" "scan enable 3" 'local name "CarKit_trelk"'; do
  wait_for "$want" 3 "$root/summary.txt" || fail "the controller does not hold: $want"
done
# The response lists the services of the records registered at start, then the name.
grep -qE '^extended inquiry response: (16-bit services [0-9A-F ]+ )?(128-bit services [0-9]+ )?name "CarKit_trelk"' "$root/summary.txt" ||
  fail "the controller does not hold: extended inquiry response with the name"
echo "connection manager ready; the controller holds the scan chain's settings"

# The watchdog probes the local address five seconds after the stack is
# ready; an unanswered probe would end the idle daemon after five of them.
wait_for "watchdog success" 15 "$root/trelkd.log" || fail "the watchdog's local-address probe was not answered"
if grep -qF "Cur Bt Is abort" "$root/trelkd.log"; then fail "the watchdog ended the idle daemon"; fi
echo "the watchdog's probe is answered"
