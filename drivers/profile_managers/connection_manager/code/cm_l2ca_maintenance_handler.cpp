// Connection manager, L2CAP side: the channel records and their lookups,
// early data, PSM registration, data both ways, connectionless reception,
// the link-settings continuation, and the rows of this side.
#include <android/log.h>
#include <string.h>

#include <vector>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_policy.h"
#include "cm_sco.h"
#include "dm_lib.h"
#include "l2ca_lib.h"
#include "mblk.h"
#include "sc_prim.h"
#include "sco_hook.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_l2cap_maintenance_handler";

// Gives a read-only view of the message. Handlers that take a pointer out of it cast it
// themselves, as they must clear the field.
template <typename T>
const T *msg(const CmData *cm) {
    return static_cast<const T *>(cm->currentMessage);
}

// Frees an indication together with the payload it still owns. A payload passed on must therefore
// be detached first, as take_payload does.
void free_dataread(void *prim) { l2ca_free_up_prim(prim); }

// The payload of a data indication as one buffer (the L2CAP layer may hand
// a chain); ownership moves to the caller and the indication loses it.
uint8_t *take_payload(L2CA_DATAREAD_IND_T *ind) {
    if (ind->data == nullptr) return nullptr;
    // A single buffer is handed over as it is, without a copy, and length stays valid.
    if (!ind->chain) {
        auto *p = static_cast<uint8_t *>(ind->data);
        ind->data = nullptr;
        return p;
    }
    auto *chain = static_cast<MBLK_T *>(ind->data);
    const uint16_t n = mblk_length(chain);
    // At least one byte is asked for, so an empty chain still yields a buffer of its own.
    auto *p = static_cast<uint8_t *>(sched_alloc(n ? n : 1));
    mblk_copy_out(chain, 0, p, n);
    mblk_free_chain(chain);
    ind->data = nullptr;
    // Set to the number of bytes copied. Blocks of 300 and 72 bytes, for example, become one
    // buffer with length 372.
    ind->length = n;
    return p;
}

void send_data_ind(uint16_t queue, uint16_t type, uint16_t cid, L2CA_DATAREAD_IND_T *ind) {
    auto *up = static_cast<CM_L2CA_DATA_IND_T *>(cmUpAlloc(type, sizeof(CM_L2CA_DATA_IND_T)));
    // Must run before length is read, because flattening a chain rewrites it.
    up->payload = take_payload(ind);
    up->cid = cid;
    up->length = ind->length;
    cmSendUp(queue, up);
}

// Keeps the saved indications that keep() accepts, in their order; frees
// the others with their payload.
template <typename Keep>
void filter_early_data(CmL2caVar &v, Keep keep, std::vector<L2CA_DATAREAD_IND_T *> *taken) {
    // The queue is emptied completely before anything is put back. Saving kept messages while
    // still restoring would bring them round again and the loop would not end.
    std::vector<L2CA_DATAREAD_IND_T *> all;
    uint16_t event_class = 0;
    void *m = nullptr;
    while (cmnRestoreMessage(&v.save_queue, &event_class, &m)) all.push_back(static_cast<L2CA_DATAREAD_IND_T *>(m));
    // Rebuilt from 0 below, so the count stays equal to what is in the queue.
    v.save_count = 0;
    for (L2CA_DATAREAD_IND_T *ind : all) {
        if (keep(ind)) {
            cmnSaveMessage(&v.save_queue, L2CAP_PRIM, ind);
            v.save_count++;
        } else if (taken != nullptr) {
            // With a list given, the rejected messages pass to the caller, who must free them.
            taken->push_back(ind);
        } else {
            free_dataread(ind);
        }
    }
}

void send_register_cfm(uint16_t queue, uint16_t psm) {
    auto *cfm = static_cast<CM_L2CA_REGISTER_CFM_T *>(cmUpAlloc(CM_L2CA_REGISTER_CFM, sizeof(CM_L2CA_REGISTER_CFM_T)));
    cfm->psm = psm;
    cmSendUp(queue, cfm);
}

