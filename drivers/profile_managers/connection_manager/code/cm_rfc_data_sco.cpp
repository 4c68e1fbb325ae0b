// Synchronous links on an RFCOMM connection: the profile's requests to open,
// renegotiate, close, arm and disarm an (e)SCO link, checked here before the
// device-manager side sets the link up.
#include <android/log.h>

#include "cm_dm_side.h"
#include "cm_policy.h"
#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "cm_sco.h"
#include "dm_lib.h"

namespace {

constexpr uint8_t kResultAnotherSco = 10;
constexpr uint8_t kResultCannotArm = 0x45;
// The detail goes to the profile beside the result and tells refusals apart that share one result
// code: CM_RESULT_NOT_POSSIBLE comes with 2, 3, 5, 6 or 255, depending on the check that failed.
enum ScoDetail : uint16_t {
    kDetailNoFreeSlot = 2,
    kDetailSlotTaken = 3,
    kDetailOtherConnectionHasSco = 4,
    kDetailLinkMode = 5,
    kDetailCannotTakeSco = 6,
    kDetailNone = 255,
};
constexpr uint8_t kRoleSlave = 1;


// Builds a confirmation without a link: the handle is set to CM_SCO_NONE whatever the result. The
// caller still has to send it.
CM_SCO_CONNECT_CFM_T *sco_cfm(uint16_t type, uint8_t mux, uint8_t channel, uint8_t result, uint16_t detail,
                              uint8_t origin) {
    auto *cfm = static_cast<CM_SCO_CONNECT_CFM_T *>(cmUpAlloc(type, sizeof(CM_SCO_CONNECT_CFM_T)));
    cfm->mux = mux;
    cfm->server_channel = channel;
    cfm->result = result;
    cfm->sco_handle = CM_SCO_NONE;
    cfm->detail = detail;
    cfm->origin = origin;
    return cfm;
}

// Ends a connect request whose record is known: the candidate list is dropped, the gate released
// and the profile told. It does not free a reserved slot, so a caller that already holds one must
// do that first.
void refuse_connect(CmRfcConnection *r, uint8_t result, uint16_t detail) {
    EscoCandidateListFree(&r->esco);
    cmReleaseDmGate();
    cmSendUp(r->queue, sco_cfm(CM_SCO_CONNECT_CFM, r->mux, r->server_channel, result, detail, CM_SCO_ORIGIN_CHECKS));
}

// Checks run from the record to the link to the slot, and the slot is reserved last, so the
// earlier refusals have nothing to give back. On success the gate stays held while the link is
// being set up.
void sco_connect(CmData *cm, const CM_SCO_CONNECT_REQ_T *req) {
    const uint8_t index = cmRfcFindByChannelMux(cm, req->server_channel, req->mux);
    // Cleared records carry CM_RFC_NO_CHANNEL, so a request with that channel could match a free
    // record. It is turned into "not found" here.
    CmRfcConnection *r = req->server_channel == CM_RFC_NO_CHANNEL ? nullptr : cmRfcRecord(cm, index);
    if (r == nullptr) {
        cmReleaseDmGate();
        // With no record to name a queue, the answer goes to the queue in the request. Later
        // refusals go to the record's queue.
        cmSendUp(req->queue, sco_cfm(CM_SCO_CONNECT_CFM, 0, 0, CM_RESULT_NOT_POSSIBLE, kDetailNone,
                                     CM_SCO_ORIGIN_NONE));
        return;
    }
    CmAclEntry *acl = cm_acl_find(cm, &r->bd_addr);
    // The ACL test comes first because the list needs the peer's features from that entry, next to
    // our own.
    if (acl == nullptr || !EscoCandidateListBuild(&r->esco, req->param_list, req->param_list_size,
                                                  cm->dmVar.local_features, acl->remote_features)) {
        refuse_connect(r, CM_RESULT_NOT_POSSIBLE, kDetailCannotTakeSco);
        return;
    }
    // An armed accept also fails this test, as its handle is CM_SCO_RESERVED and not CM_SCO_NONE.
    // It has to be cancelled before the profile can open a link itself.
    if (r->sco_handle != CM_SCO_NONE || r->state != connected_s || r->current_mode == CM_MODE_PARK) {
        refuse_connect(r, CM_RESULT_NOT_POSSIBLE, kDetailCannotTakeSco);
        return;
    }
    if (ScoLinkCount(cm) > 0) {
        refuse_connect(r, kResultAnotherSco, kDetailOtherConnectionHasSco);
        return;
    }
    uint8_t slot_busy = 0;
    const uint8_t slot = cmScoSlotReserve(cm, req->sco_slot, req->flag, &slot_busy);
    if (slot == 0xFF) {
        // slot_busy separates the two failures: set, the detail is 3 for a taken slot; still 0, it
        // is 2 for no free slot.
        refuse_connect(r, CM_RESULT_NOT_POSSIBLE, slot_busy ? kDetailSlotTaken : kDetailNoFreeSlot);
        return;
    }
    r->sco_slot = slot;
    // The running operation is noted before either path below starts, so that later events can be
    // tied to this record.
    cm->sco_op_index = index;
    cm->sco_op_kind = CM_SCO_OWNER_RFCOMM;
    // As slave with the role policy on, the role switch comes first. If it starts, this function
    // returns and the connect is not issued here; if it cannot start, the operation mark, the slot
    // and the candidate list are all undone.
    if (acl->role == kRoleSlave && cm->role_policy) {
        if (!cmScoRoleSwitchFirst(cm, CM_SCO_OWNER_RFCOMM, index, &acl->bd_addr)) {
            // The slot goes back at once: nothing else would free it.
            cm->sco_op_index = CM_SCO_NO_OP;
            cmRfcFreeScoSlot(cm, r);
            refuse_connect(r, CM_RESULT_NOT_POSSIBLE, kDetailLinkMode);
        }
        return;
    }
    cmRfcScoConnectReqHandler(cm, index);
}

// CM_SCO_CONNECT_REQ (2, DM gate): the parameter sets are copied into the
// candidate list, the request goes with its buffer.
void sco_connect_req(CmData *cm) {
    auto *req = static_cast<CM_SCO_CONNECT_REQ_T *>(cmKeepCurrentMessage(cm));
    // sco_connect has many early returns, so the request is freed here, once, after whichever of
    // them was taken.
    sco_connect(cm, req);
    cmFreeMessage(CM_PRIM, req);
}

// CM_SCO_RENEGOTIATE_REQ (3, DM gate).
void sco_renegotiate_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_SCO_RENEGOTIATE_REQ_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, req->mux, req->server_channel);
    // Only a real link can be renegotiated; none and armed both fail this test. When the request
    // goes out the gate stays held, while the refusal below releases it.
    if (r != nullptr && r->sco_handle < CM_SCO_RESERVED) {
        dm_sync_renegotiate(r->sco_handle, req->max_latency, req->retx_effort, req->packet_types);
        return;
    }
    auto *cfm = static_cast<CM_SCO_RENEGOTIATE_CFM_T *>(
        cmUpAlloc(CM_SCO_RENEGOTIATE_CFM, sizeof(CM_SCO_RENEGOTIATE_CFM_T)));
    cfm->result = CM_RESULT_NOT_POSSIBLE;
    cfm->sco_handle = CM_SCO_NONE;
    if (r != nullptr) {
        cfm->mux = r->mux;
        cfm->server_channel = r->server_channel;
    }
    cmSendUp(r != nullptr ? r->queue : req->queue, cfm);
    cmReleaseDmGate();
}

