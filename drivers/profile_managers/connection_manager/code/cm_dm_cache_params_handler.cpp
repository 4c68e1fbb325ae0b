// Connection manager: the DM-side operation that hands the cached paging
// parameters to the device manager first, the cache refresh after it, and
// the remote-name procedure.
#include <android/log.h>
#include <string.h>

#include "cm_dm_sc.h"
#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_sdc.h"
#include "cm_rfc.h"
#include "cm_param_cache.h"
#include "dm_lib.h"
#include "dm_prim.h"

namespace {

// Loads a peer's cached paging parameters into the device manager before an operation towards that
// peer, and clears them again afterwards. cm_dm_op_start writes the clock offset, the 0x2809
// answer writes the page modes, and the 0x2808 answer passes control to the owner stored in dmVar.
// A remote name request takes the same route, or skips it when nothing is cached, then asks for
// the name, reports it and clears the device manager's cache. It holds the DM gate until the
// 0x280A answer, unless a cancel ends it before the name is requested.
constexpr const char *kTag = "trelk";

struct StatusMap {
    uint8_t status;
    uint8_t result;
};

// Pairs a controller status with the result the requester sees; 0x04 becomes 7, and a status not
// listed becomes CM_RESULT_OTHER_ERROR. Keep each status unique, because the lookup does not stop
// at a match and a later duplicate would win.
constexpr StatusMap kNameResults[] = {
    {0x00, 0},  {0x02, 63}, {0x03, 30}, {0x04, 7},  {0x08, 7},  {0x0D, 7},  {0x0F, 7},  {0x10, 7},
    {0x05, 18}, {0x06, 18}, {0x0E, 18}, {0x17, 18}, {0x18, 18}, {0x25, 18}, {0x26, 18}, {0x29, 18},
    {0x2F, 18}, {0x07, 33}, {0x09, 8},  {0x0A, 8},  {0x0C, 20}, {0x21, 20}, {0x24, 20}, {0x22, 1},
};

// The name of an answer: up to eight 32-byte segments joined, cut to 40.
void join_name(char out[CM_LOCAL_NAME_MAX + 1], uint8_t *const parts[DM_NAME_BLOCKS]) {
    uint32_t n = 0;
    // A null part ends the name, so parts must be filled from index 0 without gaps. With full
    // parts the first gives 32 characters, the second gives 8, and the third is not read.
    for (uint32_t i = 0; i < DM_NAME_BLOCKS && n < CM_LOCAL_NAME_MAX && parts[i] != nullptr; i++) {
        uint32_t j = 0;
        while (j < DM_NAME_BLOCK_BYTES && parts[i][j] != 0 && n < CM_LOCAL_NAME_MAX) out[n++] = (char)parts[i][j++];
        // Testing j first keeps a part without a terminator from being read past its last byte.
        if (j < DM_NAME_BLOCK_BYTES && parts[i][j] == 0) break;
    }
    out[n] = '\0';
}

void send_name_cfm(CmData *cm, uint16_t queue, uint8_t result, const BdAddr &addr, const char *name) {
    auto *cfm = static_cast<CM_READ_REMOTE_NAME_CFM_T *>(cmUpAlloc(CM_READ_REMOTE_NAME_CFM, sizeof(CM_READ_REMOTE_NAME_CFM_T)));
    cfm->result = result;
    cfm->bd_addr = addr;
    cmnStrNCpyZero(cfm->name, name, CM_LOCAL_NAME_MAX + 1);
    (void)cm;
    cmSendUp(queue, cfm);
}

void name_procedure_end(CmDmVar &d) {
    // Busy spans the whole procedure, at_dm just the wait for the name answer, and cancel_pending
    // a cancel that arrived while no request was at the device manager.
    d.remote_name_busy = 0;
    d.remote_name_at_dm = 0;
    d.remote_name_cancel_pending = 0;
}

void name_request_send(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    // Last chance to honour a cancel without the controller. No name request is outstanding here,
    // so the procedure ends and the gate is released at once.
    if (d.remote_name_cancel_pending) {
        send_name_cfm(cm, d.requester_queue, CM_RESULT_NAME_CANCELLED, d.remote_name_addr, "");
        name_procedure_end(d);
        cmReleaseDmGate();
        return;
    }
    // Without this flag remote_name_cfm would drop the answer, and a cancel would be parked
    // instead of being sent to the controller.
    d.remote_name_at_dm = 1;
    dm_hci_remote_name_request(&d.remote_name_addr, nullptr);
}

bool connected_to(const CmData *cm, const BdAddr &addr) {
    // Only fully established BNEP, RFCOMM and L2CAP connections count; one still being set up does
    // not.
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    return false;
}

// 0x2809: the clock offset is in the DM's cache; the page modes follow.
void clock_offset_written(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (!d.op_running) return cm_dm_drop_unasked("cached clock offset", 0x2809);
    // op_running stays set, because the 0x2808 answer to this write is what completes the
    // operation.
    dm_write_cached_page_mode(&d.op_addr, d.op_page_scan_mode, d.op_page_scan_repetition_mode, nullptr);
}

// 0x2808: the cached parameters are written; the operation goes on by owner.
void cache_params_written(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (!d.op_running) return cm_dm_drop_unasked("cm_dm_cache_params_handler", 0x2808);
    // Cleared before the dispatch, so an owner may start a new operation from its callback without
    // losing the flag, and a repeated 0x2808 is dropped.
    d.op_running = 0;
    // The BNEP, L2CAP and security branches release no gate here; that is left to the functions
    // they call.
    if (d.op_owner == CM_OWNER_BNEP) {
        cm_bnep_cache_params_written(cm);
        return;
    }
    if (d.op_owner == CM_OWNER_L2CAP) {
        cmL2caCacheParamsWritten(cm);
        return;
    }
    if (d.op_owner == CM_OWNER_SECURITY) {
        cmScCacheParamsWritten(cm);
        return;
    }
    if (d.op_owner == CM_OWNER_SEARCH) {
        cmSdcLinkReady(cm);
        cmReleaseDmGate();
        return;
    }
    // An RFCOMM connect that is no longer current, or has left connectInit_s, is not continued; it
    // falls through to the release of both gates.
    if (d.op_owner == CM_OWNER_RFCOMM && cm->rfcVar.current != nullptr &&
        cm->rfcVar.current->state == connectInit_s) {
        cmRfcLinkReady(cm, cm->rfcVar.current);
        cmReleaseDmGate();
        return;
    }
    // The gate stays held, since the name request itself is only starting now.
    if (d.op_owner == CM_OWNER_APP && d.op_secondary == CM_OP_REMOTE_NAME && d.remote_name_busy) {
        name_request_send(cm);
        return;
    }
    // Owners whose connects are not on this side go back to idle.
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s owner %u code %u: gates released", "cm_dm_cache_params_handler",
                        d.op_owner, d.op_secondary);
    cmReleaseAppGate();
    cmReleaseDmGate();
}

