// Request builders, the eSCO list helpers and the release of upstream
// primitives' buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>

#include "cm_prim.h"

namespace {

// Net count of pool blocks outstanding: the hook adds the delta it is handed, so an allocation
// raises the count and a free lowers it. Tests compare it with exact numbers to catch a leak or an
// extra free.
std::atomic<int32_t> g_live{0};
void count_blocks(int32_t delta) { g_live += delta; }

class CmLib : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroed before the hook goes in, so each test counts from 0 whatever ran earlier;
        // TearDown removes the hook again.
        g_live = 0;
        sched_set_alloc_hook(count_blocks);
    }
    void TearDown() override { sched_set_alloc_hook(nullptr); }
};

// Of 55 characters 40 survive. The 'y' at index 39 is the last one kept, and a strlen of 40 needs
// the NUL at index 40, so the name field must hold 41 bytes.
TEST_F(CmLib, local_name_keeps_40_characters_and_the_nul) {
    std::string long_name(55, 'x');
    long_name[39] = 'y';
    auto *r = CmSetLocalNameReqBuild(7, long_name.c_str());
    EXPECT_EQ(r->type, CM_SET_LOCAL_NAME_REQ);
    EXPECT_EQ(r->queue, 7);
    EXPECT_EQ(strlen(r->name), 40u);
    EXPECT_EQ(r->name[39], 'y');
    pfree(r);
}

// Zero length with a valid pointer and a non-zero length with a null pointer both end as length 0
// and null data. Otherwise the bytes are copied, which is why the copy is freed separately, before
// the request that points to it.
TEST_F(CmLib, eir_data_of_no_bytes_has_no_buffer) {
    const uint8_t bytes[] = {3, 0x19, 0x00, 0x04};
    auto *none = CmSetEirDataReqBuild(1, 1, 0, bytes);
    EXPECT_EQ(none->length, 0);
    EXPECT_EQ(none->data, nullptr);
    auto *null_buffer = CmSetEirDataReqBuild(1, 1, 4, nullptr);
    EXPECT_EQ(null_buffer->length, 0);
    EXPECT_EQ(null_buffer->data, nullptr);
    auto *some = CmSetEirDataReqBuild(1, 2, 4, bytes);
    ASSERT_NE(some->data, nullptr);
    EXPECT_NE(some->data, bytes);
    EXPECT_EQ(memcmp(some->data, bytes, 4), 0);
    pfree(none);
    pfree(null_buffer);
    pfree(some->data);
    pfree(some);
}

// The word at offset 2 counts 16-bit units, so 9 gives 18 bytes. The builder keeps the caller's
// pointer instead of copying, leaving message and request as two blocks to free.
TEST_F(CmLib, pass_through_length_comes_from_the_length_word) {
    auto *m = static_cast<uint8_t *>(sched_zalloc(18));
    m[2] = 9;
    auto *r = CmHciPassThroughReqBuild(3, m);
    EXPECT_EQ(r->length, 18);
    EXPECT_EQ(r->bytes, m);
    pfree(m);
    pfree(r);
}

TEST_F(CmLib, esco_list_entries_are_20_bytes_in_order) {
    uint8_t *list = nullptr;
    // The stale 7 in used shows that the allocator resets it; size becomes 2 * 20 = 40. Each add
    // then writes at used and advances it by 20.
    uint16_t used = 7, size = 0;
    CmScoParamListAlloc(&list, &used, &size, 2);
    EXPECT_EQ(size, 40);
    EXPECT_EQ(used, 0);
    CmScoParamListAdd(list, &used, 0x0380, 8000, 8000, 13, 0x0060, 2);
    CmScoParamListAdd(list, &used, 0x003F, 8000, 8000, 0xFFFF, 0x0060, 0xFF);
    EXPECT_EQ(used, 40);
    // Copied into a local because the list is a plain byte buffer; the second entry starts at
    // offset 20.
    CmScoParamEntry second;
    memcpy(&second, list + 20, sizeof second);
    EXPECT_EQ(second.packet_types, 0x003F);
    EXPECT_EQ(second.max_latency, 0xFFFF);
    EXPECT_EQ(second.retx_effort, 0xFF);
    auto *r = CmScoConnectReqBuild(4, 255, 1, list, used, 2, 3);
    EXPECT_EQ(r->param_list_size, 40);
    pfree(r->param_list);
    pfree(r);
}

