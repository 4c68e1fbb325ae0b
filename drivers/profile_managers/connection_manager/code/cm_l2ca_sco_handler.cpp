// Connection manager, L2CAP side: (e)SCO on the link under a channel: the
// profile's requests with their checks; the set-up itself and the results
// are the synchronous-link side's (cm_sco.h).
#include <string.h>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_policy.h"
#include "cm_sco.h"
#include "dm_lib.h"

namespace {

constexpr uint8_t kScoNotPossible = 20, kScoOtherHasSco = 10, kScoAlreadyArmed = 0x45;

template <typename T>
T *msg(CmData *cm) {
    return static_cast<T *>(cm->currentMessage);
}

// Sends failure confirms only: the handle field is fixed at CM_SCO_NONE. The queue is a parameter
// because a refusal may have no channel record to take it from.
void send_sco_cfm(uint16_t queue, uint16_t type, uint16_t cid, uint8_t result) {
    auto *cfm = static_cast<CM_L2CA_SCO_CONNECT_CFM_T *>(cmUpAlloc(type, sizeof(CM_L2CA_SCO_CONNECT_CFM_T)));
    cfm->cid = cid;
    cfm->result = result;
    cfm->sco_handle = CM_SCO_NONE;
    cmSendUp(queue, cfm);
}

// Connect refusals go through here because that request holds the DM gate; confirming without the
// release would leave the gate held.
void refuse_connect(uint16_t queue, uint16_t cid, uint8_t result) {
    send_sco_cfm(queue, CM_L2CA_SCO_CONNECT_CFM, cid, result);
    cmReleaseDmGate();
}

}  // namespace

// CM_L2CA_SCO_CONNECT_REQ (5, DM gate).
extern "C" void cm_l2ca_sco_connect_req(CmData *cm) {
    auto *req = msg<CM_L2CA_SCO_CONNECT_REQ_T>(cm);
    CmL2caConnection *r = cm_l2ca_by_cid(cm, req->cid);
    const CmAclEntry *link = r != nullptr ? cm_acl_find(cm, &r->bd_addr) : nullptr;
    // The list is read here and freed on every path.
    const bool sets_ok = link != nullptr && r->sco_handle == CM_SCO_NONE &&
                         EscoCandidateListBuild(&r->esco, req->param_list, req->param_list_size,
                                                cm->dmVar.local_features, link->remote_features);
    pfree(req->param_list);
    req->param_list = nullptr;
    // With no record, the answer goes to the queue named in the request, with cid 0.
    if (r == nullptr) {
        refuse_connect(req->queue, 0, kScoNotPossible);
        return;
    }
    if (!sets_ok || r->state != l2capConnected_s || (link->mode != CM_MODE_ACTIVE && link->mode != CM_MODE_SNIFF)) {
        EscoCandidateListFree(&r->esco);
        refuse_connect(r->queue, r->cid, kScoNotPossible);
        return;
    }
    // One synchronous link at a time: a link counted anywhere refuses this request, with its own
    // result code.
    if (ScoLinkCount(cm) > 0) {
        EscoCandidateListFree(&r->esco);
        refuse_connect(r->queue, r->cid, kScoOtherHasSco);
        return;
    }
    uint8_t busy = 0;
    const uint8_t slot = cmScoSlotReserve(cm, req->sco_slot, req->flag, &busy);
    // 0xFF means no slot was reserved, so there is only the candidate list to undo.
    if (slot == 0xFF) {
        EscoCandidateListFree(&r->esco);
        refuse_connect(r->queue, r->cid, kScoNotPossible);
        return;
    }
    r->sco_slot = slot;
    const uint8_t index = cm_l2ca_index(cm, r);
    // When the role switch starts, the handler returns with the slot, the candidates and the gate
    // still held for the later set-up. When it does not, all three are given back below.
    if (link->role == 1 && cm->role_policy) {
        // A slave-role link asks for the master role before the set-up.
        if (cmScoRoleSwitchFirst(cm, CM_SCO_OWNER_L2CAP, index, &r->bd_addr)) return;
        EscoCandidateListFree(&r->esco);
        cmScoSlotFree(cm, r->sco_slot);
        r->sco_slot = 0;
        refuse_connect(r->queue, r->cid, kScoNotPossible);
        return;
    }
    cmL2caScoConnectReqHandler(cm, index);
}

