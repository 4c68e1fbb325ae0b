// The shared service search through the connection manager against a
// phone's SDP records, and the service-record lists it builds.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_sdc_rfc.h"
#include "cm_sdp_phone.h"
#include "sdp_prim.h"

namespace {

// Runs service searches through cmnSdcRfc against a simulated phone and checks the one result each
// search hands to its callback, then tests the record lists on their own. A search test builds a
// request list, starts the search and calls run(), which alternates between letting the phone
// answer and passing the user's primitives to the search's handler. The callback stores its
// outcome in the shared g_outcome, which SetUp resets and TearDown empties. The later CmSdr tests
// need no rig and work directly on the list functions.
const BdAddr kPhone{0x0A0B0C, 0x0D, 0x0E0F};

// What the callback last reported. The result starts at 0xFFFF, so a test that reads it without a
// callback having run does not mistake it for success, and calls shows whether a result came once,
// twice or not at all.
struct Outcome {
    int calls = 0;
    CmnListNode *list = nullptr;
    uint16_t result = 0xFFFF;
    BdAddr addr{};
};
Outcome g_outcome;

// Callback given to cmnSdcRfcInit. The context is the Outcome that the tests pass to the search
// calls. It takes over the reported list, so the Outcome owns it until the next callback or
// TearDown frees it.
void on_result(void *context, CmnListNode *list, const BdAddr *addr, uint16_t result, uint16_t supplier,
               uint16_t detail) {
    auto *o = static_cast<Outcome *>(context);
    o->calls++;
    // The list of an earlier result goes first, or a second callback would leak it.
    cmnListFree(&o->list, nullptr);
    o->list = list;
    o->result = result;
    o->addr = *addr;
    EXPECT_EQ(supplier, 1);
    EXPECT_EQ(detail, result);
}

// Builds a request list with one record per pair: the UUID and the attribute IDs wanted for it.
// Records are appended, so index r inside the loop names the record just created. The tests hand
// the list to cmnSdcRfcSearchStart and do not free it afterwards.
CmnListNode *request(std::vector<std::pair<uint32_t, std::vector<uint16_t>>> records) {
    CmnListNode *list = nullptr;
    for (uint16_t r = 0; r < records.size(); r++) {
        EXPECT_TRUE(cmnSdrCreateUuid16SdrData(&list, records[r].first));
        for (uint16_t id : records[r].second) EXPECT_TRUE(cmnSdrAddAttribute(list, r, id));
    }
    return list;
}

class CmSdcRfc : public ::testing::Test {
protected:
    void SetUp() override {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 5);
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        phone = sdp_phone_standard();
        // Both positions start behind the messages logged while the rig came up, so neither the
        // phone nor run() reacts to start-up traffic.
        phone.seen = handled = cm_rig.log.size();
        inst = cmnSdcRfcInit(on_result, cm_rig_user_a());
        g_outcome = Outcome{};
    }
    void TearDown() override {
        cmnListFree(&g_outcome.list, nullptr);
        cmnSdcRfcDeinit(&inst);
        EXPECT_EQ(inst, nullptr);
        cm_rig_stop(s);
    }
    // The owner's handler: what reaches its queue goes to the search.
    void run() {
        for (;;) {
            phone.serve(s);
            bool any = false;
            // The position is kept between calls of run(), so no message is handled twice, and the
            // size is read again each round because the handler may cause new messages.
            for (; handled < cm_rig.log.size(); handled++) {
                CmRigMessage &m = cm_rig.log[handled];
                // Messages for other queues and foreign primitives are passed over for good, since
                // the position still moves on.
                if (m.queue != cm_rig_user_a() || !cmnSdcRfcIsOwnPrim(m.payload)) continue;
                cmnSdcRfcPrimHandler(&g_outcome, inst, m.payload);
                any = true;
            }
            // A round that gave the search nothing ends the loop: with no primitive handled, the
            // phone has no new request from the search to answer.
            if (!any) return;
        }
    }
    // Lists the attribute IDs asked of the SDP client, in order. The ID is read big-endian from
    // bytes 3 and 4 of the attribute list, so 35 03 09 01 00 gives 0x0100.
    std::vector<uint16_t> cm_requests() {
        std::vector<uint16_t> out;
        for (const CmRigMessage &m : cm_rig.log) {
            if (m.queue == SDC_QUEUE && m.type == SDC_SERVICE_ATTRIBUTE_REQ) {
                const auto *r = m.as<SDC_SERVICE_ATTRIBUTE_REQ_T>();
                const uint16_t id = uint16_t(r->list[3] << 8 | r->list[4]);
                EXPECT_EQ(r->max_bytes, id == 1 ? 112 : 1012);  // the class checks are the CM's own
                out.push_back(id);
            }
        }
        return out;
    }
    // Returns the value bytes behind the attribute's header, or nothing when there is no such
    // attribute. The second argument is the attribute's position in the record, not its ID:
    // value_of(0, 1) is the second attribute asked for.
    Bytes value_of(uint16_t record, uint16_t attribute) {
        uint16_t len = 0;
        const uint8_t *a = cmnSdrGetAttribute(g_outcome.list, record, attribute, &len);
        if (a == nullptr) return {};
        return Bytes(a + CMN_SDR_ATTRIBUTE_HEADER, a + len);
    }
    Scheduler *s = nullptr;
    SdpPhone phone;
    size_t handled = 0;
    CmnSdcRfcInstance *inst = nullptr;
};

