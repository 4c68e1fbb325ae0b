// RFCOMM data link connections: the DLC machine (negotiation, security
// check, establishment, modem and line status, data, release).
#include <string.h>

#include "dm_prim.h"
#include "fsm.h"
#include "rfcomm_core.h"
#include "rfcomm_frame.h"
#include "stack_util.h"

namespace {

#define DLC(arg) static_cast<RfcDlc *>(arg)
#define EV(arg) static_cast<RfcEvent *>(arg)

// V.24 bits of MSC values and the bits of the primitives' signal byte.
struct SignalBit {
    uint8_t v24;
    uint8_t prim;
};
// Pairs each V.24 bit with its bit in the primitives; both converters walk this one table, so they
// stay inverse to each other. The last pair is the flow control bit, which must agree with
// kPrimFc.
constexpr SignalBit kSignals[] = {{0x04, 0x01}, {0x08, 0x02}, {0x40, 0x04}, {0x80, 0x08}, {0x02, 0x10}};
constexpr uint8_t kPrimFc = 0x10;

// Bits without a table entry, such as the lowest one, are dropped: 0x8D becomes 0x01 | 0x02 | 0x08
// = 0x0B.
uint8_t v24_to_prim(uint8_t v) {
    uint8_t p = 0;
    for (const auto &s : kSignals) {
        p = static_cast<uint8_t>(p | ((v & s.v24) ? s.prim : 0));
    }
    return p;
}

// The inverse mapping, with the extension bit set: 0x0B becomes 0x8D again.
uint8_t prim_to_v24(uint8_t p) {
    uint8_t v = 1;  // EA
    for (const auto &s : kSignals) {
        v = static_cast<uint8_t>(v | ((p & s.prim) ? s.v24 : 0));
    }
    return v;
}

// The timer carries numbers, not a pointer: the DLC is looked up again by multiplexer id and DLCI,
// so a timer whose DLC has gone does nothing. DLCI 10 with RFC_T_MSC arrives as 0x0A03.
void timer_fired(uint16_t mux_id, void *which) {
    const uintptr_t w = reinterpret_cast<uintptr_t>(which);
    RfcMux *m = rfc_mux_by_id(static_cast<uint8_t>(mux_id));
    RfcDlc *d = m ? rfc_dlc_by_dlci(m, static_cast<uint8_t>(w >> 8)) : nullptr;
    if (!d) {
        return;
    }
    const uint8_t t = static_cast<uint8_t>(w & 0xFF);
    // Cleared before the event runs, so that no action tries to cancel a timer that has already
    // fired.
    d->timers[t] = 0;
    RfcEvent ev{};
    rfc_dlc_event(d, t == RFC_T_SABM ? DLC_EV_SABM_TIMEOUT : DLC_EV_RSP_TIMEOUT, &ev);
}

void stop_timer(RfcDlc *d, uint8_t t) {
    if (d->timers[t]) {
        sched_timer_cancel(d->timers[t], nullptr, nullptr);
        d->timers[t] = 0;
    }
}

// Each kind has one timer per DLC, and starting it again replaces the running one. A second
// command of the same kind therefore extends the wait for the first.
void start_timer(RfcDlc *d, uint8_t t) {
    stop_timer(d, t);
    d->timers[t] = sched_timer_add(RFC_RESPONSE_US, timer_fired, d->multiplexer->mux_id,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(d->dlci << 8 | t)));
}

void stop_timers(RfcDlc *d) {
    for (uint8_t t = 0; t < RFC_T_COUNT; ++t) {
        stop_timer(d, t);
    }
}

uint8_t mux_id(const RfcDlc *d) { return d->multiplexer->mux_id; }

void ind(RfcDlc *d, uint16_t type, uint8_t result) {
    rfc_dlc_ind(d, type, result);
}

// cr is 1 for a command and 0 for a response. A command goes out with priority 0, while a response
// returns the priority d_take_pn stored. Only the low three bits of the credits fit in the field.
void send_pn(RfcDlc *d, uint8_t cr, uint8_t cl) {
    RfcPnValues pn{d->dlci, cl, cr ? static_cast<uint8_t>(0) : d->priority, d->frame_size,
                   static_cast<uint8_t>(d->credits & 7)};
    uint8_t v[RFC_PN_LENGTH];
    rfc_pn_encode(pn, v);
    rfc_send_command(d->multiplexer, RFC_CMD_PN, cr, v, sizeof v);
}

// Serves both the indication and the confirmation, which share one layout, and reports the values
// now stored in the DLC.
void pn_report(RfcDlc *d, uint16_t type) {
    auto *p = static_cast<RFC_PARNEG_IND_T *>(rfc_up_alloc(type, sizeof(RFC_PARNEG_IND_T)));
    p->mux = mux_id(d);
    p->server_channel = d->server_channel;
    p->params.frame_size = d->frame_size;
    p->params.credit_flow = d->cl;
    p->params.credits = d->credits;
    rfc_up_post(d->owner_queue, p);
}

// Packs port parameters into the eight RPN values. Byte 2 holds data bits in bits 0-1, stop bits
// in bit 2, parity in bit 3 and its type in bits 4-5: 3, 0, 1, 1 gives 0x03 | 0x08 | 0x10 = 0x1B.
// The mask goes low byte first.
void rpn_values(RfcDlc *d, const RfcPortParams &p, uint8_t v[8]) {
    v[0] = rfc_dlci_byte(d->dlci);
    v[1] = p.baud_rate;
    v[2] = static_cast<uint8_t>((p.data_bits & 3) | (p.stop_bits & 1) << 2 | (p.parity & 1) << 3 |
                                (p.parity_type & 3) << 4);
    v[3] = p.flow_control;
    v[4] = p.xon;
    v[5] = p.xoff;
    v[6] = static_cast<uint8_t>(p.parameter_mask & 0xFF);
    v[7] = static_cast<uint8_t>(p.parameter_mask >> 8);
}

