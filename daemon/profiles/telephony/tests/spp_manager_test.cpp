// The serial-port manager's four instances against recording stand-ins of
// the connection manager and of the application above.
#include <gtest/gtest.h>
#include <string.h>

#include "sched_alloc_count.h"
#include "spp_rig.h"

namespace {

using Trace = std::vector<std::string>;

// The UUID given to the connect requests below. The search test compares its 16 bytes with the
// search request, so the manager must pass them on in this order.
const uint8_t kSerialPort128[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Gives a test four instances that hold server channels 1 to 4 and an empty message log. Trace
// positions therefore count from the test's own first message: spp_rig_trace(1) skips one message
// the test itself caused.
class SppManager : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting makes the instances ask for their channels and the next call answers them.
        // Clearing comes last, or those registrations would stand at the front of the traces.
        spp_rig_start();
        spp_rig_channels_registered();
        spp_rig_clear();
    }
    void TearDown() override { spp_rig_stop(); }
    // Instance 0 listening as "iphone" on channel 1, then a phone in.
    void connected_in(const BdAddr &peer) {
        // Three steps take instance 0 to a settled link: the record is registered, the phone is
        // accepted, and the withdrawal of the record is confirmed. Without the last step a
        // following disconnect would be held back instead of reported at once.
        spp_rig_activate(0, "iphone");
        spp_rig_accept_cfm(0, 0, peer);
        spp_rig_record_cfm(0, CM_SDS_UNREGISTER_CFM, 0x10000, 0);
    }
};

// Runs outside the fixture because it needs the moment before the channels are confirmed, which
// the fixture's SetUp has already passed. It starts and stops the rig itself.
TEST(SppManagerStart, four_instances_register_channels_and_the_first_lists_them_in_order) {
    spp_rig_start();
    auto regs = spp_rig_at(CM_QUEUE, CM_REGISTER_REQ);
    ASSERT_EQ(regs.size(), 4u);
    for (uint8_t n = 0; n < 4; n++) {
        const auto *r = regs[n]->as<CM_REGISTER_REQ_T>();
        EXPECT_EQ(r->queue, spp_rig_instance(n));
        ASSERT_EQ(r->count, 1u);
        EXPECT_EQ(r->channels[0], 0x1101u);
    }
    // Asked before any channel is reserved: the answer waits until then.
    sched_post(spp_rig_instance(0), SPP_PRIM, SppGetInstancesReqBuild(SPP_APP_QUEUE));
    // Posting alone leaves the request in the queue. Running the scheduler lets instance 0 take
    // it, so the missing answer shows that the request is held and not merely unread.
    spp_rig_run();
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_GET_INSTANCES_QID_CFM), nullptr);
    spp_rig_channels_registered();
    const auto *cfm = spp_rig_last(SPP_APP_QUEUE, SPP_GET_INSTANCES_QID_CFM);
    ASSERT_NE(cfm, nullptr);
    ASSERT_EQ(cfm->as<SPP_GET_INSTANCES_QID_CFM_T>()->count, 4u);
    for (uint8_t n = 0; n < 4; n++) EXPECT_EQ(cfm->as<SPP_GET_INSTANCES_QID_CFM_T>()->queues[n], spp_rig_instance(n));
    // Only the first instance keeps the list.
    sched_post(spp_rig_instance(2), SPP_PRIM, SppGetInstancesReqBuild(SPP_APP_QUEUE));
    spp_rig_run();
    // The count stays at one, which is the earlier answer from instance 0. Instance 2 has handled
    // the request by now and sent no list.
    EXPECT_EQ(spp_rig_at(SPP_APP_QUEUE, SPP_GET_INSTANCES_QID_CFM).size(), 1u);
    // Instance n gets server channel n + 1. Later tests build on this: instance 2 is expected to
    // connect from local channel 3.
    for (uint8_t n = 0; n < 4; n++) EXPECT_EQ(spp_rig_inst(n)->server_channel, n + 1);
    spp_rig_stop();
}

