// RFCOMM data of the connection manager: sending with credit or legacy flow
// control, the receive ring paced by CM_DATA_RES, credit return, modem
// status and the peer's port negotiation. Payloads travel by pointer.
#include <android/log.h>

#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "rfc_if.h"

namespace {

constexpr const char *kTag = "trelk";


// In these states the profile has not been told of the connection yet, so payloads and modem
// status are held and cmRfcDeliverHeld passes them on later.
bool setting_up(const CmRfcConnection &r) {
    return r.state == connect_s || r.state == connectAccept_s || r.state == connectAcceptFinal_s;
}

// The last index, CM_RFC_RING_SLOTS - 1, is followed by 0. Reading and writing both advance this
// way, which keeps the payloads in order of arrival.
uint16_t ring_next(uint16_t index) { return static_cast<uint16_t>((index + 1) % CM_RFC_RING_SLOTS); }

// Counts the taken slots directly, because equal read and write positions can mean either an empty
// or a full ring.
uint32_t ring_occupied(const CmRfcConnection &r) {
    uint32_t n = 0;
    for (const RFC_DATAREAD_IND_T *slot : r.ring) n += slot != nullptr;
    return n;
}

void send_data_ind(const CmRfcConnection &r, RFC_DATAREAD_IND_T *ind) {
    auto *up = static_cast<CM_DATA_IND_T *>(cmUpAlloc(CM_DATA_IND, sizeof(CM_DATA_IND_T)));
    up->mux = r.mux;
    up->server_channel = r.server_channel;
    up->length = ind->buffer != nullptr ? ind->length : 0;
    up->payload = ind->buffer;
    // The payload now belongs to the message going up. The pointer is cleared before the
    // indication is freed, so the buffer keeps a single owner.
    ind->buffer = nullptr;
    rfc_free_prim(ind);
    cmSendUp(r.queue, up);
}

// A slot still taken means the ring is full: the newest payload goes.
void ring_put(CmRfcConnection &r, RFC_DATAREAD_IND_T *ind) {
    RFC_DATAREAD_IND_T *&slot = r.ring[r.ring_write];
    if (slot != nullptr) {
        rfc_free_prim(ind);
        return;
    }
    slot = ind;
    r.ring_write = ring_next(r.ring_write);
}

// Sends one request and frees its message; the payload goes to RFCOMM by pointer. With credit flow
// the credits owed to the peer travel along and one send credit is used. The caller must have
// checked may_send, as a decrement from zero would wrap to 65535.
void send_request(CmRfcConnection &r, CM_DATA_REQ_T *req) {
    uint16_t credits = 0;
    if (r.credit_flow) {
        credits = r.credits_owed;
        r.credits_owed = 0;
        r.send_credits--;
    }
    rfc_if_datasend_req(r.mux, r.server_channel, credits, req->length, req->payload);
    req->payload = nullptr;
    cmFreeMessage(CM_PRIM, req);
}

// The oldest waiting request; the next queued one moves up behind it.
CM_DATA_REQ_T *take_held(CmRfcConnection &r) {
    CM_DATA_REQ_T *req = r.held_data_req;
    r.held_data_req = nullptr;
    uint16_t event_class = 0;
    void *next = nullptr;
    if (req != nullptr && cmnRestoreMessage(&r.queued_data_reqs, &event_class, &next)) {
        r.held_data_req = static_cast<CM_DATA_REQ_T *>(next);
        r.queued_data_count--;
    }
    return req;
}

// A second request while one waits is queued behind it: each request is
// sent and confirmed in its turn, none is lost.
void hold(CmData *cm, CmRfcConnection &r) {
    auto *req = static_cast<CM_DATA_REQ_T *>(cmKeepCurrentMessage(cm));
    if (r.held_data_req == nullptr) {
        r.held_data_req = req;
        return;
    }
    // The limit includes the held request: with 24 queued behind it there are 25, and a further
    // one is dropped. Dropped requests get no CM_DATA_CFM.
    if (r.queued_data_count + 1u >= CM_RFC_HELD_REQUESTS_MAX) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: %u data requests wait on channel %u, one dropped",
                            "cmRfcDataReqHandler", (unsigned)CM_RFC_HELD_REQUESTS_MAX, (unsigned)r.server_channel);
        cmFreeMessage(CM_PRIM, req);
        return;
    }
    cmnSaveMessage(&r.queued_data_reqs, CM_PRIM, req);
    r.queued_data_count++;
}

