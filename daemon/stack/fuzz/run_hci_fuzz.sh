#!/usr/bin/env bash
# Builds one HCI fuzz target with clang's libFuzzer (ASan and UBSan) and runs
# it for a bounded time over a small seed corpus. Exit 77 (skipped) without clang.
# usage: run_hci_fuzz.sh TOP OUT TARGET SECONDS
set -euo pipefail
top=$1 out=$2 target=$3 seconds=${4:-20}
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
s=$top/daemon/stack sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
hci_sources=("$s/hci.cpp" "$s/hci_unpack.cpp" "$s/hci_fields.cpp" "$s/hci_pack.cpp" "$s/mblk.cpp"
             "$top/daemon/core/cmn.cpp" "$top/platform/log/log.cpp")
if [ "$target" = fuzz_hci_dm ]; then
  # The device manager on the real scheduler, in the stack tests' harness.
  sources=("${hci_sources[@]}" "$s/tests/hci_fakes.cpp" "$s/hci_relay.cpp" "$s/dm_core.cpp" "$s/dm_core_events.cpp" "$s/dm_core_init.cpp"
           "$s/dm_lib.cpp" "$s/dm_free.cpp" "$s/dm_sync.cpp"
           "$s"/dm_acl_*.cpp "$s/dm_sm.cpp" "$s/sc_db.cpp" "$s/fsm.cpp" "$top/platform/root/root_path.cpp"
           "$s/sco_hook.cpp" "$s/stack_util.cpp" "$sch/scheduler.cpp" "$sch/sched_memory.cpp"
           "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" "$top/platform/sys/system.cpp")
elif [ "$target" = fuzz_l2cap_rx ]; then
  # L2CAP on the real scheduler; the layers below are the target's own stubs.
  sources=("$s"/l2cap_*.cpp "$s"/l2ca_*.cpp "$s/fsm.cpp" "$s/dm_free.cpp" "$s/dm_lib.cpp"
           "$s/stack_util.cpp" "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp"
           "$sch/queue_ids.cpp" "$s/mblk.cpp" "$top/daemon/core/cmn.cpp" "$top/platform/log/log.cpp")
elif [ "$target" = fuzz_rfcomm_rx ]; then
  sources=("$s/rfcomm_frame.cpp")
elif [ "$target" = fuzz_rfcomm_mux ]; then
  # RFCOMM on the real scheduler over the tests' scripted L2CAP.
  sources=("$s"/rfcomm_*.cpp "$s"/rfc_*.cpp "$s/tests/rfcomm_harness.cpp" "$s/l2ca_lib.cpp" "$s/fsm.cpp"
           "$s/dm_free.cpp" "$s/dm_lib.cpp" "$s/stack_util.cpp" "$s/mblk.cpp" "$sch/scheduler.cpp"
           "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" "$top/daemon/core/cmn.cpp"
           "$top/platform/log/log.cpp" "$top/platform/sys/system.cpp")
elif [ "$target" = fuzz_sdp ]; then
  # SDP server and client on the real scheduler over a sink for L2CAP.
  sources=("$s"/sdp_*.cpp "$s/sdc_client.cpp" "$s/l2ca_lib.cpp" "$s/fsm.cpp" "$s/dm_free.cpp"
           "$s/dm_lib.cpp" "$s/stack_util.cpp" "$sch/scheduler.cpp" "$sch/sched_memory.cpp"
           "$sch/sched_panic.cpp" "$sch/queue_ids.cpp" "$s/mblk.cpp" "$top/daemon/core/cmn.cpp"
           "$top/platform/log/log.cpp")
elif [ "$target" = fuzz_bnep ]; then
  # BNEP on the real scheduler over the tests' recording L2CAP.
  sources=("$s"/bnep_*.cpp "$s/tests/bnep_rig.cpp" "$s/tests/l2cap_user_mock.cpp" "$s/l2ca_lib.cpp"
           "$s/sdp_lib.cpp" "$s/sdp_elem.cpp" "$s/dm_free.cpp" "$s/dm_lib.cpp" "$s/stack_util.cpp" "$s/mblk.cpp"
           "$sch/scheduler.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$sch/queue_ids.cpp"
           "$top/daemon/core/cmn.cpp" "$top/platform/log/log.cpp")
