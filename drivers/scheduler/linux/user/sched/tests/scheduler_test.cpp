// Scheduler behaviour on one thread with a driven clock.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "scheduler.h"
#include "scheduler_internal.h"

namespace {

// Microseconds. Time stands still unless a test writes here, so due times can be checked to the
// microsecond.
uint64_t g_now_us = 0;
uint64_t driven_clock() {
    return g_now_us;
}

uint16_t g_queue_a = SCHED_INVALID_QUEUE;
uint16_t g_queue_b = SCHED_INVALID_QUEUE;
uint16_t g_queue_lazy = SCHED_INVALID_QUEUE;
uint16_t g_queue_other_sched = SCHED_INVALID_QUEUE;

// What the tasks saw, in order: "a:init", "a:<class>:<payload>", "lazy", ...
std::vector<std::string> g_log;
// The current task index seen inside each init, in call order.
std::vector<uint16_t> g_init_current;

// Adds nothing when the queue is empty. A message of class 4 with payload 1 fetched by a is logged
// as "a:4:1".
void log_fetched(const char *name, QueueId queue) {
    uint16_t cls = 0;
    void *payload = nullptr;
    if (sched_fetch(queue, &cls, &payload)) {
        g_log.push_back(std::string(name) + ":" + std::to_string(cls) + ":" +
                        std::to_string(reinterpret_cast<uintptr_t>(payload)));
    }
}

void a_init(void **instance) {
    g_init_current.push_back(sched_current_task());
    *instance = &g_queue_a;
    g_log.push_back("a:init");
    // A task may post to a higher-index task during its init.
    sched_post(g_queue_b, 7, reinterpret_cast<void *>(70));
}
void a_handler(void **instance) {
    // The pointer stored by a_init must come back here, which shows that init and handler get the
    // same slot.
    EXPECT_EQ(*instance, &g_queue_a);
    log_fetched("a", g_queue_a);
}
void b_init(void **) {
    g_init_current.push_back(sched_current_task());
    g_log.push_back("b:init");
}
void b_handler(void **) {
    log_fetched("b", g_queue_b);
}
// Leaves its message in the queue on purpose, so the task stays ready and is called again.
void lazy_handler(void **) {
    g_log.push_back("lazy");
}
void b_deinit(void **) {
    g_log.push_back("b:deinit");
}

// The second task belongs to scheduler 1. It sits between a and b to show that it takes no index
// on scheduler 0.
void register_test_tasks(Scheduler *s) {
    sched_register_task(&g_queue_a, nullptr, a_init, a_handler, s, 0);
    sched_register_task(&g_queue_other_sched, nullptr, nullptr, lazy_handler, s, 1);
    sched_register_task(&g_queue_b, b_deinit, b_init, b_handler, s, 0);
    sched_register_task(&g_queue_lazy, nullptr, nullptr, lazy_handler, s, 0);
}

std::vector<std::pair<uint16_t, uintptr_t>> g_fired;
void record_timer(uint16_t value, void *pointer) {
    g_fired.emplace_back(value, reinterpret_cast<uintptr_t>(pointer));
}

std::vector<int> g_bg_runs;
void bg_vector1() {
    g_bg_runs.push_back(1);
}
void bg_vector2() {
    g_bg_runs.push_back(2);
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("HEADUNIT_LOG");  // panic lines must reach stderr
        g_now_us = 1000000;
        // Installed before the scheduler is created, so no reading of the real clock can mix with
        // driven times.
        sched_set_clock_source(driven_clock);
        g_log.clear();
        g_init_current.clear();
        g_fired.clear();
        g_bg_runs.clear();
        s_ = sched_init_with_tasks(0, register_test_tasks);
    }
    void TearDown() override {
        deinit_sched(s_);
        free_sched(s_);
        sched_set_clock_source(nullptr);
    }
    // Sets the time first and then steps. The limit of 100 passes ends the test even if some task
    // never goes idle.
    void run_at(uint64_t now_us) {
        g_now_us = now_us;
        sched_run_until_idle(s_, 100);
    }
    Scheduler *s_ = nullptr;
};

