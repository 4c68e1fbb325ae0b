// SDP server connections: L2CAP routing between server and client, the
// per-channel machine and channel configuration.
#include "sdp_server.h"

#include <string.h>

#include "dm_lib.h"
#include "fsm.h"
#include "l2ca_lib.h"
#include "mblk.h"
#include "sdc_client.h"
#include "sdp_lib.h"

namespace {

// These values index kStates, so they cannot be renumbered without changing that table; 1 is
// unused and has an empty row range there.
enum : uint8_t { kIdle = 0, kConfiguring = 2, kOpen = 3 };
enum : uint8_t {
    kEvGone = 7,
    kEvConfigInd = 8,
    kEvConfigFailed = 9,
    kEvConfigOk = 10,
    kEvConfigured = 11,
    kEvWriteOk = 12,
    kEvWriteFailed = 13,
    kEvRequest = 14,
    kEvConnectInd = 2,
};

// Doubly linked list in order of arrival, looked up by channel id. It has no lock because the
// server runs on the scheduler thread only.
SdpServerConn *g_head, *g_tail, *g_current;
uint8_t g_count;

// What an action may need from the primitive that raised the event. Only a request event fills
// data and length, and a gone event passes no Arg at all.
struct Arg {
    const void *prim;
    uint8_t *data;
    uint16_t length;
};

// Releases everything the connection owns before unlinking it. The pending answer goes first,
// through sdp_server_drop_pending, because its buffers hang on the connection; no pointer to c may
// be used afterwards.
void free_conn(SdpServerConn *c) {
    sdp_server_drop_pending(c);
    pfree(c->request);
    pfree(c->response);
    (c->prev ? c->prev->next : g_head) = c->next;
    (c->next ? c->next->prev : g_tail) = c->prev;
    g_count--;
    if (g_current == c) g_current = nullptr;
    pfree(c);
}

// The channel opens only when both directions are settled, and the two can finish in either order.
// Both config actions therefore end here, and whichever comes last returns the event that moves
// the machine to open.
uint16_t configured_event(const SdpServerConn *c) {
    return c->config_confirmed && c->peer_configured ? uint16_t(kEvConfigured) : FSM_NO_EVENT;
}

uint16_t act_accept(void *conn, void *arg) {
    auto *c = static_cast<SdpServerConn *>(conn);
    auto *ind = static_cast<const L2CA_CONNECT_IND_T *>(static_cast<Arg *>(arg)->prim);
    l2ca_connect_rsp(c->cid, ind->identifier, 0);
    return FSM_NO_EVENT;
}

uint16_t act_free(void *conn, void *) {
    free_conn(static_cast<SdpServerConn *>(conn));
    return FSM_NO_EVENT;
}

uint16_t act_config_ind(void *conn, void *arg) {
    auto *c = static_cast<SdpServerConn *>(conn);
    auto *ind = static_cast<const L2CA_CONFIG_IND_T *>(static_cast<Arg *>(arg)->prim);
    sdp_answer_config_ind(ind, &c->remote_mtu, &c->peer_configured);
    // One request of our own per channel, however many the peer sends.
    if (!c->config_requested) {
        // Set before the request goes out, so a second configuration request from the peer is
        // answered without sending ours again.
        c->config_requested = 1;
        // The default MTU needs no option, so the mask stays 0 and an empty request is sent.
        uint16_t mask = c->local_mtu == L2CA_DEFAULT_MTU ? 0 : L2CA_OPTION_MTU;
        l2ca_config_req(c->cid, mask, c->local_mtu, nullptr, 0, 0);
    }
    return configured_event(c);
}

// This only asks for the disconnect. The connection stays in its state and is freed later, when
// the disconnect confirmation or indication raises kEvGone.
uint16_t act_disconnect(void *conn, void *) {
    l2ca_disconnect_req(static_cast<SdpServerConn *>(conn)->cid);
    return FSM_NO_EVENT;
}

uint16_t act_config_ok(void *conn, void *arg) {
    auto *c = static_cast<SdpServerConn *>(conn);
    auto *cfm = static_cast<const L2CA_CONFIG_CFM_T *>(static_cast<Arg *>(arg)->prim);
    c->config_confirmed = 1;
    // An MTU in the confirmation replaces the one we proposed, since room() sizes the responses by
    // local_mtu.
    if (cfm->options & L2CA_OPTION_MTU) c->local_mtu = cfm->mtu;
    return configured_event(c);
}

uint16_t act_write_ok(void *conn, void *) {
    auto *c = static_cast<SdpServerConn *>(conn);
    // Must be cleared before the send below, or sdp_server_send would park the response again and
    // nothing would ever write it.
    c->write_outstanding = 0;
    if (c->response != nullptr) {
        uint8_t *p = c->response;
        // The buffer leaves with the write, so the connection must forget it; free_conn would
        // otherwise free it a second time.
        c->response = nullptr;
        sdp_server_send(c, p, c->response_length);
    }
    return FSM_NO_EVENT;
}

uint16_t act_request(void *conn, void *arg) {
    auto *a = static_cast<Arg *>(arg);
    sdp_server_request(static_cast<SdpServerConn *>(conn), a->data, a->length);
    // sdp_server_request has already freed the buffer. Clearing the pointer keeps route from
    // freeing it again after the run.
    a->data = nullptr;
    return FSM_NO_EVENT;
}

enum : uint8_t { aAccept, aFree, aConfigInd, aDisconnect, aConfigOk, aWriteOk, aRequest };
constexpr FsmAction kActions[] = {act_accept, act_free,     act_config_ind, act_disconnect,
                                  act_config_ok, act_write_ok, act_request};
constexpr FsmTransition kTable[] = {
    // 0 idle
    {kEvConnectInd, aAccept, kConfiguring},
    // 2 configuring
    {kEvGone, aFree, kIdle},
    {kEvConfigInd, aConfigInd, kConfiguring},
    {kEvConfigFailed, aDisconnect, kConfiguring},
    {kEvConfigOk, aConfigOk, kConfiguring},
    {kEvConfigured, FSM_NO_ACTION, kOpen},
    // 3 open
    {kEvGone, aFree, kIdle},
    {kEvWriteOk, aWriteOk, kOpen},
    {kEvWriteFailed, aDisconnect, kOpen},
    {kEvRequest, aRequest, kOpen},
};
// Entry n is where state n's rows start and entry n + 1 is where they end: configuring owns rows 1
// to 5, open owns rows 6 to 9. Adding a row to kTable means shifting every later offset.
constexpr const FsmTransition *kStates[] = {kTable, kTable + 1, kTable + 1, kTable + 6, kTable + 10};
constexpr FsmDefinition kMachine = {kStates, kActions};

// The connection freed by event 7 must not be touched after the run.
void run(SdpServerConn *c, uint8_t event, Arg *arg) {
    uint8_t state = c->state;
    // In these two states event 7 runs act_free, and the machine's state update would then land in
    // freed memory. A local copy of the state takes that write instead. In idle the event has no
    // row, so the connection survives.
    bool gone = event == kEvGone && (state == kConfiguring || state == kOpen);
    fsm_run(&kMachine, gone ? &state : &c->state, event, c, arg);
}

SdpServerConn *find(uint16_t cid) {
    for (SdpServerConn *c = g_head; c != nullptr; c = c->next) {
        if (c->cid == cid) return g_current = c;
    }
    return nullptr;
}

void connect_ind(const L2CA_CONNECT_IND_T *ind) {
    for (SdpServerConn *c = g_head; c != nullptr; c = c->next) {
        if (c->cid == ind->cid) {
            // A channel id already in the list is refused with result 4 and the existing
            // connection is left as it was; two entries with one id would make find ambiguous.
            l2ca_connect_rsp(ind->cid, ind->identifier, 4);
            return;
        }
    }
    // Zeroed memory matters: it puts the machine in idle, clears the configuration flags and
    // leaves the buffer pointers null.
    auto *c = static_cast<SdpServerConn *>(sched_zalloc(sizeof(SdpServerConn)));
    c->local_mtu = sdp_server_mtu();
    // Holds until the peer's configuration request says otherwise.
    c->remote_mtu = L2CA_DEFAULT_MTU;
    c->bd_addr = ind->bd_addr;
    c->cid = ind->cid;
    c->prev = g_tail;
    if (g_tail) g_tail->next = c; else g_head = c;
    g_tail = c;
    g_count++;
    g_current = c;
    Arg a{ind, nullptr, 0};
    run(c, kEvConnectInd, &a);
}

// Client and server channels share this queue, so sdc_owns_cid decides who gets a primitive.
// Connect indications go straight to the server and connect confirmations to the client. The
// caller frees the primitive afterwards, so a buffer passed on must be detached from it.
void route(void *prim) {
    uint16_t type = static_cast<L2CA_UP_T *>(prim)->type;
    switch (type) {
    case L2CA_CONNECT_IND:
        connect_ind(static_cast<L2CA_CONNECT_IND_T *>(prim));
        break;
    case L2CA_CONNECT_CFM:
        sdc_connect_cfm(static_cast<L2CA_CONNECT_CFM_T *>(prim));
        break;
    case L2CA_CONFIG_IND: {
        auto *ind = static_cast<L2CA_CONFIG_IND_T *>(prim);
        SdpServerConn *c = nullptr;
        if (sdc_owns_cid(ind->cid)) {
            sdc_config_ind(ind);
        } else if ((c = find(ind->cid)) == nullptr) {
            // An unknown channel still gets an answer, with result 3.
            l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, 3, 0);
        } else if (c->state != kConfiguring) {
            // Reconfiguring a channel that is not in the configuring state is refused with result
            // 2, which leaves its MTUs unchanged.
            l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, 2, 0);
        } else {
            Arg a{ind, nullptr, 0};
            run(c, kEvConfigInd, &a);
        }
        break;
    }
    case L2CA_CONFIG_CFM: {
        auto *cfm = static_cast<L2CA_CONFIG_CFM_T *>(prim);
        if (sdc_owns_cid(cfm->cid)) sdc_config_cfm(cfm);
        if (SdpServerConn *c = find(cfm->cid)) {
            Arg a{cfm, nullptr, 0};
            run(c, cfm->result == 0 ? kEvConfigOk : kEvConfigFailed, &a);
        }
        break;
    }
    case L2CA_DATAWRITE_CFM: {
        auto *cfm = static_cast<L2CA_DATAWRITE_CFM_T *>(prim);
        if (sdc_owns_cid(cfm->cid)) sdc_write_cfm(cfm);
        if (SdpServerConn *c = find(cfm->cid)) {
            Arg a{cfm, nullptr, 0};
            run(c, cfm->result == 0 ? kEvWriteOk : kEvWriteFailed, &a);
        }
        break;
    }
    case L2CA_DATAREAD_IND: {
        auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(prim);
        uint16_t length = ind->chain ? mblk_length(static_cast<MBLK_T *>(ind->data)) : ind->length;
        uint8_t *data = nullptr;
        if (ind->data != nullptr) {
            data = ind->chain ? mblk_flatten(static_cast<MBLK_T *>(ind->data), 1)
                              : static_cast<uint8_t *>(ind->data);
            // The data now belongs to this branch. Without this, l2ca_free_prim in the handler
            // would release it again.
            ind->data = nullptr;
        }
        SdpServerConn *c = nullptr;
        if (sdc_owns_cid(ind->cid)) {
            // The client receives the buffer for good, so there is no pfree on this path.
            sdc_data_ind(data, length);
        } else if ((c = find(ind->cid)) != nullptr && c->state == kOpen && data != nullptr) {
            Arg a{ind, data, length};
            run(c, kEvRequest, &a);
            // Frees the data only if no action took it; act_request leaves null here.
            pfree(a.data);
        } else {
            pfree(data);
        }
        break;
    }
    case L2CA_DISCONNECT_IND: {
        auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(prim);
        if (sdc_owns_cid(ind->cid)) {
            sdc_disconnect_ind(ind);
            break;
        }
        // Sent before the lookup, so the peer is answered even when no connection is left for the
        // channel.
        l2ca_disconnect_rsp(ind->identifier, ind->cid);
        if (SdpServerConn *c = find(ind->cid)) run(c, kEvGone, nullptr);
        break;
    }
    case L2CA_DISCONNECT_CFM: {
        auto *cfm = static_cast<L2CA_CID_RESULT_T *>(prim);
        if (sdc_owns_cid(cfm->cid)) sdc_disconnect_cfm(cfm);
        if (SdpServerConn *c = find(cfm->cid)) run(c, kEvGone, nullptr);
        break;
    }
    default:
        break;
    }
}

}  // namespace

