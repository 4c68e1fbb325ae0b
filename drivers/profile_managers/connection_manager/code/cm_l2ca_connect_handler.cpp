// Connection manager, L2CAP side: outgoing channels (connect, confirm,
// cancel, report), incoming channels (accept, cancel, indication, finish),
// and the continuations the device-manager side hands back.
#include <android/log.h>
#include <string.h>

#include "cm_dm_sc.h"
#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_param_cache.h"
#include "cm_policy.h"
#include "cm_rfc.h"
#include "cm_saved_requests.h"
#include "cm_sc_prim.h"
#include "dm_lib.h"
#include "l2ca_lib.h"

namespace {

// CM_SET_STATE gets this text with the state changes made here. It spells l2cap where the file
// path has l2ca, so a search for one misses the other.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_l2cap_connect_handler";
constexpr const char *kTag = "trelk";

// The cast is unchecked. It holds because the handler rows pair a message type with the handler
// that names the matching struct.
template <typename T>
T *msg(CmData *cm) {
    return static_cast<T *>(cm->currentMessage);
}

// An mtu of 0 in the record means no value was stored for the channel, so the default is reported
// in its place.
uint16_t mtu_reported(const CmL2caConnection *r) { return r->mtu != 0 ? r->mtu : L2CA_DEFAULT_MTU; }

// Serves both the outgoing confirm and the accept confirm; type tells them apart. addr may be null
// when no peer is known yet, and bd_addr is then left as allocated.
void send_connect_cfm(uint16_t queue, uint16_t type, uint8_t result, uint16_t psm, uint16_t cid, uint16_t mtu,
                      const BdAddr *addr) {
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(cmUpAlloc(type, sizeof(CM_L2CA_CONNECT_CFM_T)));
    cfm->result = result;
    cfm->local_psm = psm;
    cfm->cid = cid;
    cfm->mtu = mtu;
    if (addr != nullptr) cfm->bd_addr = *addr;
    cmSendUp(queue, cfm);
}

void send_cancel_accept_cfm(uint16_t queue, uint16_t psm, uint8_t result) {
    auto *cfm = static_cast<CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *>(
        cmUpAlloc(CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM, sizeof(CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T)));
    cfm->psm = psm;
    cfm->result = result;
    cmSendUp(queue, cfm);
}

// Posts to the manager's own queue, so the work is done when that message is handled and not
// inside this call.
void post_addr_request(uint16_t type, const BdAddr &addr) {
    auto *req = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    req->type = type;
    req->queue = CM_QUEUE;
    req->bd_addr = addr;
    cm_post_self(req);
}

// Shared start of outgoing and incoming set-up. The configuration progress lives in CmL2caVar and
// not in the record, so it is reset for every new channel, and just one channel can be set up at a
// time.
void begin_set_up(CmL2caVar &v, CmL2caConnection *r) {
    v.current = r;
    v.config_progress = 0;
    v.peer_config_pending = 1;
}

}  // namespace

// ---- outgoing ----

extern "C" void cm_l2ca_start_connect(CmData *cm, CmL2caConnection *r) {
    // The state changes before the request goes out, because cm_l2ca_connect_cfm drops a confirm
    // whose record is not in l2capConnect_s. A second attempt after a repair runs through here too
    // and reuses the address and PSMs kept in the record.
    CM_SET_STATE(kModule, r->state, l2capConnect_s);
    CM_SET_STATE(kModule, cm->l2caVar.connectState, CM_L2CA_CONNECT);
    l2ca_connect_req(&r->bd_addr, r->local_psm, r->remote_psm);
}

