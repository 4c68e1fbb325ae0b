// SDP client: one remote device and one request at a time, continuation
// followed until the answer is complete, a 30 s response time-out.
#include "sdc_client.h"

#include <string.h>

#include <vector>

#include "dm_acl.h"
#include "dm_lib.h"
#include "fsm.h"
#include "l2ca_lib.h"
#include "scheduler.h"
#include "sdp_elem.h"
#include "sdp_lib.h"
#include "sdp_server.h"

namespace {

constexpr uint32_t kResponseTimeoutUs = 30000000;
// Size of the continuation buffer. a_response rejects a longer one before it copies.
constexpr uint8_t kContinuationMax = 16;
// The most of one answer collected: far more than any phone's records, and
// what the confirmations' 16-bit total and length fields can carry. A peer
// announcing more (or following continuation without end) fails the search.
constexpr uint32_t kAnswerMax = 0xFFFF;
constexpr uint32_t kAclIndModeResults = 4;

// The values index kStates, so both must keep the same order.
enum : uint8_t { kIdle, kConnecting, kConfiguring, kConnected, kConnectingClose, kDisconnecting };
enum : uint8_t {
    evSearch, evAttribute, evSearchAttribute, evOpen, evConnFailed, evConnected, evClose, evCancel,
    evConfigFailed, evConfigOk, evConfigInd, evConfigured, evDisconnectInd, evDisconnectCfm,
    evWriteOk, evWriteFailed, evResponse, evFinished, evFinishedOpen,
};

struct Incoming {  // a request being accepted
    uint8_t kind;
    uint16_t queue;
    BdAddr bd_addr;
    // This buffer and the list below move to the client in keep(), or are freed by refuse(); one
    // of the two must happen.
    uint8_t *pattern;
    uint16_t pattern_length;
    uint8_t *list;
    uint16_t list_length;
    uint32_t handle;
    uint16_t max;  // record count × 4, or bytes
    // Set by a_open_request. The transition itself was found, so run() alone cannot tell accept()
    // that the request was turned down.
    uint8_t refused;
};

struct SdcClient {
    BdAddr bd_addr;
    uint16_t cid;
    // One PDU held back while an earlier write is unconfirmed.
    uint8_t *waiting;
    uint16_t waiting_length;
    uint8_t write_outstanding;
    uint8_t state;
    uint16_t local_mtu, remote_mtu;
    // open_search marks a channel that outlives its requests; without it the channel is closed
    // after one answer. The two configuration flags cover one direction each.
    uint8_t close_requested, open_search, config_confirmed, peer_configured;
    uint16_t requester;
    // Opens not yet matched by a close; the channel is closed when it falls to 0.
    uint8_t open_count;
    uint16_t transaction_id;
    // The request's PDU identifier, 0x02, 0x04 or 0x06. 0 means that no request is running, and
    // much of the code tests just that.
    uint8_t kind;
    uint16_t pattern_length;
    uint8_t *pattern;
    uint16_t list_length;
    uint8_t *list;
    uint32_t handle;
    uint16_t pdu_max;
    // Fragments accepted so far. While it is 0, a_response reads the announced total and the outer
    // list header.
    uint16_t fragments;
    // Answer bytes joined across fragments, without the outer list header.
    std::vector<uint8_t> collected;
    size_t delivered;  // of collected, by ServiceSearchAttribute confirmations
    // Answer size in bytes announced by the first fragment, again without the outer header.
    uint32_t expected;
    uint16_t requested_max;
    uint16_t error, result;
    uint8_t done;
    TimerId timer;
    uint8_t fixed_length;
    uint8_t continuation[kContinuationMax];
    uint8_t continuation_length;
};

SdcClient g;

struct ResponseArg {
    const uint8_t *data;
    uint16_t length;
};

// The first result wins. A cancel stores 29, and the 18 that a following disconnect would set is
// then ignored.
void finish(uint16_t result) {
    if (!g.done) {
        g.done = 1;
        g.result = result;
    }
}

template <typename T>
T *new_cfm(uint16_t type) {
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    p->queue = g.requester;
    return p;
}

void post_cfm(void *p) { sched_post(g.requester, SDP_PRIM, p); }

void post_queue_result(uint16_t type, uint16_t queue, uint8_t result) {
    auto *p = static_cast<SDC_QUEUE_RESULT_T *>(sched_zalloc(sizeof(SDC_QUEUE_RESULT_T)));
    p->type = type;
    p->queue = queue;
    p->result = result;
    sched_post(queue, SDP_PRIM, p);
}

// Gives the receiver its own copy, since the collected bytes are dropped with the request. Nothing
// to copy gives null.
uint8_t *copy_out(size_t from, size_t n) {
    if (n == 0) return nullptr;
    auto *b = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(n)));
    memcpy(b, g.collected.data() + from, n);
    return b;
}

