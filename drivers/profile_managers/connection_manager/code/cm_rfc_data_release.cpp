// RFCOMM releases of the connection manager: the profile's disconnect
// request, the disconnect report, DLC releases and multiplexer closes from
// either side, and the second a multiplexer lingers after the peer's last
// DLC went.
#include <android/log.h>

#include "cm_dm_side.h"
#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "cm_sco.h"
#include "dm_lib.h"
#include "rfc_if.h"
#include "sc_prim.h"
#include "tasks.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_rfc_release_handler";
constexpr const char *kTag = "trelk";
constexpr uint8_t kSecurityProtocolRfcomm = 1;
constexpr uint8_t kResultReleaseRefused = 21;  // the record stays connected


// A free slot is known by its zero address, so a multiplexer number left in one cannot match. The
// result points into aclVar itself, which multiplexer_after_release relies on when it turns the
// pointer back into an index.
CmAclEntry *acl_of_mux(CmData *cm, uint8_t mux) {
    for (CmAclEntry &e : cm->aclVar) {
        if (!cmnBdAddrIsZero(&e.bd_addr) && e.rfc_mux == mux) return &e;
    }
    return nullptr;
}

// A record counts in whatever state it is, as long as it has a server channel. Callers must
// therefore clear the record, or set its mux to CM_RFC_NO_MUX, before asking whether the
// multiplexer is still needed.
bool mux_in_use(const CmData *cm, uint8_t mux) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel != CM_RFC_NO_CHANNEL && r.mux == mux) return true;
    }
    return false;
}

void log_abnormal(const char *where, int line) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d ABNORMAL_LINK_DISCONNECT", where, line);
}

void post_connectable_update() {
    auto *up = static_cast<CM_CONNECTABLE_UPDATE_REQ_T *>(sched_zalloc(sizeof(CM_CONNECTABLE_UPDATE_REQ_T)));
    up->type = CM_CONNECTABLE_UPDATE_REQ;
    up->owner = CM_OWNER_RFCOMM;
    cm_post_self(up);
}

// The device's link settings are written again; their answer reports the
// record in release_s.
void post_write_link_policy(const BdAddr &addr) {
    auto *req = static_cast<CM_ADDR_U8_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_U8_REQ_T)));
    req->type = CM_WRITE_LINK_POLICY_REQ;
    req->bd_addr = addr;
    req->value = CM_SCO_OWNER_RFCOMM;
    cm_post_self(req);
}

// An outgoing connect ended by a release or a close.
void connect_failed(CmData *cm, CmRfcConnection *r, uint8_t reason) {
    // The finishing step is given no record and no outcome, so the result and rfcVar.current must
    // be in place before it runs. A pending cancel takes precedence: the profile then gets
    // CM_RESULT_CANCELLED instead of CM_RESULT_LINK_CLOSED, with the same reason.
    if (cm->rfcVar.connectState == CM_RFC_SSP_REPAIR_ESTABLISH) cm_ssp_repair_stop(cm);
    cmRfcSetResult(cm, cm->rfcVar.cancel ? CM_RESULT_CANCELLED : CM_RESULT_LINK_CLOSED, reason,
                   CM_RFC_LAYER_RFCOMM);
    cm->rfcVar.current = r;
    cmRfcFinishConnect(cm);
}