TEST_F(SchedulerTest, registration_gives_queue_ids_in_order_per_scheduler_id) {
    EXPECT_EQ(g_queue_a, 0);
    EXPECT_EQ(g_queue_b, 1);
    EXPECT_EQ(g_queue_lazy, 2);
    // The first queue of scheduler 1. Ids are counted per scheduler, so the earlier registration
    // of a does not turn this into 0x1001.
    EXPECT_EQ(g_queue_other_sched, 0x1000);
    EXPECT_EQ(s_->task_count, 3);
    EXPECT_EQ(s_->tasks[1].handler, b_handler);
    EXPECT_EQ(s_->tasks[1].deinit, b_deinit);
    EXPECT_EQ(sched_current_task(), SCHED_NO_TASK);
}

TEST_F(SchedulerTest, inits_run_in_index_order_and_their_posts_wait_in_queues) {
    // Runs the inits and then one pass. The message a_init posts waits until b's own init is done
    // and is handled in that same pass, hence third in the log.
    sched_step(s_);
    EXPECT_EQ(g_init_current, (std::vector<uint16_t>{0, 1}));
    ASSERT_GE(g_log.size(), 3u);
    EXPECT_EQ(g_log[0], "a:init");
    EXPECT_EQ(g_log[1], "b:init");
    EXPECT_EQ(g_log[2], "b:7:70");
    EXPECT_EQ(sched_current_task(), SCHED_NO_TASK);
}

TEST_F(SchedulerTest, handlers_take_messages_in_posting_order) {
    sched_step(s_);
    g_log.clear();
    sched_post(g_queue_a, DM_PRIM, reinterpret_cast<void *>(1));
    sched_post(g_queue_b, CM_PRIM, reinterpret_cast<void *>(2));
    sched_post(g_queue_a, HF_PRIM, reinterpret_cast<void *>(3));
    // A handler takes one message per call, so the first pass logs a:4:1 and b:260:2 and the
    // second a:270:3.
    EXPECT_EQ(sched_run_until_idle(s_, 100), 2u);
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:4:1", "b:260:2", "a:270:3"}));
    EXPECT_EQ(s_->pending_messages.load(), 0u);
}

TEST_F(SchedulerTest, fetch_from_empty_queue_returns_false_and_leaves_outputs) {
    sched_step(s_);
    // Marker values: the failed fetch must leave both outputs untouched.
    uint16_t cls = 99;
    void *payload = &cls;
    // A queue may be fetched only by its own task. The test body runs outside any task, so it
    // poses as task 0; without this the fetch would end in the access violation panic.
    s_->current_task = 0;
    EXPECT_FALSE(sched_fetch(g_queue_a, &cls, &payload));
    s_->current_task = SCHED_NO_TASK;
    EXPECT_EQ(cls, 99);
    EXPECT_EQ(payload, &cls);
}

TEST_F(SchedulerTest, handler_that_does_not_fetch_is_called_every_pass_without_idling) {
    sched_step(s_);
    g_log.clear();
    sched_post(g_queue_lazy, SD_PRIM, nullptr);
    // The message is never taken, so work stays pending and the count of passes is the limit
    // itself.
    EXPECT_EQ(sched_run_until_idle(s_, 5), 5u);
    EXPECT_EQ(g_log, std::vector<std::string>(5, "lazy"));
}

// 100 tasks, more than one word of ready bits; each logs its index.
constexpr uint16_t kManyTasks = 100;
uint16_t g_many_queues[kManyTasks];
uint32_t g_clock_reads = 0;
// Same time as driven_clock, but counts how often the scheduler asks for it.
uint64_t counting_clock() {
    ++g_clock_reads;
    return g_now_us;
}
uint32_t g_many_visits = 0;
template <uint16_t I>
void many_handler(void **) {
    ++g_many_visits;
    uint16_t cls = 0;
    void *payload = nullptr;
    if (sched_fetch(g_many_queues[I], &cls, &payload)) {
        g_log.push_back(std::to_string(I));
        // A later task hears of it in this pass, an earlier one in the next.
        if (payload != nullptr) sched_post(g_many_queues[reinterpret_cast<uintptr_t>(payload)], 1, nullptr);
    }
}
template <uint16_t... I>
void register_many(Scheduler *s, std::integer_sequence<uint16_t, I...>) {
    (sched_register_task(&g_many_queues[I], nullptr, nullptr, many_handler<I>, s, 0), ...);
}
void register_many_tasks(Scheduler *s) { register_many(s, std::make_integer_sequence<uint16_t, kManyTasks>{}); }
// Timer callback: value picks the queue to post to and pointer travels on as the payload.
void post_to_many(uint16_t value, void *pointer) { sched_post(g_many_queues[value], 1, pointer); }

