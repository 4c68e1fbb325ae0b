#!/usr/bin/env bash
# Music control through the whole daemon: the scripted phone
# (a2dp_avrcp_target) pages the head unit as an audio source and streams;
# the unit opens AVCTP to the phone's remote-control target. The head-unit
# simulator plays avrcp_music.hus on dev/kvt (the track's MI line, pause,
# play); the phone's script, which expects the pause and play keys, must
# reach its last step without a problem, and tshark must decode the AVRCP
# frames of the controller's capture with the keys in it and nothing
# malformed.
# Usage: avrcp_daemon_test.sh CONTROLLER_SIM TRELKD HU_SIM PATCH_DIR HU_SCRIPT
# (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 hu=$3 patches=$4 hu_script=$5
root=$(mktemp -d "${TMPDIR:-/tmp}/avrcp_daemon_XXXXXX")
source "$(dirname "$0")/../../../../tools/controller_sim/tests/process_groups.sh"
source "$(dirname "$0")/../../../../tools/controller_sim/tests/phone_summary.sh"
trap finish EXIT
fail() { fail_showing 'avrcp|a2dp|music|song|name ' "$@"; }

start_phone_daemon a2dp_avrcp_target

(cd "$root" && exec "$hu" --path "$root/dev/kvt" --script "$hu_script" >"$root/hu.out" 2>&1) ||
  fail "the head unit's steps"
grep -E '^(ok|FAIL)' "$root/hu.out" | sed 's/^/   /'

wait_for "phone: step" 5 "$root/summary.txt" || fail "no phone summary"
phone_done 0
stop_simulator

if command -v tshark >/dev/null; then
  decoded=$(tshark -r "$root/controller.cap" -Y 'btavrcp || btavctp || _ws.malformed || _ws.expert.severity == error' 2>/dev/null)
  echo "$decoded" | grep -qE 'Malformed|Error' && fail "tshark finds faulty frames: $(echo "$decoded" | grep -E 'Malformed|Error' | head -3)"
  for frame in 'Sent Pass Through: Control - PAUSE (Released)' 'Sent Pass Through: Control - PLAY (Released)' \
    'Rcvd Vendor dependent: Stable - GetElementAttributes - Title: "Song of the road"'; do
    echo "$decoded" | grep -qF "$frame" || fail "tshark does not show: $frame"
  done
  echo "tshark decodes the AVRCP frames: $(echo "$decoded" | grep -c .) lines, the keys and the title, nothing malformed"
fi
