#pragma once
// The scheduler instance; only the scheduler and its tests look inside.

#include <pthread.h>

#include <atomic>
#include <vector>

#include "scheduler.h"

constexpr const char *kSchedTag = "trelk";

// One pending timed event in the heap. The due time sits inline, so only a
// tie looks into the event records; four entries share a cache line.
struct TimerHeapEntry {
    uint64_t due;  // 64-bit microseconds: (wrap count, due time) as one number
    TimedEvent *event;
};

struct Scheduler {
    uint16_t id;
    uint8_t pass_flag;
    TaskEntry *tasks;
    TaskSlot *slots;
    // Binary min-heap on (due, newest arming first): arming and firing take
    // logarithmic time however many events wait.
    std::vector<TimerHeapEntry> timer_heap;
    uint64_t timer_arm_seq;
    std::atomic<uint8_t> running;  // nothing in the daemon clears it
    std::atomic<uint16_t> current_task;
    uint16_t task_count;
    uint16_t queue_counters[SCHED_SCHEDULER_COUNT];
    // Counts written under the mutex and read without it by the loop's
    // quick checks. Wider than 16 bits: a wrapped count would let the loop
    // sleep with messages waiting.
    std::atomic<uint32_t> pending_messages;
    std::atomic<uint32_t> timer_count;
    // Due time of the earliest event (all ones with none): the loop looks
    // at it without the mutex and takes the mutex only when it has passed.
    std::atomic<uint64_t> head_due;
    // One bit per task whose queue holds a message, written under the
    // mutex with the queue: a pass visits only these tasks.
    uint64_t *ready;
    uint16_t ready_words;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool loop_waiting;  // the loop sleeps on cond; posts wake it only then
    uint32_t wrap_count;
    uint32_t previous_reading;
    uint32_t next_message_id;
    BgIntHandler bg_handlers[SCHED_BG_INT_COUNT];
    std::atomic<uint16_t> bg_pending;
    bool inits_done;
    // Records handed back by fetches and fired or cancelled events, reused
    // by the next post or arming.
    SchedMessage *spare_messages;
    uint32_t spare_message_count;
    TimedEvent *spare_events;
    uint32_t spare_event_count;
};
