#!/usr/bin/env bash
# A phone-book download through the whole daemon: the scripted phone
# (hfp_ag_phonebook) pages the head unit as a hands-free audio gateway with
# a phone-book server serving VCF; the head-unit simulator on dev/kvt asks
# for the phone's book and reads the download's lines (HU_SCRIPT). The
# phone's script must reach its last step without a problem, and tshark
# must decode the OBEX of the controller's capture: CONNECT with the
# phone-book target, its success, three GETs of telecom/pb.vcf whose parts
# put together are VCF itself, the SIM's book asked for, nothing malformed.
# Usage: pbap_download_daemon_test.sh CONTROLLER_SIM TRELKD HU_SIM PATCH_DIR VCF HU_SCRIPT
# (KEEP_ROOT=1 keeps the root)
set -u
sim=$1 trelkd=$2 hu=$3 patches=$4 vcf=$5 hu_script=$6
root=$(mktemp -d "${TMPDIR:-/tmp}/pbap_download_XXXXXX")
source "$(dirname "$0")/process_groups.sh"
source "$(dirname "$0")/phone_summary.sh"
trap finish EXIT
fail() { fail_showing 'pbap|pac|obex|vcard|phone_book|phonebook' "$@"; }
obex() {  # the phone's server channel 19 carries OBEX
  tshark -o btrfcomm.rfcomm.decode_by.enabled:TRUE -o 'uat:rfcomm_channels:"19","obex"' \
    -r "$root/controller.cap" -Y "$1" -T fields ${2:+-e $2} 2>/dev/null
}

start_phone_daemon hfp_ag_phonebook --phone-book "$vcf"

(cd "$root" && exec "$hu" --path "$root/dev/kvt" --script "$hu_script" >"$root/hu.out" 2>&1) || fail "the head unit's steps"
echo "head unit: $(grep -c '^ok' "$root/hu.out") steps ok, $(grep -c '^line PB' "$root/hu.out") contact lines"

phone_done 1
stop_simulator

if command -v tshark >/dev/null; then
  target=796135f0f0c511d809660800200c9a66
  [ "$(obex 'obex.opcode == 0x00' obex.header.value.byte_sequence)" = "$target" ] ||
    fail "no OBEX CONNECT with the phone-book target: $(obex obex _ws.col.Info)"
  [ "$(obex 'obex.resp_code == 0x20 && obex.connection_id' obex.header.value.byte_sequence | head -1)" = "$target" ] ||
    fail "no success with connection id and who"
  [ "$(obex 'obex.opcode == 0x03 && obex.name' obex.name | tr '\n' ' ')" = "telecom/pb.vcf SIM1/telecom/pb.vcf " ] ||
    fail "the GETs name $(obex 'obex.opcode == 0x03 && obex.name' obex.name | tr '\n' ' ')"
  [ "$(obex 'obex.opcode == 0x03' frame.number | wc -l)" -eq 4 ] || fail "not three GETs of the book and one of the SIM's"
  # The bodies of the answers, end of body last, are the served file.
  obex 'obex.header.id == 0x48 || obex.header.id == 0x49' obex.header.value.byte_sequence | tr -d ',\n' >"$root/bodies.hex"
  cmp -s <(od -An -tx1 -v "$vcf" | tr -d ' \n') "$root/bodies.hex" || fail "the bodies are not the served book"
  [ -z "$(obex '_ws.malformed || _ws.expert.severity == error' frame.number)" ] || fail "tshark finds malformed frames"
  echo "tshark decodes the OBEX: CONNECT with the phone-book target, three parts equal to the book, the SIM's Not Found"
fi
