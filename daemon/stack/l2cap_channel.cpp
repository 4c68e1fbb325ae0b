// L2CAP channel machine: connection set-up both ways, the security check,
// configuration, data writes and disconnection of one channel.
#include <string.h>

#include "dm_acl.h"
#include "dm_prim.h"
#include "fsm.h"
#include "l2ca_lib.h"
#include "l2cap_core.h"
#include "l2cap_wire.h"
#include "stack_util.h"

namespace {

// One channel's life is driven by a transition table: l2cap_channel_event hands each event from
// the user, the peer, the link or a timer to fsm_run with kMachine. The actions send signals to
// the peer and post indications and confirmations to the channel's control queue. Configuration
// ends when local_done and remote_done are both set, and the action that sets the second one
// returns the follow-up event that opens the channel. At most one user write is held per channel,
// and it goes out when the channel is open and the link has room. Actions that close also free the
// channel, so it must not be touched after them.
enum : uint8_t { S_CLOSED, S_WAIT_LINK, S_WAIT_CONN_RSP, S_WAIT_USER, S_CONFIG, S_OPEN,
                 S_WAIT_DISC_RSP, S_WAIT_USER_DISC };

// Selects what the link hears in close_channel: CLOSE_GONE and CLOSE_DISCONNECTED raise different
// link events, and CLOSE_LINK_GONE raises none because the link itself is what was lost.
enum CloseMode : uint8_t { CLOSE_GONE, CLOSE_LINK_GONE, CLOSE_DISCONNECTED };

constexpr uint16_t kFlushSlotsMax = 2047;
// At 8/5 slots per millisecond, 1278 ms gives 2044 slots; anything longer is set to the maximum of
// 2047.
constexpr uint16_t kFlushMsLimit = 1278;
constexpr uint8_t kConfigRejected = 2;

L2capChannel *ch(void *p) { return static_cast<L2capChannel *>(p); }
// The cast is unchecked, so an action using it may only be paired in the table with events that
// carry a signal argument.
L2capSigArg *sig(void *p) { return static_cast<L2capSigArg *>(p); }

// Zero means no timer is running, so calling this twice is harmless; several closing paths do.
void cancel_config_timer(L2capChannel *c) {
    if (c->config_timer != 0) {
        sched_timer_cancel(c->config_timer, nullptr, nullptr);
        c->config_timer = 0;
    }
}

// The timer has fired, so its id is cleared first and the clean-up does not cancel a spent timer.
// The event may free the channel, so nothing may use it afterwards. The pointer is still valid
// here because unlink_and_free cancels the timer before releasing the channel.
void config_expired(uint16_t, void *pointer) {
    L2capChannel *c = ch(pointer);
    c->config_timer = 0;
    l2cap_channel_event(c, CE_CONFIG_TIMER, nullptr);
}

// A running timer is left alone, so further requests within one configuration do not extend its
// deadline.
void start_config_timer(L2capChannel *c) {
    if (c->config_timer == 0) {
        c->config_timer = sched_timer_add(L2CAP_CONFIG_US, config_expired, 0, c);
    }
}

// Reads the address through the channel's link, so closing actions must call this before
// close_channel.
void connect_cfm(L2capChannel *c, uint16_t result) {
    auto *cfm = static_cast<L2CA_CONNECT_CFM_T *>(
        l2cap_up_alloc(L2CA_CONNECT_CFM, sizeof(L2CA_CONNECT_CFM_T)));
    cfm->bd_addr = c->link->addr;
    cfm->cid = c->local_cid;
    cfm->psm = c->psm;
    cfm->result = result;
    l2cap_send_up(c->ctrl_queue, cfm);
}

// Covers only a write still waiting in tx_data; once l2cap_channel_start_write has passed the
// chain on, there is nothing here to fail. The pointer is cleared, so a second call does nothing.
void fail_waiting_write(L2capChannel *c) {
    if (c->tx_data != nullptr) {
        // the write never went out: confirmed as failed, not as sent
        mblk_free_chain(c->tx_data);
        c->tx_data = nullptr;
        l2cap_write_cfm(c, 0, L2CA_RESULT_WRITE_REFUSED);
    }
}

// Identifier 0 means there is no peer request to answer, as after a timeout or a lost link. With a
// real identifier the user still has to respond, and a waiting write is failed later, when the
// channel closes.
void disconnect_ind(L2capChannel *c, uint16_t identifier) {
    if (identifier == 0) {
        // before the indication, which ends the user's registry entry
        fail_waiting_write(c);
    }
    auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(
        l2cap_up_alloc(L2CA_DISCONNECT_IND, sizeof(L2CA_DISCONNECT_IND_T)));
    ind->identifier = identifier;
    ind->cid = c->local_cid;
    l2cap_send_up(c->ctrl_queue, ind);
}

void disconnect_cfm(L2capChannel *c, uint16_t result) {
    auto *cfm = static_cast<L2CA_CID_RESULT_T *>(
        l2cap_up_alloc(L2CA_DISCONNECT_CFM, sizeof(L2CA_CID_RESULT_T)));
    cfm->cid = c->local_cid;
    cfm->result = result;
    l2cap_send_up(c->ctrl_queue, cfm);
}

void free_signals(L2capSignal *s) {
    while (s != nullptr) {
        // Read before the signal is freed, as the link lives inside it.
        L2capSignal *next = s->next;
        l2cap_signal_free(s);
        s = next;
    }
}

// Releases the channel without telling the user or the link. It is the last step of close_channel
// and is also used alone for discarding, which is why it cleans up everything itself.
void unlink_and_free(L2capChannel *c) {
    cancel_config_timer(c);
    free_signals(c->sig_queue);
    c->sig_queue = nullptr;
    mblk_free_chain(c->tx_data);
    c->tx_data = nullptr;
    // Walking the address of each next pointer lets the first channel be removed in the same way
    // as a later one.
    L2capChannel **pp = &c->link->channels;
    while (*pp != nullptr && *pp != c) {
        pp = &(*pp)->next;
    }
    if (*pp != nullptr) {
        *pp = c->next;
    }
    pfree(c->flow_spec);
    pfree(c);
    if (l2cap_core.channel_count > 0) {
        l2cap_core.channel_count--;
    }
}

// The link is told first, while the channel is still whole and in its list; then a waiting write
// is confirmed as failed, and only then is the memory released. The pointer is dead on return.
void close_channel(L2capChannel *c, CloseMode mode) {
    cancel_config_timer(c);
    if (mode != CLOSE_LINK_GONE) {
        l2cap_link_event(c->link, mode == CLOSE_GONE ? LE_CHANNEL_GONE : LE_CHANNEL_DISCONNECTED, c);
    }
    free_signals(c->sig_queue);
    c->sig_queue = nullptr;
    fail_waiting_write(c);
    unlink_and_free(c);
}

// Responses go to the link's own queue, so they outlive a closing channel.
void send_response(L2capChannel *c, L2capSignal *s) { l2cap_send_signal(c->link, 0, s); }

// The peer's own channel id is echoed as the source id. Refusals pass 0 as dcid because no channel
// results.
void send_connection_rsp(L2capChannel *c, uint8_t identifier, uint16_t dcid, uint16_t result,
                         uint16_t status) {
    L2capSignal *s = l2cap_signal_new(L2CAP_CONNECTION_RSP, identifier, 8);
    uint8_t *d = l2cap_signal_data(s);
    d = l2w_put16(d, dcid);
    d = l2w_put16(d, c->remote_cid);
    d = l2w_put16(d, result);
    l2w_put16(d, status);
    send_response(c, s);
}

void send_config_rsp(L2capChannel *c, uint8_t identifier, uint16_t flags, uint16_t result,
                     const uint8_t *options, uint16_t length) {
    // The 10 bytes are the 4-byte signal header and the 6 bytes of fields written below. With a
    // signalling MTU of 48, for example, 38 bytes of options would be echoed and 39 would be
    // dropped whole.
    if (length > L2CAP_SIGNAL_MTU - 10) {
        length = 0;  // options that cannot fit the signalling MTU are not echoed
    }
    L2capSignal *s = l2cap_signal_new(L2CAP_CONFIGURATION_RSP, identifier, (uint16_t)(6 + length));
    uint8_t *d = l2cap_signal_data(s);
    d = l2w_put16(d, c->remote_cid);
    d = l2w_put16(d, flags);
    d = l2w_put16(d, result);
    if (length != 0) {
        memcpy(d, options, length);
    }
    // Owned by the channel, so that its waiting answers can be counted.
    l2cap_send_signal(c->link, c->local_cid, s);
}

void send_disconnection(L2capChannel *c, uint8_t code, uint8_t identifier, uint16_t dcid,
                        uint16_t scid) {
    L2capSignal *s = l2cap_signal_new(code, identifier, 4);
    l2w_put16(l2w_put16(l2cap_signal_data(s), dcid), scid);
    // A request takes its turn in the channel's queue, while a response goes to the link and so
    // survives the closing that may follow at once.
    if (code == L2CAP_DISCONNECTION_REQ) {
        l2cap_channel_signal(c, s);
    } else {
        send_response(c, s);
    }
}

// The local channel id goes along so that the answer, sent to L2CAP_DM_QUEUE, can be matched to
// this channel. The PSM is passed as the security channel.
void access_request(L2capChannel *c, uint32_t incoming) {
    auto *r = static_cast<DM_SM_ACCESS_REQ_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_REQ_T)));
    r->type = DM_SM_ACCESS_REQ;
    r->queue = L2CAP_DM_QUEUE;
    r->bd_addr = c->link->addr;
    r->protocol_id = 0;
    r->channel = c->psm;
    r->incoming = incoming;
    r->cid = c->local_cid;
    sched_post(DM_QUEUE, DM_PRIM, r);
}