// Each complete record list goes out as its own confirmation.
void deliver_records(bool complete) {
    if (g.done && g.result != 0) return;
    while (g.delivered < g.collected.size()) {
        SdpElem e;
        size_t left = g.collected.size() - g.delivered;
        // An element that is not whole yet stays in place until the next fragment has been added.
        if (!sdp_elem_read(g.collected.data() + g.delivered, static_cast<uint32_t>(left), &e)) break;
        auto *cfm = new_cfm<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T>(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM);
        cfm->total = static_cast<uint16_t>(g.expected);
        cfm->length = static_cast<uint16_t>(e.size);
        // The element's own header is left out. With header 2 and size 8, 8 bytes are copied and
        // delivered moves on by 10.
        cfm->list = copy_out(g.delivered + e.header, e.size);
        g.delivered += e.header + e.size;
        // While fragments are still to come this is set even on the last whole list. With two
        // lists in a complete answer it is 1, then 0.
        cfm->more = g.delivered < g.collected.size() || !complete;
        post_cfm(cfm);
    }
    // Bytes that form no whole element at the end are not passed on. An empty confirmation with
    // more at 0 closes the sequence instead.
    if (complete && g.delivered < g.collected.size()) {
        auto *cfm = new_cfm<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T>(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM);
        cfm->total = static_cast<uint16_t>(g.expected);
        post_cfm(cfm);
        g.delivered = g.collected.size();
    }
}

// The confirmation of a request's kind with a failure result and no data.
void post_failure(uint8_t kind, uint16_t queue, uint16_t result, uint16_t error) {
    void *p = nullptr;
    switch (kind) {
    case 0x02: {
        auto *c = static_cast<SDC_SERVICE_SEARCH_CFM_T *>(sched_zalloc(sizeof(SDC_SERVICE_SEARCH_CFM_T)));
        c->type = SDC_SERVICE_SEARCH_CFM;
        c->result = result;
        c->error = error;
        p = c;
        break;
    }
    case 0x04: {
        auto *c = static_cast<SDC_SERVICE_ATTRIBUTE_CFM_T *>(sched_zalloc(sizeof(SDC_SERVICE_ATTRIBUTE_CFM_T)));
        c->type = SDC_SERVICE_ATTRIBUTE_CFM;
        c->result = result;
        c->error = error;
        p = c;
        break;
    }
    default: {
        auto *c = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T *>(
            sched_zalloc(sizeof(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T)));
        c->type = SDC_SERVICE_SEARCH_ATTRIBUTE_CFM;
        c->result = result;
        c->error = error;
        p = c;
        break;
    }
    }
    // Works for the three confirmations because they share the position of the queue field.
    static_cast<SDC_QUEUE_REQ_T *>(p)->queue = queue;
    sched_post(queue, SDP_PRIM, p);
}

// Answers the running request once. For 0x06 earlier fragments may already have been delivered, so
// a failure can follow confirmations that carried data.
void deliver() {
    if (g.result != 0) return post_failure(g.kind, g.requester, g.result, g.error);
    switch (g.kind) {
    case 0x02: {
        auto *cfm = new_cfm<SDC_SERVICE_SEARCH_CFM_T>(SDC_SERVICE_SEARCH_CFM);
        {
            // A record handle takes 4 bytes, so 12 collected bytes are 3 records.
            cfm->records = static_cast<uint16_t>(g.collected.size() / 4);
            cfm->length = static_cast<uint16_t>(g.collected.size());
            cfm->handles = copy_out(0, g.collected.size());
        }
        cfm->result = g.result;
        cfm->error = g.error;
        post_cfm(cfm);
        break;
    }
    case 0x04: {
        auto *cfm = new_cfm<SDC_SERVICE_ATTRIBUTE_CFM_T>(SDC_SERVICE_ATTRIBUTE_CFM);
        cfm->length = static_cast<uint16_t>(g.collected.size());
        cfm->list = copy_out(0, g.collected.size());
        cfm->result = g.result;
        cfm->error = g.error;
        post_cfm(cfm);
        break;
    }
    case 0x06:
        deliver_records(true);
        break;
    default:
        break;
    }
}

