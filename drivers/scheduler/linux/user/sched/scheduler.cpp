// The scheduler core: registration, queues, timed events, background
// interrupts and the loop. Task code always runs without the mutex held.

#include <android/log.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "scheduler.h"
#include "scheduler_internal.h"

// Low 32 bits of the latest clock reading in microseconds, so it wraps after about 71 minutes.
// Written atomically in clock_now_us because several threads may read the clock at once.
uint32_t sched_last_now = 0;

namespace {

constexpr const char *kSourceName = "drivers/scheduler/linux/user/sched/sched";
// These codes index kPanicTexts in sched_panic: 8 logs "no tasks" and 14 logs "queue access
// violation". Changing a number here without that table logs the wrong text.
constexpr uint32_t kPanicHeapExhaustion = 1;
constexpr uint32_t kPanicNoTasks = 8;
constexpr uint32_t kPanicUnexpectedValue = 7;
constexpr uint32_t kPanicUnknownTask = 10;
constexpr uint32_t kPanicQueueAccessViolation = 14;
// A queue id carries the scheduler id in bits 12 to 14 and the task index below them: scheduler 2,
// task 5 is 0x2005.
constexpr uint16_t kSchedIdShift = 12;
constexpr uint16_t kSchedIdMask = 0x7000;
constexpr uint32_t kLastMessageId = 0xFFFFFFFE;
constexpr uint32_t kMessageIdRestart = 0x3FFFFFFF;
// A driven clock cannot wake the loop, so timed waits poll it.
constexpr uint64_t kDrivenClockPollUs = 1000;
// Message and event records kept for reuse; a burst beyond this goes back
// to the heap.
constexpr uint32_t kSpareRecordsMax = 256;

std::atomic<Scheduler *> g_sched{nullptr};
std::atomic<SchedClockFn> g_clock{nullptr};
// Task code runs on the thread that runs the loop; other threads post as 0xFFFF.
// Initial-exec: the flag is read on every post and fetch, and the library is
// linked into the program, so no lookup call is needed.
__attribute__((tls_model("initial-exec"))) thread_local bool t_on_sched_thread = false;

// current_task describes the loop's thread only. Another thread must not take it for its own, or
// its posts would carry the sender of whichever task happens to be running.
inline uint16_t current_task_of(const Scheduler *s) {
    return t_on_sched_thread ? s->current_task.load(std::memory_order_relaxed) : SCHED_NO_TASK;
}

uint64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t clock_now_us() {
    SchedClockFn fn = g_clock.load(std::memory_order_acquire);
    uint64_t now = fn != nullptr ? fn() : monotonic_us();
    __atomic_store_n(&sched_last_now, static_cast<uint32_t>(now), __ATOMIC_RELAXED);
    return now;
}

// Holds the instance mutex until the end of the scope. A return expression is evaluated before the
// destructor unlocks, which sched_step and sched_next_message_id rely on.
class Lock {
public:
    explicit Lock(Scheduler *s) : s_(s) { pthread_mutex_lock(&s_->mutex); }
    ~Lock() { pthread_mutex_unlock(&s_->mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    Scheduler *s_;
};

// Called with the mutex held: the 64-bit reading also keeps the wrap count
// and previous reading of the instance.
uint64_t read_time_locked(Scheduler *s) {
    uint64_t now = clock_now_us();
    s->wrap_count = static_cast<uint32_t>(now >> 32);
    s->previous_reading = static_cast<uint32_t>(now);
    return now;
}

// Does not return. The format must take two strings and then two integers, in the order of the
// arguments below.
void fatal_wait_error(const char *fmt, int line, int status) {
    __android_log_print(ANDROID_LOG_ERROR, kSchedTag, fmt, "sched", kSourceName, line, status);
    __android_log_print(ANDROID_LOG_INFO, kSchedTag, "%s ExitProcess", "sched");
    _exit(0);  // as sched_panic: no static destructors under running threads
}

// Bit 15 is not masked off: 0x8005 yields index 0x8005 rather than 5, so a stray high bit fails
// the range check instead of reaching task 5.
uint16_t task_index(QueueId queue) {
    return static_cast<uint16_t>(queue & ~kSchedIdMask);
}

// With scheduler id 2 and six tasks, 0x2005 belongs, while 0x2006 (index too high) and 0x1005
// (other scheduler) do not.
bool queue_belongs(const Scheduler *s, QueueId queue) {
    return ((queue & kSchedIdMask) >> kSchedIdShift) == s->id && task_index(queue) < s->task_count;
}

// Messages and timed events draw from this one sequence. After 0xFFFFFFFE it continues at
// 0x3FFFFFFF, not at 1, so 0 and 0xFFFFFFFF are not handed out and the low ids are not repeated.
uint32_t next_id_locked(Scheduler *s) {
    uint32_t id = s->next_message_id;
    s->next_message_id = id == kLastMessageId ? kMessageIdRestart : id + 1;
    return id;
}

// ---- timer heap (mutex held) ----

bool fires_before(const TimerHeapEntry &a, const TimerHeapEntry &b) {
    // Equal due times are ordered last armed first: of two events due at 500 with arm_seq 3 and 4,
    // the one with 4 fires first.
    return a.due < b.due || (a.due == b.due && a.event->arm_seq > b.event->arm_seq);
}

// Moves the entry at i towards the root. Parents slide down into the gap and the moving entry is
// written once at the end; from index 5 the path is 2, then 0.
void heap_sift_up(std::vector<TimerHeapEntry> &heap, size_t i) {
    TimerHeapEntry moving = heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!fires_before(moving, heap[parent])) {
            break;
        }
        heap[i] = heap[parent];
        i = parent;
    }
    heap[i] = moving;
}

void heap_sift_down(std::vector<TimerHeapEntry> &heap, size_t i) {
    size_t n = heap.size();
    TimerHeapEntry moving = heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) {
            break;
        }
        // The child that fires first must move up, otherwise it would end below its later sibling
        // and break the heap order.
        if (child + 1 < n && fires_before(heap[child + 1], heap[child])) {
            ++child;
        }
        if (!fires_before(heap[child], moving)) {
            break;
        }
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = moving;
}