// A slot is 0.625 ms, so 160 slots read back as 100 ms. Zero slots stand for no flushing.
uint16_t flush_ms(const L2capChannel *c) {
    return c->flush_slots == 0 ? L2CA_NO_FLUSH_MS : (uint16_t)(c->flush_slots * 5u / 8u);
}

uint16_t flush_slots_of(uint16_t ms) {
    if (ms == L2CA_NO_FLUSH_MS) {
        return 0;
    }
    // Both conversions round down: 101 ms becomes 161 slots, which flush_ms reports as 100 ms.
    return ms <= kFlushMsLimit ? (uint16_t)(ms * 8u / 5u) : kFlushSlotsMax;
}

// Only the MTU is used; without that option the earlier limit stays. It bounds what the user may
// write, not what is received.
void take_peer_mtu(L2capChannel *c, const uint8_t *options, uint16_t length) {
    uint16_t present = 0, mtu = 0, flush = 0;
    L2capFlowSpec qos{};
    l2ca_parse_config_options(options, length, &present, &mtu, &qos, &flush);
    if (present & L2CA_OPTION_MTU) {
        c->out_mtu = mtu;
    }
}

// The user's data write as a chain; 0 when it is not one the channel can take.
MBLK_T *take_write_data(L2CA_DATAWRITE_REQ_T *w) {
    MBLK_T *chain;
    if (w->chain) {
        chain = static_cast<MBLK_T *>(w->data);
    } else {
        // The user's buffer is wrapped, not copied, and from here on belongs to the block.
        chain = mblk_create(0);
        chain->buffer = static_cast<uint8_t *>(w->data);
        chain->data = chain->buffer;
        // A null buffer counts as empty whatever length was given.
        chain->length = w->data != nullptr ? w->length : 0;
    }
    // Ownership has moved to the chain, so the primitive must no longer point at the data.
    w->data = nullptr;
    return chain;
}

// Frees the data in the form it came in and still confirms the write, so that the user learns its
// fate.
void refuse_write(L2capChannel *c, L2CA_DATAWRITE_REQ_T *w) {
    if (w->chain) {
        mblk_free_chain(static_cast<MBLK_T *>(w->data));
    } else {
        pfree(w->data);
    }
    w->data = nullptr;
    l2cap_write_cfm(c, 0, L2CA_RESULT_WRITE_REFUSED);
}

