// Removing one saved request or a device's saved indications keeps the
// order of everything else in the application save queue.
#include <gtest/gtest.h>

#include "cm_rig.h"
#include "cm_saved_requests.h"
#include "l2cap_prim.h"
#include "rfcomm_prim.h"

namespace {

const BdAddr kPhone = {0x112233, 0x44, 0x5566};
const BdAddr kOther = {0x998877, 0x66, 0x5544};

// (class, type, a distinguishing byte) of every saved message, in order.
std::vector<std::string> saved() {
    std::vector<std::string> out;
    for (const SaveQueueChunk *c = cmData->appGate.save_queue; c != nullptr; c = c->next) {
        for (uint16_t i = 0; i < c->count; i++) {
            // Reads the raw bytes so that one loop serves all record kinds. The type is the first
            // word, low byte first, and p[2] is the low byte of the second word, which holds the
            // queue in the requests: "260:99:4" is class 260, type 99, queue 4.
            const auto *p = static_cast<const uint8_t *>(c->entries[i].primitive);
            out.push_back(std::to_string(c->entries[i].event_class) + ":" +
                          std::to_string(p[0] | p[1] << 8) + ":" + std::to_string(p[2]));
        }
    }
    return out;
}

class CmSaved : public ::testing::Test {
protected:
    void SetUp() override { s = cm_rig_start(); }  // start-up never ends: the gate stays busy
    void TearDown() override { cm_rig_stop(s); }
    Scheduler *s = nullptr;
};

TEST_F(CmSaved, removes_only_the_first_matching_request_and_keeps_the_order) {
    const RfcPortParams pp = {};
    cm_rig_post_request(CmSdcSearchReqBuild(4, &kPhone, nullptr, 0, 9));
    // This connect and the next differ only in the record handle, 0x10001 against 0x10002, so the
    // test can tell which of them was removed.
    cm_rig_post_request(CmConnectReqBuild(5, 2, 0x10001, 127, 0, 0, &pp, 0, 0, &kPhone));
    cm_rig_post_request(CmConnectReqBuild(5, 2, 0x10002, 127, 0, 0, &pp, 0, 0, &kPhone));
    cm_rig_post_request(CmL2caConnectReqBuild(6, &kOther, 0x1001, 0x1001, 672, 0));
    cm_rig_run(s);
    ASSERT_EQ(saved(), (std::vector<std::string>{"260:99:4", "260:75:5", "260:75:5", "260:83:6"}));

    uint8_t tag = 0;
    // Each near miss changes a single key: here the address, in the next call the number 2 to 3.
    // Both leave the queue as it was.
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_CONNECT_REQ, 5, &kOther, 2, &tag));
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_CONNECT_REQ, 5, &kPhone, 3, &tag));
    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_CONNECT_REQ, 5, &kPhone, 2, &tag));
    // The tag started at 0, so 255 was written by the call. The search further down gives back its
    // own tag, 9.
    EXPECT_EQ(tag, 255);
    auto left = saved();
    ASSERT_EQ(left, (std::vector<std::string>{"260:99:4", "260:75:5", "260:83:6"}));
    // the second connect (record handle 0x10002) is the one that stayed
    const SaveQueueChunk *c = cmData->appGate.save_queue;
    // Index 1, because the search request still occupies index 0 of the first chunk.
    EXPECT_EQ(static_cast<const CM_CONNECT_REQ_T *>(c->entries[1].primitive)->record_handle, 0x10002u);

    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_SDC_SEARCH_REQ, 4, &kPhone, 0, &tag));
    EXPECT_EQ(tag, 9);
    // For an L2CAP connect the last key takes part in the match: 0x0003 misses, 0x1001 hits.
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_L2CA_CONNECT_REQ, 6, &kOther, 0x0003, &tag));
    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_L2CA_CONNECT_REQ, 6, &kOther, 0x1001, &tag));
    EXPECT_EQ(saved(), (std::vector<std::string>{"260:75:5"}));

    // a BNEP connect is found by its peer's address alone
    auto *bnep = static_cast<CM_BNEP_CONNECT_REQ_T *>(sched_zalloc(sizeof(CM_BNEP_CONNECT_REQ_T)));
    bnep->type = CM_BNEP_CONNECT_REQ;
    bnep->queue = 8;
    cmnBdAddrToWords(bnep->rem_addr, &kOther);
    cm_rig_post_request(bnep);
    cm_rig_run(s);
    // Queue 0 is passed although the request was saved with queue 8, so the address alone decides
    // between this miss and the hit below.
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_BNEP_CONNECT_REQ, 0, &kPhone, 0, &tag));
    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_BNEP_CONNECT_REQ, 0, &kOther, 0, &tag));
    EXPECT_EQ(saved(), (std::vector<std::string>{"260:75:5"}));

    // an open and an attribute search, each by queue and address; the
    // search gives its tag back
    auto *open = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    open->type = CM_SDC_OPEN_REQ;
    open->queue = 9;
    open->bd_addr = kPhone;
    cm_rig_post_request(open);
    auto *attr = CmSdcSearchReqBuild(9, &kOther, nullptr, 0, 7);
    // Reuses the search builder and changes only the type, since both kinds of search share one
    // record layout.
    attr->type = CM_SDC_SEARCH_ATTR_REQ;
    cm_rig_post_request(attr);
    auto *pattern = static_cast<CM_SDC_SERVICE_SEARCH_REQ_T *>(sched_zalloc(sizeof(CM_SDC_SERVICE_SEARCH_REQ_T)));
    pattern->type = CM_SDC_SERVICE_SEARCH_REQ;
    pattern->queue = 9;
    pattern->bd_addr = kOther;
    // The pattern is a heap block of its own, so this request consists of two allocations, unlike
    // the open above.
    pattern->pattern = static_cast<uint8_t *>(sched_zalloc(5));
    pattern->length = 5;
    cm_rig_post_request(pattern);
    cm_rig_run(s);
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_SDC_OPEN_REQ, 9, &kOther, 0, &tag));
    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_SDC_OPEN_REQ, 9, &kPhone, 0, &tag));
    // Here the address is right and the queue wrong, 8 instead of 9, which shows that the queue
    // counts too.
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_SDC_SEARCH_ATTR_REQ, 8, &kOther, 0, &tag));
    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_SDC_SEARCH_ATTR_REQ, 9, &kOther, 0, &tag));
    EXPECT_EQ(tag, 7);
    EXPECT_FALSE(cmRemoveSavedRequest(cmData, CM_SDC_SERVICE_SEARCH_REQ, 9, &kPhone, 0, &tag));
    EXPECT_TRUE(cmRemoveSavedRequest(cmData, CM_SDC_SERVICE_SEARCH_REQ, 9, &kOther, 0, &tag));
    // The connect left over from the first part has stayed through all the later removals.
    EXPECT_EQ(saved(), (std::vector<std::string>{"260:75:5"}));
}

