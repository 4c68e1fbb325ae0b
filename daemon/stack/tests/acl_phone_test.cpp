// The ACL manager against the simulator's controller and its scripted
// phone, in one process on the driven clock: every command the stack hands
// to the link goes to the simulated controller, whose answers come back as
// the controller's packets.
#include <gtest/gtest.h>
#include <string.h>


#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci.h"
#include "hci_fakes.h"
#include "hci_responder.h"
#include "scripted_phone.h"
#include "sim_phone_wire.h"

namespace {

// The same address as kPhone in wire order, low byte first: 0x123456 becomes 56 34 12, then comes
// 78, and 0x9ABC becomes BC 9A. Change both together.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

std::vector<uint16_t> up_types(uint16_t queue) {
    std::vector<uint16_t> t;
    for (const auto &m : fake_up)
        if (m.queue == queue) t.push_back(m.type());
    return t;
}

// Each match overwrites r, so the last record of that type wins. With no match the result is all
// zeros, which is why the tests also check the type lists. T must be the record that goes with the
// type, since sizeof(T) bytes are copied unchecked.
template <typename T>
T up_record(uint16_t type) {
    T r{};
    for (const auto &m : fake_up)
        if (m.type() == type) memcpy(&r, m.bytes.data(), sizeof r);
    return r;
}

// Runs each test on a freshly built stack and controller. SetUp brings the controller up before
// the test body starts, so fake_up already holds the bring-up indications; a test that compares
// whole queues clears it first.
class PhoneLink : public ::testing::Test {
protected:
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        // The wire is built on the harness, so the harness must exist first, and TearDown destroys
        // the two in the reverse order.
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        h_->l2cap_register();
        bt_patch_state = 2;  // bring-up done: the controller set-up follows
        h_->advance_us(100000);
        pump();
        ASSERT_TRUE(dm_state.dm_ready);
    }
    void TearDown() override {
        wire_.reset();
        h_.reset();
    }
    // Delivers the controller's packets until it has nothing more to say.
    void pump() { EXPECT_TRUE(wire_->pump()) << "the controller never went quiet"; }
    // Suits scripts that the phone starts. Where the stack has to act first, the tests load the
    // script themselves, make the requests and only then pump.
    void play(const sim::Script &script) {
        wire_->phone->play(script);
        pump();
        EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    unsigned commands_seen(uint16_t opcode) const {
        unsigned n = 0;
        // Adds one for each match. The tests never reset the responder's list, so a count covers
        // the whole life of the fixture.
        for (const auto &c : wire_->responder->commands()) n += c.opcode == opcode;
        return n;
    }

    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

TEST_F(PhoneLink, incoming_phone_is_accepted_as_slave_read_and_reported_up) {
    EXPECT_EQ(up_types(L2CAP_DM_QUEUE), (std::vector<uint16_t>{DM_ACL_READY_IND, DM_ACL_BUFFER_SIZE_IND}));
    auto buffers = up_record<DM_ACL_BUFFER_SIZE_IND_T>(DM_ACL_BUFFER_SIZE_IND);
    EXPECT_EQ(buffers.acl_length, 1021);
    EXPECT_EQ(buffers.acl_packets, 8);
    fake_up.clear();
    sim::Script script = sim::phone_script("incoming");
    // Data is added to the standard script because the user check below depends on it.
    script.push_back({sim::Step::send, "frame", {{"cid", 0x0040}}, {'h', 'i'}});
    play(script);
    auto opened = up_record<DM_ACL_OPENED_IND_T>(DM_ACL_OPENED_STATUS_IND);
    EXPECT_EQ(up_types(CM_QUEUE), std::vector<uint16_t>{DM_ACL_OPENED_STATUS_IND});
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.incoming, 1);
    EXPECT_EQ(opened.class_of_device, 0x5A020Cu);
    AclLink *link = dm_acl_find(&kPhone, ACL_FIND_CONNECTED);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->handle, 0x0042);
    EXPECT_EQ(link->state, ACL_ST_CONNECTED);
    EXPECT_EQ(link->users, ACL_USER_L2CAP);  // the phone's frame made L2CAP a user
    EXPECT_TRUE(link->flags & ACL_FLAG_PEER_SSP);
    EXPECT_TRUE(link->flags & ACL_FLAG_SLAVE);