void send_sco_disconnect_ind(uint16_t queue, uint8_t mux, uint8_t channel, uint8_t result, uint16_t handle,
                             uint16_t reason) {
    auto *ind = static_cast<CM_SCO_DISCONNECT_IND_T *>(
        cmUpAlloc(CM_SCO_DISCONNECT_IND, sizeof(CM_SCO_DISCONNECT_IND_T)));
    ind->mux = mux;
    ind->server_channel = channel;
    ind->result = result;
    ind->sco_handle = handle;
    ind->reason = reason;
    cmSendUp(queue, ind);
}

// CM_SCO_DISCONNECT_REQ (4, DM gate).
void sco_disconnect_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_QUEUE_CONN_T>(cm);
    const uint8_t index = cmRfcFindByChannelMux(cm, req->server_channel, req->mux);
    CmRfcConnection *r = req->server_channel == CM_RFC_NO_CHANNEL ? nullptr : cmRfcRecord(cm, index);
    if (r != nullptr && r->sco_handle < CM_SCO_RESERVED) {
        cm->sco_op_index = index;
        cm->sco_op_kind = CM_SCO_OWNER_RFCOMM;
        // The handle being closed is stored beside the record index before the disconnect is
        // requested, as cmRfcReleaseLinkReady does for a full release.
        cm->sco_closing_handle = r->sco_handle;
        dm_sync_disconnect(r->sco_handle, 0x13);
        return;
    }
    cmReleaseDmGate();
    // The record may be missing here, so the report repeats the multiplexer and channel of the
    // request and goes to the requester's queue.
    send_sco_disconnect_ind(req->queue, req->mux, req->server_channel, CM_RESULT_NO_SYNC_LINK, CM_SCO_NONE, 0xFF);
}

