// Service searches through the connection manager against a phone's SDP
// records: the requests the SDP client gets, the answers the user gets, the
// cache that later connects read, cancel, failures and service records.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_param_cache.h"
#include "cm_sdc.h"
#include "cm_sdp_phone.h"
#include "dm_acl.h"
#include "dm_prim.h"
#include "sdp_prim.h"

namespace {

// Drives the connection manager's service searches and service-record registrations by posting
// user requests, and checks the messages that come out on each side. A simulated phone answers the
// SDP and DM requests when serve() runs, unless a test holds a request type back and posts the
// answer by hand. The rig's log is the shared record: tests move a mark forward and read what was
// logged behind it, per queue, as text traces or typed messages. Many tests also look into cmData
// for the gates and the cache of found channels. A search normally runs from open through confirm
// to close, and its channels can be read from the cache after the close.
const BdAddr kPhone{0x0A0B0C, 0x0D, 0x0E0F};

// Fixture with a ready connection manager and the standard phone. Its helpers post a request and
// serve the phone until the answers are in, so a test can check the log right after the call.
class CmSdc : public ::testing::Test {
protected:
    void SetUp() override {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 5);
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        phone = sdp_phone_standard();
        // The mark and the phone both start behind the start-up messages, so traces begin with the
        // test's own traffic.
        mark = phone.seen = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    void serve() { phone.serve(s); }
    // Messages logged for one queue from the mark on. The mark moves only when a test sets it,
    // which lets a test look at one step at a time.
    std::vector<const CmRigMessage *> since(uint16_t queue) {
        std::vector<const CmRigMessage *> out;
        for (size_t i = mark; i < cm_rig.log.size(); i++) {
            if (cm_rig.log[i].queue == queue) out.push_back(&cm_rig.log[i]);
        }
        return out;
    }
    // The SDP client requests as text: "open", "search 35 05 1A ...",
    // "attr 00010003 35 03 09 00 01 /112", "close".
    std::vector<std::string> sdc_trace() {
        std::vector<std::string> out;
        char buf[64];
        for (const CmRigMessage *m : since(SDC_QUEUE)) {
            if (m->type == SDC_OPEN_SEARCH_REQ) {
                out.push_back("open");
            } else if (m->type == SDC_SERVICE_SEARCH_REQ) {
                const auto *r = m->as<SDC_SERVICE_SEARCH_REQ_T>();
                snprintf(buf, sizeof buf, " /%u", r->max_records);
                out.push_back("search " + cm_rig_hex(Bytes(r->pattern, r->pattern + r->pattern_length)) + buf);
            } else if (m->type == SDC_SERVICE_ATTRIBUTE_REQ) {
                const auto *r = m->as<SDC_SERVICE_ATTRIBUTE_REQ_T>();
                snprintf(buf, sizeof buf, "attr %08X ", r->handle);
                std::string line = buf + cm_rig_hex(Bytes(r->list, r->list + r->list_length));
                snprintf(buf, sizeof buf, " /%u", r->max_bytes);
                out.push_back(line + buf);
            } else if (m->type == SDC_CLOSE_SEARCH_REQ) {
                out.push_back("close");
            }
        }
        return out;
    }
    std::string first_sdc() {
        auto t = sdc_trace();
        return t.empty() ? "" : t.front();
    }
    std::string last_sdc() {
        auto t = sdc_trace();
        return t.empty() ? "" : t.back();
    }
    // Type of the first message to the device manager behind the mark, or 0 when there is none.
    uint16_t first_dm() {
        auto d = since(DM_QUEUE);
        return d.empty() ? 0 : d.front()->type;
    }
    uint16_t last_dm() {
        auto d = since(DM_QUEUE);
        return d.empty() ? 0 : d.back()->type;
    }
    std::vector<std::string> user_trace() { return cm_rig_user_trace(mark); }
    // Finds the last message of this type sent to user A behind the mark, or null. The caller has
    // to name the T that belongs to the type, as nothing here checks that they match.
    template <typename T>
    const T *last_to_user(uint16_t type) {
        const T *found = nullptr;
        for (const CmRigMessage *m : since(cm_rig_user_a())) {
            if (m->type == type) found = m->template as<T>();
        }
        return found;
    }
    // Posts a channel search for user A and lets the phone answer. The type is overwritten after
    // building, so the same request layout also serves the search through the additional protocol
    // lists.
    void search(std::vector<uint32_t> uuids, uint8_t tag = 7, uint16_t type = CM_SDC_SEARCH_REQ) {
        CM_SDC_SEARCH_REQ_T *r = CmSdcSearchReqBuild(cm_rig_user_a(), &kPhone, uuids.data(), uint8_t(uuids.size()), tag);
        r->type = type;
        cm_rig_post_request(r);
        serve();
    }
    void close() {
        cm_rig_post_request(CmSdcCloseReqBuild(cm_rig_user_a()));
        serve();
    }
    std::vector<uint32_t> handles_of(const CM_SDC_SEARCH_IND_T *ind) {
        return std::vector<uint32_t>(ind->handles, ind->handles + ind->count);
    }
    Scheduler *s = nullptr;
    SdpPhone phone;
    size_t mark = 0;
};

TEST_F(CmSdc, a_channel_search_asks_each_uuid_last_first_and_keeps_the_channels_for_a_connect) {
    search({0x1101, 0x111F});
    // The UUIDs are taken from the end of the list, so 0x111F is asked before 0x1101. Each found
    // handle is read twice: attribute 0x0001 first, then 0x0004 for the channel.
    EXPECT_EQ(sdc_trace(), (std::vector<std::string>{
                               "open",
                               "search 35 05 1A 00 00 11 1F /64",
                               "attr 00010003 35 03 09 00 01 /112",
                               "attr 00010003 35 03 09 00 04 /112",
                               "search 35 05 1A 00 00 11 01 /64",
                               "attr 00010005 35 03 09 00 01 /112",
                               "attr 00010005 35 03 09 00 04 /112",
                           }));
    // One indication per UUID found, then a single confirm for the whole search.
    EXPECT_EQ(user_trace(), (std::vector<std::string>{"a:800E", "a:800E", "a:800F"}));
    auto inds = since(cm_rig_user_a());
    const auto *first = inds[0]->as<CM_SDC_SEARCH_IND_T>();
    EXPECT_EQ(first->uuid, 0x111Fu);
    EXPECT_EQ(handles_of(first), std::vector<uint32_t>{0x00010003});
    EXPECT_EQ(first->search_tag, 7);
    EXPECT_TRUE(cmnBdAddrEq(&first->bd_addr, &kPhone));
    EXPECT_EQ(inds[1]->as<CM_SDC_SEARCH_IND_T>()->uuid, 0x1101u);
    EXPECT_EQ(inds[2]->as<CM_SDC_SEARCH_CFM_T>()->search_type, 7);
    // The confirm does not end the session: the SDP connection stays open and the gate held until
    // the user closes.
    EXPECT_EQ(cmData->sdcVar.state, uint32_t(sdcAttr_s));
    EXPECT_TRUE(cmData->appGate.busy);  // held until the close

    // The close keeps the ACL for the connect and the result in the cache.
    mark = cm_rig.log.size();
    close();
    EXPECT_EQ(first_dm(), DM_ACL_OPEN_REQ);
    EXPECT_EQ(sdc_trace(), std::vector<std::string>{"close"});
    const auto *ind = last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 0);
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_a(), &kPhone, 0x00010003), 3);
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_a(), &kPhone, 0x00010005), 5);
    // 0xFF means no cached channel. Results belong to the user who searched, so user B finds none
    // for the same phone and handle.
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_b(), &kPhone, 0x00010003), 0xFF);

    // A second search of the same user for the phone is refused while cached.
    mark = cm_rig.log.size();
    // The refusal comes without any SDP request, and the cached result stays usable until it is
    // released.
    search({0x111F}, 9);
    EXPECT_TRUE(sdc_trace().empty());
    ind = last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, CM_RESULT_NOT_POSSIBLE);

    mark = cm_rig.log.size();
    // Releasing ends what the search left behind: the cached channels and the ACL kept for a
    // connect. The flag 0x5A only has to come back unchanged in the confirm.
    cm_rig_post_request(CmSdcReleaseResourcesReqBuild(cm_rig_user_a(), &kPhone, 0x5A));
    serve();
    const auto *rel = last_to_user<CM_SDC_RELEASE_RESOURCES_CFM_T>(CM_SDC_RELEASE_RESOURCES_CFM);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->flag, 0x5A);
    EXPECT_EQ(last_dm(), DM_ACL_CLOSE_REQ);  // the ACL the search kept
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_a(), &kPhone, 0x00010003), 0xFF);
    EXPECT_EQ(cmData->sdcVar.cache, nullptr);
}