void cancel_timer() {
    if (g.timer != 0) {
        sched_timer_cancel(g.timer, nullptr, nullptr);
        g.timer = 0;
    }
}

// Drops the request but leaves the channel, its requester and the transaction counter, so an open
// search can go on. It also stops the timer, which would otherwise fire for a request that is
// gone.
void clear_request() {
    pfree(g.pattern);
    pfree(g.list);
    g.pattern = g.list = nullptr;
    g.pattern_length = g.list_length = 0;
    g.kind = 0;
    g.handle = 0;
    g.pdu_max = g.requested_max = 0;
    g.fragments = 0;
    g.collected.clear();
    g.collected.shrink_to_fit();
    g.delivered = 0;
    g.expected = 0;
    g.error = g.result = 0;
    g.done = 0;
    g.continuation_length = 0;
    cancel_timer();
}

void end_connection() {
    // An open that failed before it was confirmed is answered with its result code: 2, or 5 and up
    // from a_conn_failed. Otherwise a running request is answered first, and the holder of an open
    // search is then told that it closed.
    if (g.open_search && (g.result == 2 || g.result >= 5) && g.kind == 0) {
        post_queue_result(SDC_OPEN_SEARCH_CFM, g.requester, static_cast<uint8_t>(g.result));
    } else {
        if (g.kind != 0) deliver();
        if (g.open_search) post_queue_result(SDC_CLOSE_SEARCH_IND, g.requester, 1);
    }
    clear_request();
    pfree(g.waiting);
    uint16_t mtu = g.local_mtu;
    uint16_t tid = g.transaction_id;  // kept so a late answer stays foreign
    uint8_t state = g.state;
    // Wipes the channel's data. The local MTU stays because it was configured, the peer's goes
    // back to the default, and the state is left to the state machine that is running this action.
    g = SdcClient{};
    g.local_mtu = mtu;
    g.remote_mtu = L2CA_DEFAULT_MTU;
    g.transaction_id = tid;
    g.state = state;
}

// Takes over the pattern and list buffers; from here clear_request frees them.
void keep(const Incoming &in) {
    g.bd_addr = in.bd_addr;
    g.requester = in.queue;
    g.kind = in.kind;
    g.pattern = in.pattern;
    g.pattern_length = in.pattern_length;
    g.list = in.list;
    g.list_length = in.list_length;
    g.handle = in.handle;
    g.requested_max = in.max;
    // Bytes besides pattern, list and continuation data: 5 of header, 2 for the maximum and 1 for
    // the continuation length make 8. The attribute request adds a 4-byte handle, giving 12.
    g.fixed_length = in.kind == 0x04 ? 12 : 8;
    g.done = 0;
    g.result = 0;
}

void on_timeout(uint16_t, void *);

// Takes over the PDU. With a write still unconfirmed it waits for a_write_ok, and replaces a PDU
// that was already waiting.
void write_pdu(uint8_t *pdu, uint16_t length) {
    if (g.write_outstanding) {
        pfree(g.waiting);
        g.waiting = pdu;
        g.waiting_length = length;
        return;
    }
    g.write_outstanding = 1;
    l2ca_datawrite_req(g.cid, length, pdu);
    // The time-out starts when a PDU is really written, not while it waits.
    cancel_timer();
    g.timer = sched_timer_add(kResponseTimeoutUs, on_timeout, 0, nullptr);
}

// False when the PDU does not fit the MTUs.
bool send_request() {
    // With a pattern of 5 bytes, a list of 7 and no continuation, 8 + 0 + 5 + 7 gives 20 bytes.
    uint32_t length = g.fixed_length + g.continuation_length + g.pattern_length + g.list_length;
    if (length > g.local_mtu || length > g.remote_mtu) {
        finish(27);
        return false;
    }
    // Raised for continuation requests too, so an answer to an earlier fragment request no longer
    // matches.
    g.transaction_id++;
    auto *p = static_cast<uint8_t *>(sched_alloc(length));
    p[0] = g.kind;
    sdp_put_u16(p + 1, g.transaction_id);
    // The length field leaves out the 5 header bytes: a PDU of 20 bytes carries 15.
    sdp_put_u16(p + 3, static_cast<uint16_t>(length - 5));
    uint8_t *at = p + 5;
    if (g.kind == 0x02) {
        // The maximum is kept in bytes but sent as a record count, hence the division by 4.
        g.pdu_max = g.requested_max;
        memcpy(at, g.pattern, g.pattern_length);
        at += g.pattern_length;
        sdp_put_u16(at, static_cast<uint16_t>(g.pdu_max / 4));
        at += 2;
    } else {
        // Limits an answer to what fits the smaller MTU. With MTUs of 672 and 1024 and 4096 bytes
        // requested, 662 is sent. The subtraction cannot wrap: the length check above needs both
        // MTUs to be at least 17 here.
        uint16_t fit = static_cast<uint16_t>((g.local_mtu < g.remote_mtu ? g.local_mtu : g.remote_mtu) - 10);
        g.pdu_max = g.requested_max < fit ? g.requested_max : fit;
        if (g.kind == 0x04) {
            sdp_put_u32(at, g.handle);
            at += 4;
        } else {
            memcpy(at, g.pattern, g.pattern_length);
            at += g.pattern_length;
        }
        sdp_put_u16(at, g.pdu_max);
        at += 2;
        memcpy(at, g.list, g.list_length);
        at += g.list_length;
    }
    *at++ = g.continuation_length;
    // The peer's continuation bytes go back unchanged; on a first request the length is 0 and
    // nothing is copied.
    memcpy(at, g.continuation, g.continuation_length);
    write_pdu(p, static_cast<uint16_t>(length));
    return true;
}