TEST_F(SchedulerTest, a_pass_visits_only_tasks_with_messages_in_index_order) {
    // Returns the instance SetUp made, rebuilt with the new tasks, so TearDown still has one
    // scheduler to free.
    s_ = sched_init_with_tasks(0, register_many_tasks);
    sched_step(s_);
    g_log.clear();
    sched_timer_add(5000000, record_timer, 1, nullptr);  // armed, far from due
    // The payload names the task to post to next: 70 wakes 99, which is still ahead in this pass,
    // while 3 wakes 1, which has already been passed. Posting 70 before 3 shows that index order
    // counts and not posting order.
    sched_post(g_many_queues[70], 1, reinterpret_cast<void *>(99));
    sched_post(g_many_queues[3], 1, reinterpret_cast<void *>(1));
    sched_post(g_many_queues[64], 1, nullptr);
    g_clock_reads = 0;
    g_many_visits = 0;
    // Swapped in for this one step, after the posts and the arming, so only the pass itself is
    // counted.
    sched_set_clock_source(counting_clock);
    sched_step(s_);
    sched_set_clock_source(driven_clock);
    EXPECT_EQ(g_log, (std::vector<std::string>{"3", "64", "70", "99"}));
    // The idle tasks cost no look at the time: one before each task visited
    // and one after the last, one for the loop's wait.
    EXPECT_LE(g_clock_reads, 6u);
    EXPECT_EQ(g_many_visits, 4u);
    // A task whose queue was emptied is not visited again.
    sched_step(s_);
    // The log is not cleared in between, so the second pass adds just "1".
    EXPECT_EQ(g_log, (std::vector<std::string>{"3", "64", "70", "99", "1"}));
    EXPECT_EQ(g_many_visits, 5u);

    // A due event fires before the next task visited: what it posts to a
    // later task is handled in the same pass.
    g_log.clear();
    // A delay of 0 is due at once. The event fires before task 10 is visited and posts to task 90,
    // which is still ahead in the pass.
    sched_timer_add(0, post_to_many, 90, nullptr);
    sched_post(g_many_queues[10], 1, nullptr);
    sched_step(s_);
    EXPECT_EQ(g_log, (std::vector<std::string>{"10", "90"}));
    EXPECT_EQ(s_->pending_messages.load(), 0u);
}

TEST_F(SchedulerTest, timers_fire_at_due_time_in_due_order_newest_first_on_ties) {
    sched_step(s_);
    const uint64_t t0 = g_now_us;
    sched_timer_add(300, record_timer, 3, nullptr);
    sched_timer_add(100, record_timer, 1, nullptr);
    sched_timer_add(300, record_timer, 4, nullptr);  // same due time as 3: goes first
    sched_timer_add(200, record_timer, 2, reinterpret_cast<void *>(22));
    run_at(t0 + 99);
    // One microsecond before the earliest due time nothing may fire.
    EXPECT_TRUE(g_fired.empty());
    run_at(t0 + 100);
    ASSERT_EQ(g_fired.size(), 1u);
    // Jumps past the three remaining due times at once; the order must come from the heap and not
    // from the clock moving in steps.
    run_at(t0 + 1000);
    std::vector<std::pair<uint16_t, uintptr_t>> expected = {{1, 0}, {2, 22}, {4, 0}, {3, 0}};
    EXPECT_EQ(g_fired, expected);
    EXPECT_TRUE(s_->timer_heap.empty());
}