// Reverses rpn_values and needs all eight bytes; v[0] is the DLCI and is skipped. Callers test for
// the short form first.
void rpn_params(const uint8_t *v, RfcPortParams *p) {
    p->baud_rate = v[1];
    p->data_bits = v[2] & 3;
    p->stop_bits = (v[2] >> 2) & 1;
    p->parity = (v[2] >> 3) & 1;
    p->parity_type = (v[2] >> 4) & 3;
    p->flow_control = v[3];
    p->xon = v[4];
    p->xoff = v[5];
    p->parameter_mask = static_cast<uint16_t>(v[6] | v[7] << 8);
}

void rpn_report(RfcDlc *d, uint16_t type, uint8_t query, const RfcPortParams &params) {
    auto *p = static_cast<RFC_PORTNEG_IND_T *>(rfc_up_alloc(type, sizeof(RFC_PORTNEG_IND_T)));
    p->mux = mux_id(d);
    p->server_channel = d->server_channel;
    p->query = query;
    p->params = params;
    rfc_up_post(d->owner_queue, p);
}

// Asks the device manager whether this link may use the channel. The answer returns through
// rfc_dlc_security_result, which finds the DLC by the id drawn here.
void security_request(RfcDlc *d, uint8_t incoming) {
    auto *r = static_cast<DM_SM_ACCESS_REQ_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_REQ_T)));
    r->type = DM_SM_ACCESS_REQ;
    r->queue = RFC_L2CA_CFM_QUEUE;
    r->bd_addr = d->multiplexer->addr;
    r->protocol_id = 1;
    r->channel = d->server_channel;
    r->incoming = incoming;
    // The counter is shared by all multiplexers, so a late answer for a freed DLC does not match a
    // newer one on the same channel.
    d->security_id = rfc_state.next_security_id++;
    r->context = d->security_id;
    // Records the direction, which later decides between sending SABM and asking the user, and
    // also marks the check as still open.
    d->flags |= incoming ? RFC_DLC_SEC_IN : RFC_DLC_SEC_OUT;
    sched_post(DM_QUEUE, DM_PRIM, r);
}

// ---- actions ----

uint16_t d_send_pn(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const auto *r = static_cast<const RFC_PARNEG_REQ_T *>(EV(a2)->prim);
    d->flags |= RFC_DLC_PN_SENT;
    d->frame_size = r->params.frame_size < d->multiplexer->max_frame ? r->params.frame_size
                                                                     : d->multiplexer->max_frame;
    d->cl = r->params.credit_flow;
    d->credits = r->params.credits;
    // 0xF0 proposes credit flow control; the accepting answer is 0xE0.
    send_pn(d, 1, d->cl ? 0xF0 : 0);
    start_timer(d, RFC_T_PN);
    return FSM_NO_EVENT;
}

// Stores the peer's proposal and passes it to the user without answering. The PN response goes out
// when the user's reply reaches d_pn_rsp.
uint16_t d_take_pn(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    RfcPnValues pn{};
    rfc_pn_decode(EV(a2)->values, EV(a2)->value_length, &pn);
    d->flags |= RFC_DLC_PN_RECEIVED;
    d->frame_size = pn.n1 < d->multiplexer->max_frame ? pn.n1 : d->multiplexer->max_frame;
    d->cl = pn.cl == 0xF0;
    d->credits = pn.k;
    d->priority = pn.priority;
    pn_report(d, RFC_PARNEG_IND);
    return FSM_NO_EVENT;
}

uint16_t d_send_rpn(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const auto *r = static_cast<const RFC_PORTNEG_REQ_T *>(EV(a2)->prim);
    uint8_t v[8];
    rpn_values(d, r->params, v);
    // A query sends the DLCI byte alone; a proposal sends all eight values.
    rfc_send_command(d->multiplexer, RFC_CMD_RPN, 1, v, r->query ? 1 : 8);
    start_timer(d, RFC_T_RPN);
    // Several requests may be open at once, and the count keeps the timer running until the last
    // one is answered.
    ++d->rpn_pending;
    return FSM_NO_EVENT;
}

uint16_t d_take_rpn(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const RfcEvent *ev = EV(a2);
    RfcPortParams p{};
    // A single value, the DLCI, means that the peer is asking for the current settings and not
    // proposing any.
    const uint8_t query = ev->value_length == 1;
    if (query) {
        cmnPortParDefault(&p);
        p.baud_rate = RFC_NO_BAUD;
    } else {
        rpn_params(ev->values, &p);
    }
    // The rate code shown to the user is limited to the multiplexer's, for queries and proposals
    // alike.
    if (p.baud_rate > d->multiplexer->baud_code) {
        p.baud_rate = d->multiplexer->baud_code;
    }
    rpn_report(d, RFC_PORTNEG_IND, query, p);
    return FSM_NO_EVENT;
}

uint16_t d_rpn_rsp(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const auto *r = static_cast<const RFC_PORTNEG_RSP_T *>(EV(a2)->prim);
    uint8_t v[8];
    rpn_values(d, r->params, v);
    rfc_send_command(d->multiplexer, RFC_CMD_RPN, 0, v, 8);
    // Kept on the multiplexer, so the rate answered for one DLC becomes the limit d_take_rpn
    // applies to all its DLCs.
    d->multiplexer->baud_code = r->params.baud_rate;
    return FSM_NO_EVENT;
}