// The timer value packs the ACL index in the high byte and the multiplexer in the low byte: 0x0104
// means entry 1, multiplexer 4. No pointer is carried, so the entry is looked up and checked
// afresh when the timer fires.
void linger_fired(uint16_t value, void *) {
    CmData *cm = cmData;
    const uint8_t index = static_cast<uint8_t>(value >> 8);
    const uint8_t mux = static_cast<uint8_t>(value);
    if (cm == nullptr || index >= CM_ACL_ENTRIES) return;
    CmAclEntry &e = cm->aclVar[index];
    // The entry may have changed since the timer was set. An empty entry, another multiplexer or a
    // timer already marked as gone means that this expiry no longer applies.
    if (cmnBdAddrIsZero(&e.bd_addr) || e.rfc_mux != mux || e.release_timer == 0) return;
    e.rfc_closing_channel = CM_RFC_NO_CHANNEL;
    // The timer has just run out, so its handle is forgotten before cmRfcReleaseMux, which would
    // otherwise try to cancel it.
    e.release_timer = 0;
    // A connect to the same device can take over the lingering multiplexer. The first such record
    // in connect_s gets it and goes on to negotiation, and the early return keeps the multiplexer
    // open. If no record fits, the multiplexer is released as usual.
    if (cm->rfcVar.connectState == CM_RFC_CLOSE_PENDING) {
        for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
            if (r.server_channel == CM_RFC_NO_CHANNEL || r.state != connect_s ||
                !cmnBdAddrEq(&r.bd_addr, &e.bd_addr)) {
                continue;
            }
            // The connect that waited for this multiplexer to go on with it.
            r.frame_size = e.frame_size;
            r.mux = mux;
            cmRfcNegotiate(cm, &r);
            return;
        }
    }
    cmRfcReleaseMux(cm, mux);
}

// After a DLC went: our own close releases an unused multiplexer at once;
// the peer's leaves it a second for a connect that wants it again.
void multiplexer_after_release(CmData *cm, uint8_t mux, bool own_close) {
    // A record in release_s that still waits for the link policy answer also counts here, so its
    // multiplexer stays open for now.
    if (mux_in_use(cm, mux)) return;
    CmAclEntry *e = acl_of_mux(cm, mux);
    // The linger timer is kept in the ACL entry; without an entry there is nowhere to hold it, so
    // the multiplexer is released at once.
    if (own_close || e == nullptr) {
        cmRfcReleaseMux(cm, mux);
        return;
    }
    // An entry holds one timer handle. A linger already running is cancelled first, or its handle
    // would be overwritten and it could no longer be stopped.
    if (e->release_timer != 0) sched_timer_cancel(e->release_timer, nullptr, nullptr);
    const auto index = static_cast<uint16_t>(e - cm->aclVar);
    // Entry 2 with multiplexer 3 gives 2 << 8 | 3 = 0x0203, which linger_fired splits again.
    e->release_timer = sched_timer_add(CM_RFC_MUX_LINGER_US, linger_fired, static_cast<uint16_t>(index << 8 | mux),
                                       nullptr);
}

// CM_DISCONNECT_REQ (78, application gate).
void disconnect_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_CONN_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, req->mux, req->server_channel);
    // Without a record there is no profile queue to report to, so only the gate is given back.
    if (r == nullptr) {
        cmReleaseAppGate();
        return;
    }
    // The refusal is built by hand because cmRfcReportDisconnect would clear the record for this
    // result. Here a record that is still connecting or already releasing must keep its state.
    if (r->state != connected_s) {
        auto *up = static_cast<CM_DISCONNECT_IND_T *>(cmUpAlloc(CM_DISCONNECT_IND, sizeof(CM_DISCONNECT_IND_T)));
        up->mux = r->mux;
        up->server_channel = r->server_channel;
        up->result = CM_RESULT_NOT_POSSIBLE;
        up->reason = 0xFF;
        up->layer = CM_RFC_LAYER_NONE;
        cmSendUp(r->queue, up);
        cmReleaseAppGate();
        return;
    }
    // The close does not go out yet: a mode change for this record is posted first, and
    // cmRfcReleaseLinkReady later moves the record on to release_s. The application gate stays
    // held on this path.
    CM_SET_STATE(kModule, r->state, releaseInit_s);
    cm->rfcVar.current = r;
    cm_post_mode_change_internal(0, CM_KIND_RFCOMM, cmRfcIndexOf(cm, r));
}