// The connect names the service by its record handle. The connection manager looks it up in the
// cache and uses the RFCOMM channel found there, so 0x00010005 becomes channel 5 without another
// search.
TEST_F(CmSdc, a_connect_by_a_found_handle_goes_to_the_channel_the_search_found) {
    search({0x1101, 0x111F});
    close();
    mark = cm_rig.log.size();
    RfcPortParams params;
    cmnPortParDefault(&params);
    cm_rig_post_request(CmConnectReqBuild(cm_rig_user_a(), 2, 0x00010005, 127, 0, 0, &params, 0, 0, &kPhone));
    cm_rig_run(s);
    const DM_SM_REGISTER_OUTGOING_REQ_T *reg = nullptr;
    for (const CmRigMessage *m : since(DM_QUEUE)) {
        if (m->type == DM_SM_REGISTER_OUTGOING_REQ) reg = m->as<DM_SM_REGISTER_OUTGOING_REQ_T>();
    }
    ASSERT_NE(reg, nullptr);
    // Both the security registration and the connection's own state must carry the looked-up
    // channel, not the handle.
    EXPECT_EQ(reg->remote_channel, 5u);
    EXPECT_EQ(cmData->rfcVar.connectionVar[0].remote_server_channel, 5);
    EXPECT_EQ(last_to_user<CM_CONNECT_CFM_T>(CM_CONNECT_CFM), nullptr);
    EXPECT_TRUE(cmData->appGate.busy);  // the connect runs
}

