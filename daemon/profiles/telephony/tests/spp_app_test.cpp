// The serial-port application over the real manager instances, with the
// connection manager recorded below and the head unit's events and the
// socket bridge recorded beside it, on the driven clock.
#include <gtest/gtest.h>
#include <string.h>

#include "sched_alloc_count.h"
#include "spp_api.h"
#include "spp_app.h"
#include "spp_rig.h"
#include "tasks.h"

// ---- the head unit's side and the device manager, recorded ----

std::atomic<uint8_t> g_spp_ack_flag{0};

namespace {
struct HeadUnitCall {
    std::string what;
    uint8_t index;
    Bytes bytes;
    size_t log_mark;  // messages the rig had when the call came
};
std::vector<HeadUnitCall> g_calls;
void call(const char *what, uint8_t index, const void *bytes = nullptr, uint32_t length = 0) {
    const auto *b = static_cast<const uint8_t *>(bytes);
    g_calls.push_back({what, index, b != nullptr ? Bytes(b, b + length) : Bytes{}, spp_rig.log.size()});
}
std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const HeadUnitCall &c : g_calls) out.push_back(c.what + " " + std::to_string(c.index));
    return out;
}
}  // namespace

void send_spp_connect(uint8_t index) { call("SV", index); }
void send_spp_disconnect(uint8_t index) { call("SS", index); }
void send_spp_ind_data(uint8_t index, const uint8_t *data, uint32_t len) { call("SI", index, data, len); }
void send_qy50_carplay_connected(void) { call("carplay", 0); }
void send_androidauto_connect(void) { call("androidauto", 0); }
extern "C" void sokcet_on_spp_connected(uint8_t index, const BdAddr *) { call("bind", index); }
extern "C" void socket_on_spp_disconnected(uint8_t index) { call("unbind", index); }
extern "C" void spp_socket_write(uint8_t index, const void *bytes, uint32_t length) {
    call("socket", index, bytes, length);
}

namespace {

using Trace = std::vector<std::string>;

void register_app(Scheduler *s) { sched_register_task(&SPP_APP_QUEUE, spp_app_deinit, spp_app_init, spp_app_handler, s, 0); }

class SppApp : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        spp_link_kind = 0;
        g_spp_ack_flag = 0;
        spp_rig.recording_app = false;
        spp_rig_start(register_app);
        spp_rig_channels_registered();
        // iphone on instance 0, android on instance 1
        spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0x10000, 0);
        spp_rig_record_cfm(1, CM_SDS_REGISTER_CFM, 0x10001, 0);
        spp_rig_clear();
    }
    void TearDown() override {
        spp_rig_stop();
        spp_link_kind = 2;
    }
    // A phone comes in on instance n and its record is withdrawn.
    void phone_in(uint8_t n, const BdAddr &peer, uint8_t mux = 1) {
        spp_rig_accept_cfm(n, 0, peer, mux);
        spp_rig_record_cfm(n, CM_SDS_UNREGISTER_CFM, 0x10000 + n, 0);
    }
    // The phone goes; the application deactivates and activates again.
    void phone_gone(uint8_t n, uint32_t handle) {
        spp_rig_disconnect_ind(n, 0x13);
        spp_rig_record_cfm(n, CM_SDS_REGISTER_CFM, handle, 0);
    }
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        for (const SppRigMessage *m : spp_rig_at(CM_QUEUE, CM_DATA_REQ)) {
            const auto *r = m->as<CM_DATA_REQ_T>();
            out.emplace_back(r->payload, r->payload + r->length);
        }
        return out;
    }
};

const Bytes kProbe = {'A', 'T', 'S', 'T', '1', '9', '\r'};

TEST(SppAppStart, learns_the_instances_and_offers_iphone_and_android_with_their_records) {
    g_calls.clear();
    spp_rig.recording_app = false;
    spp_rig_start(register_app);
    spp_rig_channels_registered();
    auto regs = spp_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ);
    ASSERT_EQ(regs.size(), 2u);  // the third record stays "COM2", not offered
    EXPECT_EQ(regs[0]->as<CM_SDS_REGISTER_REQ_T>()->queue, spp_rig_instance(0));
    EXPECT_EQ(regs[0]->as<CM_SDS_REGISTER_REQ_T>()->record[6], 0xEC);
    EXPECT_EQ(regs[1]->as<CM_SDS_REGISTER_REQ_T>()->queue, spp_rig_instance(1));
    EXPECT_EQ(regs[1]->as<CM_SDS_REGISTER_REQ_T>()->record[6], 0x4D);
    EXPECT_EQ(g_spp_app->instance_count, 4);
    EXPECT_STREQ(g_spp_app->records[2].name, "COM2");
    EXPECT_EQ(g_spp_app->records[2].queue, spp_rig_instance(2));
    spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0x10000, 0);
    EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_READY);
    EXPECT_EQ(g_spp_app->records[0].activated_channel, 1);
    EXPECT_EQ(g_spp_app->records[1].state, SPP_APP_TO_DEACTIVATE);  // still waiting for its record
    spp_rig_stop();
}

