// Connection manager: the device-manager side of synchronous links. Every
// set-up or acceptance first sets the chip vendor's variable 0x481C; its
// answer continues with dm_sync_connect or dm_sync_connect_rsp. Results,
// disconnections and renegotiations go to the RFCOMM or L2CAP connection
// of the link and to the link-event subscribers.
#include <android/log.h>
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_link_events.h"
#include "cm_link_requests.h"
#include "cm_sco.h"
#include "dm_lib.h"

namespace {

constexpr const char *kTag = "trelk";

constexpr uint16_t kSyncParamVariable = 0x481C;
// The operation code is the high byte of the vendor sequence. Once the accept case is handled,
// cmScoVendorAnswer drops whatever lies above kOpL2cap as unasked, so a new outgoing code must fit
// that comparison.
constexpr uint8_t kOpRfcomm = 0;
constexpr uint8_t kOpL2cap = 1;
constexpr uint8_t kOpAccept = 2;
constexpr uint8_t kRejectLimited = 0x0D;  // limited resources
constexpr uint8_t kRejectUnacceptable = 0x0F;  // unacceptable address
constexpr uint8_t kLocalHost = 0x13;
// A choice with one of these three low bits set counts as SCO in sync_connect. A packet type of
// 0x0008 has none of them, so it keeps the bandwidth and latency of its candidate.
constexpr uint16_t kScoTypes = 0x0007;

template <typename T>
const T *up(const CmData *cm) {
    // The cast is unchecked: T must be the layout of the primitive under which the calling handler
    // is listed in the row tables below.
    return static_cast<const T *>(cm->currentMessage);
}

// The vendor set request of 0x481C; the sequence carries the operation and
// the index it continues. It goes through the pass-through gate with the
// CM as requester, so its answer comes back here as 0x8042.
void send_vendor_step(uint8_t op, uint8_t index) {
    // Operation 2 with index 3 gives 0x0203, which goes out low byte first as 03 02.
    // cmScoVendorAnswer splits the two halves again to find out what to continue.
    const uint16_t sequence = static_cast<uint16_t>(op << 8 | index);
    // Ten bytes are the five words announced in byte 2. The block comes zeroed, so bytes 1, 3, 8
    // and 9, which are not written below, go out as zero.
    auto *m = static_cast<uint8_t *>(sched_zalloc(10));
    m[0] = 2;  // set
    m[2] = 5;  // words
    m[4] = static_cast<uint8_t>(sequence);
    m[5] = static_cast<uint8_t>(sequence >> 8);
    m[6] = static_cast<uint8_t>(kSyncParamVariable);
    m[7] = static_cast<uint8_t>(kSyncParamVariable >> 8);
    cm_post_self(CmHciPassThroughReqBuild(CM_QUEUE, m));
}

// sco_op_kind keeps its old value here, so the index and not the kind tells whether an outgoing
// set-up is pending.
void clear_op(CmData *cm) {
    cm->sco_op_index = CM_SCO_NO_OP;
    cm->sco_addr = BdAddr{};
}

CmRfcConnection *rfc_at(CmData *cm, uint8_t index) {
    // The index may come from a vendor sequence or from sco_op_index after clear_op, so it is
    // checked against the table size first. Callers have to handle the null result.
    return index < CM_RFC_RECORDS ? &cm->rfcVar.connectionVar[index] : nullptr;
}
CmL2caConnection *l2ca_at(CmData *cm, uint8_t index) {
    return index < CM_L2CA_RECORDS ? &cm->l2caVar.connectVar[index] : nullptr;
}

CmRfcConnection *rfc_connected_of(CmData *cm, const BdAddr &addr) {
    // When the device has several RFCOMM connections, the first connected one in table order is
    // taken.
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return &r;
    }
    return nullptr;
}
CmL2caConnection *l2ca_connected_of(CmData *cm, const BdAddr &addr) {
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return &r;
    }
    return nullptr;
}
// The armed connection of the address, else any connected one.
CmRfcConnection *rfc_accepting_of(CmData *cm, const BdAddr &addr) {
    // With two connections to one device, the one whose profile armed itself must get the link,
    // even if it stands later in the table. The fallback may return a record that is not armed,
    // which is why accept_answer tests sco_handle again before it uses the stored parameters.
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && r.sco_handle == CM_SCO_RESERVED && cmnBdAddrEq(&r.bd_addr, &addr)) return &r;
    }
    return rfc_connected_of(cm, addr);
}
CmL2caConnection *l2ca_accepting_of(CmData *cm, const BdAddr &addr) {
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && r.sco_handle == CM_SCO_RESERVED && cmnBdAddrEq(&r.bd_addr, &addr)) {
            return &r;
        }
    }
    return l2ca_connected_of(cm, addr);
}