// Chooses how a finished request leaves the connected state: an open search answers and stays,
// while a single request disconnects and answers once the channel is gone.
uint16_t finished_event() { return g.open_search ? evFinishedOpen : evFinished; }

// ---- actions ----

uint16_t a_connect(void *arg, void *) {
    keep(*static_cast<Incoming *>(arg));
    l2ca_connect_req(&g.bd_addr, SDP_PSM, SDP_PSM);
    return FSM_NO_EVENT;
}

// Stores no request, so kind stays 0 and a_configured confirms the open instead of sending a PDU.
uint16_t a_open(void *arg, void *) {
    auto *in = static_cast<Incoming *>(arg);
    g.open_search = 1;
    g.bd_addr = in->bd_addr;
    g.requester = in->queue;
    l2ca_connect_req(&g.bd_addr, SDP_PSM, SDP_PSM);
    return FSM_NO_EVENT;
}

uint16_t a_conn_failed(void *arg, void *) {
    uint16_t l2 = *static_cast<uint16_t *>(arg);
    static constexpr uint16_t kL2[5] = {0xDDDE, 2, 3, 4, 0xEEEE};
    uint16_t result = g.open_search ? 2 : 19;
    if (dm_acl_ind_mode_has(kAclIndModeResults)) {
        for (uint16_t i = 0; i < 5; i++) {
            // The position in kL2 is added to a base of 5 for an open and 30 for a single request.
            // Code 3 is at position 2, giving 7 or 32. Codes not in the table keep the general
            // result, 2 or 19.
            if (kL2[i] == l2) result = static_cast<uint16_t>((g.open_search ? 5 : 30) + i);
        }
    }
    if (g.open_search && g.kind == 0) {
        // Stored directly because no request is running to finish; end_connection reads it for the
        // open confirmation.
        g.result = result;
    } else {
        finish(result);
    }
    end_connection();
    return FSM_NO_EVENT;
}

uint16_t a_connected(void *, void *) {
    // A cancel during connecting could not disconnect, as there was no channel yet. It is carried
    // out here.
    if (g.close_requested) {
        l2ca_disconnect_req(g.cid);
        return FSM_NO_EVENT;
    }
    g.config_confirmed = 0;
    // The MTU option is sent just when the local value differs from the L2CAP default.
    uint16_t mask = g.local_mtu == L2CA_DEFAULT_MTU ? 0 : L2CA_OPTION_MTU;
    l2ca_config_req(g.cid, mask, g.local_mtu, nullptr, 0, 0);
    return FSM_NO_EVENT;
}

uint16_t a_close(void *, void *) {
    l2ca_disconnect_req(g.cid);
    if (g.kind != 0) finish(18);
    return FSM_NO_EVENT;
}

// In the connecting state the returned event has no transition, so close_requested carries the
// cancel on to a_connected.
uint16_t a_cancel(void *, void *) {
    finish(29);
    g.close_requested = 1;
    return finished_event();
}

// Asks for the disconnect and stores the result; the requester is answered when the disconnect is
// confirmed or indicated.
uint16_t a_config_failed(void *, void *) {
    l2ca_disconnect_req(g.cid);
    if (g.open_search && g.kind == 0) {
        g.result = 2;
    } else {
        finish(g.open_search ? 2 : 20);
    }
    return FSM_NO_EVENT;
}

