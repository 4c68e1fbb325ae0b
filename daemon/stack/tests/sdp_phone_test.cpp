// SDP over the real ACL manager and L2CAP against the simulator's scripted
// phone, in one process on the driven clock: the phone searches the head
// unit's records and the head unit searches the phone's.
#include <gtest/gtest.h>
#include <string.h>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "hci_fakes.h"
#include "hci_responder.h"
#include "l2cap_core.h"
#include "scripted_phone.h"
#include "sdp_lib.h"
#include "sdp_scripts.h"
#include "sdp_server.h"
#include "sim_phone_wire.h"
#include "spp_api.h"
#include "tasks.h"

// No serial-port layer here.
uint8_t spp_IsConnected(void) { return 0; }
uint8_t disconnect_lastspp(void) { return 0; }

namespace {

// Both constants are the same address. The byte array is in wire order, lowest byte first: 56 34
// 12 is 0x123456, then 78, then BC 9A is 0x9ABC.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
std::vector<void *> g_app;

void app(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(SPP_QUEUE, &cls, &p)) g_app.push_back(p);
}

// SPP_QUEUE plays the application here: the search test names it as the queue for its
// confirmations, and app collects them.
void register_stack(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    sched_register_task(&SDP_SERVER_QUEUE, sdp_server_deinit, nullptr, sdp_server_handler, s, 0);
    sched_register_task(&SDC_QUEUE, sdc_deinit, sdp_init, sdc_handler, s, 0);
    sched_register_task(&SPP_QUEUE, nullptr, nullptr, app, s, 0);
}

class PhoneSdp : public ::testing::Test {
protected:
    void SetUp() override {
        g_app.clear();
        bringup_reset();
        h_ = std::make_unique<StackHarness>(true, register_stack);
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        bt_patch_state = 2;
        h_->advance_us(100000);
        pump();
        // A fatal failure in SetUp makes gtest skip the test body, so no script plays against a
        // stack that is not ready.
        ASSERT_TRUE(dm_state.dm_ready);
    }
    void TearDown() override {
        // The wire was built on the harness and goes first. The collected primitives are freed
        // last, when no task is left to add more.
        wire_.reset();
        h_.reset();
        for (void *p : g_app) sdp_free_prim(p);
        g_app.clear();
    }
    void pump() { EXPECT_TRUE(wire_->pump()) << "the controller never went quiet"; }
    // A script can reach its end and still have recorded problems, so both are checked.
    void play(const sim::Script &script) {
        EXPECT_TRUE(wire_->play(script, 10)) << wire_->phone->summary() << wire_->host_frames_text();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

// A response of 48 bytes spends 5 on the PDU header, 4 on the two counts and at least 1 on the
// continuation state. The remaining 38 hold at most nine 4-byte handles, so two responses carry 18
// at most and twenty records need a third.
TEST_F(PhoneSdp, phone_searches_twenty_records_at_mtu_48_in_three_responses) {
    sdp_register_serial_records(20);
    // The registrations are handled before the phone starts, so its search finds all twenty.
    h_->run();
    sim::Script s = sim::phone_script("incoming");
    sim::Script sdp = sdp_phone_searches_twenty_records();
    s.insert(s.end(), sdp.begin(), sdp.end());
    play(s);
}

TEST_F(PhoneSdp, head_unit_searches_the_phone_and_gets_a_confirmation_per_record) {
    play(sim::phone_script("incoming"));
    // The link must already be up from the script above; the request is posted first and the next
    // script then answers it.
    sdp_search_phone(SPP_QUEUE, &kPhone);
    play(sdp_phone_answers_a_search());
    ASSERT_EQ(g_app.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        auto *c = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T *>(g_app[i]);
        EXPECT_EQ(c->result, 0);
        // The more flag stays 1 until the last record, which is how a client knows that the search
        // has ended.
        EXPECT_EQ(c->more, i == 0 ? 1 : 0);
        EXPECT_EQ(c->length, 5);
    }
}

}  // namespace