CmRfcConnection *rfc_of_handle(CmData *cm, uint16_t handle) {
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        // Records in a state other than connected are matched too, so a connection that is on its
        // way down can still learn what became of its link.
        if (r.state != idle_s && r.sco_handle == handle) return &r;
    }
    return nullptr;
}
CmL2caConnection *l2ca_of_handle(CmData *cm, uint16_t handle) {
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state != idle_s && r.sco_handle == handle) return &r;
    }
    return nullptr;
}

// The outgoing set-up's connection, when it still is connected.
CmRfcConnection *waiting_rfc(CmData *cm) {
    // sco_op_index counts in the RFCOMM or in the L2CAP table depending on the kind. Without this
    // test, index 1 of one table would be read as index 1 of the other.
    if (cm->sco_op_kind != CM_SCO_OWNER_RFCOMM) return nullptr;
    CmRfcConnection *r = rfc_at(cm, cm->sco_op_index);
    return r != nullptr && r->state == connected_s ? r : nullptr;
}
CmL2caConnection *waiting_l2ca(CmData *cm) {
    if (cm->sco_op_kind != CM_SCO_OWNER_L2CAP) return nullptr;
    CmL2caConnection *r = l2ca_at(cm, cm->sco_op_index);
    return r != nullptr && r->state == l2capConnected_s ? r : nullptr;
}

void reject(const BdAddr &addr, uint8_t reason) {
    // A second argument of 0 refuses the link, so the link parameters are left at zero and the
    // reason counts. accept_answer passes 1 and a reason of 0 to accept.
    dm_sync_connect_rsp(&addr, 0, 0, 0, 0, 0, 0, 0, reason);
}

void sync_connect(const BdAddr &addr, const EscoChoice &c) {
    if (c.packet_type & kScoTypes) {
        // SCO packet types take fixed air parameters, whatever the set asked.
        dm_sync_connect(CM_QUEUE, 0, &addr, 8000, 8000, 5, c.voice_settings, 0, c.packet_type);
    } else {
        dm_sync_connect(CM_QUEUE, 0, &addr, c.tx_bandwidth, c.rx_bandwidth, c.max_latency, c.voice_settings,
                        c.retx_effort, c.packet_type);
    }
}

void sync_event(CmData *cm, const DM_SYNC_CONNECT_CFM_T &in, const CmScoAcceptParams *params) {
    // The event starts zeroed, so without params the requested-parameter fields go out as zero
    // while the values reported by the controller are still filled in.
    CM_SYNC_CONNECT_EVENT_IND_T r = {};
    r.type = CM_SYNC_CONNECT_EVENT_IND;
    r.bd_addr = in.bd_addr;
    // Subscribers get the controller's raw status here and the mapped result in the next field.
    r.dm_status = in.status;
    r.status = ScoResultFromHci(in.status);
    r.handle = in.handle;
    r.link_type = in.link_type;
    r.tx_interval = in.tx_interval;
    r.wesco = in.retx_window;
    r.rx_packet_length = in.rx_len;
    r.tx_packet_length = in.tx_len;
    r.air_mode = in.air_mode;
    if (params != nullptr) {
        r.packet_types = params->packet_types;
        r.tx_bandwidth = params->tx_bandwidth;
        r.rx_bandwidth = params->rx_bandwidth;
        r.max_latency = params->max_latency;
        r.retx_effort = params->retx_effort;
        r.voice_settings = params->voice_settings;
    }
    cm_link_event_send(cm->subscribers, CM_EVENT_SYNC, r.status, &r, sizeof r);
}

