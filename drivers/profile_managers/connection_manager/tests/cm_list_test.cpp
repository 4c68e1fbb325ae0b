// Owned-data lists: append, reach by index, remove, find and free.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>

#include "cm_list.h"
#include "scheduler.h"

namespace {

// Checks the owned-data list against a running count of scheduler blocks. The fixture clears the
// count and hooks the allocator before a test, so the blocks made by key_block are counted from
// zero and a test can end by asking for zero again.
std::atomic<int32_t> g_live{0};
void count_blocks(int32_t delta) { g_live += delta; }

class CmnList : public ::testing::Test {
protected:
    void SetUp() override {
        g_live = 0;
        sched_set_alloc_hook(count_blocks);
    }
    void TearDown() override { sched_set_alloc_hook(nullptr); }
};

// The key sits in the first halfword, where cmnListCompareU16 looks, and the four bytes match the
// length handed to cmnListAppend.
uint16_t *key_block(uint16_t key) {
    auto *p = static_cast<uint16_t *>(sched_alloc(4));
    p[0] = key;
    p[1] = 0;
    return p;
}

// Returning 0 ends the walk: with keys 1 to 4 the counter stops at 2.
int stop_at_two(void *data, uint16_t, void *arg) {
    auto *seen = static_cast<int *>(arg);
    (*seen)++;
    return *static_cast<uint16_t *>(data) == 2 ? 0 : 1;
}

TEST_F(CmnList, append_remove_find_and_free_leave_no_block) {
    CmnListNode *list = nullptr;
    for (uint16_t k = 1; k <= 4; k++) {
        list = cmnListAppend(list, key_block(k), 4);
    }
    ASSERT_EQ(cmnListCount(list), 4);
    uint16_t length = 0;
    EXPECT_EQ(*static_cast<uint16_t *>(cmnListGetData(list, 3, &length)), 4);
    EXPECT_EQ(length, 4);
    // Index 4 is one past the last of four entries, and the length left at 4 by the call before
    // must be overwritten with 0.
    EXPECT_EQ(cmnListGetData(list, 4, &length), nullptr);
    EXPECT_EQ(length, 0);

    int seen = 0;
    cmnListForEach(list, stop_at_two, &seen);
    EXPECT_EQ(seen, 2);

    list = cmnListRemoveAt(list, 0);  // the head
    ASSERT_EQ(cmnListCount(list), 3);
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_EQ(*static_cast<uint16_t *>(list->data), 2);
    list = cmnListRemoveAt(list, 2);  // the tail
    EXPECT_EQ(list->next->next, nullptr);

    uint16_t key = 3;
    void *three = cmnListFind(list, &key, cmnListCompareU16);
    ASSERT_NE(three, nullptr);
    // Removal goes by the data pointer that the find returned, not by key; only key 2 is left.
    list = cmnListRemoveData(list, three);
    EXPECT_EQ(cmnListCount(list), 1);
    EXPECT_EQ(cmnListFind(list, &key, cmnListCompareU16), nullptr);

    // The block of key 2 is replaced here, so the final count reaches zero only if the list
    // releases it.
    EXPECT_TRUE(cmnListSetData(list, 0, key_block(9), 4));
    EXPECT_FALSE(cmnListSetData(list, 1, nullptr, 0));
    EXPECT_EQ(*static_cast<uint16_t *>(cmnListGetData(list, 0, nullptr)), 9);

    cmnListFree(&list, cmnListFreeData);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(g_live.load(), 0);
}

TEST_F(CmnList, compare_u16_orders_on_the_leading_key) {
    uint16_t a[2] = {5, 0};
    uint16_t b = 7;
    EXPECT_EQ(cmnListCompareU16(a, &b), -1);
    b = 5;
    EXPECT_EQ(cmnListCompareU16(a, &b), 0);
    b = 4;
    EXPECT_EQ(cmnListCompareU16(a, &b), 1);
}

}  // namespace
