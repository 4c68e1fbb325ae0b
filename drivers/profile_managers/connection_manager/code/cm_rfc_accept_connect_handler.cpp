// Incoming RFCOMM connections of the connection manager: listening on a
// server channel, the accept timer, incoming multiplexer starts, PN and
// establish indications under the application gate, finishing an accept.
#include <android/log.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "rfc_if.h"
#include "sc_prim.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_rfc_accept_connect_handler";

// Keeps the microsecond product in arm_accept_timer inside 32 bits: 2000 s gives 2,000,000,000,
// while an uncapped 5000 s would wrap.
constexpr uint16_t kAcceptTimeoutMaxS = 2000;
// The same total a peer gets after a PN: 7 credits offered in the answer plus 18 owed until the
// connect confirm.
constexpr uint16_t kCreditsWithoutPn = 25;
constexpr uint8_t kAcceptTimedOut = 1;

CmRfcVar &rv(CmData *cm) { return cm->rfcVar; }

void set_state(CmRfcConnection *r, uint32_t value) { CM_SET_STATE(kModule, r->state, value); }

void send_accept_cfm(uint16_t queue, const BdAddr &addr, uint8_t result, uint8_t mux, uint8_t channel,
                     uint16_t frame_size, uint8_t reason, uint8_t layer) {
    auto *cfm =
        static_cast<CM_CONNECT_ACCEPT_CFM_T *>(cmUpAlloc(CM_CONNECT_ACCEPT_CFM, sizeof(CM_CONNECT_ACCEPT_CFM_T)));
    cfm->bd_addr = addr;
    cfm->result = result;
    cfm->mux = mux;
    cfm->local_server_channel = channel;
    cfm->max_frame_size = frame_size;
    cfm->reason = reason;
    cfm->layer = layer;
    cmSendUp(queue, cfm);
}

// Asks for the scan-enable step as a message of its own, so it runs after the current handler
// returns. The operation stays open until cmRfcConnectableDone continues it from the state of the
// current record.
void post_connectable_update() {
    auto *up = static_cast<CM_CONNECTABLE_UPDATE_REQ_T *>(sched_zalloc(sizeof(CM_CONNECTABLE_UPDATE_REQ_T)));
    up->type = CM_CONNECTABLE_UPDATE_REQ;
    up->owner = CM_OWNER_RFCOMM;
    cm_post_self(up);
}

void post_sc_unregister(uint8_t channel) {
    auto *req = static_cast<SC_UNREGISTER_REQ_T *>(sched_zalloc(sizeof(SC_UNREGISTER_REQ_T)));
    req->type = SC_UNREGISTER_REQ;
    req->protocol = CM_RFC_PROTOCOL;
    req->channel = channel;
    sched_post(SC_QUEUE, SC_PRIM, req);
}

// The timeout goes through the message queue rather than being handled in the timer callback,
// because connect_accept_timeout_req has to run under the application gate.
void post_accept_timeout(uint8_t channel) {
    auto *req = static_cast<CM_SERVER_CHANNEL_REQ_T *>(sched_zalloc(sizeof(CM_SERVER_CHANNEL_REQ_T)));
    req->type = CM_CONNECT_ACCEPT_TIMEOUT_REQ;
    req->server_channel = channel;
    cm_post_self(req);
}

// Can be called with no timer running: handle 0 means none. Clearing the handle keeps a later call
// from cancelling the same timer twice.
void cancel_accept_timer(CmRfcConnection *r) {
    if (r->accept_timer != 0) sched_timer_cancel(r->accept_timer, nullptr, nullptr);
    r->accept_timer = 0;
    r->accept_timer_armed = 0;
}

// For indications that start an operation themselves. Whoever calls this leaves the gate held
// across several messages; it comes back through cmRfcFinishAccept or one of the failure paths
// that call cmReleaseAppGate.
void take_app_gate(CmData *cm) {
    cm->appGate.busy = TRUE;
    cm->appGate.holder_type = 0xFFFF;
}

