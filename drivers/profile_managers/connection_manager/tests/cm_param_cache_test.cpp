// Parameter cache: reuse, growth and which entry a full cache gives up.
#include <gtest/gtest.h>

#include "cm_param_cache.h"

namespace {

// Fills the parameter cache with numbered devices and checks which ones can still be found.
// Entries carry a sequence number that is renewed on each store, and a full cache uses it to
// choose the entry to replace. The tests set the starting number themselves to reach the wrap
// quickly.
BdAddr device(uint32_t n) { return BdAddr{0x100000u + n, 0x42, 0x0002}; }

class ParamCache : public ::testing::Test {
protected:
    // The rest of dm_ is zeroed, but 0 is a number the sequence skips, so counting starts at 1.
    void SetUp() override { dm_.cache_sequence = 1; }
    void TearDown() override {
        while (dm_.cache != nullptr) {
            CmCacheBlock *b = dm_.cache;
            // The next pointer has to be read before the block is freed.
            dm_.cache = b->next;
            pfree(b);
        }
    }
    void store(uint32_t n, uint16_t clock = 0) {
        BdAddr a = device(n);
        cm_param_cache_store(&dm_, &a, clock, 0, 1);
    }
    bool known(uint32_t n) {
        BdAddr a = device(n);
        return cm_param_cache_find(&dm_, &a) != nullptr;
    }
    CmDmVar dm_{};
};

TEST_F(ParamCache, an_address_keeps_one_entry_and_blocks_are_added_ten_entries_at_a_time) {
    store(1, 0x1111);
    store(1, 0x2222);
    ASSERT_EQ(dm_.cache_blocks, 1u);
    BdAddr a = device(1);
    EXPECT_EQ(cm_param_cache_find(&dm_, &a)->clock_offset, 0x2222);
    // Device 1 holds one slot, devices 2 to 10 fill the first block and device 11 opens the
    // second. Had the repeated store taken a slot of its own, device 10 would have opened it.
    for (uint32_t n = 2; n <= 11; n++) store(n);
    EXPECT_EQ(dm_.cache_blocks, 2u);
    for (uint32_t n = 1; n <= 11; n++) EXPECT_TRUE(known(n)) << n;
}

TEST_F(ParamCache, a_full_cache_gives_up_its_oldest_entry) {
    // A hundred devices at ten to a block fill ten blocks, the most the cache may have.
    for (uint32_t n = 1; n <= 100; n++) store(n);
    ASSERT_EQ(dm_.cache_blocks, CM_CACHE_MAX_BLOCKS);
    store(1);  // device 1 is now the newest, device 2 the oldest
    store(101);
    EXPECT_TRUE(known(101));
    EXPECT_FALSE(known(2));
    for (uint32_t n : {1u, 3u, 50u, 100u}) EXPECT_TRUE(known(n)) << n;
    EXPECT_EQ(dm_.cache_blocks, CM_CACHE_MAX_BLOCKS);
}

TEST_F(ParamCache, the_oldest_entry_is_found_across_the_sequence_wrap) {
    dm_.cache_sequence = 0xFFFF - 50;
    // Devices 1..51 get 0xFFCD..0xFFFF, devices 52..100 get 1..49: the
    // smallest numbers are the newest entries.
    for (uint32_t n = 1; n <= 100; n++) store(n);
    // Device 101 gets number 50. Picking the plain smallest number would drop device 52, which
    // holds 1; the oldest is device 1 with 0xFFCD.
    store(101);
    EXPECT_TRUE(known(101));
    EXPECT_FALSE(known(1));
    EXPECT_TRUE(known(52));
    store(102);
    EXPECT_FALSE(known(2));
    EXPECT_TRUE(known(53));
}

TEST_F(ParamCache, the_sequence_runs_from_1_to_ffff_and_skips_0) {
    dm_.cache_sequence = 0xFFFF;
    store(1);
    store(2);
    BdAddr a = device(1), b = device(2);
    EXPECT_EQ(cm_param_cache_find(&dm_, &a)->sequence, 0xFFFF);
    EXPECT_EQ(cm_param_cache_find(&dm_, &b)->sequence, 1);
}

}  // namespace
