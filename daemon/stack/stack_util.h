#pragma once
// Small heap routines shared by the device manager, the request libraries
// and the connection manager.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Five u16 words of a service record followed by a pointer to what comes
// after them (null unless the fifth word is 0).
typedef struct SdpUuidList {
    uint16_t words[5];
    const uint8_t *rest;
} SdpUuidList;

void *pmemdup(const void *src, uint32_t n);
void pfree_array(void **array, uint32_t n);
void sdp_copy_uuid_list(SdpUuidList *dst, const uint8_t *src);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "scheduler.h"

// A heap copy of n bytes, or null for none.
inline void *pmemdup_or_null(const void *bytes, uint32_t n) {
    return bytes != nullptr && n != 0 ? pmemdup(bytes, n) : nullptr;
}

// A zero-filled primitive record with its type set.
template <typename T>
T *new_prim(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}
#endif
