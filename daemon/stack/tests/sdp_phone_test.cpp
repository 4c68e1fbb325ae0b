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
#include "sdp_server.h"
#include "sim_phone_wire.h"
#include "spp_api.h"
#include "tasks.h"

// No serial-port layer here.
uint8_t spp_IsConnected(void) { return 0; }
uint8_t disconnect_lastspp(void) { return 0; }

namespace {

using sim::Step;
using Bytes = std::vector<uint8_t>;

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
std::vector<void *> g_app;

void app(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(SPP_QUEUE, &cls, &p)) g_app.push_back(p);
}

void register_stack(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    sched_register_task(&SDP_SERVER_QUEUE, sdp_server_deinit, nullptr, sdp_server_handler, s, 0);
    sched_register_task(&SDC_QUEUE, sdc_deinit, sdp_init, sdc_handler, s, 0);
    sched_register_task(&SPP_QUEUE, nullptr, nullptr, app, s, 0);
}

const Bytes kSerialRecord = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01, 0x09, 0x00, 0x04,
                             0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,
                             0x03, 0x08, 0x03};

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
        ASSERT_TRUE(dm_state.dm_ready);
    }
    void TearDown() override {
        wire_.reset();
        h_.reset();
        for (void *p : g_app) sdp_free_prim(p);
        g_app.clear();
    }
    void pump() { EXPECT_TRUE(wire_->pump()) << "the controller never went quiet"; }
    void play(const sim::Script &script) {
        wire_->phone->play(script);
        pump();
        for (int i = 0; i < 10 && !wire_->phone->finished(); i++) {
            h_->advance_us(100000);
            pump();
        }
        if (!wire_->phone->finished()) {
            for (const auto &f : wire_->phone->host_frames()) {
                std::string line;
                for (uint8_t b : f) line += std::to_string(b) + " ";
                ADD_FAILURE() << line;
            }
        }
        EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

sim::Script open_sdp_channel() {
    sim::Script s = sim::phone_script("incoming");
    sim::Script l2cap = {
        {Step::send, "l2cap_connect_req", {{"psm", 1}, {"scid", 0x0041}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 1}, {"status", 2}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
        // The server answers the phone's configuration before asking its own.
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {{"mtu", 48}}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
    };
    s.insert(s.end(), l2cap.begin(), l2cap.end());
    return s;
}

TEST_F(PhoneSdp, phone_searches_twenty_records_at_mtu_48_in_three_responses) {
    for (int i = 0; i < 20; i++) {
        auto *b = static_cast<uint8_t *>(sched_alloc(uint32_t(kSerialRecord.size())));
        memcpy(b, kSerialRecord.data(), kSerialRecord.size());
        sds_register_req(SPP_QUEUE, b, uint16_t(kSerialRecord.size()));
    }
    h_->run();
    const Bytes pattern = {0x35, 0x03, 0x19, 0x11, 0x01, 0xFF, 0xFF};
    sim::Script s = open_sdp_channel();
    sim::Script sdp = {
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 1}}, cat(pattern, {0x00})},
        {Step::expect, "sdp_pdu", {{"pdu", 3}, {"tid", 1}, {"total", 20}, {"count", 9}, {"cont", 0x2C}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 2}}, cat(pattern, {0x02, 0x00, 0x2C})},
        {Step::expect, "sdp_pdu", {{"pdu", 3}, {"tid", 2}, {"count", 9}, {"cont", 0x08}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 3}}, cat(pattern, {0x02, 0x00, 0x08})},
        {Step::expect, "sdp_pdu", {{"pdu", 3}, {"tid", 3}, {"count", 2}, {"cont", 0}}, {}},
        // A text element in the pattern.
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 4}}, {0x35, 0x03, 0x25, 0x01, 'a', 0x00, 0x05, 0x00}},
        {Step::expect, "sdp_pdu", {{"pdu", 1}, {"tid", 4}, {"error", 3}}, {}},
        // The byte count limits each attribute fragment.
        {Step::send, "sdp_pdu", {{"pdu", 6}, {"tid", 5}},
         {0x35, 0x03, 0x19, 0x11, 0x01, 0x00, 0x10, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00}},
        {Step::expect, "sdp_pdu", {{"pdu", 7}, {"tid", 5}, {"count", 16}}, {}},
        {Step::send, "l2cap_disconnect_req", {}, {}},
        {Step::expect, "l2cap_disconnect_rsp", {}, {}},
    };
    s.insert(s.end(), sdp.begin(), sdp.end());
    play(s);
}

TEST_F(PhoneSdp, head_unit_searches_the_phone_and_gets_a_confirmation_per_record) {
    play(sim::phone_script("incoming"));
    const Bytes pattern = {0x35, 0x03, 0x19, 0x11, 0x01};
    const Bytes list = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    auto *req = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T *>(
        sched_zalloc(sizeof(SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T)));
    req->type = SDC_SERVICE_SEARCH_ATTRIBUTE_REQ;
    req->queue = SPP_QUEUE;
    req->bd_addr = kPhone;
    req->pattern = static_cast<uint8_t *>(sched_alloc(5));
    memcpy(req->pattern, pattern.data(), 5);
    req->pattern_length = 5;
    req->list = static_cast<uint8_t *>(sched_alloc(7));
    memcpy(req->list, list.data(), 7);
    req->list_length = 7;
    req->max_bytes = 600;
    // Two records, the second cut by continuation.
    const Bytes whole = {0x35, 0x0E, 0x35, 0x05, 0x09, 0x00, 0x01, 0x35, 0x00,
                         0x35, 0x05, 0x09, 0x00, 0x04, 0x35, 0x00};
    Bytes f1(whole.begin(), whole.begin() + 11), f2(whole.begin() + 11, whole.end());
    sim::Script s = {
        {Step::expect, "l2cap_connect_req", {{"psm", 1}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {{"mtu", 48}}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "sdp_pdu", {{"pdu", 6}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 7}, {"dcid", 0x0040}}, cat(cat({0x00, 11}, f1), {0x01, 0x42})},
        {Step::expect, "sdp_pdu", {{"pdu", 6}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 7}, {"dcid", 0x0040}}, cat(cat({0x00, 5}, f2), {0x00})},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    };
    sched_post(SDC_QUEUE, SDP_PRIM, req);
    play(s);
    ASSERT_EQ(g_app.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        auto *c = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T *>(g_app[i]);
        EXPECT_EQ(c->result, 0);
        EXPECT_EQ(c->more, i == 0 ? 1 : 0);
        EXPECT_EQ(c->length, 5);
    }
}

}  // namespace