// A message that was saved and runs again gives the gate back when it does
// not take it, so that the next saved message can run.
void release_if_restored(CmData *cm) {
    if (cm->restored_message) cmReleaseAppGate();
}

// Entries with a zero address are skipped, so a multiplexer number left in an unused entry cannot
// match. Null when no link carries the multiplexer.
CmAclEntry *acl_of_mux(CmData *cm, uint8_t mux) {
    for (CmAclEntry &e : cm->aclVar) {
        if (!cmnBdAddrIsZero(&e.bd_addr) && e.rfc_mux == mux) return &e;
    }
    return nullptr;
}

void accept_timer_fired(uint16_t index, void *) {
    CmData *cm = cmData;
    CmRfcConnection *r = cm != nullptr ? cmRfcRecord(cm, static_cast<uint8_t>(index)) : nullptr;
    if (r == nullptr) return;
    // The timer has run out, so its handle is dropped before anything else; cancel_accept_timer
    // must not use it again.
    r->accept_timer = 0;
    r->accept_timer_armed = 0;
    // A peer may be on its way to this very listener. The record is parked in timeOut until no
    // incoming start is unfinished, then cmRfcDeferredTimeoutCheck posts the request that is held
    // back here.
    if (rv(cm).unfinished_starts > 0) {
        rv(cm).timeout_deferred = 1;
        set_state(r, timeOut);
        return;
    }
    // The state has to be set before the request is handled: connect_accept_timeout_req finds the
    // record again by channel through cmRfcFindCancelTimer.
    set_state(r, cancelTimer_s);
    post_accept_timeout(r->server_channel);
}

void arm_accept_timer(CmData *cm, CmRfcConnection *r) {
    uint16_t seconds = rv(cm).accept_timeout_s;
    // A timeout of 0 means the listener waits without limit.
    if (seconds == 0) return;
    if (seconds > kAcceptTimeoutMaxS) seconds = kAcceptTimeoutMaxS;
    cancel_accept_timer(r);
    // The callback gets the record's index, not a pointer, and looks the record up again when it
    // fires.
    r->accept_timer = sched_timer_add(static_cast<uint32_t>(seconds) * 1000000u, accept_timer_fired,
                                      cmRfcIndexOf(cm, r), nullptr);
    r->accept_timer_armed = 1;
}

// One incoming start is settled, by success or failure. The count stops at 0 instead of wrapping,
// since a wrapped count would hold back deferred timeouts for good.
void unfinished_done(CmData *cm) {
    if (rv(cm).unfinished_starts > 0) rv(cm).unfinished_starts--;
    cmRfcDeferredTimeoutCheck(cm);
}

// true when the indication was saved: an outgoing connect that waited for
// the multiplexer to go down fails, the peer uses the multiplexer again.
bool reuse_check(CmData *cm, uint8_t mux) {
    CmAclEntry *e = acl_of_mux(cm, mux);
    // A running release timer means the multiplexer was about to be closed from this side. Without
    // one there is nothing to undo and the caller handles the indication as usual.
    if (e == nullptr || e->release_timer == 0) return false;
    sched_timer_cancel(e->release_timer, nullptr, nullptr);
    e->release_timer = 0;
    e->rfc_closing_channel = CM_RFC_NO_CHANNEL;
    CmRfcConnection *r = rv(cm).current;
    // Only a connect to the same device that is waiting in CM_RFC_CLOSE_PENDING is affected. In
    // the other cases the timer stays cancelled and the caller goes on with the indication.
    if (!cm->appGate.busy || rv(cm).connectState != CM_RFC_CLOSE_PENDING || r == nullptr || r->state != connect_s ||
        !cmnBdAddrEq(&r->bd_addr, &e->bd_addr)) {
        return false;
    }
    // Stored before the finish, because the report may come only later, from
    // cmRfcLinkPolicyWritten, which reads the result from here.
    cmRfcSetResult(cm, CM_RESULT_CANCELLED, 0xFF, CM_RFC_LAYER_NONE);
    cmRfcFinishConnect(cm);
    CM_SET_STATE(kModule, rv(cm).connectState, CM_RFC_IDLE);
    cmSaveForAppGate(cm, RFCOMM_PRIM);
    return true;
}