// Both directions must be configured, and they may finish in either order, so both handlers end by
// asking here.
uint16_t configured_event() {
    return g.config_confirmed && g.peer_configured ? uint16_t(evConfigured) : FSM_NO_EVENT;
}

uint16_t a_config_ok(void *arg, void *) {
    auto *cfm = static_cast<const L2CA_CONFIG_CFM_T *>(arg);
    g.config_confirmed = 1;
    if (cfm->options & L2CA_OPTION_MTU) g.local_mtu = cfm->mtu;
    return configured_event();
}

uint16_t a_config_ind(void *arg, void *) {
    sdp_answer_config_ind(static_cast<const L2CA_CONFIG_IND_T *>(arg), &g.remote_mtu, &g.peer_configured);
    return configured_event();
}

// An open search is now confirmed and waits for requests. A single request is sent at once, and
// one that does not fit the MTUs goes straight to disconnecting.
uint16_t a_configured(void *, void *) {
    if (g.open_search) {
        post_queue_result(SDC_OPEN_SEARCH_CFM, g.requester, 0);
        return FSM_NO_EVENT;
    }
    return send_request() ? FSM_NO_EVENT : uint16_t(evFinished);
}

// The requester gets 18 unless a result was already stored.
uint16_t a_lost(void *, void *) {
    if (g.kind != 0) finish(18);
    end_connection();
    return FSM_NO_EVENT;
}

uint16_t a_end(void *, void *) {
    end_connection();
    return FSM_NO_EVENT;
}

// A request on a channel that is already up. Just the queue that opened the search may use it.
uint16_t a_open_request(void *arg, void *) {
    auto *in = static_cast<Incoming *>(arg);
    if (in->queue != g.requester) {
        in->refused = 1;  // answered busy by the caller
        return FSM_NO_EVENT;
    }
    keep(*in);
    return send_request() ? FSM_NO_EVENT : uint16_t(evFinishedOpen);
}

uint16_t a_write_ok(void *, void *) {
    // Cleared before write_pdu runs, which would otherwise put the same PDU back in waiting.
    g.write_outstanding = 0;
    if (g.waiting != nullptr) {
        uint8_t *p = g.waiting;
        g.waiting = nullptr;
        write_pdu(p, g.waiting_length);
    }
    return FSM_NO_EVENT;
}

uint16_t a_write_failed(void *, void *) {
    l2ca_disconnect_req(g.cid);
    finish(22);
    return FSM_NO_EVENT;
}

// Every count is checked against the PDU's own length.
uint16_t a_response(void *arg, void *) {
    auto *r = static_cast<ResponseArg *>(arg);
    const uint8_t *p = r->data;
    uint16_t len = r->length;
    // Late fragments of a request that has ended or is being closed are ignored.
    if (g.kind == 0 || g.done || g.close_requested) return FSM_NO_EVENT;
    // An answer with a foreign transaction number leaves the timer running, so it cannot keep a
    // request alive.
    if (len < 5 || sdp_get_u16(p + 1) != g.transaction_id) return FSM_NO_EVENT;
    cancel_timer();
    if (sdp_get_u16(p + 3) != len - 5) {
        finish(24);
        return finished_event();
    }
    uint32_t at;       // where the fragment starts
    uint32_t n;        // fragment bytes
    // An error response: its code goes to the requester together with result 16.
    if (p[0] == 0x01 && len >= 7) {
        g.error = sdp_get_u16(p + 5);
        finish(16);
        return finished_event();
    } else if (p[0] == 0x03 && g.kind == 0x02 && len >= 10) {
        // The total count is at offset 5, the count in this PDU at 7 and the handles start at 9.
        // Three handles make 12 bytes.
        n = sdp_get_u16(p + 7) * 4u;
        at = 9;
        if (g.fragments == 0) g.expected = sdp_get_u16(p + 5) * 4u;
    } else if ((p[0] == 0x05 || p[0] == 0x07) && p[0] == g.kind + 1 && len >= 8) {
        n = sdp_get_u16(p + 5);
        at = 7;
        if (g.fragments == 0) {
            // The list's header must be whole in the first fragment; its
            // content may go on in later ones.
            SdpElem e;
            // The low three bits of the first byte give the header size: below 5 it is 1 byte,
            // while 5, 6 and 7 give 2, 3 and 5. So 0x35 has a 2-byte header and 0x36 a 3-byte one.
            uint8_t index = n > 0 && n <= len - 8u ? p[at] & 7 : 0;
            uint8_t header = index < 5 ? 1 : static_cast<uint8_t>(1 + (1 << (index - 5)));
            if (n == 0 || n > len - 8u || n < header) {
                finish(24);
                return finished_event();
            }
            // The large limit lets the header be read although the content may not have arrived in
            // full. That relies on the check above, which proved that the header bytes are there.
            sdp_elem_read(p + at, header + 0xFFFF0000u, &e);
            // Fragment bytes 0x35 0x40 announce 64 bytes; with n at 20, at moves from 7 to 9 and n
            // drops to 18.
            g.expected = e.size;
            at += e.header;
            n -= e.header;
        }
    } else {
        finish(24);
        return finished_event();
    }
    // The extra byte is the continuation length, which has to be inside the PDU before it is read.
    if (at + n + 1 > len) {
        finish(24);
        return finished_event();
    }
    uint8_t cont = p[at + n];
    // The PDU must end exactly after the continuation bytes, and they must fit the buffer they are
    // copied to below.
    if (at + n + 1 + cont != len || cont > kContinuationMax) {
        finish(24);
        return finished_event();
    }
    g.collected.insert(g.collected.end(), p + at, p + at + n);
    g.fragments++;
    // Fails on more bytes than announced, on a fragment larger than the request allowed, or on an
    // announced total above the limit. Since the collected size is held to the total, endless
    // continuation ends here too.
    if (g.collected.size() > g.expected || n > g.requested_max || g.expected > kAnswerMax) {
        finish(25);
        return finished_event();
    }
    if (cont == 0) {
        // Fewer than 3 bytes count as nothing found. An empty list, 0x35 0x00, leaves 0 bytes and
        // gives 17.
        finish(g.collected.size() < 3 ? 17 : 0);
        return finished_event();
    }
    g.continuation_length = cont;
    memcpy(g.continuation, p + at + n + 1, cont);
    // The next part is requested before the lists collected so far go out; if it cannot be sent,
    // the request fails without delivering them.
    if (!send_request()) return finished_event();
    // Attribute lists are passed on as they become whole. The other kinds wait for the complete
    // answer.
    if (g.kind == 0x06) deliver_records(false);
    return FSM_NO_EVENT;
}

