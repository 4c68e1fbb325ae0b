// Scheduler costs against a plain mutex-and-condition-variable queue.
// One line per figure: value, reference value and their ratio.

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "scheduler.h"
#include "scheduler_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives fractional nanoseconds, so dividing by the round count keeps the part below one
// nanosecond.
double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The reference: a deque behind one mutex and one condition variable.
struct CvQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<void *> items;
    // Guarded by mutex like items; wait_pop reads both in its wait condition.
    bool stop = false;

    void push(void *item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(item);
        cv.notify_one();
    }
    // Never blocks: an empty queue gives false and leaves *item as it was.
    bool try_pop(void **item) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty()) {
            return false;
        }
        *item = items.front();
        items.pop_front();
        return true;
    }
    // Returns false only once stop is set and the queue is drained; items pushed before the stop
    // are still handed out.
    bool wait_pop(void **item) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before sleeping and after each wake-up, so a push that came
        // first is not missed and a spurious wake-up does no harm.
        cv.wait(lock, [this] { return stop || !items.empty(); });
        if (items.empty()) {
            return false;
        }
        *item = items.front();
        items.pop_front();
        return true;
    }
};

// Rewritten by each registration, so the benchmarks can share it as they run one after another.
uint16_t g_queue = SCHED_INVALID_QUEUE;
std::atomic<uint64_t> g_handled{0};
std::atomic<int64_t> g_latency_ns_sum{0};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The payload is not a pointer but the posting time in nanoseconds, so the latency is now minus
// payload. A zero payload is counted without a latency.
void bench_handler(void **) {
    void *payload = nullptr;
    if (sched_fetch(g_queue, nullptr, &payload)) {
        int64_t posted = reinterpret_cast<intptr_t>(payload);
        if (posted != 0) {
            g_latency_ns_sum.fetch_add(now_ns() - posted, std::memory_order_relaxed);
        }
        // Comes after the latency is added: the release pairs with the poster's acquire, so a
        // poster that sees the count also sees the sum.
        g_handled.fetch_add(1, std::memory_order_release);
    }
}

void register_bench_task(Scheduler *s) {
    sched_register_task(&g_queue, nullptr, nullptr, bench_handler, s, 0);
}

// On one thread nothing else looks: the handler only takes its message, as
// the reference only pops.
void fetch_handler(void **) {
    sched_fetch(g_queue, nullptr, nullptr);
}

void register_fetch_task(Scheduler *s) {
    sched_register_task(&g_queue, nullptr, nullptr, fetch_handler, s, 0);
}

void print_figure(const char *name, double value, double reference) {
    printf("bench_scheduler %s: %.1f ns, mutex+condvar queue %.1f ns, ratio %.2f\n", name, value,
           reference, value / reference);
}

// The machine is shared: each side is measured in turns, best of several.
constexpr int kTurns = 7;

void post_to_handler_one_thread() {
    constexpr int kRounds = 200000;
    // One second per message, a starting value that the first measured turn is expected to
    // undercut.
    double sched_ns = 1e9, ref_ns = 1e9;
    for (int turn = 0; turn < kTurns; ++turn) {
        Scheduler *s = sched_init_with_tasks(0, register_fetch_task);
        // The first step also runs the inits, so it is kept out of the timed part.
        sched_step(s);
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            sched_post(g_queue, CM_PRIM, nullptr);
            // One pass delivers the one message just posted, so the queue never grows during the
            // run.
            sched_step(s);
        }
        sched_ns = std::min(sched_ns, ns_since(start) / kRounds);
        free_sched(s);

        CvQueue q;
        void *item = nullptr;
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            q.push(nullptr);
            q.try_pop(&item);
        }
        ref_ns = std::min(ref_ns, ns_since(start) / kRounds);
    }
    print_figure("post_to_handler_one_thread", sched_ns, ref_ns);
}

