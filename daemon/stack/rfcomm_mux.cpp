// RFCOMM multiplexers: the tasks, the server-channel registry, the
// multiplexer machine on its L2CAP channel and its configuration.
#include <android/log.h>
#include <string.h>

#include "dm_lib.h"
#include "fsm.h"
#include "l2ca_lib.h"
#include "rfcomm_core.h"
#include "rfcomm_frame.h"
#include "stack_util.h"
#include "tasks.h"

// Runs RFCOMM multiplexer sessions over L2CAP. Queue handlers fetch a message, turn it into an
// event and feed it to a table-driven state machine, whose actions send frames, configure the
// L2CAP channel, create DLCs and post reports to user queues. The mux list, the server-channel
// table and the default user queue live in this one object. An action that ends a session just
// marks its mux as freed; the memory goes when the outermost event has returned, so callers
// further up the stack can still read it.
RfcState rfc_state;

namespace {

// Indexed by baud code, so code 5 stands for 4800 and the other way round in code_of_rate.
constexpr uint32_t kTokenRates[9] = {300, 600, 900, 1200, 2400, 4800, 7200, 14400, 28800};
// Smallest frame size taken from the user or the peer. With the five bytes added for framing it
// corresponds to an MTU of 28.
constexpr uint16_t kMinFrame = 23;
constexpr uint16_t kMaxFrame = 32767;
// Lower bound for the MTU a responder requests, applied in a_start_rsp2.
constexpr uint16_t kMinMtu = 48;

int nesting = 0;  // events raised from inside events: muxes are freed at the outermost

// A code outside the table gives 0. That rate is not in the table either, so code_of_rate maps it
// back to RFC_NO_BAUD.
uint32_t token_rate(uint8_t code) { return code <= 8 ? kTokenRates[code] : 0; }

uint8_t code_of_rate(uint32_t rate) {
    for (uint8_t c = 0; c < 9; ++c) {
        if (kTokenRates[c] == rate) {
            return c;
        }
    }
    return RFC_NO_BAUD;
}

// All ones in latency and delay variation is the L2CAP way of saying that there is no preference.
void flow_spec(L2capFlowSpec *f, uint8_t code) {
    f->service_type = 1;
    f->token_rate = token_rate(code);
    f->token_bucket = 0;
    f->peak_bandwidth = 0;
    f->latency = 0xFFFFFFFFu;
    f->delay_variation = 0xFFFFFFFFu;
}

RfcEvent *ev_or(RfcEvent *ev, RfcEvent *fallback) { return ev ? ev : fallback; }

// Zeroing the id makes a second cancel harmless, and a_test_rsp reads a zero test_timer as "no
// test outstanding".
void cancel(TimerId *t) {
    if (*t) {
        sched_timer_cancel(*t, nullptr, nullptr);
        *t = 0;
    }
}

// The callback gets the mux id and not a pointer, so a timer whose mux has gone finds nothing. The
// event to raise travels in the pointer argument.
void mux_timer_fired(uint16_t mux_id, void *which) {
    RfcMux *m = rfc_mux_by_id(static_cast<uint8_t>(mux_id));
    if (!m) {
        return;
    }
    const uintptr_t w = reinterpret_cast<uintptr_t>(which);
    RfcEvent ev{};
    // The id of the expired timer is cleared before the event runs, so that an action does not
    // cancel a timer that has already fired. The test timer has its own slot because a test can
    // overlap other waits.
    if (w == MUX_EV_TEST_TIMEOUT) {
        m->test_timer = 0;
    } else {
        m->timer = 0;
    }
    rfc_mux_event(m, static_cast<uint8_t>(w), &ev);
}

// Starting a timer replaces the one already in the slot, so a slot holds at most one running
// timer.
void start_timer(RfcMux *m, TimerId *t, uint32_t us, uint8_t event) {
    cancel(t);
    *t = sched_timer_add(us, mux_timer_fired, m->mux_id, reinterpret_cast<void *>(static_cast<uintptr_t>(event)));
}

// Gives the new mux the lowest free id and keeps the list sorted by id. With ids 1, 2 and 4
// present the walk stops at the link to 4, so the new mux gets 3 and goes in before it. Returns
// null once RFC_MAX_MUXES exist; muxes marked freed but not yet swept still count.
RfcMux *mux_create(const BdAddr *addr) {
    if (rfc_state.mux_count >= RFC_MAX_MUXES) {
        return nullptr;
    }
    uint8_t id = 1;
    RfcMux **link = &rfc_state.muxes;
    while (*link && (*link)->mux_id == id) {
        ++id;
        link = &(*link)->next;
    }
    auto *m = static_cast<RfcMux *>(sched_zalloc(sizeof(RfcMux)));
    m->mux_id = id;
    m->next = *link;
    *link = m;
    m->addr = *addr;
    m->user_queue = rfc_state.user_queue;
    m->baud_code = RFC_NO_BAUD;
    m->peer_baud_code = RFC_NO_BAUD;
    m->max_frame = RFC_DEFAULT_MAX_FRAME;
    m->peer_max_frame = RFC_DEFAULT_PEER_FRAME;
    ++rfc_state.mux_count;
    return m;
}

// Frees at once, so it must not run while an event for this mux is on the stack; actions use
// free_mux instead.
void mux_destroy(RfcMux *m) {
    for (RfcMux **link = &rfc_state.muxes; *link; link = &(*link)->next) {
        if (*link == m) {
            *link = m->next;
            break;
        }
    }
    // The loop ends only because rfc_dlc_free takes the DLC off this list.
    while (m->dlcs) {
        rfc_dlc_free(m->dlcs);
    }
    // Both timers must be stopped before the id can be given to another mux, or an old timeout
    // would reach the new one.
    cancel(&m->timer);
    cancel(&m->test_timer);
    rfc_tx_drop(&m->control);
    --rfc_state.mux_count;
    pfree(m);
}

void sweep_freed() {
    RfcMux *m = rfc_state.muxes;
    while (m) {
        // The next pointer is read first because mux_destroy releases m.
        RfcMux *next = m->next;
        if (m->freed) {
            mux_destroy(m);
        }
        m = next;
    }
}

RfcMux *mux_by_addr(const BdAddr *addr) {
    for (RfcMux *m = rfc_state.muxes; m; m = m->next) {
        // Skipping freed muxes lets a new session to the same device start while the old one waits
        // for the sweep.
        if (!m->freed && cmnBdAddrEq(&m->addr, addr)) {
            return m;
        }
    }
    return nullptr;
}

// ---- upstream reports ----

void start_cfm(RfcMux *m, QueueId q, uint8_t result) {
    auto *p = static_cast<RFC_START_CFM_T *>(rfc_up_alloc(RFC_START_CFM, sizeof(RFC_START_CFM_T)));
    p->bd_addr = m->addr;
    // The id is reported only while the session is up or still on its way. Other results carry
    // 0xFF even if the mux lives on, as with RFC_WRONG_STATE or RFC_BUSY.
    p->mux = result == RFC_SUCCESS || result == RFC_MUX_OPEN || result == RFC_PENDING ? m->mux_id : 0xFF;
    p->result = result;
    p->baud_code = result == RFC_SUCCESS || result == RFC_MUX_OPEN ? m->baud_code : RFC_NO_BAUD;
    p->frame_size = result == RFC_SUCCESS || result == RFC_MUX_OPEN ? m->max_frame : 0;
    rfc_up_post(q, p);
}

void start_ind(RfcMux *m, uint8_t baud, uint16_t frame) {
    auto *p = static_cast<RFC_START_IND_T *>(rfc_up_alloc(RFC_START_IND, sizeof(RFC_START_IND_T)));
    p->bd_addr = m->addr;
    p->mux = m->mux_id;
    p->baud_code = baud;
    p->frame_size = frame;
    rfc_up_post(m->user_queue, p);
}

void start_complete(RfcMux *m, uint8_t result) {
    auto *p = static_cast<RFC_START_COMPLETE_IND_T *>(
        rfc_up_alloc(RFC_START_COMPLETE_IND, sizeof(RFC_START_COMPLETE_IND_T)));
    p->mux = m->mux_id;
    p->result = result;
    // A non-zero result means there is no agreed baud code or frame size to report.
    p->baud_code = result ? RFC_NO_BAUD : m->baud_code;
    p->frame_size = result ? 0 : m->max_frame;
    rfc_up_post(m->user_queue, p);
}

// The initiator's outcome is a start confirmation, the responder's a
// completion indication.
void start_outcome(RfcMux *m, uint8_t result) {
    if (m->initiator) {
        start_cfm(m, m->user_queue, result);
    } else {
        start_complete(m, result);
    }
}

void release_ind(RfcMux *m, uint8_t reason) {
    auto *p = static_cast<RFC_MUX_IND_T *>(rfc_up_alloc(RFC_RELEASE_IND, sizeof(RFC_MUX_IND_T)));
    p->mux = m->mux_id;
    p->reason = reason;
    rfc_up_post(m->user_queue, p);
}

// Takes plain ids and not a mux pointer, so it can also answer requests that name an unknown mux.
void dlc_result_to(QueueId q, uint16_t type, uint8_t mux, uint8_t channel, uint8_t result) {
    auto *p = static_cast<RFC_DLC_IND_T *>(rfc_up_alloc(type, sizeof(RFC_DLC_IND_T)));
    p->mux = mux;
    p->server_channel = channel;
    p->result = result;
    rfc_up_post(q, p);
}

void free_mux(RfcMux *m) {
    // From here on the lookups skip this mux and rfc_mux_event drops its events, while the running
    // action may still use it. sweep_freed does the rest.
    m->freed = 1;
}

void every_dlc(RfcMux *m, uint8_t event, uint8_t reason) {
    RfcDlc *d = m->dlcs;
    while (d) {
        // The event may free the DLC, so the successor is saved first. The event record is fresh
        // for each DLC, so changes made by one do not reach the next.
        RfcDlc *next = d->next;
        RfcEvent ev{};
        ev.reason = reason;
        rfc_dlc_event(d, event, &ev);
        d = next;
    }
}

void send_config_req(RfcMux *m, uint16_t mtu) {
    L2capFlowSpec f{};
    uint16_t mask = L2CA_OPTION_MTU | L2CA_OPTION_FLUSH;
    // QoS is offered only when a baud code is set; otherwise the request carries just the MTU and
    // flush options.
    if (m->baud_code != RFC_NO_BAUD) {
        flow_spec(&f, m->baud_code);
        mask |= L2CA_OPTION_QOS;
    }
    l2ca_config_req(m->l2cap_cid, mask, mtu, &f, L2CA_NO_FLUSH_MS, 0);
}

// Answers the request whose identifier is in m->l2cap_id, so that field must be set before the
// call.
void config_rsp(RfcMux *m, uint16_t result, uint8_t with_mtu, uint16_t mtu, uint8_t with_qos, uint8_t code) {
    uint8_t options[L2CA_OPTIONS_MAX];
    L2capFlowSpec f{};
    flow_spec(&f, code);
    const uint16_t present = (with_mtu ? L2CA_OPTION_MTU : 0) | (with_qos ? L2CA_OPTION_QOS : 0);
    const uint16_t n = l2ca_build_config_options(options, present, mtu, &f, 0);
    // The options are built in a local buffer and handed over in an allocated block, since the
    // local one ends with this function. No options means a null pointer.
    uint8_t *copy = n ? static_cast<uint8_t *>(sched_alloc(n)) : nullptr;
    if (n) {
        memcpy(copy, options, n);
    }
    l2ca_config_rsp(m->l2cap_cid, m->l2cap_id, n, copy, result, 0);
}

// Each direction is configured separately: local_cfg_done says the peer accepted our request,
// remote_cfg_done that we accepted the peer's. Whichever finishes second raises the event, and the
// role decides whether the mux sends SABM (state 4) or waits for it (state 5).
uint16_t both_configured(RfcMux *m) {
    if (m->local_cfg_done && m->remote_cfg_done) {
        return m->initiator ? MUX_EV_DONE_INITIATOR : MUX_EV_DONE_RESPONDER;
    }
    return FSM_NO_EVENT;
}

uint16_t min16(uint16_t a, uint16_t b) { return a < b ? a : b; }

// ---- actions ----

#define MUX(arg) static_cast<RfcMux *>(arg)
#define EV(arg) static_cast<RfcEvent *>(arg)

uint16_t a_open(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *r = static_cast<const RFC_START_REQ_T *>(EV(a2)->prim);
    // RFC_USER_QUEUE in a request means the queue registered with RFC_INIT_REQ.
    m->user_queue = r->queue == RFC_USER_QUEUE ? rfc_state.user_queue : r->queue;
    m->baud_code = r->baud_code;
    m->max_frame = r->max_frame;
    m->initiator = 1;
    // The baud code and frame size are stored first because a_connected builds the configuration
    // request from them.
    l2ca_connect_req(&m->addr, RFC_PSM, r->remote_psm);
    return FSM_NO_EVENT;
}

// Only asks the user; the connect response follows from a_start_rsp or a_refuse_incoming, which
// need the identifier and cid kept here. Rate and frame size are not known yet, so a second
// RFC_START_IND with the peer's values comes later from a_config_ind.
uint16_t a_incoming(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *ind = static_cast<const L2CA_CONNECT_IND_T *>(EV(a2)->prim);
    m->l2cap_id = static_cast<uint8_t>(ind->identifier);
    m->l2cap_cid = ind->cid;
    m->initiator = 0;
    start_ind(m, RFC_NO_BAUD, 0);
    return FSM_NO_EVENT;
}

uint16_t a_write_cfm(void *a1, void *) {
    RfcMux *m = MUX(a1);
    // tx_current names the DLC whose data was being written. It is cleared before the next
    // transmission starts, and when it is null there is no one to confirm to.
    if (RfcDlc *d = m->tx_current) {
        m->tx_current = nullptr;
        dlc_result_to(d->owner_queue, RFC_DATAWRITE_CFM, m->mux_id, d->server_channel, 0);
    }
    rfc_tx_run(m);
    return FSM_NO_EVENT;
}

void answer_disconnect(RfcEvent *ev) {
    const auto *ind = static_cast<const L2CA_DISCONNECT_IND_T *>(ev->prim);
    // The event can arrive with no primitive, or with a configuration confirmation when
    // a_open_cfg_failed raised it, so the type is checked before the identifier and cid are used.
    if (ind && ind->type == L2CA_DISCONNECT_IND && ind->identifier) {
        l2ca_disconnect_rsp(ind->identifier, ind->cid);
    }
}

uint16_t a_gone(void *a1, void *a2) {
    answer_disconnect(EV(a2));
    free_mux(MUX(a1));
    return FSM_NO_EVENT;
}

uint16_t a_close_free(void *a1, void *) {
    RfcMux *m = MUX(a1);
    cancel(&m->timer);
    cancel(&m->test_timer);
    // The cid is zero if the peer has already disconnected or no channel was set up, and then
    // there is nothing to close.
    if (m->l2cap_cid) {
        l2ca_disconnect_req(m->l2cap_cid);
    }
    free_mux(m);
    return FSM_NO_EVENT;
}

// Handles the peer's DISC while the mux is in state 0, for example after our own release. The
// channel stays up for RFC_GUARD_US after the UA, and MUX_EV_GUARD then runs a_close_free.
uint16_t a_disc_closed(void *a1, void *) {
    RfcMux *m = MUX(a1);
    rfc_send_control_frame(m, 0, RFC_CTL_UA);
    release_ind(m, RFC_RELEASED_BY_PEER);
    start_timer(m, &m->timer, RFC_GUARD_US, MUX_EV_GUARD);
    return FSM_NO_EVENT;
}

// Answers a request that the current state cannot serve. The primitive's own type picks the
// failure message, because one action covers several events. A start response or a test request
// falls through without a report.
uint16_t a_refuse(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const void *prim = EV(a2)->prim;
    if (!prim) {
        return FSM_NO_EVENT;
    }
    const uint16_t type = *static_cast<const uint16_t *>(prim);
    if (type == RFC_START_REQ) {
        const auto *r = static_cast<const RFC_START_REQ_T *>(prim);
        start_cfm(m, r->queue == RFC_USER_QUEUE ? rfc_state.user_queue : r->queue, RFC_WRONG_STATE);
    } else if (type == RFC_ESTABLISH_REQ) {
        const auto *r = static_cast<const RFC_ESTABLISH_REQ_T *>(prim);
        dlc_result_to(rfc_channel_owner(r->server_channel), RFC_ESTABLISH_CFM, m->mux_id, r->server_channel,
                      RFC_WRONG_STATE);
    } else if (type == RFC_PARNEG_REQ || type == RFC_PORTNEG_REQ) {
        // Port negotiation requests share the leading fields with parameter negotiation, so one
        // cast serves both.
        const auto *r = static_cast<const RFC_PARNEG_REQ_T *>(prim);
        dlc_result_to(rfc_channel_owner(r->server_channel), RFC_DLC_RELEASE_IND, m->mux_id, r->server_channel,
                      RFC_WRONG_STATE);
    }
    return FSM_NO_EVENT;
}

// A further L2CAP channel from a device that has a multiplexer is refused,
// so that the peer is not left with its request pending; the multiplexer
// goes on as it was.
uint16_t a_refuse_channel(void *, void *a2) {
    const auto *ind = static_cast<const L2CA_CONNECT_IND_T *>(EV(a2)->prim);
    l2ca_connect_rsp(ind->cid, ind->identifier, 4);
    return FSM_NO_EVENT;
}

uint16_t a_collision(void *a1, void *a2) {
    // Remembered until our own connect attempt is confirmed. If that fails, handle_l2cap reports
    // RFC_BUSY in place of the L2CAP reason.
    MUX(a1)->collision = 1;
    return a_refuse_channel(a1, a2);
}

// Used for a SABM or DISC that comes too early or out of turn during setup; the state does not
// change.
uint16_t a_dm0(void *a1, void *) {
    rfc_send_control_frame(MUX(a1), 0, RFC_CTL_DM);
    return FSM_NO_EVENT;
}

// The reason was worked out by handle_l2cap from the L2CAP result. The report is sent before the
// mux is given up because it reads the address from it.
uint16_t a_connect_failed(void *a1, void *a2) {
    start_cfm(MUX(a1), MUX(a1)->user_queue, EV(a2)->reason);
    free_mux(MUX(a1));
    return FSM_NO_EVENT;
}

uint16_t a_connected(void *a1, void *) {
    RfcMux *m = MUX(a1);
    m->local_cfg_done = m->remote_cfg_done = 0;
    // The five extra bytes cover address, control, two length bytes and FCS, so a frame size of
    // 127 asks for an MTU of 132.
    send_config_req(m, static_cast<uint16_t>(m->max_frame + 5));
    return FSM_NO_EVENT;
}

uint16_t a_pending(void *a1, void *) {
    start_cfm(MUX(a1), MUX(a1)->user_queue, RFC_PENDING);
    return FSM_NO_EVENT;
}

// DLCs are released before DISC closes the multiplexer. The mux then sits in state 0 with its
// channel still open until the peer's UA leads to a_close_free.
uint16_t a_release(void *a1, void *) {
    RfcMux *m = MUX(a1);
    every_dlc(m, DLC_EV_RELEASE, 0);
    rfc_send_control_frame(m, 0, RFC_CTL_DISC);
    return FSM_NO_EVENT;
}

// Setup had not finished, so the loss is reported as the outcome of the start and not as a
// release.
uint16_t a_setup_gone(void *a1, void *a2) {
    start_outcome(MUX(a1), RFC_LINK_LOST);
    return a_gone(a1, a2);
}

uint16_t a_start_busy(void *a1, void *a2) {
    const auto *r = static_cast<const RFC_START_REQ_T *>(EV(a2)->prim);
    // Goes to the queue named in the request and not to m->user_queue, since the mux is being set
    // up for an incoming connection.
    start_cfm(MUX(a1), r->queue == RFC_USER_QUEUE ? rfc_state.user_queue : r->queue, RFC_BUSY);
    return FSM_NO_EVENT;
}

// The channel has not been accepted yet, so a negative connect response ends it and no DISC frame
// is needed.
uint16_t a_refuse_incoming(void *a1, void *) {
    RfcMux *m = MUX(a1);
    l2ca_connect_rsp(m->l2cap_cid, m->l2cap_id, 4);
    free_mux(m);
    return FSM_NO_EVENT;
}

// First answer of the responder's user: whether to take the connection at all. The values for the
// session come with the second answer, in a_start_rsp2.
uint16_t a_start_rsp(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *r = static_cast<const RFC_START_RSP_T *>(EV(a2)->prim);
    if (r->queue != RFC_USER_QUEUE) {
        m->user_queue = r->queue;
    }
    if (r->accept) {
        l2ca_connect_rsp(m->l2cap_cid, m->l2cap_id, 0);
        m->local_cfg_done = m->remote_cfg_done = 0;
        // l2cap_id still holds the identifier of the connect request. Without this reset a
        // configuration request with the same number would be dropped as a repeat.
        m->l2cap_id_valid = 0;
        // The table row for this action stays in state 2; the returned event moves the mux to 3,
        // or to 0 on refusal.
        return MUX_EV_ACCEPTED;
    }
    l2ca_connect_rsp(m->l2cap_cid, m->l2cap_id, 4);
    free_mux(m);
    return MUX_EV_REFUSED;
}

// Handles the peer's configuration request. An initiator, or a responder whose own request is
// already confirmed, answers at once; a responder that has not got so far passes the values to its
// user and leaves the answer to a_start_rsp2.
uint16_t a_config_ind(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *ind = static_cast<const L2CA_CONFIG_IND_T *>(EV(a2)->prim);
    if (m->l2cap_id_valid && ind->identifier == m->l2cap_id) {
        return FSM_NO_EVENT;  // a repeated request
    }
    m->l2cap_id = ind->identifier;
    m->l2cap_id_valid = 1;
    uint16_t present = 0, mtu = 0, flush = 0;
    L2capFlowSpec qos{};
    l2ca_parse_config_options(ind->options, ind->options_length, &present, &mtu, &qos, &flush);
    uint8_t reject = 0;
    if (present & L2CA_OPTION_MTU) {
        // An MTU too small for the smallest frame is refused, not wrapped.
        if (mtu < kMinFrame + 5) {
            reject = 1;
            // The refusal names the smallest usable value: an MTU of 20 is answered with 28, which
            // leaves a frame size of 23.
            mtu = kMinFrame + 5;
        }
        m->peer_max_frame = static_cast<uint16_t>(mtu - 5);
    } else {
        m->peer_max_frame = RFC_DEFAULT_PEER_FRAME;
    }
    if (present & L2CA_OPTION_QOS) {
        m->peer_baud_code = code_of_rate(qos.token_rate);
        // Service types other than 1 are refused, whatever the rate.
        reject |= qos.service_type != 1;
    } else if (ind->options_length) {
        // A list of options without QoS clears the peer's rate, while an empty list keeps what an
        // earlier request set.
        m->peer_baud_code = RFC_NO_BAUD;
    }
    // By now our own rate is settled, so a different one from the peer is refused and the response
    // carries ours.
    if ((m->initiator || m->local_cfg_done) && m->peer_baud_code != m->baud_code) {
        reject = 1;
    }
    if (!reject && !m->initiator && !m->local_cfg_done) {
        // More options will follow, so this part is accepted without asking the user. Clearing the
        // valid flag lets the next part through even if it reuses the identifier.
        if (ind->continuation) {
            config_rsp(m, 0, 1, static_cast<uint16_t>(m->peer_max_frame + 5), 0, 0);
            m->l2cap_id_valid = 0;
            return FSM_NO_EVENT;
        }
        // No response goes to the peer here. It waits until the user answers this indication.
        start_ind(m, m->peer_baud_code, m->peer_max_frame);
        return FSM_NO_EVENT;
    }
    config_rsp(m, reject ? 1 : 0, 1, static_cast<uint16_t>(m->peer_max_frame + 5),
               m->peer_baud_code != m->baud_code, m->baud_code);
    m->max_frame = min16(m->peer_max_frame, m->max_frame);
    if (!reject) {
        m->remote_cfg_done = 1;
    }
    return both_configured(m);
}

// Second answer of the responder's user, now about rate and frame size. Accepting answers the
// peer's request and then sends our own, so both directions are under way afterwards.
uint16_t a_start_rsp2(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *r = static_cast<const RFC_START_RSP_T *>(EV(a2)->prim);
    // A response without parameters takes what the peer offered.
    const uint16_t frame = r->frame_size ? r->frame_size : m->peer_max_frame;
    const uint8_t code = r->baud_code == RFC_NO_BAUD ? m->peer_baud_code : r->baud_code;
    // The frame size may shrink the peer's offer but not exceed it, and an accepted rate must
    // equal the peer's. A refusal may name another rate, as that is its counter-proposal.
    if (frame < kMinFrame || frame > m->peer_max_frame || (r->accept && code != m->peer_baud_code)) {
        release_ind(m, RFC_INVALID_PARAMETERS);
        // The user hears of the bad values first; the returned event then runs a_release from
        // state 3.
        return MUX_EV_RELEASE;
    }
    if (!r->accept) {
        // A refusal keeps the mux in state 3, where a new request from the peer starts another
        // round. The MTU is included only if the user wants a smaller one.
        config_rsp(m, 1, frame != m->peer_max_frame, static_cast<uint16_t>(frame + 5), 1, code);
        return FSM_NO_EVENT;
    }
    m->baud_code = code;
    m->max_frame = frame;
    // With a peer frame size of 127 and a user choice of 100, the response carries an MTU of 105.
    // An unchanged size needs no option.
    config_rsp(m, 0, frame != m->peer_max_frame, static_cast<uint16_t>(frame + 5), 0, 0);
    m->remote_cfg_done = 1;
    uint16_t mtu = static_cast<uint16_t>(m->max_frame + 5);
    // A frame size of 23 gives 28, which is raised to 48. The minimum taken below still leaves
    // max_frame at 23, so the higher MTU does not enlarge the frames.
    if (mtu < kMinMtu) {
        mtu = kMinMtu;
    }
    send_config_req(m, mtu);
    m->max_frame = min16(static_cast<uint16_t>(mtu - 5), m->max_frame);
    return both_configured(m);
}

uint16_t a_config_cfm(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *cfm = static_cast<const L2CA_CONFIG_CFM_T *>(EV(a2)->prim);
    m->local_cfg_done = 1;
    // The confirmation can only lower the frame size: an MTU of 132 caps it at 127. The test for
    // more than 5 keeps the subtraction from wrapping.
    if ((cfm->options & L2CA_OPTION_MTU) && cfm->mtu > 5) {
        m->max_frame = min16(static_cast<uint16_t>(cfm->mtu - 5), m->max_frame);
    }
    return both_configured(m);
}

// Translates the L2CAP result into the reason the user sees, with 31 for results not listed. The
// start outcome is reported here and the returned event then releases the mux.
uint16_t a_config_failed(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *cfm = static_cast<const L2CA_CONFIG_CFM_T *>(EV(a2)->prim);
    uint8_t reason = 31;
    switch (cfm->result) {
    case 1: reason = 10; break;
    case 2: reason = 11; break;
    case 3: reason = 13; break;
    case L2CA_RESULT_TIMEOUT: reason = 15; break;
    case L2CA_RESULT_NOT_READY: reason = 14; break;
    default: break;
    }
    start_outcome(m, reason);
    return MUX_EV_RELEASE;
}

uint16_t a_sabm0(void *a1, void *) {
    RfcMux *m = MUX(a1);
    rfc_send_control_frame(m, 0, RFC_CTL_SABM);
    // An answer within RFC_RESPONSE_US must cancel this timer, as a_ua_open and a_dm_on_sabm do.
    start_timer(m, &m->timer, RFC_RESPONSE_US, MUX_EV_SABM_TIMEOUT);
    return FSM_NO_EVENT;
}

// Ends the session without waiting for the peer: DLCs first, then the user's release indication,
// then the channel. The next state in the table rows hardly matters, because the mux is marked
// freed.
uint16_t a_end_timeout(void *a1, void *) {
    RfcMux *m = MUX(a1);
    every_dlc(m, DLC_EV_DM, RFC_TIMEOUT);
    release_ind(m, RFC_TIMEOUT);
    return a_close_free(a1, nullptr);
}

uint16_t a_ua_open(void *a1, void *) {
    RfcMux *m = MUX(a1);
    // If this timer kept running, its expiry in state 6 would lead to a_end_timeout and close the
    // open session.
    cancel(&m->timer);
    start_cfm(m, m->user_queue, RFC_SUCCESS);
    return FSM_NO_EVENT;
}

// Reports the failed start and then raises MUX_EV_END_TIMEOUT, so the user gets a start outcome
// followed by the release indication. Its rows keep states 4 and 5 because that follow-up event is
// handled there.
uint16_t a_timeout_outcome(void *a1, void *) {
    start_outcome(MUX(a1), RFC_TIMEOUT);
    return MUX_EV_END_TIMEOUT;
}

// A DM in answer to our SABM means the peer declines the multiplexer, so the channel is closed as
// well.
uint16_t a_dm_on_sabm(void *a1, void *) {
    RfcMux *m = MUX(a1);
    cancel(&m->timer);
    start_cfm(m, m->user_queue, RFC_DM_RECEIVED);
    return a_close_free(a1, nullptr);
}

// Completes the responder's side: the peer gets its UA and the user learns the agreed baud code
// and frame size.
uint16_t a_sabm_in(void *a1, void *) {
    RfcMux *m = MUX(a1);
    rfc_send_control_frame(m, 0, RFC_CTL_UA);
    start_complete(m, RFC_SUCCESS);
    return FSM_NO_EVENT;
}

// Starting an open mux is not an error for the caller: RFC_MUX_OPEN comes with the existing id,
// baud code and frame size.
uint16_t a_mux_exists(void *a1, void *a2) {
    const auto *r = static_cast<const RFC_START_REQ_T *>(EV(a2)->prim);
    start_cfm(MUX(a1), r->queue == RFC_USER_QUEUE ? rfc_state.user_queue : r->queue, RFC_MUX_OPEN);
    return FSM_NO_EVENT;
}

// DLC users are told before the mux user, and a_gone comes last because it gives up the mux.
uint16_t a_open_gone(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    every_dlc(m, DLC_EV_DM, RFC_LINK_LOST);
    release_ind(m, RFC_LINK_LOST);
    return a_gone(a1, a2);
}

uint16_t a_open_disc(void *a1, void *) {
    RfcMux *m = MUX(a1);
    // Sampled before the DLCs are told, since that may empty the list. With DLCs still open the
    // user sees a lost link, otherwise an orderly release by the peer.
    const uint8_t had_dlcs = m->dlcs != nullptr;
    rfc_send_control_frame(m, 0, RFC_CTL_UA);
    every_dlc(m, DLC_EV_DM, RFC_LINK_LOST);
    release_ind(m, had_dlcs ? RFC_LINK_LOST : RFC_RELEASED_BY_PEER);
    start_timer(m, &m->timer, RFC_GUARD_US, MUX_EV_GUARD);
    return FSM_NO_EVENT;
}

// An existing DLC for the channel gets the event directly. Otherwise the computed DLCI must be
// free and a DLC must be available; each failure is confirmed to the owner of the server channel.
uint16_t a_establish(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *r = static_cast<const RFC_ESTABLISH_REQ_T *>(EV(a2)->prim);
    if (RfcDlc *d = rfc_dlc_by_channel(m, r->server_channel)) {
        rfc_dlc_event(d, DLC_EV_ESTABLISH, EV(a2));
        return FSM_NO_EVENT;
    }
    const uint8_t dlci = rfc_outgoing_dlci(m, r->remote_channel);
    // The DLCI can be taken by a DLC with another local channel, because it is derived from the
    // remote channel.
    if (rfc_dlc_by_dlci(m, dlci)) {
        dlc_result_to(rfc_channel_owner(r->server_channel), RFC_ESTABLISH_CFM, m->mux_id, r->server_channel,
                      RFC_DLC_ALREADY_OPEN);
        return FSM_NO_EVENT;
    }
    RfcDlc *d = rfc_dlc_create(m, r->server_channel, dlci);
    if (!d) {
        dlc_result_to(rfc_channel_owner(r->server_channel), RFC_ESTABLISH_CFM, m->mux_id, r->server_channel,
                      RFC_NO_RESOURCES);
        return FSM_NO_EVENT;
    }
    rfc_dlc_event(d, DLC_EV_ESTABLISH, EV(a2));
    return FSM_NO_EVENT;
}

// Creates the DLC for a negotiation that comes before establishment, then hands it the same event.
// Failure is reported as a DLC release.
uint16_t new_dlc_for_request(RfcMux *m, RfcEvent *ev, uint8_t dlc_event) {
    const auto *r = static_cast<const RFC_PARNEG_REQ_T *>(ev->prim);  // PN and RPN share the head
    RfcDlc *d = rfc_dlc_create(m, r->server_channel, rfc_outgoing_dlci(m, r->remote_channel));
    if (!d) {
        dlc_result_to(rfc_channel_owner(r->server_channel), RFC_DLC_RELEASE_IND, m->mux_id, r->server_channel,
                      RFC_NO_RESOURCES);
        return FSM_NO_EVENT;
    }
    rfc_dlc_event(d, dlc_event, ev);
    return FSM_NO_EVENT;
}

uint16_t a_pn_new(void *a1, void *a2) { return new_dlc_for_request(MUX(a1), EV(a2), DLC_EV_PN_REQ); }
uint16_t a_rpn_new(void *a1, void *a2) { return new_dlc_for_request(MUX(a1), EV(a2), DLC_EV_RPN_REQ); }

uint16_t a_test(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *r = static_cast<const RFC_TEST_REQ_T *>(EV(a2)->prim);
    rfc_send_command(m, RFC_CMD_TEST, 1, r->data, r->length);
    // Should no response arrive, MUX_EV_TEST_TIMEOUT ends the whole session through a_end_timeout.
    start_timer(m, &m->test_timer, RFC_RESPONSE_US, MUX_EV_TEST_TIMEOUT);
    return FSM_NO_EVENT;
}

// A request on the open channel may repeat the agreed values but not change the MTU. With a peer
// frame size of 127, an MTU of 132 or an empty option list is accepted; another MTU, or options
// without one, is refused with the current values.
uint16_t a_reconfig(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    const auto *ind = static_cast<const L2CA_CONFIG_IND_T *>(EV(a2)->prim);
    m->l2cap_id = ind->identifier;
    uint16_t present = 0, mtu = 0, flush = 0;
    L2capFlowSpec qos{};
    l2ca_parse_config_options(ind->options, ind->options_length, &present, &mtu, &qos, &flush);
    const uint8_t accept = !ind->options_length || ((present & L2CA_OPTION_MTU) && mtu >= 5 &&
                                                    mtu - 5 == m->peer_max_frame);
    config_rsp(m, accept ? 0 : 1, 1, static_cast<uint16_t>(m->peer_max_frame + 5), 1, m->baud_code);
    if (accept) {
        // Our side answers with an empty request, which changes nothing. State 6 has no row for a
        // positive confirmation, so that is ignored, while a failure runs a_open_cfg_failed.
        l2ca_config_req(m->l2cap_cid, 0, 0, nullptr, 0, 0);
    }
    return FSM_NO_EVENT;
}

uint16_t a_open_cfg_failed(void *a1, void *) {
    l2ca_disconnect_req(MUX(a1)->l2cap_cid);
    // Continues as if the channel had been lost, so DLCs and user are informed by a_open_gone
    // without waiting for L2CAP.
    return MUX_EV_L2CAP_GONE;
}

uint16_t a_sabm_new_dlc(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    // For events that concern a new DLC the reason field carries the DLCI. Shifting out its low
    // bit gives the local server channel, so DLCI 6 belongs to channel 3.
    const uint8_t dlci = EV(a2)->reason;
    RfcDlc *d = rfc_dlc_create(m, static_cast<uint8_t>(dlci >> 1), dlci);
    if (!d) {
        rfc_send_control_frame(m, dlci, RFC_CTL_DM);
        return FSM_NO_EVENT;
    }
    rfc_dlc_event(d, DLC_EV_SABM, EV(a2));
    return FSM_NO_EVENT;
}

// A PN or RPN command for an unknown DLCI opens a DLC only if its server channel is registered. An
// unregistered channel and a failed creation both get a DM.
uint16_t command_new_dlc(RfcMux *m, RfcEvent *ev, uint8_t dlc_event) {
    const uint8_t dlci = ev->reason;
    RfcDlc *d = rfc_channel_owner(static_cast<uint8_t>(dlci >> 1)) != SCHED_INVALID_QUEUE
                    ? rfc_dlc_create(m, static_cast<uint8_t>(dlci >> 1), dlci)
                    : nullptr;
    if (!d) {
        rfc_send_control_frame(m, dlci, RFC_CTL_DM);
        return FSM_NO_EVENT;
    }
    rfc_dlc_event(d, dlc_event, ev);
    return FSM_NO_EVENT;
}

uint16_t a_pn_cmd_new(void *a1, void *a2) { return command_new_dlc(MUX(a1), EV(a2), DLC_EV_PN_CMD); }
uint16_t a_rpn_cmd_new(void *a1, void *a2) { return command_new_dlc(MUX(a1), EV(a2), DLC_EV_RPN_CMD); }

uint16_t a_test_rsp(void *a1, void *a2) {
    RfcMux *m = MUX(a1);
    // The timer id doubles as the marker of a pending test, so a late or unasked response produces
    // no confirmation.
    if (!m->test_timer) {
        return FSM_NO_EVENT;  // no test outstanding
    }
    cancel(&m->test_timer);
    auto *p = static_cast<RFC_TEST_CFM_T *>(rfc_up_alloc(RFC_TEST_CFM, sizeof(RFC_TEST_CFM_T)));
    p->mux = m->mux_id;
    p->length = EV(a2)->value_length;
    // The values are copied so that the confirmation has a block of its own; an empty response
    // carries null.
    p->data = p->length ? static_cast<uint8_t *>(pmemdup(EV(a2)->values, p->length)) : nullptr;
    rfc_up_post(m->user_queue, p);
    return FSM_NO_EVENT;
}

// These numbers index kActions, so both lists must keep the same order.
enum : uint8_t {
    A_OPEN, A_INCOMING, A_WRITE_CFM, A_GONE, A_CLOSE_FREE, A_DISC_CLOSED, A_REFUSE, A_COLLISION, A_DM0,
    A_CONNECT_FAILED, A_CONNECTED, A_PENDING, A_RELEASE, A_SETUP_GONE, A_START_BUSY, A_REFUSE_INCOMING,
    A_START_RSP, A_CONFIG_IND, A_START_RSP2, A_CONFIG_CFM, A_CONFIG_FAILED, A_SABM0, A_END_TIMEOUT, A_UA_OPEN,
    A_TIMEOUT_OUTCOME, A_DM_ON_SABM, A_SABM_IN, A_MUX_EXISTS, A_OPEN_GONE, A_OPEN_DISC, A_ESTABLISH, A_PN_NEW,
    A_RPN_NEW, A_TEST, A_RECONFIG, A_OPEN_CFG_FAILED, A_SABM_NEW_DLC, A_PN_CMD_NEW, A_RPN_CMD_NEW, A_TEST_RSP,
    A_REFUSE_CHANNEL,
};

constexpr FsmAction kActions[] = {
    a_open, a_incoming, a_write_cfm, a_gone, a_close_free, a_disc_closed, a_refuse, a_collision, a_dm0,
    a_connect_failed, a_connected, a_pending, a_release, a_setup_gone, a_start_busy, a_refuse_incoming,
    a_start_rsp, a_config_ind, a_start_rsp2, a_config_cfm, a_config_failed, a_sabm0, a_end_timeout, a_ua_open,
    a_timeout_outcome, a_dm_on_sabm, a_sabm_in, a_mux_exists, a_open_gone, a_open_disc, a_establish, a_pn_new,
    a_rpn_new, a_test, a_reconfig, a_open_cfg_failed, a_sabm_new_dlc, a_pn_cmd_new, a_rpn_cmd_new, a_test_rsp,
    a_refuse_channel,
};

constexpr uint8_t N = FSM_NO_ACTION;
// Expands to six rows that count towards the state's entry in kStateCounts.
#define REFUSE_REQUESTS(s) {MUX_EV_START, A_REFUSE, s}, {MUX_EV_START_RSP, A_REFUSE, s}, \
    {MUX_EV_ESTABLISH, A_REFUSE, s}, {MUX_EV_PN_REQ, A_REFUSE, s}, {MUX_EV_RPN_REQ, A_REFUSE, s}, \
    {MUX_EV_TEST_REQ, A_REFUSE, s}

// A row gives event, action and next state, and N means a state change without an action. An event
// with no row in the current state is logged and dropped. Some actions return a further event,
// which needs a row of its own, as MUX_EV_ACCEPTED has in state 2.
constexpr FsmTransition kTransitions[] = {
    // 0 closed
    {MUX_EV_START, A_OPEN, 1}, {MUX_EV_L2CAP_IN, A_INCOMING, 2}, {MUX_EV_WRITE_CFM, A_WRITE_CFM, 0},
    {MUX_EV_L2CAP_GONE, A_GONE, 0}, {MUX_EV_UA, A_CLOSE_FREE, 0}, {MUX_EV_DISC, A_DISC_CLOSED, 0},
    {MUX_EV_GUARD, A_CLOSE_FREE, 0}, {MUX_EV_START_RSP, A_REFUSE, 0}, {MUX_EV_ESTABLISH, A_REFUSE, 0},
    {MUX_EV_PN_REQ, A_REFUSE, 0}, {MUX_EV_RPN_REQ, A_REFUSE, 0}, {MUX_EV_TEST_REQ, A_REFUSE, 0},
    // 1 connecting
    {MUX_EV_START, A_REFUSE, 1}, {MUX_EV_START_RSP, A_REFUSE, 1}, {MUX_EV_ESTABLISH, A_REFUSE, 1},
    {MUX_EV_PN_REQ, A_REFUSE, 1}, {MUX_EV_RPN_REQ, A_REFUSE, 1}, {MUX_EV_TEST_REQ, A_REFUSE, 1},
    {MUX_EV_L2CAP_IN, A_COLLISION, 1}, {MUX_EV_L2CAP_GONE, A_GONE, 0}, {MUX_EV_DISC, A_DM0, 1},
    {MUX_EV_SABM, A_DM0, 1}, {MUX_EV_CONNECT_FAILED, A_CONNECT_FAILED, 0}, {MUX_EV_CONNECTED, A_CONNECTED, 3},
    {MUX_EV_PENDING, A_PENDING, 1}, {MUX_EV_RELEASE, A_RELEASE, 0}, {MUX_EV_WRITE_CFM, N, 1},
    // 2 incoming
    {MUX_EV_START, A_START_BUSY, 2}, {MUX_EV_L2CAP_GONE, A_SETUP_GONE, 0}, {MUX_EV_DISC, A_DM0, 2},
    {MUX_EV_SABM, A_DM0, 2}, {MUX_EV_RELEASE, A_REFUSE_INCOMING, 0}, {MUX_EV_START_RSP, A_START_RSP, 2},
    {MUX_EV_ESTABLISH, A_REFUSE, 2}, {MUX_EV_PN_REQ, A_REFUSE, 2}, {MUX_EV_RPN_REQ, A_REFUSE, 2},
    {MUX_EV_TEST_REQ, A_REFUSE, 2}, {MUX_EV_ACCEPTED, N, 3}, {MUX_EV_REFUSED, N, 0},
    {MUX_EV_L2CAP_IN, A_REFUSE_CHANNEL, 2},
    // 3 configuring
    {MUX_EV_START, A_REFUSE, 3}, {MUX_EV_ESTABLISH, A_REFUSE, 3}, {MUX_EV_PN_REQ, A_REFUSE, 3},
    {MUX_EV_RPN_REQ, A_REFUSE, 3}, {MUX_EV_TEST_REQ, A_REFUSE, 3}, {MUX_EV_L2CAP_GONE, A_SETUP_GONE, 0},
    {MUX_EV_DISC, A_DM0, 3}, {MUX_EV_SABM, A_DM0, 3}, {MUX_EV_RELEASE, A_RELEASE, 0},
    {MUX_EV_START_RSP, A_START_RSP2, 3}, {MUX_EV_CONFIG_IND, A_CONFIG_IND, 3},
    {MUX_EV_CONFIG_CFM, A_CONFIG_CFM, 3}, {MUX_EV_CONFIG_FAILED, A_CONFIG_FAILED, 3},
    {MUX_EV_DONE_INITIATOR, A_SABM0, 4}, {MUX_EV_DONE_RESPONDER, N, 5},
    {MUX_EV_TEST_TIMEOUT, A_END_TIMEOUT, 3}, {MUX_EV_SABM_TIMEOUT, A_END_TIMEOUT, 3},
    {MUX_EV_DLC_TIMEOUT, A_END_TIMEOUT, 3}, {MUX_EV_TIMEOUT_27, A_END_TIMEOUT, 3}, {MUX_EV_WRITE_CFM, N, 3},
    {MUX_EV_L2CAP_IN, A_REFUSE_CHANNEL, 3},
    // 4 SABM sent
    REFUSE_REQUESTS(4), {MUX_EV_WRITE_CFM, N, 4}, {MUX_EV_L2CAP_GONE, A_SETUP_GONE, 0},
    {MUX_EV_UA, A_UA_OPEN, 6}, {MUX_EV_DISC, A_DM0, 4}, {MUX_EV_SABM, A_DM0, 4},
    {MUX_EV_RELEASE, A_RELEASE, 0}, {MUX_EV_TEST_TIMEOUT, A_TIMEOUT_OUTCOME, 4},
    {MUX_EV_SABM_TIMEOUT, A_TIMEOUT_OUTCOME, 4}, {MUX_EV_DLC_TIMEOUT, A_TIMEOUT_OUTCOME, 4},
    {MUX_EV_DM, A_DM_ON_SABM, 0}, {MUX_EV_END_TIMEOUT, A_END_TIMEOUT, 4}, {MUX_EV_L2CAP_IN, A_REFUSE_CHANNEL, 4},
    // 5 waiting for SABM
    REFUSE_REQUESTS(5), {MUX_EV_WRITE_CFM, N, 5}, {MUX_EV_L2CAP_GONE, A_SETUP_GONE, 0},
    {MUX_EV_DISC, A_DM0, 5}, {MUX_EV_RELEASE, A_RELEASE, 0}, {MUX_EV_SABM, A_SABM_IN, 6},
    {MUX_EV_TEST_TIMEOUT, A_TIMEOUT_OUTCOME, 5}, {MUX_EV_SABM_TIMEOUT, A_TIMEOUT_OUTCOME, 5},
    {MUX_EV_DLC_TIMEOUT, A_TIMEOUT_OUTCOME, 5}, {MUX_EV_END_TIMEOUT, A_END_TIMEOUT, 5},
    {MUX_EV_L2CAP_IN, A_REFUSE_CHANNEL, 5},
    // 6 open
    {MUX_EV_START, A_MUX_EXISTS, 6}, {MUX_EV_WRITE_CFM, A_WRITE_CFM, 6}, {MUX_EV_L2CAP_GONE, A_OPEN_GONE, 0},
    {MUX_EV_LOST_FRAME, A_OPEN_GONE, 0}, {MUX_EV_DISC, A_OPEN_DISC, 0}, {MUX_EV_RELEASE, A_RELEASE, 0},
    {MUX_EV_RELEASE_30, A_RELEASE, 0}, {MUX_EV_START_RSP, A_REFUSE, 6}, {MUX_EV_ESTABLISH, A_ESTABLISH, 6},
    {MUX_EV_PN_REQ, A_PN_NEW, 6}, {MUX_EV_RPN_REQ, A_RPN_NEW, 6}, {MUX_EV_TEST_REQ, A_TEST, 6},
    {MUX_EV_CONFIG_IND, A_RECONFIG, 6}, {MUX_EV_CONFIG_FAILED, A_OPEN_CFG_FAILED, 6},
    {MUX_EV_TEST_TIMEOUT, A_END_TIMEOUT, 6}, {MUX_EV_SABM_TIMEOUT, A_END_TIMEOUT, 6},
    {MUX_EV_DLC_TIMEOUT, A_END_TIMEOUT, 6}, {MUX_EV_SABM_NEW_DLC, A_SABM_NEW_DLC, 6},
    {MUX_EV_PN_NEW_DLC, A_PN_CMD_NEW, 6}, {MUX_EV_RPN_NEW_DLC, A_RPN_CMD_NEW, 6},
    {MUX_EV_TEST_RSP, A_TEST_RSP, 6}, {MUX_EV_L2CAP_IN, A_REFUSE_CHANNEL, 6},
};

// State s owns kTransitions[kStateStart[s]] up to kStateStart[s + 1].
constexpr uint8_t kStateCounts[7] = {12, 15, 13, 21, 18, 16, 22};

// The counts decide where a state begins: state 3 starts at row 12 + 15 + 13 = 40 and ends before
// row 61. Adding a row means raising the count of that state.
constexpr auto kStates = fsm_states(kTransitions, kStateCounts);
// Compares just the sum, so moving a row to another state needs both counts changed by hand.
static_assert(12 + 15 + 13 + 21 + 18 + 16 + 22 == sizeof kTransitions / sizeof kTransitions[0],
              "state row counts cover the table");
const FsmDefinition kMuxMachine = {kStates.p, kActions};

// A request for a channel without a DLC is dropped without an answer.
void dlc_request(RfcMux *m, uint8_t channel, uint8_t event, const void *prim) {
    RfcEvent ev{};
    ev.prim = prim;
    if (RfcDlc *d = rfc_dlc_by_channel(m, channel)) {
        rfc_dlc_event(d, event, &ev);
    }
}

// Data requests: the chain goes to the DLC or is freed here.
void data_request(RFC_DATAWRITE_REQ_T *r) {
    RfcMux *m = rfc_mux_by_id(r->mux);
    RfcDlc *d = m ? rfc_dlc_by_channel(m, r->server_channel) : nullptr;
    MBLK_T *data = r->data;
    // The chain is detached because handle_request frees the primitive afterwards; from here the
    // event owns it.
    r->data = nullptr;
    const uint16_t length = data ? mblk_length(data) : 0;
    // Data larger than the agreed frame size is refused whole and not split.
    if (!d || length > m->max_frame) {
        mblk_free_chain(data);
        // A refused send still confirms, or its user would wait for ever.
        if (d && r->type == RFC_DATASEND_REQ) {
            dlc_result_to(d->owner_queue, RFC_DATAWRITE_CFM, m->mux_id, d->server_channel, RFC_FRAME_TOO_LONG);
        }
        return;
    }
    RfcEvent ev{};
    ev.prim = r;
    ev.data = data;
    ev.credits = r->credits;
    rfc_dlc_event(d, DLC_EV_WRITE, &ev);
    mblk_free_chain(ev.data);  // a state that ignores writes leaves the data here
}

void aggregate_flow(const RFC_MUX_REQ_T *r, uint8_t command, uint16_t cfm) {
    RfcMux *m = rfc_mux_by_id(r->mux);
    // These commands stop or resume the whole multiplexer. They are ignored under credit flow and
    // outside the open state 6, and then no confirmation is sent.
    if (!m || m->credit_flow || m->state != 6) {
        return;
    }
    rfc_send_command(m, command, 1, nullptr, 0);
    auto *p = static_cast<RFC_MUX_IND_T *>(rfc_up_alloc(cfm, sizeof(RFC_MUX_IND_T)));
    p->mux = m->mux_id;
    rfc_up_post(m->user_queue, p);
}

// Dispatches a user request. The primitive is freed at the end whichever case ran, so actions must
// copy what they want to keep.
void handle_request(void *prim) {
    const uint16_t type = *static_cast<uint16_t *>(prim);
    RfcEvent ev{};
    ev.prim = prim;
    switch (type) {
    case RFC_INIT_REQ: {
        const auto *r = static_cast<RFC_INIT_REQ_T *>(prim);
        rfc_state.user_queue = r->queue;
        rfc_state.init_value = r->value;
        // RFC_INIT_CFM is not sent here but when L2CAP confirms this registration, with the value
        // stored above.
        l2ca_register_req(RFC_PSM, RFC_L2CA_QUEUE);
        break;
    }
    case RFC_REGISTER_REQ: {
        const auto *r = static_cast<RFC_REGISTER_REQ_T *>(prim);
        auto *p = static_cast<RFC_REGISTER_CFM_T *>(rfc_up_alloc(RFC_REGISTER_CFM, sizeof(RFC_REGISTER_CFM_T)));
        if (rfc_state.channel_count < RFC_MAX_CHANNELS) {
            // Channel numbers start at 1: the first queue goes to index 0 and is told channel 1.
            // When the table is full the zeroed confirmation goes out with accept still 0.
            rfc_state.channels[rfc_state.channel_count++] = r->queue;
            p->server_channel = rfc_state.channel_count;
            p->accept = 1;
        }
        rfc_up_post(rfc_state.user_queue, p);
        break;
    }
    case RFC_START_REQ: {
        const auto *r = static_cast<RFC_START_REQ_T *>(prim);
        RfcMux *m = mux_by_addr(&r->bd_addr);
        // Remembers whether the mux was made for this request, so that a rejected request does not
        // destroy an existing session.
        const bool created = !m;
        if (created) {
            m = mux_create(&r->bd_addr);
        }
        QueueId q = r->queue == RFC_USER_QUEUE ? rfc_state.user_queue : r->queue;
        if (!m) {
            // Built by hand because start_cfm reads the address from a mux, and there is none.
            auto *p = static_cast<RFC_START_CFM_T *>(rfc_up_alloc(RFC_START_CFM, sizeof(RFC_START_CFM_T)));
            p->bd_addr = r->bd_addr;
            p->mux = 0xFF;
            p->result = RFC_NO_RESOURCES;
            p->baud_code = RFC_NO_BAUD;
            rfc_up_post(q, p);
            break;
        }
        // The upper limit also keeps the later addition of 5 within 16 bits.
        if (r->max_frame < kMinFrame || r->max_frame > kMaxFrame) {
            auto *p = static_cast<RFC_START_CFM_T *>(rfc_up_alloc(RFC_START_CFM, sizeof(RFC_START_CFM_T)));
            p->bd_addr = r->bd_addr;
            p->mux = 0xFF;
            p->result = RFC_INVALID_PARAMETERS;
            p->baud_code = RFC_NO_BAUD;
            rfc_up_post(q, p);
            if (created) {
                mux_destroy(m);
            }
            break;
        }
        rfc_mux_event(m, MUX_EV_START, &ev);
        break;
    }
    case RFC_START_RSP: {
        const auto *r = static_cast<RFC_START_RSP_T *>(prim);
        if (RfcMux *m = rfc_mux_by_id(r->mux)) {
            rfc_mux_event(m, MUX_EV_START_RSP, &ev);
        } else {
            // With no mux to consult, the answer goes to the queue named in the response.
            auto *p = static_cast<RFC_START_COMPLETE_IND_T *>(
                rfc_up_alloc(RFC_START_COMPLETE_IND, sizeof(RFC_START_COMPLETE_IND_T)));
            p->mux = r->mux;
            p->result = RFC_UNKNOWN_MUX;
            p->baud_code = RFC_NO_BAUD;
            rfc_up_post(r->queue == RFC_USER_QUEUE ? rfc_state.user_queue : r->queue, p);
        }
        break;
    }
    case RFC_RELEASE_REQ:
        if (RfcMux *m = rfc_mux_by_id(static_cast<RFC_MUX_REQ_T *>(prim)->mux)) {
            rfc_mux_event(m, MUX_EV_RELEASE, &ev);
        }
        break;
    case RFC_ESTABLISH_REQ: {
        const auto *r = static_cast<RFC_ESTABLISH_REQ_T *>(prim);
        const QueueId owner = rfc_channel_owner(r->server_channel);
        RfcMux *m = rfc_mux_by_id(r->mux);
        // An unregistered channel has no owner to tell, so the default user queue gets the
        // failure. This check comes first because the later replies need the owner.
        if (owner == SCHED_INVALID_QUEUE) {
            dlc_result_to(rfc_state.user_queue, RFC_ESTABLISH_CFM, r->mux, r->server_channel,
                          RFC_UNREGISTERED_CHANNEL);
        } else if (!m) {
            dlc_result_to(owner, RFC_ESTABLISH_CFM, r->mux, r->server_channel, RFC_UNKNOWN_MUX);
        } else if (RfcDlc *d = rfc_dlc_by_channel(m, r->server_channel); d && (d->flags & RFC_DLC_OPEN)) {
            // An open DLC is answered here, so the request does not reach the state machine.
            dlc_result_to(owner, RFC_ESTABLISH_CFM, r->mux, r->server_channel, RFC_DLC_ALREADY_OPEN);
        } else {
            rfc_mux_event(m, MUX_EV_ESTABLISH, &ev);
        }
        break;
    }
    case RFC_ESTABLISH_RSP: {
        const auto *r = static_cast<RFC_ESTABLISH_RSP_T *>(prim);
        if (RfcMux *m = rfc_mux_by_id(r->mux)) {
            dlc_request(m, r->server_channel, r->accept ? DLC_EV_ACCEPT : DLC_EV_REFUSE, prim);
        }
        break;
    }
    case RFC_DLC_RELEASE_REQ:
    case RFC_CONTROL_REQ:
    case RFC_LINESTATUS_REQ:
    case RFC_PARNEG_RSP:
    case RFC_PORTNEG_RSP: {
        // These five requests begin alike, so the mux and channel can be read before the type
        // matters.
        const auto *r = static_cast<RFC_DLC_REQ_T *>(prim);
        const uint8_t event = type == RFC_DLC_RELEASE_REQ ? DLC_EV_RELEASE
                              : type == RFC_CONTROL_REQ  ? DLC_EV_CONTROL
                              : type == RFC_LINESTATUS_REQ ? DLC_EV_LINESTATUS
                              : type == RFC_PARNEG_RSP   ? DLC_EV_PN_RSP
                                                         : DLC_EV_RPN_RSP;
        if (RfcMux *m = rfc_mux_by_id(r->mux)) {
            dlc_request(m, r->server_channel, event, prim);
        }
        break;
    }
    case RFC_FCON_REQ:
        aggregate_flow(static_cast<RFC_MUX_REQ_T *>(prim), RFC_CMD_FCON, RFC_FCON_CFM);
        break;
    case RFC_FCOFF_REQ:
        aggregate_flow(static_cast<RFC_MUX_REQ_T *>(prim), RFC_CMD_FCOFF, RFC_FCOFF_CFM);
        break;
    case RFC_DATAWRITE_REQ:
    case RFC_DATASEND_REQ:
        data_request(static_cast<RFC_DATAWRITE_REQ_T *>(prim));
        break;
    case RFC_PARNEG_REQ:
    case RFC_PORTNEG_REQ: {
        auto *r = static_cast<RFC_PARNEG_REQ_T *>(prim);
        const QueueId owner = rfc_channel_owner(r->server_channel);
        RfcMux *m = rfc_mux_by_id(r->mux);
        if (owner == SCHED_INVALID_QUEUE) {
            dlc_result_to(rfc_state.user_queue, RFC_DLC_RELEASE_IND, r->mux, r->server_channel,
                          RFC_UNREGISTERED_CHANNEL);
            break;
        }
        if (!m) {
            break;
        }
        if (type == RFC_PARNEG_REQ && m->pn_done) {
            // The first negotiation fixed the mode of the whole multiplexer.
            if (m->credit_flow && !r->params.credit_flow) {
                // The caller did not plan for credits, so it starts with none when the
                // multiplexer's mode switches them on for it.
                r->params.credits = 0;
            }
            r->params.credit_flow = m->credit_flow;
        }
        const uint8_t is_pn = type == RFC_PARNEG_REQ;
        // A known DLC takes the negotiation itself. Otherwise the mux machine decides, creating a
        // DLC in state 6 and refusing in the others.
        if (RfcDlc *d = rfc_dlc_by_channel(m, r->server_channel)) {
            rfc_dlc_event(d, is_pn ? DLC_EV_PN_REQ : DLC_EV_RPN_REQ, &ev);
        } else {
            rfc_mux_event(m, is_pn ? MUX_EV_PN_REQ : MUX_EV_RPN_REQ, &ev);
        }
        break;
    }
    case RFC_TEST_REQ:
        if (RfcMux *m = rfc_mux_by_id(static_cast<RFC_TEST_REQ_T *>(prim)->mux)) {
            rfc_mux_event(m, MUX_EV_TEST_REQ, &ev);
        }
        break;
    default:
        break;
    }
    rfc_free_prim(prim);
}

// Turns an L2CAP connect result into the reason for RFC_START_CFM; results without a case become
// 31.
uint8_t connect_reason(uint16_t result) {
    switch (result) {
    case L2CA_RESULT_TIMEOUT: return 7;
    case 3: return 3;
    case 4: return 4;
    case L2CA_RESULT_NOT_READY: return 5;
    case L2CA_RESULT_LINK_FAILED: return 6;
    case L2CA_RESULT_SECURITY_REFUSED: return 64;
    case 2: return 2;
    default: return 31;
    }
}

// Dispatches what L2CAP reports. Most cases find the mux by cid, while a connect confirmation is
// matched by address because the cid is not stored until then.
void handle_l2cap(void *prim) {
    const uint16_t type = *static_cast<uint16_t *>(prim);
    RfcEvent ev{};
    ev.prim = prim;
    switch (type) {
    case L2CA_REGISTER_CFM: {
        if (static_cast<L2CA_REGISTER_CFM_T *>(prim)->psm == RFC_PSM) {
            auto *p = static_cast<RFC_INIT_CFM_T *>(rfc_up_alloc(RFC_INIT_CFM, sizeof(RFC_INIT_CFM_T)));
            p->value = rfc_state.init_value;
            rfc_up_post(rfc_state.user_queue, p);
        }
        break;
    }
    case L2CA_CONNECT_IND: {
        const auto *ind = static_cast<L2CA_CONNECT_IND_T *>(prim);
        RfcMux *m = rfc_mux_by_cid(ind->cid);
        if (!m) {
            m = mux_by_addr(&ind->bd_addr);
        }
        // Same channel and same identifier on an incoming mux means the request is already being
        // handled. Passing it on would make the state machine refuse the channel it is setting up.
        if (m && m->state != 0 && !m->initiator && m->l2cap_cid == ind->cid && m->l2cap_id == ind->identifier) {
            break;  // a repeated indication
        }
        if (!m) {
            m = mux_create(&ind->bd_addr);
        }
        if (!m) {
            // No mux can be made, so the peer is refused directly.
            l2ca_connect_rsp(ind->cid, ind->identifier, 4);
            break;
        }
        rfc_mux_event(m, MUX_EV_L2CAP_IN, &ev);
        break;
    }
    case L2CA_CONNECT_CFM: {
        const auto *cfm = static_cast<L2CA_CONNECT_CFM_T *>(prim);
        RfcMux *m = mux_by_addr(&cfm->bd_addr);
        // A confirmation counts only while the mux is connecting; one that comes after a release
        // is ignored.
        if (!m || m->state != 1) {
            break;
        }
        if (cfm->result == 0) {
            m->l2cap_cid = cfm->cid;
            rfc_mux_event(m, MUX_EV_CONNECTED, &ev);
        } else if (cfm->result == 1) {
            rfc_mux_event(m, MUX_EV_PENDING, &ev);
        } else {
            // After a collision the peer's own attempt was turned away, so the failure is shown as
            // busy and not by its L2CAP cause.
            ev.reason = m->collision ? static_cast<uint8_t>(RFC_BUSY) : connect_reason(cfm->result);
            rfc_mux_event(m, MUX_EV_CONNECT_FAILED, &ev);
        }
        break;
    }
    case L2CA_CONFIG_IND:
        if (RfcMux *m = rfc_mux_by_cid(static_cast<L2CA_CONFIG_IND_T *>(prim)->cid)) {
            rfc_mux_event(m, MUX_EV_CONFIG_IND, &ev);
        }
        break;
    case L2CA_CONFIG_CFM: {
        const auto *cfm = static_cast<L2CA_CONFIG_CFM_T *>(prim);
        if (RfcMux *m = rfc_mux_by_cid(cfm->cid)) {
            rfc_mux_event(m, cfm->result == 0 ? MUX_EV_CONFIG_CFM : MUX_EV_CONFIG_FAILED, &ev);
        }
        break;
    }
    case L2CA_DATAWRITE_CFM: {
        const auto *cfm = static_cast<L2CA_DATAWRITE_CFM_T *>(prim);
        RfcMux *m = rfc_mux_by_cid(cfm->cid);
        if (!m) {
            break;
        }
        // Cleared before the event, because a_write_cfm calls rfc_tx_run to send the next frame.
        m->tx_busy = 0;
        if (cfm->result == 0) {
            rfc_mux_event(m, MUX_EV_WRITE_CFM, &ev);
        } else {
            l2ca_disconnect_req(m->l2cap_cid);
            // The channel is closed from this side, so there is no disconnect indication for the
            // action to answer.
            ev.prim = nullptr;
            rfc_mux_event(m, MUX_EV_L2CAP_GONE, &ev);
        }
        break;
    }
    case L2CA_DATAREAD_IND: {
        auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(prim);
        RfcMux *m = rfc_mux_by_cid(ind->cid);
        if (!m) {
            break;  // freed with the primitive
        }
        // A gap in the stream cannot be repaired here, so the channel is closed and an open
        // session ends with RFC_LINK_LOST.
        if (ind->lost) {
            l2ca_disconnect_req(m->l2cap_cid);
            ev.prim = nullptr;
            rfc_mux_event(m, MUX_EV_LOST_FRAME, &ev);
            break;
        }
        MBLK_T *chain = nullptr;
        if (ind->chain) {
            chain = static_cast<MBLK_T *>(ind->data);
        } else if (ind->data && ind->length) {
            // Flat data is copied into a message block, so rfc_receive gets a chain in both cases,
            // and the flat buffer is freed here.
            chain = mblk_create(ind->length);
            memcpy(chain->buffer, ind->data, ind->length);
            chain->length = ind->length;
            pfree(ind->data);
        } else {
            pfree(ind->data);
        }
        // The data has been handed over or freed, so the primitive must not refer to it when it is
        // released below.
        ind->data = nullptr;
        // A received frame can end the session. Counting this as an outer event keeps m in memory
        // until rfc_receive has finished with it.
        ++nesting;
        rfc_receive(m, chain);
        if (--nesting == 0) {
            sweep_freed();
        }
        break;
    }
    case L2CA_DISCONNECT_IND: {
        const auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(prim);
        if (RfcMux *m = rfc_mux_by_cid(ind->cid)) {
            m->l2cap_cid = 0;  // nothing more goes out on it
            rfc_mux_event(m, MUX_EV_L2CAP_GONE, &ev);
        } else if (ind->identifier) {
            // No mux knows this channel, but the peer still needs its response.
            l2ca_disconnect_rsp(ind->identifier, ind->cid);
        }
        break;
    }
    default:
        break;
    }
    l2ca_free_up_prim(prim);
}

// Empties a queue by handing each message to the given function, so pending primitives are
// released and not processed.
void drain_queue(QueueId q, void (*freer)(void *)) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(q, &cls, &p)) {
        freer(p);
    }
}

} // namespace