TEST_F(CmSdc, the_acl_confirm_of_a_closing_search_leaves_the_dm_gate_of_another_request_alone) {
    search({0x111F});
    // Holding the ACL open leaves the closing search waiting for its confirm, which gives another
    // request time to take the DM gate.
    phone.hold = {DM_ACL_OPEN_REQ};
    close();
    ASSERT_EQ(last_dm(), DM_ACL_OPEN_REQ);
    EXPECT_FALSE(cmData->dmVar.gate_busy);  // given back when the open was sent
    auto *name = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    name->type = CM_READ_REMOTE_NAME_REQ;
    name->queue = cm_rig_user_b();
    name->bd_addr = BdAddr{0x1, 0x2, 0x3};
    // User B's name request now holds the DM gate. The confirm posted below belongs to the search
    // and must complete its close without giving that gate back.
    cm_rig_post_request(name);
    serve();
    ASSERT_TRUE(cmData->dmVar.gate_busy);
    auto *cfm = static_cast<DM_ACL_OPEN_CFM_T *>(sched_zalloc(sizeof(DM_ACL_OPEN_CFM_T)));
    cfm->type = 0x280C;
    cfm->bd_addr = kPhone;
    cfm->success = 1;
    cm_rig_post(DM_PRIM, cfm);
    serve();
    // The close is finished by the late confirm, while gate and holder stay as the name request
    // left them.
    EXPECT_EQ(last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND)->result, 0);
    EXPECT_TRUE(cmData->dmVar.gate_busy);
    EXPECT_EQ(cmData->dmVar.gate_holder_type, CM_READ_REMOTE_NAME_REQ);
}

TEST_F(CmSdc, the_link_is_prepared_first_from_cached_parameters_or_an_existing_connection) {
    // With parameters stored for the phone, the clock offset and the page mode are written, in
    // that order, before the search opens.
    cm_param_cache_store(&cmData->dmVar, &kPhone, 0x1234, 0, 1);
    search({0x111F});
    std::vector<uint16_t> dm;
    for (const CmRigMessage *m : since(DM_QUEUE)) dm.push_back(m->type);
    ASSERT_GE(dm.size(), 2u);
    EXPECT_EQ(dm[0], DM_WRITE_CACHED_CLOCK_OFFSET_REQ);
    EXPECT_EQ(dm[1], DM_WRITE_CACHED_PAGE_MODE_REQ);
    EXPECT_EQ(first_sdc(), "open");
    EXPECT_EQ(user_trace(), (std::vector<std::string>{"a:800E", "a:800F"}));
    close();
    // The result of the first search has to be released, or the second search for the same phone
    // would be refused.
    cm_rig_post_request(CmSdcReleaseResourcesReqBuild(cm_rig_user_a(), &kPhone, 0));
    serve();

    // A connected RFCOMM link: the mode handling gives the link back at once.
    CmRfcConnection &r = cmData->rfcVar.connectionVar[0];
    r.state = connected_s;
    r.bd_addr = kPhone;
    mark = cm_rig.log.size();
    search({0x111F});
    EXPECT_EQ(first_sdc(), "open");
    EXPECT_EQ(user_trace(), (std::vector<std::string>{"a:800E", "a:800F"}));
    // The link preparation must not keep the DM gate once the search has run.
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    r.state = idle_s;
}