uint16_t a_disconnect(void *, void *) {
    l2ca_disconnect_req(g.cid);
    return FSM_NO_EVENT;
}

// Answers before clearing, since deliver() reads the fields that clear_request wipes. The channel
// stays up for the next request.
uint16_t a_deliver_open(void *, void *) {
    deliver();
    clear_request();
    return FSM_NO_EVENT;
}

// Indexes into kActions; a new action goes to the same position in both.
enum : uint8_t {
    aConnect, aOpen, aConnFailed, aConnected, aClose, aCancel, aConfigFailed, aConfigOk, aConfigInd,
    aConfigured, aLost, aEnd, aOpenRequest, aWriteOk, aWriteFailed, aResponse, aDisconnect,
    aDeliverOpen,
};
constexpr FsmAction kActions[] = {
    a_connect, a_open, a_conn_failed, a_connected, a_close, a_cancel, a_config_failed,
    a_config_ok, a_config_ind, a_configured, a_lost, a_end, a_open_request, a_write_ok,
    a_write_failed, a_response, a_disconnect, a_deliver_open,
};
// The rows of a state must stay together, because kStates finds them by offset.
constexpr FsmTransition kTable[] = {
    // 0 idle
    {evSearch, aConnect, kConnecting},
    {evAttribute, aConnect, kConnecting},
    {evSearchAttribute, aConnect, kConnecting},
    {evOpen, aOpen, kConnecting},
    // 1 connecting
    {evConnFailed, aConnFailed, kIdle},
    {evConnected, aConnected, kConfiguring},
    {evClose, FSM_NO_ACTION, kConnectingClose},
    {evCancel, aCancel, kConnecting},
    // 2 configuring
    {evClose, aClose, kDisconnecting},
    {evCancel, aCancel, kConfiguring},
    {evConfigFailed, aConfigFailed, kConfiguring},
    {evConfigOk, aConfigOk, kConfiguring},
    {evConfigInd, aConfigInd, kConfiguring},
    {evConfigured, aConfigured, kConnected},
    {evDisconnectInd, aLost, kIdle},
    {evDisconnectCfm, aEnd, kIdle},
    // 3 connected
    {evSearch, aOpenRequest, kConnected},
    {evAttribute, aOpenRequest, kConnected},
    {evSearchAttribute, aOpenRequest, kConnected},
    {evClose, aClose, kDisconnecting},
    {evCancel, aCancel, kConnected},
    {evDisconnectInd, aLost, kIdle},
    {evDisconnectCfm, aEnd, kIdle},
    {evWriteOk, aWriteOk, kConnected},
    {evWriteFailed, aWriteFailed, kConnected},
    {evResponse, aResponse, kConnected},
    {evFinished, aDisconnect, kDisconnecting},
    {evFinishedOpen, aDeliverOpen, kConnected},
    // 4 connecting, close pending
    {evConnFailed, aEnd, kIdle},
    {evConnected, aClose, kDisconnecting},
    // 5 disconnecting
    {evDisconnectInd, aLost, kIdle},
    {evDisconnectCfm, aEnd, kIdle},
};
// Start of each state's rows, plus an end mark. The states have 4, 4, 8, 12, 2 and 2 rows, giving
// 4, 8, 16, 28, 30 and 32. Adding a row shifts every later offset.
constexpr const FsmTransition *kStates[] = {kTable,      kTable + 4,  kTable + 8, kTable + 16,
                                            kTable + 28, kTable + 30, kTable + 32};