// CM_L2CA_CONNECT_REQ (83, application gate).
extern "C" void cm_l2ca_connect_req(CmData *cm) {
    // Fills a record and picks one of three ways to the L2CAP request. The application gate stays
    // held on success of this step; cm_l2ca_report_connect gives it back when the attempt ends.
    auto *req = msg<CM_L2CA_CONNECT_REQ_T>(cm);
    CmL2caVar &v = cm->l2caVar;
    CmL2caConnection *r = cm_l2ca_free_record(cm);
    if (r == nullptr) {
        send_connect_cfm(req->queue, CM_L2CA_CONNECT_CFM, CM_RESULT_NO_FREE_RECORD, req->local_psm, 0, 0,
                         &req->bd_addr);
        // The request still owns qos here, so it is freed and the pointer cleared to leave no
        // dangling reference in the message.
        pfree(req->qos);
        req->qos = nullptr;
        cmReleaseAppGate();
        return;
    }
    // Both values may be left from the previous attempt. A stale cancelled flag would make
    // cm_l2ca_connect_cfm close the new channel as soon as it opens.
    v.cancelled = 0;
    v.result = 0;
    begin_set_up(v, r);
    CM_SET_STATE(kModule, v.connectState, CM_L2CA_IDLE);
    r->queue = req->queue;
    r->local_psm = req->local_psm;
    r->remote_psm = req->remote_psm;
    r->bd_addr = req->bd_addr;
    r->requested_mtu = req->mtu;
    r->flush_timeout = req->flush_timeout;
    r->security_level = req->security_level;
    // Ownership of qos moves to the record, and cm_l2ca_clear_record frees it. Clearing the
    // request's pointer keeps a single owner.
    r->qos = req->qos;
    req->qos = nullptr;
    cm_l2ca_take_settings(cm, r);
    cm_ssp_repair_clear(cm);
    // This must come before the count below, which skips records in idle_s. With it, a first
    // channel to this device and PSM counts 1 and registers with security; a second one counts 2
    // and relies on the registration already made.
    CM_SET_STATE(kModule, r->state, l2capConnectInit_s);
    if (cm_l2ca_outgoing_count(cm, r->local_psm, &r->bd_addr) == 1) {
        dm_sm_register_outgoing(&r->bd_addr, 0, r->remote_psm, r->security_level, r->remote_psm, nullptr);
    }
    // With an RFCOMM connection to the device the link may be in a low-power mode, so active mode
    // is asked for first and cmL2caModeChangeInternal goes on from the index. With cached
    // parameters they are written first and cmL2caCacheParamsWritten goes on. Otherwise the
    // connect starts at once.
    if (cmRfcDeviceHasConnection(cm, &r->bd_addr)) {
        cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_L2CAP, cm_l2ca_index(cm, r));
    } else if (cm_param_cache_find(&cm->dmVar, &r->bd_addr) != nullptr) {
        cm->dmVar.op_owner = CM_OWNER_L2CAP;
        post_addr_request(CM_CACHE_PARAMS_INTERNAL_REQ, r->bd_addr);
    } else {
        cm_l2ca_start_connect(cm, r);
    }
}

extern "C" void cm_l2ca_connect_failed_log(CmData *, CmL2caConnection *, const char *who, int line) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", who, line);
}

// Report of the outgoing connect (also the end of a failure).
extern "C" void cm_l2ca_report_connect(CmData *cm, CmL2caConnection *r, uint8_t result) {
    // Copied because cm_l2ca_clear_record zeroes the record before the last use of the address.
    const BdAddr addr = r->bd_addr;
    cm_ssp_repair_clear(cm);
    post_addr_request(CM_CACHE_REFRESH_INTERNAL_REQ, addr);
    // A failure reports cid 0 and the stored mtu as it is. For example, a stored mtu of 0 goes up
    // as 0 on failure but as L2CA_DEFAULT_MTU on success.
    send_connect_cfm(r->queue, CM_L2CA_CONNECT_CFM, result, r->local_psm, result == 0 ? r->cid : 0,
                     result == 0 ? mtu_reported(r) : r->mtu, &addr);
    if (result == 0) cmPolicyMasterRoleIfNeeded(cm, &addr);
    if (result != 0) {
        // Counted while the record is still in use, so 1 means this was the last outgoing channel
        // for the PSM and device. Clearing the record first would give 0 and leave the
        // registration behind.
        if (cm_l2ca_outgoing_count(cm, r->local_psm, &addr) == 1) {
            dm_sm_unregister_outgoing(&addr, 0, r->remote_psm, nullptr);
        }
        cm_l2ca_clear_record(cm, r);
    }
    if (cm->l2caVar.current == r) cm->l2caVar.current = nullptr;
    // The gate goes last, so that a request waiting for it finds the failed record free and
    // current empty.
    cmReleaseAppGate();
}

