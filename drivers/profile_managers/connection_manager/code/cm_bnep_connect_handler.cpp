// Connection manager: BNEP connects, accepts and their cancels, and the
// SSP-repair timer of a connect.
#include <android/log.h>
#include <string.h>

#include "bnep_lib.h"
#include "cm_dm_side.h"
#include "cm_param_cache.h"
#include "dm_lib.h"

namespace {

// CM_SET_STATE gets this path with each state change made here, so the change can be traced to
// this module.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_bnep_connect_handler";
constexpr const char *kTag = "trelk";
// 0x31 is 49, the same value indication_result gives for BNEP status 3. A repair that fails
// therefore looks to the user like a connect that ended with that status straight away.
constexpr uint8_t kResultKeyMissing = 0x31;

void post_bnep(void *req) { sched_post(BNEP_QUEUE, BNEP_PRIM, req); }

// A record counts as free only when both its state and its id have been reset, as
// cm_bnep_free_record does. Nothing is reserved here: the record stays free for the next search
// until the caller changes its state or id. A null result means the table is full.
CmBnepConnection *free_record(CmData *cm) {
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == idle_s && r.id == CM_BNEP_FREE_ID) return &r;
    }
    return nullptr;
}

// Idle records are skipped because their address means nothing. connect_req uses this to refuse a
// second connection to the same peer, and cm_bnep_connect_ind uses it to tell its own connects
// from incoming ones.
CmBnepConnection *record_of_peer(CmData *cm, const BdAddr &addr) {
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state != idle_s && cmnBdAddrEq(&r.bd_addr, &addr)) return &r;
    }
    return nullptr;
}

// Both the state and the placeholder id must match. As soon as cm_bnep_connect_ind stores a real
// id in the record it is no longer found here, so a second incoming connection cannot take it
// over.
CmBnepConnection *accepting_record(CmData *cm) {
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnectAccept_s && r.id == CM_BNEP_ACCEPT_ID) return &r;
    }
    return nullptr;
}

// Resets modes, priority and the connected flag, but leaves state, id and address alone; the
// callers set those themselves. Sniff and park settings are copied, so a later change of the
// defaults does not reach a record already in use.
void take_defaults(const CmData *cm, CmBnepConnection *r) {
    r->current_mode = CM_MODE_ACTIVE;
    r->wanted_mode = CM_MODE_ACTIVE;
    r->connected = 0;
    r->sniff = cm->dmVar.default_sniff;
    r->park = cm->dmVar.default_park;
    r->priority = 255;
}

void send_result(CmData *cm, uint16_t type, uint8_t result) {
    auto *cfm = static_cast<CM_RESULT_CFM_T *>(cmUpAlloc(type, sizeof(CM_RESULT_CFM_T)));
    cfm->result = result;
    cmSendUp(cm->bnepVar.user_queue, cfm);
}

// Common end of a connect that holds the application gate: state back to idle, record freed, gate
// released, user told. Address and id are copied first because cm_bnep_free_record wipes both. A
// record that never got a BNEP id still carries CM_BNEP_FREE_ID, which is reported as 0.
void connect_failed(CmData *cm, CmBnepConnection *r, uint8_t result) {
    const BdAddr addr = r->bd_addr;
    const uint16_t id = r->id == CM_BNEP_FREE_ID ? 0 : r->id;
    CM_SET_STATE(kModule, cm->bnepVar.connectState, CM_BNEP_IDLE);
    // The policy is rewritten only if an ACL link to the peer exists, since a failed BNEP connect
    // may leave such a link standing.
    if (cm_acl_find(cm, &addr) != nullptr) cm_write_link_policy(cm, &addr, CM_OWNER_KEEP);
    cm_bnep_free_record(cm, r);
    cmReleaseAppGate();
    cm_bnep_send_connect_ind(cm, id, result, &addr);
}

// Translates the status of a failed BNEP connection into the result code for the user, for example
// 4 becomes 50 and 0xDDB2 becomes 53. A status not listed is logged and becomes
// CM_RESULT_CONNECT_FAILED.
uint8_t indication_result(uint16_t status) {
    switch (status) {
    case 2: return 48;
    case 3: return 49;
    case 4: return 50;
    case 0xDDA5: return 51;
    case 0xDDAB: return 52;
    case 0xDDB2: return 53;
    case 0xDDDD: return 54;
    default:
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cm_bnep_connect_handler",
                            __LINE__);
        return CM_RESULT_CONNECT_FAILED;
    }
}