TEST_F(CmSdc, a_cancel_while_the_open_runs_cancels_the_paging_and_an_open_search_closes_at_once) {
    // The open stays unanswered, so the first cancel meets a search that is still connecting.
    phone.hold = {SDC_OPEN_SEARCH_REQ};
    search({0x111F});
    cm_rig_post_request(CmSdcCancelSearchReqBuild(cm_rig_user_a(), &kPhone));
    serve();
    EXPECT_EQ(last_dm(), DM_HCI_CREATE_CONNECTION_CANCEL);
    // The open succeeds in spite of the cancel. The search must then close the session instead of
    // going on, and report the cancel.
    sdp_post_open_cfm(0);
    phone.hold.clear();
    serve();
    EXPECT_EQ(last_sdc(), "close");
    EXPECT_EQ(last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND)->result, CM_RESULT_CANCELLED);

    mark = cm_rig.log.size();
    search({0x111F});
    // Here the search has already confirmed and waits for the user. Cancelling closes it at once
    // and drops the result, where a plain close would have kept it.
    ASSERT_EQ(cmData->sdcVar.state, uint32_t(sdcAttr_s));
    cm_rig_post_request(CmSdcCancelSearchReqBuild(cm_rig_user_a(), &kPhone));
    serve();
    EXPECT_EQ(last_sdc(), "close");
    EXPECT_EQ(last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND)->result, CM_RESULT_CANCELLED);
    EXPECT_EQ(cmData->sdcVar.cache, nullptr);
    EXPECT_FALSE(cmData->appGate.busy);
}

// An open without a search: the session is set up and confirmed with 0x8011, then waits for
// attribute requests. Those name neither user nor phone, so the answer goes to the user who opened
// the session.
TEST_F(CmSdc, an_open_request_opens_for_the_users_attribute_requests) {
    auto *r = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    r->type = CM_SDC_OPEN_REQ;
    r->queue = cm_rig_user_a();
    r->bd_addr = kPhone;
    cm_rig_post_request(r);
    serve();
    EXPECT_EQ(sdc_trace(), std::vector<std::string>{"open"});
    EXPECT_EQ(user_trace(), std::vector<std::string>{"a:8011"});
    cm_rig_post_request(CmSdcAttributeReqBuild(0x00010005, 0x0004, 64));
    serve();
    const auto *attr = last_to_user<CM_SDC_ATTRIBUTE_CFM_T>(CM_SDC_ATTRIBUTE_CFM);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(Bytes(attr->attributes, attr->attributes + attr->length), phone.attribute(phone.records[1], 0x0004));
    close();
    EXPECT_EQ(last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND)->result, 0);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmSdc, a_kept_acl_that_closed_is_not_released_again_when_the_search_is_forgotten) {
    cmData->aclVar[0].bd_addr = kPhone;  // the link the search runs on
    search({0x111F});
    close();
    // The close took a hold on the ACL for a later connect, and this flag remembers that it must
    // be given back.
    ASSERT_EQ(cmData->sdcVar.cache->acl_held, 1);
    auto *closed = static_cast<DM_ACL_CLOSED_IND_T *>(sched_zalloc(sizeof(DM_ACL_CLOSED_IND_T)));
    closed->type = DM_ACL_CLOSED_IND;
    closed->bd_addr = kPhone;
    closed->reason = 0x13;
    cm_rig_post(DM_PRIM, closed);
    serve();
    mark = cm_rig.log.size();
    // The link is gone, so its hold is gone too. Forgetting the search must still confirm to the
    // user, but must not send a close for an ACL that is no longer held.
    cm_rig_post_request(CmSdcReleaseResourcesReqBuild(cm_rig_user_a(), &kPhone, 0));
    serve();
    ASSERT_NE(last_to_user<CM_SDC_RELEASE_RESOURCES_CFM_T>(CM_SDC_RELEASE_RESOURCES_CFM), nullptr);
    for (const CmRigMessage *m : since(DM_QUEUE)) EXPECT_NE(m->type, DM_ACL_CLOSE_REQ);
}

