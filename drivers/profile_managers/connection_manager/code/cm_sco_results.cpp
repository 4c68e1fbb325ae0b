// Connection manager: what an RFCOMM or L2CAP connection and its profile
// are told of the connection's synchronous link: set-up and accept
// results, disconnections and renegotiations.
#include "cm_dm_side.h"
#include "cm_sco.h"
#include "l2ca_lib.h"
#include "rfc_if.h"
#include "sco_hook.h"

namespace {

// Finishes each step in the life of a connection's synchronous link: it updates the connection
// record and the slot table, then sends the profile a message on the record's queue. RFCOMM and
// L2CAP have parallel functions that share the templates for taking and dropping a link. Ending an
// outgoing set-up also clears the operation in progress and releases the device-manager gate. A
// disconnection during a release sends no message; it may let the waiting channel close go ahead
// instead.
constexpr uint8_t kNoDetail = 255;

// Without a confirm, all the details stay zero.
CmSyncLinkDetails details_of(const DM_SYNC_CONNECT_CFM_T *cfm) {
    CmSyncLinkDetails d = {};
    if (cfm != nullptr) {
        d.link_type = cfm->link_type;
        d.tx_interval = cfm->tx_interval;
        d.retx_window = cfm->retx_window;
        d.rx_packet_length = cfm->rx_len;
        d.tx_packet_length = cfm->tx_len;
        d.air_mode = cfm->air_mode;
    }
    return d;
}

// The record takes the link on success; otherwise its slot goes back.
// Returns the handle the answer carries.
template <typename Record>
uint16_t take_result(CmData *cm, Record *r, bool up, uint16_t handle) {
    if (up) {
        r->sco_handle = handle;
        // The handle replaces the CM_SCO_RESERVED mark. Slots count from 1, so slot 3 is entry 2.
        if (r->sco_slot >= 1 && r->sco_slot <= CM_SCO_SLOTS) cm->sco_slot_table[r->sco_slot - 1] = handle;
        return handle;
    }
    // Free before clearing sco_slot, which names the entry to free. r->sco_handle is left alone on
    // this path; the accept functions reset it themselves.
    cmScoSlotFree(cm, r->sco_slot);
    r->sco_slot = 0;
    return CM_SCO_NONE;
}

template <typename Record>
void link_gone(CmData *cm, Record *r, uint8_t status) {
    // On a failed status the record keeps its handle, but the candidate list and the slot are
    // given up either way. The event tap is cleared first because it needs the handle.
    if (status == 0) {
        hci_clear_event_tap(r->sco_handle);
        r->sco_handle = CM_SCO_NONE;
    }
    EscoCandidateListFree(&r->esco);
    cmScoSlotFree(cm, r->sco_slot);
    r->sco_slot = 0;
}

// Only RFCOMM records keep these. direction is 0 for a link we set up and 1 for one we accepted; a
// failed or absent confirm leaves the old values.
void keep_details(CmRfcConnection *r, const DM_SYNC_CONNECT_CFM_T *cfm, uint8_t direction) {
    if (cfm == nullptr || cfm->status != 0) return;
    r->sco_direction = direction;
    r->sync_link_type = cfm->link_type;
    r->sync_tx_interval = cfm->tx_interval;
    r->sync_wesco = cfm->retx_window;
    r->sync_rx_packet_length = cfm->rx_len;
    r->sync_tx_packet_length = cfm->tx_len;
    r->sync_air_mode = cfm->air_mode;
}

// A failed status outranks local: status 0 gives released or link closed, anything else no
// synchronous link.
uint8_t disconnect_result(uint8_t status, uint8_t local) {
    return status != 0 ? CM_RESULT_NO_SYNC_LINK : local ? CM_RESULT_RELEASED : CM_RESULT_LINK_CLOSED;
}

}  // namespace