uint16_t d_rpn_rsp_rx(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    if (d->rpn_pending && --d->rpn_pending == 0) {
        stop_timer(d, RFC_T_RPN);
    }
    RfcPortParams p{};
    // An answer without the full eight values is reported to the user as the defaults.
    cmnPortParDefault(&p);
    if (EV(a2)->value_length == 8) {
        rpn_params(EV(a2)->values, &p);
    }
    rpn_report(d, RFC_PORTNEG_CFM, 0, p);
    return FSM_NO_EVENT;
}

uint16_t d_sec_out(void *a1, void *) {
    security_request(DLC(a1), 0);
    return FSM_NO_EVENT;
}

uint16_t d_sec_in(void *a1, void *) {
    security_request(DLC(a1), 1);
    return FSM_NO_EVENT;
}

// The peer disconnects. What the user hears depends on what it knows: a pending establishment
// fails, a link known to it is released, and one still in the incoming security check ends
// silently because it was never announced.
uint16_t d_disc(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    stop_timers(d);
    if (d->flags & RFC_DLC_SABM_SENT) {
        ind(d, RFC_ESTABLISH_CFM, RFC_RELEASED_BY_PEER);
    } else if (!(d->flags & RFC_DLC_SEC_IN)) {
        ind(d, RFC_DLC_RELEASE_IND, RFC_RELEASED_BY_PEER);
    }
    rfc_send_control_frame(d->multiplexer, d->dlci, RFC_CTL_UA);
    rfc_dlc_free(d);
    return FSM_NO_EVENT;
}

// As long as our own establishment is under way, the user is waiting for a confirmation, so the
// failure is reported as one; otherwise it is a release.
uint16_t d_dm(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const uint8_t reason = EV(a2)->reason;
    ind(d, (d->flags & (RFC_DLC_SEC_OUT | RFC_DLC_SABM_SENT)) ? RFC_ESTABLISH_CFM : RFC_DLC_RELEASE_IND, reason);
    rfc_dlc_free(d);
    return FSM_NO_EVENT;
}

uint16_t d_disc_start(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    rfc_send_control_frame(d->multiplexer, d->dlci, RFC_CTL_DISC);
    // The SABM timer also guards the wait for the UA that answers DISC; state 8 has a row for its
    // timeout.
    start_timer(d, RFC_T_SABM);
    return FSM_NO_EVENT;
}

// An unanswered command is handed to the multiplexer, which decides what happens; the DLC's own
// state stays as it is.
uint16_t d_mux_timeout(void *a1, void *) {
    RfcEvent ev{};
    rfc_mux_event(DLC(a1)->multiplexer, MUX_EV_DLC_TIMEOUT, &ev);
    return FSM_NO_EVENT;
}

uint16_t d_release_dm(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    rfc_send_control_frame(d->multiplexer, d->dlci, RFC_CTL_DM);
    ind(d, RFC_DLC_RELEASE_IND, 0);
    rfc_dlc_free(d);
    return FSM_NO_EVENT;
}

// PN exchanges can run in both directions at once. Each one clears its own flag and tests the
// other's here, so only the one that ends last raises DLC_EV_NEGOTIATED.
uint16_t negotiated_unless_pending(RfcDlc *d, uint8_t still) {
    return (d->flags & still) ? FSM_NO_EVENT : static_cast<uint16_t>(DLC_EV_NEGOTIATED);
}

uint16_t d_pn_rsp(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const auto *r = static_cast<const RFC_PARNEG_RSP_T *>(EV(a2)->prim);
    d->frame_size = r->params.frame_size;
    d->cl = r->params.credit_flow;
    d->credits = r->params.credits;
    // Flow control is a property of the whole multiplexer. With pn_done set, PN responses that
    // arrive later no longer change it.
    d->multiplexer->credit_flow = d->cl;
    d->multiplexer->pn_done = 1;
    send_pn(d, 0, d->cl ? 0xE0 : 0);
    d->flags &= static_cast<uint8_t>(~RFC_DLC_PN_RECEIVED);
    return negotiated_unless_pending(d, RFC_DLC_PN_SENT);
}

uint16_t d_pn_rsp_rx(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    RfcPnValues pn{};
    rfc_pn_decode(EV(a2)->values, EV(a2)->value_length, &pn);
    stop_timer(d, RFC_T_PN);
    // The peer may lower the offered frame size but not raise it: after an offer of 127, an answer
    // of 100 is taken, 200 releases the DLC, and 0 keeps 127.
    if (pn.n1 > d->frame_size) {
        return DLC_EV_RELEASE;
    }
    if (pn.n1) {
        d->frame_size = pn.n1;
    }
    // Only the first negotiation on a multiplexer settles credit flow; later DLCs take over the
    // setting whatever their own answer says.
    if (!d->multiplexer->pn_done) {
        d->multiplexer->credit_flow = pn.cl == 0xE0;
        d->multiplexer->pn_done = 1;
    }
    d->cl = d->multiplexer->credit_flow;
    d->credits = pn.k;
    pn_report(d, RFC_PARNEG_CFM);
    d->flags &= static_cast<uint8_t>(~RFC_DLC_PN_SENT);
    return negotiated_unless_pending(d, RFC_DLC_PN_RECEIVED);
}

uint16_t d_accept(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    rfc_send_control_frame(d->multiplexer, d->dlci, RFC_CTL_UA);
    d->multiplexer->pn_done = 1;
    d->flags = static_cast<uint8_t>((d->flags & ~RFC_DLC_WAIT_USER) | RFC_DLC_OPEN);
    // Needed when d_negotiated calls this directly, since the table row of that event leads to
    // state 1. From state 6 the row already gives 7.
    d->state = 7;
    return FSM_NO_EVENT;
}

