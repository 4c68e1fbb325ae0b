// Connection manager: local service records registered with and removed
// from the SDP server; failures are answered after a pause.
#include <string.h>

#include "cm_dm_side.h"
#include "cm_sdc.h"
#include "sdp_lib.h"

namespace {

// Passes service-record registrations and removals to the SDP server and sends each result back to
// the queue that asked. A request appends its queue to a first-in, first-out list, and a confirm
// pops the oldest into sds_queue, where answer finds it; this relies on the server confirming in
// the order of the requests. Successes are answered at once, while a failure waits 300000 us if
// one of the CM_SDS_TIMERS slots is free.
constexpr uint32_t kFailureDelayUs = 300000;
constexpr uint8_t kRegisterFailed = 14;
constexpr uint8_t kUnregisterFailed = 17;

// Mended: each answer goes to its own requester. One remembered requester
// sent both answers of two registrations made back to back to the second.
void push_requester(CmSdcVar &s, uint16_t queue) {
    // A full list gives up its oldest entry, so the write below stays inside the array.
    if (s.sds_pending_count == CM_SDS_PENDING) {
        memmove(s.sds_pending, s.sds_pending + 1, sizeof s.sds_pending[0] * (CM_SDS_PENDING - 1));
        s.sds_pending_count--;
    }
    s.sds_pending[s.sds_pending_count++] = queue;
}

void pop_requester(CmSdcVar &s) {
    if (s.sds_pending_count == 0) return;
    s.sds_queue = s.sds_pending[0];
    s.sds_pending_count--;
    memmove(s.sds_pending, s.sds_pending + 1, sizeof s.sds_pending[0] * s.sds_pending_count);
}

// 103 (application gate): the record goes to the SDP server.
void register_req(CmData *cm) {
    auto *req = static_cast<CM_SDS_REGISTER_REQ_T *>(cm->currentMessage);
    cmEirServiceRecord(cm, req->record, req->length);
    // Stored before the request goes out, so the confirm finds its requester.
    push_requester(cm->sdcVar, req->queue);
    sds_register_req(CM_QUEUE, req->record, req->length);
    req->record = nullptr;
    // Released without waiting for the confirm, so several requests can be outstanding at the SDP
    // server, which is why requesters are kept in a list.
    cmReleaseAppGate();
}

// 104 (application gate).
void unregister_req(CmData *cm) {
    const auto *req = static_cast<const CM_SDS_UNREGISTER_REQ_T *>(cm->currentMessage);
    push_requester(cm->sdcVar, req->queue);
    sds_unregister_req(CM_QUEUE, req->handle);
    cmReleaseAppGate();
}

void late_answer(uint16_t slot, void *cfm) {
    // The timer hands over just the slot and the answer, so the instance comes from the global.
    CmSdcVar &s = cmData->sdcVar;
    // 0 marks the slot as free for answer.
    s.sds_timers[slot] = 0;
    cmSendUp(s.sds_timer_queues[slot], cfm);
}

void answer(CmData *cm, uint16_t type, uint32_t handle, uint8_t result) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(cmUpAlloc(type, sizeof(CM_SDS_REGISTER_CFM_T)));
    cfm->handle = handle;
    cfm->result = result;
    if (result == 0) {
        cmSendUp(cm->sdcVar.sds_queue, cfm);
        return;
    }
    CmSdcVar &s = cm->sdcVar;
    for (uint16_t slot = 0; slot < CM_SDS_TIMERS; slot++) {
        if (s.sds_timers[slot] != 0) continue;
        // Copied per slot because another confirm may change sds_queue before the timer fires.
        s.sds_timer_queues[slot] = s.sds_queue;
        s.sds_timers[slot] = sched_timer_add(kFailureDelayUs, late_answer, slot, cfm);
        return;
    }
    cmSendUp(cm->sdcVar.sds_queue, cfm);  // more failures than timers: no pause
}

}  // namespace

extern "C" void cm_sds_register_cfm(CmData *cm) {
    const auto *cfm = static_cast<const SDS_HANDLE_CFM_T *>(cm->currentMessage);
    // Must come before answer, which sends to the queue this sets.
    pop_requester(cm->sdcVar);
    if (cfm->result == 0) {
        answer(cm, CM_SDS_REGISTER_CFM, cfm->handle, 0);
        cmEirServiceRegistered(cm, cfm->handle);
    } else {
        answer(cm, CM_SDS_REGISTER_CFM, cfm->handle, kRegisterFailed);
    }
}

extern "C" void cm_sds_unregister_cfm(CmData *cm) {
    const auto *cfm = static_cast<const SDS_HANDLE_CFM_T *>(cm->currentMessage);
    pop_requester(cm->sdcVar);
    if (cfm->result == 0) {
        answer(cm, CM_SDS_UNREGISTER_CFM, cfm->handle, 0);
        cmEirServiceUnregistered(cm, cfm->handle);
    } else {
        answer(cm, CM_SDS_UNREGISTER_CFM, cfm->handle, kUnregisterFailed);
    }
}

extern "C" const CmHandlerRow cm_sds_rows[] = {
    {CM_SDS_REGISTER_REQ, register_req},
    {CM_SDS_UNREGISTER_REQ, unregister_req},
};
extern "C" const uint32_t cm_sds_row_count = sizeof cm_sds_rows / sizeof cm_sds_rows[0];