// Sends the connect to BNEP using only the record and the saved pending_request, because the
// user's message may be long gone when the link, the cache or a repair is ready. The application
// gate stays held; the answers arrive in cm_bnep_connect_cfm and cm_bnep_connect_ind.
void start_connect(CmData *cm, CmBnepConnection *r) {
    CM_SET_STATE(kModule, r->state, bnepConnect_s);
    CM_SET_STATE(kModule, cm->bnepVar.connectState, CM_BNEP_CONNECT);
    uint16_t words[3];
    cmnBdAddrToWords(words, &r->bd_addr);
    post_bnep(bnep_connect_req(cm->bnepVar.pending_request, words));
}

void ssp_repair_fired(uint16_t, void *) {
    CmData *cm = cmData;
    // The timer carries no context, so the global is used, and a timer that fires without
    // connection manager data does nothing.
    if (cm == nullptr) return;
    // The timer has run out, so its handle is cleared; otherwise a later start or stop would try
    // to cancel a timer that no longer exists.
    cm->dmVar.ssp_repair_timer = 0;
    cm->dmVar.ssp_repair_generation++;
    auto *ind = static_cast<CM_SSP_REPAIR_IND_T *>(cmUpAlloc(CM_SSP_REPAIR_IND, sizeof(CM_SSP_REPAIR_IND_T)));
    ind->bd_addr = cm->dmVar.ssp_repair_addr;
    // The number ties the message to this expiry. If the generation goes from 6 to 7 here and
    // cm_ssp_repair_stop then makes it 8, a message still queued with 7 can be recognised as
    // outdated.
    ind->generation = cm->dmVar.ssp_repair_generation;
    cmSendUp(SC_QUEUE, ind);
}

void post_connectable_update(uint8_t owner) {
    auto *up = static_cast<CM_CONNECTABLE_UPDATE_REQ_T *>(sched_zalloc(sizeof(CM_CONNECTABLE_UPDATE_REQ_T)));
    up->type = CM_CONNECTABLE_UPDATE_REQ;
    up->owner = owner;
    cm_post_self(up);
}

// The DM-side operation (51) or the cache refresh after it (52) for addr.
void post_cache_request(uint16_t type, const BdAddr &addr) {
    auto *req = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    req->type = type;
    req->queue = CM_QUEUE;
    req->bd_addr = addr;
    cm_post_self(req);
}

// CM_BNEP_CONNECT_REQ (89, application gate).
void connect_req(CmData *cm) {
    const auto *req = static_cast<const CM_BNEP_CONNECT_REQ_T *>(cm->currentMessage);
    BdAddr addr;
    cmnWordsToBdAddr(&addr, req->rem_addr);
    // The peer is checked before a free record is sought, so a duplicate is reported as 50 even
    // when the table is full. Both refusals carry id 0 and give the gate back at once, as no
    // record was taken.
    const bool in_use = record_of_peer(cm, addr) != nullptr;
    CmBnepConnection *r = in_use ? nullptr : free_record(cm);
    if (r == nullptr) {
        cm_bnep_send_connect_ind(cm, 0, in_use ? 50 : CM_RESULT_NO_FREE_RECORD, &addr);
        cmReleaseAppGate();
        return;
    }
    CmBnepVar &b = cm->bnepVar;
    // Later answers from BNEP and the DM side find the connect through this pointer, not through
    // an address.
    b.current = r;
    r->bd_addr = addr;
    take_defaults(cm, r);
    b.operation = CM_BNEP_OP_CONNECT;
    // The flags are kept because start_connect may run only after this message has been dealt
    // with.
    b.pending_request = req->flags;
    b.connect_cancelled = 0;
    b.result = 0;
    CM_SET_STATE(kModule, b.connectState, CM_BNEP_IDLE);
    // An existing ACL link may be in a low power mode, so active mode is requested first and
    // cm_bnep_link_ready continues the connect. This test comes before the cache lookup, so cached
    // parameters are not written when a link is already there.
    if (cm_acl_find(cm, &addr) != nullptr) {
        CM_SET_STATE(kModule, r->state, bnepConnectInit_s);
        // The record is passed as its index in connectVar, found by pointer subtraction: the third
        // record gives 2.
        cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_BNEP, (uint8_t)(r - b.connectVar));
        return;
    }
    // Without a link, cached parameters of the peer are written first and
    // cm_bnep_cache_params_written continues the connect. With neither link nor cache entry, the
    // request goes to BNEP right away.
    if (cm_param_cache_find(&cm->dmVar, &addr) != nullptr) {
        CM_SET_STATE(kModule, r->state, bnepConnectInit_s);
        cm->dmVar.op_owner = CM_OWNER_BNEP;
        cm->dmVar.op_secondary = 0;
        post_cache_request(CM_CACHE_PARAMS_INTERNAL_REQ, addr);
        return;
    }
    start_connect(cm, r);
}