TEST_F(SchedulerTest, many_timers_fire_in_due_order_newest_first_whatever_was_cancelled) {
    sched_step(s_);
    const uint64_t t0 = g_now_us;
    struct Armed {
        uint64_t due;
        int order;  // arming order
        TimerId id;
        bool cancelled;
    };
    std::vector<Armed> armed;
    uint32_t seed = 12345;
    // A fixed pseudo-random sequence; the unsigned arithmetic wraps at 32 bits, so each run arms
    // and cancels the same events.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 500; ++i) {
        // Gives 1 to 40 microseconds, so 500 events share 40 due times, about 12 each. The shift
        // drops the low bits, which repeat quickly in a generator of this kind.
        uint32_t delay = 1 + (next() >> 8) % 40;  // few distinct due times: many ties
        TimerId id = sched_timer_add(delay, record_timer, static_cast<uint16_t>(i), nullptr);
        armed.push_back({t0 + delay, i, id, false});
    }
    for (Armed &a : armed) {
        // Cancels roughly a third, scattered over the heap, so removal from the middle must keep
        // the rest in order.
        if ((next() >> 12) % 3 == 0) {
            a.cancelled = sched_timer_cancel(a.id, nullptr, nullptr);
            EXPECT_TRUE(a.cancelled);
        }
    }
    std::vector<Armed> expected;
    for (const Armed &a : armed) {
        if (!a.cancelled) expected.push_back(a);
    }
    // The reference order: earlier due first and, on a tie, the later arming first.
    std::sort(expected.begin(), expected.end(), [](const Armed &x, const Armed &y) {
        return x.due < y.due || (x.due == y.due && x.order > y.order);
    });
    // Past the longest delay of 40, so everything not cancelled is due.
    run_at(t0 + 100);
    ASSERT_EQ(g_fired.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_fired[i].first, expected[i].order) << "position " << i;
    }
    EXPECT_TRUE(s_->timer_heap.empty());
}

TEST_F(SchedulerTest, cancel_returns_true_only_for_a_pending_event) {
    TimerId pending = sched_timer_add(500, record_timer, 5, reinterpret_cast<void *>(55));
    TimerId fired = sched_timer_add(10, record_timer, 1, nullptr);
    EXPECT_NE(pending, 0u);
    // Fires the event due at 10 and leaves the one due at 500 waiting.
    run_at(g_now_us + 10);
    ASSERT_EQ(g_fired.size(), 1u);

    uint16_t value = 0xAAAA;
    void *pointer = &value;
    // An event that has fired, an id that was not handed out and zero are all refused, and the
    // marker values above must survive.
    EXPECT_FALSE(sched_timer_cancel(fired, &value, &pointer));
    EXPECT_FALSE(sched_timer_cancel(0x12345678, &value, &pointer));
    EXPECT_FALSE(sched_timer_cancel(0, &value, &pointer));
    EXPECT_EQ(value, 0xAAAA);
    EXPECT_EQ(pointer, &value);

    // A successful cancel hands back what was armed, so the caller can release what pointer refers
    // to.
    EXPECT_TRUE(sched_timer_cancel(pending, &value, &pointer));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(pointer, reinterpret_cast<void *>(55));
    // The event is gone after the first cancel, and both outputs may be null.
    EXPECT_FALSE(sched_timer_cancel(pending, nullptr, nullptr));
    // Moves past the original due time to show that the cancelled event stays silent.
    run_at(g_now_us + 1000);
    EXPECT_EQ(g_fired.size(), 1u);
}

TEST_F(SchedulerTest, identifiers_skip_zero_and_all_ones_after_the_last) {
    uint32_t first = sched_next_message_id();
    // No step has run yet, so a_init has not posted and taken an id.
    EXPECT_EQ(first, 1u);
    // Three ids follow: 0xFFFFFFFD, 0xFFFFFFFE and then 0x3FFFFFFF, with all ones and zero left
    // out. The post and the timer below go on with 0x40000000 and 0x40000001, as messages and
    // timers draw from one counter.
    s_->next_message_id = 0xFFFFFFFD;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(sched_next_message_id());
    }
    ids.push_back(sched_post(g_queue_a, DM_PRIM, nullptr));
    ids.push_back(sched_timer_add(1, record_timer, 0, nullptr));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFD, 0xFFFFFFFE, 0x3FFFFFFF, 0x40000000,
                                          0x40000001}));
}