// A failed registration is answered after a delay. The test ends while that timer is pending, so
// TearDown stops the rig with the answer still waiting.
TEST_F(CmSdc, a_late_registration_answer_still_waiting_at_shutdown_is_freed) {
    auto *cfm = static_cast<SDS_HANDLE_CFM_T *>(sched_zalloc(sizeof(SDS_HANDLE_CFM_T)));
    cfm->type = SDS_REGISTER_CFM;
    cfm->result = 1;
    cm_rig_post(SDP_PRIM, cfm);
    cm_rig_run(s);
    EXPECT_NE(cmData->sdcVar.sds_timers[0], 0u);  // the rig stops before it fires
}

TEST_F(CmSdc, a_search_with_nothing_to_search_for_is_refused_before_the_phone_is_asked) {
    struct Case {
        const char *name;
        void *request;
    } cases[] = {
        {"no uuid", CmSdcSearchReqBuild(cm_rig_user_a(), &kPhone, nullptr, 0, 3)},
        {"no uuid, 128-bit", CmSdcRfcUuid128SearchReqBuild(cm_rig_user_a(), &kPhone, nullptr, 0)},
        {"empty pattern", [] {
             // The zeroed allocation leaves the pattern null and its length 0, which makes it the
             // empty pattern.
             auto *r = static_cast<CM_SDC_SERVICE_SEARCH_REQ_T *>(sched_zalloc(sizeof(CM_SDC_SERVICE_SEARCH_REQ_T)));
             r->type = CM_SDC_SERVICE_SEARCH_REQ;
             r->queue = cm_rig_user_a();
             r->bd_addr = kPhone;
             return static_cast<void *>(r);
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mark = cm_rig.log.size();
        cm_rig_post_request(c.request);
        serve();
        // The refusal comes before anything reaches the SDP client, and it must leave neither a
        // cache entry nor a held gate behind.
        EXPECT_TRUE(sdc_trace().empty());
        const auto *ind = last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->result, CM_RESULT_NOT_POSSIBLE);
        EXPECT_EQ(cmData->sdcVar.cache, nullptr);
        EXPECT_FALSE(cmData->appGate.busy);
    }
}

// The list is walked from its end, so 0x1234 is asked first and finds nothing. The search must go
// on to 0x111F and confirm that one.
TEST_F(CmSdc, a_search_whose_last_uuid_finds_nothing_still_confirms_what_the_others_found) {
    search({0x111F, 0x1234});
    EXPECT_EQ(user_trace(), (std::vector<std::string>{"a:800E", "a:800F"}));
    close();
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_a(), &kPhone, 0x00010003), 3);
}