// CM_BNEP_CONNECT_ACCEPT_REQ (90, application gate).
void connect_accept_req(CmData *cm) {
    const auto *req = static_cast<const CM_BNEP_CONNECT_ACCEPT_REQ_T *>(cm->currentMessage);
    CmBnepConnection *r = free_record(cm);
    if (r == nullptr) {
        send_result(cm, CM_BNEP_CONNECT_ACCEPT_CFM, CM_RESULT_NO_FREE_RECORD);
        cmReleaseAppGate();
        return;
    }
    cm->bnepVar.current = r;
    take_defaults(cm, r);
    // The placeholder id marks the record as listening until a peer connects; together with the
    // state it is what accepting_record looks for.
    r->id = CM_BNEP_ACCEPT_ID;
    CM_SET_STATE(kModule, r->state, bnepConnectAccept_s);
    // Stored before the listen request is sent, so the bits are in place when its confirm triggers
    // the connectable update.
    cm->bnepVar.service_bits = req->service_bits;
    cm->bnepVar.operation = CM_BNEP_OP_ACCEPT;
    // Listening uses the same BNEP request as connecting. The answer is told apart by operation
    // and the record's state, so both are set before posting.
    post_bnep(bnep_connect_req(req->flags, req->rem_addr));
}

// CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ (91, application gate).
void cancel_connect_accept_req(CmData *cm) {
    CmBnepConnection *r = accepting_record(cm);
    if (r == nullptr) {
        send_result(cm, CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM, CM_RESULT_NO_SUCH_CHANNEL);
        cmReleaseAppGate();
        return;
    }
    cm->bnepVar.current = r;
    // This state steers the rest of the cancel: cm_bnep_connect_cfm clears the service bits when
    // it sees it, and cm_bnep_scan_enable_done then confirms the cancel and frees the record.
    CM_SET_STATE(kModule, r->state, bnepCancelConnectAccept_s);
    cm->bnepVar.operation = CM_BNEP_OP_ACCEPT;
    const uint16_t stop[3] = {BNEP_NO_ADDRESS, 0, 0};
    post_bnep(bnep_connect_req(0x4088, stop));
}

// CM_BNEP_CANCEL_CONNECT_REQ (149, direct).
void cancel_connect_req(CmData *cm) {
    const auto *req = static_cast<const CM_BNEP_CANCEL_CONNECT_REQ_T *>(cm->currentMessage);
    BdAddr addr;
    cmnWordsToBdAddr(&addr, req->rem_addr);
    CmBnepVar &b = cm->bnepVar;
    CmBnepConnection *r = b.current;
    // The connect to be cancelled holds the application gate, so this request must run without
    // waiting for it. The holder type is checked as well as the address, because current may also
    // belong to an accept or a disconnect.
    if (cm->appGate.busy && cm->appGate.holder_type == CM_BNEP_CONNECT_REQ && r != nullptr &&
        cmnBdAddrEq(&r->bd_addr, &addr)) {
        // During a repair the BNEP attempt has already ended, so no answer is awaited and the
        // connect can be finished here.
        if (b.connectState == CM_BNEP_SSP_REPAIR) {
            cm_ssp_repair_stop(cm);
            connect_failed(cm, r, CM_RESULT_CANCELLED);
            return;
        }
        if (r->state == bnepConnect_s || r->state == bnepConnectInit_s) {
            // Only a flag is set, as a step is still outstanding. Whichever handler gets its
            // answer sees the flag and reports CM_RESULT_CANCELLED, so the user is told once.
            b.connect_cancelled = 1;
        } else if (r->state == bnepConnectCfm_s && !r->connected) {
            b.connect_cancelled = 1;
            // The HCI cancel is sent only while no ACL link exists yet, and only from hci_version
            // 2 upwards. Otherwise the flag alone does the work when the connection indication
            // arrives.
            if (cm->dmVar.hci_version >= 2 && cm_acl_find(cm, &addr) == nullptr) {
                dm_hci_create_connection_cancel(&addr, nullptr);
            }
        }
        return;
    }
    auto saved_connect = [&](const void *msg) {
        const auto *s = static_cast<const CM_BNEP_CONNECT_REQ_T *>(msg);
        BdAddr a;
        // The type is tested before the address is read, since the save queue can hold other
        // requests with a different layout.
        if (s->type != CM_BNEP_CONNECT_REQ) return false;
        cmnWordsToBdAddr(&a, s->rem_addr);
        return cmnBdAddrEq(&a, &addr);
    };
    // A connect still waiting for the gate has no record, so removing it from the queue and
    // reporting id 0 is all it takes. If nothing matches, the cancel ends without an answer.
    if (cm_save_queue_remove(&cm->appGate.save_queue, saved_connect)) {
        cm_bnep_send_connect_ind(cm, 0, CM_RESULT_CANCELLED, &addr);
    }
}

}  // namespace