// Answers with the smallest of the record's limit, the peer's offer and the multiplexer's frame
// size. With 1001, 672 and 1012 the answer is 672, and the accept confirm later reports 671. The
// result is written back as the new limit, so a repeated PN can lower the size but not raise it.
void pn_answer(CmRfcConnection *r, const RFC_PARNEG_IND_T *ind) {
    uint16_t frame_size = r->max_frame_size;
    if (ind->params.frame_size < frame_size) frame_size = ind->params.frame_size;
    if (r->frame_size < frame_size) frame_size = r->frame_size;
    r->max_frame_size = frame_size;
    uint16_t offered = 0;
    if (ind->params.credit_flow) {
        // The peer gets its credits in two parts: 7 in this answer, and 18 noted here as owed
        // until the connection is confirmed.
        r->credits_owed = CM_RFC_CREDITS_AT_CONNECT;
        r->send_credits = ind->params.credits;
        offered = CM_RFC_PN_CREDITS;
    } else {
        r->send_credits = 0;
    }
    r->credit_flow = ind->params.credit_flow;
    const RfcPnParams params{frame_size, ind->params.credit_flow, offered};
    rfc_if_parneg_rsp(ind->mux, ind->server_channel, &params);
}

// CM_CONNECT_ACCEPT_REQ (76, application gate).
void connect_accept_req(CmData *cm) {
    const auto *req = static_cast<const CM_CONNECT_ACCEPT_REQ_T *>(cm->currentMessage);
    const BdAddr none{};
    const uint8_t index = cmRfcFindFree(cm);
    // A full record table is tested first, so it is the reported reason even when the channel is
    // also being listened on already.
    if (index == CM_RFC_NOT_FOUND || cmRfcFindListening(cm, req->server_channel) != CM_RFC_NOT_FOUND) {
        send_accept_cfm(req->queue, none,
                        index == CM_RFC_NOT_FOUND ? CM_RESULT_NO_FREE_RECORD : CM_RESULT_ALREADY_ACCEPTING, 0,
                        req->server_channel, 0, 0xFF, CM_RFC_LAYER_NONE);
        cmReleaseAppGate();
        return;
    }
    CmRfcConnection *r = cmRfcRecord(cm, index);
    rv(cm).accept_timeout_s = req->timeout_s;
    rv(cm).accept_index = index;
    rv(cm).current = r;
    cmRfcSetResult(cm, CM_RESULT_SUCCESS, 0xFF, CM_RFC_LAYER_NONE);
    set_state(r, connectAble_s);
    // No peer is known yet, hence the null address; listener_takes or listener_joins fills it in.
    // The size is handed over one larger and cmRfcFinishAccept subtracts it again: a request for
    // 500 passes 501.
    cmRfcSetUpRecord(cm, r, req->queue, req->server_channel, CM_RFC_NO_CHANNEL, nullptr,
                     static_cast<uint16_t>(req->max_frame_size + 1));
    r->class_of_device = req->class_of_device;
    // Placeholder until a peer arrives and the real multiplexer number replaces it.
    r->mux = CM_RFC_LISTENING_MUX;
    r->security_level = req->security_level;
    r->service_id = req->service_id;
    r->timeout_s = req->timeout_s;
    // The channel's security registration lasts as long as the listener needs it; a failed,
    // timed-out or cancelled accept withdraws it with post_sc_unregister.
    auto *sc = static_cast<SC_REGISTER_REQ_T *>(sched_zalloc(sizeof(SC_REGISTER_REQ_T)));
    sc->type = SC_REGISTER_REQ;
    sc->service_id = req->service_id;
    sc->channel = req->server_channel;
    sc->value_a = 0;
    sc->protocol = CM_RFC_PROTOCOL;
    sc->value_b = req->security_level;
    sched_post(SC_QUEUE, SC_PRIM, sc);
    post_connectable_update();
}

