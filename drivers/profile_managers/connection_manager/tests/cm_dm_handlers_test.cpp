// Device-manager side through the task: inquiry and the parameter cache,
// the extended inquiry response from registered records, link events with
// replay, the ACL table and detach, and answers that belong to nothing.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "cm_dm_side.h"
#include "cm_eir_capture.h"
#include "cm_link_events.h"
#include "cm_neighbours.h"
#include "cm_param_cache.h"
#include "cm_rig.h"
#include "dm_acl.h"
#include "dm_lib.h"
#include "hci_event.h"
#include "sdp_prim.h"

namespace {

// Addresses differ in the LAP alone, which is enough to tell devices apart; device(3) has LAP
// 0x100003. The shared UAP 0x42 and NAP 0x0002 are checked in packed form by the reconnect test.
BdAddr device(uint32_t n) { return BdAddr{0x100000u + n, 0x42, 0x0002}; }

// The tests drive the connection manager task from outside: they post a user request or a device
// manager event, let the scheduler run until idle and compare what reached the neighbouring queues
// since the last mark(). Answers the rig's controller does not give are posted by hand, so a test
// can also withhold, repeat or falsify one.
class CmDm : public ::testing::Test {
protected:
    void SetUp() override {
        // Both settings come before cm_rig_start, which already runs the start-up exchange and
        // needs the answers to reach the idle state asserted below.
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 0x0005);
        s = cm_rig_start();
        ASSERT_EQ(cmData->globalState, static_cast<uint32_t>(idle_s));
        // Start-up leaves messages in the log, and the tests compare exact traces, so counting
        // begins after them.
        mark();
    }
    void TearDown() override { cm_rig_stop(s); }
    void run() { cm_rig_run(s); }
    void mark() { from = cm_rig.log.size(); }
    // One string for each logged message, the receiving queue and the type in hex: "dm:0401" is an
    // inquiry sent to the device manager, "a:802A" a result for user A.
    std::vector<std::string> trace() { return cm_rig_trace(from); }
    // The stand-ins run in task order, so messages to several queues are
    // compared without their order.
    std::vector<std::string> sorted_trace() {
        std::vector<std::string> t = trace();
        std::sort(t.begin(), t.end());
        return t;
    }
    // Messages that reached queue since the mark.
    std::vector<const CmRigMessage *> at(uint16_t queue) { return cm_rig_at(queue, from); }
    void request(void *r) {
        cm_rig_post_request(r);
        run();
    }
    // The incoming flag comes back in the connect event as peer_opened, so a test passes 0 to get
    // a link opened from this side.
    void opened(const BdAddr &a, uint8_t incoming = 1) {
        auto *ind = static_cast<DM_ACL_OPENED_IND_T *>(sched_zalloc(sizeof(DM_ACL_OPENED_IND_T)));
        ind->type = DM_ACL_OPENED_IND;
        ind->phandle = CM_QUEUE;
        ind->bd_addr = a;
        ind->incoming = incoming;
        ind->class_of_device = 0x5A020C;
        cm_rig_post(DM_PRIM, ind);
        run();
    }
    void closed(const BdAddr &a, uint8_t reason) {
        auto *ind = static_cast<DM_ACL_CLOSED_IND_T *>(sched_zalloc(sizeof(DM_ACL_CLOSED_IND_T)));
        ind->type = DM_ACL_CLOSED_IND;
        ind->phandle = CM_QUEUE;
        ind->bd_addr = a;
        ind->reason = reason;
        cm_rig_post(DM_PRIM, ind);
        run();
    }
    void subscribe(uint16_t queue, uint32_t mask, uint32_t options) {
        auto *r = static_cast<CM_SET_EVENT_MASK_REQ_T *>(sched_zalloc(sizeof(CM_SET_EVENT_MASK_REQ_T)));
        r->type = CM_SET_EVENT_MASK_REQ;
        r->queue = queue;
        r->event_mask = mask;
        r->options = options;
        request(r);
    }
    // An extended inquiry result whose response is eir (the rest zero).
    void extended_result(const BdAddr &a, const Bytes &eir) {
        auto *ind = static_cast<DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T *>(
            sched_zalloc(sizeof(DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T)));
        ind->type = DM_HCI_EXTENDED_INQUIRY_RESULT_IND;
        ind->phandle = CM_QUEUE;
        ind->num_responses = 1;
        ind->bd_addr = a;
        ind->page_scan_repetition_mode = 1;
        ind->dev_class = 0x5A020C;
        ind->clock_offset = 0x1234;
        ind->rssi = -40;
        // Each block is allocated even when eir is shorter. The bytes left at zero then read as a
        // zero length, which ends the response.
        for (uint32_t i = 0; i < DM_EIR_BLOCKS; i++) {
            ind->eir_data_part[i] = static_cast<uint8_t *>(sched_zalloc(DM_EIR_BLOCK_BYTES));
            // Block i holds the response from byte i * DM_EIR_BLOCK_BYTES on. The second condition
            // stops the copy at the end of eir, so an empty eir copies nothing.
            for (uint32_t j = 0; j < DM_EIR_BLOCK_BYTES && i * DM_EIR_BLOCK_BYTES + j < eir.size(); j++) {
                ind->eir_data_part[i][j] = eir[i * DM_EIR_BLOCK_BYTES + j];
            }
        }
        cm_rig_post(DM_PRIM, ind);
        run();
    }
    Scheduler *s = nullptr;
    size_t from = 0;
};