// Negotiation over; a SABM that came during it still waits for (or already
// has) the user's answer.
uint16_t d_negotiated(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    if (d->flags & RFC_DLC_WAIT_USER) {
        // Replaces state 1 from the table: the peer's SABM has been announced, so the DLC must
        // wait for the user's answer or, if that was given early, open at once.
        d->state = 6;
        if (d->sabm_held) {
            return d_accept(a1, a2);
        }
    }
    return FSM_NO_EVENT;
}

uint16_t d_accept_early(void *a1, void *) {
    // Set when the user accepts while PN is still open. The UA is held back until d_negotiated
    // finds this mark.
    DLC(a1)->sabm_held = 1;
    return FSM_NO_EVENT;
}

// One action serves both directions. Outgoing, the SABM may leave only now that access is granted;
// incoming, this is the first the user hears of the request, and WAIT_USER marks its answer as
// due.
uint16_t d_sec_granted(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    if (d->flags & RFC_DLC_SEC_OUT) {
        d->flags &= static_cast<uint8_t>(~RFC_DLC_SEC_OUT);
        rfc_send_control_frame(d->multiplexer, d->dlci, RFC_CTL_SABM);
        start_timer(d, RFC_T_SABM);
        d->flags |= RFC_DLC_SABM_SENT;
    } else {
        d->flags &= static_cast<uint8_t>(~RFC_DLC_SEC_IN);
        ind(d, RFC_ESTABLISH_IND, 0);
        d->flags |= RFC_DLC_WAIT_USER;
    }
    return FSM_NO_EVENT;
}

// The outgoing side reports a failed establishment, with its own result for status 6. The incoming
// side refuses the peer with DM. The DLC is gone in both cases.
uint16_t d_sec_refused(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    if (d->flags & RFC_DLC_SEC_OUT) {
        ind(d, RFC_ESTABLISH_CFM, EV(a2)->reason == 6 ? 0x40 : 0x16);
    } else {
        rfc_send_control_frame(d->multiplexer, d->dlci, RFC_CTL_DM);
        ind(d, RFC_DLC_RELEASE_IND, RFC_RELEASED_BY_PEER);
    }
    rfc_dlc_free(d);
    return FSM_NO_EVENT;
}

// The user gives up during the outgoing security check. No SABM has been sent, so the peer needs
// no frame, and the late security result finds no matching DLC.
uint16_t d_cancel(void *a1, void *) {
    ind(DLC(a1), RFC_ESTABLISH_CFM, RFC_CANCELLED);
    rfc_dlc_free(DLC(a1));
    return FSM_NO_EVENT;
}

// Once negotiation is over a new request is not sent to the peer; the user gets the values in
// force as an immediate confirmation.
uint16_t d_pn_cfm_now(void *a1, void *) {
    pn_report(DLC(a1), RFC_PARNEG_CFM);
    return FSM_NO_EVENT;
}

// Answers a PN that comes after negotiation with the values in force, without asking the user. Its
// proposal is not stored, so the running link keeps its settings.
uint16_t d_pn_answer(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    send_pn(d, 0, d->multiplexer->credit_flow ? 0xE0 : 0);
    return FSM_NO_EVENT;
}

uint16_t d_ua(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    stop_timer(d, RFC_T_SABM);
    if (d->flags & RFC_DLC_SABM_SENT) {
        ind(d, RFC_ESTABLISH_CFM, RFC_SUCCESS);
    }
    d->multiplexer->pn_done = 1;
    d->flags = static_cast<uint8_t>((d->flags & ~(RFC_DLC_SABM_SENT | RFC_DLC_WAIT_USER)) | RFC_DLC_OPEN);
    // The move from state 5 to 7 comes from DLC_EV_COMPLETE and not from the UA row, so that it
    // can be held back while a PN flag is still set.
    return (d->flags & (RFC_DLC_PN_SENT | RFC_DLC_PN_RECEIVED)) ? FSM_NO_EVENT : static_cast<uint16_t>(DLC_EV_COMPLETE);
}

// Both sides sent SABM at the same time. The peer's is answered with UA and also counts as the
// reply to ours, so the DLC opens without waiting further.
uint16_t d_sabm_cross(void *a1, void *a2) {
    rfc_send_control_frame(DLC(a1)->multiplexer, DLC(a1)->dlci, RFC_CTL_UA);
    return d_ua(a1, a2);
}

uint16_t d_est_failed_dm(void *a1, void *) {
    ind(DLC(a1), RFC_ESTABLISH_CFM, RFC_DM_RECEIVED);
    rfc_dlc_free(DLC(a1));
    return FSM_NO_EVENT;
}

// The user asks to establish a DLC whose incoming request it has not answered yet. Only the new
// attempt fails; the waiting request stays in state 6.
uint16_t d_busy(void *a1, void *) {
    ind(DLC(a1), RFC_ESTABLISH_CFM, RFC_BUSY);
    return FSM_NO_EVENT;
}

// The refusal came from the user, so only the peer is told.
uint16_t d_refuse(void *a1, void *) {
    rfc_send_control_frame(DLC(a1)->multiplexer, DLC(a1)->dlci, RFC_CTL_DM);
    rfc_dlc_free(DLC(a1));
    return FSM_NO_EVENT;
}

