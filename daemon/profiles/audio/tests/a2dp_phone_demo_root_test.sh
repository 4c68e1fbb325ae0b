#!/usr/bin/env bash
# The music demo run without a root makes a fresh folder of its own under
# TMPDIR, readable by its user only, and keeps the PCM there.
# Usage: a2dp_phone_demo_root_test.sh A2DP_PHONE_DEMO
set -u
demo=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/a2dp_demo_root_XXXXXX")
trap 'rm -rf "$tmp"' EXIT
out=$(TMPDIR=$tmp HEADUNIT_LOG=$tmp/trelk.log "$demo") || { echo "$out"; echo "the demo failed"; exit 1; }
kept=$(sed -n 's/^PCM kept in \(.*\)\/a2dp_music.pcm$/\1/p' <<<"$out")
case $kept in
"$tmp"/a2dp_phone_demo_*) ;;
*) echo "$out"; echo "PCM kept in '$kept', not in a fresh folder under $tmp"; exit 1 ;;
esac
mode=$(stat -c %a "$kept")
[ "$mode" = 700 ] || { echo "$kept has mode $mode"; exit 1; }
[ -s "$kept/a2dp_music.pcm" ] || { echo "no PCM in $kept"; exit 1; }
echo "PCM kept in a fresh folder of mode $mode"