TEST_F(CmSaved, link_loss_purges_that_devices_set_up_indications_only) {
    // The RFCOMM indications for a single channel carry a mux and no address. This record ties mux
    // 7 to kPhone, which is how the purge can recognise them.
    cmData->rfcVar.connectionVar[3].mux = 7;
    cmData->rfcVar.connectionVar[3].bd_addr = kPhone;
    // Puts messages straight into the queue, so the test controls their order and no handler acts
    // on them first.
    auto save = [](uint16_t event_class, void *p) { cmnSaveMessage(&cmData->appGate.save_queue, event_class, p); };
    auto l2ca_ind = [](const BdAddr &a, uint16_t cid) {
        auto *p = static_cast<L2CA_CONNECT_IND_T *>(sched_zalloc(sizeof(L2CA_CONNECT_IND_T)));
        p->type = L2CA_CONNECT_IND;
        p->bd_addr = a;
        p->cid = cid;
        return p;
    };
    auto start_ind = [](const BdAddr &a) {
        auto *p = static_cast<RFC_START_IND_T *>(sched_zalloc(sizeof(RFC_START_IND_T)));
        p->type = RFC_START_IND;
        p->bd_addr = a;
        return p;
    };
    // Serves both RFC_PARNEG_IND and RFC_ESTABLISH_IND, which relies on the two having the mux in
    // the same place.
    auto dlc_ind = [](uint16_t type, uint8_t mux) {
        auto *p = static_cast<RFC_PARNEG_IND_T *>(sched_zalloc(sizeof(RFC_PARNEG_IND_T)));
        p->type = type;
        p->mux = mux;
        return p;
    };
    // Of the seven messages four belong to the phone: this one and its start by address, the two
    // with mux 7 through the connection record. They are mixed with the others, so the check also
    // covers the order of what stays.
    save(L2CAP_PRIM, l2ca_ind(kPhone, 0x40));
    save(L2CAP_PRIM, l2ca_ind(kOther, 0x41));
    save(RFCOMM_PRIM, start_ind(kPhone));
    save(RFCOMM_PRIM, dlc_ind(RFC_PARNEG_IND, 7));
    save(RFCOMM_PRIM, dlc_ind(RFC_ESTABLISH_IND, 8));
    save(RFCOMM_PRIM, dlc_ind(RFC_ESTABLISH_IND, 7));
    save(RFCOMM_PRIM, start_ind(kOther));
    cmPurgeSavedIndications(cmData, &kPhone);
    // left: the other device's L2CAP indication, the establish on mux 8 and
    // the other device's start
    EXPECT_EQ(saved(), (std::vector<std::string>{"5:5:0", "6:14:0", "6:7:0"}));
}

}  // namespace