// One service name with what its record must hold: the UUID at bytes 6 to 21 and the text at the
// end. The text is separate from the activation name because the iphone and android records carry
// an empty one.
struct NamedRecordCase {
    const char *name;
    uint8_t uuid[16];
    const char *name_text;
};

// Walks the four instances through activation, one name each, and checks the record byte for byte.
// The variable parts are the UUID, the channel, the text length and the text; the remaining bytes
// are the same for the four names.
TEST_F(SppManager, each_service_name_registers_its_record_with_the_channel_and_offers_the_channel) {
    const NamedRecordCase cases[] = {
        {"iphone", {0xEC, 0x88, 0x43, 0x48, 0xCD, 0x41, 0x40, 0xA2, 0x97, 0x27, 0x57, 0x5D, 0x50, 0xBF, 0x1F, 0xD3}, ""},
        {"android", {0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6, 0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}, ""},
        {"zucar35", {0x00, 0x00, 0xFE, 0x35, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
         "zucar35"},
        {"zucar36", {0x00, 0x00, 0xFE, 0x36, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
         "zucar36"},
    };
    for (uint8_t n = 0; n < 4; n++) {
        SCOPED_TRACE(cases[n].name);
        // Emptied on each round, so that the trace positions 0 and 1 below belong to this instance
        // and not to the one before.
        spp_rig_clear();
        // The 30 given here must come out again as timeout_s in the accept request further down.
        spp_rig_post(n, SPP_PRIM, SppActivateReqBuild(SPP_APP_QUEUE, 30, 1, cases[n].name));
        ASSERT_EQ(spp_rig_trace(), (Trace{"cm:0067"}));
        const auto *reg = spp_rig_last(CM_QUEUE, CM_SDS_REGISTER_REQ)->as<CM_SDS_REGISTER_REQ_T>();
        const size_t name_len = strlen(cases[n].name_text);
        // The fixed part is 6 bytes of head, 16 of UUID, 17 of protocols and 5 before the text, 44
        // together. An empty text gives 44 and "zucar35" gives 44 + 7 = 51.
        ASSERT_EQ(reg->length, 44u + name_len);
        Bytes head = {0x09, 0x00, 0x01, 0x35, 0x11, 0x1C};
        EXPECT_EQ(Bytes(reg->record, reg->record + 6), head);
        EXPECT_EQ(Bytes(reg->record + 6, reg->record + 22), Bytes(cases[n].uuid, cases[n].uuid + 16));
        // The last byte is the instance's own server channel, so it differs per round: 1 for
        // instance 0, 4 for instance 3.
        const Bytes protocols = {0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                                 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, static_cast<uint8_t>(n + 1)};
        EXPECT_EQ(Bytes(reg->record + 22, reg->record + 39), protocols);
        // The last of these five bytes is the length of the text that follows, 0 or 7 in these
        // cases. It has to agree with the total length checked above.
        EXPECT_EQ(Bytes(reg->record + 39, reg->record + 44),
                  (Bytes{0x09, 0x01, 0x00, 0x25, static_cast<uint8_t>(name_len)}));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(reg->record + 44), name_len), cases[n].name_text);
        // The instance stays in this state until the connection manager confirms the record. Up to
        // then the application has heard nothing and no accept request has gone out.
        EXPECT_EQ(spp_rig_inst(n)->state, SPP_STATE_ACTIVATING);

        spp_rig_record_cfm(n, CM_SDS_REGISTER_CFM, 0x10000 + n, 0);
        // The activation is confirmed to the application first, then the channel is offered. Both
        // wait for the record's confirmation.
        EXPECT_EQ(spp_rig_trace(1), (Trace{"app:800B", "cm:004C"}));
        const auto *cfm = spp_rig_last(SPP_APP_QUEUE, SPP_ACTIVATE_CFM)->as<SPP_ACTIVATE_CFM_T>();
        EXPECT_EQ(cfm->queue, spp_rig_instance(n));
        EXPECT_EQ(cfm->channel, n + 1);
        const auto *acc = spp_rig_last(CM_QUEUE, CM_CONNECT_ACCEPT_REQ)->as<CM_CONNECT_ACCEPT_REQ_T>();
        EXPECT_EQ(acc->queue, spp_rig_instance(n));
        EXPECT_EQ(acc->server_channel, n + 1);
        EXPECT_EQ(acc->timeout_s, 30u);
        EXPECT_EQ(acc->max_frame_size, 1012u);
        EXPECT_EQ(acc->service_id, 0x1101u);
        EXPECT_EQ(acc->class_of_device, 0u);
        // Compared with the instance's own field, not with a fixed number, so the test checks that
        // the setting is passed on and does not pin its value.
        EXPECT_EQ(acc->security_level, spp_rig_inst(n)->security_in);
        EXPECT_EQ(spp_rig_inst(n)->state, SPP_STATE_ACTIVATED);
        EXPECT_EQ(spp_rig_inst(n)->record_handle, 0x10000u + n);
    }
}

