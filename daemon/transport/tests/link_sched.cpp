/*
 * Owns the single scheduler instance the tests run on and the clock it reads. link_sched_reset()
 * has to come first, because link_sched_run() and link_sched_advance() step the instance it
 * creates. Requests reaching DM_QUEUE are recorded by type and then freed, also at shutdown.
 */
#include "link_sched.h"

#include "dm_lib.h"
#include "scheduler.h"

std::vector<uint16_t> link_sched_dm_requests;

namespace {

uint64_t driven_now = 0;
bool real_clock = false;
Scheduler *instance = nullptr;

uint64_t driven_clock() { return driven_now; }

void dm_recorder(void **)
{
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(DM_QUEUE, &event_class, &payload)) {
        link_sched_dm_requests.push_back(static_cast<Primitive *>(payload)->type);
        dm_free_down_prim(payload);
    }
}

void dm_recorder_deinit(void **instance_ptr) { dm_recorder(instance_ptr); }

void register_tasks(Scheduler *s) { sched_register_task(&DM_QUEUE, dm_recorder_deinit, nullptr, dm_recorder, s, 0); }

}  // namespace

void link_sched_reset()
{
    if (instance != nullptr) {
        deinit_sched(instance);
        free_sched(instance);
    }
    driven_now = 0;
    link_sched_dm_requests.clear();
    sched_set_clock_source(real_clock ? nullptr : driven_clock);
    instance = sched_init_with_tasks(0, register_tasks);
    sched_step(instance);
}

void link_sched_use_real_clock(bool real)
{
    real_clock = real;
    sched_set_clock_source(real ? nullptr : driven_clock);
}

void link_sched_run() { sched_run_until_idle(instance, 1000000); }

void link_sched_advance(uint32_t us)
{
    uint64_t end = driven_now + us;
    link_sched_run();
    while (driven_now < end) {
        // Small steps let a timer that is set again while running fall due more than once per
        // call. The last step is cut to fit: 2500 us runs as 1000, 1000 and 500.
        driven_now += 1000;
        if (driven_now > end)
            driven_now = end;
        link_sched_run();
    }
}
