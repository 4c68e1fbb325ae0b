// Connection manager, L2CAP side: closing channels (our request, the peer's
// indication, L2CAP's confirm), the report to the profile, a lost link, and
// what follows once a device's link settings are written.
#include <android/log.h>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "dm_lib.h"
#include "l2ca_lib.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_l2cap_disconnect_handler";
constexpr const char *kTag = "trelk";

// Reads cid and queue from the record, so it must run before the record is cleared.
void send_disconnect_ind(const CmL2caConnection *r, uint8_t result) {
    auto *ind = static_cast<CM_L2CA_CID_RESULT_T *>(cmUpAlloc(CM_L2CA_DISCONNECT_IND, sizeof(CM_L2CA_CID_RESULT_T)));
    ind->cid = r->cid;
    ind->result = result;
    cmSendUp(r->queue, ind);
}

// An outgoing channel closed before it was up. A close that follows our own cancel is reported as
// cancelled; another one is logged with the caller's name and line and reported as a failed
// connect.
void connect_closed(CmData *cm, CmL2caConnection *r, const char *who, int line) {
    if (cm->l2caVar.cancelled) {
        cm->l2caVar.result = CM_RESULT_CANCELLED;
    } else {
        cm_l2ca_connect_failed_log(cm, r, who, line);
        cm->l2caVar.result = CM_RESULT_CONNECT_FAILED;
    }
    cm_l2ca_fail_or_finish(cm, r);
}

// An incoming set-up failed, but the profile's accept still stands: the record waits for the next
// peer and no message goes up. The gate released here was taken in cm_l2ca_connect_ind.
void back_to_listening(CmData *cm, CmL2caConnection *r) {
    // Copied because returning to listening zeroes the address in the record.
    const BdAddr addr = r->bd_addr;
    cm_l2ca_return_to_listening(cm, r);
    if (cm->l2caVar.current == r) cm->l2caVar.current = nullptr;
    cm_l2ca_update_flush_timeout(cm, &addr);
    cmReleaseAppGate();
}

void report_and_flush(CmData *cm, CmL2caConnection *r, uint8_t result) {
    const BdAddr addr = r->bd_addr;
    cm_l2ca_report_disconnect(cm, r, result);
    // Done after the report has cleared the record, so the closed channel's timeout no longer
    // takes part in the minimum.
    cm_l2ca_update_flush_timeout(cm, &addr);
}

}  // namespace

// CM_L2CA_DISCONNECT_REQ (86, application gate).
extern "C" void cm_l2ca_disconnect_req(CmData *cm) {
    CmL2caConnection *r = cm_l2ca_by_cid(cm, static_cast<const CM_CID_T *>(cm->currentMessage)->cid);
    // An unknown cid gets no answer, but the gate must still be given back or later requests would
    // wait behind it.
    if (r == nullptr) {
        cmReleaseAppGate();
        return;
    }
    if (r->state != l2capConnected_s) {
        // CM_RESULT_NOT_POSSIBLE refuses the request and leaves the record as it was.
        cm_l2ca_report_disconnect(cm, r, CM_RESULT_NOT_POSSIBLE);
        cmReleaseAppGate();
        return;
    }
    cm->l2caVar.current = r;
    // The close runs in steps: active mode, link settings, then cm_l2ca_release_start. The gate
    // stays held until the release has been reported.
    CM_SET_STATE(kModule, r->state, l2capReleaseInit_s);
    cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_L2CAP, cm_l2ca_index(cm, r));
}

extern "C" void cm_l2ca_report_disconnect(CmData *cm, CmL2caConnection *r, uint8_t result) {
    send_disconnect_ind(r, result);
    // This result means the channel lives on, so its registration and record are kept.
    if (result == CM_RESULT_NOT_POSSIBLE) return;
    // A missing remote PSM marks an incoming channel. Its record still counts itself by its cid,
    // so a count of 1 means no other one uses the PSM.
    if (r->remote_psm == CM_L2CA_NO_PSM) {
        if (cm_l2ca_listen_count(cm, r->local_psm) == 1) cm_l2ca_sc_unregister(r->local_psm);
    } else if (cm_l2ca_outgoing_count(cm, r->local_psm, &r->bd_addr) == 1) {
        dm_sm_unregister_outgoing(&r->bd_addr, 0, r->remote_psm, nullptr);
    }
    if (cm->l2caVar.current == r) cm->l2caVar.current = nullptr;
    cm_l2ca_clear_record(cm, r);
}

