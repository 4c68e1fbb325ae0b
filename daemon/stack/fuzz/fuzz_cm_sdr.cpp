// The service-record list readers over an arbitrary record buffer, and a
// well-formed list taking arbitrary attribute bytes: every reader stays
// inside the node's buffer and a malformed record reads as none.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cm_sdr.h"
#include "scheduler.h"

namespace {

void read_all(CmnListNode *list) {
    const uint16_t n = cmnListCount(list);
    for (uint16_t r = 0; r < n; r++) {
        uint32_t u32;
        uint8_t u128[16];
        uint16_t v16;
        cmnSdrGetUuidKind(list, r);
        cmnSdrGetUuid32(list, r, &u32);
        cmnSdrGetUuid128(list, r, u128);
        cmnSdrGetHandle(list, r, &u32);
        cmnSdrGetResult(list, r, &v16);
        cmnSdrGetServiceUuid16(list, r, &v16);
        const uint16_t attrs = cmnSdrGetNumOfAttributes(list, r);
        for (uint16_t a = 0; a < attrs && a < 8; a++) {
            uint16_t len = 0;
            const uint8_t *p = cmnSdrGetAttribute(list, r, a, &len);
            if (p != nullptr && len > 0) (void)p[len - 1];
            uint16_t id = 0;
            if (cmnSdrGetAttributeId(list, r, a, &id)) {
                uint8_t size;
                cmnSdrFindAttributeUintEx(list, r, id, &u32, &size);
            }
        }
        cmnSdrFindAttributeUint(list, r, 0x0009, &u32);
    }
    uint16_t at;
    cmnSdrFindRecordByUuid32(list, 0x111F, &at);
    const uint8_t probe[16] = {0, 0, 0x11, 0x1F};
    cmnSdrFindRecordByUuid128(list, probe, &at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFF) return 0;
    // The input as one record node, in a buffer of exactly its size.
    CmnListNode *raw = nullptr;
    if (size > 0) {
        auto *b = static_cast<uint8_t *>(sched_alloc((uint32_t)size));
        memcpy(b, data, size);
        raw = cmnListAppend(raw, b, (uint16_t)size);
        read_all(raw);
        cmnSdrAddAttribute(raw, 0, 0x0004);
        cmnSdrSetAttributeBytes(raw, 0, 0, data, (uint16_t)(size / 2));
        cmnSdrAppendEmptyCopy(&raw, 0);
        read_all(raw);
        cmnListFree(&raw, nullptr);
    }
    // A record built here whose attributes take the input as their bytes.
    CmnListNode *list = nullptr;
    cmnSdrCreateUuid16SdrData(&list, 0x111F);
    cmnSdrAddAttribute(list, 0, 0x0009);
    cmnSdrAddAttribute(list, 0, 0x0004);
    cmnSdrSetAttributeBytes(list, 0, 0, data, (uint16_t)size);
    cmnSdrSetAttributeBytes(list, 0, 1, data, (uint16_t)(size / 3));
    cmnSdrSetHandle(list, 0, 0x00010003);
    cmnSdrAppendEmptyCopy(&list, 0);
    read_all(list);
    cmnListFree(&list, nullptr);
    return 0;
}