// Has to follow every change of the heap, because timer_due compares this copy without the mutex.
// UINT64_MAX stands for an empty heap.
void note_head_locked(Scheduler *s) {
    s->head_due.store(s->timer_heap.empty() ? UINT64_MAX : s->timer_heap[0].due, std::memory_order_relaxed);
}

// Takes out any entry, not just the head, by putting the last entry in its place. The event record
// now belongs to the caller, who must give it back.
TimedEvent *heap_remove_at(Scheduler *s, size_t i) {
    std::vector<TimerHeapEntry> &heap = s->timer_heap;
    TimedEvent *ev = heap[i].event;
    heap[i] = heap.back();
    heap.pop_back();
    if (i < heap.size()) {
        // The replacement comes from another branch, so it may be earlier than its new parent or
        // later than its new children. At most one of the two calls moves anything.
        heap_sift_up(heap, i);
        heap_sift_down(heap, i);
    }
    s->timer_count.store(static_cast<uint32_t>(heap.size()), std::memory_order_relaxed);
    note_head_locked(s);
    return ev;
}

// ---- message and event records (mutex held), kept for reuse ----

template <typename Record>
__attribute__((always_inline)) inline Record *take_record_locked(Record **spares, uint32_t *count) {
    // A spare record still holds the fields of its last use and a new one is uninitialised, so the
    // caller has to fill in what it needs.
    Record *r = *spares;
    if (r != nullptr) {
        *spares = r->next;
        --*count;
        return r;
    }
    // Taken from malloc directly, so the allocation hook does not count records. They must be
    // released with free; pfree would report a -1 that had no +1.
    r = static_cast<Record *>(malloc(sizeof(Record)));
    if (r == nullptr) {
        sched_panic(kPanicHeapExhaustion);
    }
    return r;
}

// Returns the record to free outside the mutex, or null when it was kept.
template <typename Record>
__attribute__((always_inline)) inline Record *give_back_record_locked(Record **spares, uint32_t *count,
                                                                      Record *r) {
    if (*count >= kSpareRecordsMax) {
        return r;
    }
    r->next = *spares;
    *spares = r;
    ++*count;
    return nullptr;
}

