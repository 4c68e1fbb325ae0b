// Single-command link requests after start-up: each goes out as one
// device-manager request, its answer carries the mapped result; old
// controllers are refused without HCI traffic.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_rig.h"
#include "bnep_prim.h"
#include "dm_prim.h"

namespace {

// Each test calls ready() first with the controller version it needs. TearDown stops the scheduler
// only if ready() got as far as starting it.
class CmLinkRequests : public ::testing::Test {
protected:
    void TearDown() override {
        if (s) cm_rig_stop(s);
    }
    // Brings the connection manager through start-up with automatic answers. Echoes and responder
    // must be set before the start, since start-up sends commands that need answering.
    void ready(uint8_t hci_version) {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(hci_version, 5);
        s = cm_rig_start();
        cm_rig_cm_ready(s, hci_version);
        // From here on nobody answers device-manager requests automatically, so a test sees each
        // request pending and posts the answer itself. The mark is taken last to keep start-up
        // traffic out of later traces.
        cm_rig.dm_responder = nullptr;
        mark = cm_rig.log.size();
    }
    Scheduler *s = nullptr;
    size_t mark = 0;
};

// Builds a zeroed request, so fields a test leaves alone are 0 or null. The caller posts the
// result and does not free it.
template <typename T>
T *request(uint16_t type, uint16_t queue) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = type;
    r->queue = queue;
    return r;
}

// In the answers' byte lists this address appears little-endian with padding: 56 34 12 00 for the
// first part, 78 00 for the second, BC 9A for the third.
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

// One request, the DM request it becomes, the answer posted back and the
// answer the user gets.
struct Case {
    const char *name;
    // Called once per row with the user's queue; it returns a freshly allocated request that is
    // then handed to the rig.
    std::function<void *(uint16_t queue)> build;
    uint16_t dm_request;
    uint16_t dm_answer;
    Bytes answer_fields;  // from offset 4; the status comes first
    uint16_t up_type;
    size_t result_offset;  // of the result in the user's answer
    uint8_t expected_result;
};

std::vector<Case> cases() {
    auto status_only = [](uint8_t st) { return Bytes{st}; };
    // status, 3 pad, address (8 bytes), value
    auto addr_value = [](uint8_t st) { return Bytes{st, 0, 0, 0, 0x56, 0x34, 0x12, 0, 0x78, 0, 0xBC, 0x9A, 7}; };
    auto u16 = [](uint16_t q) {
        auto *r = request<CM_U16_REQ_T>(CM_WRITE_PAGE_TIMEOUT_REQ, q);
        r->value = 0x2000;
        return static_cast<void *>(r);
    };
    // Returns a builder for the given request type. The type is captured by value because the
    // inner function outlives this call inside the table.
    auto quality = [](uint16_t type) {
        return [type](uint16_t q) {
            auto *r = request<CM_QUEUE_ADDR_T>(type, q);
            r->bd_addr = kPhone;
            return static_cast<void *>(r);
        };
    };
    auto scan_u8 = [](uint16_t type) {
        return [type](uint16_t q) {
            auto *r = request<CM_U8_REQ_T>(type, q);
            r->value = 1;
            return static_cast<void *>(r);
        };
    };
    auto scan_iw = [](uint16_t type) {
        return [type](uint16_t q) {
            auto *r = request<CM_INTERVAL_WINDOW_REQ_T>(type, q);
            r->interval = 0x0200;
            r->window = 0x0020;
            return static_cast<void *>(r);
        };
    };
    // Result offsets in the user's answer: 2 when the result directly follows the type word, 12
    // when padding and an 8-byte address come between.
    const size_t after_type = 2, after_addr = 2 + 2 + 8;  // 0x8033: type, pad, address, then result
    // The same status can map differently per request: 0x21 gives 31 for page timeout but 20 for
    // RSSI, 0x02 gives 28 for link quality but 31 for inquiry-scan type, and 0x11 gives 31 for
    // RSSI but 32 for page-scan type. A shared mapping would therefore fail some rows.
    return {
        {"page timeout 0x0C", u16, 0x0C18, 0x0C4F, status_only(0x0C), CM_WRITE_PAGE_TIMEOUT_CFM, after_type, 20},
        {"page timeout 0x03", u16, 0x0C18, 0x0C4F, status_only(0x03), CM_WRITE_PAGE_TIMEOUT_CFM, after_type, 30},
        {"page timeout 0x21", u16, 0x0C18, 0x0C4F, status_only(0x21), CM_WRITE_PAGE_TIMEOUT_CFM, after_type, 31},
        {"link quality 0x02", quality(CM_READ_LINK_QUALITY_REQ), 0x1403, 0x1409, addr_value(0x02),
         CM_READ_LINK_QUALITY_CFM, after_addr, 28},
        {"link quality 0x24", quality(CM_READ_LINK_QUALITY_REQ), 0x1403, 0x1409, addr_value(0x24),
         CM_READ_LINK_QUALITY_CFM, after_addr, 20},
        {"rssi 0x21", quality(CM_READ_RSSI_REQ), 0x1405, 0x140A, addr_value(0x21), CM_READ_RSSI_CFM, after_addr,
         20},
        {"rssi 0x11", quality(CM_READ_RSSI_REQ), 0x1405, 0x140A, addr_value(0x11), CM_READ_RSSI_CFM, after_addr,
         31},
        {"page-scan activity 0x12", scan_iw(CM_WRITE_PAGESCAN_ACTIVITY_REQ), 0x0C1C, 0x0C53, status_only(0x12),
         CM_WRITE_PAGESCAN_ACTIVITY_CFM, after_type, 62},
        {"page-scan type 0x11", scan_u8(CM_WRITE_PAGESCAN_TYPE_REQ), 0x700D, 0x780D, status_only(0x11),
         CM_WRITE_PAGESCAN_TYPE_CFM, after_type, 32},
        {"inquiry-scan activity 0x30", scan_iw(CM_WRITE_INQUIRYSCAN_ACTIVITY_REQ), 0x0C1E, 0x0C55,
         status_only(0x30), CM_WRITE_INQUIRYSCAN_ACTIVITY_CFM, after_type, 62},
        {"inquiry-scan type 0x24", scan_u8(CM_WRITE_INQUIRYSCAN_TYPE_REQ), 0x7009, 0x7809, status_only(0x24),
         CM_WRITE_INQUIRYSCAN_TYPE_CFM, after_type, 20},
        {"inquiry-scan type 0x02", scan_u8(CM_WRITE_INQUIRYSCAN_TYPE_REQ), 0x7009, 0x7809, status_only(0x02),
         CM_WRITE_INQUIRYSCAN_TYPE_CFM, after_type, 31},
    };
}