// With credit flow only the credits count, and the on/off state set by peer_flow is ignored.
// Legacy flow depends on that state alone.
bool may_send(const CmRfcConnection &r) { return r.credit_flow ? r.send_credits > 0 : r.tx_allowed != 0; }

// Sends waiting requests in order until none is left or sending is no longer allowed. With 3
// credits and 5 requests, 3 go out and 2 keep waiting.
void send_held_while_allowed(CmRfcConnection &r) {
    while (r.held_data_req != nullptr && may_send(r)) send_request(r, take_held(r));
}

// CM_DATA_REQ (124).
void data_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_DATA_REQ_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, req->mux, req->server_channel);
    // Data for a connection that is not up is freed without a confirmation.
    if (r == nullptr || r->state != connected_s) {
        cmFreeMessage(CM_PRIM, cmKeepCurrentMessage(cm));
        return;
    }
    // A new request may go out directly only if none is waiting; otherwise it would overtake the
    // older ones.
    if (r->held_data_req == nullptr && may_send(*r)) {
        send_request(*r, static_cast<CM_DATA_REQ_T *>(cmKeepCurrentMessage(cm)));
    } else {
        hold(cm, *r);
    }
}

// RFC_DATAWRITE_CFM (27): every request sent gets its own CM_DATA_CFM.
void datawrite_cfm(CmData *cm) {
    const auto *cfm = cmRfcCurrent<RFC_DLC_IND_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, cfm->mux, cfm->server_channel);
    if (r == nullptr) return;
    auto *up = static_cast<CM_CONN_IND_T *>(cmUpAlloc(CM_DATA_CFM, sizeof(CM_CONN_IND_T)));
    up->mux = r->mux;
    up->server_channel = r->server_channel;
    cmSendUp(r->queue, up);
    // With credit flow a confirmation brings no new credits, so waiting requests are resumed from
    // dataread_ind instead.
    if (!r->credit_flow) send_held_while_allowed(*r);
}

// RFC_DATAREAD_IND (25): credits and/or a payload.
void dataread_ind(CmData *cm) {
    const auto *ind = cmRfcCurrent<RFC_DATAREAD_IND_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, ind->mux, ind->server_channel);
    if (r == nullptr) return;
    if (r->credit_flow) {
        // A peer that grants more than 16 bits can count is held at the top.
        const uint32_t credits = static_cast<uint32_t>(r->send_credits) + ind->credits;
        // The sum is formed in 32 bits before it is limited: 65530 credits plus 10 give 65540 and
        // are stored as 65535, where 16-bit arithmetic would leave only 4.
        r->send_credits = static_cast<uint16_t>(credits > 0xFFFFu ? 0xFFFFu : credits);
        send_held_while_allowed(*r);
    } else if (ring_occupied(*r) >= CM_RFC_FLOW_OFF_QUEUED && r->rx_flow_on) {
        rfc_if_fcoff_req(r->mux);
    }
    // An indication that only carried credits has done its work here and does not reach the
    // profile.
    if (ind->buffer == nullptr) return;
    auto *kept = static_cast<RFC_DATAREAD_IND_T *>(cmKeepCurrentMessage(cm));
    if (setting_up(*r)) {
        ring_put(*r, kept);
    } else if (r->state == connected_s) {
        // profile_ready means the profile has consumed everything sent so far, so this payload can
        // go straight up. The flag is cleared because each CM_DATA_RES allows just one more
        // CM_DATA_IND.
        if (r->profile_ready) {
            r->profile_ready = 0;
            send_data_ind(*r, kept);
        } else {
            ring_put(*r, kept);
        }
    } else {
        rfc_free_prim(kept);
    }
}