// 1 when the write is kept (one at a time, never longer than the peer takes).
uint8_t keep_write(L2capChannel *c, L2CA_DATAWRITE_REQ_T *w) {
    // Tested before the data is wrapped, because refuse_write needs the primitive's original form.
    // tx_active covers a frame already handed to the link.
    if (c->tx_data != nullptr || c->tx_active) {
        refuse_write(c, w);
        return 0;
    }
    MBLK_T *chain = take_write_data(w);
    uint16_t length = mblk_length(chain);
    // The limit itself is allowed: with an out_mtu of 672, a write of 672 bytes is kept and one of
    // 673 is refused.
    if (length > c->out_mtu) {
        // refused whole: cutting it would hand the peer half a message as if complete
        mblk_free_chain(chain);
        l2cap_write_cfm(c, 0, L2CA_RESULT_WRITE_REFUSED);
        return 0;
    }
    c->tx_data = chain;
    // Remembered because l2cap_channel_start_write compares it again with an MTU that may have
    // changed by then.
    c->tx_length = length;
    return 1;
}

void send_config_req(L2capChannel *c, const L2CA_CONFIG_REQ_T *r) {
    // Large enough for all three options together, which the builder relies on.
    uint8_t options[L2CA_OPTIONS_MAX];
    uint16_t n = l2ca_build_config_options(options, r->options, r->mtu, &r->flow, r->flush_timeout);
    // The 4 bytes are the channel id and the flags; bit 0 of the flags announces a continuation.
    L2capSignal *s = l2cap_signal_new(L2CAP_CONFIGURATION_REQ, 0, (uint16_t)(4 + n));
    uint8_t *d = l2cap_signal_data(s);
    d = l2w_put16(d, c->remote_cid);
    d = l2w_put16(d, r->continuation ? 1 : 0);
    memcpy(d, options, n);
    l2cap_channel_signal(c, s);
}

// Records the user's values as soon as they are proposed, before the peer has agreed; a_config_cfm
// later reports them from here.
void apply_user_config(L2capChannel *c, const L2CA_CONFIG_REQ_T *r) {
    if (r->options & L2CA_OPTION_MTU) {
        c->in_mtu = r->mtu;
    }
    if (r->options & L2CA_OPTION_FLUSH) {
        c->flush_slots = flush_slots_of(r->flush_timeout);
    }
}

void config_ind(L2capChannel *c, const L2capSigArg *a) {
    auto *ind = static_cast<L2CA_CONFIG_IND_T *>(
        l2cap_up_alloc(L2CA_CONFIG_IND, sizeof(L2CA_CONFIG_IND_T)));
    ind->cid = c->local_cid;
    ind->identifier = a->identifier;
    ind->options_length = a->options_length;
    // The options belong to the received signal, so the user gets a copy of its own.
    ind->options = a->options_length != 0
                       ? static_cast<uint8_t *>(pmemdup(a->options, a->options_length))
                       : nullptr;
    ind->continuation = (a->flags & 1) ? 1 : 0;
    // Stops at 255 rather than wrapping to 0, which would make a long backlog look empty.
    if (c->peer_configs_unanswered < 0xFF) {
        ++c->peer_configs_unanswered;
    }
    l2cap_send_up(c->ctrl_queue, ind);
}

// A peer's Configuration Request, bounded over its continuations: 1 when it
// goes on to the user, 0 when it was answered with a failure here.
uint8_t peer_config_within_bound(L2capChannel *c, const L2capSigArg *a) {
    // Added in 32 bits so that the sum cannot wrap before the comparison. Two continued requests
    // of 20 and 30 bytes leave a count of 50; a final one of 10 is checked as 60 and resets the
    // count to 0.
    uint32_t total = uint32_t{c->continuation_bytes} + a->options_length;
    if (total > L2CAP_CONFIG_CONTINUATION_MAX) {
        // The failed series is forgotten, so the peer's next request starts from zero.
        c->continuation_bytes = 0;
        send_config_rsp(c, a->identifier, 0, kConfigRejected, nullptr, 0);
        return 0;
    }
    c->continuation_bytes = (a->flags & 1) ? (uint16_t)total : 0;
    return 1;
}

// ---- actions ----

uint16_t a_incoming(void *p, void *arg) {
    L2capChannel *c = ch(p);
    c->conn_id = sig(arg)->identifier;
    c->remote_cid = sig(arg)->cid;
    // The peer hears at once that its request is pending, before security has decided. Result 1
    // with status 2 means waiting for authorisation.
    send_connection_rsp(c, c->conn_id, c->local_cid, 1, 2);
    access_request(c, 1);
    return FSM_NO_EVENT;
}

uint16_t a_refuse_write(void *p, void *arg) {
    refuse_write(ch(p), static_cast<L2CA_DATAWRITE_REQ_T *>(arg));
    return FSM_NO_EVENT;
}

// Answers a configuration response that arrives when no configuration is in progress. The buffer
// was handed over with the primitive, so it would leak if it were not freed here.
uint16_t a_free_options(void *, void *arg) {
    auto *r = static_cast<L2CA_CONFIG_RSP_T *>(arg);
    pfree(r->options);
    r->options = nullptr;
    return FSM_NO_EVENT;
}

uint16_t a_access_out(void *p, void *) {
    access_request(ch(p), 0);
    return FSM_NO_EVENT;
}

// For a link that is already lost: the user is told, the link is not.
uint16_t a_cfm_link_failed(void *p, void *) {
    connect_cfm(ch(p), L2CA_RESULT_LINK_FAILED);
    close_channel(ch(p), CLOSE_LINK_GONE);
    return FSM_NO_EVENT;
}

