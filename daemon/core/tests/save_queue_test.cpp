// Save queue: postponed messages come back in saving order, ten per chunk.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "save_queue.h"
#include "tests/sched_alloc_count.h"

namespace {

uint16_t g_target = SCHED_INVALID_QUEUE;
std::vector<uintptr_t> g_received;

// One call empties the queue, because the loop fetches until sched_fetch() reports nothing left;
// g_received then holds the messages in the order of delivery.
void target_handler(void **) {
    uint16_t cls = 0;
    void *primitive = nullptr;
    while (sched_fetch(g_target, &cls, &primitive)) {
        EXPECT_EQ(cls, CM_PRIM);
        g_received.push_back(reinterpret_cast<uintptr_t>(primitive));
    }
}

void register_target(Scheduler *s) {
    sched_register_task(&g_target, nullptr, nullptr, target_handler, s, 0);
}

// The number itself is the pointer value. Nothing here dereferences it, so a restored pointer can
// be turned back into its number and compared.
void *msg(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

class SaveQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_received.clear();
        s_ = sched_init_with_tasks(0, register_target);
    }
    void TearDown() override {
        // Messages still queued at the end of a test are taken out while the scheduler exists.
        // Both outputs may be null when the caller just wants the message removed.
        while (cmnRestoreMessage(&queue_, nullptr, nullptr)) {
        }
        deinit_sched(s_);
        free_sched(s_);
    }
    void save(uintptr_t from, uintptr_t to) {
        for (uintptr_t n = from; n <= to; ++n) {
            cmnSaveMessage(&queue_, CM_PRIM, msg(n));
        }
    }
    std::vector<uintptr_t> restore_all() {
        std::vector<uintptr_t> out;
        uint16_t cls = 0;
        void *primitive = nullptr;
        while (cmnRestoreMessage(&queue_, &cls, &primitive)) {
            EXPECT_EQ(cls, CM_PRIM);
            out.push_back(reinterpret_cast<uintptr_t>(primitive));
        }
        return out;
    }
    static std::vector<uintptr_t> range(uintptr_t from, uintptr_t to) {
        std::vector<uintptr_t> v;
        for (uintptr_t n = from; n <= to; ++n) {
            v.push_back(n);
        }
        return v;
    }
    // Walks from the chunk that is restored first to the newest one, so {10, 1} means a full head
    // chunk followed by a chunk with one message.
    std::vector<uint16_t> chunk_counts() const {
        std::vector<uint16_t> counts;
        for (const SaveQueueChunk *c = queue_; c != nullptr; c = c->next) {
            EXPECT_EQ(c->capacity, SAVE_QUEUE_CHUNK_CAPACITY);
            counts.push_back(c->count);
        }
        return counts;
    }
    Scheduler *s_ = nullptr;
    SaveQueueChunk *queue_ = nullptr;
};

TEST_F(SaveQueueTest, eleventh_message_opens_a_second_chunk_and_restores_in_saving_order) {
    SchedAllocCount blocks;
    save(1, 11);
    EXPECT_EQ(chunk_counts(), (std::vector<uint16_t>{10, 1}));
    EXPECT_EQ(restore_all(), range(1, 11));
    EXPECT_EQ(queue_, nullptr);
    EXPECT_EQ(blocks.in_use(), 0);
}

TEST_F(SaveQueueTest, messages_saved_after_a_restore_stay_behind_the_older_ones) {
    save(1, 10);
    uint16_t cls = 0;
    void *primitive = nullptr;
    ASSERT_TRUE(cmnRestoreMessage(&queue_, &cls, &primitive));
    EXPECT_EQ(primitive, msg(1));
    save(11, 12);
    // Restoring message 1 lowers the first chunk from 10 to 9. Message 11 brings it back to 10,
    // and message 12 opens the second chunk.
    EXPECT_EQ(chunk_counts(), (std::vector<uint16_t>{10, 1}));
    EXPECT_EQ(restore_all(), range(2, 12));
}

TEST_F(SaveQueueTest, restore_from_empty_queue_returns_false_and_leaves_outputs) {
    // Both outputs start with recognisable values, so a write by the failing call would show up
    // below.
    uint16_t cls = 77;
    void *primitive = &cls;
    EXPECT_FALSE(cmnRestoreMessage(&queue_, &cls, &primitive));
    EXPECT_EQ(cls, 77);
    EXPECT_EQ(primitive, &cls);
}

TEST_F(SaveQueueTest, repost_sends_everything_newest_first_and_frees_every_chunk) {
    SchedAllocCount blocks;
    // With ten per chunk, 3 messages fit in one chunk and 25 need three (10, 10, 5), so the
    // reversed order must also hold across chunk borders.
    for (uintptr_t total : {3u, 25u}) {
        g_received.clear();
        save(1, total);
        EXPECT_EQ(cmnRepostSavedMessages(&queue_, g_target), total);
        EXPECT_EQ(queue_, nullptr);
        // Reposting puts the messages on the target queue; target_handler sees them when the
        // scheduler runs.
        sched_run_until_idle(s_, 10);
        std::vector<uintptr_t> newest_first = range(1, total);
        std::reverse(newest_first.begin(), newest_first.end());
        EXPECT_EQ(g_received, newest_first) << total << " saved";
    }
    EXPECT_EQ(cmnRepostSavedMessages(&queue_, g_target), 0u);
    EXPECT_EQ(blocks.in_use(), 0);
}

}  // namespace