// Entry point for events, also from inside other events. The nesting count delays the sweep to the
// outermost call; once that returns, m may be gone and the caller must not use it.
void rfc_mux_event(RfcMux *m, uint8_t event, RfcEvent *ev) {
    if (m->freed) {
        return;
    }
    // Gives actions a valid, empty event when the caller passes null, so they can read its fields.
    RfcEvent none{};
    ++nesting;
    if (!fsm_run(&kMuxMachine, &m->state, event, m, ev_or(ev, &none))) {
        __android_log_print(ANDROID_LOG_DEBUG, "trelk", "rfcomm: mux %u ignores event %u in state %u", m->mux_id, event, m->state);
    }
    if (--nesting == 0) {
        sweep_freed();
    }
}

RfcMux *rfc_mux_by_id(uint8_t mux_id) {
    for (RfcMux *m = rfc_state.muxes; m; m = m->next) {
        if (m->mux_id == mux_id && !m->freed) {
            return m;
        }
    }
    return nullptr;
}

RfcMux *rfc_mux_by_cid(uint16_t cid) {
    // Zero marks a mux without a channel, so searching for it would find one that is still
    // connecting.
    if (!cid) {
        return nullptr;
    }
    for (RfcMux *m = rfc_state.muxes; m; m = m->next) {
        if (m->l2cap_cid == cid && !m->freed) {
            return m;
        }
    }
    return nullptr;
}