// Due times near the 32-bit wrap: each event fires exactly at its time.
struct WrapCase {
    const char *name;
    uint64_t read_at;  // the loop's last look at the clock
    // Clock value when the event is armed; the loop has not looked at the time since read_at.
    uint64_t arm_at;
    uint32_t delay_us;
};

class SchedulerWrapTest : public SchedulerTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(SchedulerWrapTest, timer_fires_on_time_across_the_32_bit_wrap) {
    const WrapCase &c = GetParam();
    run_at(c.read_at);
    // Moves the clock without stepping, so the arming call itself has to notice a wrap since the
    // last reading.
    g_now_us = c.arm_at;
    sched_timer_add(c.delay_us, record_timer, 1, nullptr);
    // Computed in 64 bits, so the expected time does not wrap.
    const uint64_t due = c.arm_at + c.delay_us;
    run_at(due - 1);
    EXPECT_TRUE(g_fired.empty()) << "fired early";
    run_at(due);
    EXPECT_EQ(g_fired.size(), 1u) << "not fired at its due time";
}

// The 32-bit microsecond reading starts over after 4,294,967,296, about 71.6 minutes.
constexpr uint64_t kWrap = 1ull << 32;

// In "sum_wraps" the due time is 4000 past the wrap: wrap count 1, low half 4000. In
// "armed_after_long_idle" the clock moves by exactly one wrap, so the 32-bit reading is the same
// at both moments and only the 64-bit time tells them apart. "second_wrap" ends at wrap count 2,
// low half 90.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerWrapTest,
    ::testing::Values(WrapCase{"far_from_wrap", 5000000, 5000000, 2000000},
                      WrapCase{"due_in_last_5s_before_wrap", kWrap - 9000000, kWrap - 9000000,
                               6000000},
                      WrapCase{"sum_wraps", kWrap - 1000, kWrap - 1000, 5000},
                      WrapCase{"armed_after_wrap_before_loop_reads", kWrap - 1000, kWrap + 1000,
                               10000},
                      WrapCase{"armed_after_long_idle", 4000000000ull, 4000000000ull + kWrap,
                               3000000},
                      WrapCase{"second_wrap", 2 * kWrap - 10, 2 * kWrap - 10, 100}),
    [](const ::testing::TestParamInfo<WrapCase> &info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, background_interrupts_run_in_vector_order_once_per_trigger) {
    // Vectors run from 1 to 8. The values just outside are refused and must leave the handler
    // table empty.
    EXPECT_FALSE(register_bg_int(0, bg_vector1));
    EXPECT_FALSE(register_bg_int(9, bg_vector1));
    for (BgIntHandler h : s_->bg_handlers) {
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_TRUE(register_bg_int(1, bg_vector1));
    EXPECT_TRUE(register_bg_int(2, bg_vector2));
    // Triggered in reverse, yet vector 1 must run first.
    sched_trigger_bg_int2();
    sched_trigger_bg_int1();
    sched_run_until_idle(s_, 100);
    EXPECT_EQ(g_bg_runs, (std::vector<int>{1, 2}));
    // Running a handler uses up its trigger, so a second run adds nothing.
    sched_run_until_idle(s_, 100);
    EXPECT_EQ(g_bg_runs.size(), 2u);
}

TEST_F(SchedulerTest, deinit_runs_task_deinits_and_drops_pending_timers) {
    sched_timer_add(1000, record_timer, 1, nullptr);
    deinit_sched(s_);
    // Of the tasks on this scheduler only b has a deinit. No step has run, so there are no init
    // entries either.
    EXPECT_EQ(g_log, (std::vector<std::string>{"b:deinit"}));
    EXPECT_TRUE(s_->timer_heap.empty());
    g_log.clear();
}

TEST_F(SchedulerTest, reinit_reuses_the_instance_and_frees_its_timers_and_messages) {
    sched_timer_add(10, record_timer, 1, nullptr);
    sched_post(g_queue_b, 7, nullptr);
    // There is one scheduler per process: a second creation returns the same address with its
    // queues and timers emptied.
    EXPECT_EQ(sched_init_with_tasks(0, register_test_tasks), s_);
    EXPECT_TRUE(s_->timer_heap.empty());
    EXPECT_EQ(s_->pending_messages.load(), 0u);
    // Passes the old due time; an event that outlived the rebuild would fire here.
    run_at(g_now_us + 1000);
    EXPECT_TRUE(g_fired.empty());
}

TEST(SchedMemoryTest, zalloc_zero_fills_and_pfree_accepts_null) {
    auto *block = static_cast<uint8_t *>(sched_zalloc(64));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(block[i], 0);
    }
    pfree(block);
    pfree(nullptr);
    // A size of zero still yields a block of its own, which has to be given back.
    void *empty = sched_alloc(0);
    EXPECT_NE(empty, nullptr);
    pfree(empty);
}

