/*
 * Runs timers and background vectors for the tests without scheduler tasks. Timers wait in a map
 * and triggers set bits in an atomic mask; nothing runs until fake_sched_run services both,
 * repeating until a pass finds no work. Time is either a counter moved by fake_sched_advance or
 * the monotonic clock. Call fake_sched_reset before registering vectors, since it clears their
 * handlers too.
 */
#include "fake_sched.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

struct Timer {
    uint64_t due;
    TimedEventFn callback;
    uint16_t value;
    void *pointer;
};

// Guards the timer map and next_id. The pending mask is atomic instead, so a trigger needs no
// lock.
std::mutex mutex;
std::map<TimerId, Timer> timers;
TimerId next_id = 1;
uint64_t driven_now = 0;
bool real_clock = false;
BgIntHandler handlers[9];
std::atomic<uint32_t> pending{0};

uint64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t now_us() { return real_clock ? monotonic_us() : driven_now; }

// Picks the earliest due timer; for equal times the lower id wins, as the map is walked in id
// order and only a strictly earlier time replaces the choice. The timer is removed and the lock
// released before the callback, which may then add or cancel timers itself.
bool fire_one_due()
{
    Timer t;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto best = timers.end();
        uint64_t now = now_us();
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->second.due <= now && (best == timers.end() || it->second.due < best->second.due))
                best = it;
        if (best == timers.end())
            return false;
        t = best->second;
        timers.erase(best);
    }
    t.callback(t.value, t.pointer);
    return true;
}

bool service_vectors()
{
    bool any = false;
    for (uint32_t v = 1; v <= 8; v++) {
        uint32_t bit = 1u << (v - 1);
        // The bit is cleared before the handler runs, so a vector that triggers itself again stays
        // pending for the next pass instead of being lost. Vector v uses bit v - 1.
        if (pending.fetch_and(~bit) & bit) {
            any = true;
            if (handlers[v])
                handlers[v]();
        }
    }
    return any;
}

}  // namespace

// The choice of clock and next_id stay as they are, so an id kept from before the reset cannot
// cancel a newer timer.
void fake_sched_reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    timers.clear();
    driven_now = 0;
    pending = 0;
    memset(handlers, 0, sizeof(handlers));
}

void fake_sched_use_real_clock(bool real) { real_clock = real; }

void fake_sched_run()
{
    // The bound ends a run in which handlers keep creating new work at the same instant.
    for (int guard = 0; guard < 1000000; guard++) {
        bool a = service_vectors();
        bool b = fire_one_due();
        if (!a && !b)
            return;
    }
}

void fake_sched_advance(uint32_t us)
{
    uint64_t end = driven_now + us;
    fake_sched_run();
    while (driven_now < end) {
        // Steps of 1 ms let a timer added by a callback fire close to its time. The last step is
        // cut short: 2500 moves the clock to 1000, 2000 and 2500.
        driven_now += 1000;
        if (driven_now > end)
            driven_now = end;
        fake_sched_run();
    }
}

size_t fake_sched_timer_count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return timers.size();
}

uint64_t fake_sched_now() { return now_us(); }

extern "C" {

uint32_t sched_last_now;

TimerId sched_timer_add(uint32_t delay_us, TimedEventFn callback, uint16_t value, void *pointer)
{
    std::lock_guard<std::mutex> lock(mutex);
    TimerId id = next_id++;
    timers[id] = Timer{now_us() + delay_us, callback, value, pointer};
    return id;
}

// Returns false for a timer that has fired or was cancelled before, and then leaves value and
// pointer untouched.
bool sched_timer_cancel(TimerId id, uint16_t *value, void **pointer)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = timers.find(id);
    if (it == timers.end())
        return false;
    if (value)
        *value = it->second.value;
    if (pointer)
        *pointer = it->second.pointer;
    timers.erase(it);
    return true;
}

uint32_t sched_time_now(void) { return sched_last_now = (uint32_t)now_us(); }

bool register_bg_int(uint32_t vector, BgIntHandler handler)
{
    if (vector < 1 || vector > 8)
        return false;
    handlers[vector] = handler;
    return true;
}

void sched_trigger_bg_int1(void) { pending |= 1u; }
void sched_trigger_bg_int2(void) { pending |= 2u; }

void *sched_alloc(uint32_t size)
{
    // malloc(0) may return null, which the check below would take for a failure, so at least one
    // byte is requested.
    void *p = malloc(size ? size : 1);
    if (p == nullptr)
        abort();
    return p;
}

void *sched_zalloc(uint32_t size)
{
    void *p = sched_alloc(size);
    memset(p, 0, size);
    return p;
}

void pfree(void *pointer) { free(pointer); }

// Thrown so that a test can expect the panic and read its code, and so that the code after the
// call does not run.
void sched_panic(uint32_t code) { throw FakePanic{code}; }

}  // extern "C"