// Works out the peer's receive MTU and answers its request. The caller's peer_configured flag is
// raised only by an accepted final part, so a refused request keeps the channel from opening.
extern "C" void sdp_answer_config_ind(const L2CA_CONFIG_IND_T *ind, uint16_t *remote_mtu,
                                      uint8_t *peer_configured) {
    *remote_mtu = L2CA_DEFAULT_MTU;
    uint16_t present = 0, mtu = 0, flush = 0;
    L2capFlowSpec qos{};
    l2ca_parse_config_options(ind->options, ind->options_length, &present, &mtu, &qos, &flush);
    if (present & 1) *remote_mtu = mtu;
    // Bit 4 marks a QoS option. Any service type but best effort (1) is refused with result 2, and
    // the answer carries a default flow specification as a counterproposal.
    if ((present & 4) && qos.service_type != 1) {
        L2capFlowSpec best{};
        l2ca_default_flow_spec(&best);
        auto *opts = static_cast<uint8_t *>(sched_alloc(L2CA_OPTIONS_MAX));
        uint16_t n = l2ca_build_config_options(opts, L2CA_OPTION_QOS, 0, &best, 0);
        l2ca_config_rsp(ind->cid, ind->identifier, n, opts, 2, 0);
        return;
    }
    // A set continuation flag means more options follow, so the peer is not finished yet.
    if (ind->continuation == 0) *peer_configured = 1;
    l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, 0, ind->continuation);
}