// CM_CONNECT_ACCEPT_TIMEOUT_REQ (79, application gate).
void connect_accept_timeout_req(CmData *cm) {
    const auto *req = static_cast<const CM_SERVER_CHANNEL_REQ_T *>(cm->currentMessage);
    CmRfcConnection *r = cmRfcRecord(cm, cmRfcFindCancelTimer(cm, req->server_channel));
    // The record may have left cancelTimer_s between the timer and this message. Then there is
    // nothing to time out and only the gate has to go back.
    if (r == nullptr) {
        cmReleaseAppGate();
        return;
    }
    rv(cm).current = r;
    // The timed-out confirm carries this value as its multiplexer. cmRfcConnectableDone sends that
    // confirm after the scan-enable step.
    r->mux = CM_RFC_NO_MUX;
    post_connectable_update();
}

void start_rsp(const RFC_START_IND_T *ind, uint8_t accept) {
    // Accepts the peer's frame size up to the start limit: 672 stays 672, 2000 becomes 1013.
    const uint16_t frame_size = ind->frame_size < CM_RFC_START_FRAME ? ind->frame_size : CM_RFC_START_FRAME;
    const RfcStartParams params{ind->baud_code, frame_size};
    rfc_if_start_rsp(ind->mux, accept, &params);
}

// RFC_START_IND (7): the peer opens a multiplexer.
void start_ind(CmData *cm) {
    const auto *ind = static_cast<const RFC_START_IND_T *>(cm->currentMessage);
    if (cm->appGate.busy) {
        // The start of the multiplexer already being served is simply answered again; counting it
        // a second time would leave unfinished_starts too high.
        if (rv(cm).serving_mux == ind->mux) {
            start_rsp(ind, 1);
            return;
        }
        cmSaveForAppGate(cm, RFCOMM_PRIM);
        // Marks that this start is already counted. When the saved message runs again the count
        // stays at 1 instead of going to 2, and one unfinished_done brings it back to 0.
        rv(cm).start_postponed = 1;
        rv(cm).unfinished_starts++;
        return;
    }
    CmAclEntry *e = cm_acl_find(cm, &ind->bd_addr);
    if (e == nullptr) {
        // RFCOMM drops a refused multiplexer without a further word, so
        // nothing would ever give the gate back: it is not taken.
        start_rsp(ind, 0);
        // The start was counted when it was saved, so the refusal has to take it off again or
        // deferred accept timeouts would keep waiting for it.
        if (rv(cm).start_postponed) {
            rv(cm).start_postponed = 0;
            unfinished_done(cm);
        }
        release_if_restored(cm);
        return;
    }
    take_app_gate(cm);
    rv(cm).serving_mux = ind->mux;
    rv(cm).incoming_addr = ind->bd_addr;
    // Ties the multiplexer to the link, which is how acl_of_mux finds the entry in the later
    // indications that carry only a multiplexer number.
    e->rfc_mux = ind->mux;
    e->rfc_closing_channel = CM_RFC_NO_CHANNEL;
    // The peer is opening a multiplexer again, so a release still pending on this link must not
    // fire and close it.
    if (e->release_timer != 0) sched_timer_cancel(e->release_timer, nullptr, nullptr);
    e->release_timer = 0;
    if (!rv(cm).start_postponed) {
        rv(cm).unfinished_starts++;
    } else {
        rv(cm).start_postponed = 0;
    }
    start_rsp(ind, 1);
}

