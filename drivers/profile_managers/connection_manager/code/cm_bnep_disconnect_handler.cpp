// Connection manager: BNEP disconnects, data both ways, record upkeep and
// the dispatch of the BNEP task's upstream primitives.
#include <android/log.h>
#include <string.h>

#include "bnep_lib.h"
#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "mblk.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_bnep_disconnect_handler";
// Used only by cm_bnep_free_record, whose state changes are logged under this path instead of the
// one above.
constexpr const char *kMaintenance = "drivers/profile_managers/connection_manager/code/cm_bnep_maintenance_handler";
constexpr const char *kTag = "trelk";

void post_bnep(void *req) { sched_post(BNEP_QUEUE, BNEP_PRIM, req); }

// The two placeholder ids are rejected first. A record that is still connecting is not idle but
// carries CM_BNEP_FREE_ID, so without this test a message with that id would hit it.
CmBnepConnection *record_of_id(CmData *cm, uint16_t id) {
    if (id == CM_BNEP_FREE_ID || id == CM_BNEP_ACCEPT_ID) return nullptr;
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state != idle_s && r.id == id) return &r;
    }
    return nullptr;
}

void send_disconnect_ind(CmData *cm, uint16_t id, uint8_t reason) {
    auto *ind = static_cast<CM_BNEP_DISCONNECT_IND_T *>(cmUpAlloc(CM_BNEP_DISCONNECT_IND, sizeof(CM_BNEP_DISCONNECT_IND_T)));
    ind->id = id;
    ind->reason = reason;
    cmSendUp(cm->bnepVar.user_queue, ind);
}

// CM_BNEP_DISCONNECT_REQ (94, application gate).
void disconnect_req(CmData *cm) {
    const auto *req = static_cast<const CM_BNEP_DISCONNECT_REQ_T *>(cm->currentMessage);
    CmBnepConnection *r = record_of_id(cm, req->id);
    // Only an established connection can be closed this way. The refusal echoes the id the user
    // sent and gives the gate back.
    if (r == nullptr || r->state != bnepConnected_s) {
        send_disconnect_ind(cm, req->id, CM_RESULT_NOT_POSSIBLE);
        cmReleaseAppGate();
        return;
    }
    cm->bnepVar.current = r;
    CM_SET_STATE(kModule, r->state, bnepDisconnectInit_s);
    const CmAclEntry *link = cm_acl_find(cm, &r->bd_addr);
    // A link in a low power mode is made active first, and cm_bnep_link_ready then sends the
    // disconnect. With an active link, or none on record, it goes out at once.
    if (link == nullptr || link->mode == CM_MODE_ACTIVE) {
        post_bnep(bnep_disconnect_req(req->flags, r->id));
    } else {
        cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_BNEP, (uint8_t)(r - cm->bnepVar.connectVar));
    }
    // The gate is not held until the connection is down; the end is reported later by
    // disconnect_ind.
    cmReleaseAppGate();
}

// CM_BNEP_DISCONNECT_RES (130, direct).
void disconnect_res(CmData *cm) {
    const auto *res = static_cast<const CM_BNEP_DISCONNECT_REQ_T *>(cm->currentMessage);
    // Passed straight to BNEP without a record lookup, so the record's state does not matter here.
    post_bnep(bnep_disconnect_req(res->flags, res->id));
}

