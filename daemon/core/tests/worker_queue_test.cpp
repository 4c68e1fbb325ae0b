// Phone-book and SBC worker queues: registration, refusal, order, bursts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "worker_queue.h"

using namespace std::chrono_literals;

namespace {

using Item = std::tuple<TrelkMsgWord, TrelkMsgWord, TrelkMsgWord>;

// What the handlers saw, in handling order.
struct Seen {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Item> items;

    // The defaulted words let one-word phone-book messages and three-word SBC items share the same
    // record: message 7 is stored as {7, 0, 0}.
    void add(TrelkMsgWord a, TrelkMsgWord b = 0, TrelkMsgWord c = 0) {
        std::lock_guard<std::mutex> guard(mutex);
        items.emplace_back(a, b, c);
        cond.notify_all();
    }
    // Returns false when the limit passes first. The predicate accepts more than count items, so a
    // surplus shows up only in the caller's comparison of what take() returns.
    bool wait_count(size_t count, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return items.size() >= count; });
    }
    // Moving out of the vector leaves it empty, so each call also starts a new recording; SetUp
    // uses that to drop leftovers of an earlier test.
    std::vector<Item> take() {
        std::lock_guard<std::mutex> guard(mutex);
        return std::move(items);
    }
};

Seen g_seen;
int32_t g_recording_index = -1;

void record_message(TrelkMsgWord message) { g_seen.add(message); }
void record_sbc(TrelkMsgWord a, TrelkMsgWord b, TrelkMsgWord c) { g_seen.add(a, b, c); }

// Holds the reader in its handler until released.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cond;
bool g_gate_open = false;
std::atomic<bool> g_gate_entered{false};
// Announces itself before it blocks, so a test can tell that the reader is inside the handler. The
// 10 s limit keeps a failed test from holding the reader for good, and the message is recorded
// only after the wait.
void gated_message(TrelkMsgWord message) {
    g_gate_entered = true;
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_cond.wait_for(lock, 10s, [] { return g_gate_open; });
    g_seen.add(message);
}
int32_t g_gated_index = -1;

class WorkerQueueTest : public ::testing::Test {
protected:
    // The once flag matters when the suite is set up again in one process: a second pass would
    // take two more of the fifty handler slots and change the indexes.
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            trelk_phonebook_init_msg();
            trelk_sbc_init_msg();
            g_recording_index = trelk_phonebook_queue_init(record_message);
            g_gated_index = trelk_phonebook_queue_init(gated_message);
        });
    }
    void SetUp() override {
        ASSERT_GE(g_recording_index, 0);
        g_seen.take();
        trelk_sbc_set_handler(record_sbc);
    }
};

// Fills the table for the rest of the process, as nothing here gives a slot back. The other tests
// therefore post only to the two indexes registered during suite set-up.
TEST_F(WorkerQueueTest, fifty_handlers_fit_and_the_fifty_first_is_refused) {
    std::set<int32_t> indexes = {g_recording_index, g_gated_index};
    // A slot registered empty is the first to be reused, and refuses messages meanwhile.
    int32_t empty = trelk_phonebook_queue_init(nullptr);
    ASSERT_GE(empty, 0);
    EXPECT_EQ(trelk_phonebook_put_message(empty, 1), -1);
    EXPECT_EQ(trelk_phonebook_queue_init(record_message), empty);
    indexes.insert(empty);
    // Three indexes are already in the set, so 47 more registrations succeed and the 48th returns
    // -1. The bound of 60 ends the loop even if no refusal comes.
    for (int i = 0; i < 60; ++i) {
        int32_t index = trelk_phonebook_queue_init(record_message);
        if (index < 0) {
            break;
        }
        EXPECT_TRUE(indexes.insert(index).second) << "index handed out twice: " << index;
    }
    EXPECT_EQ(indexes.size(), 50u);
    EXPECT_EQ(*indexes.begin(), 0);
    EXPECT_EQ(*indexes.rbegin(), 49);
    EXPECT_EQ(trelk_phonebook_queue_init(record_message), -1);
}