// A name without a record is refused before anything reaches the connection manager. The refusal
// comes as a connect indication with result 14, not as an activation confirm, so the activator has
// to watch for both.
TEST_F(SppManager, an_unknown_service_name_answers_the_activator_with_a_failure) {
    spp_rig_post(1, SPP_PRIM, SppActivateReqBuild(SPP_APP_QUEUE, 0, 1, "COM1"));
    EXPECT_EQ(spp_rig_trace(), (Trace{"app:8004"}));
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND)->as<SPP_CONNECT_IND_T>()->result, 14);
    EXPECT_EQ(spp_rig_inst(1)->state, SPP_STATE_IDLE);
    // Not stuck: a deactivation is answered and a known name activates.
    spp_rig_post(1, SPP_PRIM, SppDeactivateReqBuild(SPP_APP_QUEUE));
    // Position 0 is still the failure report, so the answer to the deactivation is at 1. The idle
    // instance answers directly, with no traffic to the connection manager.
    EXPECT_EQ(spp_rig_trace(1), (Trace{"app:8000"}));
    spp_rig_activate(1, "android");
    EXPECT_EQ(spp_rig_inst(1)->state, SPP_STATE_ACTIVATED);
}

// Covers the limit on repeats. The first request and ten repeats make eleven; the eleventh refusal
// is the one that ends the activation.
TEST_F(SppManager, a_record_refused_ten_more_times_ends_the_activation_with_14) {
    spp_rig_post(0, SPP_PRIM, SppActivateReqBuild(SPP_APP_QUEUE, 0, 1, "iphone"));
    // Ten refusals bring ten repeats, 1 + 10 = 11 requests, and the application is not told of
    // them yet.
    for (int i = 0; i < 10; i++) spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0, 19);
    EXPECT_EQ(spp_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 11u);
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND), nullptr);
    spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0, 19);
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND)->as<SPP_CONNECT_IND_T>()->result, 14);
    EXPECT_EQ(spp_rig_inst(0)->state, SPP_STATE_IDLE);
}