extern "C" void cm_bnep_send_connect_ind(CmData *cm, uint16_t id, uint8_t result, const BdAddr *addr) {
    auto *ind = static_cast<CM_BNEP_CONNECT_IND_T *>(cmUpAlloc(CM_BNEP_CONNECT_IND, sizeof(CM_BNEP_CONNECT_IND_T)));
    ind->id = id;
    ind->result = result;
    // A null address is allowed; the field then keeps what cmUpAlloc left in it.
    if (addr != nullptr) ind->bd_addr = *addr;
    cmSendUp(cm->bnepVar.user_queue, ind);
}

extern "C" void cm_ssp_repair_start(CmData *cm, const BdAddr *addr) {
    CmDmVar &d = cm->dmVar;
    d.ssp_repair_addr = *addr;
    // There is one repair timer for the whole connection manager, so a running one is cancelled
    // before its handle is overwritten.
    if (d.ssp_repair_timer != 0) sched_timer_cancel(d.ssp_repair_timer, nullptr, nullptr);
    d.ssp_repair_timer = sched_timer_add(CM_SSP_REPAIR_US, ssp_repair_fired, 0, nullptr);
}

extern "C" void cm_ssp_repair_stop(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (d.ssp_repair_timer != 0) sched_timer_cancel(d.ssp_repair_timer, nullptr, nullptr);
    d.ssp_repair_timer = 0;
    // Raised even when no timer was running, because the timer may have fired already with its
    // message still in the queue.
    d.ssp_repair_generation++;
}

// The stored address must be zero, meaning no repair has been started since the last clear. After
// cm_ssp_repair_start stores the peer, a retry that ends in status 3 again is no longer due and
// fails with 49 instead of looping.
extern "C" uint8_t cm_ssp_repair_due(const CmData *cm) {
    const CmDmVar &d = cm->dmVar;
    return cmnBdAddrIsZero(&d.ssp_repair_addr) && cm->ssp_repair_pending &&
           (d.ssp_repair_state == 4 || d.ssp_repair_state == 5);
}

extern "C" void cm_ssp_repair_clear(CmData *cm) {
    cm->ssp_repair_pending = 0;
    // 254 is neither 4 nor 5, so cm_ssp_repair_due stays false until a new state is set.
    cm->dmVar.ssp_repair_state = 254;
    cmnBdAddrZero(&cm->dmVar.ssp_repair_addr);
}

extern "C" void cm_bnep_repair_result(CmData *cm, uint8_t repaired) {
    CmBnepConnection *r = cm->bnepVar.current;
    // A result that arrives after the connect was cancelled is ignored: connect_failed has by then
    // reset connectState and freed the record.
    if (r == nullptr || cm->bnepVar.connectState != CM_BNEP_SSP_REPAIR) return;
    if (repaired) {
        // The retry reuses the saved flags. The repair address is deliberately not cleared here,
        // since it is what blocks a second repair.
        start_connect(cm, r);
        return;
    }
    cm_ssp_repair_clear(cm);
    connect_failed(cm, r, kResultKeyMissing);
}

// The link of a waiting connect or disconnect is active: it goes on.
extern "C" void cm_bnep_link_ready(CmData *cm, CmBnepConnection *r) {
    if (r->state == bnepConnectInit_s) {
        // No BNEP request has gone out in this state, so a cancelled connect can end here without
        // waiting for an answer.
        if (cm->bnepVar.connect_cancelled) {
            connect_failed(cm, r, CM_RESULT_CANCELLED);
            return;
        }
        start_connect(cm, r);
    } else if (r->state == bnepDisconnectInit_s) {
        post_bnep(bnep_disconnect_req(0, r->id));
    }
}