// The link is still up here, as when the peer answers a connection request with a configuration or
// disconnection response, so the link is told that the channel has gone.
uint16_t a_cfm_link_failed_open(void *p, void *) {
    connect_cfm(ch(p), L2CA_RESULT_LINK_FAILED);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_send_conn_req(void *p, void *) {
    L2capChannel *c = ch(p);
    L2capSignal *s = l2cap_signal_new(L2CAP_CONNECTION_REQ, 0, 4);
    // The peer returns local_cid in its answer, which is how the response finds this channel.
    l2w_put16(l2w_put16(l2cap_signal_data(s), c->remote_psm), c->local_cid);
    l2cap_channel_signal(c, s);
    return FSM_NO_EVENT;
}

uint16_t a_cfm_security_refused(void *p, void *arg) {
    // A refusal may come without a reason, which then reads as 0. Only reason 6 gives the security
    // result of its own; the rest report 3, the same value a_rsp_security_block sends to a peer.
    uint8_t reason = arg != nullptr ? *static_cast<uint8_t *>(arg) : 0;
    connect_cfm(ch(p), reason == 6 ? L2CA_RESULT_SECURITY_REFUSED : 3);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_conn_ok(void *p, void *arg) {
    L2capChannel *c = ch(p);
    c->remote_cid = sig(arg)->cid;
    // Both directions start unconfigured, and the timer runs before the user hears of the
    // connection, so an idle user or peer cannot hold the channel in configuration for ever.
    c->local_done = c->remote_done = 0;
    start_config_timer(c);
    connect_cfm(c, 0);
    return FSM_NO_EVENT;
}

uint16_t a_conn_refused(void *p, void *arg) {
    connect_cfm(ch(p), sig(arg)->result);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_conn_timeout(void *p, void *) {
    connect_cfm(ch(p), L2CA_RESULT_TIMEOUT);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

// The state does not change: the user gets a confirmation with result 1 now and another when the
// final answer or a timeout comes.
uint16_t a_conn_pending(void *p, void *arg) {
    ch(p)->remote_cid = sig(arg)->cid;
    connect_cfm(ch(p), 1);
    return FSM_NO_EVENT;
}

uint16_t a_disc_ind_link_gone(void *p, void *) {
    disconnect_ind(ch(p), 0);
    close_channel(ch(p), CLOSE_LINK_GONE);
    return FSM_NO_EVENT;
}

// Runs only once security has been granted. The identifier goes up with the indication because the
// user has to return it in its connect response.
uint16_t a_connect_ind(void *p, void *) {
    L2capChannel *c = ch(p);
    auto *ind = static_cast<L2CA_CONNECT_IND_T *>(
        l2cap_up_alloc(L2CA_CONNECT_IND, sizeof(L2CA_CONNECT_IND_T)));
    ind->identifier = c->conn_id;
    ind->bd_addr = c->link->addr;
    ind->cid = c->local_cid;
    ind->psm = c->psm;
    l2cap_send_up(c->ctrl_queue, ind);
    return FSM_NO_EVENT;
}

uint16_t a_rsp_security_block(void *p, void *) {
    send_connection_rsp(ch(p), ch(p)->conn_id, 0, 3, 0);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

// Mirrors a_conn_ok for an incoming channel. The identifier is the user's copy of the one
// indicated, cut to the single byte it has on the wire.
uint16_t a_accept(void *p, void *arg) {
    L2capChannel *c = ch(p);
    auto *r = static_cast<L2CA_CONNECT_RSP_T *>(arg);
    c->local_done = c->remote_done = 0;
    start_config_timer(c);
    send_connection_rsp(c, (uint8_t)r->identifier, c->local_cid, 0, 0);
    return FSM_NO_EVENT;
}

uint16_t a_rsp_user_pending(void *p, void *arg) {
    auto *r = static_cast<L2CA_CONNECT_RSP_T *>(arg);
    send_connection_rsp(ch(p), (uint8_t)r->identifier, ch(p)->local_cid, 1, 0);
    return FSM_NO_EVENT;
}

// The user's result goes to the peer unchanged, and the response is sent before closing because it
// needs remote_cid and the link.
uint16_t a_rsp_user_refuse(void *p, void *arg) {
    auto *r = static_cast<L2CA_CONNECT_RSP_T *>(arg);
    send_connection_rsp(ch(p), (uint8_t)r->identifier, 0, r->result, 0);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

// A repeated request gets the same pending answer again, without starting a second security check.
uint16_t a_rsp_repeat(void *p, void *) {
    send_connection_rsp(ch(p), ch(p)->conn_id, ch(p)->local_cid, 1, 2);
    return FSM_NO_EVENT;
}

// While configuring, a write is only kept; a_config_done tries to send it.
uint16_t a_keep_write(void *p, void *arg) {
    keep_write(ch(p), static_cast<L2CA_DATAWRITE_REQ_T *>(arg));
    return FSM_NO_EVENT;
}

uint16_t a_write(void *p, void *arg) {
    if (keep_write(ch(p), static_cast<L2CA_DATAWRITE_REQ_T *>(arg))) {
        l2cap_channel_start_write(ch(p));
    }
    return FSM_NO_EVENT;
}

// Accepts the peer's settings. With flags 1 more fragments follow, so the peer's direction is not
// yet marked done. The options are freed only after the response has copied them.
uint16_t a_user_config_rsp_ok(void *p, void *arg) {
    L2capChannel *c = ch(p);
    auto *r = static_cast<L2CA_CONFIG_RSP_T *>(arg);
    uint16_t length = r->options != nullptr ? r->options_length : 0;
    take_peer_mtu(c, r->options, length);
    uint16_t flags = r->flags == 1 ? 1 : 0;
    send_config_rsp(c, (uint8_t)r->identifier, flags, 0, r->options, length);
    pfree(r->options);
    r->options = nullptr;
    if (flags) {
        return FSM_NO_EVENT;
    }
    c->remote_done = 1;
    // Whichever direction finishes second raises the completion event; here that is the peer's,
    // and in a_config_cfm the user's.
    return c->local_done ? (uint16_t)CE_CONFIG_COMPLETE : FSM_NO_EVENT;
}

uint16_t a_user_config_rsp_other(void *p, void *arg) {
    L2capChannel *c = ch(p);
    auto *r = static_cast<L2CA_CONFIG_RSP_T *>(arg);
    uint16_t length = r->options != nullptr ? r->options_length : 0;
    send_config_rsp(c, (uint8_t)r->identifier, r->flags == 1 ? 1 : 0, r->result, r->options, length);
    pfree(r->options);
    r->options = nullptr;
    // The peer's proposal was not accepted, so its direction stays open until a later request is
    // accepted.
    c->remote_done = 0;
    return FSM_NO_EVENT;
}

// Used while the link is still up, after no answer or a reject for an invalid channel id;
// a_config_abort_link_gone is its counterpart for a lost link.
uint16_t a_config_abort(void *p, void *) {
    cancel_config_timer(ch(p));
    disconnect_ind(ch(p), 0);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_config_abort_link_gone(void *p, void *) {
    cancel_config_timer(ch(p));
    return a_disc_ind_link_gone(p, nullptr);
}

// The flow specification of a Configuration Response; the options found.
uint16_t take_flow_spec(L2capChannel *c, const L2capSigArg *a) {
    uint16_t present = 0, mtu = 0, flush = 0;
    L2capFlowSpec qos{};
    l2ca_parse_config_options(a->options, a->options_length, &present, &mtu, &qos, &flush);
    if (present & L2CA_OPTION_QOS) {
        // Allocated on the first QoS option and then kept, so a value from a continued response is
        // still there for the final confirmation. A later QoS option overwrites it.
        if (c->flow_spec == nullptr) {
            c->flow_spec = static_cast<L2capFlowSpec *>(sched_zalloc(sizeof(L2capFlowSpec)));
        }
        *c->flow_spec = qos;
    }
    return present;
}

// Handles the final response to the user's request. The confirmation carries the channel's own
// receive MTU and flush timeout, and a default flow specification if the peer has never sent one.
// The options field lists only what this last response contained.
uint16_t a_config_cfm(void *p, void *arg) {
    L2capChannel *c = ch(p);
    L2capSigArg *a = sig(arg);
    uint16_t found = take_flow_spec(c, a);
    auto *cfm = static_cast<L2CA_CONFIG_CFM_T *>(
        l2cap_up_alloc(L2CA_CONFIG_CFM, sizeof(L2CA_CONFIG_CFM_T)));
    cfm->cid = c->local_cid;
    cfm->result = a->result;
    cfm->options = found;
    cfm->mtu = c->in_mtu;
    if (c->flow_spec != nullptr) {
        cfm->flow = *c->flow_spec;
    } else {
        l2ca_default_flow_spec(&cfm->flow);
    }
    cfm->flush_timeout = flush_ms(c);
    cfm->continuation = (a->flags & 1) ? 1 : 0;
    l2cap_send_up(c->ctrl_queue, cfm);
    // A refusal leaves the direction open, so the user can propose other values while the timer
    // runs.
    if (a->result == 0) {
        c->local_done = 1;
    }
    return c->local_done && c->remote_done ? (uint16_t)CE_CONFIG_COMPLETE : FSM_NO_EVENT;
}

// A continued response is stored without a confirmation, since the user is told once the last one
// arrives.
uint16_t a_take_flow(void *p, void *arg) {
    take_flow_spec(ch(p), sig(arg));
    return FSM_NO_EVENT;
}

uint16_t a_config_done(void *p, void *) {
    // Every request of the peer is answered now; a repeat the user let pass
    // does not count against the next configuration.
    ch(p)->peer_configs_unanswered = 0;
    // An id left set would keep start_config_timer from giving the next configuration a fresh
    // deadline.
    cancel_config_timer(ch(p));
    // Sends a write kept during configuration; l2cap_channel_start_write does nothing unless the
    // state already reads S_OPEN.
    l2cap_channel_start_write(ch(p));
    return FSM_NO_EVENT;
}

uint16_t a_config_timeout(void *p, void *) {
    disconnect_ind(ch(p), 0);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_user_config(void *p, void *arg) {
    L2capChannel *c = ch(p);
    auto *r = static_cast<L2CA_CONFIG_REQ_T *>(arg);
    // A new proposal needs a new response, so an earlier agreement no longer counts.
    c->local_done = 0;
    apply_user_config(c, r);
    send_config_req(c, r);
    return FSM_NO_EVENT;
}

// A request over the bound has already been answered, so it must neither reach the user nor change
// the MTU. Otherwise the peer's direction stays open until the user accepts.
uint16_t a_peer_config(void *p, void *arg) {
    L2capChannel *c = ch(p);
    if (!peer_config_within_bound(c, sig(arg))) {
        return FSM_NO_EVENT;
    }
    take_peer_mtu(c, sig(arg)->options, sig(arg)->options_length);
    c->remote_done = 0;
    config_ind(c, sig(arg));
    return FSM_NO_EVENT;
}

uint16_t a_send_disc_req(void *p, void *) {
    L2capChannel *c = ch(p);
    // From here the wait is for the disconnection, which the configuration timer must not cut
    // short.
    cancel_config_timer(c);
    send_disconnection(c, L2CAP_DISCONNECTION_REQ, 0, c->remote_cid, c->local_cid);
    return FSM_NO_EVENT;
}

// The channel stays alive so that the user's response can still be sent with this identifier.
uint16_t a_disc_ind(void *p, void *arg) {
    cancel_config_timer(ch(p));
    disconnect_ind(ch(p), sig(arg)->identifier);
    return FSM_NO_EVENT;
}

// Reopening the configuration clears both directions, so the peer must also be configured again
// before writes resume.
uint16_t a_reconfig_user(void *p, void *arg) {
    L2capChannel *c = ch(p);
    auto *r = static_cast<L2CA_CONFIG_REQ_T *>(arg);
    c->local_done = c->remote_done = 0;
    start_config_timer(c);
    if (r->options & L2CA_OPTION_MTU) {
        c->in_mtu = r->mtu;
    }
    send_config_req(c, r);
    return FSM_NO_EVENT;
}

uint16_t a_reconfig_peer(void *p, void *arg) {
    L2capChannel *c = ch(p);
    if (!peer_config_within_bound(c, sig(arg))) {
        return FSM_NO_EVENT;
    }
    take_peer_mtu(c, sig(arg)->options, sig(arg)->options_length);
    // The user's direction is cleared too, and only a successful response to a new request from
    // the user sets it again.
    c->local_done = c->remote_done = 0;
    start_config_timer(c);
    config_ind(c, sig(arg));
    return FSM_NO_EVENT;
}

// Ends a group channel without any indication or confirmation to the user.
uint16_t a_group_close(void *p, void *) {
    close_channel(ch(p), CLOSE_DISCONNECTED);
    return FSM_NO_EVENT;
}

// Also serves a peer that rejects the channel id as invalid, which the user sees as a timeout.
uint16_t a_disc_cfm_timeout(void *p, void *) {
    disconnect_cfm(ch(p), L2CA_RESULT_TIMEOUT);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_disc_cfm(void *p, void *) {
    disconnect_cfm(ch(p), 0);
    close_channel(ch(p), CLOSE_GONE);
    return FSM_NO_EVENT;
}

uint16_t a_send_disc_rsp(void *p, void *arg) {
    L2capChannel *c = ch(p);
    auto *r = static_cast<L2CA_DISCONNECT_RSP_T *>(arg);
    // The ids are the other way round than in a request because the response repeats the fields as
    // the peer sent them: our id was its destination.
    send_disconnection(c, L2CAP_DISCONNECTION_RSP, (uint8_t)r->identifier, c->local_cid,
                       c->remote_cid);
    return FSM_NO_EVENT;
}

// The response must be built first, as closing frees the channel it is built from.
uint16_t a_send_disc_rsp_close(void *p, void *arg) {
    a_send_disc_rsp(p, arg);
    close_channel(ch(p), CLOSE_DISCONNECTED);
    return FSM_NO_EVENT;
}

// The values index kActions, so a new action needs the same position in both lists.
enum : uint8_t {
    A_INCOMING, A_REFUSE_WRITE, A_FREE_OPTIONS, A_ACCESS_OUT, A_CFM_LINK_FAILED,
    A_CFM_LINK_FAILED_OPEN, A_SEND_CONN_REQ, A_CFM_SECURITY, A_CONN_OK, A_CONN_REFUSED,
    A_CONN_TIMEOUT, A_CONN_PENDING, A_DISC_IND_LINK_GONE, A_CONNECT_IND, A_RSP_SECURITY_BLOCK,
    A_ACCEPT, A_RSP_USER_PENDING, A_RSP_USER_REFUSE, A_RSP_REPEAT, A_KEEP_WRITE, A_WRITE,
    A_CONFIG_RSP_OK, A_CONFIG_RSP_OTHER, A_CONFIG_ABORT, A_CONFIG_ABORT_LINK_GONE, A_CONFIG_CFM,
    A_TAKE_FLOW, A_CONFIG_DONE, A_CONFIG_TIMEOUT, A_USER_CONFIG, A_PEER_CONFIG, A_SEND_DISC_REQ,
    A_DISC_IND, A_RECONFIG_USER, A_RECONFIG_PEER, A_GROUP_CLOSE, A_DISC_CFM_TIMEOUT, A_DISC_CFM,
    A_SEND_DISC_RSP, A_SEND_DISC_RSP_CLOSE,
};

constexpr FsmAction kActions[] = {
    a_incoming, a_refuse_write, a_free_options, a_access_out, a_cfm_link_failed,
    a_cfm_link_failed_open, a_send_conn_req, a_cfm_security_refused, a_conn_ok, a_conn_refused,
    a_conn_timeout, a_conn_pending, a_disc_ind_link_gone, a_connect_ind, a_rsp_security_block,
    a_accept, a_rsp_user_pending, a_rsp_user_refuse, a_rsp_repeat, a_keep_write, a_write,
    a_user_config_rsp_ok, a_user_config_rsp_other, a_config_abort, a_config_abort_link_gone,
    a_config_cfm, a_take_flow, a_config_done, a_config_timeout, a_user_config, a_peer_config,
    a_send_disc_req, a_disc_ind, a_reconfig_user, a_reconfig_peer, a_group_close,
    a_disc_cfm_timeout, a_disc_cfm, a_send_disc_rsp, a_send_disc_rsp_close,
};

// Marks rows that only change the state or absorb an event, such as late answers while
// disconnecting.
constexpr uint8_t N = FSM_NO_ACTION;
// Each row gives an event, an action index and the next state. Rows are grouped by state, in the
// order of the state enum, since kStates finds them by position alone.
constexpr FsmTransition kTable[] = {
    // 0 closed
    {CE_OUTGOING_CREATED, N, S_WAIT_LINK},
    {CE_GROUP_CREATED, N, S_OPEN},
    {CE_CONN_REQ_RECEIVED, A_INCOMING, S_WAIT_USER},
    {CE_DATA_WRITE, A_REFUSE_WRITE, S_CLOSED},
    {CE_CONFIG_RSP_OK, A_FREE_OPTIONS, S_CLOSED},
    {CE_CONFIG_RSP_OTHER, A_FREE_OPTIONS, S_CLOSED},
    // 1 waiting for the link and security (outgoing)
    {CE_LINK_UP, A_ACCESS_OUT, S_WAIT_LINK},
    {CE_LINK_LOST, A_CFM_LINK_FAILED, S_CLOSED},
    {CE_SECURITY_GRANTED, A_SEND_CONN_REQ, S_WAIT_CONN_RSP},
    {CE_SECURITY_REFUSED, A_CFM_SECURITY, S_CLOSED},
    {CE_DATA_WRITE, A_REFUSE_WRITE, S_WAIT_LINK},
    // 2 waiting for the Connection Response
    {CE_DATA_WRITE, A_REFUSE_WRITE, S_WAIT_CONN_RSP},
    {CE_CONFIG_RSP_OK, A_FREE_OPTIONS, S_WAIT_CONN_RSP},
    {CE_CONFIG_RSP_OTHER, A_FREE_OPTIONS, S_WAIT_CONN_RSP},
    {CE_LINK_LOST, A_CFM_LINK_FAILED, S_CLOSED},
    {CE_CONN_RSP_OK, A_CONN_OK, S_CONFIG},
    {CE_CONN_RSP_REFUSED, A_CONN_REFUSED, S_CLOSED},
    {CE_NO_ANSWER, A_CONN_TIMEOUT, S_CLOSED},
    {CE_CONN_RSP_PENDING, A_CONN_PENDING, S_WAIT_CONN_RSP},
    {CE_CONFIG_RSP_RECEIVED, A_CFM_LINK_FAILED_OPEN, S_CLOSED},
    {CE_CONFIG_RSP_CONTINUED, A_CFM_LINK_FAILED_OPEN, S_CLOSED},
    {CE_DISCONN_RSP_RECEIVED, A_CFM_LINK_FAILED_OPEN, S_CLOSED},
    // 3 waiting for security and the user's answer (incoming)
    {CE_DATA_WRITE, A_REFUSE_WRITE, S_WAIT_USER},
    {CE_CONFIG_RSP_OK, A_FREE_OPTIONS, S_WAIT_USER},
    {CE_CONFIG_RSP_OTHER, A_FREE_OPTIONS, S_WAIT_USER},
    {CE_LINK_LOST, A_DISC_IND_LINK_GONE, S_CLOSED},
    {CE_SECURITY_GRANTED, A_CONNECT_IND, S_WAIT_USER},
    {CE_SECURITY_REFUSED, A_RSP_SECURITY_BLOCK, S_CLOSED},
    {CE_USER_CONNECT_OK, A_ACCEPT, S_CONFIG},
    {CE_USER_CONNECT_PENDING, A_RSP_USER_PENDING, S_WAIT_USER},
    {CE_USER_CONNECT_OTHER, A_RSP_USER_REFUSE, S_CLOSED},
    {CE_CONN_REQ_REPEATED, A_RSP_REPEAT, S_WAIT_USER},
    // 4 configuring
    {CE_DATA_WRITE, A_KEEP_WRITE, S_CONFIG},
    {CE_CONFIG_RSP_OK, A_CONFIG_RSP_OK, S_CONFIG},
    {CE_CONFIG_RSP_OTHER, A_CONFIG_RSP_OTHER, S_CONFIG},
    {CE_LINK_LOST, A_CONFIG_ABORT_LINK_GONE, S_CLOSED},
    {CE_NO_ANSWER, A_CONFIG_ABORT, S_CLOSED},
    {CE_CONFIG_RSP_RECEIVED, A_CONFIG_CFM, S_CONFIG},
    {CE_CONFIG_RSP_CONTINUED, A_TAKE_FLOW, S_CONFIG},
    {CE_CONFIG_COMPLETE, A_CONFIG_DONE, S_OPEN},
    {CE_REJECT_INVALID_CID, A_CONFIG_ABORT, S_CLOSED},
    {CE_CONFIG_TIMER, A_CONFIG_TIMEOUT, S_CLOSED},
    {CE_USER_CONFIG_REQ, A_USER_CONFIG, S_CONFIG},
    {CE_CONFIG_REQ_RECEIVED, A_PEER_CONFIG, S_CONFIG},
    {CE_CONFIG_REQ_CONTINUED, A_PEER_CONFIG, S_CONFIG},
    {CE_USER_DISCONNECT_REQ, A_SEND_DISC_REQ, S_WAIT_DISC_RSP},
    {CE_DISCONN_REQ_RECEIVED, A_DISC_IND, S_WAIT_USER_DISC},
    // 5 open
    {CE_DATA_WRITE, A_WRITE, S_OPEN},
    {CE_CONFIG_RSP_OK, A_FREE_OPTIONS, S_OPEN},
    {CE_CONFIG_RSP_OTHER, A_FREE_OPTIONS, S_OPEN},
    {CE_LINK_LOST, A_DISC_IND_LINK_GONE, S_CLOSED},
    {CE_USER_CONFIG_REQ, A_RECONFIG_USER, S_CONFIG},
    {CE_CONFIG_REQ_RECEIVED, A_RECONFIG_PEER, S_CONFIG},
    {CE_CONFIG_REQ_CONTINUED, A_RECONFIG_PEER, S_CONFIG},
    {CE_USER_DISCONNECT_REQ, A_SEND_DISC_REQ, S_WAIT_DISC_RSP},
    {CE_DISCONN_REQ_RECEIVED, A_DISC_IND, S_WAIT_USER_DISC},
    {CE_GROUP_CLOSED, A_GROUP_CLOSE, S_CLOSED},
    // 6 waiting for the Disconnection Response
    {CE_DATA_WRITE, A_REFUSE_WRITE, S_WAIT_DISC_RSP},
    {CE_CONFIG_RSP_OK, A_FREE_OPTIONS, S_WAIT_DISC_RSP},
    {CE_CONFIG_RSP_OTHER, A_FREE_OPTIONS, S_WAIT_DISC_RSP},
    {CE_LINK_LOST, A_DISC_IND_LINK_GONE, S_CLOSED},
    {CE_CONN_RSP_OK, N, S_WAIT_DISC_RSP},
    {CE_CONN_RSP_REFUSED, N, S_WAIT_DISC_RSP},
    {CE_CONFIG_RSP_RECEIVED, N, S_WAIT_DISC_RSP},
    {CE_CONFIG_RSP_CONTINUED, N, S_WAIT_DISC_RSP},
    {CE_NO_ANSWER, A_DISC_CFM_TIMEOUT, S_CLOSED},
    {CE_REJECT_INVALID_CID, A_DISC_CFM_TIMEOUT, S_CLOSED},
    {CE_DISCONN_RSP_RECEIVED, A_DISC_CFM, S_CLOSED},
    {CE_DISCONN_REQ_RECEIVED, A_DISC_IND, S_WAIT_DISC_RSP},
    {CE_USER_DISCONNECT_RSP, A_SEND_DISC_RSP, S_WAIT_DISC_RSP},
    // 7 waiting for the user's disconnect response
    {CE_DATA_WRITE, A_REFUSE_WRITE, S_WAIT_USER_DISC},
    {CE_CONFIG_RSP_OK, A_FREE_OPTIONS, S_WAIT_USER_DISC},
    {CE_CONFIG_RSP_OTHER, A_FREE_OPTIONS, S_WAIT_USER_DISC},
    {CE_LINK_LOST, A_DISC_IND_LINK_GONE, S_CLOSED},
    {CE_USER_DISCONNECT_REQ, A_SEND_DISC_REQ, S_WAIT_USER_DISC},
    {CE_DISCONN_REQ_RECEIVED, A_DISC_IND, S_WAIT_USER_DISC},
    {CE_USER_DISCONNECT_RSP, A_SEND_DISC_RSP_CLOSE, S_CLOSED},
};
// Entry s is the first row of state s and entry s + 1 is its end, hence a ninth entry for eight
// states. S_CONFIG is 4, so its rows are 32 to 46.
constexpr const FsmTransition *kStates[] = {
    kTable,      kTable + 6,  kTable + 11, kTable + 22, kTable + 32,
    kTable + 47, kTable + 57, kTable + 70, kTable + 77,
};
// Catches a changed total only. After adding a row, every later offset above has to be moved by
// hand too.
static_assert(sizeof kTable / sizeof kTable[0] == 77, "state offsets follow the table");
constexpr FsmDefinition kMachine = {kStates, kActions};

}  // namespace

extern "C" L2capChannel *l2cap_channel_create(L2capLink *link, QueueId queue, uint16_t psm) {
    uint16_t cid = l2cap_core.next_cid < L2CAP_CID_FIRST ? L2CAP_CID_FIRST : l2cap_core.next_cid;
    // Ids are handed out in rotation, which delays the reuse of one just closed, and wrap from
    // 0xFFFF to L2CAP_CID_FIRST. The loop relies on at least one id being free.
    while (l2cap_channel_by_cid(cid) != nullptr) {
        cid = cid == 0xFFFF ? L2CAP_CID_FIRST : (uint16_t)(cid + 1);
    }
    l2cap_core.next_cid = cid == 0xFFFF ? L2CAP_CID_FIRST : (uint16_t)(cid + 1);
    // Fields not set below start at zero, which means S_CLOSED and no configuration timer; the
    // first event must therefore be one that S_CLOSED has a row for.
    auto *c = static_cast<L2capChannel *>(sched_zalloc(sizeof(L2capChannel)));
    c->link = link;
    c->local_cid = cid;
    c->in_mtu = L2CA_DEFAULT_MTU;
    c->out_mtu = L2CA_DEFAULT_MTU;
    c->ctrl_queue = queue;
    c->data_queue = queue;
    c->psm = psm;
    c->next = link->channels;
    link->channels = c;
    l2cap_core.channel_count++;
    // A link with a channel is in use, so its idle timer must not fire.
    if (link->idle_timer != 0) {
        sched_timer_cancel(link->idle_timer, nullptr, nullptr);
        link->idle_timer = 0;
    }
    return c;
}

// The event may close and free the channel, so a caller that needs it afterwards has to look it up
// again by its id.
extern "C" uint8_t l2cap_channel_event(L2capChannel *channel, uint8_t event, void *arg) {
    return fsm_run(&kMachine, &channel->state, event, channel, arg);
}

extern "C" L2capChannel *l2cap_channel_on_link(const L2capLink *link, uint16_t local_cid) {
    for (L2capChannel *c = link->channels; c != nullptr; c = c->next) {
        if (c->local_cid == local_cid) {
            return c;
        }
    }
    return nullptr;
}

// Searching every link works because l2cap_channel_create keeps local ids unique across all of
// them.
extern "C" L2capChannel *l2cap_channel_by_cid(uint16_t local_cid) {
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        L2capChannel *c = l2cap_channel_on_link(l, local_cid);
        if (c != nullptr) {
            return c;
        }
    }
    return nullptr;
}

// Remote ids are chosen by each peer and can repeat between links, so the search stays on one
// link. The id is 0 until the peer's is known, so 0 would match a channel still being set up.
extern "C" L2capChannel *l2cap_channel_by_remote(const L2capLink *link, uint16_t remote_cid) {
    for (L2capChannel *c = link->channels; c != nullptr; c = c->next) {
        if (c->remote_cid == remote_cid) {
            return c;
        }
    }
    return nullptr;
}

extern "C" void l2cap_channel_start_write(L2capChannel *c) {
    L2capLink *link = c->link;
    // If any condition fails the write simply stays in tx_data for a later call. The link carries
    // one frame at a time and needs a credit of its own or one from the shared pool.
    if (c->tx_data == nullptr || c->state != S_OPEN || link->tx_chain != nullptr ||
        (link->credits == 0 && l2cap_core.pool == 0)) {
        return;
    }
    // A write of 600 bytes taken under an MTU of 672 is refused here if the peer has since gone
    // down to 500.
    if (c->tx_length > c->out_mtu) {
        // the peer lowered its MTU since the write was taken
        mblk_free_chain(c->tx_data);
        c->tx_data = nullptr;
        l2cap_write_cfm(c, 0, L2CA_RESULT_WRITE_REFUSED);
        return;
    }
    bool group = link->state == LINK_BROADCAST;
    // A broadcast link gets its handle only when something is first sent on it.
    if (group && link->handle == L2CAP_NO_HANDLE) {
        link->handle = l2cap_pseudo_handle();
    }
    MBLK_T *chain = c->tx_data;
    // Cleared before the chain is passed on, so that closing the channel cannot free it a second
    // time. tx_active makes keep_write refuse further writes meanwhile.
    c->tx_data = nullptr;
    c->tx_active = 1;
    l2cap_start_frame(link, group ? TX_CONNECTIONLESS : TX_DATA, c->remote_cid, c->psm, chain);
    l2cap_link_event(link, LE_SEND, nullptr);
}

extern "C" void l2cap_channel_signal(L2capChannel *c, L2capSignal *s) {
    L2capLink *link = c->link;
    // Signals already waiting must go first, so the direct way is open only when the channel's
    // queue is empty. Otherwise the signal joins the end of that queue.
    if (c->sig_queue == nullptr && link->state == LINK_CONNECTED && link->tx_chain == nullptr &&
        (link->credits != 0 || l2cap_core.pool != 0)) {
        l2cap_send_signal(link, c->local_cid, s);
        return;
    }
    s->owner_cid = c->local_cid;
    L2capSignal **pp = &c->sig_queue;
    while (*pp != nullptr) {
        pp = &(*pp)->next;
    }
    *pp = s;
}

// Adds the requests the user has not answered to the answers not yet sent: two unanswered and one
// response still queued on the link give 3.
extern "C" uint16_t l2cap_channel_config_backlog(const L2capChannel *c) {
    uint16_t n = c->peer_configs_unanswered;
    for (const L2capSignal *s = c->link->queued; s != nullptr; s = s->next) {
        n = (uint16_t)(n + (s->code == L2CAP_CONFIGURATION_RSP && s->owner_cid == c->local_cid));
    }
    return n;
}

extern "C" void l2cap_channel_config_answered(L2capChannel *c) {
    // The count may already have been reset by a_config_done when an answer comes in, so it must
    // not go below zero.
    if (c->peer_configs_unanswered > 0) {
        --c->peer_configs_unanswered;
    }
}

extern "C" void l2cap_channel_discard(L2capChannel *c) { unlink_and_free(c); }

// Each call removes the head of the list, which is what ends the loop. No user is told, and the
// link gets no events.
extern "C" void l2cap_channel_free_all(L2capLink *link) {
    while (link->channels != nullptr) {
        unlink_and_free(link->channels);
    }
}