elif [ "$target" = fuzz_sd_eir ]; then
  # The device search task's EIR walk and information blocks alone.
  sources=("$s/sd_eir.cpp" "$sch/sched_memory.cpp" "$sch/sched_panic.cpp" "$top/platform/log/log.cpp")
elif [ "$target" = fuzz_cm_sdp_element ]; then
  # The connection manager's data-element readers alone.
  sources=("$top/drivers/profile_managers/connection_manager/code/cm_sdp_element.cpp")
elif [ "$target" = fuzz_cm_sdr ]; then
  # The service-record lists on the data-element readers and the lists.
  cm=$top/drivers/profile_managers/connection_manager/code
  sources=("$cm/cm_sdr.cpp" "$cm/cm_list.cpp" "$cm/cm_sdp_element.cpp" "$sch/sched_memory.cpp"
           "$sch/sched_panic.cpp" "$top/platform/log/log.cpp")
else
  sources=("${hci_sources[@]}" "$s/fuzz/hci_fuzz_stubs.cpp")
fi
fuzz_compile \
  -I"$s" -I"$s/tests" -I"$top/daemon/transport" -I"$top/daemon/core" -I"$sch" \
  -I"$top/platform/log/include" -I"$top/platform/sys/include" -I"$top/platform/root/include" \
  -I"$top/daemon/profiles/telephony/include" \
  -I"$top/daemon/profiles/audio/include" \
  -I"$top/drivers/profile_managers/connection_manager/code" \
  "$s/fuzz/$target.cpp" "${sources[@]}" -o "$out/$target"
corpus=$out/corpus_$target
if [ "$target" = fuzz_hci_event_unpack ]; then
  for code in $(seq 1 61); do
    printf "$(printf '\\x%02x\\x08\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08' "$code")" > "$corpus/seed_$code"
  done
  printf '\x0e\x0c\x01\x01\x10\x00\x06\x0b\x00\x0a\x5d\x00\x61\x87' > "$corpus/seed_cc"