// 0x042C: clock offset read.
void clock_offset_cfm(CmData *cm) {
    auto *up = static_cast<const uint8_t *>(cm->currentMessage);
    const uint8_t status = up[4];
    BdAddr addr;
    memcpy(&addr, up + 8, sizeof addr);  // "bAw": status, address, clock offset
    uint16_t clock;
    memcpy(&clock, up + 16, sizeof clock);
    // A failed read leaves the stored offset as it was. The clear below runs either way, because
    // its 0x280A answer releases the gate.
    if (status == 0) cm_param_cache_store_clock(&cm->dmVar, &addr, clock);
    dm_clear_param_cache(&addr, nullptr);
}

// 0x280A: the DM's cached parameters are cleared.
void param_cache_cleared(CmData *cm) {
    // The answer is not matched by address, so the request holding the gate decides whether a
    // clear was expected.
    const uint16_t holder = cm_dm_gate_holder(cm);
    if (holder != CM_READ_REMOTE_NAME_REQ && holder != CM_CACHE_REFRESH_INTERNAL_REQ &&
        holder != CM_CACHE_PARAMS_INTERNAL_REQ) {
        return cm_dm_drop_unasked("param cache cleared", 0x280A);
    }
    name_procedure_end(cm->dmVar);
    cmReleaseDmGate();
}