TEST_F(CmSdcRfc, two_handles_for_one_uuid_give_two_records_each_with_its_own_attributes) {
    // A second record with UUID 0x111F, on channel 7, so one requested UUID matches two handles.
    phone.records.push_back({0x00010007, {0x111F}, 7, 0});
    ASSERT_EQ(cmnSdcRfcSearchStart(&g_outcome, inst, request({{0x111F, {0x0004, 0x0100}}, {0x1101, {0x0004}}}), &kPhone),
              CMN_SDC_RFC_SENT);
    run();
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.result, CMN_SDC_RFC_SUCCESS);
    EXPECT_TRUE(cmnBdAddrEq(&g_outcome.addr, &kPhone));
    ASSERT_EQ(cmnListCount(g_outcome.list), 3u);
    struct Want {
        uint32_t uuid, handle;
        uint8_t channel;
    } want[] = {{0x111F, 0x00010003, 3}, {0x1101, 0x00010005, 5}, {0x111F, 0x00010007, 7}};
    // The extra handle's record comes after the two requested ones: 0x111F on channel 3, 0x1101 on
    // channel 5, then 0x111F again on channel 7.
    for (uint16_t r = 0; r < 3; r++) {
        SCOPED_TRACE(r);
        uint32_t uuid = 0, handle = 0;
        uint16_t result = 0xFFFF;
        ASSERT_TRUE(cmnSdrGetUuid32(g_outcome.list, r, &uuid));
        ASSERT_TRUE(cmnSdrGetHandle(g_outcome.list, r, &handle));
        ASSERT_TRUE(cmnSdrGetResult(g_outcome.list, r, &result));
        EXPECT_EQ(uuid, want[r].uuid);
        EXPECT_EQ(handle, want[r].handle);
        EXPECT_EQ(result, 0);
        const PhoneRecord *rec = nullptr;
        for (const PhoneRecord &p : phone.records) {
            if (p.handle == handle) rec = &p;
        }
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(value_of(r, 0), phone.attribute(*rec, 0x0004));
        // The protocol list ends with the RFCOMM channel, so its last byte tells the three records
        // apart.
        EXPECT_EQ(value_of(r, 0).back(), want[r].channel);
    }
    EXPECT_EQ(value_of(0, 1), phone.attribute(phone.records[0], 0x0100));
    // Three requests for attribute 1, one per handle, come before any wanted attribute. Then the
    // records follow in list order: two IDs for the first, one for the second, and the same two
    // again for the added record.
    EXPECT_EQ(cm_requests(), (std::vector<uint16_t>{1, 1, 1, 0x0004, 0x0100, 0x0004, 0x0004, 0x0100}));
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmSdcRfc, a_uuid_the_phone_lacks_drops_out_of_the_results) {
    // The phone has no record for 0x1234, so its request record must be removed while the search
    // as a whole still succeeds.
    cmnSdcRfcSearchStart(&g_outcome, inst, request({{0x111F, {0x0004}}, {0x1234, {0x0004}}}), &kPhone);
    run();
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.result, CMN_SDC_RFC_SUCCESS);
    ASSERT_EQ(cmnListCount(g_outcome.list), 1u);
    uint32_t uuid = 0;
    cmnSdrGetUuid32(g_outcome.list, 0, &uuid);
    EXPECT_EQ(uuid, 0x111Fu);
}