// All rows run in one session, so each request also depends on the previous one having completed
// and let the next through.
TEST_F(CmLinkRequests, answers_carry_the_mapped_result_of_their_own_table) {
    ready(4);
    const uint16_t a = cm_rig_user_a();
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Index of the first message this row produces: the device-manager request lands at this
        // position and the user's answer at the next one.
        size_t at = cm_rig.log.size();
        cm_rig_post_request(c.build(a));
        cm_rig_run(s);
        auto t = cm_rig_trace(at);
        // Exactly one message may be out before the answer is posted; the assertion also guards
        // the indexing of the log below.
        ASSERT_EQ(t.size(), 1u);
        ASSERT_EQ(cm_rig.log[at].type, c.dm_request);
        cm_rig_dm_up(c.dm_answer, c.answer_fields);
        cm_rig_run(s);
        ASSERT_EQ(cm_rig.log.size(), at + 2);
        const CmRigMessage &up = cm_rig.log[at + 1];
        EXPECT_EQ(up.queue, a);
        EXPECT_EQ(up.type, c.up_type);
        // Read as a raw byte because the answer types place the result at different offsets.
        EXPECT_EQ(static_cast<const uint8_t *>(up.payload)[c.result_offset], c.expected_result);
    }
}

TEST_F(CmLinkRequests, controllers_before_1_2_are_refused_with_35_and_no_hci_traffic) {
    ready(1);
    const uint16_t a = cm_rig_user_a();
    // The result sits at offset 2 except in the assessment-mode read answer, where it is at 3.
    struct Refused {
        uint16_t type;
        uint16_t answer;
        size_t result_offset;
    };
    const Refused kRefused[] = {
        {CM_READ_REMOTE_EXT_FEATURES_REQ, CM_READ_REMOTE_EXT_FEATURES_CFM, 2},
        {CM_SET_AFH_CHANNEL_CLASS_REQ, CM_SET_AFH_CHANNEL_CLASS_CFM, 2},
        {CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ, CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM, 3},
        {CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, 2},
        {CM_READ_LOCAL_EXT_FEATURES_REQ, CM_READ_LOCAL_EXT_FEATURES_CFM, 2},
        {CM_READ_AFH_CHANNEL_MAP_REQ, CM_READ_AFH_CHANNEL_MAP_CFM, 2},
        {CM_READ_CLOCK_REQ, CM_READ_CLOCK_CFM, 2},
    };
    for (const Refused &r : kRefused) {
        SCOPED_TRACE(r.type);
        size_t at = cm_rig.log.size();
        // large enough for any of these requests
        auto *req = static_cast<CM_QUEUE_ONLY_T *>(sched_zalloc(64));
        // Only the leading type and queue are filled in; everything else stays zero, so the
        // refusal cannot depend on the parameters.
        req->type = r.type;
        req->queue = a;
        cm_rig_post_request(req);
        cm_rig_run(s);
        // A single new message after one run means the refusal is immediate, with no answer from
        // below needed.
        ASSERT_EQ(cm_rig.log.size(), at + 1);
        EXPECT_EQ(cm_rig.log[at].queue, a);
        EXPECT_EQ(cm_rig.log[at].type, r.answer);
        EXPECT_EQ(static_cast<const uint8_t *>(cm_rig.log[at].payload)[r.result_offset], 35);
    }
    // Covers the whole span since start-up, so a stray command from any of the seven requests
    // would show up here.
    for (size_t i = mark; i < cm_rig.log.size(); i++) EXPECT_NE(cm_rig.log[i].queue, DM_QUEUE);
}