// Covers both ways to come up empty: no record for the UUID, and a record without an RFCOMM
// channel. The connection manager closes the session itself, so the user gets one close indication
// with result 22 and need not send a close.
TEST_F(CmSdc, a_search_that_matches_nothing_closes_as_failed_without_a_confirm) {
    struct Case {
        const char *name;
        std::vector<uint32_t> uuids;
    } cases[] = {{"absent uuid", {0x1234}}, {"record without rfcomm", {0x110A}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mark = cm_rig.log.size();
        search(c.uuids);
        EXPECT_EQ(last_sdc(), "close");
        EXPECT_EQ(user_trace(), std::vector<std::string>{"a:8013"});
        const auto *ind = last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
        EXPECT_EQ(ind->result, 22);
        EXPECT_EQ(cmData->sdcVar.cache, nullptr);
        EXPECT_FALSE(cmData->appGate.busy);
    }
}

TEST_F(CmSdc, uuid128_and_additional_list_searches) {
    // The record has no channel in its normal protocol list and channel 9 in the additional lists,
    // so finding 9 proves which attribute was read.
    phone.records.push_back({0x00010009, {0x1112}, 0, 9});
    auto u = sdp_uuid128_of(0x111F);
    cm_rig_post_request(CmSdcUuid128SearchReqBuild(cm_rig_user_a(), &kPhone, u.data(), 1, 3));
    serve();
    auto trace = sdc_trace();
    ASSERT_GE(trace.size(), 2u);
    // The sequence length 0x11 is 17: one type byte and the 16 bytes of the UUID. The short form
    // above has 05, one type byte and four bytes.
    EXPECT_EQ(trace[1], "search 35 11 1C 00 00 11 1F 00 00 10 00 80 00 00 80 5F 9B 34 FB /64");
    const auto *ind = last_to_user<CM_SDC_UUID128_SEARCH_IND_T>(CM_SDC_UUID128_SEARCH_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(memcmp(ind->uuid, u.data(), 16), 0);
    EXPECT_EQ(ind->count, 1);
    EXPECT_EQ(ind->handles[0], 0x00010003u);
    close();
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_a(), &kPhone, 0x00010003), 3);

    // The additional protocol lists give the channel of request 101.
    cm_rig_post_request(CmSdcReleaseResourcesReqBuild(cm_rig_user_a(), &kPhone, 0));
    serve();
    mark = cm_rig.log.size();
    search({0x1112}, 4, CM_SDC_SEARCH_ATTR_REQ);
    trace = sdc_trace();
    ASSERT_EQ(trace.size(), 4u);
    // The request after the check of attribute 0x0001 asks for 0x000D instead of 0x0004.
    EXPECT_EQ(trace[3], "attr 00010009 35 03 09 00 0D /112");
    close();
    EXPECT_EQ(cmSdcCachedChannel(cmData, cm_rig_user_a(), &kPhone, 0x00010009), 9);
}

TEST_F(CmSdc, a_cancel_ends_the_search_with_result_60_at_the_close) {
    // The cancel arrives while the service search is unanswered. The confirm that follows carries
    // a valid handle, yet no indication for it may reach the user, just the close with the
    // cancelled result.
    phone.hold = {SDC_SERVICE_SEARCH_REQ};
    search({0x111F});
    ASSERT_EQ(last_sdc(), "search 35 05 1A 00 00 11 1F /64");
    cm_rig_post_request(CmSdcCancelSearchReqBuild(cm_rig_user_a(), &kPhone));
    serve();
    phone.hold.clear();
    sdp_post_search_cfm({0x00010003}, 0);
    serve();
    EXPECT_EQ(last_sdc(), "close");
    EXPECT_EQ(user_trace(), std::vector<std::string>{"a:8013"});
    EXPECT_EQ(last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND)->result, CM_RESULT_CANCELLED);
    EXPECT_EQ(cmData->sdcVar.cache, nullptr);

    // A saved search is taken out of the gate's queue and answered 60.
    mark = cm_rig.log.size();
    // The first search keeps the application gate because its open is held, so the search for the
    // other phone has to wait in the gate's queue.
    phone.hold = {SDC_OPEN_SEARCH_REQ};
    search({0x111F});
    BdAddr other{0x1, 0x2, 0x3};
    cm_rig_post_request(CmSdcSearchReqBuild(cm_rig_user_a(), &other, std::vector<uint32_t>{0x1101}.data(), 1, 5));
    cm_rig_post_request(CmSdcCancelSearchReqBuild(cm_rig_user_a(), &other));
    serve();
    const auto *ind = last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, CM_RESULT_CANCELLED);
    // Tag and address show that the waiting search was answered and not the one still running.
    EXPECT_EQ(ind->search_id_1, 5);
    EXPECT_TRUE(cmnBdAddrEq(&ind->bd_addr, &other));
    EXPECT_EQ(cmData->appGate.save_queue, nullptr);
}