// The DM-side operation of owner 2 has written the cached parameters.
extern "C" void cm_bnep_cache_params_written(CmData *cm) {
    CmBnepConnection *r = cm->bnepVar.current;
    // Nobody is waiting for this answer, but the DM gate must still be given back or later DM
    // operations would stay blocked.
    if (r == nullptr || r->state != bnepConnectInit_s) {
        cm_dm_drop_unasked("cm_bnep_connect_handler", 0x2808);
        cmReleaseDmGate();
        return;
    }
    const BdAddr addr = r->bd_addr;
    // The cancel came while the parameters were being written. The address was copied above
    // because the refresh needs it after the record is freed.
    if (cm->bnepVar.connect_cancelled) {
        cm_bnep_send_connect_ind(cm, 0, CM_RESULT_CANCELLED, &addr);
        cm_bnep_free_record(cm, r);
        cmReleaseAppGate();
        cm_dm_cache_refresh(cm, &addr);  // its answer releases the DM gate
        return;
    }
    start_connect(cm, r);
    cmReleaseDmGate();
}

// Scan enable recomputed for an accept or its cancel (owner 2).
extern "C" void cm_bnep_scan_enable_done(CmData *cm, uint8_t status) {
    CmBnepConnection *r = cm->bnepVar.current;
    if (r == nullptr) return;
    // The record's state tells which user request this scan result belongs to.
    switch (r->state) {
    case bnepCancelConnectAccept_s:
        send_result(cm, CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM, 0);
        cm_bnep_free_record(cm, r);
        return;
    case bnepConnectAcceptFinal_s:
        send_result(cm, CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM, 0);
        return;
    case bnepConnectAccept_s:
        // On success the record stays in place, waiting for a peer; on failure it is freed, so the
        // user has to ask again.
        if (status == 0) {
            send_result(cm, CM_BNEP_CONNECT_ACCEPT_CFM, 0);
            return;
        }
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cm_bnep_connect_handler",
                            __LINE__);
        send_result(cm, CM_BNEP_CONNECT_ACCEPT_CFM, CM_RESULT_CONNECT_FAILED);
        cm_bnep_free_record(cm, r);
        return;
    default:
        return;
    }
}

// BNEP 260: the connect (or listen) request answered (cmBnepConnectCfmHandler).
extern "C" void cm_bnep_connect_cfm(CmData *cm) {
    const auto *cfm = static_cast<const BNEP_CONNECT_REQ_CFM_T *>(cm->currentMessage);
    CmBnepVar &b = cm->bnepVar;
    CmBnepConnection *r = b.current;
    if (r == nullptr || r->state == idle_s) return cm_dm_drop_unasked("cmBnepConnectCfmHandler", BNEP_CONNECT_REQ_CFM);
    if (cfm->result != BNEP_CONNECT_ACCEPTED) {
        // Results 1, 2 and 3 become 44, 45 and 46; other refusals become 47.
        const uint8_t result = cfm->result == 1 ? 44 : cfm->result == 2 ? 45 : cfm->result == 3 ? 46 : 47;
        if (b.operation == CM_BNEP_OP_ACCEPT) {
            cm_bnep_free_record(cm, r);
            send_result(cm, CM_BNEP_CONNECT_ACCEPT_CFM, result);
            cmReleaseAppGate();
            return;
        }
        // Copied because connect_failed zeroes the record's address before the cache refresh is
        // posted.
        const BdAddr addr = r->bd_addr;
        if (cm_acl_find(cm, &addr) != nullptr) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cmBnepConnectCfmHandler",
                                __LINE__);
        }
        connect_failed(cm, r, result);
        post_cache_request(CM_CACHE_REFRESH_INTERNAL_REQ, addr);
        return;
    }
    if (r->state == bnepCancelConnectAccept_s || (r->state == bnepConnectAccept_s && b.operation == CM_BNEP_OP_ACCEPT)) {
        // Cleared before the update is posted, so the recomputation no longer counts the cancelled
        // service. The user's answer follows from cm_bnep_scan_enable_done.
        if (r->state == bnepCancelConnectAccept_s) b.service_bits = 0;
        post_connectable_update(CM_OWNER_BNEP);
        return;
    }
    if (b.operation == CM_BNEP_OP_CONNECT && r->state == bnepConnect_s) {
        // The confirm only says that BNEP took the request; whether the connection came up is told
        // by cm_bnep_connect_ind.
        CM_SET_STATE(kModule, r->state, bnepConnectCfm_s);
        // Catches a cancel that arrived before this confirm, when cancel_connect_req could only
        // set the flag.
        if (b.connect_cancelled && cm->dmVar.hci_version >= 2 && cm_acl_find(cm, &r->bd_addr) == nullptr) {
            dm_hci_create_connection_cancel(&r->bd_addr, nullptr);
        }
    }
}

