#!/usr/bin/env bash
# A headset gateway through the whole daemon: the scripted phone
# (hsp_ag_paired_ring) pages the head unit and pairs, its user confirming 3 s
# after the unit; then it opens the unit's headset channel and rings. The
# head-unit simulator's steps on dev/kvt must see the ring and answer it; the
# phone's script must reach its end without a problem (the link kept through
# the pairing, no hands-free command on the headset link, the answer as the
# headset button press). tshark, when there, must find no AT command of the
# unit on the headset link but that press.
# Usage: hsp_paired_ring_daemon_test.sh CONTROLLER_SIM TRELKD HU_SIM PATCH_DIR [HU_ARG...]
# (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 hu=$3 patches=$4
shift 4
root=$(mktemp -d "${TMPDIR:-/tmp}/hsp_ring_XXXXXX")
source "$(dirname "$0")/process_groups.sh"
source "$(dirname "$0")/phone_summary.sh"
trap finish EXIT
fail() { fail_showing 'hfp|hf_|hs|AT[+#]|sc_|pair' "$@"; }

start_phone_daemon hsp_ag_paired_ring
"$hu" --path "$root/dev/kvt" "$@" >"$root/hu.out" 2>&1 || fail "the head unit's steps"
grep -E '^(ok|FAIL)' "$root/hu.out" | sed 's/^/   /'
wait_for "phone: step" 5 "$root/summary.txt" || fail "no phone summary"
phone_done 0
stop_simulator

if command -v tshark >/dev/null; then
  # The unit's headset server channel is 7 (DLCI 14).
  sent=$(tshark -r "$root/controller.cap" -d btrfcomm.dlci==14,bthfp -Y bthfp 2>/dev/null | grep ' Sent ')
  echo "$sent" | grep -q 'AT+CKPD=200' || fail "tshark shows no button press on the headset link"
  others=$(echo "$sent" | grep -v 'AT+CKPD=200')
  [ -z "$others" ] || fail "AT commands other than the button press on the headset link: $others"
  echo "tshark: the unit sent only the button press on the headset link"
fi