// Follows one link through both directions with a separate data path registered. Control messages
// go to the application, while data and its confirms go to the data path's queue. Incoming credit
// is returned by the receiver's response, not by the manager on arrival.
TEST_F(SppManager, incoming_link_is_reported_its_data_handed_up_and_credit_returned_only_on_the_data_response) {
    const BdAddr phone = spp_rig_addr(7);
    spp_rig_post(0, SPP_PRIM, SppActivateReqBuild(SPP_APP_QUEUE, 0, 1, "iphone"));
    spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0x10000, 0);
    spp_rig_post(0, SPP_PRIM, SppGetInstancesReqBuild(SPP_APP_QUEUE));  // stand-in for a data-path user
    {
        // Zeroed memory leaves the fields not set here at zero. The message belongs to the manager
        // once it is posted.
        auto *req = static_cast<SPP_QUEUE_REQ_T *>(sched_zalloc(sizeof(SPP_QUEUE_REQ_T)));
        req->type = SPP_REGISTER_DATA_PATH_REQ;
        req->queue = spp_rig_data_path();
        spp_rig_post(0, SPP_PRIM, req);
    }
    // Taken after the activation and the two requests, so that their messages do not count in the
    // trace of the incoming link.
    const size_t mark = spp_rig.log.size();
    spp_rig_accept_cfm(0, 0, phone, 2, 127);
    // The application learns of the link first, then the data path, and last the record is
    // withdrawn. The withdrawal uses the handle that the registration confirm gave, 0x10000.
    EXPECT_EQ(spp_rig_trace(mark), (Trace{"app:8004", "data:800D", "cm:0068"}));
    const auto *ind = spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND)->as<SPP_CONNECT_IND_T>();
    EXPECT_EQ(ind->result, 0);
    EXPECT_TRUE(cmnBdAddrEq(&ind->bd_addr, &phone));
    EXPECT_EQ(ind->queue, spp_rig_instance(0));
    EXPECT_EQ(ind->channel, 1);
    EXPECT_EQ(ind->max_frame_size, 127);
    EXPECT_EQ(spp_rig_last(CM_QUEUE, CM_SDS_UNREGISTER_REQ)->as<CM_SDS_UNREGISTER_REQ_T>()->handle, 0x10000u);
    spp_rig_record_cfm(0, CM_SDS_UNREGISTER_CFM, 0x10000, 0);

    const size_t data_mark = spp_rig.log.size();
    spp_rig_data_ind(0, {'h', 'i'}, 2);
    EXPECT_EQ(spp_rig_trace(data_mark), (Trace{"data:8003"}));  // the data path, and no credit yet
    const auto *data = spp_rig_last(HF_QUEUE, SPP_DATA_IND)->as<SPP_DATA_IND_T>();
    EXPECT_EQ(Bytes(data->payload, data->payload + data->length), (Bytes{'h', 'i'}));
    // The response passes 1 and no mux. The 2 expected in the credit message below is the mux the
    // link was accepted with, so the manager has to remember it.
    spp_rig_post(0, SPP_PRIM, SppDataResBuild(1));
    EXPECT_EQ(spp_rig_trace(data_mark + 1), (Trace{"cm:007D"}));
    const auto *res = spp_rig_last(CM_QUEUE, CM_DATA_RES)->as<CM_CONN_T>();
    EXPECT_EQ(res->mux, 2);
    EXPECT_EQ(res->server_channel, 1);

    // The payload is allocated separately because it is handed over with the request; the test
    // must not free or reuse it after posting.
    auto *payload = static_cast<uint8_t *>(sched_alloc(3));
    memcpy(payload, "abc", 3);
    spp_rig_post(0, SPP_PRIM, SppDataReqBuild(1, 3, payload));
    const auto *out = spp_rig_last(CM_QUEUE, CM_DATA_REQ)->as<CM_DATA_REQ_T>();
    EXPECT_EQ(out->mux, 2);
    EXPECT_EQ(Bytes(out->payload, out->payload + out->length), (Bytes{'a', 'b', 'c'}));
    spp_rig_data_cfm(0, 2);
    EXPECT_NE(spp_rig_last(HF_QUEUE, SPP_DATA_CFM), nullptr);
}

// Data in either direction without a link must not pile up. Incoming data is still acknowledged so
// the peer gets its credit back; outgoing data is dropped without a message.
TEST_F(SppManager, data_before_the_link_is_up_is_acknowledged_at_once_and_dropped) {
    spp_rig_activate(0, "iphone");
    spp_rig_clear();
    // Counting starts after the activation and the clearing, so only blocks from the two data
    // messages below can show up.
    SchedAllocCount blocks;
    const size_t mark = 0;
    spp_rig_data_ind(0, {0x41, 0x42, 0x43, 0x44}, 3);  // no NUL: the log must not read it as text
    EXPECT_EQ(spp_rig_trace(mark), (Trace{"cm:007D"}));
    auto *payload = static_cast<uint8_t *>(sched_alloc(2));
    spp_rig_post(0, SPP_PRIM, SppDataReqBuild(1, 2, payload));
    // The trace is unchanged from before the request: the outgoing data was not passed on. That
    // its payload was freed shows in the block count.
    EXPECT_EQ(spp_rig_trace(mark), (Trace{"cm:007D"}));
    // The log must be emptied before the count is read, since recorded messages still occupy
    // blocks.
    spp_rig_clear();
    EXPECT_EQ(blocks.in_use(), 0);
}