// The link settings written for the record waiting on them (the write
// holds the DM gate; an accept's finish gives it back itself).
void link_policy_written(CmData *cm, uint8_t) {
    // Null if the record was cleared or went back to listening while the write ran. Then the DM
    // gate is released and nothing goes on.
    CmL2caConnection *r = cm->l2caVar.lp_waiting;
    cm->l2caVar.lp_waiting = nullptr;
    // For these two states cm_l2ca_finish_accept releases the DM gate itself; doing it here as
    // well would release it twice.
    const bool accept = r != nullptr && (r->state == l2capConnectAcceptFinal_s || r->state == l2capSaveDisconnect_s);
    if (!accept) cmReleaseDmGate();
    if (r != nullptr) cm_l2ca_link_policy_written(cm, r);
}

}  // namespace

// ---- lookups ----

extern "C" CmL2caConnection *cm_l2ca_free_record(CmData *cm) {
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        // Both conditions are needed. A listener is idle_s but has the listen cid, while a
        // starting connect or a cancelled listener has the free cid but is not idle_s.
        if (r.cid == CM_L2CA_FREE_CID && r.state == idle_s) return &r;
    }
    return nullptr;
}

extern "C" CmL2caConnection *cm_l2ca_listening(CmData *cm, uint16_t psm) {
    // Several records may listen on one PSM; the first is taken, and a further peer gets the next
    // one.
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.cid == CM_L2CA_LISTEN_CID && r.local_psm == psm) return &r;
    }
    return nullptr;
}

extern "C" CmL2caConnection *cm_l2ca_by_cid(CmData *cm, uint16_t cid) {
    // Many records can share these two marker values, so a search for them would return an
    // unrelated record.
    if (cid == CM_L2CA_FREE_CID || cid == CM_L2CA_LISTEN_CID) return nullptr;
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.cid == cid) return &r;
    }
    return nullptr;
}

extern "C" uint8_t cm_l2ca_index(const CmData *cm, const CmL2caConnection *r) {
    // r must point into connectVar, as the result is its position in that array.
    return static_cast<uint8_t>(r - cm->l2caVar.connectVar);
}

extern "C" uint32_t cm_l2ca_listen_count(const CmData *cm, uint16_t psm) {
    uint32_t n = 0;
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        // Accepted channels count along with waiting ones, since their remote PSM stays unset.
        // Cleared records have no remote PSM either, which is why the cid is checked.
        if (r.cid != CM_L2CA_FREE_CID && r.remote_psm == CM_L2CA_NO_PSM && r.local_psm == psm) n++;
    }
    return n;
}

extern "C" uint32_t cm_l2ca_outgoing_count(const CmData *cm, uint16_t psm, const BdAddr *addr) {
    uint32_t n = 0;
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        // Tests the state and not the cid, because an outgoing record has no cid until L2CAP
        // confirms the connect.
        if (r.state != idle_s && r.remote_psm != CM_L2CA_NO_PSM && r.local_psm == psm &&
            cmnBdAddrEq(&r.bd_addr, addr)) {
            n++;
        }
    }
    return n;
}

// Asks whether RFCOMM, L2CAP or BNEP has another connected channel to the device. Callers use it
// to decide if link settings must be written before they finish. Pass the record being opened or
// closed as self so that it does not count.
extern "C" uint8_t cm_l2ca_device_connected_besides(const CmData *cm, const BdAddr *addr,
                                                    const CmL2caConnection *self) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && cmnBdAddrEq(&r.bd_addr, addr)) return TRUE;
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (&r != self && r.state == l2capConnected_s && cmnBdAddrEq(&r.bd_addr, addr)) return TRUE;
    }
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, addr)) return TRUE;
    }
    return FALSE;
}

// ---- records ----

extern "C" void cm_l2ca_take_settings(const CmData *cm, CmL2caConnection *r) {
    // Copied into the record, so a later change of the defaults does not reach channels that
    // already took them.
    r->sniff = cm->dmVar.default_sniff;
    r->park = cm->dmVar.default_park;
    r->current_mode = CM_MODE_ACTIVE;
    r->wanted_mode = CM_MODE_ACTIVE;
}