// The RFCOMM record keeps the armed values in its own fields; the voice
// setting is the one written to the controller at start-up.
CmScoAcceptParams armed_of(const CmRfcConnection &r) {
    return CmScoAcceptParams{r.sco_packet_types, r.sco_tx_bandwidth, r.sco_rx_bandwidth,
                             static_cast<uint16_t>(r.sco_max_latency), CM_VOICE_SETTING, r.sco_retx_effort};
}

CmScoAcceptParams from_choice(const EscoChoice &c) {
    // The initialiser is positional, so its order must follow the fields of CmScoAcceptParams:
    // packet types, both bandwidths, latency, voice setting, retransmission effort.
    return CmScoAcceptParams{c.packet_type, c.tx_bandwidth, c.rx_bandwidth, c.max_latency, c.voice_settings,
                             c.retx_effort};
}

void setup_start(CmData *cm, uint8_t kind, uint8_t index, const BdAddr &addr) {
    // The operation is recorded before the vendor request goes out, because cmScoVendorAnswer
    // compares the answer with this kind and index, and the record's address with this address.
    cm->sco_op_kind = kind;
    cm->sco_op_index = index;
    cm->sco_addr = addr;
    send_vendor_step(kind == CM_SCO_OWNER_RFCOMM ? kOpRfcomm : kOpL2cap, index);
}

// Vendor answer of an outgoing set-up.
template <typename Record>
void outgoing_answer(CmData *cm, Record *r, uint16_t status,
                     void (*done)(CmData *, Record *, uint8_t, const DM_SYNC_CONNECT_CFM_T *), bool rfcomm) {
    // Each failure ends the set-up through done with a null confirm, since no link was requested
    // yet. This function neither clears the operation nor releases the gate. On success the work
    // goes on in connect_cfm.
    if (status != 0) {
        done(cm, r, 9, nullptr);
        return;
    }
    // The connection may have been given a link, or been armed for one, while the controller was
    // asked; a second one must not be started on the same record.
    if (r->sco_handle != CM_SCO_NONE) {
        done(cm, r, CM_RESULT_NOT_POSSIBLE, nullptr);
        return;
    }
    EscoChoice c;
    // The current candidate is the right one on the first try and on a retry alike, because
    // connect_cfm moves on to the next candidate before it sends the vendor step again.
    if (!EscoCandidateCurrent(&r->esco, &c)) {
        if (rfcomm) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cmRfcScoConnectReqHandler",
                                318);
        }
        done(cm, r, CM_RESULT_CONNECT_FAILED, nullptr);
        return;
    }
    sync_connect(r->bd_addr, c);
}

void accept_answer(CmData *cm, uint8_t acl_index, uint16_t status) {
    // For an accept the index names an ACL entry, not a connection record. Out of range there is
    // no address to answer, so just the operation and the gate are cleaned up.
    if (acl_index >= CM_ACL_ENTRIES) {
        clear_op(cm);
        cmReleaseDmGate();
        return;
    }
    const BdAddr addr = cm->aclVar[acl_index].bd_addr;
    CmRfcConnection *rfc = rfc_accepting_of(cm, addr);
    CmL2caConnection *l2ca = rfc == nullptr ? l2ca_accepting_of(cm, addr) : nullptr;
    CmScoAcceptParams rfc_armed = {};
    const CmScoAcceptParams *armed = nullptr;
    uint8_t *slot = nullptr;
    // Whichever record is armed supplies both the parameters to accept with and the slot to give
    // back on a refusal. If neither is, both pointers stay null and the request is refused below.
    if (rfc != nullptr && rfc->sco_handle == CM_SCO_RESERVED) {
        rfc_armed = armed_of(*rfc);
        armed = &rfc_armed;
        slot = &rfc->sco_slot;
    } else if (l2ca != nullptr && l2ca->sco_handle == CM_SCO_RESERVED) {
        armed = &l2ca->sco_accept;
        slot = &l2ca->sco_slot;
    }
    if (status == 0 && armed != nullptr) {
        dm_sync_connect_rsp(&addr, 1, armed->tx_bandwidth, armed->rx_bandwidth, armed->max_latency,
                            armed->voice_settings, armed->retx_effort, armed->packet_types, 0);
        return;  // the completion releases the gate
    }
    // A refused accept keeps no slot.
    if (slot != nullptr) {
        cmScoSlotFree(cm, *slot);
        *slot = 0;
    }
    // The reason 0x0F is given when the vendor step worked but the device has no connected RFCOMM
    // or L2CAP record. A failed vendor step, or a connection that is no longer armed, gives 0x0D.
    reject(addr, rfc == nullptr && l2ca == nullptr && status == 0 ? kRejectUnacceptable : kRejectLimited);
    clear_op(cm);
    cmReleaseDmGate();
}