// Channel numbers are 1-based, so channel 1 is at index 0. Zero and numbers not yet handed out
// give SCHED_INVALID_QUEUE.
QueueId rfc_channel_owner(uint8_t server_channel) {
    if (server_channel == 0 || server_channel > rfc_state.channel_count) {
        return SCHED_INVALID_QUEUE;
    }
    return rfc_state.channels[server_channel - 1];
}

uint8_t rfc_outgoing_dlci(const RfcMux *m, uint8_t remote_channel) {
    // The low bit depends on who opened the multiplexer. Remote channel 3 becomes DLCI 6 for the
    // initiator and 7 for the responder, so both sides can use the same channel number at once.
    return static_cast<uint8_t>(remote_channel * 2 + (1 - m->initiator));
}

// The memory is zeroed, so fields that a caller leaves out are sent as 0. The size must cover at
// least the common RFC_UP_T head.
void *rfc_up_alloc(uint16_t type, uint32_t size) {
    auto *p = static_cast<RFC_UP_T *>(sched_zalloc(size));
    p->type = type;
    return p;
}

// Takes over the primitive: it is queued, or freed when there is no receiver, so the caller must
// not use it afterwards.
void rfc_up_post(QueueId queue, void *prim) {
    if (queue == SCHED_INVALID_QUEUE) {
        rfc_free_prim(prim);
        return;
    }
    static_cast<RFC_UP_T *>(prim)->phandle = queue;
    sched_post(queue, RFCOMM_PRIM, prim);
}

