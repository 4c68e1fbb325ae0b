// L2CAP end to end on a real pty: the phone opens a channel on the test PSM
// and the captures of both ends decode in tshark.
#include <gtest/gtest.h>

#include "l2cap_echo_user.h"
#include "l2cap_sim_rig.h"

namespace {

TEST(L2capSim, phone_channel_over_the_pty_with_every_l2cap_frame_decoded_in_both_captures) {
    L2capSimRig rig;
    ASSERT_TRUE(rig.start()) << rig.phone_summary();
    rig.play(sim::phone_script("l2cap_incoming"));
    ASSERT_TRUE(rig.pump_until([&] { return rig.phone_finished(); }, 30000)) << rig.phone_summary();
    EXPECT_TRUE(rig.phone_problems().empty()) << rig.phone_summary();
    EXPECT_EQ(l2cap_echo_stats.channels_opened, 1u);
    EXPECT_EQ(l2cap_echo_stats.frames_received, 1u);
    const std::string root = rig.root();
    rig.stop();
    for (const std::string &cap : {root + "/sim.cap", rig.daemon_capture()}) {
        // signalling both ways, the data frames, nothing malformed, no ACL frame left undecoded
        EXPECT_GE(line_count(tshark_matching(cap, "btl2cap.cmd_code")), 13u) << cap;
        EXPECT_EQ(line_count(tshark_matching(
                      cap, "(btl2cap.cid == 0x0040 || btl2cap.cid == 0x0041) && !btl2cap.cmd_code")),
                  2u)
            << cap;
        EXPECT_EQ(tshark_matching(cap, "_ws.malformed || _ws.expert.severity == error"), "") << cap;
        EXPECT_EQ(tshark_matching(cap, "bthci_acl && !btl2cap"), "") << cap;
    }
    if (!HasFailure()) sim_run_command("rm -rf " + root);
}

}  // namespace