// CM_DATA_RES (125): the profile consumed one CM_DATA_IND.
void data_res(CmData *cm) {
    const auto *res = cmRfcCurrent<CM_CONN_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, res->mux, res->server_channel);
    if (r == nullptr || r->state != connected_s) return;
    RFC_DATAREAD_IND_T *&slot = r->ring[r->ring_read];
    if (slot != nullptr) {
        RFC_DATAREAD_IND_T *next = slot;
        slot = nullptr;
        r->ring_read = ring_next(r->ring_read);
        send_data_ind(*r, next);
    } else {
        // Nothing is waiting, so the permission is remembered and the next payload skips the ring.
        r->profile_ready = 1;
    }
    if (r->credit_flow) {
        // Credits are collected and returned in a batch, here without data. If 11 are owed, this
        // response makes 12 and sends them. Data requests sent in between may already have carried
        // the credits and reset the count.
        if (++r->credits_owed >= CM_RFC_CREDIT_RETURN) {
            rfc_if_datawrite_req(r->mux, r->server_channel, r->credits_owed, 0, nullptr);
            r->credits_owed = 0;
        }
    } else if (!r->rx_flow_on && r->ring[r->ring_read] == nullptr) {
        rfc_if_fcon_req(r->mux);
    }
}

// The peer's flow command names a multiplexer, so it applies to every connection on it. When
// sending is allowed again, legacy connections send their waiting requests at once; those with
// credit flow wait for credits.
template <bool Allowed>
void peer_flow(CmData *cm) {
    const uint8_t mux = cmRfcCurrent<RFC_MUX_IND_T>(cm)->mux;
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel == CM_RFC_NO_CHANNEL || r.mux != mux) continue;
        r.tx_allowed = Allowed;
        if (Allowed && !r.credit_flow) send_held_while_allowed(r);
    }
}

// Records our own receive flow once RFCOMM confirms the change, for all connections on the
// multiplexer. dataread_ind and data_res use it to decide whether another request is needed.
template <bool On>
void own_flow(CmData *cm) {
    const uint8_t mux = cmRfcCurrent<RFC_MUX_IND_T>(cm)->mux;
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel != CM_RFC_NO_CHANNEL && r.mux == mux) r.rx_flow_on = On;
    }
}

// CM_CONTROL_REQ (126).
void control_req(CmData *cm) {
    const auto *req = cmRfcCurrent<CM_CONTROL_REQ_T>(cm);
    rfc_if_control_req(req->mux, req->server_channel, req->modem_status, req->break_signal);
}

void send_control_ind(const CmRfcConnection &r, const RFC_SIGNAL_IND_T *ind) {
    auto *up = static_cast<CM_CONTROL_IND_T *>(cmUpAlloc(CM_CONTROL_IND, sizeof(CM_CONTROL_IND_T)));
    up->mux = ind->mux;
    up->server_channel = ind->server_channel;
    up->modem_status = ind->value1;
    up->break_signal = ind->value2;
    cmSendUp(r.queue, up);
}

// RFC_CONTROL_IND (29).
void control_ind(CmData *cm) {
    const auto *ind = cmRfcCurrent<RFC_SIGNAL_IND_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, ind->mux, ind->server_channel);
    if (r == nullptr) return;
    // Only the latest modem status is held while the connection is set up; a newer one replaces
    // the one before it.
    if (setting_up(*r)) {
        rfc_free_prim(r->held_control_ind);
        r->held_control_ind = static_cast<RFC_SIGNAL_IND_T *>(cmKeepCurrentMessage(cm));
        return;
    }
    send_control_ind(*r, ind);
}