// RFC_START_COMPLETE_IND (9).
void start_complete_ind(CmData *cm) {
    const auto *ind = static_cast<const RFC_START_COMPLETE_IND_T *>(cm->currentMessage);
    // A failed start undoes what start_ind set up: the link's multiplexer, the served multiplexer,
    // the count and the gate. After success the gate stays held for the PN or establish that
    // follows.
    if (ind->result != RFC_SUCCESS) {
        if (CmAclEntry *e = acl_of_mux(cm, ind->mux)) e->rfc_mux = CM_RFC_NO_MUX;
        rv(cm).serving_mux = CM_RFC_NO_MUX;
        unfinished_done(cm);
        cmReleaseAppGate();
        return;
    }
    // One less than the negotiated size, with 1012 as the ceiling: 672 gives 671, while 1013 or
    // more, and also 0, give 1012.
    rv(cm).incoming_frame_size =
        ind->frame_size < CM_RFC_START_FRAME && ind->frame_size > 0 ? static_cast<uint16_t>(ind->frame_size - 1)
                                                                   : CM_RFC_LARGEST_FRAME;
    if (CmAclEntry *e = acl_of_mux(cm, ind->mux)) e->frame_size = rv(cm).incoming_frame_size;
}

// The listening record takes the connection coming in on the multiplexer.
void listener_takes(CmData *cm, CmRfcConnection *l, uint8_t mux, uint32_t state) {
    rv(cm).current = l;
    l->current_mode = CM_MODE_ACTIVE;
    l->frame_size = rv(cm).incoming_frame_size;
    l->mux = mux;
    l->bd_addr = rv(cm).incoming_addr;
    set_state(l, state);
    cmRfcSetResult(cm, CM_RESULT_SUCCESS, 0xFF, CM_RFC_LAYER_NONE);
    // A peer has arrived. If the timer still fired, it would overwrite the accept state with
    // timeOut or cancelTimer_s.
    cancel_accept_timer(l);
}

// The listening record joins a multiplexer another record already uses.
void listener_joins(CmData *cm, CmRfcConnection *l, const CmRfcConnection *other, uint8_t mux, uint32_t state) {
    // No start indication preceded this, so the gate is still free and the incoming address and
    // size in rfcVar do not belong to this peer. Both are copied from the record already on the
    // multiplexer.
    take_app_gate(cm);
    rv(cm).current = l;
    l->current_mode = other->current_mode;
    l->frame_size = other->frame_size;
    l->bd_addr = other->bd_addr;
    l->mux = mux;
    set_state(l, state);
    cmRfcSetResult(cm, CM_RESULT_SUCCESS, 0xFF, CM_RFC_LAYER_NONE);
    cancel_accept_timer(l);
}