// BNEP 261: a connection came up, failed, or a peer connected to us.
extern "C" void cm_bnep_connect_ind(CmData *cm) {
    const auto *ind = static_cast<const BNEP_CONNECT_IND_T *>(cm->currentMessage);
    CmBnepVar &b = cm->bnepVar;
    BdAddr addr;
    cmnWordsToBdAddr(&addr, ind->rem_addr);
    CmBnepConnection *r = record_of_peer(cm, addr);
    const bool ours = r != nullptr && (r->state == bnepConnect_s || r->state == bnepConnectCfm_s ||
                                       r->state == bnepConnectInit_s);
    if (ours) {
        post_cache_request(CM_CACHE_REFRESH_INTERNAL_REQ, addr);
        const bool cancelled = b.connect_cancelled;
        // The record and the application gate are kept during the repair, and the user hears
        // nothing until cm_bnep_repair_result or a cancel settles the connect.
        if (ind->status == 3 && !cancelled && cm_ssp_repair_due(cm)) {
            CM_SET_STATE(kModule, b.connectState, CM_BNEP_SSP_REPAIR);
            cm_ssp_repair_start(cm, &addr);
            return;
        }
        if (ind->status == BNEP_STATUS_OUTGOING_UP) {
            r->id = ind->id;
            CM_SET_STATE(kModule, b.connectState, CM_BNEP_IDLE);
            cm_ssp_repair_clear(cm);
            // The connection came up although the user had cancelled. It is taken down again, and
            // the record keeps its connecting state so that the disconnect indication, found by
            // the id just stored, reports the cancel and releases the gate.
            if (cancelled) {
                b.result = CM_RESULT_CANCELLED;
                post_bnep(bnep_disconnect_req(0, ind->id));
                return;
            }
            b.result = 0;
            CM_SET_STATE(kModule, r->state, bnepConnected_s);
            r->connected = 1;
            cm_write_link_policy(cm, &addr, CM_OWNER_KEEP);
            cmReleaseAppGate();
            cm_bnep_send_connect_ind(cm, ind->id, 0, &addr);
            return;
        }
        // A cancel takes precedence over the status BNEP reports.
        connect_failed(cm, r, cancelled ? CM_RESULT_CANCELLED : indication_result(ind->status));
        return;
    }
    CmBnepConnection *acc = accepting_record(cm);
    if (acc == nullptr) {
        cm_bnep_send_connect_ind(cm, ind->id, CM_RESULT_NO_FREE_RECORD, &addr);
        return;
    }
    // A failed incoming attempt leaves the accept record listening for the next peer.
    if (ind->status != BNEP_STATUS_INCOMING_UP) return;
    acc->id = ind->id;
    acc->bd_addr = addr;
    acc->connected = 1;
    b.current = acc;
    // With a known ACL link the record is connected at once and takes over the link's mode;
    // without one it waits in bnepConnectAcceptFinal_s. The user gets the same indication either
    // way.
    const CmAclEntry *link = cm_acl_find(cm, &addr);
    if (link != nullptr) {
        CM_SET_STATE(kModule, acc->state, bnepConnected_s);
        acc->current_mode = link->mode;
        // The mode change and the policy write run on the DM gate; nothing
        // here would give the application gate back, so it is not taken.
        if (link->mode != CM_MODE_ACTIVE) {
            cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_BNEP, (uint8_t)(acc - b.connectVar));
        }
    } else {
        CM_SET_STATE(kModule, acc->state, bnepConnectAcceptFinal_s);
        cm_write_link_policy(cm, &addr, CM_OWNER_KEEP);
    }
    cm_bnep_send_connect_ind(cm, ind->id, 0, &addr);
}

// Pairs each user request type with its handler. The row count below is computed from the array,
// so a new row needs no second change.
extern "C" const CmHandlerRow cm_bnep_connect_rows[] = {
    {CM_BNEP_CONNECT_REQ, connect_req},
    {CM_BNEP_CONNECT_ACCEPT_REQ, connect_accept_req},
    {CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ, cancel_connect_accept_req},
    {CM_BNEP_CANCEL_CONNECT_REQ, cancel_connect_req},
};
extern "C" const uint32_t cm_bnep_connect_row_count = sizeof cm_bnep_connect_rows / sizeof cm_bnep_connect_rows[0];