// 0x0429: the name answer (cmHciRemoteNameStatusHandler).
void remote_name_cfm(CmData *cm) {
    auto *ans = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    // If cm_dm_remote_name_link_failed has already ended the request, the device manager's own
    // late answer fails this test and is dropped.
    if (!d.remote_name_busy || !d.remote_name_at_dm || !cmnBdAddrEq(&d.remote_name_addr, &ans->bd_addr)) {
        return cm_dm_drop_unasked("cmHciRemoteNameStatusHandler", 0x0429);
    }
    char name[CM_LOCAL_NAME_MAX + 1] = {};
    if (ans->status == 0) join_name(name, ans->name_part);
    // A name fetched for another user is also reported to the search queue. When the search itself
    // asked, the confirm below is enough.
    if (ans->status == 0 && d.requester_queue != SD_QUEUE && name[0] != '\0') {
        auto *ind = static_cast<CM_SEARCH_DEVICE_IND_T *>(cmUpAlloc(CM_SEARCH_DEVICE_IND, sizeof(CM_SEARCH_DEVICE_IND_T)));
        ind->bd_addr = ans->bd_addr;
        cmnStrNCpyZero(ind->name, name, CM_LOCAL_NAME_MAX + 1);
        cmSendUp(SD_QUEUE, ind);
    }
    uint8_t result = CM_RESULT_OTHER_ERROR;
    for (const StatusMap &m : kNameResults) {
        if (m.status == ans->status) result = m.result;
    }
    if (result == CM_RESULT_CONNECT_FAILED) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cmHciRemoteNameStatusHandler",
                            __LINE__);
    }
    send_name_cfm(cm, d.requester_queue, result, ans->bd_addr, name);
    // A second answer is now dropped. Busy stays set, so the refresh takes the clear branch even
    // for a connected peer, and the 0x280A answer ends the procedure.
    d.remote_name_at_dm = 0;
    cm_dm_cache_refresh(cm, &ans->bd_addr);
}

}  // namespace

// Returns 0, with nothing changed or sent, when the address has no cache entry; the caller must
// then go on or release the gate itself. After a return of 1 the answers drive the rest. The op
// fields are overwritten, so no other operation may be running.
extern "C" uint8_t cm_dm_op_start(CmData *cm, const BdAddr *addr, uint8_t owner, uint8_t code) {
    CmDmVar &d = cm->dmVar;
    const CmCacheEntry *e = cm_param_cache_find(&d, addr);
    if (e == nullptr) return 0;
    // Copied because the page modes are written only after the 0x2809 answer, which does not look
    // the entry up again.
    d.op_addr = *addr;
    d.op_page_scan_repetition_mode = e->page_scan_repetition_mode;
    d.op_page_scan_mode = e->page_scan_mode;
    d.op_owner = owner;
    d.op_secondary = code;
    d.op_running = 1;
    dm_write_cached_clock_offset(addr, e->clock_offset, nullptr);
    return 1;
}

extern "C" void cm_dm_cache_refresh(CmData *cm, const BdAddr *addr) {
    // Both branches lead to a clear. For a connected peer the clock offset is read first, so that
    // clock_offset_cfm can store a fresh value.
    if (connected_to(cm, *addr) && !cm->dmVar.remote_name_busy) {
        dm_hci_read_clock_offset(addr, nullptr);
    } else {
        dm_clear_param_cache(addr, nullptr);
    }
}

// 51 (DM gate): start a DM-side operation for {queue, address}; the owner
// is the application's.
extern "C" void cm_cache_params_internal_req(CmData *cm) {
    const auto *req = static_cast<const CM_QUEUE_ADDR_T *>(cm->currentMessage);
    // Owner and code are taken from dmVar as they stand, since the request carries only a queue
    // and an address.
    if (!cm_dm_op_start(cm, &req->bd_addr, cm->dmVar.op_owner, cm->dmVar.op_secondary)) cmReleaseDmGate();
}