    fake_up.clear();
    play({{sim::Step::send, "disconnection", {{"reason", 0x13}}, {}}});
    EXPECT_EQ(up_types(L2CAP_DM_QUEUE), std::vector<uint16_t>{DM_ACL_DISCONNECT_IND});
    EXPECT_EQ(up_types(CM_QUEUE), std::vector<uint16_t>{DM_ACL_CLOSED_STATUS_IND});
    auto closed = up_record<DM_ACL_DISCONNECT_IND_T>(DM_ACL_DISCONNECT_IND);
    EXPECT_EQ(closed.handle, 0x0042);
    EXPECT_EQ(closed.reason, 0x13);
    // A closed link must leave neither its record nor a running timer behind.
    EXPECT_EQ(dm_acl_record_count(), 0u);
    EXPECT_EQ(dm_acl_timer_count(), 0u);
}

// L2CAP and a second user ask for the same phone before anything is pumped. Both must share one
// link, and each must get its own confirmation of it.
TEST_F(PhoneLink, two_users_paging_the_phone_give_one_create_connection_and_one_disconnect) {
    wire_->phone->play(sim::phone_script("outgoing"));
    h_->l2cap_connect(kPhone, 0x1001);
    dm_acl_open(&kPhone, nullptr);
    h_->run();
    pump();
    EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
    EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    EXPECT_EQ(commands_seen(0x0405), 1u);
    auto cfm = up_record<DM_ACL_CONNECT_CFM_T>(DM_ACL_CONNECT_CFM);
    EXPECT_EQ(cfm.status, 0);
    EXPECT_EQ(cfm.handle, 0x0042);
    EXPECT_EQ(up_record<DM_ACL_OPEN_CFM_T>(DM_ACL_OPEN_CFM).success, 1);

    wire_->phone->play({{sim::Step::expect, "disconnect", {{"reason", 0x13}}, {}}});
    dm_acl_close(&kPhone, nullptr);
    // Both users have let go before the pump, and the single 0x0406 shows that the link is dropped
    // once, not once per user.
    h_->l2cap_leave(0x0042, 0x13);
    pump();
    EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
    EXPECT_EQ(commands_seen(0x0406), 1u);
    EXPECT_EQ(dm_acl_record_count(), 0u);
}

TEST_F(PhoneLink, idle_link_goes_to_sniff_after_10_s_and_data_wakes_it) {
    wire_->phone->play(sim::phone_script("incoming"));
    pump();
    dm_hci_write_link_policy_settings(&kPhone, 0x0005, nullptr);
    // The 10 that ends the active row is the idle time in seconds. The checks fall on both sides
    // of it: 9.9 s gives no sniff command, and a further 0.2 s, 10.1 s in all, gives exactly one.
    h_->power_table(kPhone, {{POWER_MODE_ACTIVE, 0, 0, 0, 0, 10}, {POWER_MODE_SNIFF, 400, 800, 4, 1, 0}});
    pump();
    h_->advance_us(9900000);
    pump();
    EXPECT_EQ(commands_seen(0x0803), 0u);
    h_->advance_us(200000);
    pump();
    EXPECT_EQ(commands_seen(0x0803), 1u);
    EXPECT_EQ(dm_acl_find(&kPhone, ACL_FIND_CONNECTED)->mode, ACL_MODE_SNIFF);
    // Incoming data alone must bring the link back to active mode, with one 0x0804 command and no
    // request from a user.
    play({{sim::Step::send, "frame", {{"cid", 0x0001}}, {0x08, 1, 0, 0}}});
    EXPECT_EQ(commands_seen(0x0804), 1u);
    EXPECT_EQ(dm_acl_find(&kPhone, ACL_FIND_CONNECTED)->mode, ACL_MODE_ACTIVE);
}

}  // namespace