extern "C" void cmRfcScoConnectDone(CmData *cm, CmRfcConnection *r, uint8_t result,
                                    const DM_SYNC_CONNECT_CFM_T *cfm) {
    auto *c = static_cast<CM_SCO_CONNECT_CFM_T *>(cmUpAlloc(CM_SCO_CONNECT_CFM, sizeof(CM_SCO_CONNECT_CFM_T)));
    c->mux = r->mux;
    c->server_channel = r->server_channel;
    c->result = result;
    c->link = details_of(cfm);
    // Success needs both result 0 and a confirm. This must run before sco_slot is copied below, so
    // that a failed set-up reports slot 0.
    c->sco_handle = take_result(cm, r, result == 0 && cfm != nullptr, cfm != nullptr ? cfm->handle : CM_SCO_NONE);
    c->sco_slot = r->sco_slot;
    // detail holds the raw controller status beside the mapped result, or 255 if the device
    // manager was never asked.
    c->detail = cfm != nullptr ? cfm->status : kNoDetail;
    c->origin = cfm != nullptr ? CM_SCO_ORIGIN_DM : CM_SCO_ORIGIN_SETUP;
    if (result == 0) keep_details(r, cfm, 0);
    EscoCandidateListFree(&r->esco);
    cm->sco_op_index = CM_SCO_NO_OP;
    cmSendUp(r->queue, c);
    // Released last: sooner, another operation could start while sco_op_index and the candidate
    // list still belonged to this one.
    cmReleaseDmGate();
}

// Same order as the RFCOMM version, but this message has no detail or origin, and the record keeps
// no link details.
extern "C" void cmL2caScoConnectDone(CmData *cm, CmL2caConnection *r, uint8_t result,
                                     const DM_SYNC_CONNECT_CFM_T *cfm) {
    auto *c = static_cast<CM_L2CA_SCO_CONNECT_CFM_T *>(
        cmUpAlloc(CM_L2CA_SCO_CONNECT_CFM, sizeof(CM_L2CA_SCO_CONNECT_CFM_T)));
    c->cid = r->cid;
    c->result = result;
    c->link = details_of(cfm);
    c->sco_handle = take_result(cm, r, result == 0 && cfm != nullptr, cfm != nullptr ? cfm->handle : CM_SCO_NONE);
    c->sco_slot = r->sco_slot;
    EscoCandidateListFree(&r->esco);
    cm->sco_op_index = CM_SCO_NO_OP;
    cmSendUp(r->queue, c);
    cmReleaseDmGate();
}

// cfm must not be null here. Unlike the outgoing case, neither the gate nor sco_op_index is
// touched, as an accepted link does not end an operation of ours.
extern "C" void cmRfcScoAcceptDone(CmData *cm, CmRfcConnection *r, const DM_SYNC_CONNECT_CFM_T *cfm) {
    auto *c = static_cast<CM_SCO_CONNECT_CFM_T *>(
        cmUpAlloc(CM_SCO_ACCEPT_CONNECT_CFM, sizeof(CM_SCO_CONNECT_CFM_T)));
    c->mux = r->mux;
    c->server_channel = r->server_channel;
    c->result = ScoResultFromHci(cfm->status);
    c->link = details_of(cfm);
    c->sco_handle = take_result(cm, r, cfm->status == 0, cfm->handle);
    // take_result returns CM_SCO_NONE on failure without writing it to the record, so the old
    // value is cleared here.
    if (cfm->status != 0) r->sco_handle = CM_SCO_NONE;
    c->sco_slot = r->sco_slot;
    c->detail = cfm->status;
    c->origin = CM_SCO_ORIGIN_DM;
    keep_details(r, cfm, 1);
    cmSendUp(r->queue, c);
}

extern "C" void cmL2caScoAcceptDone(CmData *cm, CmL2caConnection *r, const DM_SYNC_CONNECT_CFM_T *cfm) {
    auto *c = static_cast<CM_L2CA_SCO_CONNECT_CFM_T *>(
        cmUpAlloc(CM_L2CA_SCO_ACCEPT_CONNECT_CFM, sizeof(CM_L2CA_SCO_CONNECT_CFM_T)));
    c->cid = r->cid;
    c->result = ScoResultFromHci(cfm->status);
    c->link = details_of(cfm);
    c->sco_handle = take_result(cm, r, cfm->status == 0, cfm->handle);
    if (cfm->status != 0) r->sco_handle = CM_SCO_NONE;
    c->sco_slot = r->sco_slot;
    cmSendUp(r->queue, c);
}