// After a disconnect the instance does not listen again by itself. The application has to
// deactivate and activate, and the manager then registers a fresh record and offers the channel,
// as on the first activation.
TEST_F(SppManager, disconnect_is_reported_and_deactivate_then_activate_registers_the_record_again) {
    const BdAddr phone = spp_rig_addr(3);
    connected_in(phone);
    spp_rig_clear();
    spp_rig_disconnect_ind(0, 0x13);
    // The report is the only message: the record was already withdrawn when the link came up, so
    // nothing is left to undo.
    EXPECT_EQ(spp_rig_trace(), (Trace{"app:8001"}));
    const auto *ind = spp_rig_last(SPP_APP_QUEUE, SPP_DISCONNECT_IND)->as<SPP_DISCONNECT_IND_T>();
    EXPECT_EQ(ind->reason, 0x13);
    EXPECT_EQ(ind->channel, 1);
    EXPECT_TRUE(cmnBdAddrEq(&ind->bd_addr, &phone));
    EXPECT_EQ(spp_rig_inst(0)->state, SPP_STATE_IDLE);
    EXPECT_EQ(spp_rig_inst(0)->connection_count, 0);
    spp_rig_post(0, SPP_PRIM, SppDeactivateReqBuild(SPP_APP_QUEUE));
    EXPECT_EQ(spp_rig_trace(1), (Trace{"app:8000"}));
    spp_rig_post(0, SPP_PRIM, SppActivateReqBuild(SPP_APP_QUEUE, 0, 1, "iphone"));
    EXPECT_EQ(spp_rig_trace(2), (Trace{"cm:0067"}));
    spp_rig_record_cfm(0, CM_SDS_REGISTER_CFM, 0x10001, 0);
    EXPECT_EQ(spp_rig_trace(3), (Trace{"app:800B", "cm:004C"}));
}

// The withdrawal sent when the phone came in is left unanswered on purpose, unlike in
// connected_in. The disconnect and the deactivation both arrive while it is open.
TEST_F(SppManager, a_disconnect_during_the_record_withdrawal_waits_for_it) {
    spp_rig_activate(0, "iphone");
    spp_rig_accept_cfm(0, 0, spp_rig_addr(1));
    spp_rig_clear();
    spp_rig_disconnect_ind(0, 0x13);
    spp_rig_post(0, SPP_PRIM, SppDeactivateReqBuild(SPP_APP_QUEUE));
    EXPECT_EQ(spp_rig_trace(), Trace{});
    spp_rig_record_cfm(0, CM_SDS_UNREGISTER_CFM, 0x10000, 0);
    // One confirm releases both held messages, in the order they came: the disconnect report
    // before the deactivation confirm.
    EXPECT_EQ(spp_rig_trace(), (Trace{"app:8001", "app:8000"}));
}