// Frees what the record owns and returns it to the state cm_l2ca_free_record looks for. Callers
// copy any field they need afterwards.
extern "C" void cm_l2ca_clear_record(CmData *cm, CmL2caConnection *r) {
    // Read before the memset, since the early data is dropped by cid at the end.
    const uint16_t cid = r->cid;
    if (r->sco_handle < 0xFFFE) hci_clear_event_tap(r->sco_handle);
    cmScoSlotFree(cm, r->sco_slot);
    EscoCandidateListFree(&r->esco);
    // The owned buffers must be freed before the memset wipes the pointers to them.
    pfree(r->config_block);
    pfree(r->qos);
    // A settings write may still be running for this record. Without this, its continuation would
    // act on a cleared or reused slot.
    if (cm->l2caVar.lp_waiting == r) cm->l2caVar.lp_waiting = nullptr;
    // Zero is not the free value of several fields, so those are set again one by one below.
    memset(r, 0, sizeof *r);
    CM_SET_STATE(kModule, r->state, idle_s);
    r->cid = CM_L2CA_FREE_CID;
    r->flush_timeout = 0xFFFF;
    r->local_psm = CM_L2CA_NO_PSM;
    r->remote_psm = CM_L2CA_NO_PSM;
    r->sco_handle = 0xFFFF;
    r->queue = CM_NO_QUEUE;
    // Only this channel's early data goes: another channel being set up keeps
    // what its peer already sent.
    if (cid != CM_L2CA_FREE_CID && cid != CM_L2CA_LISTEN_CID) cm_l2ca_drop_early_data(cm, cid);
}

// Drops what belongs to the peer but keeps the profile's side, such as queue, local PSM, service
// and security level, so the same accept can serve the next peer.
extern "C" void cm_l2ca_return_to_listening(CmData *cm, CmL2caConnection *r) {
    const uint16_t cid = r->cid;
    CM_SET_STATE(kModule, r->state, idle_s);
    // Together with idle_s this makes cm_l2ca_listening find the record again.
    r->cid = CM_L2CA_LISTEN_CID;
    cmnBdAddrZero(&r->bd_addr);
    pfree(r->config_block);
    r->config_block = nullptr;
    r->config_length = 0;
    r->config_overflow = 0;
    if (r->sco_handle < 0xFFFE) hci_clear_event_tap(r->sco_handle);
    r->sco_handle = 0xFFFF;
    r->flush_timeout = 0xFFFF;
    r->remote_psm = CM_L2CA_NO_PSM;
    r->mtu = 0;
    r->authorised = 0;
    if (cm->l2caVar.lp_waiting == r) cm->l2caVar.lp_waiting = nullptr;
    cm_l2ca_drop_early_data(cm, cid);
}

// ---- early data ----

extern "C" void cm_l2ca_drop_early_data(CmData *cm, uint16_t cid) {
    // The filter keeps messages of other channels. With no list passed, those of this cid are
    // freed.
    filter_early_data(
        cm->l2caVar, [cid](const L2CA_DATAREAD_IND_T *ind) { return ind->cid != cid; }, nullptr);
}

extern "C" void cm_l2ca_deliver_early_data(CmData *cm, uint16_t cid) {
    std::vector<L2CA_DATAREAD_IND_T *> mine;
    filter_early_data(
        cm->l2caVar, [cid](const L2CA_DATAREAD_IND_T *ind) { return ind->cid != cid; }, &mine);
    for (L2CA_DATAREAD_IND_T *ind : mine) {
        // The record is looked up again for every message. If it is gone, the payload is freed
        // together with the indication.
        const CmL2caConnection *r = cm_l2ca_by_cid(cm, ind->cid);
        if (r != nullptr) send_data_ind(r->queue, CM_L2CA_DATA_IND, ind->cid, ind);
        // send_data_ind has already detached the payload, so this frees just the indication
        // itself.
        free_dataread(ind);
    }
}

// ---- security registrations ----