// Ends an attempt whose outcome is already in l2caVar.result. If no other channel to the device is
// connected, the outcome is reported at once; otherwise the link settings are rewritten first and
// cm_l2ca_link_policy_written makes the report.
extern "C" void cm_l2ca_fail_or_finish(CmData *cm, CmL2caConnection *r) {
    CM_SET_STATE(kModule, cm->l2caVar.connectState, CM_L2CA_IDLE);
    if (!cm_l2ca_device_connected_besides(cm, &r->bd_addr, r)) {
        cm_l2ca_report_connect(cm, r, cm->l2caVar.result);
        return;
    }
    cm_l2ca_write_link_policy(cm, r);
}

// L2CA_CONNECT_CFM (6).
extern "C" void cm_l2ca_connect_cfm(CmData *cm) {
    const auto *cfm = msg<L2CA_CONNECT_CFM_T>(cm);
    CmL2caVar &v = cm->l2caVar;
    CmL2caConnection *r = v.current;
    // The confirm must belong to the one attempt in progress: same record, right state, same
    // address.
    if (r == nullptr || r->state != l2capConnect_s || !cmnBdAddrEq(&r->bd_addr, &cfm->bd_addr)) {
        cm_dm_drop_unasked("cmL2caConnectCfmHandler", L2CA_CONNECT_CFM);
        // An unexpected success has opened a channel that no record owns. It is closed here, since
        // no other handler would find it by its cid.
        if (cfm->result == 0 && cm_l2ca_by_cid(cm, cfm->cid) == nullptr) l2ca_disconnect_req(cfm->cid);
        return;
    }
    switch (cfm->result) {
    // Pending is not an end. The record stays in l2capConnect_s, so the later confirm passes the
    // check above.
    case 1:
        CM_SET_STATE(kModule, v.connectState, CM_L2CA_CONNECT_PENDING);
        return;
    case 0:
        CM_SET_STATE(kModule, v.connectState, CM_L2CA_IDLE);
        // Stored before the cancel check, because the disconnect confirm finds its record by cid.
        r->cid = cfm->cid;
        cm_ssp_repair_clear(cm);
        // The cancel came too late to stop the channel from opening. It is closed again, and
        // cm_l2ca_disconnect_cfm ends the attempt through connect_closed, so nothing is reported
        // here.
        if (v.cancelled) {
            v.result = CM_RESULT_CANCELLED;
            l2ca_disconnect_req(r->cid);
            return;
        }
        cm_l2ca_configure(cm, r);
        return;
    case 3:
    case L2CA_RESULT_SECURITY_REFUSED:
        // A refusal on security grounds can lead to one more step before failing: a repair, after
        // which cmL2caRepairResult either connects again or fails the attempt. The record stays in
        // l2capConnect_s meanwhile, and connectState marks the wait.
        if (!v.cancelled && cm_ssp_repair_due(cm)) {
            CM_SET_STATE(kModule, v.connectState, CM_L2CA_SSP_REPAIR);
            cm_ssp_repair_start(cm, &r->bd_addr);
            return;
        }
        v.result = CM_RESULT_L2CA_KEY_MISSING;
        CmSmRepairNeededIndSend(&r->bd_addr);
        break;
    default:
        if (v.cancelled) {
            v.result = CM_RESULT_CANCELLED;
        } else {
            cm_l2ca_connect_failed_log(cm, r, "cmL2CaReconnect", __LINE__);
            v.result = CM_RESULT_CONNECT_FAILED;
        }
        break;
    }
    cm_l2ca_fail_or_finish(cm, r);
}