// Ending the listening state takes two steps, each waiting for its confirm: the accept is
// cancelled, then the record is withdrawn. Refused withdrawals are repeated ten times. After that
// the application gets result 17 and the instance still ends idle, so it does not hang on a record
// that will not go.
TEST_F(SppManager, deactivate_while_listening_cancels_the_accept_and_withdraws_the_record) {
    spp_rig_activate(0, "iphone");
    spp_rig_clear();
    spp_rig_post(0, SPP_PRIM, SppDeactivateReqBuild(SPP_APP_QUEUE));
    EXPECT_EQ(spp_rig_trace(), (Trace{"cm:004D"}));
    spp_rig_cancel_accept_cfm(0, 0);
    EXPECT_EQ(spp_rig_trace(1), (Trace{"cm:0068"}));
    for (int i = 0; i < 10; i++) spp_rig_record_cfm(0, CM_SDS_UNREGISTER_CFM, 0x10000, 31);
    EXPECT_EQ(spp_rig_at(CM_QUEUE, CM_SDS_UNREGISTER_REQ).size(), 11u);
    spp_rig_record_cfm(0, CM_SDS_UNREGISTER_CFM, 0x10000, 31);
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_DEACTIVATE_CFM)->as<SPP_DEACTIVATE_CFM_T>()->result, 17);
    EXPECT_EQ(spp_rig_inst(0)->state, SPP_STATE_IDLE);
}

// A connect takes over a listening instance. The steps are strictly one after the other: cancel
// the accept, search, close the search, connect. Each is started by the answer to the one before.
TEST_F(SppManager, connect_by_uuid_while_listening_searches_then_connects_with_the_requested_security) {
    const BdAddr phone = spp_rig_addr(5);
    spp_rig_activate(2, "android");
    spp_rig_clear();
    spp_rig_post(2, SPP_PRIM, SppConnectReqBuild(SPP_APP_QUEUE, &phone, 0, nullptr, 2, kSerialPort128, 0x0937));
    EXPECT_EQ(spp_rig_trace(), (Trace{"cm:004D"}));
    spp_rig_cancel_accept_cfm(2, 0);
    EXPECT_EQ(spp_rig_trace(1), (Trace{"cm:0064"}));
    const auto *search = spp_rig_last(CM_QUEUE, CM_SDC_UUID128_SEARCH_REQ)->as<CM_SDC_SEARCH_REQ_T>();
    EXPECT_TRUE(cmnBdAddrEq(&search->bd_addr, &phone));
    ASSERT_EQ(search->count, 1);
    EXPECT_EQ(memcmp(search->uuids, kSerialPort128, 16), 0);
    EXPECT_EQ(search->search_tag, 3);

    auto *found = static_cast<CM_SDC_UUID128_SEARCH_IND_T *>(sched_zalloc(sizeof(CM_SDC_UUID128_SEARCH_IND_T)));
    found->type = CM_SDC_UUID128_SEARCH_IND;
    found->handles = static_cast<uint32_t *>(sched_alloc(8));
    // Two handles are found so that the choice shows: the connect request below must carry the
    // first, 0x00010004.
    found->handles[0] = 0x00010004;
    found->handles[1] = 0x00010005;
    found->count = 2;
    spp_rig_post(2, CM_PRIM, found);
    auto *cfm = static_cast<CM_SDC_SEARCH_CFM_T *>(sched_zalloc(sizeof(CM_SDC_SEARCH_CFM_T)));
    cfm->type = CM_SDC_SEARCH_CFM;
    spp_rig_post(2, CM_PRIM, cfm);
    // The search confirm does not start the connect yet. The instance sends one more message and
    // waits for the close indication.
    EXPECT_EQ(spp_rig_trace(2), (Trace{"cm:0085"}));
    // The zeroed result stands for a search that ended well. The failed search test sends the same
    // message with a result of 7.
    auto *closed = static_cast<CM_SDC_CLOSE_IND_T *>(sched_zalloc(sizeof(CM_SDC_CLOSE_IND_T)));
    closed->type = CM_SDC_CLOSE_IND;
    spp_rig_post(2, CM_PRIM, closed);
    EXPECT_EQ(spp_rig_trace(3), (Trace{"cm:004B", "cm:0066"}));
    const auto *conn = spp_rig_last(CM_QUEUE, CM_CONNECT_REQ)->as<CM_CONNECT_REQ_T>();
    EXPECT_EQ(conn->record_handle, 0x00010004u);
    // The level from the connect request has to survive the whole search and arrive here
    // unchanged.
    EXPECT_EQ(conn->security_level, 0x0937);
    EXPECT_EQ(conn->local_server_channel, 3);
    EXPECT_EQ(conn->max_frame_size, 1012);
    EXPECT_TRUE(cmnBdAddrEq(&conn->bd_addr, &phone));

    auto *up = static_cast<CM_CONNECT_CFM_T *>(sched_zalloc(sizeof(CM_CONNECT_CFM_T)));
    up->type = CM_CONNECT_CFM;
    up->bd_addr = phone;
    up->mux = 1;
    up->max_frame_size = 127;
    spp_rig_post(2, CM_PRIM, up);
    const auto *ind = spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND)->as<SPP_CONNECT_IND_T>();
    EXPECT_EQ(ind->result, 0);
    EXPECT_EQ(ind->queue, spp_rig_instance(2));
    EXPECT_EQ(spp_rig_inst(2)->state, SPP_STATE_CONNECTED);

    // A second connect is answered 8 and the link stays.
    spp_rig_post(2, SPP_PRIM, SppConnectReqBuild(SPP_APP_QUEUE, &phone, 0, nullptr, 2, kSerialPort128, 0x0937));
    // The refusal uses the same message type as a link report, so the result has to be read before
    // the indication is taken as a new link.
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND)->as<SPP_CONNECT_IND_T>()->result, 8);
    EXPECT_EQ(spp_rig_inst(2)->state, SPP_STATE_CONNECTED);
    EXPECT_EQ(spp_rig_last(CM_QUEUE, CM_DISCONNECT_REQ), nullptr);
}