TEST_F(CmDm, inquiry_results_carry_the_response_up_to_its_first_zero_length) {
    const uint16_t user = cm_rig_user_a();
    request(CmInquiryReqBuild(user, CM_GIAC));
    auto dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0]->type, DM_HCI_INQUIRY);
    // HCI counts the inquiry length in units of 1.28 s, so 48 is 61.44 s, the longest value it
    // allows.
    EXPECT_EQ(dm[0]->as<DM_HCI_INQUIRY_T>()->inquiry_length, 48);
    // two fields, then a zero length and bytes that must not travel
    extended_result(device(1), {3, 0x03, 0x1E, 0x11, 2, 0x09, 'N', 0, 5, 0x09, 'x', 'x', 'x', 'x'});
    Bytes long_field(240, 0);
    // This field covers bytes 0 to 200, so the next length byte is at 201. A length of 60 there
    // would reach byte 261, past the last byte 239, and the response is therefore cut to 201
    // bytes.
    long_field[0] = 200;  // fits
    long_field[201] = 60;  // would pass byte 239: cut before it
    extended_result(device(2), long_field);
    auto ups = at(user);
    ASSERT_EQ(ups.size(), 2u);
    const auto *r1 = ups[0]->as<CM_INQUIRY_RESULT_IND_T>();
    EXPECT_EQ(r1->type, CM_INQUIRY_RESULT_IND);
    const BdAddr one = device(1);
    EXPECT_TRUE(cmnBdAddrEq(&r1->bd_addr, &one));
    // The result carries the signal strength as an unsigned byte, so -40 is compared as 216.
    EXPECT_EQ(r1->rssi, uint8_t(-40));
    // Two whole fields, 4 and 3 bytes with their length bytes, make 7. The zero length and what
    // follows it are left out.
    ASSERT_EQ(r1->eir_length, 7);
    EXPECT_EQ(Bytes(r1->eir, r1->eir + 7), (Bytes{3, 0x03, 0x1E, 0x11, 2, 0x09, 'N'}));
    EXPECT_EQ(ups[1]->as<CM_INQUIRY_RESULT_IND_T>()->eir_length, 201);
    // the paging parameters are kept for both
    BdAddr a = device(1);
    const CmCacheEntry *e = cm_param_cache_find(&cmData->dmVar, &a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->clock_offset, 0x1234);
    EXPECT_EQ(e->page_scan_repetition_mode, 1);
}

TEST_F(CmDm, a_completed_inquiry_restarts_while_wanted_and_a_cancel_ends_idle_with_the_cache_reset_25s_later) {
    const uint16_t user = cm_rig_user_a();
    request(CmInquiryReqBuild(user, CM_GIAC));
    extended_result(device(1), {});
    // 0x0425 reports that the inquiry has run its time. Nobody has cancelled, so a second 0401
    // must follow without a new request.
    cm_rig_dm_status(0x0425, 0);
    run();
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:0401", "a:802A", "dm:0401"})) << "repeats until cancelled";
    mark();
    request(CmCancelInquiryReqBuild(user));
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:0402"}));
    cm_rig_dm_status(0x0421, 0);
    run();
    // The two states are separate: one is what the user wants, the other what the controller is
    // doing. Both have to be idle, or a later inquiry would be refused or a finished one started
    // again.
    EXPECT_EQ(cmData->dmVar.inquiryAppState, static_cast<uint32_t>(CM_INQUIRY_APP_STATE_IDLE));
    EXPECT_EQ(cmData->dmVar.inquiryDmState, static_cast<uint32_t>(CM_INQUIRY_DM_STATE_IDLE));
    BdAddr a = device(1);
    // Times are in microseconds. 24.9 s is just short of the 25 s reset and the next step brings
    // the clock to 25.1 s, so the two checks enclose the moment the timer fires.
    cm_rig_advance(s, 24900000);
    EXPECT_EQ(cm_param_cache_find(&cmData->dmVar, &a)->page_scan_repetition_mode, 1);
    cm_rig_advance(s, 200000);
    EXPECT_EQ(cm_param_cache_find(&cmData->dmVar, &a)->page_scan_repetition_mode, CM_PAGE_SCAN_REP_MODE_DEFAULT);
    EXPECT_EQ(cm_param_cache_find(&cmData->dmVar, &a)->clock_offset, 0x1234) << "clock offsets stay";
    // A second request while one runs is refused.
    mark();
    // User A's inquiry starts and user B's comes while it runs. Only B is answered here, since A
    // has no result yet.
    request(CmInquiryReqBuild(user, CM_GIAC));
    request(CmInquiryReqBuild(cm_rig_user_b(), CM_GIAC));
    auto refused = at(cm_rig_user_b());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]->as<CM_RESULT_CFM_T>()->result, CM_RESULT_NOT_POSSIBLE);
}

