// Service searches of the device search task through the shared service
// search: what it asks the connection manager, what the requester hears.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_sdc_rfc.h"
#include "sd_rig.h"

namespace {

// The tests play the connection manager: a request brings out a service search request, search_ind
// reports a UUID found, search_cfm ends the search, and close_ind reports the channel closed,
// after which the requester's confirmation is checked.
struct SdServices : ::testing::Test {
    void SetUp() override {
        s = sd_rig_start();
        sd_rig_run(s);
    }
    void TearDown() override { sd_rig_stop(s); }
    void cm_up(void *p) {
        sd_rig_post(CM_PRIM, p);
        sd_rig_run(s);
    }
    // One indication stands for one UUID with all its record handles. They travel in a block of
    // their own, 4 bytes for each handle.
    void search_ind(uint32_t uuid, std::vector<uint32_t> handles) {
        auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(sched_zalloc(sizeof(CM_SDC_SEARCH_IND_T)));
        ind->type = CM_SDC_SEARCH_IND;
        ind->uuid = uuid;
        ind->count = uint16_t(handles.size());
        ind->handles = static_cast<uint32_t *>(sched_alloc(uint32_t(4 * handles.size())));
        memcpy(ind->handles, handles.data(), 4 * handles.size());
        ind->bd_addr = phone;
        cm_up(ind);
    }
    void search_cfm() {
        auto *cfm = static_cast<CM_SDC_SEARCH_CFM_T *>(sched_zalloc(sizeof(CM_SDC_SEARCH_CFM_T)));
        cfm->type = CM_SDC_SEARCH_CFM;
        cfm->bd_addr = phone;
        cm_up(cfm);
    }
    // A result of 0 is a normal close. The address stays zeroed, so the task has to match the
    // close to its running search without it.
    void close_ind(uint16_t result) {
        auto *ind = static_cast<CM_SDC_CLOSE_IND_T *>(sched_zalloc(sizeof(CM_SDC_CLOSE_IND_T)));
        ind->type = CM_SDC_CLOSE_IND;
        ind->result = result;
        cm_up(ind);
    }
    void service_search(std::vector<uint16_t> uuids) {
        auto *r = static_cast<SD_SERVICE_SEARCH_REQ_T *>(sched_zalloc(sizeof(SD_SERVICE_SEARCH_REQ_T)));
        r->type = SD_SERVICE_SEARCH_REQ;
        r->queue = sd_rig_user_a();
        r->bd_addr = phone;
        r->uuid_count = uint16_t(uuids.size());
        r->uuids = static_cast<uint16_t *>(sched_alloc(uint32_t(2 * uuids.size())));
        memcpy(r->uuids, uuids.data(), 2 * uuids.size());
        sd_rig_post(SD_PRIM, r);
        sd_rig_run(s);
    }
    // Looks at the latest request only, since the log keeps those of earlier searches in the same
    // test. The requester gives 16-bit UUIDs, but the connection manager gets them as 32-bit
    // values. Empty when nothing was asked.
    std::vector<uint32_t> searched() {
        auto reqs = sd_rig_at(CM_QUEUE, CM_SDC_RFC_SEARCH_REQ);
        if (reqs.empty()) return {};
        const auto *r = reqs.back()->as<CM_SDC_UUID_SEARCH_REQ_T>();
        const auto *u = static_cast<const uint32_t *>(r->uuids);
        EXPECT_EQ(r->queue, SD_QUEUE);
        EXPECT_TRUE(cmnBdAddrEq(&r->bd_addr, &phone));
        return std::vector<uint32_t>(u, u + r->count);
    }
    Scheduler *s = nullptr;
    BdAddr phone = sd_rig_addr(7);
};

TEST_F(SdServices, a_service_search_reports_each_uuid_found_once_then_confirms) {
    service_search({0x111F, 0x1101});
    EXPECT_EQ(searched(), (std::vector<uint32_t>{0x111F, 0x1101}));
    EXPECT_EQ(g_sd->state, SD_ST_BUSY);
    // Two records for 0x111F still make one found indication, and 0x1101, which gets no indication
    // here, is not mentioned to the requester.
    search_ind(0x111F, {0x00010003, 0x00010004});
    search_cfm();
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_SDC_CLOSE_REQ).size(), 1u);  // no attribute to read
    close_ind(0);
    const uint16_t a = sd_rig_user_a();
    auto found = sd_rig_at(a, SD_SERVICE_FOUND_IND);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->as<SD_SERVICE_FOUND_IND_T>()->uuid16, 0x111Fu);
    auto cfm = sd_rig_at(a, SD_SERVICE_SEARCH_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->as<SD_STATUS_IND_T>()->status, SD_STATUS_OK);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
}