// 0x7C04: our set-up ended.
void connect_cfm(CmData *cm) {
    // Ends one attempt, not necessarily the whole set-up: the subscribers hear of each attempt,
    // while the connection gets its result after the last one.
    const auto *in = up<DM_SYNC_CONNECT_CFM_T>(cm);
    CmRfcConnection *rfc = waiting_rfc(cm);
    CmL2caConnection *l2ca = rfc == nullptr ? waiting_l2ca(cm) : nullptr;
    EscoChoice c = {};
    // The candidate is read before EscoCandidateNext moves on, so the event describes the attempt
    // that just ended. If there is none, c stays zeroed and the event is sent without parameters.
    const bool have = rfc != nullptr   ? EscoCandidateCurrent(&rfc->esco, &c)
                      : l2ca != nullptr ? EscoCandidateCurrent(&l2ca->esco, &c)
                                        : false;
    const CmScoAcceptParams used = from_choice(c);
    sync_event(cm, *in, have ? &used : nullptr);
    if (rfc == nullptr && l2ca == nullptr) {
        clear_op(cm);
        // A failed attempt left no link to take down, so the gate can go at once.
        if (in->status != 0) {
            cmReleaseDmGate();
            return;
        }
        // Nobody wants it any more: end it; its disconnection frees the gate.
        cm->sco_closing_handle = in->handle;
        dm_sync_disconnect(in->handle, kLocalHost);
        return;
    }
    if (in->status != 0) {
        // A retry keeps the gate and the operation, and repeats the whole chain: vendor variable,
        // cmScoVendorAnswer, outgoing_answer, then sync_connect with the new candidate. When no
        // candidate is left, the failure is reported below.
        const bool again = rfc != nullptr ? EscoCandidateNext(&rfc->esco, &c) : EscoCandidateNext(&l2ca->esco, &c);
        if (again) {
            send_vendor_step(rfc != nullptr ? kOpRfcomm : kOpL2cap, cm->sco_op_index);
            return;
        }
    }
    const uint8_t result = ScoResultFromHci(in->status);
    if (rfc != nullptr) {
        cmRfcScoConnectDone(cm, rfc, result, in);
    } else {
        cmL2caScoConnectDone(cm, l2ca, result, in);
    }
}

// 0x7C06: the peer asks for a link.
void connect_ind(CmData *cm) {
    const BdAddr addr = up<DM_SYNC_CONNECT_IND_T>(cm)->bd_addr;
    // One synchronous link at a time is the rule; a request that comes while one exists is refused
    // without asking a profile.
    if (ScoLinkCount(cm) > 0) {
        reject(addr, kRejectLimited);
        return;
    }
    // RFCOMM goes before L2CAP when the device has both. Nothing is stored about the request: the
    // profile's answer comes back as its own primitive, through rfc_connect_res or
    // l2ca_connect_res.
    if (CmRfcConnection *r = rfc_connected_of(cm, addr)) {
        auto *ind = static_cast<CM_CONN_IND_T *>(cmUpAlloc(CM_SCO_CONNECT_IND, sizeof(CM_CONN_IND_T)));
        ind->mux = r->mux;
        ind->server_channel = r->server_channel;
        cmSendUp(r->queue, ind);
    } else if (CmL2caConnection *l = l2ca_connected_of(cm, addr)) {
        auto *ind = static_cast<CM_L2CA_SCO_CONNECT_IND_T *>(
            cmUpAlloc(CM_L2CA_SCO_CONNECT_IND, sizeof(CM_L2CA_SCO_CONNECT_IND_T)));
        ind->cid = l->cid;
        cmSendUp(l->queue, ind);
    } else {
        reject(addr, kRejectUnacceptable);
    }
}