TEST_F(CmDm, a_cancel_the_controller_keeps_refusing_is_sent_a_bounded_number_of_times) {
    const uint16_t user = cm_rig_user_a();
    request(CmInquiryReqBuild(user, CM_GIAC));
    request(CmCancelInquiryReqBuild(user));
    // Three times as many refusals as retries are sent, so the loop also shows that refusals
    // arriving after the last retry cause no further cancel.
    for (uint32_t i = 0; i < 3 * CM_SCAN_RETRIES; i++) {
        cm_rig_dm_status(0x0421, 0x0C);
        run();
    }
    size_t cancels = 0;
    for (const CmRigMessage *m : at(DM_QUEUE)) cancels += m->type == DM_HCI_INQUIRY_CANCEL;
    // The first cancel is not a retry, hence the 1 added to the limit.
    EXPECT_EQ(cancels, 1u + CM_SCAN_RETRIES);
    EXPECT_EQ(cmData->dmVar.inquiryDmState, static_cast<uint32_t>(CM_INQUIRY_DM_STATE_IDLE));
    // and a new inquiry can start
    mark();
    request(CmInquiryReqBuild(user, CM_GIAC));
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:0401"}));
}

TEST_F(CmDm, a_cancelled_name_request_still_saved_is_answered_63_without_reaching_the_device_manager) {
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    BdAddr first = device(1), second = device(2);
    // This request takes the DM gate and gets no answer, which keeps the next one in the save
    // queue, where the cancel has to find it.
    request(CmReadRemoteNameReqBuild(a, &first));
    request(CmReadRemoteNameReqBuild(b, &second));  // saved behind the first
    request(CmCancelReadRemoteNameReqBuild(b, &second));
    // The second name request never becomes a 0419, so the only one in the trace belongs to device
    // 1.
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:0419", "b:802C"}));
    EXPECT_EQ(at(b)[0]->as<CM_READ_REMOTE_NAME_CFM_T>()->result, CM_RESULT_NAME_CANCELLED);
    // A save queue that was never created and one that has been emptied both count as nothing
    // saved.
    EXPECT_EQ(cmData->dmVar.save_queue == nullptr || cmData->dmVar.save_queue->count == 0, true);
}

TEST_F(CmDm, a_link_lost_to_a_timeout_while_hands_free_is_down_reconnects_once_1s_later) {
    // The recorded hands-free connects and the hands-free state live outside the fixture, so what
    // an earlier test left there has to be cleared.
    cm_neighbours_reset();
    auto *reg = static_cast<CM_REGISTER_ACL_IND_REQ_T *>(sched_zalloc(sizeof(CM_REGISTER_ACL_IND_REQ_T)));
    reg->type = CM_REGISTER_ACL_IND_REQ;
    reg->queue = cm_rig_user_b();
    request(reg);
    opened(device(3));
    // Reason 0x08 is a connection timeout. The same value also has to reach the registered user
    // unchanged.
    closed(device(3), 0x08);
    auto b = at(cm_rig_user_b());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]->type, CM_ACL_OPENED_IND);
    EXPECT_EQ(b[1]->type, CM_ACL_CLOSED_IND);
    EXPECT_EQ(b[1]->as<CM_ACL_CLOSED_IND_T>()->reason, 0x08u);
    // 0.99 s and then 0.02 s more enclose the 1 s delay: nothing before it, one connect after it.
    cm_rig_advance(s, 990000);
    EXPECT_TRUE(cm_neighbours.hfp_connects.empty());
    cm_rig_advance(s, 20000);
    ASSERT_EQ(cm_neighbours.hfp_connects.size(), 1u);
    EXPECT_EQ(cm_neighbours.hfp_connects[0].lap, device(3).lap);
    // The NAP is in the upper half and the UAP in the lower: 0x0002 and 0x42 give 0x00020042.
    EXPECT_EQ(cm_neighbours.hfp_connects[0].uap_nap, 0x00020042u);
    cm_rig_advance(s, 3000000);
    EXPECT_EQ(cm_neighbours.hfp_connects.size(), 1u);
    // other reasons, or hands-free already connected, start nothing
    opened(device(4));
    // 0x13 means that the remote user ended the link, so reconnecting would go against the peer's
    // wish.
    closed(device(4), 0x13);
    // This time the reason would qualify, and only the hands-free state holds the reconnect back.
    cm_neighbours.hfp_state = 1;
    opened(device(5));
    closed(device(5), 0x08);
    cm_rig_advance(s, 2000000);
    EXPECT_EQ(cm_neighbours.hfp_connects.size(), 1u);
}

TEST_F(CmDm, a_name_of_a_device_the_cache_knows_first_hands_its_paging_parameters_to_the_device_manager) {
    const uint16_t a = cm_rig_user_a();
    request(CmInquiryReqBuild(a, CM_GIAC));
    // The inquiry result puts device 8 into the parameter cache, with clock offset 0x1234 and
    // repetition mode 1. The inquiry is then cancelled and its end confirmed, so that the name
    // request below starts from an idle state.
    extended_result(device(8), {});
    request(CmCancelInquiryReqBuild(a));
    cm_rig_dm_status(0x0421, 0);
    run();
    mark();
    BdAddr peer = device(8);
    request(CmReadRemoteNameReqBuild(a, &peer));
    // The three commands go one at a time. The clock offset waits for its 2809 and the page mode
    // for its 2808, and only then is the name asked for, so that the paging can already use both
    // values.
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:2802"}));
    EXPECT_EQ(at(DM_QUEUE)[0]->as<DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T>()->clock_offset, 0x1234);
    cm_rig_dm_status(0x2809, 0);
    run();
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:2802", "dm:2801"}));
    EXPECT_EQ(at(DM_QUEUE)[1]->as<DM_WRITE_CACHED_PAGE_MODE_REQ_T>()->page_scan_repetition_mode, 1);
    cm_rig_dm_status(0x2808, 0);
    run();
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:2802", "dm:2801", "dm:0419"}));
}