extern "C" void cm_l2ca_sc_register(const CmL2caConnection *r) {
    // Registers the PSM under the service and security level of the first listener on it. Further
    // listeners on that PSM do not register again.
    auto *req = static_cast<SC_REGISTER_REQ_T *>(sched_zalloc(sizeof(SC_REGISTER_REQ_T)));
    req->type = SC_REGISTER_REQ;
    req->service_id = r->service_id;
    req->channel = r->local_psm;
    req->value_a = 0;
    req->protocol = 0;
    req->value_b = r->security_level;
    sched_post(SC_QUEUE, SC_PRIM, req);
}

extern "C" void cm_l2ca_sc_unregister(uint16_t psm) {
    auto *req = static_cast<SC_UNREGISTER_REQ_T *>(sched_zalloc(sizeof(SC_UNREGISTER_REQ_T)));
    req->type = SC_UNREGISTER_REQ;
    // Must equal the protocol used in cm_l2ca_sc_register, as the request names the registration
    // by protocol and channel.
    req->protocol = 0;
    req->channel = psm;
    sched_post(SC_QUEUE, SC_PRIM, req);
}

extern "C" void cm_l2ca_continue_saved(CmData *cm) {
    // If the gate is busy, its holder's release will start the saved messages.
    if (cm->appGate.busy || cm->appGate.save_queue == nullptr) return;
    // The gate is taken just to be released, so the next saved message is started by the normal
    // release path.
    cm->appGate.busy = TRUE;
    cmReleaseAppGate();
}

// ---- link settings and scan enable ----

extern "C" void cm_l2ca_write_link_policy(CmData *cm, CmL2caConnection *r) {
    // Remembers who waits, because the continuation is not told the record. There is one slot, so
    // a second write before the first ends would replace the waiting record.
    cm->l2caVar.lp_waiting = r;
    auto *req = static_cast<CM_ADDR_U8_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_U8_REQ_T)));
    req->type = CM_WRITE_LINK_POLICY_REQ;
    req->bd_addr = r->bd_addr;
    // Selects the continuation that cmL2caRequestRows registers for this side.
    req->value = CM_SCO_OWNER_L2CAP;
    cm_post_self(req);
}

// Asks for the scan setting to be worked out again after a listener was added or removed.
// cmL2caScanEnableDone then goes on with the current record.
extern "C" void cm_l2ca_post_connectable_update(void) {
    auto *up = static_cast<CM_CONNECTABLE_UPDATE_REQ_T *>(sched_zalloc(sizeof(CM_CONNECTABLE_UPDATE_REQ_T)));
    up->type = CM_CONNECTABLE_UPDATE_REQ;
    up->owner = CM_OWNER_L2CAP;
    cm_post_self(up);
}

// ---- registration ----

// CM_L2CA_REGISTER_REQ (82, application gate).
extern "C" void cm_l2ca_register_req(CmData *cm) {
    auto *req = static_cast<CM_L2CA_REGISTER_REQ_T *>(cm->currentMessage);
    // Kept for the confirm, which is sent to this queue. The gate is held until then, so another
    // registration cannot overwrite it.
    cm->l2caVar.register_queue = req->queue;
    auto *ind = static_cast<CM_SERVICE_REGISTERED_IND_T *>(
        cmUpAlloc(CM_SERVICE_REGISTERED_IND, sizeof(CM_SERVICE_REGISTERED_IND_T)));
    ind->services = req->options;
    ind->count = req->count;
    // The options now belong to the indication, so the request must not keep a pointer to them.
    req->options = nullptr;
    cmSendUp(SD_QUEUE, ind);
    l2ca_register_req(req->psm, CM_QUEUE);
}

// L2CA_REGISTER_CFM (2).
extern "C" void cm_l2ca_register_cfm(CmData *cm) {
    send_register_cfm(cm->l2caVar.register_queue, msg<L2CA_REGISTER_CFM_T>(cm)->psm);
    cmReleaseAppGate();
}

// ---- data ----