SchedMessage *take_message_locked(Scheduler *s) {
    return take_record_locked(&s->spare_messages, &s->spare_message_count);
}
SchedMessage *give_back_message_locked(Scheduler *s, SchedMessage *m) {
    return give_back_record_locked(&s->spare_messages, &s->spare_message_count, m);
}
TimedEvent *take_event_locked(Scheduler *s) {
    return take_record_locked(&s->spare_events, &s->spare_event_count);
}
TimedEvent *give_back_event_locked(Scheduler *s, TimedEvent *ev) {
    return give_back_record_locked(&s->spare_events, &s->spare_event_count, ev);
}

// Links a filled record to the tail of the task's queue, so messages leave in posting order. The
// caller has already checked that the queue belongs to this scheduler, since the index is not
// checked here.
__attribute__((always_inline)) inline void append_message_locked(Scheduler *s, QueueId queue, uint16_t event_class, void *payload, uint32_t id,
                           uint16_t sender) {
    SchedMessage *m = take_message_locked(s);
    m->next = nullptr;
    m->event_class = event_class;
    m->sender = sender;
    m->payload = payload;
    m->id = id;
    const uint16_t index = task_index(queue);
    TaskSlot &slot = s->slots[index];
    if (slot.tail != nullptr) {
        slot.tail->next = m;
    } else {
        // Only the step from empty to non-empty needs to set the ready bit; sched_fetch clears it
        // when the last message leaves. Task 70 is bit 6 of word 1.
        __atomic_store_n(&slot.head, m, __ATOMIC_RELAXED);
        // The loop looks at the bits without the mutex.
        uint64_t &word = s->ready[index / 64];
        __atomic_store_n(&word, word | (uint64_t{1} << (index % 64)), __ATOMIC_RELEASE);
    }
    slot.tail = m;
    // A separate load and store suffice because writers of the count hold the mutex; it is atomic
    // for work_pending, which may read it without.
    s->pending_messages.store(s->pending_messages.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    // loop_waiting changes under the same mutex, so a loop that is about to sleep either sees the
    // new count or gets this signal.
    if (s->loop_waiting) {
        pthread_cond_signal(&s->cond);
    }
}

// Marks the task as current for the length of the call, which gives its posts their sender and
// lets it fetch from its own queue. Timer callbacks and background handlers do not go through
// here, so they run as SCHED_NO_TASK.
__attribute__((always_inline)) inline void run_task_fn(Scheduler *s, uint16_t index, TaskFn fn) {
    s->current_task.store(index, std::memory_order_relaxed);
    fn(&s->slots[index].instance);
    s->current_task.store(SCHED_NO_TASK, std::memory_order_relaxed);
}

// Runs the handlers of the pending bits in ascending order, with the mutex released around each
// call so that a handler can post or arm timers.
void service_bg_ints(Scheduler *s) {
    if (s->bg_pending.load(std::memory_order_relaxed) == 0) {
        return;
    }
    pthread_mutex_lock(&s->mutex);
    for (unsigned bit = 0; bit < SCHED_BG_INT_COUNT; ++bit) {
        uint16_t pending = s->bg_pending.load(std::memory_order_relaxed);
        if ((pending & (1u << bit)) != 0) {
            // Cleared before the handler runs: a trigger that arrives during the call sets the bit
            // again and is served later instead of being lost.
            s->bg_pending.store(static_cast<uint16_t>(pending & ~(1u << bit)), std::memory_order_relaxed);
            BgIntHandler handler = s->bg_handlers[bit];
            pthread_mutex_unlock(&s->mutex);
            if (handler != nullptr) {
                handler();
            }
            pthread_mutex_lock(&s->mutex);
        }
    }
    pthread_mutex_unlock(&s->mutex);
}

// Fires events one at a time until the head lies in the future. The heap and the clock are looked
// at afresh each round, because a callback or another thread may have armed or cancelled events
// meanwhile.
void fire_due_timers(Scheduler *s) {
    while (s->timer_count.load(std::memory_order_relaxed) != 0) {
        service_bg_ints(s);
        pthread_mutex_lock(&s->mutex);
        // The count was read without the mutex, so a cancel may have emptied the heap since; the
        // head must not be touched before this test. An event due exactly now fires.
        if (s->timer_heap.empty() || s->timer_heap[0].due > read_time_locked(s)) {
            pthread_mutex_unlock(&s->mutex);
            return;
        }
        TimedEvent *head = heap_remove_at(s, 0);
        // Copied out before the record is given back: once the mutex is released, another thread
        // may arm a new event in the same record.
        TimedEventFn callback = head->callback;
        uint16_t value = head->value;
        void *pointer = head->pointer;
        TimedEvent *to_free = give_back_event_locked(s, head);
        pthread_mutex_unlock(&s->mutex);
        free(to_free);
        callback(value, pointer);
    }
}

void run_inits(Scheduler *s) {
    // Set on every call, ahead of the early return, because a later sched_step may come from a
    // different thread than the one that ran the inits.
    t_on_sched_thread = true;
    if (s->inits_done) {
        return;
    }
    // Set before the loop so that an init function that itself steps the scheduler does not start
    // the inits again.
    s->inits_done = true;
    for (uint16_t i = 0; i < s->task_count; ++i) {
        if (s->tasks[i].init != nullptr) {
            run_task_fn(s, i, s->tasks[i].init);
        }
    }
}

// The first task from index on whose queue holds a message (task_count
// when none).
uint32_t next_ready(const Scheduler *s, uint32_t from) {
    for (uint32_t w = from / 64; w < s->ready_words; ++w) {
        uint64_t bits = __atomic_load_n(&s->ready[w], __ATOMIC_ACQUIRE);
        if (w == from / 64) {
            // Drops the tasks before from in the first word only: from 70 clears bits 0 to 5 of
            // word 1, and later words are taken whole.
            bits &= ~uint64_t{0} << (from % 64);
        }
        if (bits != 0) {
            uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
            return i < s->task_count ? i : s->task_count;
        }
    }
    return s->task_count;
}

// Cheap test without the mutex. The count comes first, so the clock is not read at all while no
// event is armed.
bool timer_due(Scheduler *s) {
    return s->timer_count.load(std::memory_order_relaxed) != 0 &&
           s->head_due.load(std::memory_order_relaxed) <= clock_now_us();
}

// One pass in index order over the tasks with messages; due events fire
// and background interrupts are served before each of them and once after
// the last, as if every idle task had been looked at. A message posted
// after the look is seen by the pending count before the loop sleeps.
void run_pass(Scheduler *s) {
    uint32_t from = 0;
    for (;;) {
        if (timer_due(s)) {
            fire_due_timers(s);
        }
        if (s->bg_pending.load(std::memory_order_relaxed) != 0) {
            service_bg_ints(s);
        }
        const uint32_t i = next_ready(s, from);
        if (i >= s->task_count) {
            return;
        }
        run_task_fn(s, static_cast<uint16_t>(i), s->tasks[i].handler);
        // A task runs at most once per pass, even if messages remain in its queue. When task 3
        // posts to task 1, that message waits for the next pass; a post to task 5 is still reached
        // in this one.
        from = i + 1;
    }
}

__attribute__((always_inline)) inline bool work_pending(Scheduler *s) {
    return s->pending_messages.load(std::memory_order_relaxed) != 0 ||
           s->bg_pending.load(std::memory_order_relaxed) != 0;
}

// Microseconds until the head event is due; 0 when it is due now.
uint64_t head_delay_locked(Scheduler *s) {
    // The heap must not be empty here; both callers check that under the same mutex.
    uint64_t now = read_time_locked(s);
    uint64_t due = s->timer_heap[0].due;
    return due > now ? due - now : 0;
}

// Sleeps once and returns on a signal, a timeout or a spurious wakeup alike. That needs no loop
// here, since the caller runs another pass and checks again.
void wait_on_cond_locked(Scheduler *s, const struct timespec *deadline) {
    s->loop_waiting = true;
    int rc = deadline == nullptr ? pthread_cond_wait(&s->cond, &s->mutex)
                                 : pthread_cond_timedwait(&s->cond, &s->mutex, deadline);
    s->loop_waiting = false;
    if (deadline == nullptr && rc != 0) {
        fatal_wait_error("%s error: sched: Error (%s:%d): status = %d\n", __LINE__, rc);
    }
    // ETIMEDOUT is the normal end of a timed wait: the head event has come due or the poll
    // interval is over.
    if (deadline != nullptr && rc != 0 && rc != ETIMEDOUT) {
        fatal_wait_error("%s error: sched: Error (%s:%d), status = %d\n", __LINE__, rc);
    }
}

void wait_for_work_locked(Scheduler *s) {
    // Checked again under the mutex, because a message or trigger may have come in after run_pass
    // looked; sleeping then would miss its signal.
    if (work_pending(s) || !s->running.load(std::memory_order_acquire)) {
        return;
    }
    if (s->timer_heap.empty()) {
        wait_on_cond_locked(s, nullptr);
        return;
    }
    uint64_t delay = head_delay_locked(s);
    if (delay == 0) {
        return;
    }
    // With a driven clock the delay is not real time, so the wait is cut to 1 ms and the loop
    // reads that clock again.
    if (g_clock.load(std::memory_order_acquire) != nullptr && delay > kDrivenClockPollUs) {
        delay = kDrivenClockPollUs;
    }
    // The deadline is on CLOCK_MONOTONIC: setting the car's clock moves no timer.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanoseconds may exceed one second and carry over. A delay of 2500000 us at tv_nsec
    // 700000000 gives 1200000000, so tv_sec grows by 2 + 1 and tv_nsec becomes 200000000.
    uint64_t nsec = static_cast<uint64_t>(deadline.tv_nsec) + (delay % 1000000u) * 1000u;
    deadline.tv_sec += static_cast<time_t>(delay / 1000000u + nsec / 1000000000u);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000u);
    wait_on_cond_locked(s, &deadline);
}