// RFC_PARNEG_IND (34).
void parneg_ind(CmData *cm) {
    const auto *ind = static_cast<const RFC_PARNEG_IND_T *>(cm->currentMessage);
    if (reuse_check(cm, ind->mux)) return;
    CmRfcConnection *l = cmRfcRecord(cm, cmRfcFindListening(cm, ind->server_channel));
    // With the gate free no start is in progress, so the PN must be for a further channel on a
    // multiplexer that is already up. It needs both a listener and a record that knows the peer.
    if (!cm->appGate.busy) {
        const CmRfcConnection *other = cmRfcRecord(cm, cmRfcFindByMux(cm, ind->mux));
        if (l == nullptr || other == nullptr) {
            cmRfcCloseDlc(cm, ind->mux, ind->server_channel);
            release_if_restored(cm);
            return;
        }
        // Lets a repeated PN on this multiplexer reach its record below; otherwise it would look
        // like another peer's and be saved.
        rv(cm).serving_mux = ind->mux;
        listener_joins(cm, l, other, ind->mux, connectAccept_s);
        pn_answer(l, ind);
        return;
    }
    if (rv(cm).serving_mux != ind->mux) {
        cmSaveForAppGate(cm, RFCOMM_PRIM);
        return;
    }
    CmRfcConnection *known = cmRfcRecord(cm, cmRfcFindByChannelMux(cm, ind->server_channel, ind->mux));
    // Nobody listens on the channel and no record uses it here: the application that registered
    // for it is told, the incoming start is written off and the DLC closed. Deferred timeouts are
    // looked at last, once the gate is back.
    if (l == nullptr && known == nullptr) {
        if (cm->dmVar.connectable_queue != CM_NO_QUEUE) {
            auto *up = static_cast<CM_CONNECT_ACCEPT_NO_CHANNEL_IND_T *>(
                cmUpAlloc(CM_CONNECT_ACCEPT_NO_CHANNEL_IND, sizeof(CM_CONNECT_ACCEPT_NO_CHANNEL_IND_T)));
            up->bd_addr = rv(cm).incoming_addr;
            cmSendUp(cm->dmVar.connectable_queue, up);
        }
        rv(cm).serving_mux = CM_RFC_NO_MUX;
        if (rv(cm).unfinished_starts > 0) rv(cm).unfinished_starts--;
        cmReleaseAppGate();
        cmRfcCloseDlc(cm, ind->mux, ind->server_channel);
        cmRfcDeferredTimeoutCheck(cm);
        return;
    }
    // A PN for a channel already set up on this multiplexer only renegotiates; the record keeps
    // its state.
    if (known != nullptr) {
        pn_answer(known, ind);
        return;
    }
    // Another record on the multiplexer is still finishing its accept, and rfcVar.current has room
    // for one. Taking the listener now would make that accept lose its place, so the PN waits.
    if (!cmRfcNoAcceptFinalOnMux(cm, ind->mux)) {
        cmSaveForAppGate(cm, RFCOMM_PRIM);
        return;
    }
    // Must come before the answer: pn_answer limits the size by the record's frame_size, which is
    // copied in here.
    listener_takes(cm, l, ind->mux, connectAccept_s);
    pn_answer(l, ind);
    unfinished_done(cm);
}

// RFC_ESTABLISH_IND (14).
void establish_ind(CmData *cm) {
    const auto *ind = static_cast<const RFC_DLC_IND_T *>(cm->currentMessage);
    CmRfcConnection *cur = rv(cm).current;
    // The usual course: a PN has already made this record current, and only the final step is
    // left.
    if (cm->appGate.busy && cur != nullptr && cur->server_channel == ind->server_channel && cur->mux == ind->mux) {
        set_state(cur, connectAcceptFinal_s);
        rfc_if_establish_rsp(ind->mux, ind->server_channel, 1);
        post_connectable_update();
        return;
    }
    if (cm->appGate.busy && rv(cm).serving_mux == ind->mux) {
        if (reuse_check(cm, ind->mux)) return;
        CmRfcConnection *l = cmRfcRecord(cm, cmRfcFindListening(cm, ind->server_channel));
        if (l == nullptr) {
            rfc_if_establish_rsp(ind->mux, ind->server_channel, 0);
            return;
        }
        if (!cmRfcNoAcceptFinalOnMux(cm, ind->mux)) {
            cmSaveForAppGate(cm, RFCOMM_PRIM);
            return;
        }
        listener_takes(cm, l, ind->mux, connectAcceptFinal_s);
        // No PN was exchanged for this channel, so there are no credits from the peer and no
        // agreed credit flow.
        l->send_credits = 0;
        l->credit_flow = 0;
        rfc_if_establish_rsp(ind->mux, ind->server_channel, 1);
        post_connectable_update();
        return;
    }
    if (cm->appGate.busy) {
        cmSaveForAppGate(cm, RFCOMM_PRIM);
        return;
    }
    CmRfcConnection *l = cmRfcRecord(cm, cmRfcFindListening(cm, ind->server_channel));
    const CmRfcConnection *other = cmRfcRecord(cm, cmRfcFindByMux(cm, ind->mux));
    if (l == nullptr || other == nullptr) {
        rfc_if_establish_rsp(ind->mux, ind->server_channel, 0);
        release_if_restored(cm);
        return;
    }
    listener_joins(cm, l, other, ind->mux, connectAcceptFinal_s);
    l->credit_flow = other->credit_flow;
    l->send_credits = 0;
    // Without a PN only two limits apply, the record's own and the multiplexer's: 1001 against 671
    // gives 671.
    if (l->max_frame_size > l->frame_size) l->max_frame_size = l->frame_size;
    rfc_if_establish_rsp(ind->mux, ind->server_channel, 1);
    post_connectable_update();
    // No PN came: the peer gets its credits at once.
    rfc_if_datawrite_req(ind->mux, ind->server_channel, kCreditsWithoutPn, 0, nullptr);
}

