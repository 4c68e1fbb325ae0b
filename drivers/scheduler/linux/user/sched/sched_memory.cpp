/*
 * Hands out and takes back heap blocks, telling an optional hook +1 for a block given and -1 for a
 * block returned. Exhaustion ends the process through sched_panic, so callers of sched_alloc and
 * sched_zalloc get no null to check. Blocks go back through pfree to keep the hook's sum balanced.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "scheduler.h"

namespace {
constexpr uint32_t kHeapExhaustion = 1;
std::atomic<SchedAllocHook> g_alloc_hook{nullptr};
}  // namespace

extern "C" void sched_set_alloc_hook(SchedAllocHook hook) {
    g_alloc_hook.store(hook, std::memory_order_release);
}

extern "C" void *sched_alloc(uint32_t size) {
    // malloc(0) may return null, which is not an exhausted heap.
    void *block = malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        sched_panic(kHeapExhaustion);
    }
    if (SchedAllocHook hook = g_alloc_hook.load(std::memory_order_relaxed)) {
        hook(1);
    }
    return block;
}

extern "C" void *sched_zalloc(uint32_t size) {
    void *block = sched_alloc(size);
    memset(block, 0, size);
    return block;
}

extern "C" void pfree(void *pointer) {
    // No block was counted for a null pointer, so the hook must not see it.
    if (pointer == nullptr) {
        return;
    }
    if (SchedAllocHook hook = g_alloc_hook.load(std::memory_order_relaxed)) {
        hook(-1);
    }
    free(pointer);
}