// The profile's answer to the peer's request (prims 54 and 55, DM gate).
void connect_res(CmData *cm, const BdAddr &addr, uint16_t *handle, uint8_t *slot, uint8_t requested,
                 uint8_t accept_flag) {
    uint8_t busy = FALSE;
    // A slot is reserved just for a connection that is armed. Otherwise the value is 0xFF, the
    // same as when no slot could be had, and the peer is refused.
    const uint8_t taken = *handle == CM_SCO_RESERVED ? cmScoSlotReserve(cm, requested, accept_flag, &busy) : 0xFF;
    const CmAclEntry *link = cm_acl_find(cm, &addr);
    if (taken == 0xFF || link == nullptr) {
        // The slot was taken but the ACL link has gone, so the slot is returned before the refusal
        // or it would stay occupied.
        if (taken != 0xFF) cmScoSlotFree(cm, taken);
        reject(addr, kRejectLimited);
        cmReleaseDmGate();
        return;
    }
    *slot = taken;
    cm->sco_addr = addr;
    // The pointer difference is the ACL entry's index: the third entry gives 2 and so the sequence
    // 0x0202. accept_answer turns it back into the device address.
    send_vendor_step(kOpAccept, static_cast<uint8_t>(link - cm->aclVar));
}

void rfc_connect_res(CmData *cm) {
    const auto *res = up<CM_SCO_CONNECT_RES_T>(cm);
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        // The multiplexer and server channel together pick the connection; if none matches, the
        // gate is still released below, or the requests waiting behind it would stay blocked.
        if (r.state != idle_s && r.mux == res->mux && r.server_channel == res->server_channel) {
            connect_res(cm, r.bd_addr, &r.sco_handle, &r.sco_slot, res->sco_slot, res->accept_flag);
            return;
        }
    }
    cmReleaseDmGate();
}

void l2ca_connect_res(CmData *cm) {
    const auto *res = up<CM_L2CA_SCO_CONNECT_RES_T>(cm);
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state != idle_s && r.cid == res->cid) {
            connect_res(cm, r.bd_addr, &r.sco_handle, &r.sco_slot, res->sco_slot, res->accept_flag);
            return;
        }
    }
    cmReleaseDmGate();
}

bool gate_held_by_accept(const CmData *cm) {
    // Tells whether the request that holds the gate is one of the two accept answers, so that
    // connect_complete does not release a gate held for some other operation.
    const uint16_t holder = cm_dm_gate_holder(cm);
    return holder == CM_SCO_CONNECT_RES || holder == CM_L2CA_SCO_CONNECT_RES;
}

