// The scheduler loop on its own thread, fed from other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "scheduler.h"
#include "scheduler_internal.h"

namespace {

using namespace std::chrono_literals;

// Filled through register_one_task while SetUp builds the scheduler, before the loop thread or a
// producer exists, so those threads read it without a lock.
uint16_t g_queue = SCHED_INVALID_QUEUE;

// Guards the results below, which callbacks on the loop thread write and the test thread reads.
// Each callback changes its value under this lock and then notifies, so a waiter cannot miss the
// change.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_init_done = false;
uint32_t g_handled = 0;
std::vector<std::vector<uint32_t>> g_seen;  // per producer, sequence numbers in arrival order
uint32_t g_timers_fired = 0;
uint32_t g_bg_runs = 0;

// A payload is a number, not a pointer: the producer sits above bit 24, the sequence number below.
// Producer 3 with sequence 5 travels as 0x3000005. Sequence numbers must stay under 2^24 or they
// spill into the producer.
constexpr uintptr_t kProducerShift = 24;

void task_init(void **) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_init_done = true;
    g_cv.notify_all();
}

void task_handler(void **) {
    void *payload = nullptr;
    if (!sched_fetch(g_queue, nullptr, &payload)) {
        return;
    }
    auto tag = reinterpret_cast<uintptr_t>(payload);
    std::lock_guard<std::mutex> lock(g_mutex);
    uintptr_t producer = tag >> kProducerShift;
    // g_seen is empty in tests that post a null payload, so such a message is counted but not
    // stored.
    if (producer < g_seen.size()) {
        g_seen[producer].push_back(static_cast<uint32_t>(tag & ((1u << kProducerShift) - 1)));
    }
    ++g_handled;
    g_cv.notify_all();
}

void register_one_task(Scheduler *s) {
    sched_register_task(&g_queue, nullptr, task_init, task_handler, s, 0);
}

void on_timer(uint16_t, void *) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_timers_fired;
    g_cv.notify_all();
}

void on_bg_int() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_bg_runs;
    g_cv.notify_all();
}

class SchedulerThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_init_done = false;
        g_handled = 0;
        g_seen.clear();
        g_timers_fired = 0;
        g_bg_runs = 0;
        s_ = sched_init_with_tasks(0, register_one_task);
        // Started only after the task is registered. SetUp then waits for task_init, so each test
        // begins with a loop known to be running.
        loop_ = std::thread([this] { sched(s_); });
        std::unique_lock<std::mutex> lock(g_mutex);
        ASSERT_TRUE(g_cv.wait_for(lock, 5s, [] { return g_init_done; }));
    }
    void TearDown() override {
        // Clearing the flag and signalling under the scheduler's own mutex keeps the wake-up from
        // falling between a check of the flag and a wait made under that mutex.
        pthread_mutex_lock(&s_->mutex);
        s_->running.store(0);
        pthread_cond_signal(&s_->cond);
        pthread_mutex_unlock(&s_->mutex);
        // The loop thread uses s_, so it must be gone before the scheduler is torn down and freed.
        loop_.join();
        deinit_sched(s_);
        free_sched(s_);
    }
    // Lets the loop reach its wait with nothing pending.
    static void let_loop_sleep() { std::this_thread::sleep_for(20ms); }

    // The predicate runs with g_mutex held, so it may read the results directly but must not lock
    // again. It is tested before waiting, so an event that has already happened counts.
    template <typename Pred>
    static bool wait_until(Pred pred) {
        std::unique_lock<std::mutex> lock(g_mutex);
        return g_cv.wait_for(lock, 10s, pred);
    }

    Scheduler *s_ = nullptr;
    std::thread loop_;
};

TEST_F(SchedulerThreadsTest, post_from_another_thread_wakes_a_loop_waiting_without_limit) {
    let_loop_sleep();
    std::thread([] { sched_post(g_queue, CM_PRIM, nullptr); }).join();
    EXPECT_TRUE(wait_until([] { return g_handled == 1; }));
}

TEST_F(SchedulerThreadsTest, timer_armed_from_another_thread_fires_on_the_loop) {
    let_loop_sleep();
    std::thread([] { sched_timer_add(2000, on_timer, 0, nullptr); }).join();
    EXPECT_TRUE(wait_until([] { return g_timers_fired == 1; }));
}

TEST_F(SchedulerThreadsTest, background_interrupt_trigger_wakes_the_loop) {
    ASSERT_TRUE(register_bg_int(1, on_bg_int));
    let_loop_sleep();
    std::thread([] { sched_trigger_bg_int1(); }).join();
    EXPECT_TRUE(wait_until([] { return g_bg_runs == 1; }));
}

TEST_F(SchedulerThreadsTest, many_producers_lose_and_duplicate_nothing) {
    constexpr uint32_t kProducers = 8;
    constexpr uint32_t kPerProducer = 5000;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Sized before a producer starts, because the handler drops the sequence number of a
        // producer beyond the end.
        g_seen.assign(kProducers, {});
    }
    std::vector<std::thread> producers;
    for (uintptr_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (uintptr_t i = 0; i < kPerProducer; ++i) {
                sched_post(g_queue, SPP_PRIM, reinterpret_cast<void *>((p << kProducerShift) | i));
                // True for i = 0, 64, ... 4992, so each producer arms 79 timers among its 5000
                // posts.
                if (i % 64 == 0) {
                    sched_timer_add(1, on_timer, 0, nullptr);  // timers interleave with posts
                }
            }
        });
    }
    for (std::thread &t : producers) {
        t.join();
    }
    ASSERT_TRUE(wait_until([] { return g_handled == kProducers * kPerProducer; }));
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uint32_t p = 0; p < kProducers; ++p) {
        // The total of 40000 could hide one lost message behind one duplicate, so each producer is
        // checked alone. The size check also keeps the indexing below in range.
        ASSERT_EQ(g_seen[p].size(), kPerProducer) << "producer " << p;
        for (uint32_t i = 0; i < kPerProducer; ++i) {
            ASSERT_EQ(g_seen[p][i], i) << "producer " << p << " out of order or duplicated";
        }
    }
}

}  // namespace
