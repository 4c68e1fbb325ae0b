#pragma once
// The scheduler instance; only the scheduler and its tests look inside.

#include <pthread.h>

#include <atomic>

#include "scheduler.h"

struct Scheduler {
    uint16_t id;
    uint8_t pass_flag;
    TaskEntry *tasks;
    TaskSlot *slots;
    TimedEvent *timed_events;
    std::atomic<uint8_t> running;  // nothing in the daemon clears it
    std::atomic<uint16_t> current_task;
    uint16_t task_count;
    uint16_t queue_counters[SCHED_SCHEDULER_COUNT];
    // Wider than 16 bits: a wrapped count would let the loop sleep with
    // messages waiting.
    uint32_t pending_messages;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t wrap_count;
    uint32_t previous_reading;
    uint32_t next_message_id;
    BgIntHandler bg_handlers[SCHED_BG_INT_COUNT];
    uint16_t bg_pending;
    bool inits_done;
};