TEST_F(CmDm, the_class_of_device_written_stays_the_same_whatever_bits_the_users_send) {
    const uint16_t a = cm_rig_user_a();
    EXPECT_EQ(cmData->dmVar.cod_current, CM_COD_WRITTEN) << "written during start-up";
    auto *w = static_cast<CM_U32_REQ_T *>(sched_zalloc(sizeof(CM_U32_REQ_T)));
    w->type = CM_WRITE_COD_REQ;
    w->queue = a;
    w->value = 0x5A0000;
    request(w);
    // The class to be written does not change, so no command is needed and the user is answered at
    // once. The bits sent are still kept in service_class.
    EXPECT_TRUE(at(DM_QUEUE).empty());
    ASSERT_EQ(at(a).size(), 1u);
    EXPECT_EQ(at(a)[0]->type, CM_WRITE_COD_CFM);
    EXPECT_EQ(cmData->dmVar.service_class, 0x5A0000u);
    // scan enable: inquiry scan off, page scan follows the connectable requester
    mark();
    request(CmWriteScanEnableReqBuild(a, 1, 0));
    auto dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0]->type, DM_HCI_WRITE_SCAN_ENABLE);
    EXPECT_EQ(dm[0]->as<DM_U8_T>()->value, 0);  // the controller stand-in answers it
    auto *c = static_cast<CM_CONNECTABLE_REQ_T *>(sched_zalloc(sizeof(CM_CONNECTABLE_REQ_T)));
    c->type = CM_CONNECTABLE_REQ;
    c->queue = a;
    c->on = 1;
    request(c);
    dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 2u);
    // In the scan enable value bit 0 is inquiry scan and bit 1 page scan, so 2 means connectable
    // but not discoverable.
    EXPECT_EQ(dm[1]->as<DM_U8_T>()->value, 2);
    ASSERT_EQ(at(a).size(), 2u);
    // The connectable request is also answered with the scan enable confirm, so both answers have
    // the same type.
    for (const CmRigMessage *m : at(a)) EXPECT_EQ(m->type, CM_WRITE_SCAN_ENABLE_CFM);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmDm, encryption_answers_set_the_links_encryption_mode_and_go_on_to_the_security_controller) {
    opened(device(1));
    mark();
    const Bytes with_status = cm_rig_status_addr(0, device(1));
    // cm_rig_status_addr puts four status bytes before the address, and the encryption answers
    // start with the address itself, so those bytes are dropped.
    const Bytes addr(with_status.begin() + 4, with_status.end());
    auto answer = [&](uint16_t type, const Bytes &values) {
        Bytes b = addr;
        b.insert(b.end(), values.begin(), values.end());
        cm_rig_dm_up(type, b);
        run();
    };
    BdAddr one = device(1);
    // The order matters, because each step starts from the mode the one before it left. The second
    // is a failed confirm: its encrypted value 0 must not be taken over, and the mode stays 1. The
    // third succeeds with the same value and does clear it.
    struct Step {
        uint16_t type;
        Bytes values;  // confirm: success, encrypted; change: encrypted
        uint8_t mode;
    } steps[] = {{0x2C1B, {1, 1}, 1}, {0x2C1B, {0, 0}, 1}, {0x2C1B, {1, 0}, 0}, {0x2C1C, {1}, 1}, {0x2C1C, {0}, 0}};
    for (const Step &st : steps) {
        answer(st.type, st.values);
        EXPECT_EQ(cm_acl_find(cmData, &one)->encryption_mode, st.mode) << std::hex << st.type;
    }
    // The failed confirm is passed on as well, so there are 5 messages for 5 steps.
    EXPECT_EQ(at(SC_QUEUE).size(), 5u);
}

// Service records as the registration hands them over: the handle, then the
// service class list.
Bytes record(uint32_t handle, const Bytes &class_list) {
    // Here the class list ends the record, with no later attribute behind it, so the reading must
    // also stop cleanly at the end of the bytes.
    Bytes r = {0x09, 0x00, 0x00, 0x0A, uint8_t(handle >> 24), uint8_t(handle >> 16), uint8_t(handle >> 8),
               uint8_t(handle), 0x09, 0x00, 0x01, 0x35, uint8_t(class_list.size())};
    r.insert(r.end(), class_list.begin(), class_list.end());
    return r;
}