// RFC_DLC_RELEASE_IND (17).
void dlc_release_ind(CmData *cm) {
    const auto *ind = cmRfcCurrent<RFC_DLC_IND_T>(cm);
    const uint8_t mux = ind->mux;
    const uint8_t reason = ind->result;
    CmAclEntry *e = acl_of_mux(cm, mux);
    // cmRfcCloseDlc leaves the channel it closes in the ACL entry, so a match means that this
    // release answers our own request. A multiplexer without an ACL entry is treated the same way,
    // as it cannot linger.
    const bool own_close = e == nullptr || e->rfc_closing_channel == ind->server_channel;
    // The mark serves one release only. Left standing, it would make a later release of the same
    // channel by the peer look like our own.
    if (own_close && e != nullptr) e->rfc_closing_channel = CM_RFC_NO_CHANNEL;
    cmRfcSetResult(cm, cm->rfcVar.result, reason, CM_RFC_LAYER_RFCOMM);
    CmRfcConnection *r = cmRfcConnectionOf(cm, mux, ind->server_channel);
    // This value stands for a release_s record whose reason is none of those tested below.
    uint8_t result = CM_RESULT_LINK_CLOSED;
    // An unknown DLC is handled as idle_s and falls to the default branch, but the multiplexer is
    // still examined after the switch.
    switch (r != nullptr ? r->state : static_cast<uint32_t>(idle_s)) {
    case connect_s:
        connect_failed(cm, r, reason);
        break;
    // An accepting record is neither reported nor cleared. It only loses its multiplexer, so that
    // mux_in_use no longer counts it, and keeps its server channel and state.
    case connectAccept_s:
        cmRfcSetResult(cm, CM_RESULT_LINK_CLOSED, reason, CM_RFC_LAYER_RFCOMM);
        r->mux = CM_RFC_NO_MUX;
        post_connectable_update();
        break;
    case connectAcceptFinal_s:
        cmRfcSetResult(cm, CM_RESULT_LINK_CLOSED, reason, CM_RFC_LAYER_RFCOMM);
        r->mux = CM_RFC_NO_MUX;
        break;
    case releaseInit_s:
        // The slot has to be freed before the report: cmRfcReportDisconnect ends in
        // cmRfcClearRecord, which zeroes sco_slot without giving the slot back.
        cmRfcFreeScoSlot(cm, r);
        cmRfcReportDisconnect(cm, r, CM_RESULT_LINK_CLOSED, reason, CM_RFC_LAYER_RFCOMM);
        break;
    case release_s:
        // RFCOMM has freed the DLC whatever the reason: no reason leaves the
        // record connected on a DLC that is gone.
        if (reason == RFC_LINK_LOST) {
            result = CM_RESULT_ABNORMAL_RELEASE;
            log_abnormal("cmRfcReleaseWhileRelease", __LINE__);
        } else if (reason == RFC_SUCCESS || reason == RFC_RELEASED_BY_PEER) {
            result = CM_RESULT_RELEASED;
        }
        // This record is in release_s and so does not count itself; only other connected RFCOMM,
        // L2CAP or BNEP records of the device do. With none left, the report goes out now and the
        // gate opens.
        if (!cmRfcDeviceHasConnection(cm, &r->bd_addr)) {
            cmRfcFreeScoSlot(cm, r);
            cmRfcReportDisconnect(cm, r, result, reason, CM_RFC_LAYER_RFCOMM);
            cmReleaseAppGate();
        } else {
            // Other connections share the link, so the report waits for the link policy answer.
            // Result and reason are parked in rfcVar, and the record keeps its address and
            // multiplexer until then.
            cmRfcSetResult(cm, result, reason, CM_RFC_LAYER_RFCOMM);
            cm->rfcVar.current = r;
            post_write_link_policy(r->bd_addr);
        }
        break;
    case connected_s: {
        // The record leaves connected_s first, so a search for connected records of the device,
        // such as cmRfcDeviceHasConnection, passes it over. The mode check also has to come before
        // the report, which zeroes the address it needs.
        CM_SET_STATE(kModule, r->state, idle_s);
        // The remaining connections of the device may want another mode.
        cm_mode_reevaluate(cm, &r->bd_addr);
        cmRfcFreeScoSlot(cm, r);
        if (reason == RFC_LINK_LOST) {
            log_abnormal("cmRfcReleaseWhileConnected", __LINE__);
            cmRfcReportDisconnect(cm, r, CM_RESULT_ABNORMAL_RELEASE, reason, CM_RFC_LAYER_RFCOMM);
        } else {
            cmRfcReportDisconnect(cm, r, CM_RESULT_LINK_CLOSED, reason, CM_RFC_LAYER_RFCOMM);
        }
        break;
    }
    default:
        break;
    }
    // This runs last because mux_in_use must see the records as the switch left them. It uses the
    // copied number, since r->mux may be cleared by now.
    multiplexer_after_release(cm, mux, own_close);
}