TEST_F(CmLinkRequests, afh_channel_is_usable_only_while_every_requester_allows_it) {
    ready(4);
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    // Posts one user's map, completes the resulting command with status 0, and returns the latest
    // map sent to the device manager. Completing it matters: the next call needs the previous
    // request finished.
    auto set = [&](uint16_t q, std::initializer_list<uint8_t> map) {
        auto *r = request<CM_SET_AFH_CHANNEL_CLASS_REQ_T>(CM_SET_AFH_CHANNEL_CLASS_REQ, q);
        std::copy(map.begin(), map.end(), r->map);
        cm_rig_post_request(r);
        cm_rig_run(s);
        cm_rig_dm_status(0x7807, 0);
        cm_rig_run(s);
        return cm_rig_at(DM_QUEUE).back()->as<DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION_T>();
    };
    auto *first = set(a, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(first->channel_map[0], 0xF0);
    // Ten bytes hold 80 bits but there are 79 channels, 0 to 78, so the top bit of the last byte
    // is cleared: 0xFF becomes 0x7F.
    EXPECT_EQ(first->channel_map[9], 0x7F);
    auto *both = set(b, {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // The maps are ANDed across users: 0xF0 & 0x0F leaves 0x00.
    EXPECT_EQ(both->channel_map[0], 0x00);
    EXPECT_EQ(both->channel_map[9], 0x7F);
    auto *again = set(a, {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // A user's new map replaces its own earlier one: 0xFF & 0x0F gives 0x0F. Had the old 0xF0
    // still counted, this byte would be 0x00. Byte 1 is 0x00 & 0xFF = 0x00.
    EXPECT_EQ(again->channel_map[0], 0x0F);
    EXPECT_EQ(again->channel_map[1], 0x00);
    // User a made two of the three requests and gets one answer for each; b's request adds none.
    EXPECT_EQ(cm_rig_at(a).size(), 2u);
}

TEST_F(CmLinkRequests, failed_extended_features_read_falls_back_to_page_0) {
    ready(4);
    const uint16_t a = cm_rig_user_a();
    auto *r = request<CM_READ_REMOTE_EXT_FEATURES_REQ_T>(CM_READ_REMOTE_EXT_FEATURES_REQ, a);
    r->bd_addr = kPhone;
    r->page = 1;
    cm_rig_post_request(r);
    cm_rig_run(s);
    // The failure carries just a status. It must not reach the user: the trace that follows shows
    // a second command, 041B, and no answer yet.
    cm_rig_dm_up(0x7802, {0x1A});
    cm_rig_run(s);
    auto t = cm_rig_trace(mark);
    ASSERT_EQ(t, (std::vector<std::string>{"dm:7002", "dm:041B"}));
    // status, pad, address, 8 feature bytes
    cm_rig_dm_up(0x042A, {0, 0, 0, 0, 0x56, 0x34, 0x12, 0, 0x78, 0, 0xBC, 0x9A, 0xFF, 0xFE, 0x8F, 0xFE, 0xD8, 0x3F,
                          0x5B, 0x87});
    cm_rig_run(s);
    auto at = cm_rig_at(a);
    // The two commands collapse into one answer. It reports page 0 although page 1 was asked for,
    // so the user can tell which features it received.
    ASSERT_EQ(at.size(), 1u);
    auto *cfm = at[0]->as<CM_READ_REMOTE_EXT_FEATURES_CFM_T>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->page, 0);
    EXPECT_EQ(cfm->features[0], 0xFF);
    EXPECT_EQ(cfm->features[7], 0x87);
    EXPECT_TRUE(cmnBdAddrEq(&cfm->bd_addr, &kPhone));
}

// The version given to ready() comes back in the answer, and the sole message after the mark is
// that answer, so no command is sent for it.
TEST_F(CmLinkRequests, local_version_request_is_answered_from_start_up_without_hci_traffic) {
    ready(6);
    cm_rig_post_request(CmReadLocalVersionReqBuild(cm_rig_user_b()));
    cm_rig_run(s);
    auto t = cm_rig_trace(mark);
    ASSERT_EQ(t, (std::vector<std::string>{"b:8037"}));
    EXPECT_EQ(cm_rig.log[mark].as<CM_READ_LOCAL_VERSION_CFM_T>()->hci_version, 6);
}

// Statuses here map as in the CmFoldIacStatus table, for example 0x07 to 33 rather than the 31 of
// the usual fold.
TEST_F(CmLinkRequests, local_name_write_answers_with_its_own_fold) {
    ready(4);
    const uint16_t a = cm_rig_user_a();
    struct Row {
        uint8_t status, result;
    };
    // success last: it goes on to write the extended inquiry response
    for (Row r : {Row{0x24, 20}, Row{0x07, 33}, Row{0x0C, 20}, Row{0x03, 30}, Row{0x12, 31}, Row{0, 0}}) {
        SCOPED_TRACE(r.status);
        size_t at = cm_rig.log.size();
        cm_rig_post_request(CmSetLocalNameReqBuild(a, "Car kit"));
        cm_rig_run(s);
        ASSERT_EQ(cm_rig_trace(at), (std::vector<std::string>{"dm:0C13"}));
        cm_rig_dm_status(0x0C4A, r.status);
        cm_rig_run(s);
        auto t = cm_rig_trace(at);
        // A failure ends with the command and the user's answer, exactly two messages. Success may
        // add more, so the common check is a minimum and the exact count applies to non-zero
        // statuses.
        ASSERT_GE(t.size(), 2u);
        ASSERT_EQ(t[1], "a:802E");
        EXPECT_EQ(cm_rig.log[at + 1].as<CM_RESULT_CFM_T>()->result, r.result);
        if (r.status != 0) EXPECT_EQ(t.size(), 2u);
    }
    // the written name is kept for the extended inquiry response
    ASSERT_NE(cmData->dmVar.eir, nullptr);
    ASSERT_NE(cmData->dmVar.eir->local_name, nullptr);
    EXPECT_STREQ(cmData->dmVar.eir->local_name, "Car kit");
}

TEST_F(CmLinkRequests, vendor_channel_answer_goes_to_its_requester_in_turn) {
    ready(4);
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    // The word at offset 2 counts 16-bit units, 5 for the ten bytes, and the tag at offset 4 tells
    // the two users' queries apart in the trace. The byte buffer is a second allocation handed
    // over with the request.
    auto req = [](uint16_t q, uint8_t tag) {
        auto *r = static_cast<CM_BYTES_REQ_T *>(sched_zalloc(sizeof(CM_BYTES_REQ_T)));
        r->type = CM_VENDOR_CHANNEL_REQ;
        r->queue = q;
        r->bytes = static_cast<uint8_t *>(sched_zalloc(10));
        r->bytes[2] = 5;
        r->bytes[4] = tag;
        r->length = 10;
        return r;
    };
    cm_rig_post_request(req(a, 1));
    cm_rig_post_request(req(b, 2));
    cm_rig_run(s);
    // one query at a time through the relay's class 17
    EXPECT_EQ(cm_rig_trace(mark), (std::vector<std::string>{"relay17:00 00 05 00 01 00 00 00 00 00"}));
    cm_rig_relay_answer(17, {0, 0, 5, 0, 1, 0, 0, 0, 0, 0});
    cm_rig_run(s);
    // The final 9 is not in the query, so finding it in b's answer proves that the relayed bytes
    // are delivered and not an echo of the request.
    cm_rig_relay_answer(17, {0, 0, 5, 0, 2, 0, 0, 0, 0, 9});
    cm_rig_run(s);
    // Order matters: a's answer goes out before b's query is sent, so an answer on this class can
    // be matched to the one request outstanding.
    EXPECT_EQ(cm_rig_trace(mark), (std::vector<std::string>{"relay17:00 00 05 00 01 00 00 00 00 00", "a:8043",
                                                           "relay17:00 00 05 00 02 00 00 00 00 00", "b:8043"}));
    auto *cfm = cm_rig_at(b)[0]->as<CM_BYTES_CFM_T>();
    ASSERT_EQ(cfm->length, 10);
    EXPECT_EQ(cfm->bytes[9], 9);
}

TEST_F(CmLinkRequests, pan_registration_reaches_device_search_and_bnep_and_frees_the_gate) {
    ready(4);
    const uint16_t a = cm_rig_user_a();
    auto *r = request<CM_BNEP_REGISTER_REQ_T>(CM_BNEP_REGISTER_REQ, a);
    r->no_bridging = 1;
    r->local_addr = kPhone;
    r->value = 0x1116;
    r->services = static_cast<uint32_t *>(sched_zalloc(8));
    r->services[0] = 0x1115;
    r->services[1] = 0x1116;
    r->count = 2;
    cm_rig_post_request(r);
    // the application gate is free again: a second registration runs too
    cm_rig_post_request(request<CM_BNEP_REGISTER_REQ_T>(CM_BNEP_REGISTER_REQ, a));
    // The test posts no BNEP answer between the two registrations, so the gate has to open without
    // waiting for one. The second request has a null service list and a count of 0, and still
    // produces a message to both queues.
    cm_rig_run(s);
    auto sd = cm_rig_at(SD_QUEUE);
    auto bnep = cm_rig_at(BNEP_QUEUE);
    ASSERT_EQ(sd.size(), 2u);
    ASSERT_EQ(bnep.size(), 2u);
    auto *ind = sd[0]->as<CM_SERVICE_REGISTERED_IND_T>();
    EXPECT_EQ(sd[0]->type, CM_SERVICE_REGISTERED_IND);
    ASSERT_EQ(ind->count, 2);
    EXPECT_EQ(ind->services[1], 0x1116u);
    auto *reg = bnep[0]->as<BNEP_REGISTER_REQ_T>();
    EXPECT_EQ(bnep[0]->type, BNEP_REGISTER_REQ);
    // BNEP is given the connection manager's own queue, so its traffic comes back here; the user's
    // queue is remembered separately in bnepVar.
    EXPECT_EQ(reg->queue, CM_QUEUE);
    EXPECT_TRUE(cmnBdAddrEq(&reg->local_addr, &kPhone));
    EXPECT_EQ(cmData->bnepVar.user_queue, a);
}

TEST_F(CmLinkRequests, failed_filter_capacity_read_answers_31_and_frees_the_gate) {
    ready(4);
    // Switched off after start-up, so the filter query stays unanswered until the test supplies a
    // refusal.
    cm_rig.relay_echoes = false;
    const uint16_t a = cm_rig_user_a();
    auto *req = request<CM_SET_EVENT_FILTER_REQ_T>(CM_SET_EVENT_FILTER_ALL_REQ, a);
    req->filter_type = 1;
    cm_rig_post_request(req);
    // Queued behind the filter request as a probe: its answer, 8037, can follow 8053 only if the
    // failure path released the gate.
    cm_rig_post_request(CmReadLocalVersionReqBuild(a));
    cm_rig_run(s);
    auto relay = cm_rig_at(HCI_RELAY_QUEUE);
    ASSERT_FALSE(relay.empty());
    Bytes query = relay.back()->vendor_bytes();
    // Guards the read of index 10 and the ten-byte copy below.
    ASSERT_GE(query.size(), 12u);
    EXPECT_EQ(query[10], 244);
    // the controller refuses the read: a status and no payload
    Bytes refused(query.begin(), query.begin() + 10);
    refused[8] = 5;
    refused[2] = 5;
    cm_rig_relay_answer(10, refused);
    cm_rig_run(s);
    ASSERT_EQ(cm_rig_user_trace(mark), (std::vector<std::string>{"a:8053", "a:8037"}));
    EXPECT_EQ(cm_rig_at(a)[0]->as<CM_RESULT_CFM_T>()->result, 31);
    // A failed read must leave no table behind, so a later request cannot mistake it for a known
    // capacity.
    EXPECT_EQ(cmData->dmVar.filter_table, nullptr);
}

}  // namespace