TEST_F(CmDm, registered_records_rebuild_the_extended_inquiry_response_that_tshark_decodes) {
    ASSERT_NE(cmData->dmVar.eir, nullptr) << "version 4 prepares the response during start-up";
    const Bytes records[] = {record(0x10001, {0x19, 0x11, 0x1E}), record(0x10002, {0x19, 0x11, 0x0B}),
                             record(0x10003, {0x1C, 0x8C, 0xE2, 0x55, 0xC0, 0x20, 0x0A, 0x11, 0xE0, 0xAC, 0x64,
                                              0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66})};
    uint32_t handle = 0x10001;
    for (const Bytes &r : records) {
        // The record comes first and its handle second, as the registration reports them. The
        // counter has to keep step with the handles inside the records, 0x10001 to 0x10003.
        cmEirServiceRecord(cmData, r.data(), uint16_t(r.size()));
        cmEirServiceRegistered(cmData, handle++);
        run();
    }
    auto writes = at(DM_QUEUE);
    // Each of the three records brings a UUID that is not listed yet. A known one would cause no
    // write.
    ASSERT_EQ(writes.size(), 3u) << "each new UUID rebuilds the block";
    for (const CmRigMessage *w : writes) EXPECT_EQ(w->type, DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE);
    EXPECT_TRUE(at(cm_rig_user_a()).empty()) << "the CM's own rebuild is not answered";
    const std::string path = "/tmp/cm_dm_eir_" + std::to_string(getpid()) + ".cap";
    // The payload is borrowed from the rig's log. It is not freed here, and its type is set again
    // after the decoding.
    auto *last = static_cast<DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *>(writes.back()->payload);
    const std::string fields = cm_eir_decode(last, path);
    last->type = DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE;
    unlink(path.c_str());
    // No line of this test sets a name: headunit is already there when start-up ends, and the
    // rebuilds have to keep it.
    EXPECT_EQ(fields, "0x111e,0x110b|8ce255c0200a11e0ac640800200c9a66|headunit|0x03,0x07,0x09|1");
    // A user's request with a control of 3 is refused, and the DM gate is free again.
    mark();
    // The refusal is found before anything is sent, so no answer from the controller will come to
    // release the gate; the refusing path has to do so itself.
    request(CmSetEirDataReqBuild(cm_rig_user_a(), 3, 1, reinterpret_cast<const uint8_t *>("x")));
    auto ans = at(cm_rig_user_a());
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0]->as<CM_RESULT_CFM_T>()->result, CM_RESULT_INVALID_EIR);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmDm, a_new_subscription_replays_the_links_and_options_pick_successes_or_failures) {
    opened(device(1));
    opened(device(2), 0);
    mark();
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    subscribe(a, CM_EVENT_ACL | 0x40, 1);  // bit 6 does not count
    // The confirm comes before the replay, so the user knows the subscription stands when the
    // first event arrives. Then follows one 806C for each open link.
    EXPECT_EQ(trace(), (std::vector<std::string>{"a:8068", "a:806C", "a:806C"}));
    EXPECT_EQ(at(a)[0]->as<CM_SET_EVENT_MASK_CFM_T>()->event_mask, uint32_t(CM_EVENT_ACL));
    // Index 0 is the confirm and index 1 device 1, so index 2 is device 2, opened above with
    // incoming 0.
    EXPECT_EQ(at(a)[2]->as<CM_ACL_CONNECT_EVENT_IND_T>()->peer_opened, 0);
    mark();
    subscribe(a, CM_EVENT_READY | CM_EVENT_MODE, 1);
    // A second subscription adds to the first, as the mask in the confirm shows. Only the new
    // events are replayed: ready once, the mode once per link, and no 806C again.
    EXPECT_EQ(trace(), (std::vector<std::string>{"a:8068", "a:8072", "a:806F", "a:806F"}));
    EXPECT_EQ(at(a)[0]->as<CM_SET_EVENT_MASK_CFM_T>()->event_mask, uint32_t(CM_EVENT_ACL | CM_EVENT_READY | CM_EVENT_MODE));
    subscribe(b, CM_EVENT_ACL, CM_EVENT_OPTIONS_FAILURES);
    mark();
    // A failed open reaches only the subscriber that takes failures, and goes on to the security controller.
    auto *fail = static_cast<DM_ACL_OPENED_IND_T *>(sched_zalloc(sizeof(DM_ACL_OPENED_IND_T)));
    fail->type = DM_ACL_OPENED_STATUS_IND;
    fail->bd_addr = device(3);
    fail->status = 0x04;
    cm_rig_post(DM_PRIM, fail);
    run();
    // User A took option 1 and is left out, while B asked for failures. The security controller
    // gets the message as well, and since the two run in task order the trace is sorted.
    EXPECT_EQ(sorted_trace(), (std::vector<std::string>{"b:806C", "sc:3004"}));
    mark();
    closed(device(1), 0x13);
    // The options sort openings by outcome but not closings, so B hears of the close although it
    // subscribed for failures.
    EXPECT_EQ(sorted_trace(), (std::vector<std::string>{"a:806D", "b:806D"}));
    mark();
    // A mask of 0 does not add nothing; it ends the subscription. The next close therefore reaches
    // B alone.
    subscribe(a, 0, 0);
    closed(device(2), 0x13);
    EXPECT_EQ(trace(), (std::vector<std::string>{"a:8068", "b:806D"}));
    EXPECT_EQ(at(a)[0]->as<CM_SET_EVENT_MASK_CFM_T>()->event_mask, 0u);
}

