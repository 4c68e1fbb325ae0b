// Synchronous links end to end on a real pty for both controller variants:
// the phone asks for eSCO, SCO data go both ways at the variant's packet
// size, and tshark decodes the set-up in both captures and the SCO data in
// the controller's.
#include <gtest/gtest.h>

#include "bringup.h"
#include "dm_lib.h"
#include "hf_audio_standin.h"
#include "l2cap_sim_rig.h"

namespace {

// The capture filters below spell this handle out as 0x0101, so the two must change together.
constexpr uint16_t kSync = 0x0101;

// A controller profile to start the rig with, and the SCO payload size the stack must have taken
// from it after start.
struct Variant {
    const char *profile;
    uint32_t sco_bytes;
};

class ScoSim : public ::testing::TestWithParam<Variant> {};

// The phone's script drives the link from request to disconnection; the test adds the host's three
// SCO packets in between and reads the captures once the rig has stopped.
TEST_P(ScoSim, phone_esco_link_carries_sco_both_ways_at_the_variant_size_and_decodes_in_tshark) {
    L2capSimRig rig;
    ASSERT_TRUE(rig.start(500000, GetParam().profile, hf_standin_register_task)) << rig.phone_summary();
    ASSERT_EQ(sco_packet_bytes, GetParam().sco_bytes);
    rig.play(sim::phone_script("esco_incoming"));
    // The length of hf_standin_audio serves as the progress mark: the first entry is the link
    // coming up, the second its end.
    ASSERT_TRUE(rig.pump_until([] { return hf_standin_audio.size() == 1; }, 10000)) << rig.phone_summary();
    for (unsigned i = 1; i <= 3; i++) {
        // One at a time: the link keeps a single unreliable packet waiting.
        hf_standin_send_sco(kSync, sco_packet_bytes, (uint8_t)i);
        ASSERT_TRUE(rig.pump_until([&] { return rig.phone_host_sco() == i; }, 2000)) << rig.phone_summary();
    }
    // The script's last step takes the link down, so no disconnect is asked for here.
    ASSERT_TRUE(rig.pump_until([] { return hf_standin_audio.size() == 2; }, 5000)) << rig.phone_summary();
    EXPECT_EQ(hf_standin_sco.size(), 3u);
    EXPECT_TRUE(rig.phone_finished()) << rig.phone_summary();
    EXPECT_TRUE(rig.phone_problems().empty()) << rig.phone_summary();
    EXPECT_EQ(hf_standin_audio[0].audio_on, 1);
    EXPECT_EQ(hf_standin_audio[0].link_type, 2);
    EXPECT_EQ(hf_standin_audio[1].audio_on, 0);
    for (const auto &p : hf_standin_sco) {
        // Each packet keeps its 3-byte SCO header, two bytes of handle and flags and one of
        // length: 51 bytes in all for variant a, 123 for b.
        EXPECT_EQ(p.size(), 3u + GetParam().sco_bytes);
        // The handle is the low 12 bits, low byte first; the mask drops the flag bits above it.
        EXPECT_EQ((p[0] | p[1] << 8) & 0x0FFF, kSync);
    }
    const std::string root = rig.root();
    rig.stop();
    for (const std::string &cap : {rig.sim_capture(), rig.daemon_capture()}) {
        // The ACL link raises a connection request event too, so link type 2 (eSCO) picks out the
        // one meant here.
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_evt.code == 0x04 && bthci_evt.link_type == 2")), 1u) << cap;
        // The accept command must carry the stack's own voice parameters; 8000 bytes a second is
        // the 64 kbit/s of a voice link.
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_cmd.opcode == 0x0429 && bthci_cmd.tx_bandwidth == 8000 && "
                                        "bthci_cmd.max_latency_ms == 10 && bthci_cmd.retransmission_effort == 0xFF && "
                                        "bthci_cmd.sco_packet_type == 0x038F")), 1u) << cap;
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_evt.code == 0x2c && bthci_evt.status == 0 && "
                                        "bthci_evt.sync_link_type == 2 && bthci_evt.air_mode == 2")), 1u) << cap;
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_evt.code == 0x05 && bthci_evt.connection_handle == 0x0101")), 1u)
            << cap;
        EXPECT_EQ(tshark_matching(cap, "_ws.malformed || _ws.expert.severity == error"), "") << cap;
    }
    // The stack never captures SCO data; the controller's capture has them all.
    EXPECT_EQ(tshark_matching(rig.daemon_capture(), "bthci_sco"), "");
    // Three packets from the host and three from the phone make six, all of the variant's size.
    EXPECT_EQ(line_count(tshark_matching(rig.sim_capture(), "bthci_sco.length == " + std::to_string(GetParam().sco_bytes))),
              6u);
    // After a failure the directory with the captures is kept for a look.
    if (!HasFailure()) sim_run_command("rm -rf " + root);
}