// Takes over pdu and keeps one write in flight per connection. While a write is unconfirmed the
// response waits in c->response, and act_write_ok sends it on.
extern "C" void sdp_server_send(SdpServerConn *c, uint8_t *pdu, uint16_t length) {
    if (c->write_outstanding) {
        pfree(c->response);  // only one response waits
        c->response = pdu;
        c->response_length = length;
        return;
    }
    c->write_outstanding = 1;
    l2ca_datawrite_req(c->cid, length, pdu);
}

extern "C" void sdp_server_init(void) {
    // Clears what an earlier start left behind, so init can run again without leaking connections
    // or records.
    sdp_server_free_all();
    sdp_db_init();
    l2ca_register_req(SDP_PSM, SDP_SERVER_QUEUE);
}

extern "C" void sdp_server_free_all(void) {
    while (g_head != nullptr) free_conn(g_head);
    sdp_db_free();
    if (sdp_projection_timer != 0) {
        // A timer left running would still drop the serial link after the server has been shut
        // down.
        sched_timer_cancel(sdp_projection_timer, nullptr, nullptr);
        sdp_projection_timer = 0;
    }
}

extern "C" void sdp_server_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SDP_SERVER_QUEUE, &event_class, &payload)) {
        if (event_class == L2CAP_PRIM) {
            route(payload);
            // Frees the primitive after routing, together with any buffer route did not detach.
            l2ca_free_prim(payload);
        } else {
            pfree(payload);
        }
    }
}