// CM_L2CA_SCO_RENEGOTIATE_REQ (6, DM gate).
extern "C" void cm_l2ca_sco_renegotiate_req(CmData *cm) {
    const auto *req = msg<CM_L2CA_SCO_RENEGOTIATE_REQ_T>(cm);
    const CmL2caConnection *r = cm_l2ca_by_cid(cm, req->cid);
    // Handles below CM_SCO_RESERVED are real links; an armed accept or an idle channel fails this
    // test and gets the refusal. On the accepted path the gate stays held.
    if (r != nullptr && r->sco_handle < CM_SCO_RESERVED) {
        dm_sync_renegotiate(r->sco_handle, req->max_latency, req->retx_effort, req->packet_types);
        return;
    }
    auto *cfm = static_cast<CM_L2CA_SCO_RENEGOTIATE_CFM_T *>(
        cmUpAlloc(CM_L2CA_SCO_RENEGOTIATE_CFM, sizeof(CM_L2CA_SCO_RENEGOTIATE_CFM_T)));
    cfm->cid = req->cid;
    cfm->result = kScoNotPossible;
    cfm->sco_handle = CM_SCO_NONE;
    cmSendUp(r != nullptr ? r->queue : req->queue, cfm);
    cmReleaseDmGate();
}

// CM_L2CA_SCO_DISCONNECT_REQ (7, DM gate).
extern "C" void cm_l2ca_sco_disconnect_req(CmData *cm) {
    const CmL2caConnection *r = cm_l2ca_by_cid(cm, msg<CM_QUEUE_CID_T>(cm)->cid);
    if (r != nullptr && r->sco_handle < CM_SCO_RESERVED) {
        // The handle is recorded before the disconnect is issued, so it is already in place when
        // the outcome arrives.
        cm->sco_closing_handle = r->sco_handle;
        dm_sync_disconnect(r->sco_handle, 0x13);
        return;
    }
    // With no live link there is nothing to close: no confirm is sent, but the gate must still be
    // released.
    cmReleaseDmGate();
}

// CM_L2CA_SCO_ACCEPT_CONNECT_REQ (117, direct): arms the accept of an
// incoming (e)SCO link on the channel.
extern "C" void cm_l2ca_sco_accept_connect_req(CmData *cm) {
    const auto *req = msg<CM_L2CA_SCO_ACCEPT_CONNECT_REQ_T>(cm);
    CmL2caConnection *r = cm_l2ca_by_cid(cm, req->cid);
    if (r == nullptr) return;
    if (r->sco_handle != CM_SCO_NONE) {
        // Arming again would overwrite a live link's handle: refused as the
        // RFCOMM accept refuses it.
        send_sco_cfm(req->queue, CM_L2CA_SCO_ACCEPT_CONNECT_CFM, 0, kScoAlreadyArmed);
        return;
    }
    // CM_SCO_RESERVED marks the channel as armed without a link yet. A successful arm sends no
    // confirm from here.
    r->sco_handle = CM_SCO_RESERVED;
    r->sco_slot = 0;
    r->sco_accept.tx_bandwidth = req->tx_bandwidth;
    r->sco_accept.rx_bandwidth = req->rx_bandwidth;
    r->sco_accept.max_latency = req->max_latency;
    r->sco_accept.voice_settings = req->voice_settings;
    r->sco_accept.retx_effort = req->retx_effort;
    // The top six bits are forced on whatever the profile asked for: 0x003F is stored as 0xFC3F.
    r->sco_accept.packet_types = static_cast<uint16_t>(req->packet_types | 0xFC00);
}

// CM_L2CA_SCO_CANCEL_ACCEPT_CONNECT_REQ (118, direct).
extern "C" void cm_l2ca_sco_cancel_accept_connect_req(CmData *cm) {
    CmL2caConnection *r = cm_l2ca_by_cid(cm, msg<CM_QUEUE_CID_T>(cm)->cid);
    // Only an armed accept is withdrawn. A live handle is left alone, so a late cancel cannot make
    // the channel forget its link.
    if (r != nullptr && r->sco_handle == CM_SCO_RESERVED) r->sco_handle = CM_SCO_NONE;
}