// When the open fails the user gets result 22, and the SDP client's own result is passed on
// unchanged as the reason.
TEST_F(CmSdc, an_open_failure_reports_22_with_the_sdp_result) {
    phone.open_result = 2;
    search({0x111F});
    const auto *ind = last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 22);
    EXPECT_EQ(ind->reason, 2);
    EXPECT_EQ(cmData->sdcVar.cache, nullptr);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmSdc, a_pattern_search_then_the_users_attribute_request_and_close) {
    auto *r = static_cast<CM_SDC_SERVICE_SEARCH_REQ_T *>(sched_zalloc(sizeof(CM_SDC_SERVICE_SEARCH_REQ_T)));
    r->type = CM_SDC_SERVICE_SEARCH_REQ;
    r->queue = cm_rig_user_a();
    r->bd_addr = kPhone;
    const uint8_t pattern[] = {0x35, 0x03, 0x19, 0x12, 0x03};
    // The pattern goes into a buffer of its own, since the request carries a pointer to it beyond
    // this function's local array.
    r->pattern = static_cast<uint8_t *>(sched_alloc(sizeof pattern));
    memcpy(r->pattern, pattern, sizeof pattern);
    r->length = sizeof pattern;
    cm_rig_post_request(r);
    serve();
    // The user's pattern is sent on as given, and no attributes are read: a pattern search reports
    // handles and leaves the reading to the user.
    EXPECT_EQ(sdc_trace(), (std::vector<std::string>{"open", "search 35 03 19 12 03 /64"}));
    const auto *cfm = last_to_user<CM_SDC_SERVICE_SEARCH_CFM_T>(CM_SDC_SERVICE_SEARCH_CFM);
    ASSERT_NE(cfm, nullptr);
    ASSERT_EQ(cfm->count, 1);
    EXPECT_EQ(cfm->handles[0], 0x00010003u);
    EXPECT_EQ(cfm->sdp_result, 255);

    mark = cm_rig.log.size();
    cm_rig_post_request(CmSdcAttributeReqBuild(0x00010003, 0x0100, 200));
    serve();
    // Handle, attribute ID and byte limit all come from the user's request; the limit of 200
    // replaces the 112 that channel searches use.
    EXPECT_EQ(sdc_trace(), std::vector<std::string>{"attr 00010003 35 03 09 01 00 /200"});
    const auto *attr = last_to_user<CM_SDC_ATTRIBUTE_CFM_T>(CM_SDC_ATTRIBUTE_CFM);
    ASSERT_NE(attr, nullptr);
    Bytes want = phone.attribute(phone.records[0], 0x0100);
    EXPECT_EQ(Bytes(attr->attributes, attr->attributes + attr->length), want);
    EXPECT_EQ(attr->layer, 3);

    close();
    EXPECT_EQ(last_to_user<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND)->result, 0);
    EXPECT_EQ(cmData->sdcVar.cache, nullptr);  // plain searches are not kept
}