extern "C" void rfc_init(void **) {
    // Muxes left from an earlier run hold timers and memory, so they are destroyed before the
    // state is overwritten and the list lost.
    while (rfc_state.muxes) {
        mux_destroy(rfc_state.muxes);
    }
    rfc_state = RfcState{};
    // Until RFC_INIT_REQ names a queue, reports for the default user are dropped by rfc_up_post.
    rfc_state.user_queue = SCHED_INVALID_QUEUE;
    rfc_state.next_security_id = 1;
}

// Waiting requests are discarded first, then the sessions go without telling users or peers.
extern "C" void rfc_deinit(void **) {
    drain_queue(RFC_QUEUE, rfc_free_prim);
    while (rfc_state.muxes) {
        mux_destroy(rfc_state.muxes);
    }
}

// Takes one message per call and does nothing when the queue is empty.
extern "C" void rfc_handler(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    if (sched_fetch(RFC_QUEUE, &cls, &p)) {
        handle_request(p);
    }
}

// Works like rfc_handler but on the L2CAP queue, where handle_l2cap releases the primitive itself.
extern "C" void rfc_l2ca_handler(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    if (sched_fetch(RFC_L2CA_QUEUE, &cls, &p)) {
        handle_l2cap(p);
    }
}

extern "C" void rfc_l2ca_cfm_handler(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    if (!sched_fetch(RFC_L2CA_CFM_QUEUE, &cls, &p)) {
        return;
    }
    const auto *cfm = static_cast<DM_SM_ACCESS_CFM_T *>(p);
    if (cfm->type == DM_SM_ACCESS_CFM && cfm->protocol_id == 1) {
        // The security result may end a mux while the DLC code is still at work, so the sweep
        // waits until the call has returned.
        ++nesting;
        rfc_dlc_security_result(&cfm->bd_addr, cfm->context, cfm->status);
        if (--nesting == 0) {
            sweep_freed();
        }
    }
    // Runs for messages that were not for RFCOMM too, so nothing fetched from this queue is left
    // behind.
    dm_free_up_prim(p);
}