// RFC_RELEASE_IND (11): the multiplexer is gone with every DLC on it.
void release_ind(CmData *cm) {
    const auto *ind = cmRfcCurrent<RFC_MUX_IND_T>(cm);
    const uint8_t mux = ind->mux;
    const uint8_t reason = ind->reason;
    CmAclEntry *e = acl_of_mux(cm, mux);
    // Remembered before the entry is wiped below. It is also false after cmRfcReleaseMux, which
    // detaches the entry as soon as it asks for the release.
    const bool acl_held_mux = e != nullptr;
    if (e != nullptr) {
        e->rfc_mux = CM_RFC_NO_MUX;
        e->rfc_closing_channel = CM_RFC_NO_CHANNEL;
        if (e->release_timer != 0) {
            sched_timer_cancel(e->release_timer, nullptr, nullptr);
            e->release_timer = 0;
        }
    }
    cmRfcSetResult(cm, cm->rfcVar.result, reason, CM_RFC_LAYER_RFCOMM);
    const uint8_t result = reason == RFC_LINK_LOST ? CM_RESULT_ABNORMAL_RELEASE : CM_RESULT_LINK_CLOSED;
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel == CM_RFC_NO_CHANNEL || r.mux != mux) continue;
        switch (r.state) {
        case connect_s:
            // A connect that waited for this close starts over without a multiplexer. Its old
            // number is dropped first, because that multiplexer no longer exists. Any other
            // connect on it has failed.
            if (acl_held_mux && cm->rfcVar.connectState == CM_RFC_CLOSE_PENDING) {
                r.mux = CM_RFC_NO_MUX;
                cmRfcStartConnect(cm, &r);
            } else {
                connect_failed(cm, &r, reason);
            }
            break;
        case connectAccept_s:
            r.mux = CM_RFC_NO_MUX;
            cmRfcSetResult(cm, CM_RESULT_LINK_CLOSED, reason, CM_RFC_LAYER_RFCOMM);
            post_connectable_update();
            break;
        case connectAcceptFinal_s:
            r.mux = CM_RFC_NO_MUX;
            cmRfcSetResult(cm, CM_RESULT_LINK_CLOSED, reason, CM_RFC_LAYER_RFCOMM);
            break;
        case releaseInit_s:
        case connected_s:
        case release_s: {
            // The state is read before the report, which sets the record back to idle_s. Only a
            // record in release_s leads to the gate being released here.
            const bool releasing = r.state == release_s;
            cmRfcFreeScoSlot(cm, &r);
            if (reason == RFC_LINK_LOST) log_abnormal("cmRfcCloseIndHandler", __LINE__);
            cmRfcReportDisconnect(cm, &r, result, reason, CM_RFC_LAYER_RFCOMM);
            if (releasing) cmReleaseAppGate();
            break;
        }
        default:
            break;
        }
    }
    // Closing the multiplexer being served also gives back the application gate. Clearing
    // serving_mux afterwards keeps a second close with the same number from releasing the gate
    // again.
    if (cm->rfcVar.serving_mux == mux) {
        // An incoming start that never reached a DLC.
        if (cm->rfcVar.unfinished_starts > 0) cm->rfcVar.unfinished_starts--;
        cmRfcDeferredTimeoutCheck(cm);
        cmReleaseAppGate();
        cm->rfcVar.serving_mux = CM_RFC_NO_MUX;
    }
}

