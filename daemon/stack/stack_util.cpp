/*
 * Copies byte blocks to the scheduler's heap, frees arrays of blocks and unpacks five leading
 * words of a service record.
 */
#include "stack_util.h"

#include <string.h>

#include "scheduler.h"

extern "C" void *pmemdup(const void *src, uint32_t n) {
    void *copy = sched_alloc(n);
    if (n != 0) {
        memcpy(copy, src, n);
    }
    return copy;
}

extern "C" void pfree_array(void **array, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        pfree(array[i]);
        array[i] = nullptr;
    }
}

extern "C" void sdp_copy_uuid_list(SdpUuidList *dst, const uint8_t *src) {
    memcpy(dst->words, src, sizeof dst->words);
    // rest points into src, ten bytes on, so src must outlive dst.
    dst->rest = dst->words[4] == 0 ? src + sizeof dst->words : nullptr;
}