// Frees the queued and the spare records but not the payloads, which this code only passes along
// as pointers.
void free_queued_messages(Scheduler *s) {
    for (uint16_t i = 0; i < s->task_count; ++i) {
        SchedMessage *m = s->slots[i].head;
        while (m != nullptr) {
            SchedMessage *next = m->next;
            free(m);
            m = next;
        }
        s->slots[i].head = s->slots[i].tail = nullptr;
    }
    if (s->ready != nullptr) {
        memset(s->ready, 0, sizeof(uint64_t) * s->ready_words);
    }
    s->pending_messages.store(0);
    while (s->spare_messages != nullptr) {
        SchedMessage *next = s->spare_messages->next;
        free(s->spare_messages);
        s->spare_messages = next;
    }
    s->spare_message_count = 0;
}

// Drops armed events without calling them, then empties the spare list. Resetting the count and
// head_due keeps timer_due false afterwards.
void free_timed_events(Scheduler *s) {
    for (const TimerHeapEntry &e : s->timer_heap) {
        free(e.event);
    }
    s->timer_heap.clear();
    s->timer_count.store(0);
    note_head_locked(s);
    while (s->spare_events != nullptr) {
        TimedEvent *next = s->spare_events->next;
        free(s->spare_events);
        s->spare_events = next;
    }
    s->spare_event_count = 0;
}