TEST_F(CmDm, an_opening_with_all_8_entries_in_use_is_refused_and_overwrites_none) {
    for (uint32_t n = 1; n <= CM_ACL_ENTRIES; n++) opened(device(n));
    EXPECT_EQ(cm_acl_count(cmData), CM_ACL_ENTRIES);
    mark();
    // The new subscription replays the 8 open links. The second mark hides those events, so an
    // empty trace below really means that the ninth opening caused nothing.
    subscribe(cm_rig_user_a(), CM_EVENT_ACL, 1);
    mark();
    opened(device(9));
    BdAddr nine = device(9);
    EXPECT_EQ(cm_acl_find(cmData, &nine), nullptr);
    // The earlier links are looked up one by one, because a count of 8 would also result if the
    // ninth had replaced one of them.
    for (uint32_t n = 1; n <= CM_ACL_ENTRIES; n++) {
        BdAddr a = device(n);
        EXPECT_NE(cm_acl_find(cmData, &a), nullptr) << n;
    }
    EXPECT_TRUE(trace().empty()) << "no event and no features read for a refused link";
    // A close of the refused link, or a repeated close, changes nothing.
    closed(device(9), 0x13);
    closed(device(1), 0x13);
    closed(device(1), 0x13);
    // Three closes give one event: device 9 has no entry, and the second close of device 1 finds
    // its entry gone.
    EXPECT_EQ(trace(), (std::vector<std::string>{"a:806D"}));
    EXPECT_EQ(cm_acl_count(cmData), CM_ACL_ENTRIES - 1);
}

TEST_F(CmDm, detach_takes_the_marked_links_one_by_one_and_answers_once_all_closed) {
    auto detach = [&](uint16_t queue, const BdAddr &a) {
        auto *r = static_cast<CM_ACL_DETACH_REQ_T *>(sched_zalloc(sizeof(CM_ACL_DETACH_REQ_T)));
        r->type = CM_ACL_DETACH_REQ;
        r->queue = queue;
        r->bd_addr = a;
        request(r);
    };
    const uint16_t a = cm_rig_user_a();
    // An address of zeros asks for each open link to be detached. There is none yet, so the answer
    // comes at once instead of waiting for a close that will not happen.
    detach(a, BdAddr{});
    ASSERT_EQ(at(a).size(), 1u);
    EXPECT_EQ(at(a)[0]->as<CM_RESULT_CFM_T>()->result, CM_RESULT_NOTHING_TO_DO);
    opened(device(1));
    opened(device(2));
    mark();
    detach(a, BdAddr{});
    detach(cm_rig_user_b(), BdAddr{});
    // Only the first of two marked links gets its detach, 3006. User B is refused because one
    // detach procedure is already under way.
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:3006", "b:8066"}));
    EXPECT_EQ(at(cm_rig_user_b())[0]->as<CM_RESULT_CFM_T>()->result, CM_RESULT_NOT_POSSIBLE);
    mark();
    closed(device(1), 0x16);
    // The close of device 1 is what sends the detach of device 2. The procedure would stop here if
    // that close were not taken as its next step.
    EXPECT_EQ(sorted_trace(), (std::vector<std::string>{"a:8065", "dm:3006"}));
    mark();
    closed(device(2), 0x16);
    // The final confirm, 8066, follows the closing event of the last link, so the user has seen
    // both links go before it is told that the work is done.
    EXPECT_EQ(trace(), (std::vector<std::string>{"a:8065", "a:8066"}));
    EXPECT_EQ(at(a).back()->as<CM_RESULT_CFM_T>()->result, 0);
}

TEST_F(CmDm, answers_to_nothing_are_dropped_and_leave_no_gate_held) {
    const uint16_t a = cm_rig_user_a();
    // answers nobody asked for, a name answer with no procedure, a mode change
    // of no link, an inquiry result claiming more responses than it carries
    for (uint16_t type : {0x0C51, 0x0C59, 0x2808, 0x2809, 0x280A, 0x0421, 0x0425, 0x0C67, 0x0C69, 0x1808, 0x7843}) {
        // These answers are only queued here. They are handled together with the three messages
        // below in a single run, and none may send anything or touch the gate.
        cm_rig_dm_status(type, 0);
    }
    auto *name = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(sched_zalloc(sizeof(DM_HCI_REMOTE_NAME_COMPLETE_T)));
    name->type = DM_HCI_REMOTE_NAME_COMPLETE;
    name->bd_addr = device(5);
    cm_rig_post(DM_PRIM, name);
    cm_rig_dm_up(0x080F, cm_rig_status_addr(0, device(5)));
    auto *many = static_cast<DM_HCI_INQUIRY_RESULT_IND_T *>(sched_zalloc(sizeof(DM_HCI_INQUIRY_RESULT_IND_T)));
    many->type = DM_HCI_INQUIRY_RESULT_IND;
    // The message is zeroed apart from its type and this count, so using the count without a limit
    // would read far past what it holds.
    many->num_responses = 200;
    cm_rig_post(DM_PRIM, many);
    run();
    EXPECT_TRUE(trace().empty());
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    // A read holds the DM gate; a stray answer of another request does not
    // free it, so the next read waits for the first answer.
    request(CmReadLocalBdAddrReqBuild(a));
    cm_rig_dm_status(0x0C5D, 0);
    run();
    auto *cod = static_cast<CM_QUEUE_ONLY_T *>(sched_zalloc(sizeof(CM_QUEUE_ONLY_T)));
    cod->type = CM_READ_COD_REQ;
    cod->queue = a;
    request(cod);
    // The class of device read is held back, which shows that the stray 0C5D did not pass for the
    // answer to the address read.
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:1009"}));
    cm_rig_dm_up(0x100E, cm_rig_status_addr(0, device(7)));
    run();
    // The right answer does three things in order: user A gets its address, the gate is freed, and
    // the saved read goes out as 0C23.
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:1009", "a:802F", "dm:0C23"}));
    // A duplicate of the answer finds the gate held by another request and is dropped.
    cm_rig_dm_up(0x100E, cm_rig_status_addr(0, device(7)));
    run();
    // The gate is held again at this point, by the class of device read. Going by the gate alone
    // would answer user A twice and release the wrong request.
    EXPECT_EQ(trace().size(), 3u);
}