// 0x7C05: an accepted link is complete.
void connect_complete(CmData *cm) {
    const auto *in = up<DM_SYNC_CONNECT_CFM_T>(cm);
    // Read first, before the completion handlers below get a chance to change the gate.
    const bool gate = gate_held_by_accept(cm);
    CmRfcConnection *rfc = rfc_accepting_of(cm, in->bd_addr);
    CmL2caConnection *l2ca = rfc == nullptr ? l2ca_accepting_of(cm, in->bd_addr) : nullptr;
    const CmScoAcceptParams rfc_armed = rfc != nullptr ? armed_of(*rfc) : CmScoAcceptParams{};
    sync_event(cm, *in, rfc != nullptr ? &rfc_armed : l2ca != nullptr ? &l2ca->sco_accept : nullptr);
    clear_op(cm);
    // The count is taken before the new link is handed to its record, so a value above zero means
    // another link exists.
    if (ScoLinkCount(cm) > 0 || (rfc == nullptr && l2ca == nullptr)) {
        // A second link is never kept.
        if (in->status == 0) {
            cm->sco_closing_handle = in->handle;
            // The gate is not released on this path; disconnected does it when the handle matches
            // sco_closing_handle. A failed link has nothing to close and releases the gate
            // directly.
            dm_sync_disconnect(in->handle, kLocalHost);
        } else if (gate) {
            cmReleaseDmGate();
        }
        return;
    }
    if (rfc != nullptr) {
        cmRfcScoAcceptDone(cm, rfc, in);
    } else {
        cmL2caScoAcceptDone(cm, l2ca, in);
    }
    if (gate) cmReleaseDmGate();
}

void free_slots_of(CmData *cm, uint16_t handle) {
    // The whole table is searched, since nothing here guarantees that a handle stands in one slot
    // alone.
    for (uint16_t &s : cm->sco_slot_table) {
        if (s == handle) s = CM_SCO_NONE;
    }
}

void disconnected(CmData *cm, uint16_t handle, uint8_t status, uint8_t reason, const BdAddr &addr, bool local) {
    // The order matters: subscribers are told first, then the owning connection, found while its
    // record still carries the handle. The slots and the gate are freed last, so a waiting request
    // starts after the old link is cleared away.
    CM_SYNC_DISCONNECT_EVENT_IND_T ev = {};
    ev.type = CM_SYNC_DISCONNECT_EVENT_IND;
    ev.bd_addr = addr;
    ev.status = status;
    ev.handle = handle;
    ev.reason = reason;
    cm_link_event_send(cm->subscribers, CM_EVENT_SYNC, status, &ev, sizeof ev);
    if (CmRfcConnection *r = rfc_of_handle(cm, handle)) {
        cmRfcScoDisconnected(cm, r, status, reason, local);
    } else if (CmL2caConnection *l = l2ca_of_handle(cm, handle)) {
        cmL2caScoDisconnected(cm, l, status, reason, local);
    }
    free_slots_of(cm, handle);
    // Matches when the link was being closed because nobody wanted it, as in connect_cfm and
    // connect_complete. Resetting the handle first makes the gate be released once for it.
    if (handle == cm->sco_closing_handle) {
        cm->sco_closing_handle = CM_SCO_NONE;
        cmReleaseDmGate();
    }
}

void disconnect_ind(CmData *cm) {
    const auto *in = up<DM_SYNC_DISCONNECT_IND_T>(cm);
    // An indication carries a reason and no status, so the status is 0 and the end counts as not
    // local. disconnect_cfm does the reverse.
    disconnected(cm, in->handle, 0, in->reason, in->bd_addr, false);
}

void disconnect_cfm(CmData *cm) {
    const auto *in = up<DM_SYNC_DISCONNECT_CFM_T>(cm);
    disconnected(cm, in->handle, in->status, 0, in->bd_addr, true);
}

void renegotiated(CmData *cm, bool confirm) {
    const auto *in = up<DM_SYNC_STATUS_T>(cm);
    const uint8_t result = ScoResultFromHci(in->status);
    if (CmRfcConnection *r = rfc_of_handle(cm, in->handle)) {
        cmRfcScoRenegotiated(cm, r, confirm, result);
    } else if (CmL2caConnection *l = l2ca_of_handle(cm, in->handle)) {
        cmL2caScoRenegotiated(cm, l, confirm, result);
    }
    // A confirm answers a request that holds the gate, so it is released even if the connection
    // has gone meanwhile. An indication comes unasked and must leave the gate alone.
    if (confirm) cmReleaseDmGate();
}

void renegotiate_ind(CmData *cm) { renegotiated(cm, false); }
void renegotiate_cfm(CmData *cm) { renegotiated(cm, true); }

