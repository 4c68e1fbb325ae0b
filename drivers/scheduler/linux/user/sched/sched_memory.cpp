#include <stdlib.h>
#include <string.h>

#include "scheduler.h"

namespace {
constexpr uint32_t kHeapExhaustion = 1;
}

extern "C" void *sched_alloc(uint32_t size) {
    // malloc(0) may return null, which is not an exhausted heap.
    void *block = malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        sched_panic(kHeapExhaustion);
    }
    return block;
}

extern "C" void *sched_zalloc(uint32_t size) {
    void *block = sched_alloc(size);
    memset(block, 0, size);
    return block;
}

extern "C" void pfree(void *pointer) {
    free(pointer);
}