TEST_F(SppApp, incoming_link_reports_binds_the_socket_and_returns_the_credit_only_after_the_data_is_written) {
    const BdAddr phone = spp_rig_addr(1);
    phone_in(0, phone, 2);
    EXPECT_EQ(calls(), (Trace{"SV 0", "bind 0"}));
    EXPECT_EQ(spp_IsConnected(), 1);
    EXPECT_TRUE(cmnBdAddrEq(&spp_connected_addr, &phone));
    const auto *control = spp_rig_last(CM_QUEUE, CM_CONTROL_REQ)->as<CM_CONTROL_REQ_T>();
    EXPECT_EQ(control->mux, 2);
    EXPECT_EQ(control->modem_status, cmnModemStatusMap(5, 1));

    const size_t mark = spp_rig.log.size();
    spp_rig_data_ind(0, {'p', 'i', 'n', 'g'}, 2);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[2].what, "socket");
    EXPECT_EQ(g_calls[2].bytes, (Bytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(g_calls[2].log_mark, mark);  // no credit had gone back when the bytes reached the socket
    EXPECT_EQ(spp_rig_trace(mark), (Trace{"cm:007D"}));

    // The head unit's first line goes 500 ms after the link came up, once.
    spp_rig_advance_ms(490);
    EXPECT_TRUE(sent().empty());
    spp_rig_advance_ms(20);
    EXPECT_EQ(sent(), std::vector<Bytes>{kProbe});
    spp_rig_advance_ms(1000);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SppApp, data_kept_for_a_lost_link_goes_to_that_phone_only_and_only_once) {
    const BdAddr a = spp_rig_addr(1);
    const BdAddr b = spp_rig_addr(2);
    phone_in(0, a);
    spp_rig_advance_ms(600);  // the first line goes to a
    ASSERT_EQ(sent().size(), 1u);
    phone_gone(0, 0x10010);
    spp_rig_clear();
    const uint8_t kept[3] = {'f', 'o', 'r'};
    send_spp_data(0, 3, kept);  // a's link is down: kept for a
    // b comes next, on the other instance: nothing of a's reaches it.
    phone_in(1, b);
    spp_rig_advance_ms(600);
    EXPECT_TRUE(sent().empty());
    phone_gone(1, 0x10011);
    // a comes back: its data goes, and after that nothing again.
    phone_in(0, a);
    spp_rig_advance_ms(600);
    EXPECT_EQ(sent(), std::vector<Bytes>{(Bytes{'f', 'o', 'r'})});
    phone_gone(0, 0x10012);
    phone_in(0, a);
    spp_rig_advance_ms(600);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SppApp, disconnect_reports_closes_the_socket_and_offers_the_instance_again) {
    phone_in(0, spp_rig_addr(4));
    g_calls.clear();
    spp_rig_clear();
    spp_rig_disconnect_ind(0, 0x13);
    EXPECT_EQ(calls(), (Trace{"SS 0", "unbind 0"}));
    EXPECT_EQ(spp_IsConnected(), 0);
    EXPECT_TRUE(cmnBdAddrIsZero(&spp_connected_addr));
    // deactivated, then activated: the record is registered anew
    EXPECT_EQ(spp_rig_trace(), (Trace{"cm:0067"}));
    spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0x10020, 0);
    EXPECT_EQ(spp_rig_trace(1), (Trace{"cm:004C"}));
    EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_READY);
}

