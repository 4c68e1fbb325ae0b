/*
 * Builds the request primitives for the SDP client and server and posts them to one queue,
 * SDC_QUEUE, whichever side they are for. Each function returns what sched_post gives back, and
 * only the type field tells the requests apart. sdp_free_prim releases a primitive along with the
 * buffers it points to, and sdp_uuid_to_uuid16 shortens a UUID where it has a 16-bit form.
 */
#include "sdp_lib.h"

#include <string.h>

#include "sdp_elem.h"

namespace {

// T must begin with its 16-bit type field, since sdp_free_prim reads the type from the start of
// the block. Fields a caller leaves unset stay zero.
template <typename T>
T *new_prim(uint16_t type) {
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

uint32_t post(void *prim) { return sched_post(SDC_QUEUE, SDP_PRIM, prim); }

}  // namespace

// The address is copied, so it must not be null and may live on the caller's stack. The pattern is
// passed on by pointer and leaves the caller's hands: it must be a block pfree can release, and
// must not be touched after the call.
extern "C" uint32_t sdc_service_search_req(QueueId queue, const BdAddr *address, uint16_t length,
                                           uint8_t *pattern, uint16_t max_records) {
    auto *p = new_prim<SDC_SERVICE_SEARCH_REQ_T>(SDC_SERVICE_SEARCH_REQ);
    p->queue = queue;
    p->bd_addr = *address;
    p->pattern_length = length;
    p->pattern = pattern;
    p->max_records = max_records;
    return post(p);
}

// The list follows the same ownership rule as a search pattern.
extern "C" uint32_t sdc_service_attribute_req(QueueId queue, const BdAddr *address,
                                              uint32_t handle, uint16_t length, uint8_t *list,
                                              uint16_t max_bytes) {
    auto *p = new_prim<SDC_SERVICE_ATTRIBUTE_REQ_T>(SDC_SERVICE_ATTRIBUTE_REQ);
    p->queue = queue;
    p->bd_addr = *address;
    p->handle = handle;
    p->list_length = length;
    p->list = list;
    p->max_bytes = max_bytes;
    return post(p);
}

extern "C" uint32_t sdc_open_search_req(QueueId queue, const BdAddr *address) {
    auto *p = new_prim<SDC_OPEN_SEARCH_REQ_T>(SDC_OPEN_SEARCH_REQ);
    p->queue = queue;
    p->bd_addr = *address;
    return post(p);
}

extern "C" uint32_t sdc_close_search_req(QueueId queue) {
    auto *p = new_prim<SDC_QUEUE_REQ_T>(SDC_CLOSE_SEARCH_REQ);
    p->queue = queue;
    return post(p);
}

extern "C" uint32_t sdc_config_req(uint16_t mtu) {
    auto *p = new_prim<SDP_CONFIG_REQ_T>(SDC_CONFIG_REQ);
    p->mtu = mtu;
    return post(p);
}

// The record is handed over uncopied, and the database keeps that very block while the service
// stays registered. It should hold attributes from after the service record handle, which the
// database supplies itself.
extern "C" uint32_t sds_register_req(QueueId queue, uint8_t *record, uint16_t length) {
    auto *p = new_prim<SDS_REGISTER_REQ_T>(SDS_REGISTER_REQ);
    p->queue = queue;
    p->record = record;
    p->length = length;
    return post(p);
}

extern "C" uint32_t sds_unregister_req(QueueId queue, uint32_t handle) {
    auto *p = new_prim<SDS_UNREGISTER_REQ_T>(SDS_UNREGISTER_REQ);
    p->queue = queue;
    p->handle = handle;
    return post(p);
}

extern "C" uint32_t sds_config_req(uint16_t mtu) {
    auto *p = new_prim<SDP_CONFIG_REQ_T>(SDS_CONFIG_REQ);
    p->mtu = mtu;
    return post(p);
}

// For primitives that still own their buffers. If a buffer has been passed on, release the block
// with pfree alone, or the buffer is freed twice. A new primitive type that carries a pointer
// needs its own case here, otherwise its buffer leaks.
extern "C" void sdp_free_prim(void *prim) {
    if (prim == nullptr) return;
    switch (*static_cast<uint16_t *>(prim)) {
    case SDC_SERVICE_SEARCH_REQ:
        pfree(static_cast<SDC_SERVICE_SEARCH_REQ_T *>(prim)->pattern);
        break;
    case SDC_SERVICE_ATTRIBUTE_REQ:
        pfree(static_cast<SDC_SERVICE_ATTRIBUTE_REQ_T *>(prim)->list);
        break;
    case SDC_SERVICE_SEARCH_ATTRIBUTE_REQ: {
        auto *p = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T *>(prim);
        pfree(p->pattern);
        pfree(p->list);
        break;
    }
    case SDS_REGISTER_REQ:
        pfree(static_cast<SDS_REGISTER_REQ_T *>(prim)->record);
        break;
    case SDC_SERVICE_SEARCH_CFM:
        pfree(static_cast<SDC_SERVICE_SEARCH_CFM_T *>(prim)->handles);
        break;
    case SDC_SERVICE_ATTRIBUTE_CFM:
        pfree(static_cast<SDC_SERVICE_ATTRIBUTE_CFM_T *>(prim)->list);
        break;
    case SDC_SERVICE_SEARCH_ATTRIBUTE_CFM:
        pfree(static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T *>(prim)->list);
        break;
    default:
        break;
    }
    // Comes last because the buffer pointers are read from this block.
    pfree(prim);
}

// Takes the UUID's big-endian bytes without an element header. Returns 0 when the size is unknown
// or the value doesn't fit 16 bits.
extern "C" uint16_t sdp_uuid_to_uuid16(const uint8_t *bytes, uint8_t size) {
    switch (size) {
    case 2:
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    case 4:
        // 00 00 11 0B gives 0x110B, but 00 01 11 0B needs more than 16 bits and gives 0.
        if (bytes[0] != 0 || bytes[1] != 0) return 0;
        return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    case 16:
        // Bytes 4 to 15 must match the base UUID; otherwise this is a custom 128-bit UUID with no
        // short form.
        if (bytes[0] != 0 || bytes[1] != 0 || memcmp(bytes + 4, kSdpBaseUuid + 4, 12) != 0) return 0;
        return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    default:
        return 0;
    }
}