constexpr FsmDefinition kMachine = {kStates, kActions};

// Returns 0 when the current state has no transition for the event; accept() and sdc_config_ind()
// rely on this to refuse.
uint8_t run(uint8_t event, void *arg) { return fsm_run(&kMachine, &g.state, event, arg, nullptr); }

void on_timeout(uint16_t, void *) {
    // The timer has fired, so its id is forgotten and cancel_timer will not use it again.
    g.timer = 0;
    if (g.kind == 0 || g.state != kConnected) return;
    finish(26);
    // A late answer to the request that timed out no longer matches the number and is ignored.
    g.transaction_id++;
    run(static_cast<uint8_t>(finished_event()), nullptr);
}

// Frees the buffers the client did not take and answers with a failure. It leaves g alone, so a
// running request is not disturbed.
void refuse(const Incoming &in, uint16_t result) {
    pfree(in.pattern);
    pfree(in.list);
    post_failure(in.kind, in.queue, result, 0);
}

// The top five bits of the first byte must mark a data element sequence: 0x35 & 0xF8 is 0x30 and
// passes.
bool pattern_ok(const uint8_t *pattern, uint16_t length) {
    return pattern != nullptr && length >= 5 && length <= 209 && (pattern[0] & 0xF8) == 0x30;
}

bool list_ok(const uint8_t *list, uint16_t length, uint16_t max) {
    return list != nullptr && length >= 5 && max >= 7 && (list[0] & 0xF8) == 0x30;
}

// Busy is tested first, so an invalid request gets 23 while another runs and 21 otherwise. 23 also
// covers states that take no request, such as disconnecting. In these cases keep() has not run, so
// refuse() may free the buffers.
void accept(Incoming in, bool valid, uint8_t event) {
    if (g.kind != 0) return refuse(in, 23);
    if (!valid) return refuse(in, 21);
    if (!run(event, &in) || in.refused) refuse(in, 23);
}

}  // namespace

extern "C" void sdc_reset(void) {
    sdc_release();
    g.local_mtu = SDP_MIN_MTU;
    g.remote_mtu = L2CA_DEFAULT_MTU;
}

// Drops everything without answering a requester or disconnecting. The state goes back to idle
// because its value is 0.
extern "C" void sdc_release(void) {
    clear_request();
    pfree(g.waiting);
    g = SdcClient{};
}