elif [ "$target" = fuzz_l2cap_rx ]; then
  # a Connection Request, a Configuration Request, a user accept, an Echo, data to 0x0040
  printf '\x00\x0c\x08\x00\x01\x00\x02\x01\x04\x00\x01\x10\x41\x00' > "$corpus/seed_connect"
  printf '\x01\x01\x00\x00\x0c\x08\x00\x01\x00\x04\x02\x04\x00\x40\x00\x00\x00' > "$corpus/seed_config"
  printf '\x00\x0a\x06\x00\x01\x00\x08\x03\x02\x00\x68\x69\x00\x07\x03\x00\x40\x00\x61\x62\x63' > "$corpus/seed_echo_data"
  # Whole channels; "done" below is four completed packets (03 04 00 00 00 00).
  # The phone's channel: accepted, its options (MTU, flush, QoS) echoed
  # back, ours sent and answered, data each way, its reconfiguration refused
  # then taken, ours again, its disconnection answered.
  printf '\x00\x0c\x08\x00\x01\x00\x02\x01\x04\x00\x01\x10\x41\x00\x01\x02\x00\x00\x03\x04\x00\x00\x00\x00\x00\x2c\x28\x00\x01\x00\x04\x02\x24\x00\x40\x00\x00\x00\x01\x02\xa0\x02\x02\x02\xff\xff\x03\x16\x00\x01\x00\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\x01\x02\x02\x02\x03\x04\x00\x00\x00\x00\x01\x02\x01\x01\x03\x04\x00\x00\x00\x00\x00\x12\x0e\x00\x01\x00\x05\x01\x0a\x00\x40\x00\x00\x00\x00\x00\x01\x02\x30\x00\x00\x08\x04\x00\x40\x00\x70\x69\x6e\x67\x01\x02\x03\x07\x03\x04\x00\x00\x00\x00\x00\x10\x0c\x00\x01\x00\x04\x04\x08\x00\x40\x00\x00\x00\x01\x02\xe8\x03\x01\x02\x02\x03\x03\x04\x00\x00\x00\x00\x01\x02\x02\x02\x03\x04\x00\x00\x00\x00\x01\x02\x01\x03\x03\x04\x00\x00\x00\x00\x00\x0e\x0a\x00\x01\x00\x05\x02\x06\x00\x40\x00\x00\x00\x00\x00\x00\x0c\x08\x00\x01\x00\x06\x05\x04\x00\x40\x00\x41\x00\x01\x02\x06\x00\x03\x04\x00\x00\x00\x00' > "$corpus/seed_incoming"
  # Ours: pending then success, both configurations over a continuation,
  # one answered with a failure, data, our disconnection answered.
  printf '\x01\x02\x05\x00\x03\x04\x00\x00\x00\x00\x00\x10\x0c\x00\x01\x00\x03\x01\x08\x00\x51\x00\x40\x00\x01\x00\x02\x00\x00\x10\x0c\x00\x01\x00\x03\x01\x08\x00\x51\x00\x40\x00\x00\x00\x00\x00\x01\x02\x01\x01\x03\x04\x00\x00\x00\x00\x00\x10\x0c\x00\x01\x00\x04\x07\x08\x00\x40\x00\x01\x00\x01\x02\x64\x00\x00\x24\x20\x00\x01\x00\x04\x08\x1c\x00\x40\x00\x00\x00\x03\x16\x00\x01\x00\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\x01\x02\x02\x00\x03\x04\x00\x00\x00\x00\x00\x0e\x0a\x00\x01\x00\x05\x02\x06\x00\x40\x00\x01\x00\x00\x00\x00\x12\x0e\x00\x01\x00\x05\x02\x0a\x00\x40\x00\x00\x00\x01\x00\x02\x02\x10\x00\x01\x02\x01\x01\x03\x04\x00\x00\x00\x00\x00\x0e\x0a\x00\x01\x00\x05\x03\x06\x00\x40\x00\x00\x00\x00\x00\x00\x07\x03\x00\x40\x00\x61\x62\x63\x01\x02\x03\x05\x03\x04\x00\x00\x00\x00\x01\x02\x04\x00\x03\x04\x00\x00\x00\x00\x00\x0c\x08\x00\x01\x00\x07\x04\x04\x00\x51\x00\x40\x00' > "$corpus/seed_outgoing"
  # A refused access check; unknown, hinted and cut-off options; the
  # configuration timer running out; the link lost.
  printf '\x05\x00\x00\x0c\x08\x00\x01\x00\x02\x01\x04\x00\x01\x10\x41\x00\x00\x0c\x08\x00\x01\x00\x02\x02\x04\x00\x01\x10\x42\x00\x01\x02\x00\x00\x00\x19\x15\x00\x01\x00\x04\x03\x11\x00\x41\x00\x00\x00\x05\x01\x00\x85\x01\x00\x01\x02\x30\x00\x02\x05\x00\x02\xc8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0c\x08\x00\x01\x00\x02\x04\x04\x00\x01\x10\x43\x00\x01\x02\x00\x01\x04\x00' > "$corpus/seed_refused"
elif [ "$target" = fuzz_rfcomm_rx ]; then
  # SABM on DLCI 0, a PN command, UIH data with credits
  printf '\x03\x3f\x01\x1c' > "$corpus/seed_sabm"
  printf '\x03\xef\x15\x83\x11\x04\xf0\x00\x00\x7f\x00\x00\x07\x70' > "$corpus/seed_pn"
  printf '\x0b\xff\x05\x03hi\x86' > "$corpus/seed_data"
elif [ "$target" = fuzz_rfcomm_mux ]; then
  # data with credits, an MSC, a PN for DLCI 4, a SABM for DLCI 4, the user answering, a DISC on DLCI 0, time
  printf '\x00\x07\x0b\xff\x05\x03hi\x86\x00\x08\x03\xef\x09\xe3\x05\x0b\x8d\x70' > "$corpus/seed_data"
  printf '\x00\x0e\x03\xef\x15\x83\x11\x04\xf0\x00\x00\x7f\x00\x00\x07\x70\x00\x04\x13\x3f\x01\x00\x01\x02\x01\x01\x00\x04\x03\x53\x01\xfd\x02\x01\x06' > "$corpus/seed_pn"
elif [ "$target" = fuzz_sdp ]; then
  # a ServiceSearchAttribute with its continuation, and a two-fragment answer to the client
  printf '\x00\x13\x06\x00\x01\x00\x0e\x35\x03\x19\x11\x01\x00\x30\x35\x05\x0a\x00\x00\xff\xff\x00\x01\x00' > "$corpus/seed_server"
  printf '\x02\x0e\x07\x00\x01\x00\x09\x00\x04\x35\x07\x35\x03\x02\x00\x00\x01\x00' > "$corpus/seed_client"