// The cancel of a listening record finished its scan-enable step.
void accept_cancelled(CmData *cm, CmRfcConnection *r) {
    // The confirm and the unregistering read the channel and queue from the record, so both come
    // before it is cleared.
    auto *cfm = static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(
        cmUpAlloc(CM_CANCEL_CONNECT_ACCEPT_CFM, sizeof(CM_CANCEL_CONNECT_ACCEPT_CFM_T)));
    cfm->server_channel = r->server_channel;
    cmSendUp(r->queue, cfm);
    post_sc_unregister(r->server_channel);
    cmRfcFreeScoSlot(cm, r);
    cmRfcClearRecord(cm, r);
    rv(cm).current = nullptr;
    cmReleaseAppGate();
}

constexpr CmHandlerRow kRequestRows[] = {
    {CM_CONNECT_ACCEPT_REQ, connect_accept_req},
    {CM_CONNECT_ACCEPT_TIMEOUT_REQ, connect_accept_timeout_req},
};

// These are not held back by the application gate: the start, PN and establish handlers test it
// themselves and save the message when it has to wait.
constexpr CmHandlerRow kRfcUpRows[] = {
    {RFC_START_IND, start_ind},
    {RFC_START_COMPLETE_IND, start_complete_ind},
    {RFC_PARNEG_IND, parneg_ind},
    {RFC_ESTABLISH_IND, establish_ind},
};

}  // namespace

extern "C" void cmRfcDeferredTimeoutCheck(CmData *cm) {
    // Called whenever a start is settled; does nothing until the last one is, because a listener
    // may still be taken by any of them.
    if (!rv(cm).timeout_deferred || rv(cm).unfinished_starts > 0) return;
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel != CM_RFC_NO_CHANNEL && r.state == timeOut) {
            // Leaving timeOut here also keeps the next call from posting a second request for the
            // same record.
            set_state(&r, cancelTimer_s);
            post_accept_timeout(r.server_channel);
        }
    }
}

extern "C" void cmRfcFinishAccept(CmData *cm, CmRfcConnection *r, uint8_t result, uint8_t reason, uint8_t layer) {
    // Takes off the one added in connect_accept_req; a size of 0 stays 0 instead of wrapping to
    // 65535.
    const uint16_t frame_size = r->max_frame_size > 0 ? static_cast<uint16_t>(r->max_frame_size - 1) : 0;
    send_accept_cfm(r->queue, r->bd_addr, result, r->mux, r->server_channel, frame_size, reason, layer);
    if (result == CM_RESULT_SUCCESS) {
        cmRfcConnected(cm, r);
    } else {
        post_sc_unregister(r->server_channel);
        cmRfcFreeScoSlot(cm, r);
        cmRfcClearRecord(cm, r);
    }
    // Cleared before the gate is released, so that the next message does not find this accept's
    // multiplexer or record.
    rv(cm).serving_mux = CM_RFC_NO_MUX;
    rv(cm).current = nullptr;
    cmReleaseAppGate();
}