// CM_L2CA_CANCEL_CONNECT_REQ (136, direct).
extern "C" void cm_l2ca_cancel_connect_req(CmData *cm) {
    // Handles two cases: the attempt that holds the gate now, and a request still saved behind it.
    // If neither matches, no confirm is sent.
    const auto *req = msg<CM_L2CA_CANCEL_CONNECT_REQ_T>(cm);
    CmL2caVar &v = cm->l2caVar;
    CmL2caConnection *r = v.current;
    // PSM, queue and address must all match, so a profile cannot cancel an attempt that another
    // one started.
    if (cm->appGate.busy && cm->appGate.holder_type == CM_L2CA_CONNECT_REQ && r != nullptr &&
        (r->state == l2capConnect_s || r->state == l2capConnectInit_s) && r->local_psm == req->psm &&
        r->queue == req->queue && cmnBdAddrEq(&r->bd_addr, &req->bd_addr)) {
        // The flag alone is enough for most stages: the connect confirm, the cache-parameter
        // continuation and the link-settings continuation each check it and end the attempt as
        // cancelled.
        v.cancelled = 1;
        // During a repair no L2CAP confirm is outstanding that could notice the flag, so the
        // attempt is ended right here.
        if (v.connectState == CM_L2CA_SSP_REPAIR) {
            cm_ssp_repair_stop(cm);
            v.result = CM_RESULT_CANCELLED;
            cm_l2ca_fail_or_finish(cm, r);
        } else if (r->state == l2capConnect_s && cm->dmVar.hci_version >= 2 && cm_acl_find(cm, &r->bd_addr) == nullptr) {
            // Asked for only while the ACL link does not exist yet. Once it does, there is no link
            // creation left to abort, and the flag is acted on when the connect confirm arrives.
            dm_hci_create_connection_cancel(&r->bd_addr, nullptr);
        }
        return;
    }
    uint8_t tag = 255;
    // The request has not started, so it has no record or registration to undo; removing it and
    // confirming the cancel is enough.
    if (cmRemoveSavedRequest(cm, CM_L2CA_CONNECT_REQ, req->queue, &req->bd_addr, req->psm, &tag)) {
        send_connect_cfm(req->queue, CM_L2CA_CONNECT_CFM, CM_RESULT_CANCELLED, req->psm, 0, 0, &req->bd_addr);
    }
}

// ---- incoming ----

// CM_L2CA_CONNECT_ACCEPT_REQ (84, application gate).
extern "C" void cm_l2ca_connect_accept_req(CmData *cm) {
    // Turns a free record into a listener. The accept confirm is not sent now but when a peer's
    // channel is finished, or when the scan update fails.
    auto *req = msg<CM_L2CA_CONNECT_ACCEPT_REQ_T>(cm);
    CmL2caConnection *r = cm_l2ca_free_record(cm);
    if (r == nullptr) {
        send_connect_cfm(req->queue, CM_L2CA_CONNECT_ACCEPT_CFM, CM_RESULT_NO_FREE_RECORD, req->psm, 0, 0, nullptr);
        pfree(req->qos);
        req->qos = nullptr;
        cmReleaseAppGate();
        return;
    }
    cm->l2caVar.current = r;
    r->queue = req->queue;
    r->local_psm = req->psm;
    // CM_L2CA_NO_PSM marks the record as incoming for its whole life, also after a peer connects.
    // cm_l2ca_listen_count and cm_l2ca_report_disconnect depend on it.
    r->remote_psm = CM_L2CA_NO_PSM;
    r->cid = CM_L2CA_LISTEN_CID;
    r->class_of_device = req->class_of_device;
    r->security_level = req->security_level;
    r->requested_mtu = req->mtu;
    r->flush_timeout = req->flush_timeout;
    r->service_id = req->service_id;
    r->qos = req->qos;
    req->qos = nullptr;
    cm_l2ca_take_settings(cm, r);
    CM_SET_STATE(kModule, r->state, l2capConnectAble_s);
    cm_l2ca_post_connectable_update();
    // The record already has its listen cid, so it counts itself. The first listener on a PSM
    // gives 1 and registers with security; a second one gives 2 and does not.
    if (cm_l2ca_listen_count(cm, r->local_psm) == 1) cm_l2ca_sc_register(r);
}

// CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ (85, application gate).
extern "C" void cm_l2ca_cancel_connect_accept_req(CmData *cm) {
    const auto *req = msg<CM_QUEUE_PSM_T>(cm);
    // Finds records that still wait for a peer. Once a peer's channel has taken the record, its
    // cid is a real one and the request is answered with CM_RESULT_NO_SUCH_CHANNEL.
    CmL2caConnection *r = cm_l2ca_listening(cm, req->psm);
    if (r == nullptr) {
        send_cancel_accept_cfm(req->queue, req->psm, CM_RESULT_NO_SUCH_CHANNEL);
        cmReleaseAppGate();
        return;
    }
    cm->l2caVar.current = r;
    // With the cid freed, lookups by PSM no longer see the listener. The state set next is not
    // idle_s, so cm_l2ca_free_record will not hand the record out before cmL2caScanEnableDone
    // clears it.
    r->cid = CM_L2CA_FREE_CID;
    CM_SET_STATE(kModule, r->state, l2capCancelConnectAble_s);
    cm_l2ca_post_connectable_update();
}