// Sends data, credits or both. What is allowed depends on the multiplexer: with credit flow
// credits ride on the frames, without it any credits in a request are an error that releases the
// DLC.
uint16_t d_write(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    RfcEvent *ev = EV(a2);
    const auto *r = static_cast<const RFC_DATAWRITE_REQ_T *>(ev->prim);
    const uint8_t confirm = r->type == RFC_DATASEND_REQ;
    MBLK_T *data = ev->data;
    // The block is now this action's to send or free; clearing the pointer keeps whoever raised
    // the event from freeing it too.
    ev->data = nullptr;
    const uint16_t length = data ? mblk_length(data) : 0;
    if (!length) {
        mblk_free_chain(data);
        data = nullptr;
    }
    if (length > d->frame_size) {
        // Refused, and said so: a sender waits for its confirmation.
        mblk_free_chain(data);
        if (confirm) {
            ind(d, RFC_DATAWRITE_CFM, RFC_FRAME_TOO_LONG);
        }
        return FSM_NO_EVENT;
    }
    // At most 255 credits go into one frame, so a request for 300 grants 255.
    const int credits = ev->credits > 255 ? 255 : ev->credits;
    if (d->multiplexer->credit_flow) {
        if (!length) {
            if (credits) {
                rfc_send_uih(d, nullptr, credits, 0, 1);  // ahead of queued data
            }
            return FSM_NO_EVENT;
        }
        // Zero credits becomes -1, which tells rfc_send_uih to leave the credit field out.
        rfc_send_uih(d, data, credits ? credits : -1, confirm, 0);
        return FSM_NO_EVENT;
    }
    if (credits) {
        mblk_free_chain(data);
        ind(d, RFC_DLC_RELEASE_IND, RFC_CREDIT_ERROR);
        return DLC_EV_RELEASE;
    }
    if (length) {
        rfc_send_uih(d, data, -1, confirm, 0);
    }
    return FSM_NO_EVENT;
}

uint16_t d_msc_send(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const auto *r = static_cast<const RFC_CONTROL_REQ_T *>(EV(a2)->prim);
    uint8_t signals = r->signals;
    // With credit flow the FC bit has no role, so it is removed here and likewise from received
    // MSC commands.
    if (d->multiplexer->credit_flow) {
        signals = static_cast<uint8_t>(signals & ~kPrimFc);
    }
    // The break byte is the length shifted over the extension bit, so 3 gives 0x07. It is sent
    // only for a nonzero length, which makes the command three values long instead of two.
    const uint8_t v[3] = {rfc_dlci_byte(d->dlci), prim_to_v24(signals),
                          static_cast<uint8_t>(r->break_length << 1 | 1)};
    rfc_send_command(d->multiplexer, RFC_CMD_MSC, 1, v, r->break_length ? 3 : 2);
    start_timer(d, RFC_T_MSC);
    ++d->msc_pending;
    return FSM_NO_EVENT;
}

uint16_t d_rls_send(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const auto *r = static_cast<const RFC_LINESTATUS_REQ_T *>(EV(a2)->prim);
    // The error flag goes in bit 0 and the type in bits 1-3: flag 1 with type 4 gives 0x09.
    const uint8_t v[2] = {rfc_dlci_byte(d->dlci),
                          static_cast<uint8_t>((r->error_flag & 1) | (r->error_type & 7) << 1)};
    rfc_send_command(d->multiplexer, RFC_CMD_RLS, 1, v, 2);
    start_timer(d, RFC_T_RLS);
    return FSM_NO_EVENT;
}

uint16_t d_data(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    RfcEvent *ev = EV(a2);
    // For received data, cr tells whether the frame had a credit field, so that a grant of 0
    // differs from none. Such a field without credit flow breaks the agreement and releases the
    // DLC.
    const uint8_t has_credits = ev->cr;
    if (has_credits && !d->multiplexer->credit_flow) {
        ind(d, RFC_DLC_RELEASE_IND, RFC_CREDIT_ERROR);
        return DLC_EV_RELEASE;
    }
    auto *p = static_cast<RFC_DATAREAD_IND_T *>(rfc_up_alloc(RFC_DATAREAD_IND, sizeof(RFC_DATAREAD_IND_T)));
    p->mux = mux_id(d);
    p->server_channel = d->server_channel;
    p->credits = has_credits ? ev->credits : 0;
    // Covers the first block only; the interface task measures the whole chain when it flattens
    // the data.
    p->length = ev->data ? ev->data->length : 0;
    p->data = ev->data;
    // The indication owns the chain from here on.
    ev->data = nullptr;
    rfc_up_post(d->owner_queue, p);
    return FSM_NO_EVENT;
}

// Takes the peer's modem signals, answers with the same signals and passes them to the user. It
// needs at least two values, the DLCI and the signals; a third one is the break length.
uint16_t d_msc_cmd(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const RfcEvent *ev = EV(a2);
    uint8_t signals = v24_to_prim(ev->values[1]);
    if (d->multiplexer->credit_flow) {
        signals = static_cast<uint8_t>(signals & ~kPrimFc);
    }
    // Nonzero if the peer had stopped us before this command. It is read before the update so that
    // the change from stopped to running can be seen below.
    const uint8_t was_off = d->remote_fc != 0;
    d->remote_fc = (signals & kPrimFc) ? 1 : 0;
    const uint8_t brk = ev->value_length == 3 ? static_cast<uint8_t>(ev->values[2] >> 1) : 0;
    // The answer repeats the signals after the FC bit was filtered; a break byte of 0x07 is read
    // as 3 and returns as 0x07.
    const uint8_t v[3] = {rfc_dlci_byte(d->dlci), prim_to_v24(signals), static_cast<uint8_t>(brk << 1 | 1)};
    rfc_send_command(d->multiplexer, RFC_CMD_MSC, 0, v, ev->value_length == 3 ? 3 : 2);
    auto *p = static_cast<RFC_SIGNAL_IND_T *>(rfc_up_alloc(RFC_CONTROL_IND, sizeof(RFC_SIGNAL_IND_T)));
    p->mux = mux_id(d);
    p->server_channel = d->server_channel;
    p->value1 = signals;
    p->value2 = brk;
    rfc_up_post(d->owner_queue, p);
    if (was_off && !d->remote_fc) {
        rfc_tx_run(d->multiplexer);  // its queued frames may go again
    }
    return FSM_NO_EVENT;
}