// CM_SCO_ACCEPT_CONNECT_REQ (115): arms the connection for the peer's
// (e)SCO link; one with a link or an armed accept already is refused.
void sco_accept_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_SCO_ACCEPT_CONNECT_REQ_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, req->mux, req->server_channel);
    if (r == nullptr || r->sco_handle != CM_SCO_NONE) {
        CM_SCO_CONNECT_CFM_T *cfm =
            sco_cfm(CM_SCO_ACCEPT_CONNECT_CFM, 0, 0, kResultCannotArm, kDetailNone, CM_SCO_ORIGIN_NONE);
        cmSendUp(req->queue, cfm);
        return;
    }
    // CM_SCO_RESERVED marks the record as armed: it is not below itself, so disconnect and
    // renegotiate see no link, yet it differs from CM_SCO_NONE, so a second arm or a connect is
    // refused. Arming succeeds without a confirmation.
    r->sco_handle = CM_SCO_RESERVED;
    r->sco_slot = 0;
    r->sco_tx_bandwidth = req->tx_bandwidth;
    r->sco_rx_bandwidth = req->rx_bandwidth;
    r->sco_max_latency = req->max_latency;
    r->sco_retx_effort = req->retx_effort;
    // The six upper bits are set whatever the profile asked for: 0x0008 becomes 0xFC08.
    r->sco_packet_types = static_cast<uint16_t>(req->packet_types | 0xFC00);
}

// CM_SCO_CANCEL_ACCEPT_CONNECT_REQ (116).
void sco_cancel_accept_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_QUEUE_CONN_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, req->mux, req->server_channel);
    // Only an armed record is disarmed. If the peer's link has already replaced the mark with a
    // real handle, the handle stays and the link is not touched. No answer is sent in either case.
    if (r != nullptr && r->sco_handle == CM_SCO_RESERVED) r->sco_handle = CM_SCO_NONE;
}

constexpr CmHandlerRow kRequestRows[] = {
    {CM_SCO_CONNECT_REQ, sco_connect_req},
    {CM_SCO_RENEGOTIATE_REQ, sco_renegotiate_req},
    {CM_SCO_DISCONNECT_REQ, sco_disconnect_req},
    {CM_SCO_ACCEPT_CONNECT_REQ, sco_accept_req},
    {CM_SCO_CANCEL_ACCEPT_CONNECT_REQ, sco_cancel_accept_req},
};

}  // namespace

extern "C" CmHandlerRows cmRfcScoRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}