// Tears down the contents but leaves the storage of the instance to the caller, which either
// builds a new one in it or frees it. No thread may still use the instance, as its mutex is
// destroyed here.
void destroy_instance(Scheduler *s) {
    free_queued_messages(s);
    free_timed_events(s);
    pfree(s->tasks);
    pfree(s->slots);
    pfree(s->ready);
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
    s->~Scheduler();
}

Scheduler *instance_or_panic() {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    if (s == nullptr) {
        sched_panic(kPanicNoTasks);
    }
    return s;
}

}  // namespace

// Called once per task in each of the two passes of sched_init_with_tasks. The first pass hands
// out queue ids and counts, the second fills the table, so both must register the same tasks in
// the same order or ids and entries no longer match.
extern "C" void sched_register_task(uint16_t *queue, TaskFn deinit, TaskFn init, TaskFn handler,
                                    Scheduler *instance, uint16_t scheduler_id) {
    if (scheduler_id >= SCHED_SCHEDULER_COUNT) {
        sched_panic(kPanicUnexpectedValue);
    }
    uint16_t &counter = instance->queue_counters[scheduler_id];
    bool ours = scheduler_id == instance->id;
    if (instance->pass_flag != 0) {
        // Written for tasks of other schedulers too: each scheduler id has its own counter, so the
        // third task of scheduler 1 gets 0x1002 whichever scheduler is being built.
        if (queue != nullptr) {
            *queue = static_cast<uint16_t>(counter | (scheduler_id << kSchedIdShift));
        }
    } else if (ours) {
        instance->tasks[instance->task_count] = TaskEntry{init, deinit, handler};
    }
    if (ours) {
        ++instance->task_count;
    }
    ++counter;
}