// The confirm claims 40 records but carries 4 bytes. At 4 bytes a handle that is one handle, so
// the length must bound the reading, not the count.
TEST_F(CmSdc, a_search_confirm_counting_more_handles_than_it_carries_reads_only_those) {
    phone.hold = {SDC_SERVICE_SEARCH_REQ};
    search({0x111F});
    auto *c = static_cast<SDC_SERVICE_SEARCH_CFM_T *>(sched_zalloc(sizeof(SDC_SERVICE_SEARCH_CFM_T)));
    c->type = SDC_SERVICE_SEARCH_CFM;
    c->records = 40;
    c->length = 4;
    c->handles = static_cast<uint8_t *>(sched_alloc(4));
    // Handles arrive big-endian, so these bytes are 0x00010003.
    const uint8_t h[4] = {0x00, 0x01, 0x00, 0x03};
    memcpy(c->handles, h, 4);
    cm_rig_post(SDP_PRIM, c);
    phone.hold.clear();
    serve();
    const auto *ind = last_to_user<CM_SDC_SEARCH_IND_T>(CM_SDC_SEARCH_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(handles_of(ind), std::vector<uint32_t>{0x00010003});
    size_t attribute_requests = 0;
    for (const std::string &line : sdc_trace()) attribute_requests += line.rfind("attr", 0) == 0;
    // The two requests are attributes 0x0001 and 0x0004 of the single handle. Going by the count
    // would have asked for further records.
    EXPECT_EQ(attribute_requests, 2u);  // one record examined
}

TEST_F(CmSdc, service_records_register_at_once_and_failures_answer_300_ms_later) {
    auto *rec = static_cast<uint8_t *>(sched_alloc(4));
    memcpy(rec, "\x35\x02\x09\x00", 4);
    cm_rig_post_request(CmSdsRegisterReqBuild(cm_rig_user_a(), rec, 4));
    cm_rig_run(s);
    auto sds = since(SDC_QUEUE);  // the client queue hands records to the server
    ASSERT_EQ(sds.size(), 1u);
    EXPECT_EQ(sds[0]->type, SDS_REGISTER_REQ);
    // The connection manager puts its own queue into the request, so the server's answer returns
    // to it and not directly to the user.
    EXPECT_EQ(sds[0]->as<SDS_REGISTER_REQ_T>()->queue, CM_QUEUE);
    // Registering does not hold the application gate, so it does not block searches or connects.
    EXPECT_FALSE(cmData->appGate.busy);

    struct Case {
        uint16_t type;
        uint16_t answer;
        uint8_t failed;
    } cases[] = {{SDS_REGISTER_CFM, CM_SDS_REGISTER_CFM, 14}, {SDS_UNREGISTER_CFM, CM_SDS_UNREGISTER_CFM, 17}};
    for (const Case &c : cases) {
        // Success must be answered at once, and a failure only after the delay, with a code of its
        // own for registering (14) and unregistering (17).
        for (uint16_t result : {0, 1}) {
            mark = cm_rig.log.size();
            auto *cfm = static_cast<SDS_HANDLE_CFM_T *>(sched_zalloc(sizeof(SDS_HANDLE_CFM_T)));
            cfm->type = c.type;
            cfm->handle = 0x00010042;
            cfm->result = result;
            cm_rig_post(SDP_PRIM, cfm);
            cm_rig_run(s);
            if (result != 0) {
                EXPECT_TRUE(user_trace().empty());
                // The time is in microseconds: 290 ms is still too early, and 20 ms more makes 310
                // ms, past the 300 ms delay.
                cm_rig_advance(s, 290000);
                EXPECT_TRUE(user_trace().empty());
                cm_rig_advance(s, 20000);
            }
            // Both answers are read through the register confirm's type, for the handle and result
            // they share.
            const auto *up = last_to_user<CM_SDS_REGISTER_CFM_T>(c.answer);
            ASSERT_NE(up, nullptr);
            EXPECT_EQ(up->handle, 0x00010042u);
            EXPECT_EQ(up->result, result == 0 ? 0 : c.failed);
        }
    }
}

// Both requests are out before the first answer arrives. The confirms posted here name no user, so
// they have to be matched by order: the first handle goes to user A and the second to user B.
TEST_F(CmSdc, records_registered_back_to_back_are_each_answered_to_their_own_user) {
    for (uint16_t user : {cm_rig_user_a(), cm_rig_user_b()}) {
        auto *rec = static_cast<uint8_t *>(sched_alloc(4));
        memcpy(rec, "\x35\x02\x09\x00", 4);
        cm_rig_post_request(CmSdsRegisterReqBuild(user, rec, 4));
    }
    cm_rig_run(s);
    ASSERT_EQ(since(SDC_QUEUE).size(), 2u);
    for (uint32_t handle : {0x00010042u, 0x00010043u}) {
        auto *cfm = static_cast<SDS_HANDLE_CFM_T *>(sched_zalloc(sizeof(SDS_HANDLE_CFM_T)));
        cfm->type = SDS_REGISTER_CFM;
        cfm->handle = handle;
        cm_rig_post(SDP_PRIM, cfm);
        cm_rig_run(s);
    }
    const auto to_a = since(cm_rig_user_a());
    const auto to_b = since(cm_rig_user_b());
    ASSERT_EQ(to_a.size(), 1u);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_a[0]->as<CM_SDS_REGISTER_CFM_T>()->handle, 0x00010042u);
    EXPECT_EQ(to_b[0]->as<CM_SDS_REGISTER_CFM_T>()->handle, 0x00010043u);
}

// Several SDP results can share one code: 21 and 22 both give 38, and 24 to 26 all give 36. The
// failing SDP value is printed, as the loop has no other trace.
TEST_F(CmSdc, sdp_results_map_to_the_connection_managers) {
    const std::pair<uint16_t, uint8_t> table[] = {{0, 0},   {16, 42}, {17, 37}, {21, 38}, {22, 38}, {23, 43},
                                                  {24, 36}, {25, 36}, {26, 36}, {27, 41}, {28, 40}, {2, 39}};
    for (auto [sdp, cm] : table) EXPECT_EQ(cmSdcResultFromSdp(sdp), cm) << sdp;
}

}  // namespace