uint16_t d_msc_rsp(void *a1, void *) {
    RfcDlc *d = DLC(a1);
    // The timer stops only when every open MSC has been answered; a response nobody waited for
    // changes nothing.
    if (d->msc_pending && --d->msc_pending == 0) {
        stop_timer(d, RFC_T_MSC);
    }
    return FSM_NO_EVENT;
}

uint16_t d_rls_cmd(void *a1, void *a2) {
    RfcDlc *d = DLC(a1);
    const uint8_t status = EV(a2)->values[1];
    auto *p = static_cast<RFC_SIGNAL_IND_T *>(rfc_up_alloc(RFC_LINESTATUS_IND, sizeof(RFC_SIGNAL_IND_T)));
    p->mux = mux_id(d);
    p->server_channel = d->server_channel;
    p->value1 = status & 1;
    p->value2 = (status >> 1) & 7;
    rfc_up_post(d->owner_queue, p);
    // The status byte goes back unchanged, while the user gets it split: 0x09 is flag 1 and type
    // 4.
    const uint8_t v[2] = {rfc_dlci_byte(d->dlci), status};
    rfc_send_command(d->multiplexer, RFC_CMD_RLS, 0, v, 2);
    return FSM_NO_EVENT;
}

// The peer's DISC crossed ours. It gets its UA, but the DLC stays until our own DISC is answered.
uint16_t d_ua_in_disc(void *a1, void *) {
    rfc_send_control_frame(DLC(a1)->multiplexer, DLC(a1)->dlci, RFC_CTL_UA);
    return FSM_NO_EVENT;
}

uint16_t d_released(void *a1, void *) {
    ind(DLC(a1), RFC_DLC_RELEASE_IND, 0);
    rfc_dlc_free(DLC(a1));
    return FSM_NO_EVENT;
}

// These values index kActions, so both lists must keep the same order; nothing checks this at
// compile time.
enum : uint8_t {
    D_SEND_PN, D_TAKE_PN, D_SEND_RPN, D_TAKE_RPN, D_SEC_OUT, D_SEC_IN, D_DISC, D_DM, D_DISC_START, D_MUX_TIMEOUT,
    D_RELEASE_DM, D_PN_RSP, D_PN_RSP_RX, D_NEGOTIATED, D_ACCEPT_EARLY, D_SEC_GRANTED, D_SEC_REFUSED, D_CANCEL,
    D_PN_CFM_NOW, D_PN_ANSWER, D_UA, D_SABM_CROSS, D_EST_FAILED_DM, D_BUSY, D_ACCEPT, D_REFUSE, D_WRITE,
    D_MSC_SEND, D_RLS_SEND, D_DATA, D_MSC_CMD, D_MSC_RSP, D_RLS_CMD, D_UA_IN_DISC, D_RELEASED, D_RPN_RSP,
    D_RPN_RSP_RX,
};

constexpr FsmAction kActions[] = {
    d_send_pn, d_take_pn, d_send_rpn, d_take_rpn, d_sec_out, d_sec_in, d_disc, d_dm, d_disc_start, d_mux_timeout,
    d_release_dm, d_pn_rsp, d_pn_rsp_rx, d_negotiated, d_accept_early, d_sec_granted, d_sec_refused, d_cancel,
    d_pn_cfm_now, d_pn_answer, d_ua, d_sabm_cross, d_est_failed_dm, d_busy, d_accept, d_refuse, d_write,
    d_msc_send, d_rls_send, d_data, d_msc_cmd, d_msc_rsp, d_rls_cmd, d_ua_in_disc, d_released, d_rpn_rsp,
    d_rpn_rsp_rx,
};

// In a row, this means that the event is accepted in that state without running an action.
constexpr uint8_t N = FSM_NO_ACTION;
// Port negotiation is handled alike in the states that allow it and leaves the state unchanged.
// Each use adds four rows to its state's count.
#define PORT_ROWS(s) {DLC_EV_RPN_REQ, D_SEND_RPN, s}, {DLC_EV_RPN_CMD, D_TAKE_RPN, s}, \
    {DLC_EV_RPN_RSP, D_RPN_RSP, s}, {DLC_EV_RPN_RSP_RX, D_RPN_RSP_RX, s}