// Builds the instance and publishes it. An existing one is torn down and rebuilt at the same
// address, so earlier pointers then refer to the new instance.
extern "C" Scheduler *sched_init_with_tasks(uint16_t scheduler_id, SchedRegisterFn register_tasks) {
    // Nothing is published while the instance is rebuilt. A sched_post from register_tasks would
    // therefore panic as an unknown task.
    Scheduler *s = g_sched.exchange(nullptr);
    if (s != nullptr) {
        destroy_instance(s);
    } else {
        s = static_cast<Scheduler *>(sched_alloc(sizeof(Scheduler)));
    }
    new (s) Scheduler{};
    s->head_due.store(UINT64_MAX);
    s->id = scheduler_id;
    s->next_message_id = 1;
    s->current_task.store(SCHED_NO_TASK);
    s->pass_flag = 1;

    register_tasks(s);

    s->tasks = static_cast<TaskEntry *>(sched_zalloc(sizeof(TaskEntry) * s->task_count));
    s->slots = static_cast<TaskSlot *>(sched_zalloc(sizeof(TaskSlot) * s->task_count));
    // Rounds up to whole words of 64 tasks: 64 tasks need one word, 65 need two.
    s->ready_words = static_cast<uint16_t>((s->task_count + 63) / 64);
    s->ready = static_cast<uint64_t *>(sched_zalloc(sizeof(uint64_t) * s->ready_words));
    // Both counts restart at zero because the second pass uses task_count as the index of the next
    // table entry.
    s->task_count = 0;
    memset(s->queue_counters, 0, sizeof s->queue_counters);
    s->pass_flag = 0;

    register_tasks(s);

    memset(s->bg_handlers, 0, sizeof s->bg_handlers);
    s->bg_pending.store(0);
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock that wait_for_work_locked uses for its deadline, or timed waits would end
    // at the wrong moment.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s->cond, &attr);
    pthread_condattr_destroy(&attr);

    // Stored last, with release order, so that a thread that loads the pointer with acquire sees
    // the finished tables and an initialised mutex.
    g_sched.store(s, std::memory_order_release);
    return s;
}

// Runs passes and sleeps between them until running is cleared. The flag is set before the inits,
// so an init that clears it ends the loop before the first pass.
extern "C" void sched(Scheduler *instance) {
    instance->running.store(1, std::memory_order_release);
    run_inits(instance);
    while (instance->running.load(std::memory_order_acquire)) {
        run_pass(instance);
        Lock lock(instance);
        wait_for_work_locked(instance);
    }
}

// One pass without sleeping, for callers that drive the scheduler themselves. The result is true
// when another step would find work at once: a queued message, a pending interrupt or an event
// already due.
extern "C" bool sched_step(Scheduler *instance) {
    run_inits(instance);
    run_pass(instance);
    if (work_pending(instance)) {
        return TRUE;
    }
    if (instance->timer_count.load(std::memory_order_relaxed) == 0) {
        return FALSE;
    }
    Lock lock(instance);
    return !instance->timer_heap.empty() && head_delay_locked(instance) == 0;
}

// Returns the number of passes made, including the last one that found the scheduler idle. The
// limit ends the run when tasks keep posting to each other; a limit of 0 does nothing, not even
// the inits.
extern "C" uint32_t sched_run_until_idle(Scheduler *instance, uint32_t max_passes) {
    uint32_t passes = 0;
    while (passes < max_passes) {
        ++passes;
        if (!sched_step(instance)) {
            break;
        }
    }
    return passes;
}