constexpr CmHandlerRow kRequestRows[] = {
    {CM_SCO_CONNECT_RES, rfc_connect_res},
    {CM_L2CA_SCO_CONNECT_RES, l2ca_connect_res},
};

// connect_complete reads its message as DM_SYNC_CONNECT_CFM_T, as connect_cfm does, so both
// primitives must share that layout. The renegotiation pair likewise shares DM_SYNC_STATUS_T.
constexpr CmHandlerRow kDmUpRows[] = {
    {DM_SYNC_CONNECT_CFM, connect_cfm},         {DM_SYNC_CONNECT_COMPLETE_IND, connect_complete},
    {DM_SYNC_CONNECT_IND, connect_ind},         {DM_SYNC_DISCONNECT_IND, disconnect_ind},
    {DM_SYNC_DISCONNECT_CFM, disconnect_cfm},   {DM_SYNC_RENEGOTIATE_IND, renegotiate_ind},
    {DM_SYNC_RENEGOTIATE_CFM, renegotiate_cfm},
};

}  // namespace

// Runs with the device-manager gate held. A bad index releases it at once; otherwise it stays held
// through the vendor step and the connection attempts.
extern "C" void cmRfcScoConnectReqHandler(CmData *cm, uint8_t index) {
    CmRfcConnection *r = rfc_at(cm, index);
    EscoChoice c;
    if (r == nullptr) {
        cmReleaseDmGate();
        return;
    }
    // The call is made to start at the first candidate; c itself is not used. An empty set is not
    // noticed here but in outgoing_answer, which then reports CM_RESULT_CONNECT_FAILED.
    EscoCandidateFirst(&r->esco, &c);
    setup_start(cm, CM_SCO_OWNER_RFCOMM, index, r->bd_addr);
}

extern "C" void cmL2caScoConnectReqHandler(CmData *cm, uint8_t index) {
    CmL2caConnection *r = l2ca_at(cm, index);
    EscoChoice c;
    if (r == nullptr) {
        cmReleaseDmGate();
        return;
    }
    EscoCandidateFirst(&r->esco, &c);
    setup_start(cm, CM_SCO_OWNER_L2CAP, index, r->bd_addr);
}

extern "C" void cmScoVendorAnswer(CmData *cm, uint16_t sequence, uint16_t status) {
    // A sequence of 0x0103 means operation 1, an L2CAP set-up, for record 3.
    const uint8_t op = static_cast<uint8_t>(sequence >> 8);
    const uint8_t index = static_cast<uint8_t>(sequence);
    if (op == kOpAccept) {
        accept_answer(cm, index, status);
        return;
    }
    const uint8_t kind = op == kOpRfcomm ? CM_SCO_OWNER_RFCOMM : CM_SCO_OWNER_L2CAP;
    // The answer must belong to the set-up now pending. A late one, whose index or kind no longer
    // fits, is dropped without touching the gate, which may serve another operation by now.
    if (op > kOpL2cap || cm->sco_op_index != index || cm->sco_op_kind != kind) {
        cm_dm_drop_unasked("synchronous-link parameters", CM_HCI_PASSTHROUGH_CFM);
        return;
    }
    CmRfcConnection *rfc = waiting_rfc(cm);
    CmL2caConnection *l2ca = waiting_l2ca(cm);
    // The record may have been reused for another device while the controller was asked, so its
    // address is compared with the one setup_start saved.
    if (rfc != nullptr && cmnBdAddrEq(&rfc->bd_addr, &cm->sco_addr)) {
        outgoing_answer(cm, rfc, status, cmRfcScoConnectDone, true);
    } else if (l2ca != nullptr && cmnBdAddrEq(&l2ca->bd_addr, &cm->sco_addr)) {
        outgoing_answer(cm, l2ca, status, cmL2caScoConnectDone, false);
    } else {
        // The connection went while the controller was asked.
        clear_op(cm);
        cmReleaseDmGate();
    }
}

extern "C" CmHandlerRows cmScoRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmScoDmUpRows(void) {
    return CmHandlerRows{kDmUpRows, sizeof kDmUpRows / sizeof kDmUpRows[0]};
}
