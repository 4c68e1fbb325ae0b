#!/usr/bin/env bash
# The whole daemon bonding with the simulated controller's scripted phone,
# its head-unit lines read by the head-unit simulator: a legacy PIN bond the
# phone fails stores nothing; a simple-pairing bond is stored and listed;
# after the daemon and its controller restart on the same root, the phone
# authenticates with the stored key and no pairing question is asked; once
# unpaired, the phone that comes back after a restart pairs anew. Last, a
# device search reports the devices around.
# Usage: bond_restart_test.sh CONTROLLER_SIM TRELKD HU_SIM PATCH_DIR (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 hu=$3 patches=$4
root=$(mktemp -d "${TMPDIR:-/tmp}/bond_restart_XXXXXX")
phone=9ABC78123456
source "$(dirname "$0")/../../../../tools/controller_sim/tests/process_groups.sh"
trap finish EXIT
fail() {
  echo "FAIL ($script): $*"
  echo "-- trelkd.log (last lines)"; tail -30 "$root/trelkd_$script.log" 2>/dev/null
  echo "-- controller summary"; cat "$root/summary_$script.txt" 2>/dev/null
  echo "-- head unit"; cat "$root/kvt_$script.out" "$root/box_$script.out" 2>/dev/null
  exit 1
}

# Starts the simulator with a phone script and trelkd on the root, and waits
# for the daemon's head-unit channels; the phone starts once the daemon's
# stack is up: start SCRIPT
start() {
  script=$1
  rm -f "$root/dev/ttyS0" "$root/dev/kvt" "$root/dev/rf_serial" "$root/phone.start"
  setsid "$sim" --link "$root/dev/ttyS0" --log "$root/sim_$script.log" --patch-dir "$patches" \
    --profile a --baud 500000 --summary "$root/summary_$script.txt" --phone-script "$script" \
    --phone-start-file "$root/phone.start" </dev/null >"$root/sim_$script.out" 2>&1 &
  groups+=("$!")
  for ((i = 0; i < 50; i++)); do [ -L "$root/dev/ttyS0" ] && break; sleep 0.1; done
  [ -L "$root/dev/ttyS0" ] || fail "the simulator made no dev/ttyS0"
  HEADUNIT_ROOT=$root HEADUNIT_LOG=$root/trelkd_$script.log TRELKD_START_DELAY_MS=300 \
    setsid "$trelkd" </dev/null >"$root/trelkd_$script.out" 2>&1 &
  groups+=("$!")
  for ((i = 0; i < 150; i++)); do [ -L "$root/dev/kvt" ] && [ -L "$root/dev/rf_serial" ] && break; sleep 0.1; done
  [ -L "$root/dev/rf_serial" ] || fail "trelkd made no dev/kvt and dev/rf_serial"
  phone_when_ready "$root/trelkd_$script.log" "$root/phone.start"
}

# The head unit's two channels, each with its steps: KVT_STEPS and BOX_STEPS
# (arrays), both run at once.
head_unit() {
  "$hu" --path "$root/dev/kvt" "${KVT_STEPS[@]}" >"$root/kvt_$script.out" 2>&1 &
  local kvt=$!
  "$hu" --path "$root/dev/rf_serial" "${BOX_STEPS[@]}" >"$root/box_$script.out" 2>&1 &
  local box=$!
  wait "$kvt" || fail "head-unit lines on dev/kvt"
  wait "$box" || fail "head-unit lines on dev/rf_serial"
}

# The stack is up, the head unit's commands are taken and the phone plays.
wait_ready() {
  wait_for on_stack_init_complete 30 "$root/trelkd_$script.log" || fail "the stack did not come up"
  wait_for "phone started" 10 "$root/sim_$script.out" || fail "the phone did not start"
}

# The phone's script played to its end without a problem (one reading of
# the summary, which the simulator rewrites as it goes).
phone_done() {
  local summary=""
  for ((i = 0; i < 300; i++)); do
    summary=$(cat "$root/summary_$script.txt" 2>/dev/null)
    grep -qE '^phone: step ([1-9][0-9]*) of \1,' <<<"$summary" && break
    sleep 0.1
  done
  grep -qE '^phone: step ([1-9][0-9]*) of \1,' <<<"$summary" || fail "the phone's script did not end"
  if grep -q '^phone problem' <<<"$summary"; then fail "the phone saw a problem"; fi
}