// Runs the deinit functions in index order and then discards the armed events, including those a
// deinit has just armed. Queued messages stay until the instance is destroyed.
extern "C" void deinit_sched(Scheduler *instance) {
    t_on_sched_thread = true;
    for (uint16_t i = 0; i < instance->task_count; ++i) {
        if (instance->tasks[i].deinit != nullptr) {
            run_task_fn(instance, i, instance->tasks[i].deinit);
        }
    }
    Lock lock(instance);
    free_timed_events(instance);
}

extern "C" void free_sched(Scheduler *instance) {
    Scheduler *expected = instance;
    // Clears the global pointer only if it still refers to this instance, so freeing one does not
    // unpublish another.
    g_sched.compare_exchange_strong(expected, nullptr);
    destroy_instance(instance);
    pfree(instance);
}

extern "C" uint16_t sched_current_task(void) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    return s == nullptr ? SCHED_NO_TASK : current_task_of(s);
}

extern "C" bool sched_on_scheduler_thread(void) { return t_on_sched_thread; }

extern "C" uint32_t sched_next_message_id(void) {
    Scheduler *s = instance_or_panic();
    Lock lock(s);
    return next_id_locked(s);
}

// May be called from any thread. The returned id is the one stored in the message; the payload is
// kept as a bare pointer and must stay valid until the receiver has used it.
extern "C" uint32_t sched_post(QueueId queue, uint16_t event_class, void *payload) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    // task_count and id are fixed once the instance is published.
    if (s == nullptr || !queue_belongs(s, queue)) {
        sched_panic(kPanicUnknownTask);
    }
    uint16_t sender = current_task_of(s);
    Lock lock(s);
    uint32_t id = next_id_locked(s);
    append_message_locked(s, queue, event_class, payload, id, sender);
    return id;
}

// Like sched_post, but the id comes from the caller. It does not advance the sequence and is not
// checked for duplicates.
extern "C" uint32_t sched_post_with_id(QueueId queue, uint16_t event_class, void *payload,
                                       uint32_t id) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    if (s == nullptr || !queue_belongs(s, queue)) {
        sched_panic(kPanicUnknownTask);
    }
    uint16_t sender = current_task_of(s);
    Lock lock(s);
    append_message_locked(s, queue, event_class, payload, id, sender);
    return id;
}

// Takes the oldest message of the running task's own queue; false means the queue is empty and the
// outputs are untouched. Either output pointer may be null.
extern "C" bool sched_fetch(QueueId queue, uint16_t *event_class, void **payload) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    if (s == nullptr || task_index(queue) >= s->task_count) {
        sched_panic(kPanicUnknownTask);
    }
    // On other threads and in timer callbacks the current task is SCHED_NO_TASK, so a fetch from
    // there ends in this panic.
    if (task_index(queue) != current_task_of(s)) {
        sched_panic(kPanicQueueAccessViolation);
    }
    SchedMessage *to_free;
    {
        Lock lock(s);
        TaskSlot &slot = s->slots[task_index(queue)];
        SchedMessage *m = slot.head;
        if (m == nullptr) {
            return FALSE;
        }
        __atomic_store_n(&slot.head, m->next, __ATOMIC_RELAXED);
        // The queue is now empty. The tail must be reset, or the next post would link to a record
        // already given back, and the ready bit goes so that passes skip this task.
        if (m->next == nullptr) {
            slot.tail = nullptr;
            const uint16_t index = task_index(queue);
            uint64_t &word = s->ready[index / 64];
            __atomic_store_n(&word, word & ~(uint64_t{1} << (index % 64)), __ATOMIC_RELAXED);
        }
        s->pending_messages.store(s->pending_messages.load(std::memory_order_relaxed) - 1,
                                  std::memory_order_relaxed);
        if (event_class != nullptr) {
            *event_class = m->event_class;
        }
        if (payload != nullptr) {
            *payload = m->payload;
        }
        // Comes after the outputs are copied, since giving the record back overwrites its next
        // link and makes it available for reuse.
        to_free = give_back_message_locked(s, m);
    }
    if (to_free != nullptr) {
        free(to_free);
    }
    return TRUE;
}

extern "C" uint32_t sched_time_now(void) {
    return static_cast<uint32_t>(clock_now_us());
}

extern "C" void sched_set_clock_source(SchedClockFn now_us) {
    g_clock.store(now_us, std::memory_order_release);
}