// The shortest flush timeout among the device's channels goes to its link.
extern "C" void cm_l2ca_update_flush_timeout(CmData *cm, const BdAddr *addr) {
    if (cm_acl_find(cm, addr) == nullptr) return;
    // 0xFFFF stands for no timeout and is also what cleared records hold. With channels at 0xFFFF,
    // 200 and 80 the link gets 80; if every one is at 0xFFFF, no request is posted.
    uint16_t shortest = 0xFFFF;
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        // Cleared records have a zeroed address as well, but the cid check rules them out without
        // relying on that.
        if (r.cid != CM_L2CA_FREE_CID && cmnBdAddrEq(&r.bd_addr, addr) && r.flush_timeout < shortest) {
            shortest = r.flush_timeout;
        }
    }
    if (shortest == 0xFFFF) return;
    auto *req = static_cast<CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ_T *>(sched_zalloc(sizeof(CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ_T)));
    req->type = CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ;
    req->queue = CM_QUEUE;
    req->bd_addr = *addr;
    req->timeout = shortest;
    cm_post_self(req);
}

extern "C" void cm_l2ca_release_finished(CmData *cm, CmL2caConnection *r, uint8_t result, uint8_t flush_update) {
    // Other channels still share the link, so its settings are rewritten for them before the close
    // is reported. The result waits in l2caVar.result until the l2capReleaseFinal_s case of
    // cm_l2ca_link_policy_written picks it up.
    if (cm_l2ca_device_connected_besides(cm, &r->bd_addr, r)) {
        cm->l2caVar.result = result;
        CM_SET_STATE(kModule, r->state, l2capReleaseFinal_s);
        cm_l2ca_write_link_policy(cm, r);
        return;
    }
    // Copied because the report clears the record.
    const BdAddr addr = r->bd_addr;
    cm_l2ca_report_disconnect(cm, r, result);
    if (flush_update) cm_l2ca_update_flush_timeout(cm, &addr);
    cmReleaseAppGate();
}

// Our own close of a connected channel, once its link is ready.
extern "C" void cm_l2ca_release_start(CmData *, CmL2caConnection *r) {
    CM_SET_STATE(kModule, r->state, l2capRelease_s);
    // Values from 0xFFFE up mean no SCO link; a cleared record holds 0xFFFF. If there is a link,
    // that one is disconnected here and no L2CAP disconnect is sent in this call.
    if (r->sco_handle < 0xFFFE) {
        dm_sync_disconnect(r->sco_handle, 0x13);
    } else {
        l2ca_disconnect_req(r->cid);
    }
}

// L2CA_DISCONNECT_CFM (17).
extern "C" void cm_l2ca_disconnect_cfm(CmData *cm) {
    // The state tells why the channel was closed: a failed or cancelled connect, an aborted
    // accept, or a release the profile asked for.
    CmL2caConnection *r = cm_l2ca_by_cid(cm, static_cast<const L2CA_CID_RESULT_T *>(cm->currentMessage)->cid);
    if (r == nullptr) return;
    switch (r->state) {
    case l2capConnect_s:
        connect_closed(cm, r, "cmL2caDisconnectCfmHandler", __LINE__);
        return;
    case l2capConnectAccept_s:
        back_to_listening(cm, r);
        return;
    case l2capRelease_s:
        cm_l2ca_release_finished(cm, r, CM_RESULT_RELEASED, TRUE);
        return;
    default:
        return;
    }
}

