// L2CAP over the real ACL manager against the simulator's controller and its
// scripted phone, in one process on the driven clock.
#include <gtest/gtest.h>
#include <string.h>


#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "hci_fakes.h"
#include "hci_responder.h"
#include "l2cap_core.h"
#include "l2cap_echo_user.h"
#include "scripted_phone.h"
#include "sim_phone_wire.h"
#include "tasks.h"

namespace {

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};

// SetUp hands this to StackHarness, so the real ACL manager and the L2CAP tasks run on the
// harness's own scheduler, with the echo user as the layer above them.
void register_stack(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    l2cap_echo_register_task(s);
}

class PhoneL2cap : public ::testing::Test {
protected:
    // The order matters: leftovers of the previous test are cleared before the harness is built,
    // the wire needs the finished harness, and the echo user starts only once the device manager
    // reports ready. A failed readiness check ends the setup, so the test body does not run on a
    // half-started stack.
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>(true, register_stack);
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        bt_patch_state = 2;
        h_->advance_us(100000);
        pump();
        ASSERT_TRUE(dm_state.dm_ready);
        l2cap_echo_start();
        h_->run();
    }
    void TearDown() override {
        // The wire was built on a reference to the harness, so it has to be destroyed first.
        wire_.reset();
        h_.reset();
    }
    void pump() { EXPECT_TRUE(wire_->pump()) << "the controller never went quiet"; }
    // Plays a script, letting driven time pass (for the idle close) until it ends.
    void play(const sim::Script &script) {
        // Finishing and being free of problems are checked apart, because reaching the end of a
        // script does not show that the phone had nothing to complain about.
        EXPECT_TRUE(wire_->play(script, 10)) << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

TEST_F(PhoneL2cap, phone_opens_a_channel_exchanges_data_and_the_idle_link_closes_with_0x13) {
    play(sim::phone_script("l2cap_incoming"));
    EXPECT_EQ(l2cap_echo_stats.channels_opened, 1u);
    EXPECT_EQ(l2cap_echo_stats.frames_received, 1u);
    EXPECT_EQ(l2cap_echo_stats.writes_confirmed, 1u);
    EXPECT_EQ(l2cap_echo_stats.disconnects, 1u);
    L2capCounts c;
    l2cap_counts(&c);
    // Adding the fields lets one comparison cover the five counts: for small counts a sum of 0
    // means each of them is 0. The script has run to its end by now, idle close included, so
    // anything left is a leak.
    EXPECT_EQ(c.links + c.channels + c.signals + c.timers + c.frames, 0u);
}

TEST_F(PhoneL2cap, signalling_the_phone_sends_is_answered_as_the_specification_says) {
    struct Row {
        const char *name;
        sim::Step send, expect;
    } rows[] = {
        {"echo", {sim::Step::send, "l2cap_echo_req", {}, {1, 2, 3}},
         {sim::Step::expect, "l2cap_echo_rsp", {}, {'a', 'c', 'k', '!'}}},
        {"information type 2", {sim::Step::send, "l2cap_info_req", {{"type", 2}}, {}},
         {sim::Step::expect, "l2cap_info_rsp", {{"type", 2}, {"result", 0}, {"value", 0}}, {}}},
        {"unknown code", {sim::Step::send, "l2cap_signalling", {}, {0x30, 7, 0, 0}},
         {sim::Step::expect, "l2cap_command_reject", {{"id", 7}, {"reason", 0}}, {}}},
        {"49-byte frame", {sim::Step::send, "l2cap_signalling", {}, [] {
             // Four header bytes (code 8, identifier 9, length 45 in little-endian order) and 45
             // filler bytes make 49, one more than the 48 the expected reject names. The declared
             // length is consistent, so size is the only ground for rejecting it.
             std::vector<uint8_t> f = {0x08, 9, 45, 0};
             f.resize(49, 'x');
             return f;
         }()},
         {sim::Step::expect, "l2cap_command_reject", {{"id", 9}, {"reason", 1}, {"mtu", 48}}, {}}},
        {"disconnection of no channel", {sim::Step::send, "l2cap_disconnect_req", {{"dcid", 0x0077}}, {}},
         {sim::Step::expect, "l2cap_command_reject", {{"reason", 2}}, {}}},
    };
    // This script brings the link up, and the rows then share it. A row that upset the link would
    // therefore disturb the rows after it.
    play(sim::phone_script("incoming"));
    for (const Row &r : rows) {
        // A script of two steps, the phone's request and the answer it waits for. An answer that
        // never comes leaves the script unfinished, which the check below reports under the row's
        // name.
        wire_->phone->play({r.send, r.expect});
        pump();
        EXPECT_TRUE(wire_->phone->finished()) << r.name << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << r.name << wire_->phone->summary();
    }
}

}  // namespace