// The head unit's own link: set up once the ACL link is active, given new
// parameters, ended by the head unit; every command and event of it decodes.
TEST(ScoSimOutgoing, esco_setup_renegotiation_and_own_disconnect_decode_in_both_captures) {
    const BdAddr phone = {0x123456, 0x78, 0x9ABC};
    L2capSimRig rig;
    ASSERT_TRUE(rig.start(500000, "a", hf_standin_register_task)) << rig.phone_summary();
    sim::Script script = sim::phone_script("incoming");
    // Taken before the insert, so it is the index of the first added step: a phone position equal
    // to it means the ACL set-up is played and the next step is the first setup_sync_connection.
    const size_t linked = script.size();
    script.insert(script.end(), {
        {sim::Step::expect, "setup_sync_connection", {{"packet_types", 0x0388}, {"latency", 12}}, {}},
        {sim::Step::expect, "setup_sync_connection", {{"renegotiation", 1}, {"latency", 20}}, {}},
        {sim::Step::expect, "sync_disconnect", {{"reason", 0x13}}, {}},
    });
    rig.play(script);
    ASSERT_TRUE(rig.pump_until([&] { return rig.phone_position() == linked; }, 5000)) << rig.phone_summary();
    // Registered with the same queue and context that the connect request then names.
    dm_sync_register(CM_QUEUE, 1);
    dm_sync_connect(CM_QUEUE, 1, &phone, 8000, 8000, 12, 0x60, 1, 0x0388);
    // The link must be up before it is given new parameters, as kSync names nothing until then.
    ASSERT_TRUE(rig.pump_until([] { return hf_standin_audio.size() == 1; }, 5000)) << rig.phone_summary();
    dm_sync_renegotiate(kSync, 20, 2, 0x0380);
    // Two steps past linked, both set-up commands have reached the phone, but the event that
    // reports the change may still be on its way.
    ASSERT_TRUE(rig.pump_until([&] { return rig.phone_position() == linked + 2; }, 5000)) << rig.phone_summary();
    // The condition is never true, so this pumps for the whole timeout and its false result is
    // expected.
    rig.pump_until([] { return false; }, 100);  // the change reaches the stack
    dm_sync_disconnect(kSync, 0x13);
    // Waits for both ends: the phone has seen the disconnect and the stack has reported the audio
    // off.
    ASSERT_TRUE(rig.pump_until([&] { return rig.phone_finished() && hf_standin_audio.size() == 2; }, 5000))
        << rig.phone_summary();
    EXPECT_TRUE(rig.phone_problems().empty()) << rig.phone_summary();
    const std::string root = rig.root();
    rig.stop();
    for (const std::string &cap : {rig.sim_capture(), rig.daemon_capture()}) {
        // Opcode 0x0428 serves both set-up and renegotiation, and the handle tells them apart: the
        // ACL link's 0x0042 asks for a new link, the synchronous link's 0x0101 changes the one
        // that is up.
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_cmd.opcode == 0x0428 && bthci_cmd.connection_handle == 0x0042 "
                                                  "&& bthci_cmd.max_latency_ms == 12")), 1u) << cap;
        // Exactly one, since the renegotiation is reported by the changed event 0x2d and not by a
        // second complete event.
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_evt.code == 0x2c && bthci_evt.status == 0")), 1u) << cap;
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_cmd.opcode == 0x0428 && bthci_cmd.connection_handle == 0x0101 "
                                                  "&& bthci_cmd.max_latency_ms == 20")), 1u) << cap;
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_evt.code == 0x2d && bthci_evt.status == 0")), 1u) << cap;
        EXPECT_EQ(line_count(tshark_matching(cap, "bthci_cmd.opcode == 0x0406 && bthci_cmd.connection_handle == 0x0101 "
                                                  "&& bthci_cmd.reason == 0x13")), 1u) << cap;
        EXPECT_EQ(tshark_matching(cap, "_ws.malformed || _ws.expert.severity == error"), "") << cap;
    }
    if (!HasFailure()) sim_run_command("rm -rf " + root);
}

// The profile name ends up in the test name, which may hold only letters, digits and underscores,
// as in variant_a.
INSTANTIATE_TEST_SUITE_P(Variants, ScoSim, ::testing::Values(Variant{"a", 48}, Variant{"b", 120}),
                         [](const auto &info) { return std::string("variant_") + info.param.profile; });

}  // namespace