// One message in flight: the consumer is usually asleep when it arrives.
void post_to_handler_across_threads() {
    constexpr int kRounds = 20000;
    Scheduler *s = sched_init_with_tasks(0, register_bench_task);
    g_handled = 0;
    g_latency_ns_sum = 0;
    // sched returns only after running is cleared below, which is what lets the join finish.
    std::thread loop([s] { sched(s); });
    for (int i = 0; i < kRounds; ++i) {
        sched_post(g_queue, CM_PRIM, reinterpret_cast<void *>(static_cast<intptr_t>(now_ns())));
        // Spins until this message is handled before posting the next. This keeps one message in
        // flight, so the sum holds wake-up latency and no queueing delay.
        while (g_handled.load(std::memory_order_acquire) != static_cast<uint64_t>(i + 1)) {
        }
    }
    double sched_ns = static_cast<double>(g_latency_ns_sum.load()) / kRounds;
    // The loop may be asleep on cond, so clearing the flag has to come with a signal. Holding the
    // mutex for both keeps the change from slipping in between a check made under the mutex and
    // the sleep.
    pthread_mutex_lock(&s->mutex);
    s->running.store(0);
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    // The thread still uses the instance until it has ended, so the join must come before
    // free_sched.
    loop.join();
    free_sched(s);

    CvQueue q;
    std::atomic<uint64_t> handled{0};
    std::atomic<int64_t> latency_sum{0};
    std::thread consumer([&] {
        void *item = nullptr;
        while (q.wait_pop(&item)) {
            latency_sum.fetch_add(now_ns() - reinterpret_cast<intptr_t>(item),
                                  std::memory_order_relaxed);
            handled.fetch_add(1, std::memory_order_release);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        q.push(reinterpret_cast<void *>(static_cast<intptr_t>(now_ns())));
        while (handled.load(std::memory_order_acquire) != static_cast<uint64_t>(i + 1)) {
        }
    }
    {
        // Set under the lock for the same reason as running above: the consumer cannot miss it
        // between its check and its wait.
        std::lock_guard<std::mutex> lock(q.mutex);
        q.stop = true;
        q.cv.notify_one();
    }
    consumer.join();
    double ref_ns = static_cast<double>(latency_sum.load()) / kRounds;
    print_figure("post_to_handler_across_threads", sched_ns, ref_ns);
}

void ignore_timer(uint16_t, void *) {}

// Arming one event while `pending` others wait, next to a plain queue's push
// with as many items queued.
void timer_arm_with_pending(int pending, const char *name) {
    constexpr int kRounds = 20000;
    // In microseconds, so delays fall between 1,500,000,000 and 3,000,000,000, which is 25 to 50
    // minutes, and still fit 32 bits.
    constexpr uint32_t kFarUs = 3000000000u;  // never due during the run
    // The fixed seed gives the same delays on each run, so figures can be compared.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> delay(kFarUs / 2, kFarUs);

    Scheduler *s = sched_init_with_tasks(0, register_bench_task);
    for (int i = 0; i < pending; ++i) {
        sched_timer_add(delay(rng), ignore_timer, 0, nullptr);
    }
    CvQueue q;
    for (int i = 0; i < pending; ++i) {
        q.push(nullptr);
    }
    double sched_ns = 1e9, ref_ns = 1e9;
    for (int turn = 0; turn < kTurns; ++turn) {
        double total = 0;
        for (int i = 0; i < kRounds; ++i) {
            // Drawn before the clock starts, so the random generator is not part of the figure.
            uint32_t d = delay(rng);
            auto start = Clock::now();
            TimerId id = sched_timer_add(d, ignore_timer, 0, nullptr);
            total += ns_since(start);
            // Untimed, and it brings the count back to `pending`, so each arming meets a heap of
            // the same size.
            sched_timer_cancel(id, nullptr, nullptr);
        }
        sched_ns = std::min(sched_ns, total / kRounds);

        total = 0;
        void *item = nullptr;
        for (int i = 0; i < kRounds; ++i) {
            auto start = Clock::now();
            q.push(nullptr);
            total += ns_since(start);
            q.try_pop(&item);
        }
        ref_ns = std::min(ref_ns, total / kRounds);
    }
    // Drops the events still waiting before the instance itself is freed.
    deinit_sched(s);
    free_sched(s);
    print_figure(name, sched_ns, ref_ns);
}

}  // namespace

int main() {
    post_to_handler_one_thread();
    post_to_handler_across_threads();
    timer_arm_with_pending(1000, "timer_arm_with_1000_pending");
    // A hundred times more events than the line before: with a logarithmic heap the cost should
    // grow far less than that.
    timer_arm_with_pending(100000, "timer_arm_with_100000_pending");
    return 0;
}