TEST_F(SppApp, connect_by_uuid_searches_and_connects_with_its_security_and_waits_for_a_busy_record_by_timer) {
    const BdAddr phone = spp_rig_addr(9);
    const uint8_t uuid[16] = {0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                              0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
    g_spp_app->records[1].state = SPP_APP_CONNECTING;  // another connect under way
    const uint64_t before = spp_rig.now_us;
    EXPECT_EQ(connect_spp_uuid(&phone, uuid), 1);
    EXPECT_EQ(spp_rig.now_us, before);  // returned at once
    spp_rig_run();
    EXPECT_TRUE(spp_rig.log.empty());
    spp_rig_advance_ms(3000);
    EXPECT_TRUE(spp_rig.log.empty());  // still waiting for record 1
    g_spp_app->records[1].state = SPP_APP_READY;
    spp_rig_advance_ms(1000);
    // record 0's instance stops listening, then searches by the UUID
    EXPECT_EQ(spp_rig_trace(), (Trace{"cm:004D"}));
    spp_rig_cancel_accept_cfm(0, 0);
    EXPECT_EQ(spp_rig_trace(1), (Trace{"cm:0064"}));
    EXPECT_EQ(memcmp(spp_rig_last(CM_QUEUE, CM_SDC_UUID128_SEARCH_REQ)->as<CM_SDC_SEARCH_REQ_T>()->uuids, uuid, 16), 0);
    auto *found = static_cast<CM_SDC_UUID128_SEARCH_IND_T *>(sched_zalloc(sizeof(CM_SDC_UUID128_SEARCH_IND_T)));
    found->type = CM_SDC_UUID128_SEARCH_IND;
    found->handles = static_cast<uint32_t *>(sched_alloc(4));
    found->handles[0] = 0x00010007;
    found->count = 1;
    spp_rig_post(0, CM_PRIM, found);
    auto *cfm = static_cast<CM_SDC_SEARCH_CFM_T *>(sched_zalloc(sizeof(CM_SDC_SEARCH_CFM_T)));
    cfm->type = CM_SDC_SEARCH_CFM;
    spp_rig_post(0, CM_PRIM, cfm);
    auto *closed = static_cast<CM_SDC_CLOSE_IND_T *>(sched_zalloc(sizeof(CM_SDC_CLOSE_IND_T)));
    closed->type = CM_SDC_CLOSE_IND;
    spp_rig_post(0, CM_PRIM, closed);
    const auto *conn = spp_rig_last(CM_QUEUE, CM_CONNECT_REQ)->as<CM_CONNECT_REQ_T>();
    EXPECT_EQ(conn->security_level, 0x0937);
    EXPECT_EQ(conn->record_handle, 0x00010007u);
    EXPECT_TRUE(cmnBdAddrEq(&conn->bd_addr, &phone));
    auto *up = static_cast<CM_CONNECT_CFM_T *>(sched_zalloc(sizeof(CM_CONNECT_CFM_T)));
    up->type = CM_CONNECT_CFM;
    up->bd_addr = phone;
    up->mux = 1;
    up->max_frame_size = 127;
    spp_rig_post(0, CM_PRIM, up);
    EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_CONNECTED);
    // this side connected out: DTR/DSR role of the initiator
    EXPECT_EQ(spp_rig_last(CM_QUEUE, CM_CONTROL_REQ)->as<CM_CONTROL_REQ_T>()->modem_status, cmnModemStatusMap(10, 2));
}

TEST_F(SppApp, a_send_waiting_for_the_acknowledgement_does_not_hold_the_scheduler_thread) {
    phone_in(0, spp_rig_addr(1));
    spp_rig_advance_ms(600);  // the first line took the acknowledgement
    spp_rig_clear();
    const uint8_t one[2] = {'o', '1'};
    const uint8_t two[2] = {'t', '2'};
    const uint64_t before = spp_rig.now_us;
    send_spp_data(0, 2, one);
    send_spp_data(0, 2, two);
    EXPECT_EQ(spp_rig.now_us, before);
    spp_rig_run();
    EXPECT_TRUE(sent().empty());
    spp_rig_advance_ms(50);
    EXPECT_TRUE(sent().empty());
    g_spp_ack_flag = 1;  // the controller reported the packets
    spp_rig_advance_ms(20);
    EXPECT_EQ(sent(), std::vector<Bytes>{(Bytes{'o', '1'})});
    // no acknowledgement for the second: it goes after the one-second budget
    spp_rig_advance_ms(900);
    EXPECT_EQ(sent().size(), 1u);
    spp_rig_advance_ms(200);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{'o', '1'}, {'t', '2'}}));
}

TEST_F(SppApp, a_bridge_client_that_goes_mid_transfer_ends_the_link_and_the_next_phone_gets_none_of_it) {
    const BdAddr a = spp_rig_addr(1);
    phone_in(0, a, 2);
    spp_rig_advance_ms(600);
    spp_rig_clear();
    spp_rig_data_ind(0, {'o', 'n', 'e'}, 2);
    // The client is gone: the bridge lets the link go.
    EXPECT_EQ(disconnect_spp(0), 1);
    spp_rig_run();
    EXPECT_NE(spp_rig_last(CM_QUEUE, CM_DISCONNECT_REQ), nullptr);
    // Data still under way is answered, so the peer's credits are not lost.
    spp_rig_data_ind(0, {'t', 'w', 'o'}, 2);
    EXPECT_EQ(spp_rig_at(CM_QUEUE, CM_DATA_RES).size(), 2u);
    const uint8_t kept[4] = {'f', 'o', 'r', 'a'};
    spp_rig_disconnect_ind(0, 0x13, 2);
    send_spp_data(0, 4, kept);  // after the link went: kept for a
    spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0x10030, 0);
    spp_rig_clear();
    phone_in(0, spp_rig_addr(2), 3);
    spp_rig_advance_ms(600);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SppApp, phones_that_connect_and_drop_again_and_again_leave_nothing_behind) {
    SchedAllocCount blocks;
    for (uint32_t i = 0; i < 6; i++) {
        const uint8_t n = static_cast<uint8_t>(i % 2);
        phone_in(n, spp_rig_addr(10 + i));
        spp_rig_data_ind(n, {'x'});
        spp_rig_advance_ms(i % 3 == 0 ? 600 : 100);
        phone_gone(n, 0x10100 + i);
        spp_rig_clear();
    }
    spp_rig_advance_ms(1000);
    spp_rig_clear();
    EXPECT_EQ(blocks.in_use(), 0);
    EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_READY);
    EXPECT_EQ(g_spp_app->records[1].state, SPP_APP_READY);
    EXPECT_EQ(spp_IsConnected(), 0);
}

}  // namespace