// RFC_PORTNEG_IND (38): without a connection the peer gets its own values back.
void portneg_ind(CmData *cm) {
    const auto *ind = cmRfcCurrent<RFC_PORTNEG_IND_T>(cm);
    CmRfcConnection *r = cmRfcConnectionOf(cm, ind->mux, ind->server_channel);
    if (r == nullptr) {
        rfc_if_portneg_rsp(ind->mux, ind->server_channel, &ind->params);
        return;
    }
    auto *up = static_cast<CM_PORTNEG_IND_T *>(cmUpAlloc(CM_PORTNEG_IND, sizeof(CM_PORTNEG_IND_T)));
    up->server_channel = ind->server_channel;
    up->mux = ind->mux;
    up->port_params = ind->params;
    up->request = ind->query;
    cmSendUp(r->queue, up);
}

// CM_PORTNEG_RES (127).
void portneg_res(CmData *cm) {
    const auto *res = cmRfcCurrent<CM_PORTNEG_RES_T>(cm);
    rfc_if_portneg_rsp(res->mux, res->server_channel, &res->port_params);
}

constexpr CmHandlerRow kRequestRows[] = {
    {CM_DATA_REQ, data_req},
    {CM_DATA_RES, data_res},
    {CM_CONTROL_REQ, control_req},
    {CM_PORTNEG_RES, portneg_res},
};

constexpr CmHandlerRow kRfcUpRows[] = {
    {RFC_FCON_IND, peer_flow<true>},  {RFC_FCON_CFM, own_flow<true>},
    {RFC_FCOFF_IND, peer_flow<false>}, {RFC_FCOFF_CFM, own_flow<false>},
    {RFC_DATAREAD_IND, dataread_ind}, {RFC_DATAWRITE_CFM, datawrite_cfm},
    {RFC_CONTROL_IND, control_ind},   {RFC_PORTNEG_IND, portneg_ind},
};

}  // namespace

extern "C" CmHandlerRows cmRfcDataFlowRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmRfcDataFlowRfcUpRows(void) {
    return CmHandlerRows{kRfcUpRows, sizeof kRfcUpRows / sizeof kRfcUpRows[0]};
}

extern "C" CmRfcConnection *cmRfcConnectionOf(CmData *cm, uint8_t mux, uint8_t server_channel) {
    // A channel of 255 names no connection: free records carry it.
    if (server_channel == CM_RFC_NO_CHANNEL) return nullptr;
    return cmRfcRecord(cm, cmRfcFindByChannelMux(cm, server_channel, mux));
}

extern "C" void cmRfcDataDropQueued(CmRfcConnection *r) {
    uint16_t event_class = 0;
    void *msg = nullptr;
    while (cmnRestoreMessage(&r->queued_data_reqs, &event_class, &msg)) cmFreeMessage(event_class, msg);
    // hold compares this count with its limit, so it must return to zero together with the queue.
    r->queued_data_count = 0;
}

extern "C" void cmRfcDeliverHeld(CmData *cm, CmRfcConnection *r) {
    (void)cm;
    // The modem status held during the setup goes up before the first payload.
    if (r->held_control_ind != nullptr) {
        send_control_ind(*r, r->held_control_ind);
        rfc_free_prim(r->held_control_ind);
        r->held_control_ind = nullptr;
    }
    RFC_DATAREAD_IND_T *&slot = r->ring[r->ring_read];
    // At most one payload is delivered here, and only if the profile is ready. The rest of the
    // ring follows one by one as CM_DATA_RES arrives.
    if (slot != nullptr && r->profile_ready) {
        RFC_DATAREAD_IND_T *first = slot;
        slot = nullptr;
        r->ring_read = ring_next(r->ring_read);
        r->profile_ready = 0;
        send_data_ind(*r, first);
    }
    // Credits still owed at this point are returned without waiting for a full batch, so that the
    // peer can start sending.
    if (r->credit_flow && r->credits_owed > 0) {
        rfc_if_datawrite_req(r->mux, r->server_channel, r->credits_owed, 0, nullptr);
        r->credits_owed = 0;
    }
}