TEST_F(WorkerQueueTest, messages_to_bad_indexes_are_refused_and_not_queued) {
    // The values lie on both sides of the valid range 0 to 49, with -1 and 50 directly at its
    // edges.
    for (int32_t index : {-1, -50, 50, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(trelk_phonebook_put_message(index, 0xBAD), -1);
    }
    // A valid message follows the refused ones. Had an 0xBAD been queued, it would have been
    // handled ahead of the 7 and spoilt the exact comparison.
    ASSERT_EQ(trelk_phonebook_put_message(g_recording_index, 7), 0);
    ASSERT_TRUE(g_seen.wait_count(1));
    EXPECT_EQ(g_seen.take(), (std::vector<Item>{{7, 0, 0}}));
}

TEST_F(WorkerQueueTest, item_posted_while_the_reader_is_busy_is_handled_next) {
    {
        std::lock_guard<std::mutex> guard(g_gate_mutex);
        g_gate_open = false;
    }
    g_gate_entered = false;
    ASSERT_EQ(trelk_phonebook_put_message(g_gated_index, 1), 0);
    // Posting the second message before the reader has entered the handler would not prove
    // anything about a busy reader.
    while (!g_gate_entered) {
        std::this_thread::yield();
    }
    ASSERT_EQ(trelk_phonebook_put_message(g_recording_index, 2), 0);
    {
        std::lock_guard<std::mutex> guard(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cond.notify_all();
    ASSERT_TRUE(g_seen.wait_count(2));
    // Message 1 is recorded only after the gate opens, so this order also shows that message 2 did
    // not overtake it through its different handler.
    EXPECT_EQ(g_seen.take(), (std::vector<Item>{{1, 0, 0}, {2, 0, 0}}));
}

// Producers post buffers and filter instances through the words.
TEST_F(WorkerQueueTest, pointers_posted_as_message_words_arrive_whole) {
    // Static storage keeps the address valid whenever the reader runs. The all-ones word beside it
    // would come out changed if any step narrowed the words.
    static char buffer[16];
    const TrelkMsgWord pointer = reinterpret_cast<TrelkMsgWord>(&buffer[3]);
    const TrelkMsgWord widest = ~static_cast<TrelkMsgWord>(0);
    ASSERT_EQ(trelk_phonebook_put_message(g_recording_index, pointer), 0);
    ASSERT_TRUE(g_seen.wait_count(1));  // two readers: keep the order fixed
    ASSERT_EQ(trelk_sbc_put_message(pointer, widest, pointer + 1), 0);
    ASSERT_TRUE(g_seen.wait_count(2));
    EXPECT_EQ(g_seen.take(), (std::vector<Item>{{pointer, 0, 0}, {pointer, widest, pointer + 1}}));
}

// 10,000 items from four producers: each handled once, in order per producer.
TEST_F(WorkerQueueTest, burst_from_several_threads_is_handled_once_each_in_producer_order) {
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kPerProducer = 2500;
    for (bool sbc : {false, true}) {
        SCOPED_TRACE(sbc ? "sbc" : "phonebook");
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < kProducers; ++p) {
            producers.emplace_back([p, sbc] {
                for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
                    // The SBC item carries the producer, the sequence number and their XOR as a
                    // check word. The phone-book item packs both into one word: producer 2 with
                    // sequence 5 is 0x20005, and 2499 still fits the lower 16 bits.
                    int32_t rc = sbc ? trelk_sbc_put_message(p, seq, p ^ seq)
                                     : trelk_phonebook_put_message(g_recording_index, p << 16 | seq);
                    // A failed assertion here leaves only this producer's lambda; the missing
                    // items then make wait_count fail in the test body.
                    ASSERT_EQ(rc, 0);
                }
            });
        }
        for (auto &t : producers) {
            t.join();
        }
        ASSERT_TRUE(g_seen.wait_count(kProducers * kPerProducer));
        auto seen = g_seen.take();
        ASSERT_EQ(seen.size(), kProducers * kPerProducer);
        // Holds the sequence number expected next from each producer. A lost, repeated or
        // reordered item breaks the match, while producers may interleave freely.
        std::vector<TrelkMsgWord> next(kProducers, 0);
        for (auto [a, b, c] : seen) {
            TrelkMsgWord producer = sbc ? a : a >> 16;
            TrelkMsgWord seq = sbc ? b : a & 0xFFFF;
            ASSERT_LT(producer, kProducers);
            ASSERT_EQ(seq, next[producer]) << "producer " << producer;
            if (sbc) {
                // Fails if the words of two different items were mixed into one.
                ASSERT_EQ(c, a ^ b);
            }
            ++next[producer];
        }
    }
}

}  // namespace