// CM_L2CA_DATA_REQ (119, direct): written at once, no flow control here.
extern "C" void cm_l2ca_data_req(CmData *cm) {
    auto *req = static_cast<CM_L2CA_DATA_REQ_T *>(cm->currentMessage);
    uint8_t *payload = req->payload;
    // The payload is detached from the request, since it is either freed here or passed to L2CAP.
    req->payload = nullptr;
    if (req->length == 0) {
        pfree(payload);  // a length of 0 would name a chain below
        payload = nullptr;
    }
    l2ca_datawrite_req(req->cid, req->length, payload);
}

// L2CA_DATAWRITE_CFM (12).
extern "C" void cm_l2ca_datawrite_cfm(CmData *cm) {
    const auto *cfm = msg<L2CA_DATAWRITE_CFM_T>(cm);
    const CmL2caConnection *r = cm_l2ca_by_cid(cm, cfm->cid);
    // Confirms for channels that are not fully connected, or already closing, are not passed up.
    if (r == nullptr || r->state != l2capConnected_s) return;
    auto *up = static_cast<CM_L2CA_CID_RESULT_T *>(cmUpAlloc(CM_L2CA_DATA_CFM, sizeof(CM_L2CA_CID_RESULT_T)));
    up->cid = cfm->cid;
    // The several L2CAP failure codes become one result for the profile.
    up->result = cfm->result != 0 ? CM_RESULT_L2CA_WRITE_FAILED : 0;
    cmSendUp(r->queue, up);
}

// L2CA_DATAREAD_IND (13): delivered, saved until the channel is up, or dropped.
extern "C" void cm_l2ca_dataread_ind(CmData *cm) {
    auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(cm->currentMessage);
    if (ind->lost) return;
    CmL2caVar &v = cm->l2caVar;
    CmL2caConnection *r = cm_l2ca_by_cid(cm, ind->cid);
    if (r == nullptr) {
        if (ind->cid == CM_L2CA_CONNECTIONLESS_CID && v.connectionless_queue != CM_NO_QUEUE) {
            // Connectionless data has no channel, so the PSM goes up in the cid field.
            send_data_ind(v.connectionless_queue, CM_L2CA_CONNECTIONLESS_DATA_IND, ind->psm, ind);
        }
        return;
    }
    switch (r->state) {
    case l2capConnected_s:
        send_data_ind(r->queue, CM_L2CA_DATA_IND, ind->cid, ind);
        return;
    // The peer may send as soon as its side is ready, which can be before the profile has been
    // told of the channel. Such data is kept for cm_l2ca_deliver_early_data.
    case l2capConnect_s:
    case l2capConnectAccept_s:
    case l2capConnectAcceptFinal_s:
    case l2capSaveDisconnect_s:
        // The limit covers the one queue shared by all channels, not each channel. Data beyond it
        // is not saved.
        if (v.save_count < CM_L2CA_EARLY_DATA_MAX) {
            cmnSaveMessage(&v.save_queue, L2CAP_PRIM, cmKeepCurrentMessage(cm));
            v.save_count++;
        }
        return;
    default:
        return;
    }
}

// ---- connectionless reception ----

// CM_L2CA_ENABLE_CONNECTIONLESS_REQ (108) and CM_L2CA_DISABLE_CONNECTIONLESS_REQ
// (109), application gate: {queue, PSM}.
extern "C" void cm_l2ca_enable_connectionless_req(CmData *cm) {
    const auto *req = msg<CM_QUEUE_PSM_T>(cm);
    // Stored before the request goes out, because both the confirm and later connectionless data
    // are sent to this queue.
    cm->l2caVar.connectionless_queue = req->queue;
    l2ca_enable_clt_req(req->psm, CM_QUEUE);
}

extern "C" void cm_l2ca_disable_connectionless_req(CmData *cm) {
    const auto *req = msg<CM_QUEUE_PSM_T>(cm);
    // The confirm goes to whoever asked for the disable, which may differ from the queue that
    // enabled reception.
    cm->l2caVar.connectionless_queue = req->queue;
    l2ca_disable_clt_req(req->psm, CM_QUEUE);
}