// The class argument decides whether the carried buffer is released, and the primitive itself
// stays with the caller. Here the count goes 2, still 2 after DM_PRIM, then 1 after CM_PRIM, and
// the last block is freed by hand.
TEST_F(CmLib, free_upstream_releases_carried_buffers_only_for_class_260) {
    auto data_ind = [] {
        auto *p = static_cast<CM_DATA_IND_T *>(sched_zalloc(sizeof(CM_DATA_IND_T)));
        p->type = CM_DATA_IND;
        p->payload = static_cast<uint8_t *>(sched_alloc(16));
        return p;
    };
    CM_DATA_IND_T *other = data_ind();
    CmFreeUpstreamPrimitive(DM_PRIM, other);
    EXPECT_NE(other->payload, nullptr);
    EXPECT_EQ(g_live.load(), 2);
    CmFreeUpstreamPrimitive(CM_PRIM, other);
    EXPECT_EQ(g_live.load(), 1);
    pfree(other);

    // every buffer-carrying answer type gives its buffer back
    struct Carrier {
        uint16_t type;
        size_t pointer_offset;
    };
    const Carrier kCarriers[] = {
        {CM_HCI_PASSTHROUGH_CFM, offsetof(CM_BYTES_CFM_T, bytes)},
        {CM_VENDOR_CHANNEL_CFM, offsetof(CM_BYTES_CFM_T, bytes)},
        {CM_SERVICE_REGISTERED_IND, offsetof(CM_SERVICE_REGISTERED_IND_T, services)},
        {CM_SDC_SERVICE_SEARCH_CFM, offsetof(CM_SDC_SERVICE_SEARCH_CFM_T, handles)},
        {CM_SDC_ATTRIBUTE_CFM, offsetof(CM_SDC_ATTRIBUTE_CFM_T, attributes)},
        {CM_SDC_SEARCH_IND, offsetof(CM_SDC_SEARCH_IND_T, handles)},
        {CM_SDC_UUID128_SEARCH_IND, offsetof(CM_SDC_UUID128_SEARCH_IND_T, handles)},
        {CM_L2CA_CONNECTIONLESS_DATA_IND, offsetof(CM_L2CA_DATA_IND_T, payload)},
        {CM_L2CA_DATA_IND, offsetof(CM_L2CA_DATA_IND_T, payload)},
        {CM_DATA_IND, offsetof(CM_DATA_IND_T, payload)},
        {CM_BNEP_EXTENDED_DATA_IND, offsetof(CM_BNEP_EXTENDED_DATA_IND_T, data)},
        {CM_INQUIRY_RESULT_IND, offsetof(CM_INQUIRY_RESULT_IND_T, eir)},
    };
    for (const Carrier &c : kCarriers) {
        SCOPED_TRACE(c.type);
        // One zeroed 64-byte block stands in for each record type, so it must stay larger than the
        // highest pointer offset plus a pointer. Type and pointer are written by offset; length
        // fields stay 0, so the release may not depend on them.
        auto *rec = static_cast<uint8_t *>(sched_zalloc(64));
        memcpy(rec, &c.type, 2);
        void *buffer = sched_alloc(8);
        memcpy(rec + c.pointer_offset, &buffer, sizeof buffer);
        EXPECT_EQ(g_live.load(), 2);
        CmFreeUpstreamPrimitive(CM_PRIM, rec);
        EXPECT_EQ(g_live.load(), 1);
        pfree(rec);
        EXPECT_EQ(g_live.load(), 0);
    }
}

TEST_F(CmLib, result_folds) {
    struct Fold {
        uint8_t status, usual, iac;
    };
    // The two folds differ for 0x02 (31 against 28) and 0x07 (31 against 33); the other rows
    // agree. Merging the functions would break those two.
    const Fold kFolds[] = {{0x00, 0, 0},   {0x0C, 20, 20}, {0x21, 20, 20}, {0x24, 20, 20}, {0x03, 30, 30},
                           {0x01, 31, 31}, {0x02, 31, 28}, {0x07, 31, 33}, {0x05, 31, 31}, {0x12, 31, 31}};
    for (const Fold &f : kFolds) {
        SCOPED_TRACE(f.status);
        EXPECT_EQ(CmFoldHciStatus(f.status), f.usual);
        EXPECT_EQ(CmFoldIacStatus(f.status), f.iac);
    }
}

}  // namespace
