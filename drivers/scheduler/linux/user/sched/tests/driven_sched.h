#pragma once
// The real scheduler on a driven clock for task tests: time moves only when
// the test advances it, in steps of at most 100 ms, running what falls due.

#include <stdint.h>

#include "scheduler.h"

struct DrivenSched {
    Scheduler *s = nullptr;

    static uint64_t &now_us() {
        static uint64_t now = 0;
        return now;
    }
    static uint64_t clock() { return now_us(); }

    void start(SchedRegisterFn register_tasks) {
        now_us() = 0;
        sched_set_clock_source(clock);
        s = sched_init_with_tasks(0, register_tasks);
        run();
    }
    void stop() {
        if (s != nullptr) {
            run();
            deinit_sched(s);
            free_sched(s);
            s = nullptr;
        }
        sched_set_clock_source(nullptr);
    }
    void run() { sched_run_until_idle(s, 10000); }
    void advance_ms(uint64_t ms) {
        const uint64_t end = now_us() + ms * 1000;
        while (now_us() < end) {
            now_us() += end - now_us() < 100000 ? end - now_us() : 100000;
            run();
        }
    }
};