// 52 (DM gate): refresh the DM's cache after an operation.
extern "C" void cm_cache_refresh_internal_req(CmData *cm) {
    cm_dm_cache_refresh(cm, &static_cast<const CM_QUEUE_ADDR_T *>(cm->currentMessage)->bd_addr);
}

// CM_READ_REMOTE_NAME_REQ (1, DM gate).
extern "C" void cm_read_remote_name_req(CmData *cm) {
    const auto *req = static_cast<const CM_QUEUE_ADDR_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    // Resetting first keeps an old cancel from ending this request. The other fields must be set
    // before the start, because without a cache entry name_request_send runs within this call.
    name_procedure_end(d);
    d.remote_name_busy = 1;
    d.requester_queue = req->queue;
    d.remote_name_addr = req->bd_addr;
    if (!cm_dm_op_start(cm, &req->bd_addr, CM_OWNER_APP, CM_OP_REMOTE_NAME)) name_request_send(cm);
}

// CM_CANCEL_READ_REMOTE_NAME_REQ (138, direct).
extern "C" void cm_cancel_read_remote_name_req(CmData *cm) {
    const auto *req = static_cast<const CM_QUEUE_ADDR_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    if (d.remote_name_busy && d.requester_queue == req->queue && cmnBdAddrEq(&d.remote_name_addr, &req->bd_addr)) {
        // Not at the device manager means either not sent yet, where name_request_send honours the
        // flag, or already answered, where the flag is simply cleared at the end.
        if (!d.remote_name_at_dm) {
            d.remote_name_cancel_pending = 1;
        } else if (d.hci_version >= 2) {
            dm_hci_remote_name_request_cancel(&req->bd_addr, nullptr);
        }
        return;
    }
    const uint16_t queue = req->queue;
    const BdAddr addr = req->bd_addr;
    auto same_request = [&](const void *msg) {
        const auto *r = static_cast<const CM_QUEUE_ADDR_T *>(msg);
        return r->type == CM_READ_REMOTE_NAME_REQ && r->queue == queue && cmnBdAddrEq(&r->bd_addr, &addr);
    };
    // The request may still be waiting for the gate. If nothing matches there either, the cancel
    // gets no reply.
    if (cm_save_queue_remove(&cm->dmVar.save_queue, same_request)) {
        send_name_cfm(cm, queue, CM_RESULT_NAME_CANCELLED, addr, "");
    }
}

// An ACL open that failed towards the address of a name request at the DM
// ends the procedure with the answer the DM would have given.
extern "C" void cm_dm_remote_name_link_failed(CmData *cm, const BdAddr *addr) {
    const CmDmVar &d = cm->dmVar;
    if (!d.remote_name_busy || !d.remote_name_at_dm || !cmnBdAddrEq(&d.remote_name_addr, addr)) return;
    // Posting an answer, rather than finishing here, reuses the result mapping, confirm, cache
    // clear and gate release of remote_name_cfm. Status 0x04 gives result 7, and the zeroed name
    // parts are not read.
    auto *ans = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(sched_zalloc(sizeof(DM_HCI_REMOTE_NAME_COMPLETE_T)));
    ans->type = DM_HCI_REMOTE_NAME_COMPLETE;
    ans->phandle = CM_QUEUE;
    ans->status = 0x04;
    ans->bd_addr = *addr;
    sched_post(CM_QUEUE, DM_PRIM, ans);
}

extern "C" const CmHandlerRow cm_cache_params_dm_rows[] = {
    {0x0429, remote_name_cfm},
    {0x042C, clock_offset_cfm},
    {0x2808, cache_params_written},
    {0x2809, clock_offset_written},
    {0x280A, param_cache_cleared},
};
extern "C" const uint32_t cm_cache_params_dm_row_count =
    sizeof cm_cache_params_dm_rows / sizeof cm_cache_params_dm_rows[0];
