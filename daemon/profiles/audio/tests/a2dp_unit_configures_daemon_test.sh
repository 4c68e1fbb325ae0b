#!/usr/bin/env bash
# Music the head unit configures itself, through the whole daemon: the
# scripted phone (PHONE_SCRIPT) pages the unit as a hands-free gateway that
# is also an audio source; two seconds after hands-free the unit opens
# AVDTP, configures the phone's source, opens and starts the stream. The
# phone offers bit pools 2 to 53 and its script expects the unit's own 2 to
# 32; a phone that starts the stream itself right after OPEN must see its
# START accepted. The head-unit simulator plays HU_SCRIPT on dev/kvt (the
# music reported playing once the stream is started, before any remote
# control); the phone's script must reach its last step without a problem,
# and tshark must decode the controller's capture with SET_CONFIGURATION at
# bit pools 2 to 32, the SBC media and nothing malformed; the stream is
# started once, whichever START the unit takes first.
# Usage: a2dp_unit_configures_daemon_test.sh CONTROLLER_SIM TRELKD HU_SIM PATCH_DIR PHONE_SCRIPT HU_SCRIPT
# (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 hu=$3 patches=$4 phone_script=$5 hu_script=$6
root=$(mktemp -d "${TMPDIR:-/tmp}/a2dp_unit_XXXXXX")
source "$(dirname "$0")/../../../../tools/controller_sim/tests/process_groups.sh"
source "$(dirname "$0")/../../../../tools/controller_sim/tests/phone_summary.sh"
trap finish EXIT
fail() { fail_showing 'a2dp|avdtp|stream|music|handleAv' "$@"; }

start_phone_daemon "$phone_script"

"$hu" --path "$root/dev/kvt" --script "$hu_script" >"$root/hu.out" 2>&1 || fail "the head unit's steps"
grep -E '^(ok|FAIL)' "$root/hu.out" | sed 's/^/   /'

wait_for "phone: step" 5 "$root/summary.txt" || fail "no phone summary"
phone_done 1
stop_simulator
# Started once, by whichever START the unit took first.
starts=$(grep -cE 'Stream started|Stream successfully opened' "$root/trelkd.log")
[ "$starts" -eq 1 ] || fail "the stream was started $starts times"

if command -v tshark >/dev/null; then
  # avdtp FILTER [FIELD...]: one line per matching frame, the fields separated by spaces.
  avdtp() {
    local filter=$1 f args=()
    shift
    for f in "${@:-frame.number}"; do args+=(-e "$f"); done
    tshark -r "$root/controller.cap" -Y "$filter" -T fields "${args[@]}" 2>/dev/null | tr '\t' ' '
  }
  pools=$(avdtp 'btavdtp.signal_id == 3 && btavdtp.message_type == 0' btavdtp.codec.sbc.minimum_bitpool \
    btavdtp.codec.sbc.maximum_bitpool)
  [ "$pools" = "2 32" ] || fail "SET_CONFIGURATION asks bit pools '$pools', not 2 32"
  [ "$(avdtp sbc | wc -l)" -eq 3 ] || fail "not three media packets decoded as SBC"
  [ -z "$(avdtp '_ws.malformed || _ws.expert.severity == error')" ] || fail "tshark finds malformed frames"
  echo "tshark decodes the AVDTP: SET_CONFIGURATION at bit pools 2 to 32, three SBC media packets, nothing malformed"
fi
