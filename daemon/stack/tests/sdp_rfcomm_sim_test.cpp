// SDP and RFCOMM end to end on a real pty: both scripts play to their end
// and tshark's SDP and RFCOMM dissectors decode every PDU and frame of both
// captures with nothing malformed.
#include <gtest/gtest.h>

#include "rfcomm_echo_user.h"
#include "sdp_rfcomm_sim.h"

namespace {

TEST(SdpRfcommSim, searches_and_rfcomm_both_ways_with_every_pdu_and_frame_decoded) {
    L2capSimRig rig;
    ASSERT_TRUE(rig.start(500000, "a", sdp_rfcomm_sim_tasks)) << rig.phone_summary();
    SdpRfcommRun run = sdp_rfcomm_sim_run(rig, 15000);
    EXPECT_TRUE(run.incoming) << run.summary;
    EXPECT_TRUE(run.outgoing) << run.summary;
    for (const std::string &p : run.problems) ADD_FAILURE() << p;
    EXPECT_EQ(run.records.size(), 2u);
    EXPECT_EQ(rfc_echo_stats.dlcs_open, 2u);
    EXPECT_EQ(rfc_echo_stats.frames_received, 2u);
    const std::string root = rig.root();
    rig.stop();
    for (const std::string &cap : {rig.sim_capture(), rig.daemon_capture()}) {
        SCOPED_TRACE(cap);
        // the phone's five requests and the head unit's two, each answered
        EXPECT_EQ(line_count(tshark_matching(cap, "btsdp")), 14u);
        EXPECT_EQ(line_count(tshark_matching(cap, "btsdp.pdu == 0x03 && btsdp.ssr.total_count == 20")), 3u);
        EXPECT_EQ(line_count(tshark_matching(cap, "btsdp.pdu == 0x01 && btsdp.error_code == 3")), 1u);
        EXPECT_EQ(line_count(tshark_matching(cap, "btsdp.pdu == 0x07")), 3u);
        // both multiplexers: SABM and UA on DLCI 0, PN, MSC, data with credits
        EXPECT_GE(line_count(tshark_matching(cap, "btrfcomm")), 30u);
        EXPECT_EQ(line_count(tshark_matching(cap, "btrfcomm.dlci == 0 && btrfcomm.frame_type == 0x2f")), 2u);
        EXPECT_GE(line_count(tshark_matching(cap, "btrfcomm.mcc.cmd == 0x20")), 4u);
        EXPECT_GE(line_count(tshark_matching(cap, "btrfcomm.mcc.cmd == 0x38")), 6u);
        EXPECT_GE(line_count(tshark_matching(cap, "btrfcomm.credits")), 4u);
        EXPECT_EQ(tshark_matching(cap, "_ws.malformed || _ws.expert.severity == error"), "");
        EXPECT_EQ(tshark_matching(cap, "bthci_acl && !btl2cap"), "");
    }
    if (!HasFailure()) sim_run_command("rm -rf " + root);
}

}  // namespace