// Drains the queue without acting on anything; the connections themselves are freed in sdc_deinit.
extern "C" void sdp_server_deinit(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SDP_SERVER_QUEUE, &event_class, &payload)) {
        if (event_class == L2CAP_PRIM) {
            l2ca_free_prim(payload);
        } else {
            pfree(payload);
        }
    }
}

// ---- the SDP client task, which also carries the record requests ----

extern "C" void sdp_init(void **) {
    sdc_reset();
    sdp_server_init();
}

// Each request type has its own ownership rule: record requests are freed here after use, client
// requests are handed over whole, and other SDP primitives are released with their buffers.
extern "C" void sdc_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SDC_QUEUE, &event_class, &payload)) {
        if (event_class != SDP_PRIM) {
            pfree(payload);
            continue;
        }
        switch (*static_cast<uint16_t *>(payload)) {
        case SDS_REGISTER_REQ:
            sds_register(static_cast<SDS_REGISTER_REQ_T *>(payload));
            // Only the struct is freed, because sds_register has taken the record buffer.
            pfree(payload);
            break;
        case SDS_UNREGISTER_REQ:
            sds_unregister(static_cast<SDS_UNREGISTER_REQ_T *>(payload));
            pfree(payload);
            break;
        case SDS_CONFIG_REQ:
            sds_config(static_cast<SDP_CONFIG_REQ_T *>(payload)->mtu);
            pfree(payload);
            break;
        case SDC_SERVICE_SEARCH_REQ:
        case SDC_SERVICE_ATTRIBUTE_REQ:
        case SDC_SERVICE_SEARCH_ATTRIBUTE_REQ:
        case SDC_TERMINATE_PRIMITIVE_REQ:
        case SDC_OPEN_SEARCH_REQ:
        case SDC_CLOSE_SEARCH_REQ:
        case SDC_CONFIG_REQ:
            // No pfree follows, as the client owns the request from here on.
            sdc_request(payload);
            break;
        default:
            sdp_free_prim(payload);
            break;
        }
    }
}

extern "C" void sdc_deinit(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SDC_QUEUE, &event_class, &payload)) {
        if (event_class == SDP_PRIM) {
            sdp_free_prim(payload);
        } else {
            pfree(payload);
        }
    }
    // Runs after the queue is drained, so no queued request can reach a client that has been
    // released.
    sdc_release();
    sdp_server_free_all();
}