TEST_F(CmDm, a_remote_name_is_answered_once_and_its_duplicate_dropped) {
    const uint16_t a = cm_rig_user_a();
    BdAddr peer = device(4);
    request(CmReadRemoteNameReqBuild(a, &peer));
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:0419"}));
    auto *ans = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(sched_zalloc(sizeof(DM_HCI_REMOTE_NAME_COMPLETE_T)));
    ans->type = DM_HCI_REMOTE_NAME_COMPLETE;
    ans->bd_addr = peer;
    // The name comes in separately allocated blocks and only the first is present. The copy leaves
    // out the terminator, which the zeroed block supplies.
    ans->name_part[0] = static_cast<uint8_t *>(sched_zalloc(DM_NAME_BLOCK_BYTES));
    memcpy(ans->name_part[0], "Phone", 5);
    cm_rig_post(DM_PRIM, ans);
    run();
    EXPECT_EQ(sorted_trace(), (std::vector<std::string>{"a:802C", "dm:0419", "dm:2803", "sd:8049"}));
    auto *dup = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(sched_zalloc(sizeof(DM_HCI_REMOTE_NAME_COMPLETE_T)));
    dup->type = DM_HCI_REMOTE_NAME_COMPLETE;
    dup->bd_addr = peer;
    cm_rig_post(DM_PRIM, dup);
    run();
    // The first answer made three messages: the name for the user, one for sd, and 2803, the cache
    // clearing. The duplicate finds the gate still held by the same name procedure and must
    // nevertheless add nothing.
    EXPECT_EQ(trace().size(), 4u);
    EXPECT_STREQ(at(a)[0]->as<CM_READ_REMOTE_NAME_CFM_T>()->name, "Phone");
    EXPECT_TRUE(cmData->dmVar.gate_busy) << "held until the cache is cleared";
    cm_rig_dm_status(0x280A, 0);
    run();
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    // The same answer once more, now with the gate free, must not disturb it.
    cm_rig_dm_status(0x280A, 0);
    run();
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmDm, the_acl_confirm_of_a_keep_acl_search_close_is_finished_there_not_sent_round_again) {
    BdAddr peer = device(6);
    // As the search close leaves things: the search closing, waiting for the
    // ACL it keeps, the DM gate held by the CM's own ACL open.
    cmData->sdcVar.state = sdcClose_s;
    cmData->sdcVar.keep_acl = 1;
    cmData->sdcVar.bd_addr = peer;
    cmData->dmVar.gate_busy = 1;
    // A gate held for a bonding request with the CM's own queue as requester marks the ACL open as
    // internal, so the confirm has to be finished here and not handed to a user.
    cmData->dmVar.gate_holder_type = CM_SM_BONDING_REQ;
    cmData->dmVar.requester_queue = CM_QUEUE;
    auto *cfm = static_cast<DM_ACL_OPEN_CFM_T *>(sched_zalloc(sizeof(DM_ACL_OPEN_CFM_T)));
    cfm->type = DM_ACL_OPEN_CFM;
    cfm->phandle = CM_QUEUE;
    cfm->bd_addr = peer;
    cfm->success = 1;
    cm_rig_post(DM_PRIM, cfm);
    // run() is not used, because a confirm posted back to the CM's own queue again and again would
    // keep it from returning. The limit of 10000 steps turns such a loop into a failed test.
    EXPECT_LT(sched_run_until_idle(s, 10000), 10000u) << "the confirm goes round for ever";
    auto sdc = at(SDC_QUEUE);
    ASSERT_EQ(sdc.size(), 1u);
    EXPECT_EQ(sdc[0]->type, SDC_CLOSE_SEARCH_REQ);
    // The wish to keep the ACL is used up and replaced by the note that it is held, so a second
    // confirm would not start the close again.
    EXPECT_EQ(cmData->sdcVar.keep_acl, 0);
    EXPECT_EQ(cmData->sdcVar.acl_held, 1);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    EXPECT_TRUE(at(SC_QUEUE).empty());
}

