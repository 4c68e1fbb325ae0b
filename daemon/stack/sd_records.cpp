// Service records registered through the connection manager on behalf of
// a requester, and the service UUIDs the device search looks for.
#include <string.h>

#include "cm_prim.h"
#include "sd_core.h"

namespace {

// Registers and removes service records one request at a time and keeps a list of service UUIDs. A
// request stores its data in g_sd, sets the operation and the busy state, and posts to the
// connection manager; sd_record_result matches the answer against that operation, then retries or
// answers the requester and calls finish to go idle. Accepted handles are kept in a growing table,
// which later unregister requests are checked against. sd_service_registered is separate from this
// and merges announced UUIDs into the list.
void send_register() {
    // Each attempt sends its own copy, so pending_record is still there for a retry.
    auto *copy = static_cast<uint8_t *>(sched_alloc(g_sd->pending_record_length));
    memcpy(copy, g_sd->pending_record, g_sd->pending_record_length);
    sched_post(CM_QUEUE, CM_PRIM, CmSdsRegisterReqBuild(SD_QUEUE, copy, g_sd->pending_record_length));
}

void register_answer(uint32_t handle, uint32_t status) {
    auto *cfm = static_cast<SD_REGISTER_RECORD_CFM_T *>(sd_up(sizeof(SD_REGISTER_RECORD_CFM_T),
                                                              SD_REGISTER_RECORD_CFM));
    cfm->handle = handle;
    cfm->status = status;
    sd_post(g_sd->requester, cfm);
}

void unregister_answer(uint8_t status, uint32_t handle) {
    auto *cfm = static_cast<SD_UNREGISTER_RECORD_CFM_T *>(sd_up(sizeof(SD_UNREGISTER_RECORD_CFM_T),
                                                                SD_UNREGISTER_RECORD_CFM));
    cfm->status = status;
    cfm->handle = handle;
    sd_post(g_sd->requester, cfm);
}

// A slot holding 0 is free, so handle_slot(0) finds room for a new handle. The result is null when
// nothing matches or the table is still empty.
uint32_t *handle_slot(uint32_t handle) {
    for (uint32_t i = 0; i < g_sd->handle_capacity; i++) {
        if (g_sd->handles[i] == handle) return &g_sd->handles[i];
    }
    return nullptr;
}

void keep_handle(uint32_t handle) {
    uint32_t *slot = handle_slot(0);
    if (slot == nullptr) {
        uint32_t capacity = g_sd->handle_capacity + 5;
        auto *handles = static_cast<uint32_t *>(sched_zalloc(capacity * sizeof(uint32_t)));
        if (g_sd->handles) memcpy(handles, g_sd->handles, g_sd->handle_capacity * sizeof(uint32_t));
        pfree(g_sd->handles);
        g_sd->handles = handles;
        // handle_capacity still has its old value here, so it is the index of the first new slot:
        // growing from 5 to 10 yields handles[5].
        slot = &handles[g_sd->handle_capacity];
        g_sd->handle_capacity = capacity;
    }
    *slot = handle;
}

// Call this after the answer is posted. It leaves pending_handle and requester alone, but the
// state goes idle.
void finish() {
    pfree(g_sd->pending_record);
    g_sd->pending_record = nullptr;
    g_sd->pending_record_length = 0;
    g_sd->retries = 0;
    sd_go_idle();
}

}  // namespace

void sd_register_record(SD_REGISTER_RECORD_REQ_T *req) {
    g_sd->requester = req->queue;
    if (req->length == 0 || req->record == nullptr) {
        register_answer(0, SD_STATUS_INVALID);
        return;
    }
    g_sd->pending_record = req->record;
    g_sd->pending_record_length = req->length;
    // The request gives up its buffer, so freeing its buffers later cannot release the record
    // while it is pending.
    req->record = nullptr;
    g_sd->retries = 0;
    g_sd->operation = SD_OP_REGISTER;
    g_sd->state = SD_ST_BUSY;
    send_register();
}

void sd_unregister_record(const SD_UNREGISTER_RECORD_REQ_T *req) {
    g_sd->requester = req->queue;
    // Zero must be refused before the lookup, since handle_slot(0) would match a free slot.
    if (req->handle == 0 || handle_slot(req->handle) == nullptr) {
        unregister_answer(SD_STATUS_NOT_REGISTERED, req->handle);
        return;
    }
    g_sd->pending_handle = req->handle;
    g_sd->retries = 0;
    g_sd->operation = SD_OP_UNREGISTER;
    g_sd->state = SD_ST_BUSY;
    sched_post(CM_QUEUE, CM_PRIM, CmSdsUnregisterReqBuild(SD_QUEUE, req->handle));
}

void sd_record_result(uint16_t type, void *primitive) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(primitive);
    if (type == CM_SDS_REGISTER_CFM && g_sd->operation == SD_OP_REGISTER) {
        if (cfm->result == 0) {
            keep_handle(cfm->handle);
            register_answer(cfm->handle, SD_STATUS_OK);
            finish();
        } else if (++g_sd->retries <= SD_RECORD_RETRIES) {
            // The count is raised before the comparison, so up to SD_RECORD_RETRIES repeats follow
            // the first attempt.
            send_register();
        } else {
            register_answer(0, SD_STATUS_REG_GAVE_UP);
            finish();
        }
    } else if (type == CM_SDS_UNREGISTER_CFM && g_sd->operation == SD_OP_UNREGISTER) {
        if (cfm->result == 0) {
            *handle_slot(g_sd->pending_handle) = 0;
            unregister_answer(SD_STATUS_OK, g_sd->pending_handle);
            finish();
        } else if (++g_sd->retries <= SD_RECORD_RETRIES) {
            sched_post(CM_QUEUE, CM_PRIM, CmSdsUnregisterReqBuild(SD_QUEUE, g_sd->pending_handle));
        } else {
            // The handle stays in the table after giving up, so the requester can try to
            // unregister it again.
            unregister_answer(SD_STATUS_UNREG_GAVE_UP, g_sd->pending_handle);
            finish();
        }
    }
}

void sd_service_registered(void *primitive) {
    auto *ind = static_cast<CM_SERVICE_REGISTERED_IND_T *>(primitive);
    for (uint32_t i = 0; ind->services != nullptr && i < ind->count; i++) {
        // Only the low 16 bits are kept: 0x0001110B becomes 0x110B. Zero and duplicates are
        // skipped below.
        uint32_t uuid = ind->services[i] & 0xFFFFu;
        if (uuid == 0) continue;
        bool present = false;
        for (uint32_t k = 0; k < g_sd->service_uuid_count; k++) present = present || g_sd->service_uuids[k] == uuid;
        if (present) continue;
        if (g_sd->service_uuid_count == g_sd->service_uuid_capacity) {
            uint32_t capacity = g_sd->service_uuid_capacity + 10;
            auto *list = static_cast<uint16_t *>(sched_zalloc(capacity * sizeof(uint16_t)));
            memcpy(list, g_sd->service_uuids, g_sd->service_uuid_count * sizeof(uint16_t));
            pfree(g_sd->service_uuids);
            g_sd->service_uuids = list;
            g_sd->service_uuid_capacity = capacity;
        }
        g_sd->service_uuids[g_sd->service_uuid_count++] = static_cast<uint16_t>(uuid);
    }
    pfree(ind->services);
    ind->services = nullptr;
}