constexpr CmHandlerRow kRequestRows[] = {
    {CM_DISCONNECT_REQ, disconnect_req},
};

constexpr CmHandlerRow kRfcUpRows[] = {
    {RFC_RELEASE_IND, release_ind},
    {RFC_DLC_RELEASE_IND, dlc_release_ind},
};

}  // namespace

extern "C" CmHandlerRows cmRfcReleaseRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmRfcReleaseRfcUpRows(void) {
    return CmHandlerRows{kRfcUpRows, sizeof kRfcUpRows / sizeof kRfcUpRows[0]};
}

// Returns TRUE when a synchronous link has to go first and the DLC is still open, FALSE when the
// DLC close has been requested. The record is in release_s either way, so that a release arriving
// from now on is reported as the answer to the profile's request.
extern "C" uint8_t cmRfcReleaseLinkReady(CmData *cm, CmRfcConnection *r) {
    CM_SET_STATE(kModule, r->state, release_s);
    // Handles below CM_SCO_RESERVED belong to real links. An armed accept holds CM_SCO_RESERVED
    // itself and has no link to disconnect.
    if (r->sco_handle < CM_SCO_RESERVED) {
        // The DLC follows once the synchronous link is gone.
        cm->sco_op_index = cmRfcIndexOf(cm, r);
        cm->sco_op_kind = CM_SCO_OWNER_RFCOMM;
        cm->sco_closing_handle = r->sco_handle;
        dm_sync_disconnect(r->sco_handle, 0x13);
        return TRUE;
    }
    cmRfcCloseDlc(cm, r->mux, r->server_channel);
    return FALSE;
}

// Reports to the profile, then removes the security registration and clears the record, in that
// order, since each step reads fields that the clearing wipes. Callers must not use the record's
// address, channel or multiplexer afterwards, except after a refused release.
extern "C" void cmRfcReportDisconnect(CmData *cm, CmRfcConnection *r, uint8_t result, uint16_t reason,
                                      uint8_t layer) {
    auto *up = static_cast<CM_DISCONNECT_IND_T *>(cmUpAlloc(CM_DISCONNECT_IND, sizeof(CM_DISCONNECT_IND_T)));
    up->mux = r->mux;
    up->server_channel = r->server_channel;
    up->result = result;
    up->reason = reason;
    up->layer = layer;
    cmSendUp(r->queue, up);
    // After a refusal the DLC is still there, so the registration and the record are kept, and a
    // record in release_s becomes connected_s again.
    if (result == kResultReleaseRefused) {
        if (r->state == release_s) CM_SET_STATE(kModule, r->state, connected_s);
        return;
    }
    // Without a remote channel the registration is removed by the record's own server channel;
    // otherwise by the device address and the remote channel.
    if (r->remote_server_channel == CM_RFC_NO_CHANNEL) {
        auto *un = static_cast<SC_UNREGISTER_REQ_T *>(sched_zalloc(sizeof(SC_UNREGISTER_REQ_T)));
        un->type = SC_UNREGISTER_REQ;
        un->protocol = kSecurityProtocolRfcomm;
        un->channel = r->server_channel;
        sched_post(SC_QUEUE, SC_PRIM, un);
    } else {
        dm_sm_unregister_outgoing(&r->bd_addr, kSecurityProtocolRfcomm, r->remote_server_channel, nullptr);
    }
    cmRfcClearRecord(cm, r);
}