// Fatal paths: the process ends with status 0, the panic line and restart byte 1.
struct PanicCase {
    const char *name;
    // Runs in the child process of the death test and is expected not to return.
    void (*act)();
    // Regular expression searched for in what the child writes to stderr.
    const char *line;
};

volatile uint8_t *g_restart_byte = nullptr;

// This queue id stays 0xFFFF because no task registers it.
void post_unregistered() {
    sched_post(CM_SECOND_USER_QUEUE, CM_PRIM, nullptr);
}
// The id 0x1000 was handed out, but for scheduler 1, so this instance treats it as unknown.
void post_other_scheduler() {
    sched_post(g_queue_other_sched, CM_PRIM, nullptr);
}
// The three tasks have ids 0 to 2, so 3 is the first one past the end.
void post_past_task_count() {
    sched_post(3, CM_PRIM, nullptr);
}
void fetch_past_task_count() {
    sched_fetch(9, nullptr, nullptr);  // index check comes before ownership
}
// The queue exists, but no task is current, so the ownership check fails with 14 instead of 10.
void fetch_other_queue() {
    sched_fetch(g_queue_b, nullptr, nullptr);
}
void panic_outside_table() {
    sched_panic(99);
}

class SchedulerPanicTest : public SchedulerTest, public ::testing::WithParamInterface<PanicCase> {};

TEST_P(SchedulerPanicTest, fatal_path_logs_marks_restart_and_exits_zero) {
    // The panic happens in a child process. A shared mapping lets the parent see the byte it
    // writes; an ordinary variable would change only in the child's copy.
    void *shared = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_restart_byte = static_cast<volatile uint8_t *>(shared);
    *g_restart_byte = 0;
    sched_set_restart_state_ptr(g_restart_byte);
    // Checks both the exit status and the logged text; status 0 is what the fatal path uses.
    EXPECT_EXIT(GetParam().act(), ::testing::ExitedWithCode(0), GetParam().line);
    EXPECT_EQ(*g_restart_byte, 1);
    // Takes the pointer back before the page is unmapped, so a later panic cannot write to it.
    sched_set_restart_state_ptr(nullptr);
    munmap(shared, 1);
}

// In the last case the pattern allows no capital P before the exit line, so a "PANIC" line for a
// code outside the table would fail it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerPanicTest,
    ::testing::Values(
        PanicCase{"post_to_unregistered_queue", post_unregistered,
                  "sched_panic error: PANIC: unknown task \\(10\\).*sched_panic ExitProcess"},
        PanicCase{"post_to_other_scheduler", post_other_scheduler, "unknown task \\(10\\)"},
        PanicCase{"post_past_task_count", post_past_task_count, "unknown task \\(10\\)"},
        PanicCase{"fetch_past_task_count", fetch_past_task_count, "unknown task \\(10\\)"},
        PanicCase{"fetch_from_another_tasks_queue", fetch_other_queue,
                  "queue access violation \\(14\\)"},
        PanicCase{"code_outside_table_logs_only_exit", panic_outside_table,
                  "^[^P]*sched_panic ExitProcess"}),
    [](const ::testing::TestParamInfo<PanicCase> &info) { return std::string(info.param.name); });

}  // namespace