extern "C" void cmRfcScoDisconnected(CmData *cm, CmRfcConnection *r, uint8_t status, uint8_t reason,
                                     uint8_t local) {
    // Saved first, because link_gone overwrites it and the indication must still name the link.
    const uint16_t handle = r->sco_handle;
    link_gone(cm, r, status);
    // A connection being released gets no SCO indication. In releaseInit_s nothing more happens
    // here; in release_s the DLC is closed, but only if the link really went.
    if (r->state == releaseInit_s || r->state == release_s) {
        // The release waited for the SCO link to go before closing the DLC.
        if (r->state == release_s && status == 0) {
            // The ACL entry, if there is one, notes the closing channel before the release is
            // requested.
            if (CmAclEntry *e = cm_acl_find(cm, &r->bd_addr)) e->rfc_closing_channel = r->server_channel;
            rfc_if_dlc_release_req(r->mux, r->server_channel);
        }
        return;
    }
    auto *ind = static_cast<CM_SCO_DISCONNECT_IND_T *>(
        cmUpAlloc(CM_SCO_DISCONNECT_IND, sizeof(CM_SCO_DISCONNECT_IND_T)));
    ind->mux = r->mux;
    ind->server_channel = r->server_channel;
    ind->result = disconnect_result(status, local);
    ind->sco_handle = handle;
    // A failed disconnect reports its status here, since reason only describes a link that has
    // gone.
    ind->reason = status != 0 ? status : reason;
    cmSendUp(r->queue, ind);
}

// The controller's reason is not used: the indication's reason field carries the CM result
// instead.
extern "C" void cmL2caScoDisconnected(CmData *cm, CmL2caConnection *r, uint8_t status, uint8_t,
                                      uint8_t local) {
    const uint16_t handle = r->sco_handle;
    link_gone(cm, r, status);
    if (r->state == l2capReleaseInit_s || r->state == l2capRelease_s) {
        // The channel close waited for the SCO link, so it is requested only on status 0.
        if (r->state == l2capRelease_s && status == 0) l2ca_disconnect_req(r->cid);
        return;
    }
    auto *ind = static_cast<CM_L2CA_SCO_DISCONNECT_IND_T *>(
        cmUpAlloc(CM_L2CA_SCO_DISCONNECT_IND, sizeof(CM_L2CA_SCO_DISCONNECT_IND_T)));
    ind->cid = r->cid;
    ind->reason = disconnect_result(status, local);
    ind->sco_handle = handle;
    cmSendUp(r->queue, ind);
}

// Confirm and indication share one layout and differ only in type. The record is only read, so
// sco_handle is still the link in use.
extern "C" void cmRfcScoRenegotiated(CmData *, CmRfcConnection *r, uint8_t confirm, uint8_t result) {
    auto *c = static_cast<CM_SCO_RENEGOTIATE_CFM_T *>(cmUpAlloc(
        confirm ? CM_SCO_RENEGOTIATE_CFM : CM_SCO_RENEGOTIATE_IND, sizeof(CM_SCO_RENEGOTIATE_CFM_T)));
    c->mux = r->mux;
    c->server_channel = r->server_channel;
    c->result = result;
    c->sco_handle = r->sco_handle;
    cmSendUp(r->queue, c);
}

extern "C" void cmL2caScoRenegotiated(CmData *, CmL2caConnection *r, uint8_t confirm, uint8_t result) {
    auto *c = static_cast<CM_L2CA_SCO_RENEGOTIATE_CFM_T *>(cmUpAlloc(
        confirm ? CM_L2CA_SCO_RENEGOTIATE_CFM : CM_L2CA_SCO_RENEGOTIATE_IND, sizeof(CM_L2CA_SCO_RENEGOTIATE_CFM_T)));
    c->cid = r->cid;
    c->result = result;
    c->sco_handle = r->sco_handle;
    cmSendUp(r->queue, c);
}