// Rows give event, action and next state, grouped by state in ascending order. A next state of 0
// mostly goes with an action that frees the DLC. Some events, such as DLC_EV_NEGOTIATED and
// DLC_EV_COMPLETE, are returned by actions and not raised from outside.
constexpr FsmTransition kTransitions[] = {
    // 0 idle
    {DLC_EV_PN_REQ, D_SEND_PN, 2}, {DLC_EV_PN_CMD, D_TAKE_PN, 2}, {DLC_EV_RPN_REQ, D_SEND_RPN, 2},
    {DLC_EV_RPN_CMD, D_TAKE_RPN, 2}, {DLC_EV_ESTABLISH, D_SEC_OUT, 3}, {DLC_EV_SABM, D_SEC_IN, 4},
    {DLC_EV_DISC, D_DISC, 0}, {DLC_EV_DM, D_DM, 0},
    // 1 negotiated
    PORT_ROWS(1), {DLC_EV_ESTABLISH, D_SEC_OUT, 3}, {DLC_EV_SABM, D_SEC_IN, 4}, {DLC_EV_DISC, D_DISC, 0},
    {DLC_EV_DM, D_DM, 0}, {DLC_EV_RELEASE, D_DISC_START, 8}, {DLC_EV_PN_RSP, N, 1}, {DLC_EV_WRITE, N, 1},
    {DLC_EV_CONTROL, N, 1}, {DLC_EV_LINESTATUS, N, 1}, {DLC_EV_RSP_TIMEOUT, D_MUX_TIMEOUT, 1},
    {DLC_EV_SABM_TIMEOUT, D_MUX_TIMEOUT, 1},
    // 2 negotiating
    {DLC_EV_PN_REQ, D_SEND_PN, 2}, {DLC_EV_PN_CMD, D_TAKE_PN, 2}, PORT_ROWS(2), {DLC_EV_ESTABLISH, N, 2},
    {DLC_EV_WRITE, N, 2}, {DLC_EV_CONTROL, N, 2}, {DLC_EV_LINESTATUS, N, 2}, {DLC_EV_SABM, D_SEC_IN, 2},
    {DLC_EV_DISC, D_DISC, 0}, {DLC_EV_DM, D_DM, 0}, {DLC_EV_RELEASE, D_RELEASE_DM, 0},
    {DLC_EV_PN_RSP, D_PN_RSP, 2}, {DLC_EV_RSP_TIMEOUT, D_MUX_TIMEOUT, 2},
    {DLC_EV_SABM_TIMEOUT, D_MUX_TIMEOUT, 2}, {DLC_EV_PN_RSP_RX, D_PN_RSP_RX, 2},
    {DLC_EV_NEGOTIATED, D_NEGOTIATED, 1}, {DLC_EV_SEC_OK, D_SEC_GRANTED, 2},
    {DLC_EV_SEC_REFUSED, D_SEC_REFUSED, 0}, {DLC_EV_ACCEPT, D_ACCEPT_EARLY, 2}, {DLC_EV_REFUSE, D_REFUSE, 0},
    // 3 outgoing security check
    {DLC_EV_DM, D_DM, 0}, {DLC_EV_RELEASE, D_CANCEL, 0}, {DLC_EV_SEC_OK, D_SEC_GRANTED, 5},
    {DLC_EV_SEC_REFUSED, D_SEC_REFUSED, 0},
    // 4 incoming security check
    {DLC_EV_DISC, D_DISC, 0}, {DLC_EV_DM, D_DM, 0}, {DLC_EV_SEC_OK, D_SEC_GRANTED, 6},
    {DLC_EV_SEC_REFUSED, D_SEC_REFUSED, 0},
    // 5 waiting for UA
    {DLC_EV_PN_REQ, D_PN_CFM_NOW, 5}, {DLC_EV_PN_CMD, D_PN_ANSWER, 5}, PORT_ROWS(5), {DLC_EV_ESTABLISH, N, 5},
    {DLC_EV_PN_RSP, N, 5}, {DLC_EV_WRITE, N, 5}, {DLC_EV_CONTROL, N, 5}, {DLC_EV_LINESTATUS, N, 5},
    {DLC_EV_SABM, D_SABM_CROSS, 5}, {DLC_EV_DISC, D_DISC, 0}, {DLC_EV_DM, D_DM, 0},
    {DLC_EV_RELEASE, D_DISC_START, 8}, {DLC_EV_RSP_TIMEOUT, D_MUX_TIMEOUT, 5},
    {DLC_EV_SABM_TIMEOUT, D_MUX_TIMEOUT, 5}, {DLC_EV_UA, D_UA, 5}, {DLC_EV_DM_WAIT_UA, D_EST_FAILED_DM, 0},
    {DLC_EV_COMPLETE, N, 7},
    // 6 waiting for the user's answer
    {DLC_EV_PN_REQ, D_PN_CFM_NOW, 6}, {DLC_EV_PN_CMD, D_PN_ANSWER, 6}, PORT_ROWS(6),
    {DLC_EV_ESTABLISH, D_BUSY, 6}, {DLC_EV_DISC, D_DISC, 0}, {DLC_EV_DM, D_DM, 0},
    {DLC_EV_RELEASE, D_RELEASE_DM, 0}, {DLC_EV_PN_RSP, N, 6}, {DLC_EV_WRITE, N, 6}, {DLC_EV_CONTROL, N, 6},
    {DLC_EV_LINESTATUS, N, 6}, {DLC_EV_RSP_TIMEOUT, D_MUX_TIMEOUT, 6}, {DLC_EV_SABM_TIMEOUT, D_MUX_TIMEOUT, 6},
    {DLC_EV_ACCEPT, D_ACCEPT, 7}, {DLC_EV_REFUSE, D_REFUSE, 0},
    // 7 open
    {DLC_EV_PN_REQ, D_PN_CFM_NOW, 7}, {DLC_EV_PN_CMD, D_PN_ANSWER, 7}, PORT_ROWS(7), {DLC_EV_ESTABLISH, N, 7},
    {DLC_EV_PN_RSP, N, 7}, {DLC_EV_ACCEPT, N, 7}, {DLC_EV_REFUSE, N, 7}, {DLC_EV_DISC, D_DISC, 0},
    {DLC_EV_DM, D_DM, 0}, {DLC_EV_RELEASE, D_DISC_START, 8}, {DLC_EV_WRITE, D_WRITE, 7},
    {DLC_EV_CONTROL, D_MSC_SEND, 7}, {DLC_EV_LINESTATUS, D_RLS_SEND, 7}, {DLC_EV_RSP_TIMEOUT, D_MUX_TIMEOUT, 7},
    {DLC_EV_SABM_TIMEOUT, D_MUX_TIMEOUT, 7}, {DLC_EV_DATA, D_DATA, 7}, {DLC_EV_MSC_CMD, D_MSC_CMD, 7},
    {DLC_EV_MSC_RSP, D_MSC_RSP, 7}, {DLC_EV_RLS_CMD, D_RLS_CMD, 7},
    // 8 disconnecting
    {DLC_EV_DISC, D_UA_IN_DISC, 8}, {DLC_EV_DM, D_DM, 0}, {DLC_EV_WRITE, N, 8},
    {DLC_EV_SABM_TIMEOUT, D_MUX_TIMEOUT, 8}, {DLC_EV_DATA, D_DATA, 8}, {DLC_EV_UA_DISC, D_RELEASED, 0},
};