// Second half of every step that ended in post_connectable_update. The state of the current record
// tells which operation was waiting; only a new listener looks at the status.
extern "C" void cmRfcConnectableDone(CmData *cm, uint8_t status) {
    CmRfcConnection *r = rv(cm).current;
    if (r == nullptr || r->server_channel == CM_RFC_NO_CHANNEL) return;
    switch (r->state) {
    case connectAble_s:
        if (status != 0) {
            cmRfcFinishAccept(cm, r, 11, 0xFF, CM_RFC_LAYER_NONE);
            return;
        }
        set_state(r, idle_s);
        // The accept time starts only now that the device can be reached. The listener then waits
        // without holding the gate, so other operations can run meanwhile.
        arm_accept_timer(cm, r);
        rv(cm).current = nullptr;
        cmReleaseAppGate();
        return;
    case connectAccept_s:
    case connectAcceptFinal_s: {
        if (rv(cm).result != CM_RESULT_SUCCESS) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cmRfcConnectableDone",
                                __LINE__);
            cmRfcFinishAccept(cm, r, CM_RESULT_CONNECT_FAILED, rv(cm).reason, rv(cm).layer);
            return;
        }
        // For the first connection to a device its link settings are written before the confirm.
        // The gate stays held and cmRfcLinkPolicyWritten finishes the accept.
        if (!cmRfcDeviceHasConnection(cm, &r->bd_addr)) {
            cmRfcPostLinkPolicy(&r->bd_addr);
            return;
        }
        const CmAclEntry *e = cm_acl_find(cm, &r->bd_addr);
        r->current_mode = e != nullptr ? e->mode : static_cast<uint8_t>(CM_MODE_ACTIVE);
        // Copied beforehand, since the record may change once cmRfcFinishAccept has given the gate
        // back.
        const uint8_t mux = r->mux;
        const uint8_t channel = r->server_channel;
        const uint8_t mode = r->current_mode;
        cmRfcFinishAccept(cm, r, CM_RESULT_SUCCESS, 0xFF, CM_RFC_LAYER_NONE);
        // The link was already up for another connection and not in active mode; it is asked to
        // become active only after the accept has been confirmed.
        if (mode != CM_MODE_ACTIVE) {
            auto *mc = static_cast<CM_MODE_CHANGE_REQ_T *>(sched_zalloc(sizeof(CM_MODE_CHANGE_REQ_T)));
            mc->type = CM_MODE_CHANGE_REQ;
            mc->mux = mux;
            mc->server_channel = channel;
            mc->mode = CM_MODE_ACTIVE;
            cm_post_self(mc);
        }
        return;
    }
    case cancelConnectAble_s:
        accept_cancelled(cm, r);
        return;
    case timeOut:
    case cancelTimer_s:
        cmRfcFinishAccept(cm, r, kAcceptTimedOut, 0xFF, CM_RFC_LAYER_NONE);
        return;
    default:
        return;
    }
}

// The write status is ignored: what gets reported is the result stored for the operation, so
// failed link settings do not turn a good connection into a failure.
extern "C" void cmRfcLinkPolicyWritten(CmData *cm, uint8_t) {
    CmRfcConnection *r = rv(cm).current;
    if (r != nullptr && r->server_channel != CM_RFC_NO_CHANNEL) {
        if (r->state == connectAccept_s || r->state == connectAcceptFinal_s) {
            cmRfcFinishAccept(cm, r, rv(cm).result, rv(cm).reason, rv(cm).layer);
        } else if (r->state == connect_s) {
            cmRfcReportConnect(cm, rv(cm).result, rv(cm).reason, rv(cm).layer);
        } else if (r->state == release_s) {
            // Unlike the accept branch, where cmRfcFinishAccept gives the application gate back,
            // the release has to do it here.
            cmRfcFreeScoSlot(cm, r);
            cmRfcReportDisconnect(cm, r, rv(cm).result, rv(cm).reason, rv(cm).layer);
            cmReleaseAppGate();
        }
    }
    // Given back in every case, even if the record has gone, or later link work would stay
    // blocked.
    cmReleaseDmGate();
}

extern "C" CmHandlerRows cmRfcAcceptRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmRfcAcceptRfcUpRows(void) {
    return CmHandlerRows{kRfcUpRows, sizeof kRfcUpRows / sizeof kRfcUpRows[0]};
}
