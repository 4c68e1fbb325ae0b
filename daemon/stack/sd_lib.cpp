// Builders of the device search requests the daemon sends, and the release
// of the buffers an SD primitive carries.
#include "dm_lib.h"
#include "sd_prim.h"
#include "scheduler.h"

// Builds requests on zeroed heap records, setting the type and the requester's queue, copying in
// the arguments and returning the record unposted. The queue matters beyond the reply, as it is
// the key under which the search code finds its client. sd_free_prim_buffers works on the
// receiving end: it reads the leading type, casts to the matching record and frees what that
// record points to, leaving the record itself allocated.
extern "C" SD_READ_REMOTE_NAME_REQ_T *sd_read_remote_name_req(uint16_t queue, const BdAddr *addr) {
    auto *req = static_cast<SD_READ_REMOTE_NAME_REQ_T *>(sched_zalloc(sizeof(SD_READ_REMOTE_NAME_REQ_T)));
    req->type = SD_READ_REMOTE_NAME_REQ;
    req->queue = queue;
    bd_addr_copy(&req->bd_addr, addr);
    return req;
}

// The values are stored unchecked; limits are applied when the search is configured. There a
// period_ms of 0 means no periodic cycles and a duration_ms of 0 sets no duration timer.
extern "C" SD_SEARCH_REQ_T *sd_search_req(uint16_t queue, uint32_t flags, uint32_t period_ms, uint32_t duration_ms,
                                          int8_t rssi_threshold, uint32_t class_value, uint32_t class_mask,
                                          uint32_t lap, uint32_t reserved_a, uint32_t reserved_b) {
    auto *req = static_cast<SD_SEARCH_REQ_T *>(sched_zalloc(sizeof(SD_SEARCH_REQ_T)));
    req->type = SD_SEARCH_REQ;
    req->queue = queue;
    req->flags = flags;
    req->period_ms = period_ms;
    req->duration_ms = duration_ms;
    req->rssi_threshold = rssi_threshold;
    req->class_value = class_value;
    req->class_mask = class_mask;
    req->lap = lap;
    req->reserved[0] = reserved_a;
    req->reserved[1] = reserved_b;
    return req;
}

// The queue alone selects the search to end, so no other field is needed.
extern "C" SD_QUEUE_ONLY_T *sd_cancel_search_req(uint16_t queue) {
    auto *req = static_cast<SD_QUEUE_ONLY_T *>(sched_zalloc(sizeof(SD_QUEUE_ONLY_T)));
    req->type = SD_CANCEL_SEARCH_REQ;
    req->queue = queue;
    return req;
}

extern "C" void sd_free_prim_buffers(void *primitive) {
    if (primitive == nullptr) return;
    // Reading the type through Primitive relies on the u16 type being the first field of the
    // record.
    switch (static_cast<Primitive *>(primitive)->type) {
    case SD_SERVICE_SEARCH_REQ: {
        auto *p = static_cast<SD_SERVICE_SEARCH_REQ_T *>(primitive);
        pfree(p->uuids);
        // Clearing the pointer keeps a later pass over the same record from freeing the buffer
        // twice.
        p->uuids = nullptr;
        break;
    }
    case SD_REGISTER_RECORD_REQ: {
        auto *p = static_cast<SD_REGISTER_RECORD_REQ_T *>(primitive);
        pfree(p->record);
        p->record = nullptr;
        break;
    }
    case SD_READ_REMOTE_NAME_CFM: {
        auto *p = static_cast<SD_READ_REMOTE_NAME_CFM_T *>(primitive);
        pfree(p->info);
        p->info = nullptr;
        break;
    }
    case SD_SEARCH_IND: {
        auto *p = static_cast<SD_SEARCH_IND_T *>(primitive);
        pfree(p->info);
        p->info = nullptr;
        break;
    }
    case SD_GET_SERVICES_CFM: {
        auto *p = static_cast<SD_GET_SERVICES_CFM_T *>(primitive);
        pfree(p->info);
        p->info = nullptr;
        break;
    }
    // The confirmation has an extra total before its count, so count and entries must be reached
    // through the struct that matches the type.
    case SD_DEVICE_LIST_IND:
    case SD_DEVICE_LIST_CFM: {
        SdDeviceListEntry **entries = static_cast<Primitive *>(primitive)->type == SD_DEVICE_LIST_IND
                                          ? &static_cast<SD_DEVICE_LIST_IND_T *>(primitive)->entries
                                          : &static_cast<SD_DEVICE_LIST_CFM_T *>(primitive)->entries;
        uint32_t count = static_cast<Primitive *>(primitive)->type == SD_DEVICE_LIST_IND
                             ? static_cast<SD_DEVICE_LIST_IND_T *>(primitive)->count
                             : static_cast<SD_DEVICE_LIST_CFM_T *>(primitive)->count;
        if (*entries != nullptr) {
            // The info blocks go first, because their pointers live in the array freed next.
            for (uint32_t i = 0; i < count; i++) pfree((*entries)[i].info);
        }
        pfree(*entries);
        *entries = nullptr;
        break;
    }
    // The remaining records of sd_prim.h hold no pointers.
    default:
        break;
    }
}
