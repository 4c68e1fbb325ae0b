#!/usr/bin/env bash
# Calls through the whole daemon: the scripted phone (PHONE_SCRIPT) pages the
# head unit as a hands-free audio gateway; the head-unit simulator on
# dev/kvt plays its steps (dialling, hanging up, answering) and reads the
# daemon's event lines; the phone's script must reach its last step without
# a problem, and tshark must decode the AT dialogue of the controller's
# capture, with the dial and the hang-up in it and nothing malformed.
# With CALL_AUDIO=1 the call's audio is checked too: the daemon's audio
# device is ALSA's file plugin (the speaker a file, the microphone a file of
# a 500 Hz tone); the phone's 1 kHz tone must reach the speaker file and the
# microphone's tone the phone, about as many SCO packets must come back as
# the phone sent, and the call's end must stop both audio threads.
# Usage: hfp_calls_daemon_test.sh CONTROLLER_SIM TRELKD HU_SIM PATCH_DIR PHONE_SCRIPT [HU_ARG...]
# (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 hu=$3 patches=$4 phone_script=$5
shift 5
root=$(mktemp -d "${TMPDIR:-/tmp}/hfp_calls_XXXXXX")
source "$(dirname "$0")/process_groups.sh"
source "$(dirname "$0")/phone_summary.sh"
trap finish EXIT
fail() { fail_showing 'hfp|hf_|AT[+#]' "$@"; }
# Amplitude of the $2 Hz component of the 16-bit samples in file $1 (8 kHz,
# every $3rd sample: 2 takes the left channel of a stereo file), in its
# strongest 50 ms block.
tone_level() {
  perl -e 'local $/; open(F, "<", $ARGV[0]) or die; @s = unpack("s<*", <F>);
    ($w, $k, $best) = (2 * 3.14159265 * $ARGV[1] / 8000, $ARGV[2], 0);
    for ($b = 0; ($b + 400) * $k <= @s; $b += 400) {
      ($re, $im) = (0, 0);
      for $n (0 .. 399) { $v = $s[($b + $n) * $k]; $re += $v * cos($w * $n); $im += $v * sin($w * $n) }
      $a = 2 * sqrt($re * $re + $im * $im) / 400; $best = $a if $a > $best;
    }
    printf "%d\n", $best' "$1" "$2" "$3"
}

if [ -n "${CALL_AUDIO:-}" ]; then
  # 4 s of the car's microphone, stereo: a 500 Hz tone on the left.
  perl -e 'for $i (0 .. 31999) { print pack("s<s<", int(4000 * sin(2 * 3.14159265 * 500 * $i / 8000)), 0) }' \
    >"$root/mic.raw"
  {
    echo "pcm.trelk_call_play { type file slave.pcm \"null\" file \"$root/play.raw\" format \"raw\" }"
    echo "pcm.trelk_call_rec { type file slave.pcm \"null\" file \"/dev/null\" infile \"$root/mic.raw\" format \"raw\" }"
    echo "pcm.trelk_call { type asym playback.pcm \"trelk_call_play\" capture.pcm \"trelk_call_rec\" }"
  } >"$root/asoundrc"
  daemon_env=(ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$root/asoundrc" HEADUNIT_AUDIO_DEVICE=trelk_call)
fi
start_phone_daemon "$phone_script" --sco-record "$root/uplink.raw"

(cd "$root" && exec "$hu" --path "$root/dev/kvt" "$@" >"$root/hu.out" 2>&1) || fail "the head unit's steps"
grep -E '^(ok|FAIL)' "$root/hu.out" | sed 's/^/   /'

wait_for "phone: step" 5 "$root/summary.txt" || fail "no phone summary"
phone_done 1
# The call's end stops the audio after the head unit saw it: the link must
# stay until the daemon is done (a lost link ends the child mid-stop).
if [ -n "${CALL_AUDIO:-}" ]; then
  wait_for 'hfp_audio_stop end' 30 "$root/trelkd.log" || fail "the call's audio was not stopped"
fi
stop_simulator

if [ -n "${CALL_AUDIO:-}" ]; then
  played=$(tone_level "$root/play.raw" 1000 2) uplink=$(tone_level "$root/uplink.raw" 500 1)
  echo "1 kHz in the speaker file: $played, 500 Hz in the uplink: $uplink (8000 and 4000 sent)"
  [ "$played" -gt 4000 ] || fail "the phone's tone did not reach the speaker file"
  [ "$uplink" -gt 400 ] || fail "the microphone's tone did not reach the phone"
  # One uplink packet answers each of the phone's 500 tone packets, but for
  # a few as the audio starts and stops.
  back=$(echo "$summary" | sed -nE 's/.* ([0-9]+) SCO packets from the host.*/\1/p')
  [ "${back:-0}" -ge 490 ] && [ "${back:-0}" -le 510 ] || fail "$back SCO packets came back for 500"
  # The call's end stops both audio threads and the engine.
  grep -q 'hfp_audio_stop end' "$root/trelkd.log" || fail "the call's audio was not stopped"
  ends=$(grep -cE 'playThread stoped|recordThread stoped' "$root/trelkd.log")
  [ "$ends" -eq 2 ] || fail "$ends of the two audio threads stopped with the call"
  if grep -q 'thread blocked in its device' "$root/trelkd.log"; then fail "an audio thread was left blocked"; fi
fi

if command -v tshark >/dev/null; then
  # The unit's hands-free server channel is 1 (DLCI 2).
  decoded=$(tshark -r "$root/controller.cap" -d btrfcomm.dlci==2,bthfp -Y 'bthfp || _ws.malformed' 2>/dev/null)
  echo "$decoded" | grep -q 'Malformed' && fail "tshark finds malformed frames: $(echo "$decoded" | grep Malformed | head -3)"
  echo "$decoded" | grep -qF 'ATD0123456789;' || fail "tshark does not show the dial in the AT dialogue"
  echo "$decoded" | grep -qF 'AT+CHUP' || fail "tshark does not show the hang-up in the AT dialogue"
  echo "tshark decodes the AT dialogue: $(echo "$decoded" | grep -c .) lines, nothing malformed"
fi