// Rows per state, by which the flat table is cut up. State 1 has the four PORT_ROWS and eleven
// others, hence 15. A row added above must raise the count of its own state.
constexpr uint8_t kStateCounts[9] = {8, 15, 23, 4, 4, 20, 18, 22, 6};

constexpr auto kStates = fsm_states(kTransitions, kStateCounts);
// Compares only the total, with the counts written out again, so both lists have to be changed
// together.
static_assert(8 + 15 + 23 + 4 + 4 + 20 + 18 + 22 + 6 == sizeof kTransitions / sizeof kTransitions[0],
              "state row counts cover the table");
const FsmDefinition kDlcMachine = {kStates.p, kActions};

} // namespace

// Actions may free d or set d->state themselves, so the table's next state has to be stored before
// the action runs, and callers must not rely on d afterwards.
void rfc_dlc_event(RfcDlc *d, uint8_t event, RfcEvent *ev) {
    fsm_run(&kDlcMachine, &d->state, event, d, ev);
}

void rfc_dlc_ind(RfcDlc *d, uint16_t type, uint8_t result) {
    auto *p = static_cast<RFC_DLC_IND_T *>(rfc_up_alloc(type, sizeof(RFC_DLC_IND_T)));
    p->mux = d->multiplexer->mux_id;
    p->server_channel = d->server_channel;
    p->result = result;
    rfc_up_post(d->owner_queue, p);
}

RfcDlc *rfc_dlc_by_channel(RfcMux *m, uint8_t server_channel) {
    for (RfcDlc *d = m->dlcs; d; d = d->next) {
        if (d->server_channel == server_channel) {
            return d;
        }
    }
    return nullptr;
}

RfcDlc *rfc_dlc_by_dlci(RfcMux *m, uint8_t dlci) {
    for (RfcDlc *d = m->dlcs; d; d = d->next) {
        if (d->dlci == dlci) {
            return d;
        }
    }
    return nullptr;
}

RfcDlc *rfc_dlc_create(RfcMux *m, uint8_t server_channel, uint8_t dlci) {
    const QueueId owner = rfc_channel_owner(server_channel);
    // A DLC needs a registered server channel, and its DLCI must be 2 or more, because DLCI 0 is
    // the control channel.
    if (m->dlc_count >= RFC_MAX_DLCS || owner == SCHED_INVALID_QUEUE || dlci < 2 || dlci > RFC_MAX_DLCI) {
        return nullptr;
    }
    auto *d = static_cast<RfcDlc *>(sched_zalloc(sizeof(RfcDlc)));
    d->server_channel = server_channel;
    d->dlci = dlci;
    d->multiplexer = m;
    d->owner_queue = owner;
    // Until PN settles a size the DLC uses at most 127 bytes: a limit of 667 starts at 127, a
    // limit of 64 at 64.
    d->frame_size = m->max_frame < 127 ? m->max_frame : 127;
    d->cl = m->credit_flow;
    RfcDlc **link = &m->dlcs;
    while (*link) {
        link = &(*link)->next;
    }
    *link = d;
    ++m->dlc_count;
    return d;
}

// Cancels the timers, drops queued frames and unlinks the DLC before freeing it. The caller must
// have finished with d, including any indication or frame built from it.
void rfc_dlc_free(RfcDlc *d) {
    RfcMux *m = d->multiplexer;
    stop_timers(d);
    rfc_tx_drop(&d->frames);
    RfcDlc *before = nullptr;
    for (RfcDlc **link = &m->dlcs; *link; link = &(*link)->next) {
        if (*link == d) {
            *link = d->next;
            break;
        }
        before = *link;
    }
    // The transmitter keeps pointers into this list. The cursor steps back to the DLC before this
    // one, or to null if it was the first, so it does not point at freed memory.
    if (m->tx_cursor == d) {
        m->tx_cursor = before;
    }
    if (m->tx_current == d) {
        m->tx_current = nullptr;
    }
    --m->dlc_count;
    pfree(d);
}

void rfc_dlc_security_result(const BdAddr *addr, uint32_t security_id, uint8_t status) {
    for (RfcMux *m = rfc_state.muxes; m; m = m->next) {
        if (m->freed || !cmnBdAddrEq(&m->addr, addr)) {
            continue;
        }
        for (RfcDlc *d = m->dlcs; d; d = d->next) {
            // The flags matter as well as the id: a DLC that never asked has id 0, and one already
            // answered keeps its old id.
            if (d->security_id == security_id && (d->flags & (RFC_DLC_SEC_IN | RFC_DLC_SEC_OUT))) {
                RfcEvent ev{};
                ev.reason = status;
                rfc_dlc_event(d, status == 0 ? DLC_EV_SEC_OK : DLC_EV_SEC_REFUSED, &ev);
                // The event may have freed d, so the loop must not go on to read its next pointer.
                return;
            }
        }
    }
}
