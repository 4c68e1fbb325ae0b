// RFCOMM over the real L2CAP and ACL manager against the simulator's
// controller and its scripted phone, in one process on the driven clock.
#include <gtest/gtest.h>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "hci_fakes.h"
#include "hci_responder.h"
#include "l2cap_core.h"
#include "rfcomm_core.h"
#include "rfcomm_echo_user.h"
#include "scripted_phone.h"
#include "sim_phone_wire.h"
#include "tasks.h"

namespace {

// The same address in two forms, which have to agree: the octets run from the lowest up, so 56 34
// 12 is the LAP 0x123456, 78 the UAP and BC 9A the NAP 0x9ABC.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

// Registers the tasks between the controller and RFCOMM; the echo user then adds itself together
// with RFCOMM.
void register_stack(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    rfc_echo_register_with_rfcomm(s);
}

class PhoneRfcomm : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the wire is built on the running stack, and the echo user starts once
        // the device manager has reported ready.
        bringup_reset();
        h_ = std::make_unique<StackHarness>(true, register_stack);
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        bt_patch_state = 2;
        h_->advance_us(100000);
        ASSERT_TRUE(wire_->pump());
        ASSERT_TRUE(dm_state.dm_ready);
        rfc_echo_start();
        h_->run();
    }
    void TearDown() override {
        // The wire holds on to the harness it was built with, so it has to go first.
        wire_.reset();
        h_.reset();
    }
    // Plays the script to its end; the L2CAP channel closes 5 s after the
    // phone's DISC on DLCI 0.
    void play(const sim::Script &script) {
        // On failure the phone's summary and the host's frames are printed, as the script alone
        // would not show where the exchange stopped.
        EXPECT_TRUE(wire_->play(script, 60)) << wire_->phone->summary() << wire_->host_frames_text();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

TEST_F(PhoneRfcomm, phone_opens_a_multiplexer_and_a_credit_channel_and_its_line_comes_back) {
    play(sim::phone_script("rfcomm_incoming"));
    EXPECT_EQ(rfc_echo_stats.server_channel, 1);
    EXPECT_EQ(rfc_echo_stats.muxes_open, 1u);
    EXPECT_EQ(rfc_echo_stats.dlcs_open, 1u);
    EXPECT_EQ(rfc_echo_stats.frames_received, 1u);
    EXPECT_EQ(rfc_echo_stats.credits_received, 5u);
    // The echo user's figures are running totals, so muxes_open is still 1 here while the stack
    // itself has no multiplexer left.
    EXPECT_EQ(rfc_state.mux_count, 0);
}

// The roles are reversed: the unit opens to server channel 3 with frame size 127, and the results
// of start and establish both have to be 0.
TEST_F(PhoneRfcomm, head_unit_opens_a_multiplexer_and_a_credit_channel_to_the_phone) {
    rfc_echo_open(&kPhone, 3, 127, "hello\r");  // runs once the phone's script is set
    play(sim::phone_script("rfcomm_outgoing"));
    EXPECT_EQ(rfc_echo_stats.start_result, 0);
    EXPECT_EQ(rfc_echo_stats.establish_result, 0);
    EXPECT_EQ(rfc_echo_stats.modem_status_received, 1u);
    EXPECT_EQ(rfc_echo_stats.frames_received, 1u);
    EXPECT_EQ(rfc_echo_stats.credits_received, 5u);
    EXPECT_EQ(rfc_state.mux_count, 0);
}

}  // namespace