mkdir -p "$root/dev/socket" "$root/data/kvt"
printf '[CONFIGURE]\nbdaddr=112233445566\n' >"$root/data/kvt/bt_conf.ini"

# The phone's user typed another PIN: the bond fails, nothing is kept.
start wrong_pin_bond
KVT_STEPS=("wait PD0 20000")
BOX_STEPS=("wait P0$phone 20000" "wait P2$phone 5000" "expect P3$phone 3000")
head_unit
phone_done
[ ! -s "$root/data/kvt/sc_db.db" ] || fail "a key was stored for the failed bond"
if grep -q "$phone" "$root/data/kvt/bt_conf.ini"; then fail "the failed bond joined the pair list"; fi
stop_groups
echo "a failed PIN bond: PD0, P0 P2 P3 with the address, nothing stored"

# Simple pairing by numeric comparison: stored and listed.
start ssp_bond
KVT_STEPS=("wait PD1 20000" "send MX" "wait MX1${phone}Sim phone 5000" "wait OK 3000")
BOX_STEPS=("wait P1$phone 20000" "expect P3$phone 3000")
head_unit
phone_done
[ -s "$root/data/kvt/sc_db.db" ] || fail "no key stored for the bond"
stop_groups
echo "a simple-pairing bond: PD1, P1 P3 with the address, the key stored, the pair list's MX line"

# After the restart the phone expects the stored key in the answer to its
# key request (a negative answer is a problem of its script) and is asked
# nothing; the head unit sees no pairing line meanwhile. Then it unpairs
# the phone: the pair list is empty.
start stored_key_reconnect
"$hu" --path "$root/dev/rf_serial" "wait no-such-line 5000" >"$root/box_$script.out" 2>&1 &
box=$!
KVT_STEPS=("wait no-such-line 6000")
"$hu" --path "$root/dev/kvt" "${KVT_STEPS[@]}" >"$root/kvt_$script.out" 2>&1
phone_done
wait "$box"
if grep -qE '^line (PD|P[0-3]|PK)' "$root/kvt_$script.out" "$root/box_$script.out"; then
  fail "a pairing line after the restart"
fi
"$hu" --path "$root/dev/kvt" "send DV1" "wait OK 5000" "send MX" "wait OK 5000" >"$root/kvt_unpair.out" 2>&1 ||
  { cat "$root/kvt_unpair.out"; fail "unpairing by the pair list"; }
if grep -q "^line MX1" "$root/kvt_unpair.out"; then cat "$root/kvt_unpair.out"; fail "still listed after unpairing"; fi
# The key goes with the security controller's debond, after the command's OK.
wait_for "SC_DEBOND_CFM result 0" 10 "$root/trelkd_$script.log" || fail "the key was not removed"
stop_groups
echo "after the restart the phone authenticates with the stored key, no pairing; unpaired, the list is empty"

# Unpaired, the phone's key request after the next restart is answered
# without a key, and it bonds again, now as a phone with a keyboard only:
# the head unit shows the passkey to type ("PK" with the address).
start passkey_bond
KVT_STEPS=("wait PK${phone}004711 20000" "wait PD1 5000" "send MX" "wait MX1${phone}Sim phone 5000"
  "wait OK 3000")
BOX_STEPS=("wait P1$phone 20000" "expect P3$phone 3000")
head_unit
phone_done
# The phone bonded for its own sake: its link stays while its user types.
grep -qE '^phone: .* link up' "$root/summary_$script.txt" || fail "the head unit dropped the phone's link"
stop_groups
echo "unpaired and restarted, the phone pairs anew by passkey: PK with the address and passkey, PD1, listed"

# A device search: the first device answers twice with its name in the
# extended response (reported once), the second has its name read, cut to
# 40 characters; the head unit stops the search. The phone waits for the
# head unit's inquiry from the start.
start inquiry
wait_ready
KVT_STEPS=("send PR" "wait OK 5000" "wait QA19ABC78133456Sim phone one 10000"
  "expect QA29ABC78103456Sim phone two with a name far longer tha 5000" "send PS" "wait OK 5000")
"$hu" --path "$root/dev/kvt" "${KVT_STEPS[@]}" >"$root/kvt_$script.out" 2>&1 || fail "device search lines"
stop_groups
echo "device search: QA1 and QA2 with the names, the duplicate dropped"