TEST_F(CmDm, the_limited_access_code_reverts_to_the_general_one_after_60s) {
    const uint16_t a = cm_rig_user_a();
    // 0x9E8B40 is the first value above the permitted range 0x9E8B00 to 0x9E8B3F.
    request(CmWriteIacReqBuild(a, 0x9E8B40));
    ASSERT_EQ(at(a).size(), 1u);
    EXPECT_EQ(at(a)[0]->as<CM_WRITE_IAC_CFM_T>()->result, CM_RESULT_INVALID_PARAMETER) << "outside 0x9E8B00-3F";
    mark();
    request(CmWriteIacReqBuild(a, CM_IAC_LIAC));
    EXPECT_EQ(trace(), (std::vector<std::string>{"dm:0C38"}));
    // The controller is asked first how many codes it can listen for. The answer, status 0 and
    // count 2, leaves room for both, so the general code stays in place beside the limited one.
    cm_rig_dm_up(0x0C67, {0, 2});
    run();
    auto dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 2u);
    const auto *w = dm[1]->as<DM_HCI_WRITE_CURRENT_IAC_LAP_T>();
    EXPECT_EQ(w->num_current_iac, 2);
    EXPECT_EQ(w->iac_lap[0][0], CM_GIAC);
    EXPECT_EQ(w->iac_lap[0][1], CM_IAC_LIAC);
    cm_rig_dm_status(0x0C69, 0);
    run();
    ASSERT_EQ(at(a).size(), 1u);
    EXPECT_EQ(at(a)[0]->as<CM_WRITE_IAC_CFM_T>()->iac, CM_IAC_LIAC);
    EXPECT_EQ(at(a)[0]->as<CM_WRITE_IAC_CFM_T>()->result, 0);
    EXPECT_TRUE(cmData->dmVar.cod_service_bits & CM_LIMITED_DISCOVERABLE);
    mark();
    // 59.99 s must pass in silence and 0.02 s more starts the revert, so the 60 s limit lies
    // between the two checks.
    cm_rig_advance(s, 59990000);
    EXPECT_TRUE(trace().empty());
    cm_rig_advance(s, 20000);
    dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 1u);
    // The revert writes the general code alone. It needs no second count query, since one code is
    // enough.
    EXPECT_EQ(dm[0]->as<DM_HCI_WRITE_CURRENT_IAC_LAP_T>()->num_current_iac, 1);
    cm_rig_dm_status(0x0C69, 0);
    run();
    ASSERT_EQ(at(a).size(), 1u) << "the owner of the limited code hears of the revert";
    EXPECT_EQ(at(a)[0]->as<CM_WRITE_IAC_CFM_T>()->iac, CM_GIAC);
    // The limited discoverable bit has to go together with the code, or the class of device would
    // go on announcing a mode that has ended.
    EXPECT_FALSE(cmData->dmVar.cod_service_bits & CM_LIMITED_DISCOVERABLE);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmDm, the_first_event_filter_learns_the_table_size_and_a_filter_already_set_needs_no_command) {
    const uint16_t a = cm_rig_user_a();
    auto filter = [&](uint8_t lap_byte) {
        auto *r = static_cast<CM_SET_EVENT_FILTER_REQ_T *>(sched_zalloc(sizeof(CM_SET_EVENT_FILTER_REQ_T)));
        r->type = CM_SET_EVENT_FILTER_BDADDR_REQ;
        r->queue = a;
        r->filter_type = 2;
        r->condition_type = 2;
        r->condition[0] = lap_byte;
        request(r);
    };
    filter(0x11);
    // the capacity query went to the relay, came back echoed: one entry
    EXPECT_EQ(cmData->dmVar.filter_capacity, 1u);
    auto dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0]->type, DM_HCI_SET_EVENT_FILTER);
    cm_rig_dm_status(0x0C42, 0);
    run();
    mark();
    // The first filter is set and confirmed, so asking for it again succeeds without a command.
    // The second differs in one address byte and needs an entry of its own, but the capacity is 1,
    // so it gets result 33.
    filter(0x11);
    filter(0x22);
    EXPECT_TRUE(at(DM_QUEUE).empty());
    auto ans = at(a);
    ASSERT_EQ(ans.size(), 2u);
    EXPECT_EQ(ans[0]->as<CM_RESULT_CFM_T>()->result, 0);
    EXPECT_EQ(ans[1]->as<CM_RESULT_CFM_T>()->result, 33) << "the table is full";
    // Neither request reached the controller, so no answer will come to free the gate; both paths
    // have to do so themselves.
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST(CmDmStartup, voice_setting_and_scan_enable_refused_for_ever_are_retried_a_bounded_number_of_times) {
    // The fixture is not used, because the refusals have to be in place before start-up. Each pass
    // therefore starts and stops a scheduler of its own.
    for (uint16_t failing : {uint16_t(0x0C26), uint16_t(0x0C1A)}) {
        SCOPED_TRACE(failing);
        cm_rig.relay_echoes = true;
        // The third argument gives the status for each request type: 0x0D for the command under
        // test and 0 for the others, so start-up can be held up at that one step only.
        cm_rig.dm_responder = cm_rig_controller(4, 0x0005, [failing](uint16_t r) { return r == failing ? 0x0D : 0; });
        Scheduler *s = cm_rig_start();
        size_t tries = 0;
        // No starting point is passed to cm_rig_at, because the tries being counted are made
        // during start-up itself.
        for (const CmRigMessage *m : cm_rig_at(DM_QUEUE)) tries += m->type == failing;
        EXPECT_EQ(tries, 1u + CM_SCAN_RETRIES);
        EXPECT_EQ(cmData->globalState, static_cast<uint32_t>(idle_s)) << "start-up goes on after the last try";
        cm_rig_stop(s);
    }
}

}  // namespace
