#pragma once
// Blocks of the scheduler's allocator still out since the counter was made:
// a test that frees records checks this is back to 0 in every build.

#include <atomic>

#include "scheduler.h"

class SchedAllocCount {
public:
    SchedAllocCount() {
        blocks().store(0);
        sched_set_alloc_hook(count);
    }
    ~SchedAllocCount() { sched_set_alloc_hook(nullptr); }
    SchedAllocCount(const SchedAllocCount &) = delete;
    SchedAllocCount &operator=(const SchedAllocCount &) = delete;
    long in_use() const { return blocks().load(); }

private:
    static std::atomic<long> &blocks() {
        static std::atomic<long> n{0};
        return n;
    }
    static void count(int32_t delta) { blocks().fetch_add(delta); }
};