// Arms a one-shot event; a periodic one has to be armed again by its callback. The returned id is
// what sched_timer_cancel expects.
extern "C" TimerId sched_timer_add(uint32_t delay_us, TimedEventFn callback, uint16_t value,
                                   void *pointer) {
    Scheduler *s = instance_or_panic();
    // Due times come from the 64-bit clock, so the 32-bit wrap neither
    // delays nor advances an event.
    uint64_t due = clock_now_us() + delay_us;
    Lock lock(s);
    std::vector<TimerHeapEntry> &heap = s->timer_heap;
    if (!heap.empty()) {
        // The new entry's parent is far from the end in a large heap.
        __builtin_prefetch(&heap[(heap.size() - 1) / 2]);
    }
    TimedEvent *ev = take_event_locked(s);
    ev->next = nullptr;
    // The record splits the due time into low and high halves: 0x100000005 is stored as due 5 and
    // wrap_count 1. Ordering uses the full value in the heap entry.
    ev->due = static_cast<uint32_t>(due);
    ev->wrap_count = static_cast<uint32_t>(due >> 32);
    ev->callback = callback;
    ev->value = value;
    ev->pointer = pointer;
    ev->id = next_id_locked(s);
    ev->arm_seq = ++s->timer_arm_seq;
    heap.push_back(TimerHeapEntry{due, ev});
    heap_sift_up(heap, heap.size() - 1);
    s->timer_count.store(static_cast<uint32_t>(heap.size()), std::memory_order_relaxed);
    note_head_locked(s);
    // Only a new earliest event changes how long the loop may sleep.
    if (s->loop_waiting && heap[0].event == ev) {
        pthread_cond_signal(&s->cond);
    }
    return ev->id;
}

// Searches the whole heap if need be, as it is ordered by time and not by id. False means that the
// event has already been taken out to fire, was cancelled before or never existed.
extern "C" bool sched_timer_cancel(TimerId id, uint16_t *value, void **pointer) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    if (s == nullptr) {
        return FALSE;
    }
    TimedEvent *to_free = nullptr;
    {
        Lock lock(s);
        // From the end: a recently armed event mostly still sits near a leaf.
        std::vector<TimerHeapEntry> &heap = s->timer_heap;
        size_t i = heap.size();
        while (i > 0 && heap[i - 1].event->id != id) {
            --i;
        }
        if (i == 0) {
            return FALSE;
        }
        TimedEvent *found = heap_remove_at(s, i - 1);
        if (value != nullptr) {
            *value = found->value;
        }
        if (pointer != nullptr) {
            *pointer = found->pointer;
        }
        to_free = give_back_event_locked(s, found);
    }
    free(to_free);
    return TRUE;
}

// Vectors count from 1 and slots from 0, so vector 1 is the one sched_trigger_bg_int1 raises.
// Handlers are cleared by sched_init_with_tasks, so they have to be registered after it.
extern "C" bool register_bg_int(uint32_t vector, BgIntHandler handler) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    if (vector < 1 || vector > SCHED_BG_INT_COUNT) {
        __android_log_print(ANDROID_LOG_ERROR, kSchedTag,
                            "%s error: sched: Invalid vector in register_bg_int(%d)!\n",
                            "register_bg_int", static_cast<int>(vector));
        return FALSE;
    }
    if (s == nullptr) {
        return FALSE;
    }
    Lock lock(s);
    s->bg_handlers[vector - 1] = handler;
    return TRUE;
}

namespace {
// Only sets a bit and wakes the loop; the handler runs later on the scheduler's thread. Triggers
// that arrive before it is served merge into one call.
void trigger_bg_int(unsigned bit) {
    Scheduler *s = g_sched.load(std::memory_order_acquire);
    if (s == nullptr) {
        return;
    }
    Lock lock(s);
    s->bg_pending.store(static_cast<uint16_t>(s->bg_pending.load(std::memory_order_relaxed) | (1u << bit)),
                        std::memory_order_relaxed);
    pthread_cond_signal(&s->cond);
}
}  // namespace

extern "C" void sched_trigger_bg_int1(void) {
    trigger_bg_int(0);
}

extern "C" void sched_trigger_bg_int2(void) {
    trigger_bg_int(1);
}