// L2CA_ENABLE_CLT_CFM (29) and L2CA_DISABLE_CLT_CFM (31).
extern "C" void cm_l2ca_clt_cfm(CmData *cm) {
    const auto *cfm = msg<L2CA_CLT_CFM_T>(cm);
    // One handler serves both confirms, so the incoming type decides which one goes up.
    const uint16_t type =
        cfm->type == L2CA_ENABLE_CLT_CFM ? CM_L2CA_ENABLE_CONNECTIONLESS_CFM : CM_L2CA_DISABLE_CONNECTIONLESS_CFM;
    auto *up = static_cast<CM_RESULT_CFM_T *>(cmUpAlloc(type, sizeof(CM_RESULT_CFM_T)));
    up->result = cfm->result != 0 ? 4 : 0;
    cmSendUp(cm->l2caVar.connectionless_queue, up);
    cmReleaseAppGate();
}

// ---- rows ----

namespace {

// Pairs request types with handlers, and the casts inside the handlers rely on it. A handler that
// runs under the application gate must see to its release on every path, directly or through a
// later confirm.
constexpr CmHandlerRow kRequestRows[] = {
    {CM_L2CA_REGISTER_REQ, cm_l2ca_register_req},
    {CM_L2CA_CONNECT_REQ, cm_l2ca_connect_req},
    {CM_L2CA_CONNECT_ACCEPT_REQ, cm_l2ca_connect_accept_req},
    {CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ, cm_l2ca_cancel_connect_accept_req},
    {CM_L2CA_DISCONNECT_REQ, cm_l2ca_disconnect_req},
    {CM_L2CA_ENABLE_CONNECTIONLESS_REQ, cm_l2ca_enable_connectionless_req},
    {CM_L2CA_DISABLE_CONNECTIONLESS_REQ, cm_l2ca_disable_connectionless_req},
    {CM_L2CA_DATA_REQ, cm_l2ca_data_req},
    {CM_L2CA_CANCEL_CONNECT_REQ, cm_l2ca_cancel_connect_req},
    {CM_L2CA_SCO_CONNECT_REQ, cm_l2ca_sco_connect_req},
    {CM_L2CA_SCO_RENEGOTIATE_REQ, cm_l2ca_sco_renegotiate_req},
    {CM_L2CA_SCO_DISCONNECT_REQ, cm_l2ca_sco_disconnect_req},
    {CM_L2CA_SCO_ACCEPT_CONNECT_REQ, cm_l2ca_sco_accept_connect_req},
    {CM_L2CA_SCO_CANCEL_ACCEPT_CONNECT_REQ, cm_l2ca_sco_cancel_accept_connect_req},
};

// The same pairing for messages coming up from L2CAP. Both connectionless confirms lead to one
// handler.
constexpr CmHandlerRow kUpRows[] = {
    {L2CA_REGISTER_CFM, cm_l2ca_register_cfm},
    {L2CA_CONNECT_IND, cm_l2ca_connect_ind},
    {L2CA_CONNECT_CFM, cm_l2ca_connect_cfm},
    {L2CA_CONFIG_IND, cm_l2ca_config_ind},
    {L2CA_CONFIG_CFM, cm_l2ca_config_cfm},
    {L2CA_DATAWRITE_CFM, cm_l2ca_datawrite_cfm},
    {L2CA_DATAREAD_IND, cm_l2ca_dataread_ind},
    {L2CA_DISCONNECT_IND, cm_l2ca_disconnect_ind},
    {L2CA_DISCONNECT_CFM, cm_l2ca_disconnect_cfm},
    {L2CA_TIMEOUT_IND, cm_l2ca_timeout_ind},
    {L2CA_ENABLE_CLT_CFM, cm_l2ca_clt_cfm},
    {L2CA_DISABLE_CLT_CFM, cm_l2ca_clt_cfm},
};

}  // namespace

extern "C" CmHandlerRows cmL2caRequestRows(void) {
    // Fetching the rows also registers the continuation. It has to happen before the first
    // cm_l2ca_write_link_policy, or the waiting record would not be picked up again.
    cmPolicySetContinuation(CM_SCO_OWNER_L2CAP, link_policy_written);
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmL2caUpRows(void) { return CmHandlerRows{kUpRows, sizeof kUpRows / sizeof kUpRows[0]}; }