// This instance was not activated, so there is no accept to cancel and the search is the first
// message. The close arrives with an error and no handles; the application gets 22, not the 7 from
// below, and the connection count returns to 0.
TEST_F(SppManager, a_failed_search_answers_22_and_leaves_the_instance_idle) {
    const BdAddr phone = spp_rig_addr(6);
    spp_rig_post(3, SPP_PRIM, SppConnectReqBuild(SPP_APP_QUEUE, &phone, 0, nullptr, 2, kSerialPort128, 0x0937));
    EXPECT_EQ(spp_rig_trace(), (Trace{"cm:0064"}));
    auto *closed = static_cast<CM_SDC_CLOSE_IND_T *>(sched_zalloc(sizeof(CM_SDC_CLOSE_IND_T)));
    closed->type = CM_SDC_CLOSE_IND;
    closed->result = 7;
    spp_rig_post(3, CM_PRIM, closed);
    EXPECT_EQ(spp_rig_last(SPP_APP_QUEUE, SPP_CONNECT_IND)->as<SPP_CONNECT_IND_T>()->result, 22);
    EXPECT_EQ(spp_rig_inst(3)->connection_count, 0);
    EXPECT_EQ(spp_rig_inst(3)->state, SPP_STATE_IDLE);
}

// Requests the instance cannot act on must still be released, including a buffer they point to.
// Nothing is sent in reply, so the block count is the only sign that they were handled.
TEST_F(SppManager, unknown_request_types_and_requests_without_a_cell_are_freed_with_their_buffers) {
    spp_rig_activate(0, "iphone");
    spp_rig_clear();
    SchedAllocCount blocks;
    auto *odd = static_cast<SPP_TYPE_ONLY_T *>(sched_zalloc(sizeof(SPP_TYPE_ONLY_T)));
    odd->type = 27;
    spp_rig_post(0, SPP_PRIM, odd);
    auto *rec = static_cast<SPP_ACTIVATE_RECORD_REQ_T *>(sched_zalloc(sizeof(SPP_ACTIVATE_RECORD_REQ_T)));
    rec->type = SPP_ACTIVATE_RECORD_REQ;
    // A second block that hangs on the message. Freeing the message alone would leave this one in
    // the count.
    rec->record = static_cast<uint8_t *>(sched_alloc(10));
    rec->record_length = 10;
    spp_rig_post(0, SPP_PRIM, rec);  // listening: the record goes too
    EXPECT_EQ(spp_rig.log.size(), 0u);
    EXPECT_EQ(blocks.in_use(), 0);
}

}  // namespace