// L2CA_DISCONNECT_IND (16): the peer (or a lost link) closed the channel.
extern "C" void cm_l2ca_disconnect_ind(CmData *cm) {
    const auto *ind = static_cast<const L2CA_DISCONNECT_IND_T *>(cm->currentMessage);
    // Taken out first, since the response at the end needs them after the record may have been
    // cleared.
    const uint16_t identifier = ind->identifier, cid = ind->cid;
    CmL2caConnection *r = cm_l2ca_by_cid(cm, cid);
    if (r != nullptr) {
        switch (r->state) {
        case l2capConnect_s:
            connect_closed(cm, r, "cmL2caDisconnectIndHandler", __LINE__);
            break;
        case l2capConnectAccept_s:
            back_to_listening(cm, r);
            break;
        case l2capConnectAcceptFinal_s:
            // Answered once the accept that holds the gate has completed.
            CM_SET_STATE(kModule, r->state, l2capSaveDisconnect_s);
            // The accept still waits for its link settings. Keeping the message and returning also
            // puts off the response; the indication is handled again, in l2capSaveDisconnect_s,
            // after the gate is released.
            cmnSaveMessage(&cm->appGate.save_queue, L2CAP_PRIM, cmKeepCurrentMessage(cm));
            return;
        case l2capSaveDisconnect_s:
            // Restored after the accept gave the gate back.
            report_and_flush(cm, r, CM_RESULT_LINK_CLOSED);
            // No gate is held while a restored indication is handled, so the rest of the saved
            // queue has to be started from here.
            cm_l2ca_continue_saved(cm);
            break;
        case l2capReleaseInit_s:
            // The peer closed while our own release was being prepared. For this state
            // cm_l2ca_link_policy_written reports the closed link and sends no disconnect request
            // of ours.
            CM_SET_STATE(kModule, r->state, l2capReleaseInitXover_s);
            break;
        case l2capRelease_s:
            // Both sides closed at once. The peer's indication ends the release, and the flush
            // timeout is not updated on this path.
            cm_l2ca_release_finished(cm, r, CM_RESULT_LINK_CLOSED, FALSE);
            break;
        case l2capConnected_s:
            CM_SET_STATE(kModule, r->state, idle_s);
            // Needs the address in the record, so it comes before the report that clears it.
            cm_mode_reevaluate(cm, &r->bd_addr);
            report_and_flush(cm, r, CM_RESULT_LINK_CLOSED);
            break;
        default:
            break;
        }
    }
    // An unknown cid is answered too, because the peer waits for a response to its request.
    l2ca_disconnect_rsp(identifier, cid);
}

// The ACL link is gone: connected channels end as the peer closed them.
extern "C" void cmL2caLinkLost(CmData *cm, const BdAddr *addr, uint8_t reason) {
    // Clearing a record inside the loop is fine, since records are fixed slots of an array.
    // Records in other states are skipped.
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state != l2capConnected_s || !cmnBdAddrEq(&r.bd_addr, addr)) continue;
        if (reason != 0x13) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d ABNORMAL_LINK_DISCONNECT", "cmL2caLinkLost", __LINE__);
        }
        // Reason 0x13 is reported as a closed link, any other as an abnormal release. No flush
        // timeout follows, as there is no link to write it to.
        cm_l2ca_report_disconnect(cm, &r, reason == 0x13 ? CM_RESULT_LINK_CLOSED : CM_RESULT_ABNORMAL_RELEASE);
    }
}

// The device's link settings are written: the record waiting for them goes on.
extern "C" void cm_l2ca_link_policy_written(CmData *cm, CmL2caConnection *r) {
    // Picks up the step that was waiting, by the record's state. link_policy_written calls it
    // after dealing with the DM gate.
    CmL2caVar &v = cm->l2caVar;
    switch (r->state) {
    case l2capConnect_s:
        // Failed connects arrive here as well when another channel to the device is up, so the
        // stored result decides.
        if (v.result == 0) {
            CM_SET_STATE(kModule, r->state, l2capConnected_s);
            const uint16_t cid = r->cid;
            cm_l2ca_report_connect(cm, r, 0);
            // Data the peer sent during set-up follows the confirm, so the profile knows the
            // channel first.
            cm_l2ca_deliver_early_data(cm, cid);
        } else {
            cm_l2ca_report_connect(cm, r, v.result);
        }
        return;
    case l2capConnectInit_s:
        // The cancel came while the link was being prepared. Nothing has been sent to L2CAP, so
        // the attempt can be reported directly.
        if (v.cancelled) {
            cm_l2ca_report_connect(cm, r, CM_RESULT_CANCELLED);
        } else {
            cm_l2ca_start_connect(cm, r);
        }
        return;
    case l2capConnectAcceptFinal_s:
        CM_SET_STATE(kModule, r->state, l2capConnected_s);
        cm_l2ca_finish_accept(cm, r, 0);
        return;
    case l2capSaveDisconnect_s:
        // The peer has already closed, yet the accept is first confirmed as a success. Releasing
        // the gate then lets the saved indication through, which reports the close, so the profile
        // sees both events in order.
        cm_l2ca_finish_accept(cm, r, 0);
        return;
    case l2capReleaseInit_s:
        cm_l2ca_release_start(cm, r);
        return;
    case l2capReleaseInitXover_s:
        cm_l2ca_report_disconnect(cm, r, CM_RESULT_LINK_CLOSED);
        cmReleaseAppGate();
        return;
    case l2capReleaseFinal_s:
        // v.result was stored by cm_l2ca_release_finished before it asked for the settings.
        cm_l2ca_report_disconnect(cm, r, v.result);
        cmReleaseAppGate();
        return;
    default:
        return;
    }
}