elif [ "$target" = fuzz_bnep ]; then
  # a general frame, a setup request again, a filter set in an extension
  # header, a broadcast, a write confirmation, ten seconds, a user frame
  printf '\x00\x13\x00\x00\x02\x33\x44\x55\x66\x00\xa0\x01\x00\x00\xa1\x08\x00\x45\x00\x00\x01' > "$corpus/seed_frame"
  printf '\x01\x07\x01\x01\x02\x11\x16\x11\x15\x02\x00' > "$corpus/seed_setup"
  printf '\x00\x0d\x82\x08\x00\x00\x07\x03\x00\x04\x08\x00\x86\xdd\x78\x02\x00\x04\x00' > "$corpus/seed_extension"
  printf '\x00\x11\x00\xff\xff\xff\xff\xff\xff\x00\xa0\x01\x00\x00\xa1\x08\x06\x61\x62\x03\x00\x05\x03\x01\x02\x03' > "$corpus/seed_broadcast"
elif [ "$target" = fuzz_cm_sdr ]; then
  # a record of UUID 0x111F with an attribute read and an empty one; a record cut short
  printf '\x2b\x00\x00\x01\x00\x00\x01\x00\x00\x00\x03\x00\x01\x00\x02\x00\x02\x00\x1f\x11\x00\x00\x0d\x00\x01\x01\x09\x00\x00\x00\x01\x00\x00\x00\x09\x00\x09\x0a\x00\x01\x01\x04\x00\x16\x00\x01\x00\x16\x00' > "$corpus/seed_record"
  printf '\x30\x00\x00\x01\x16\x00\x01\x00\x16\x00\x00\x00\x00\x00\x05\x00\x04\x00' > "$corpus/seed_cut"
elif [ "$target" = fuzz_cm_sdp_element ]; then
  # an attribute list with a class list, an RFCOMM channel and a name; a cut-off sequence
  printf '\x35\x1b\x09\x00\x01\x35\x03\x19\x11\x1e\x09\x00\x04\x35\x05\x19\x00\x03\x08\x03\x09\x01\x00\x25\x02hi' > "$corpus/seed_record"
  printf '\x37\xff\xff\xff\xff\x26\x00' > "$corpus/seed_cut"
elif [ "$target" = fuzz_sd_eir ]; then
  # a name with complete and incomplete UUID lists, a cut-off structure, a long name
  printf '\x05\x09Alan\x05\x03\x1e\x11\x0a\x11\x03\x02\x00\x12\x09\x05\x0c\x11\x00\x00\x01\x13\x00\x00' > "$corpus/seed_lists"
  printf '\x20\x09abc' > "$corpus/seed_cut"
  printf '\x33\x09xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' > "$corpus/seed_long"
elif [ "$target" = fuzz_hci_dm ]; then
  # Set-up answers (buffer size, features), a connection of the hands-free
  # phone, a remote-version request answered by status then lost with the
  # link, ACL data, vendor data, and time for the chip timer.
  printf '\x05\x63\x00\x0d\x0e\x0b\x01\x05\x10\x00\xfd\x03\x3c\x08\x00\x10\x00\x00\x0e\x0e\x0c\x01\x03\x10\x00\xff\xff\xff\xfe\xdb\xff\x7b\x87\x00\x0d\x03\x0b\x00\x01\x00\x01\x02\x03\x04\x05\x06\x01\x00\x06\x00\x00\x06\x0f\x04\x00\x01\x1d\x04\x01\x0a\x01\x20\x06\x00\x02\x00\x40\x00\x61\x62\x02\x06\x00\x00\x02\x00\x01\x02\x06\x01\x00\x06\x05\x04\x00\x01\x00\x13\x05\x40' > "$corpus/seed_link"
else
  printf '\x09\x00\x01\x20\x05\x00\x05\x00\x40\x00\x61\x06\x00\x01\x10\x02\x00\x62\x63' > "$corpus/seed_frames"
fi
fuzz_run "$out/$target" "$corpus" "$seconds" -max_len=4096