// L2CA_CONNECT_IND (5): a peer opens a channel to a PSM.
extern "C" void cm_l2ca_connect_ind(CmData *cm) {
    const auto *ind = msg<L2CA_CONNECT_IND_T>(cm);
    // One set-up runs at a time. While another holds the gate, the indication is kept and queued
    // to be handled after the release.
    if (cm->appGate.busy) {
        cmnSaveMessage(&cm->appGate.save_queue, L2CAP_PRIM, cmKeepCurrentMessage(cm));
        return;
    }
    CmL2caConnection *r = cm_l2ca_listening(cm, ind->psm);
    if (r == nullptr) {
        l2ca_connect_rsp(ind->cid, ind->identifier, 4);
        // The gate was not taken on this path, so no release will follow from it. If this
        // indication came from the saved queue, those behind it would otherwise be stuck.
        cm_l2ca_continue_saved(cm);
        return;
    }
    cm->appGate.busy = TRUE;
    // The gate is held in the name of the accept, so cm_l2ca_cancel_connect_req, which looks for
    // CM_L2CA_CONNECT_REQ, leaves this set-up alone.
    cm->appGate.holder_type = CM_L2CA_CONNECT_ACCEPT_REQ;
    begin_set_up(cm->l2caVar, r);
    CM_SET_STATE(kModule, r->state, l2capConnectAccept_s);
    r->cid = ind->cid;
    r->bd_addr = ind->bd_addr;
    // L2CAP lets configuration begin only after the connection has been accepted, so the response
    // goes first.
    l2ca_connect_rsp(ind->cid, ind->identifier, 0);
    cm_l2ca_configure(cm, r);
    cmScL2caConnectIndAuthorise(cm, r);
}

// Ends an accept. On success it also releases the DM gate, which link_policy_written leaves held
// for accepts; on failure it releases just the application gate, so a caller holding the DM gate
// must release it beforehand.
extern "C" void cm_l2ca_finish_accept(CmData *cm, CmL2caConnection *r, uint8_t result) {
    send_connect_cfm(r->queue, CM_L2CA_CONNECT_ACCEPT_CFM, result, r->local_psm, r->cid, mtu_reported(r),
                     &r->bd_addr);
    if (result == 0) {
        cmPolicyMasterRoleIfNeeded(cm, &r->bd_addr);
        // Delivered after the confirm, so the profile learns the cid before it receives data for
        // it.
        cm_l2ca_deliver_early_data(cm, r->cid);
        cmReleaseDmGate();
    } else {
        // Counted before the record is cleared, so 1 means no other listener or accepted channel
        // uses the PSM.
        if (cm_l2ca_listen_count(cm, r->local_psm) == 1) cm_l2ca_sc_unregister(r->local_psm);
        cm_l2ca_clear_record(cm, r);
    }
    if (cm->l2caVar.current == r) cm->l2caVar.current = nullptr;
    cmReleaseAppGate();
}

// L2CA_TIMEOUT_IND (18): a signalling request of a channel being set up
// went unanswered.
extern "C" void cm_l2ca_timeout_ind(CmData *cm) {
    const CmL2caConnection *r = cm_l2ca_by_cid(cm, msg<L2CA_TIMEOUT_IND_T>(cm)->cid);
    // Just channels being set up are closed. The disconnect confirm then ends the attempt: an
    // outgoing one fails, an incoming one returns to listening.
    if (r != nullptr && (r->state == l2capConnect_s || r->state == l2capConnectAccept_s)) {
        l2ca_disconnect_req(r->cid);
    }
}

// ---- continuations from the device-manager side ----

extern "C" void cmL2caCacheParamsWritten(CmData *cm) {
    // Goes on with the connect that was waiting for the cached parameters. The DM gate is released
    // on both ways out.
    CmL2caVar &v = cm->l2caVar;
    CmL2caConnection *r = v.current;
    if (r == nullptr || r->state != l2capConnectInit_s) {
        cm_dm_drop_unasked("cm_l2cap_connect_handler", 0x2808);
        cmReleaseDmGate();
        return;
    }
    // A cancel during the write was only flagged. No L2CAP request has been sent yet, so there is
    // no channel to close.
    if (v.cancelled) {
        v.result = CM_RESULT_CANCELLED;
        cm_l2ca_fail_or_finish(cm, r);
    } else {
        cm_l2ca_start_connect(cm, r);
    }
    cmReleaseDmGate();
}