TEST_F(CmSdcRfc, a_search_finding_nothing_reports_failed_with_no_list) {
    cmnSdcRfcSearchStart(&g_outcome, inst, request({{0x1234, {0x0004}}}), &kPhone);
    run();
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.result, CMN_SDC_RFC_FAILED);
    EXPECT_EQ(g_outcome.list, nullptr);
    // The finished search is cleared from the instance even when it failed, as a start is refused
    // while one is still there.
    EXPECT_EQ(inst->search, nullptr);
}

TEST_F(CmSdcRfc, cancelling_before_the_confirm_reports_0x42_and_no_list) {
    // Holding the search request leaves the search waiting, so the cancel arrives before any
    // confirm.
    phone.hold = {SDC_SERVICE_SEARCH_REQ};
    cmnSdcRfcSearchStart(&g_outcome, inst, request({{0x111F, {0x0004}}}), &kPhone);
    run();
    EXPECT_EQ(cmnSdcRfcCancelSearch(&g_outcome, inst), 0);
    EXPECT_EQ(inst->search->state, CMN_SDC_RFC_CANCELLING);
    // Lets the cancel get through before the late confirm is posted. The handle in that confirm
    // must not turn into a result.
    run();
    phone.hold.clear();
    sdp_post_search_cfm({0x00010003}, 0);
    run();
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.result, CMN_SDC_RFC_CANCELLED);
    EXPECT_EQ(g_outcome.list, nullptr);
    EXPECT_EQ(cmnSdcRfcCancelSearch(&g_outcome, inst), 1);  // nothing left to cancel
}