extern "C" void sdc_request(void *prim) {
    uint16_t type = *static_cast<uint16_t *>(prim);
    switch (type) {
    case SDC_SERVICE_SEARCH_REQ: {
        auto *r = static_cast<SDC_SERVICE_SEARCH_REQ_T *>(prim);
        Incoming in{0x02, r->queue, r->bd_addr, r->pattern, r->pattern_length, nullptr, 0, 0,
                    static_cast<uint16_t>(r->max_records * 4u), 0};
        // The limit keeps the byte count within 16 bits: 0x3FFF records give 0xFFFC, while 0x4000
        // would wrap to 0.
        accept(in, pattern_ok(r->pattern, r->pattern_length) && r->max_records != 0 && r->max_records < 0x4000,
               evSearch);
        break;
    }
    case SDC_SERVICE_ATTRIBUTE_REQ: {
        auto *r = static_cast<SDC_SERVICE_ATTRIBUTE_REQ_T *>(prim);
        Incoming in{0x04, r->queue, r->bd_addr, nullptr, 0, r->list, r->list_length, r->handle, r->max_bytes, 0};
        accept(in, list_ok(r->list, r->list_length, r->max_bytes), evAttribute);
        break;
    }
    case SDC_SERVICE_SEARCH_ATTRIBUTE_REQ: {
        auto *r = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T *>(prim);
        Incoming in{0x06, r->queue, r->bd_addr, r->pattern, r->pattern_length, r->list, r->list_length, 0,
                    r->max_bytes, 0};
        accept(in,
               pattern_ok(r->pattern, r->pattern_length) && list_ok(r->list, r->list_length, r->max_bytes),
               evSearchAttribute);
        break;
    }
    case SDC_TERMINATE_PRIMITIVE_REQ:
        // Just the queue whose request is running can cancel it.
        if (g.kind != 0 && static_cast<SDC_QUEUE_REQ_T *>(prim)->queue == g.requester) run(evCancel, nullptr);
        break;
    case SDC_OPEN_SEARCH_REQ: {
        auto *r = static_cast<SDC_OPEN_SEARCH_REQ_T *>(prim);
        if (g.state == kIdle) {
            g.open_count++;
            Incoming in{};
            in.queue = r->queue;
            in.bd_addr = r->bd_addr;
            run(evOpen, &in);
        } else if (g.state == kConnected && g.open_search && r->queue == g.requester &&
                   bd_addr_eq(&r->bd_addr, &g.bd_addr)) {
            g.open_count++;
            // A repeated open by the same queue for the same device shares the channel and gets 3
            // instead of 0. Any other open while the client is in use gets 1.
            post_queue_result(SDC_OPEN_SEARCH_CFM, r->queue, 3);
        } else {
            post_queue_result(SDC_OPEN_SEARCH_CFM, r->queue, 1);
        }
        break;
    }
    case SDC_CLOSE_SEARCH_REQ:
        // Two opens need two closes; the first merely lowers the count.
        if (g.open_search && g.open_count != 0 && --g.open_count == 0) run(evClose, nullptr);
        break;
    case SDC_CONFIG_REQ: {
        uint16_t mtu = static_cast<SDP_CONFIG_REQ_T *>(prim)->mtu;
        // A value below the minimum is ignored and the old MTU stays.
        if (mtu >= SDP_MIN_MTU) g.local_mtu = mtu;
        break;
    }
    default:
        sdp_free_prim(prim);
        return;
    }
    pfree(prim);  // the buffers it carried now belong to the client or were freed
}

// 0 stands for no channel, so it must not match the cleared client.
extern "C" uint8_t sdc_owns_cid(uint16_t cid) { return cid != 0 && cid == g.cid; }

extern "C" void sdc_connect_cfm(const L2CA_CONNECT_CFM_T *cfm) {
    if (g.state != kConnecting && g.state != kConnectingClose) return;
    // Neither success nor failure: the state stays as it is and a further confirmation decides.
    if (cfm->result == 1) return;
    if (cfm->result == 0) {
        g.cid = cfm->cid;
        run(evConnected, nullptr);
    } else {
        uint16_t result = cfm->result;
        run(evConnFailed, &result);
    }
}

extern "C" void sdc_config_ind(const L2CA_CONFIG_IND_T *ind) {
    // A state without a transition for this event still answers the peer, with result 2, so that
    // it is not left waiting.
    if (!run(evConfigInd, const_cast<L2CA_CONFIG_IND_T *>(ind)))
        l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, 2, 0);
}

extern "C" void sdc_config_cfm(const L2CA_CONFIG_CFM_T *cfm) {
    run(cfm->result == 0 ? evConfigOk : evConfigFailed, const_cast<L2CA_CONFIG_CFM_T *>(cfm));
}

extern "C" void sdc_write_cfm(const L2CA_DATAWRITE_CFM_T *cfm) {
    run(cfm->result == 0 ? evWriteOk : evWriteFailed, nullptr);
}

// Owns the data and frees it after the event, so a_response copies whatever it wants to keep.
extern "C" void sdc_data_ind(uint8_t *data, uint16_t length) {
    if (data != nullptr && length != 0) {
        ResponseArg a{data, length};
        run(evResponse, &a);
    }
    pfree(data);
}

extern "C" void sdc_disconnect_ind(const L2CA_DISCONNECT_IND_T *ind) {
    // The peer is answered from the indication's own fields, whatever the state; the event after
    // it may wipe the client.
    l2ca_disconnect_rsp(ind->identifier, ind->cid);
    run(evDisconnectInd, nullptr);
}

extern "C" void sdc_disconnect_cfm(const L2CA_CID_RESULT_T *) { run(evDisconnectCfm, nullptr); }