// The return value tells the caller about the DM gate: TRUE means it was released here, FALSE
// means it was left alone.
extern "C" uint8_t cmL2caScanEnableDone(CmData *cm, uint8_t status) {
    CmL2caConnection *r = cm->l2caVar.current;
    if (r == nullptr) return FALSE;
    switch (r->state) {
    case l2capConnectAble_s:
        if (status == 0) {
            // A listener and a free record share idle_s; the listen cid is what tells them apart.
            CM_SET_STATE(kModule, r->state, idle_s);  // listening
            cm->l2caVar.current = nullptr;
            return FALSE;
        }
        // Released here because the failure branch of cm_l2ca_finish_accept does not do it.
        cmReleaseDmGate();
        cm_l2ca_finish_accept(cm, r, 11);
        return TRUE;
    case l2capCancelConnectAble_s: {
        // Saved because clearing the record resets local_psm.
        const uint16_t psm = r->local_psm;
        send_cancel_accept_cfm(r->queue, psm, 0);
        cm_l2ca_clear_record(cm, r);
        // Compared with 0, not 1 as elsewhere, because this record is already cleared and no
        // longer counts itself.
        if (cm_l2ca_listen_count(cm, psm) == 0) cm_l2ca_sc_unregister(psm);
        cm->l2caVar.current = nullptr;
        return FALSE;
    }
    case l2capConnectAcceptFinal_s:
        // The DM gate goes to the link-settings write; the accept keeps the
        // application gate until it is finished.
        cmReleaseDmGate();
        cm_l2ca_write_link_policy(cm, r);
        return TRUE;
    default:
        return FALSE;
    }
}

// index is the record number that cm_l2ca_index gave when the mode change was posted. Connects and
// releases both pass through here before they touch the channel.
extern "C" void cmL2caModeChangeInternal(CmData *cm, uint8_t index, uint8_t) {
    if (index >= CM_L2CA_RECORDS) {
        cmReleaseDmGate();
        return;
    }
    CmL2caConnection *r = &cm->l2caVar.connectVar[index];
    // The record may have moved on while the message was queued, so its state is checked again.
    if (r->state != l2capConnectInit_s && r->state != l2capReleaseInit_s) {
        cmReleaseDmGate();
        return;
    }
    const CmAclEntry *link = cm_acl_find(cm, &r->bd_addr);
    if (link != nullptr && link->mode != CM_MODE_ACTIVE) {
        // The link leaves sniff or park first; cmL2caLinkActive goes on.
        CM_SET_STATE(kModule, cm->dmVar.linkPolicyState, LINK_POLICY_CONNECT_OR_DONE_STATE);
        // This path returns with the DM gate still held, unlike the others in this function.
        cm->dmVar.lp_target_mode = CM_MODE_ACTIVE;
        cm->dmVar.lp_addr = r->bd_addr;
        if (link->mode == CM_MODE_PARK) {
            dm_hci_exit_park_state(&link->bd_addr, nullptr);
        } else {
            dm_hci_exit_sniff_mode(&link->bd_addr, nullptr);
        }
        return;
    }
    // Released before the settings are written, since that write is a request of its own that
    // holds the DM gate.
    cmReleaseDmGate();
    cm_l2ca_write_link_policy(cm, r);
}

extern "C" void cmL2caLinkActive(CmData *cm, const BdAddr *addr) {
    CmL2caConnection *r = cm->l2caVar.current;
    // The report may concern another device's link, so the address must match the record being
    // worked on.
    if (r == nullptr || !cmnBdAddrEq(&r->bd_addr, addr)) return;
    if (r->state == l2capConnectInit_s || r->state == l2capReleaseInit_s) cm_l2ca_write_link_policy(cm, r);
}

extern "C" void cmL2caRepairResult(CmData *cm, uint8_t repaired) {
    CmL2caVar &v = cm->l2caVar;
    CmL2caConnection *r = v.current;
    // A cancel during the repair sets connectState back to idle through cm_l2ca_fail_or_finish, so
    // a late result is ignored here.
    if (r == nullptr || v.connectState != CM_L2CA_SSP_REPAIR) return;
    if (repaired) {
        cm_l2ca_start_connect(cm, r);
        return;
    }
    v.result = CM_RESULT_L2CA_KEY_MISSING;
    cm_l2ca_fail_or_finish(cm, r);
}
