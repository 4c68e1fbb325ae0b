// L2CAP over the real ACL manager against the simulator's controller and its
// scripted phone, in one process on the driven clock.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "hci_fakes.h"
#include "hci_responder.h"
#include "l2cap_core.h"
#include "l2cap_echo_user.h"
#include "scripted_phone.h"
#include "tasks.h"

namespace {

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};

void register_stack(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    l2cap_echo_register_task(s);
}

class PhoneL2cap : public ::testing::Test {
protected:
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>(true, register_stack);
        sim::HciProfile profile;
        ASSERT_TRUE(sim::hci_profile("a", &profile));
        responder_ = std::make_unique<sim::HciResponder>(profile, "", 500000, "112233445566");
        sim::PhoneConfig config;
        memcpy(config.addr, kPhoneAddr, 6);
        config.acl_packets = profile.acl_packets;
        phone_ = std::make_unique<sim::ScriptedPhone>(config);
        auto to_host = [this](uint8_t type, std::vector<uint8_t> bytes) { pending_.push_back({type, bytes}); };
        responder_->attach_output(to_host);
        phone_->set_output(to_host);
        responder_->set_peer(phone_.get());
        fake_link_hook = [this](const LinkSend &s) { responder_->on_host_packet((uint8_t)s.channel, s.bytes); };
        bt_patch_state = 2;
        h_->advance_us(100000);
        pump();
        ASSERT_TRUE(dm_state.dm_ready);
        l2cap_echo_start();
        h_->run();
    }
    void TearDown() override {
        fake_link_hook = nullptr;
        h_.reset();
    }
    void pump() {
        for (int rounds = 0; rounds < 5000; rounds++) {
            if (pending_.empty()) {
                phone_->poll();
                if (pending_.empty()) return;
            }
            sim::HciPacket p = pending_.front();
            pending_.pop_front();
            if (p.type == sim::TYPE_HCI_EVENT) h_->event(p.bytes);
            else if (p.type == sim::TYPE_ACL) h_->acl(p.bytes);
        }
        FAIL() << "the controller never went quiet";
    }
    // Plays a script, letting driven time pass (for the idle close) until it ends.
    void play(const sim::Script &script) {
        phone_->play(script);
        pump();
        for (int i = 0; i < 10 && !phone_->finished(); i++) {
            h_->advance_us(100000);
            pump();
        }
        EXPECT_TRUE(phone_->finished()) << phone_->summary();
        EXPECT_TRUE(phone_->problems().empty()) << phone_->summary();
    }
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<sim::HciResponder> responder_;
    std::unique_ptr<sim::ScriptedPhone> phone_;
    std::deque<sim::HciPacket> pending_;
};

TEST_F(PhoneL2cap, phone_opens_a_channel_exchanges_data_and_the_idle_link_closes_with_0x13) {
    play(sim::phone_script("l2cap_incoming"));
    EXPECT_EQ(l2cap_echo_stats.channels_opened, 1u);
    EXPECT_EQ(l2cap_echo_stats.frames_received, 1u);
    EXPECT_EQ(l2cap_echo_stats.writes_confirmed, 1u);
    EXPECT_EQ(l2cap_echo_stats.disconnects, 1u);
    L2capCounts c;
    l2cap_counts(&c);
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
             std::vector<uint8_t> f = {0x08, 9, 45, 0};
             f.resize(49, 'x');
             return f;
         }()},
         {sim::Step::expect, "l2cap_command_reject", {{"id", 9}, {"reason", 1}, {"mtu", 48}}, {}}},
        {"disconnection of no channel", {sim::Step::send, "l2cap_disconnect_req", {{"dcid", 0x0077}}, {}},
         {sim::Step::expect, "l2cap_command_reject", {{"reason", 2}}, {}}},
    };
    play(sim::phone_script("incoming"));
    for (const Row &r : rows) {
        phone_->play({r.send, r.expect});
        pump();
        EXPECT_TRUE(phone_->finished()) << r.name << phone_->summary();
        EXPECT_TRUE(phone_->problems().empty()) << r.name << phone_->summary();
    }
}

}  // namespace