// BNEP 274: a connection went down (cm_bnep_disconnect_handler).
void disconnect_ind(CmData *cm) {
    const auto *ind = static_cast<const BNEP_DISCONNECT_IND_T *>(cm->currentMessage);
    CmBnepConnection *r = record_of_id(cm, ind->id);
    if (r == nullptr) {
        // An id without a record is answered with a disconnect, so BNEP is not left waiting for
        // one.
        post_bnep(bnep_disconnect_req(0, ind->id));
        return;
    }
    // Reasons from BNEP_REASON_PEER to BNEP_REASON_OTHER, both included, are reported as 0 and the
    // rest as 15.
    const uint8_t reason = ind->reason >= BNEP_REASON_PEER && ind->reason <= BNEP_REASON_OTHER ? 0 : 15;
    // Address and link are read before the switch, because freeing the record zeroes the address
    // that the policy write still needs.
    const BdAddr addr = r->bd_addr;
    const bool other_link = cm_acl_find(cm, &addr) != nullptr;
    switch (r->state) {
    case bnepConnect_s:
    case bnepConnectCfm_s:
        // Completes a cancel whose connection had already come up: cm_bnep_connect_ind asked for
        // the disconnect, and here the user gets the cancelled result and the application gate is
        // released.
        if (cm->bnepVar.connect_cancelled) {
            cm_bnep_send_connect_ind(cm, r->id, CM_RESULT_CANCELLED, &addr);
            cm_bnep_free_record(cm, r);
            cmReleaseAppGate();
            return;
        }
        // The record is kept for now. A further indication for the same id finds it in
        // bnepDisconnectReq_s and frees it there.
        CM_SET_STATE(kModule, r->state, bnepDisconnectReq_s);
        send_disconnect_ind(cm, ind->id, reason);
        return;
    case bnepConnectAcceptFinal_s:
        CM_SET_STATE(kModule, r->state, bnepDisconnectReq_s);
        send_disconnect_ind(cm, ind->id, reason);
        return;
    // Covers both a disconnect still waiting for an active link and one already sent to BNEP, so
    // the usual answer to disconnect_req lands here too.
    case bnepDisconnectInit_s:
        cm->bnepVar.disconnect_while_initiating = 1;
        send_disconnect_ind(cm, ind->id, reason);
        cm_bnep_free_record(cm, r);
        return;
    case bnepDisconnectReq_s:
        send_disconnect_ind(cm, ind->id, reason);
        cm_bnep_free_record(cm, r);
        // The policy is rewritten after the record is freed, so the closed connection is already
        // out of the table.
        if (other_link) cm_write_link_policy(cm, &addr, CM_OWNER_KEEP);
        return;
    case bnepConnected_s:
        CM_SET_STATE(kModule, r->state, bnepDisconnectInd_s);
        send_disconnect_ind(cm, ind->id, reason);
        cm_bnep_free_record(cm, r);
        if (other_link) cm_write_link_policy(cm, &addr, CM_OWNER_KEEP);
        return;
    default:
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s id %u in state %u, dropped", "cm_bnep_disconnect_handler",
                            ind->id, (unsigned)r->state);
        return;
    }
}

// CM_BNEP_DATA_REQ (128) and CM_BNEP_EXTENDED_DATA_REQ (129), direct.
void data_req(CmData *cm) {
    auto *req = static_cast<CM_BNEP_DATA_REQ_T *>(cm->currentMessage);
    MBLK_T *frame = req->frame;
    // The frame moves to the BNEP request. Clearing the pointer keeps the user's message from
    // referring to it when that message is freed.
    req->frame = nullptr;
    if (req->type == CM_BNEP_EXTENDED_DATA_REQ) {
        post_bnep(bnep_extended_data_req(req->ether_type, req->id, req->length, frame, req->dst_addr, req->src_addr));
    } else {
        post_bnep(bnep_data_req(req->ether_type, req->id, req->length, frame, req->dst_addr, req->src_addr));
    }
}

// BNEP 270: data for the user, handed over as one flat copy.
void data_ind(CmData *cm) {
    auto *ind = static_cast<BNEP_DATA_IND_T *>(cm->currentMessage);
    MBLK_T *frame = ind->frame;
    ind->frame = nullptr;
    const uint16_t length = frame != nullptr ? mblk_length(frame) : 0;
    // A missing frame counts as length 0, so it is dropped like an empty one and the user sees no
    // indication.
    if (length == 0) {
        mblk_free_chain(frame);
        return;
    }
    auto *up = static_cast<CM_BNEP_EXTENDED_DATA_IND_T *>(cmUpAlloc(CM_BNEP_EXTENDED_DATA_IND, sizeof(CM_BNEP_EXTENDED_DATA_IND_T)));
    up->id = ind->id;
    memcpy(up->dst_addr, ind->dst_addr, sizeof up->dst_addr);
    memcpy(up->src_addr, ind->src_addr, sizeof up->src_addr);
    up->ether_type = ind->ether_type;
    up->length = length;
    // The frame may be a chain of blocks, so it is copied into one buffer of its full length. The
    // chain can be freed right after the copy, and the buffer travels with the indication.
    auto *flat = static_cast<uint8_t *>(sched_alloc(length));
    mblk_copy_out(frame, 0, flat, length);
    mblk_free_chain(frame);
    up->data = flat;
    cmSendUp(cm->bnepVar.user_queue, up);
}

}  // namespace