// The return value tells the caller whether to wait: SENT means the callback comes later, REPORTED
// in the two list cases means it has already run, and REFUSED means it will not run.
TEST_F(CmSdcRfc, start_tells_sent_from_refused_and_reports_bad_lists) {
    // 256 is the first count that no longer fits in eight bits.
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> many(256, {0x1101, {}});
    struct Case {
        const char *name;
        CmnListNode *list;
        uint8_t returned;
        int calls;
    } cases[] = {
        {"empty list", nullptr, CMN_SDC_RFC_REPORTED, 1},
        {"256 records", request(many), CMN_SDC_RFC_REPORTED, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_outcome = Outcome{};
        EXPECT_EQ(cmnSdcRfcSearchStart(&g_outcome, inst, c.list, &kPhone), c.returned);
        EXPECT_EQ(g_outcome.calls, c.calls);
        EXPECT_EQ(g_outcome.result, CMN_SDC_RFC_BAD_REQUEST);
        EXPECT_EQ(inst->search, nullptr);
    }
    g_outcome = Outcome{};
    // Without an instance there is no callback to reach, so the count below stays at 0 although
    // the call returns REPORTED.
    EXPECT_EQ(cmnSdcRfcSearchStart(&g_outcome, nullptr, request({{0x111F, {}}}), &kPhone), CMN_SDC_RFC_REPORTED);
    EXPECT_EQ(cmnSdcRfcSearchStart(&g_outcome, inst, request({{0x111F, {}}}), &kPhone), CMN_SDC_RFC_SENT);
    // One instance runs one search at a time. The refused start leaves the first search alone,
    // which still delivers its single result after run().
    EXPECT_EQ(cmnSdcRfcSearchStart(&g_outcome, inst, request({{0x1101, {}}}), &kPhone), CMN_SDC_RFC_REFUSED);
    EXPECT_EQ(g_outcome.calls, 0);  // a refusal has no result to wait for
    run();
    EXPECT_EQ(g_outcome.calls, 1);
    // An instance without a callback could not deliver a result, so its start is refused.
    CmnSdcRfcInstance *mute = cmnSdcRfcInit(nullptr, cm_rig_user_b());
    EXPECT_EQ(cmnSdcRfcSearchStart(&g_outcome, mute, request({{0x111F, {}}}), &kPhone), CMN_SDC_RFC_REFUSED);
    cmnSdcRfcDeinit(&mute);
}

TEST_F(CmSdcRfc, own_primitives_and_primitives_without_a_search) {
    const std::pair<uint16_t, bool> types[] = {{0x800E, true},  {0x800F, true},  {0x8010, false}, {0x8011, false},
                                               {0x8012, true},  {0x8013, true},  {0x8014, false}, {0x8016, false},
                                               {0x8046, true},  {0x8001, false}};
    for (auto [type, own] : types) {
        Primitive p{type};
        EXPECT_EQ(cmnSdcRfcIsOwnPrim(&p), own) << std::hex << type;
    }
    auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(cmUpAlloc(CM_SDC_SEARCH_IND, sizeof(CM_SDC_SEARCH_IND_T)));
    ind->handles = static_cast<uint32_t *>(sched_alloc(4));
    ind->count = 1;
    // With no search running the handler returns 1 and does not call back, which is why a null
    // context will do here. It still frees the handle array and clears the pointer, while the
    // message itself stays with the caller.
    EXPECT_EQ(cmnSdcRfcPrimHandler(nullptr, inst, ind), 1);
    EXPECT_EQ(ind->handles, nullptr);
    pfree(ind);
}

// ---- service-record lists ----

TEST(CmSdr, records_hold_their_uuid_handle_and_attributes_and_refuse_another_kind) {
    CmnListNode *list = nullptr;
    uint8_t u128[16] = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(cmnSdrCreateUuid16SdrData(&list, 0x111F));
    // A list holds one kind of UUID, so a 128-bit record cannot join a list begun with a 16-bit
    // one, and 3 is not a kind at all.
    EXPECT_FALSE(cmnSdrCreateEmptySdrData(&list, CMN_SDR_UUID_128, u128));
    EXPECT_FALSE(cmnSdrCreateEmptySdrData(&list, 3, u128));
    ASSERT_TRUE(cmnSdrAddAttribute(list, 0, 0x0004));
    ASSERT_TRUE(cmnSdrAddAttribute(list, 0, 0x0009));
    EXPECT_EQ(cmnSdrGetNumOfAttributes(list, 0), 2);
    uint16_t len = 0, id = 0, result = 0, uuid16 = 0;
    // A record with a short UUID takes 22 bytes, and each attribute without a value adds just its
    // header.
    EXPECT_EQ(cmnListGetNode(list, 0)->length, 22 + 2 * CMN_SDR_ATTRIBUTE_HEADER);
    ASSERT_NE(cmnSdrGetAttribute(list, 0, 1, &len), nullptr);
    EXPECT_EQ(len, CMN_SDR_ATTRIBUTE_HEADER);
    EXPECT_TRUE(cmnSdrGetAttributeId(list, 0, 1, &id));
    EXPECT_EQ(id, 0x0009);
    EXPECT_TRUE(cmnSdrGetResult(list, 0, &result));
    // A record counts as not found until a handle is set; cmnSdrSetHandle below turns the result
    // to 0.
    EXPECT_EQ(result, CMN_SDR_NOT_FOUND);
    EXPECT_TRUE(cmnSdrGetServiceUuid16(list, 0, &uuid16));
    EXPECT_EQ(uuid16, 0x111F);

    // A value read for the first attribute moves the second one along.
    const uint8_t version[] = {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x07};
    ASSERT_TRUE(cmnSdrSetAttributeBytes(list, 0, 1, version, sizeof version));
    ASSERT_TRUE(cmnSdrSetAttributeBytes(list, 0, 0, version, 3));
    uint32_t value = 0;
    uint8_t size = 0;
    EXPECT_FALSE(cmnSdrFindAttributeUint(list, 0, 0x0004, &value));  // its bytes name another ID
    ASSERT_TRUE(cmnSdrFindAttributeUintEx(list, 0, 0x0009, &value, &size));
    EXPECT_EQ(value, 0x111Eu);  // the first integer-like element after the sequences
    // The size includes the element's type byte: 19 11 1E is three bytes.
    EXPECT_EQ(size, 3);
    EXPECT_TRUE(cmnSdrSetHandle(list, 0, 0x00010003));
    EXPECT_TRUE(cmnSdrGetResult(list, 0, &result));
    EXPECT_EQ(result, 0);
    // The copy keeps the UUID and the two attribute slots but not the handle. The variable starts
    // at 1 so that reading 0 proves it was written.
    ASSERT_TRUE(cmnSdrAppendEmptyCopy(&list, 0));
    uint32_t handle = 1;
    EXPECT_TRUE(cmnSdrGetHandle(list, 1, &handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(cmnSdrGetNumOfAttributes(list, 1), 2);
    uint16_t at = 0;
    EXPECT_TRUE(cmnSdrFindRecordByUuid32(list, 0x111F, &at));
    EXPECT_FALSE(cmnSdrFindRecordByUuid32(list, 0x1101, &at));
    cmnListFree(&list, nullptr);

    ASSERT_TRUE(cmnSdrCreateEmptySdrData(&list, CMN_SDR_UUID_128, u128));
    // 12 bytes more than the 22 above, because a 16-byte UUID stands where the short form takes 4.
    EXPECT_EQ(cmnListGetNode(list, 0)->length, 34);
    uint8_t probe[16] = {0x11, 0x22, 0x33, 0x44};  // compared on the first four bytes
    EXPECT_TRUE(cmnSdrFindRecordByUuid128(list, probe, &at));
    probe[3] = 0;
    EXPECT_FALSE(cmnSdrFindRecordByUuid128(list, probe, &at));
    cmnListFree(&list, nullptr);
    uint16_t header = 0;
    cmnSdrSetDefaultAttrSize(&header);
    EXPECT_EQ(header, 12);
}

TEST(CmSdr, a_record_whose_lengths_disagree_with_its_buffer_reads_as_none) {
    CmnListNode *list = nullptr;
    ASSERT_TRUE(cmnSdrCreateUuid16SdrData(&list, 0x1101));
    ASSERT_TRUE(cmnSdrAddAttribute(list, 0, 0x0004));
    // Taken after the attribute was added, since adding grows the record. The attribute starts at
    // offset 22, right behind the fixed part and the UUID.
    auto *b = static_cast<uint8_t *>(cmnListGetNode(list, 0)->data);
    struct Case {
        const char *name;
        uint16_t offset;
        uint8_t byte;
    } cases[] = {{"record length", 0, 0x40}, {"record marker", 2, 0x02}, {"uuid kind", 16, 3},
                 {"attribute count", 14, 2}, {"attribute length", 22, 0x30}, {"attribute marker", 24, 0x07}};
    // Breaks one byte at a time and puts it back, so each case starts from a valid record. An
    // attribute count of 2, for example, promises a second attribute where one was added. Readers
    // and cmnSdrAddAttribute alike must refuse such a record.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t keep = b[c.offset];
        b[c.offset] = c.byte;
        uint16_t len = 0, id = 0;
        uint32_t v = 0;
        EXPECT_EQ(cmnSdrGetAttribute(list, 0, 0, &len), nullptr);
        EXPECT_FALSE(cmnSdrGetAttributeId(list, 0, 0, &id));
        EXPECT_FALSE(cmnSdrFindAttributeUint(list, 0, 0x0004, &v));
        EXPECT_FALSE(cmnSdrAddAttribute(list, 0, 0x0005));
        b[c.offset] = keep;
    }
    cmnListFree(&list, nullptr);
}

}  // namespace