TEST_F(SdServices, a_cancelled_service_search_answers_66_and_a_failed_one_37) {
    service_search({0x111F});
    auto *c = static_cast<SD_QUEUE_ONLY_T *>(sched_zalloc(sizeof(SD_QUEUE_ONLY_T)));
    c->type = SD_CANCEL_SERVICE_SEARCH_REQ;
    c->queue = sd_rig_user_a();
    sd_rig_post(SD_PRIM, c);
    sd_rig_run(s);
    ASSERT_EQ(sd_rig_at(CM_QUEUE, CM_SDC_CANCEL_SEARCH_REQ).size(), 1u);
    // The close carries an error result, but because the requester asked for the cancel, it is
    // told CANCELLED and not FAILED.
    close_ind(60);
    auto cfm = sd_rig_at(sd_rig_user_a(), SD_SERVICE_SEARCH_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->as<SD_STATUS_IND_T>()->status, SD_STATUS_CANCELLED);

    // Starting another search right away also shows that the cancelled one left the task free. The
    // log is not cleared, so the new confirmation is at index 1.
    service_search({0x111F});
    close_ind(22);  // the connection manager found nothing
    cfm = sd_rig_at(sd_rig_user_a(), SD_SERVICE_SEARCH_CFM);
    ASSERT_EQ(cfm.size(), 2u);
    EXPECT_EQ(cfm[1]->as<SD_STATUS_IND_T>()->status, SD_STATUS_FAILED);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
}

TEST_F(SdServices, get_services_sets_the_service_bits_then_reads_the_name) {
    auto *r = static_cast<SD_GET_SERVICES_REQ_T *>(sched_zalloc(sizeof(SD_GET_SERVICES_REQ_T)));
    r->type = SD_GET_SERVICES_REQ;
    r->queue = sd_rig_user_a();
    r->bd_addr = phone;
    sd_rig_post(SD_PRIM, r);
    sd_rig_run(s);
    // The requester names no UUID; the task itself chooses to search for 0x1200.
    EXPECT_EQ(searched(), std::vector<uint32_t>{0x1200});
    search_ind(0x1200, {0x00010009});
    search_cfm();
    close_ind(0);
    // The name is requested once the service search has closed, and the confirmation waits for
    // both. This device had no name before, hence the name-changed flag.
    auto names = sd_rig_at(CM_QUEUE, CM_READ_REMOTE_NAME_REQ);
    ASSERT_EQ(names.size(), 1u);
    sd_rig_name_cfm(phone, 0, "Phone");
    sd_rig_run(s);
    auto cfm = sd_rig_at(sd_rig_user_a(), SD_GET_SERVICES_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    const auto *c = cfm[0]->as<SD_GET_SERVICES_CFM_T>();
    EXPECT_EQ(c->status, SD_STATUS_OK);
    EXPECT_TRUE(c->result_flags & SD_RESULT_NAME_CHANGED);
    const SdDeviceRecord *rec = sd_cache_find(&phone, nullptr);
    ASSERT_NE(rec, nullptr);
    uint32_t word = 0, bit = 0;
    // The position comes from the task's own mapping, so the check doesn't repeat the layout; for
    // 0x1200 it is word 2, bit 0.
    ASSERT_TRUE(sd_service_bit(0x1200, &word, &bit));
    EXPECT_TRUE(rec->services[word] & (1u << bit));
    EXPECT_STREQ(rec->name, "Phone");
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
}

}  // namespace