// A freed record goes back to idle with the zero address and id 1.
extern "C" void cm_bnep_free_record(CmData *cm, CmBnepConnection *r) {
    cmSetState(kMaintenance, __LINE__, &r->state, "&cmData->bnepVar.connectVar[theIndex].state", idle_s, "idle_s");
    cmnBdAddrZero(&r->bd_addr);
    // Idle state and this id together make the record visible to free_record again. Callers that
    // still need the old id or address must copy them before calling.
    r->id = CM_BNEP_FREE_ID;
    r->connected = 0;
    r->current_mode = CM_MODE_ACTIVE;
    r->wanted_mode = CM_MODE_ACTIVE;
    // Prevents later answers from acting on a freed record; the handlers treat a null current as
    // nothing in progress.
    if (cm->bnepVar.current == r) cm->bnepVar.current = nullptr;
}

// The ACL link of a device closed: its connected records are gone.
extern "C" void cm_bnep_link_lost(CmData *cm, const BdAddr *addr, uint8_t reason) {
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        // Records in other states are left alone, and the loop goes on after a match, so more than
        // one record of the device can be closed.
        if (r.state != bnepConnected_s || !cmnBdAddrEq(&r.bd_addr, addr)) continue;
        if (reason != 0x13) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d ABNORMAL_LINK_DISCONNECT", "cm_bnep_disconnect_handler",
                                __LINE__);
        }
        // Sent before the record is freed, since freeing overwrites the id. Reason 0x13 counts as
        // a normal close, while others are logged and reported as an abnormal release.
        send_disconnect_ind(cm, r.id, reason == 0x13 ? CM_RESULT_LINK_CLOSED : CM_RESULT_ABNORMAL_RELEASE);
        cm_bnep_free_record(cm, &r);
    }
}

// Class BNEP_PRIM on the CM queue.
extern "C" void cmBnepUpstreamHandler(CmData *cm) {
    switch (static_cast<const Primitive *>(cm->currentMessage)->type) {
    case BNEP_CONNECT_REQ_CFM: cm_bnep_connect_cfm(cm); break;
    case BNEP_CONNECT_IND: cm_bnep_connect_ind(cm); break;
    case BNEP_DATA_IND: data_ind(cm); break;
    case BNEP_DISCONNECT_IND: disconnect_ind(cm); break;
    default: break;
    }
    // The primitive is freed here for all types, so the handlers must not free it. data_ind has
    // cleared the frame pointer by then, so the chain it released is not reached a second time.
    if (cm->currentMessage != nullptr) bnep_free_prim(cmKeepCurrentMessage(cm));
}

// Both data requests share data_req, which tells them apart by the message type.
extern "C" const CmHandlerRow cm_bnep_disconnect_rows[] = {
    {CM_BNEP_DISCONNECT_REQ, disconnect_req},
    {CM_BNEP_DATA_REQ, data_req},
    {CM_BNEP_EXTENDED_DATA_REQ, data_req},
    {CM_BNEP_DISCONNECT_RES, disconnect_res},
    {CM_BNEP_MODE_CHANGE_REQ, cm_mode_change_req},
};
extern "C" const uint32_t cm_bnep_disconnect_row_count =
    sizeof cm_bnep_disconnect_rows / sizeof cm_bnep_disconnect_rows[0];
