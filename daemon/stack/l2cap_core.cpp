// L2CAP core: the two tasks, the link records and their machine, the
// requests the interface task forwards and the ACL manager's primitives.
#include "l2cap_core.h"

#include <android/log.h>
#include <string.h>

#include "dm_lib.h"
#include "dm_acl.h"
#include "dm_prim.h"
#include "fsm.h"
#include "tasks.h"

// Runs the L2CAP layer of the Bluetooth stack as two scheduler tasks sharing the global
// l2cap_core. One handler takes requests from users of the layer and the other takes primitives
// from the ACL and device managers. Both turn a message into an event for a link, which runs
// through kLinkMachine, or for a channel on a link. Link actions create channels, post requests to
// the ACL manager and free the link when it closes. l2cap_init must run before the handlers, and
// confirms to registered users wait until the ACL manager has reported its buffer sizes.
L2capCore l2cap_core;

namespace {

constexpr const char *kTag = "trelk";
constexpr uint8_t kReasonIdle = 0x13;
constexpr uint16_t kFirstPseudoHandle = 0x0EFF;

// The memory comes zeroed, so a field the caller leaves unset reaches the receiver as 0. Ownership
// passes on with sched_post.
template <typename T>
T *dm_request(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

// ---- link machine actions ----

uint16_t a_open_acl(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    auto *r = dm_request<DM_ACL_CONNECT_REQ_T>(DM_ACL_CONNECT_REQ);
    r->bd_addr = link->addr;
    r->packet_types = link->packet_types;
    r->protocol_id = 0;
    // connect_req passes a pointer to the local PSM as the argument, so the PSM ends up in
    // channel; without an argument it is 0.
    r->channel = arg != nullptr ? *static_cast<const uint16_t *>(arg) : 0;
    sched_post(DM_ACL_QUEUE, DM_PRIM, r);
    return FSM_NO_EVENT;
}

uint16_t a_incoming_acl(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    // The argument points at a local of l2cap_incoming_acl, already cut to 12 bits, so it must be
    // copied here and not kept as a pointer.
    link->handle = *static_cast<const uint16_t *>(arg);
    l2cap_share_buffers(link);
    return FSM_NO_EVENT;
}

uint16_t a_share(void *l, void *) {
    l2cap_share_buffers(static_cast<L2capLink *>(l));
    return FSM_NO_EVENT;
}

// The handle is stored and buffers are shared out before channels hear CE_LINK_UP, so what they
// send in response has a handle and credits to work with. Signals and channel data held back while
// connecting go out last.
uint16_t a_acl_opened(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    link->handle = *static_cast<const uint16_t *>(arg);
    l2cap_share_buffers(link);
    for (L2capChannel *c = link->channels, *next; c != nullptr; c = next) {
        // The next pointer is read first because the event may remove the channel from the list
        // and free it.
        next = c->next;
        l2cap_channel_event(c, CE_LINK_UP, nullptr);
    }
    l2cap_send_queued(link);
    l2cap_schedule_channels(link);
    return FSM_NO_EVENT;
}

// Every channel sees the link go; the link is freed.
void close_link(L2capLink *link) {
    l2cap_drop_signals(link);
    l2cap_drop_frame(link);
    while (link->channels != nullptr) {
        L2capChannel *c = link->channels;
        // The head is read afresh on each pass. An event that was taken is expected to have
        // removed the channel, or the loop would not end; the second test avoids discarding a
        // channel that is no longer the head.
        if (!l2cap_channel_event(c, CE_LINK_LOST, nullptr) && link->channels == c) {
            l2cap_channel_discard(c);  // a state without a link-loss row goes with its link
        }
    }
    l2cap_release_buffers(link);
    L2capLink **pp = &l2cap_core.links;
    while (*pp != nullptr && *pp != link) {
        pp = &(*pp)->next;
    }
    if (*pp != nullptr) {
        *pp = link->next;
    }
    // A timer left running would call idle_expired with a pointer to freed memory.
    if (link->idle_timer != 0) {
        sched_timer_cancel(link->idle_timer, nullptr, nullptr);
    }
    pfree(link);
}

uint16_t a_acl_failed(void *l, void *) {
    close_link(static_cast<L2capLink *>(l));
    return FSM_NO_EVENT;
}

// Adds a channel to a link that is connecting or connected. While the link is connecting the
// channel just waits in the list, and a_acl_opened brings it up later.
uint16_t a_connect_req(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    auto *req = static_cast<const L2CA_CONNECT_REQ_T *>(arg);
    QueueId queue = l2cap_psm_queue(req->local_psm);
    // Zero means the default set, so a request with zero on a link that uses other types moves the
    // link back to the default.
    uint16_t types = req->packet_types != 0 ? req->packet_types : L2CA_DEFAULT_PACKET_TYPES;
    if (types != link->packet_types) {
        link->packet_types = types;
        // Before there is a handle no change request is needed: the new types are just stored in
        // the link.
        if (link->handle != L2CAP_NO_HANDLE) {
            auto *r = dm_request<DM_HANDLE_ADDR_U16_T>(DM_ACL_CHANGE_PACKET_TYPE_REQ);
            r->handle = link->handle;
            r->bd_addr = link->addr;
            r->value = types;
            sched_post(DM_ACL_QUEUE, DM_PRIM, r);
        }
    }
    L2capChannel *c = l2cap_channel_create(link, queue, req->local_psm);
    c->remote_psm = req->remote_psm;
    l2cap_channel_event(c, CE_OUTGOING_CREATED, const_cast<L2CA_CONNECT_REQ_T *>(req));
    // On a link that is already up no further LE_ACL_OPENED will come, so the channel gets its
    // CE_LINK_UP here.
    if (link->state == LINK_CONNECTED) {
        l2cap_channel_event(c, CE_LINK_UP, nullptr);
    }
    return FSM_NO_EVENT;
}

void idle_expired(uint16_t, void *pointer) {
    auto *link = static_cast<L2capLink *>(pointer);
    // The timer has fired, so its id is cleared before the event; otherwise close_link would try
    // to cancel a timer that is gone.
    link->idle_timer = 0;
    l2cap_link_event(link, LE_IDLE, nullptr);
}

// Clears what the link still holds for a channel that is going away, and starts the idle timer if
// that channel was the last user. The link stays up for L2CAP_IDLE_US, so a new channel soon after
// needs no new ACL connection.
uint16_t a_channel_gone(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    auto *c = static_cast<L2capChannel *>(arg);
    l2cap_forget_channel_signals(link, c->local_cid);
    // The frame being sent belongs to this channel, so it cannot be left to continue after the
    // channel has gone.
    if (c->tx_active) {
        l2cap_drop_frame(link);
    }
    // The channel may still be in the list, so it is passed as the exception. The last test keeps
    // a second timer from replacing the id of a running one. A broadcast link fails the state test
    // and never gets a timer here.
    if (link->state == LINK_CONNECTED && l2cap_link_is_idle(link, c) && link->idle_timer == 0) {
        link->idle_timer = sched_timer_add(L2CAP_IDLE_US, idle_expired, 0, link);
    }
    return FSM_NO_EVENT;
}

uint16_t a_receive(void *l, void *arg) {
    l2cap_receive_frame(static_cast<L2capLink *>(l), static_cast<MBLK_T *>(arg));
    return FSM_NO_EVENT;
}

uint16_t a_receive_broadcast(void *l, void *arg) {
    l2cap_receive_broadcast(static_cast<L2capLink *>(l), static_cast<MBLK_T *>(arg));
    return FSM_NO_EVENT;
}

uint16_t a_send(void *l, void *) {
    l2cap_transmit(static_cast<L2capLink *>(l));
    return FSM_NO_EVENT;
}

uint16_t a_disconn_ind_conn(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s disconnect result(%02x)",
                        "l2cap_ch_fn_disconn_ind_conn",
                        arg != nullptr ? *static_cast<const uint8_t *>(arg) : 0);
    close_link(link);
    return FSM_NO_EVENT;
}

uint16_t a_disconn_req(void *l, void *) {
    auto *link = static_cast<L2capLink *>(l);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s ", "l2cap_ch_fn_disconn_req");
    // The disconnect request reads the handle from the link, so it has to be built before
    // close_link frees the record.
    l2cap_acl_close(link, kReasonIdle);
    close_link(link);
    return FSM_NO_EVENT;
}

// Handles a peer's request to open a channel. An unregistered PSM is refused without creating a
// channel, a known remote CID is treated as a repeat, and anything else gets a new channel on the
// queue of the registered user.
uint16_t a_connection_req_received(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    auto *s = static_cast<L2capSigArg *>(arg);
    L2capPsmEntry *e = l2cap_psm_find(s->psm);
    if (e == nullptr) {
        L2capSignal *rsp = l2cap_signal_new(L2CAP_CONNECTION_RSP, s->identifier, 8);
        uint8_t *d = l2cap_signal_data(rsp);
        // The eight bytes are four little-endian fields: destination CID, source CID, result and
        // status. The destination stays 0 because no channel exists. For a source CID of 0x0041
        // the data is 00 00 41 00 02 00 00 00.
        memset(d, 0, 8);
        d[2] = (uint8_t)s->cid;
        d[3] = (uint8_t)(s->cid >> 8);
        d[4] = 2;  // PSM not supported
        l2cap_send_signal(link, 0, rsp);
        return FSM_NO_EVENT;
    }
    L2capChannel *c = l2cap_channel_by_remote(link, s->cid);
    // A peer that got no answer may send its request again. Matching on its CID keeps one request
    // from making two channels.
    if (c != nullptr && c->state != 0) {
        l2cap_channel_event(c, CE_CONN_REQ_REPEATED, s);
        return FSM_NO_EVENT;
    }
    c = l2cap_channel_create(link, e->queue, s->psm);
    l2cap_channel_event(c, CE_CONN_REQ_RECEIVED, s);
    return FSM_NO_EVENT;
}

uint16_t a_forget(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    auto *c = static_cast<L2capChannel *>(arg);
    // A link whose last channel closed after the peer's disconnect goes idle too.
    return a_channel_gone(link, c);
}

uint16_t a_group_create(void *l, void *arg) {
    auto *link = static_cast<L2capLink *>(l);
    auto *e = static_cast<L2capPsmEntry *>(arg);
    L2capChannel *c = l2cap_channel_create(link, e->queue, e->psm);
    // A group has no peer that could assign a CID, so the local one serves for both ends.
    c->remote_cid = c->local_cid;
    l2cap_channel_event(c, CE_GROUP_CREATED, nullptr);
    auto *cfm = static_cast<L2CA_GROUP_CREATE_CFM_T *>(
        l2cap_up_alloc(L2CA_GROUP_CREATE_CFM, sizeof(L2CA_GROUP_CREATE_CFM_T)));
    cfm->cid = c->local_cid;
    cfm->psm = e->psm;
    cfm->result = 0;
    l2cap_send_up(e->queue, cfm);
    return FSM_NO_EVENT;
}

// These values are indexes into kLinkActions, so both lists must keep the same order; a new action
// goes at the same position in each.
enum : uint8_t {
    A_OPEN_ACL, A_INCOMING, A_SHARE, A_OPENED, A_FAILED, A_CONNECT, A_GONE, A_RECEIVE, A_SEND,
    A_RECEIVE_BC, A_DISCONN_IND, A_DISCONN_REQ, A_CONN_REQ_RX, A_FORGET, A_GROUP,
};

constexpr FsmAction kLinkActions[] = {
    a_open_acl, a_incoming_acl, a_share, a_acl_opened, a_acl_failed, a_connect_req, a_channel_gone,
    a_receive, a_send, a_receive_broadcast, a_disconn_ind_conn, a_disconn_req,
    a_connection_req_received, a_forget, a_group_create,
};

// A row with N accepts the event and does nothing. That differs from having no row, where fsm_run
// reports the event as not taken and l2cap_link_event frees a data frame.
constexpr uint8_t N = FSM_NO_ACTION;
// Rows are grouped by the state they start from, and a row gives the event, the action and the
// next state. Adding or removing a row shifts the groups behind it, so the offsets in kLinkStates
// must change too.
constexpr FsmTransition kLinkTable[] = {
    // 0 closed
    {LE_OPEN, A_OPEN_ACL, LINK_CONNECTING},
    {LE_INCOMING_ACL, A_INCOMING, LINK_CONNECTED},
    {LE_OPEN_BROADCAST, A_SHARE, LINK_BROADCAST},
    // 1 connecting; received frames are not taken here, so the caller frees them
    {LE_INCOMING_ACL, A_INCOMING, LINK_CONNECTED},
    {LE_ACL_OPENED, A_OPENED, LINK_CONNECTED},
    {LE_ACL_FAILED, A_FAILED, LINK_CLOSED},
    {LE_CONNECT_REQ, A_CONNECT, LINK_CONNECTING},
    {LE_CHANNEL_GONE, N, LINK_CONNECTING},
    {LE_SEND, N, LINK_CONNECTING},
    {LE_ACL_CLOSED, A_DISCONN_IND, LINK_CLOSED},
    {LE_IDLE, A_DISCONN_REQ, LINK_CLOSED},
    {LE_CHANNEL_DISCONNECTED, N, LINK_CONNECTING},
    // 2 connected
    {LE_CONNECT_REQ, A_CONNECT, LINK_CONNECTED},
    {LE_CHANNEL_GONE, A_GONE, LINK_CONNECTED},
    {LE_DATA, A_RECEIVE, LINK_CONNECTED},
    {LE_SEND, A_SEND, LINK_CONNECTED},
    {LE_BROADCAST_DATA, A_RECEIVE_BC, LINK_CONNECTED},
    {LE_ACL_CLOSED, A_DISCONN_IND, LINK_CLOSED},
    {LE_IDLE, A_DISCONN_REQ, LINK_CLOSED},
    {LE_CONNECTION_REQ_RECEIVED, A_CONN_REQ_RX, LINK_CONNECTED},
    {LE_CHANNEL_DISCONNECTED, A_FORGET, LINK_CONNECTED},
    // 3 broadcast
    {LE_SEND, A_SEND, LINK_BROADCAST},
    {LE_CHANNEL_DISCONNECTED, A_GONE, LINK_BROADCAST},
    {LE_GROUP_CREATE, A_GROUP, LINK_BROADCAST},
};
// Start of each state's rows, plus one final entry marking the end. The groups have 3, 9, 9 and 3
// rows, which gives the offsets 0, 3, 12, 21 and 24.
constexpr const FsmTransition *kLinkStates[] = {kLinkTable, kLinkTable + 3, kLinkTable + 12,
                                                kLinkTable + 21, kLinkTable + 24};
constexpr FsmDefinition kLinkMachine = {kLinkStates, kLinkActions};

// ---- requests from the interface task ----

void send_register_cfm(const L2capPsmEntry *e) {
    auto *cfm = static_cast<L2CA_REGISTER_CFM_T *>(
        l2cap_up_alloc(L2CA_REGISTER_CFM, sizeof(L2CA_REGISTER_CFM_T)));
    cfm->psm = e->psm;
    l2cap_send_up(e->queue, cfm);
}

// Registering a PSM again reuses its entry and only replaces the queue and the connectionless
// setting, so the list holds one entry per PSM.
void register_req(const L2CA_REGISTER_REQ_T *r) {
    L2capPsmEntry *e = l2cap_psm_find(r->psm);
    if (e == nullptr) {
        e = static_cast<L2capPsmEntry *>(sched_zalloc(sizeof(L2capPsmEntry)));
        e->psm = r->psm;
        e->next = l2cap_core.psms;
        l2cap_core.psms = e;
    }
    e->queue = r->queue;
    // Mode 1 means enabled for all. In mode 2, where PSMs are set one by one, a new registration
    // starts disabled.
    e->connectionless = l2cap_core.clt_mode == 1;
    // Until the buffer sizes are known the confirm is held back; buffer_sizes sends it for the
    // entries registered by then.
    if (l2cap_core.acl_length != 0) {
        send_register_cfm(e);
    }
}

void connect_req(L2CA_CONNECT_REQ_T *r) {
    // A link takes its max_packet from acl_length when it is created, so no link is made before
    // that length is known. The caller gets a refusal at once.
    if (l2cap_core.acl_length == 0) {
        auto *cfm = static_cast<L2CA_CONNECT_CFM_T *>(
            l2cap_up_alloc(L2CA_CONNECT_CFM, sizeof(L2CA_CONNECT_CFM_T)));
        cfm->bd_addr = r->bd_addr;
        cfm->psm = r->local_psm;
        cfm->result = L2CA_RESULT_NOT_READY;
        l2cap_send_up(l2cap_psm_queue(r->local_psm), cfm);
        return;
    }
    L2capLink *link = l2cap_link_by_addr(&r->bd_addr);
    if (link == nullptr) {
        link = l2cap_link_create(&r->bd_addr);
        // Set before LE_OPEN because a_open_acl copies the types into its request. a_connect_req
        // then finds them unchanged.
        if (r->packet_types != 0) {
            link->packet_types = r->packet_types;
        }
        l2cap_link_event(link, LE_OPEN, &r->local_psm);
    }
    // Sent for new and existing links alike. For a new one LE_OPEN has already moved it to
    // connecting, a state that has a row for this event.
    l2cap_link_event(link, LE_CONNECT_REQ, r);
}

// Free what a request carries when no channel took it.
void free_carried(void *prim) { l2ca_free_down_prim(prim); }

// Takes ownership of the request. If the channel takes the event, it also takes what the request
// carries, such as data, and just the outer structure is freed here. If there is no such channel
// or its state refuses the event, the carried part is freed as well.
void channel_request(void *prim, uint16_t cid, uint8_t event) {
    L2capChannel *c = l2cap_channel_by_cid(cid);
    if (c == nullptr || !l2cap_channel_event(c, event, prim)) {
        free_carried(prim);
        return;
    }
    pfree(prim);
}

void group_create(const L2CA_GROUP_CREATE_REQ_T *r) {
    L2capPsmEntry *e = l2cap_psm_find(r->psm);
    if (e == nullptr) {
        return;
    }
    // All groups share one broadcast link. It is found by its state, since l2cap_link_by_addr
    // skips broadcast links.
    L2capLink *link = l2cap_core.links;
    while (link != nullptr && link->state != LINK_BROADCAST) {
        link = link->next;
    }
    if (link == nullptr) {
        BdAddr zero;
        bd_addr_zero(&zero);
        link = l2cap_link_create(&zero);
        l2cap_link_event(link, LE_OPEN_BROADCAST, nullptr);
    }
    l2cap_link_event(link, LE_GROUP_CREATE, e);
}

void group_close(const L2CA_GROUP_CLOSE_REQ_T *r) {
    L2capChannel *c = l2cap_channel_by_cid(r->cid);
    if (c != nullptr) {
        l2cap_channel_event(c, CE_GROUP_CLOSED, nullptr);
    }
    auto *cfm = static_cast<L2CA_GROUP_CLOSE_CFM_T *>(
        l2cap_up_alloc(L2CA_GROUP_CLOSE_CFM, sizeof(L2CA_GROUP_CLOSE_CFM_T)));
    cfm->psm = r->psm;
    // The event may have freed the channel, so the pointer is compared here but must not be
    // followed. The result is 0 if the CID was known and 1 if not.
    cfm->result = c != nullptr ? 0 : 1;
    l2cap_send_up(l2cap_psm_queue(r->psm), cfm);
}

void clt_req(const L2CA_CLT_REQ_T *r) {
    uint8_t enable = r->type == L2CA_ENABLE_CLT_REQ;
    // PSM 0 addresses all PSMs: it sets the existing entries and, through clt_mode, those
    // registered later. Any other PSM changes its own entry and sets mode 2. For example, enabling
    // PSM 0 and then disabling one PSM leaves the other entries enabled, but later registrations
    // start disabled.
    if (r->psm == 0) {
        l2cap_core.clt_mode = enable;
        for (L2capPsmEntry *e = l2cap_core.psms; e != nullptr; e = e->next) {
            e->connectionless = enable;
        }
    } else {
        L2capPsmEntry *e = l2cap_psm_find(r->psm);
        if (e != nullptr) {
            e->connectionless = enable;
        }
        l2cap_core.clt_mode = 2;
    }
    auto *cfm = static_cast<L2CA_CLT_CFM_T *>(
        l2cap_up_alloc(L2CA_ENABLE_CLT_CFM, sizeof(L2CA_CLT_CFM_T)));
    l2cap_send_up(r->queue, cfm);
}

// Cases that break leave the request to the pfree at the end. Cases that return have handed it to
// channel_request or free_carried, which free it, so a break there would free it twice.
void handle_request(void *prim) {
    switch (static_cast<Primitive *>(prim)->type) {
    case L2CA_REGISTER_REQ:
        register_req(static_cast<L2CA_REGISTER_REQ_T *>(prim));
        break;
    case L2CA_CONNECT_REQ:
        connect_req(static_cast<L2CA_CONNECT_REQ_T *>(prim));
        break;
    case L2CA_CONNECT_RSP: {
        auto *r = static_cast<L2CA_CONNECT_RSP_T *>(prim);
        uint8_t event = r->result == 0   ? CE_USER_CONNECT_OK
                        : r->result == 1 ? CE_USER_CONNECT_PENDING
                                         : CE_USER_CONNECT_OTHER;
        channel_request(prim, r->cid, event);
        return;
    }
    case L2CA_CONFIG_REQ:
        channel_request(prim, static_cast<L2CA_CONFIG_REQ_T *>(prim)->cid, CE_USER_CONFIG_REQ);
        return;
    case L2CA_CONFIG_RSP: {
        auto *r = static_cast<L2CA_CONFIG_RSP_T *>(prim);
        // Called before the event, because channel_request frees the request, and whether or not
        // the channel's state takes that event.
        if (L2capChannel *c = l2cap_channel_by_cid(r->cid)) {
            l2cap_channel_config_answered(c);
        }
        channel_request(prim, r->cid, r->result == 0 ? CE_CONFIG_RSP_OK : CE_CONFIG_RSP_OTHER);
        return;
    }
    case L2CA_DATAWRITE_REQ:
        channel_request(prim, static_cast<L2CA_DATAWRITE_REQ_T *>(prim)->cid, CE_DATA_WRITE);
        return;
    case L2CA_DISCONNECT_REQ:
        channel_request(prim, static_cast<L2CA_DISCONNECT_REQ_T *>(prim)->cid,
                        CE_USER_DISCONNECT_REQ);
        return;
    case L2CA_DISCONNECT_RSP:
        channel_request(prim, static_cast<L2CA_DISCONNECT_RSP_T *>(prim)->cid,
                        CE_USER_DISCONNECT_RSP);
        return;
    case L2CA_ECHO_REQ:
    case L2CA_GETINFO_REQ:
        l2cap_request_echo_or_info(prim);
        break;
    case L2CA_GROUP_CREATE_REQ:
        group_create(static_cast<L2CA_GROUP_CREATE_REQ_T *>(prim));
        break;
    case L2CA_GROUP_CLOSE_REQ:
        group_close(static_cast<L2CA_GROUP_CLOSE_REQ_T *>(prim));
        break;
    case L2CA_ENABLE_CLT_REQ:
    case L2CA_DISABLE_CLT_REQ:
        clt_req(static_cast<L2CA_CLT_REQ_T *>(prim));
        break;
    default:
        free_carried(prim);
        return;
    }
    pfree(prim);
}

// ---- primitives of the ACL manager and the device manager ----

void buffer_sizes(const DM_ACL_BUFFER_SIZE_IND_T *b) {
    uint16_t lent = 0;
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        lent += l->credits + l->outstanding;
    }
    l2cap_core.acl_length = b->acl_length;
    l2cap_core.acl_total = b->acl_packets;
    l2cap_core.pool = b->acl_packets > lent ? b->acl_packets - lent : 0;
    // The first report with a usable length releases the confirms that register_req held back. The
    // flag keeps later reports from confirming again.
    if (!l2cap_core.register_cfm_sent && b->acl_length != 0) {
        l2cap_core.register_cfm_sent = 1;
        for (L2capPsmEntry *e = l2cap_core.psms; e != nullptr; e = e->next) {
            send_register_cfm(e);
        }
    }
}

void host_flow_setting(const DM_ACL_FLOW_CONTROL_IND_T *f) {
    l2cap_core.host_flow = f->host_flow != 0;
    // With host flow control off, received packets are no longer reported back, so old counts are
    // cleared and cannot be reported if it is switched on again.
    if (!l2cap_core.host_flow) {
        l2cap_core.unreported = 0;
        for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
            l->completed = 0;
            l->received = 0;
        }
    }
}

// The link or channel may have closed while the security check was running; the answer is then
// dropped.
void access_result(const DM_SM_ACCESS_CFM_T *r) {
    L2capLink *link = l2cap_link_by_addr(&r->bd_addr);
    L2capChannel *c = link != nullptr ? l2cap_channel_on_link(link, (uint16_t)r->cid) : nullptr;
    if (c == nullptr) {
        return;
    }
    uint8_t status = r->status;
    l2cap_channel_event(c, status == 0 ? CE_SECURITY_GRANTED : CE_SECURITY_REFUSED, &status);
}

void handle_dm_prim(void *prim) {
    switch (static_cast<Primitive *>(prim)->type) {
    case DM_ACL_CONNECT_CFM: {
        auto *r = static_cast<DM_ACL_CONNECT_CFM_T *>(prim);
        // The link has no handle yet at this point, so the address is what ties the confirm to it.
        L2capLink *link = l2cap_link_by_addr(&r->bd_addr);
        if (link != nullptr) {
            uint16_t handle = r->handle;
            l2cap_link_event(link, r->status == 0 ? LE_ACL_OPENED : LE_ACL_FAILED, &handle);
        }
        break;
    }
    case DM_ACL_INCOMING_IND:
        l2cap_incoming_acl(static_cast<DM_ACL_INCOMING_IND_T *>(prim));
        break;
    case DM_ACL_DISCONNECT_IND: {
        auto *r = static_cast<DM_ACL_DISCONNECT_IND_T *>(prim);
        L2capLink *link = l2cap_link_by_handle(r->handle);
        if (link != nullptr) {
            uint8_t reason = r->reason;
            l2cap_link_event(link, LE_ACL_CLOSED, &reason);
        }
        break;
    }
    case DM_ACL_BUFFER_SIZE_IND:
        buffer_sizes(static_cast<DM_ACL_BUFFER_SIZE_IND_T *>(prim));
        break;
    case DM_ACL_COMPLETED_PACKETS_IND:
        l2cap_completed_packets(prim);
        break;
    case DM_ACL_FLOW_CONTROL_IND:
        host_flow_setting(static_cast<DM_ACL_FLOW_CONTROL_IND_T *>(prim));
        break;
    case DM_SM_ACCESS_CFM:
        access_result(static_cast<DM_SM_ACCESS_CFM_T *>(prim));
        break;
    default:
        break;
    }
    // Frees the primitive for all cases, so a handler must copy what it wants to keep and must not
    // free it itself.
    dm_free_up_prim(prim);
}

// Tears everything down without sending events, so no channel posts a confirm or a signal on the
// way. Each link is unlinked before its contents are freed.
void free_links(void) {
    while (l2cap_core.links != nullptr) {
        L2capLink *link = l2cap_core.links;
        l2cap_core.links = link->next;
        l2cap_drop_signals(link);
        if (link->tx_chain != nullptr) {
            mblk_free_chain(link->tx_chain);
        }
        l2cap_channel_free_all(link);
        if (link->idle_timer != 0) {
            sched_timer_cancel(link->idle_timer, nullptr, nullptr);
        }
        pfree(link);
    }
}

void free_psms(void) {
    while (l2cap_core.psms != nullptr) {
        L2capPsmEntry *e = l2cap_core.psms;
        l2cap_core.psms = e->next;
        pfree(e);
    }
}

// Empties a queue at shutdown. The caller passes the function that fits the primitives on that
// queue, so data they carry is freed too.
void drain(QueueId queue, void (*freer)(void *)) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(queue, &event_class, &payload)) {
        freer(payload);
    }
}

}  // namespace

// ---- shared entry points ----

extern "C" void l2cap_link_event(L2capLink *link, uint8_t event, void *arg) {
    if (!fsm_run(&kLinkMachine, &link->state, event, link, arg)) {
        if (event == LE_DATA || event == LE_BROADCAST_DATA) {
            mblk_free_chain(static_cast<MBLK_T *>(arg));
        }
    }
}

// The new record is zeroed, which makes its state closed, and goes to the head of the list. The
// caller must send an opening event next, as the closed state has rows for nothing else.
extern "C" L2capLink *l2cap_link_create(const BdAddr *addr) {
    auto *link = static_cast<L2capLink *>(sched_zalloc(sizeof(L2capLink)));
    link->handle = L2CAP_NO_HANDLE;
    link->addr = *addr;
    link->max_packet = l2cap_core.acl_length;
    link->packet_types = L2CA_DEFAULT_PACKET_TYPES;
    link->next = l2cap_core.links;
    l2cap_core.links = link;
    return link;
}

extern "C" L2capLink *l2cap_link_by_addr(const BdAddr *addr) {
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        if (l->state != LINK_BROADCAST && bd_addr_eq(&l->addr, addr)) {
            return l;
        }
    }
    return nullptr;
}

extern "C" L2capLink *l2cap_link_by_handle(uint16_t handle) {
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        // The low 12 bits of an ACL handle field are the handle and the upper four are flags, so
        // 0x2041 finds the link with handle 0x0041.
        if (l->state != LINK_BROADCAST && l->handle == (handle & 0x0FFF)) {
            return l;
        }
    }
    return nullptr;
}

// Idle means no channel apart from the given one, no signal waiting to go out and none waiting for
// an answer. Pass null to count all channels.
extern "C" uint8_t l2cap_link_is_idle(const L2capLink *link, const L2capChannel *except) {
    for (const L2capChannel *c = link->channels; c != nullptr; c = c->next) {
        if (c != except) {
            return 0;
        }
    }
    return link->queued == nullptr && link->pending == nullptr;
}

// Closes an unused link at once, without the delay a_channel_gone gives. The link may be freed on
// return.
extern "C" void l2cap_link_idle_check(L2capLink *link) {
    if (link->state == LINK_CONNECTED && l2cap_link_is_idle(link, nullptr)) {
        l2cap_link_event(link, LE_IDLE, nullptr);
    }
}

extern "C" L2capPsmEntry *l2cap_psm_find(uint16_t psm) {
    for (L2capPsmEntry *e = l2cap_core.psms; e != nullptr; e = e->next) {
        if (e->psm == psm) {
            return e;
        }
    }
    return nullptr;
}

// An unregistered PSM gives SCHED_INVALID_QUEUE, which l2cap_send_up accepts, so callers can chain
// the two without a check.
extern "C" QueueId l2cap_psm_queue(uint16_t psm) {
    L2capPsmEntry *e = l2cap_psm_find(psm);
    return e != nullptr ? e->queue : SCHED_INVALID_QUEUE;
}

// The result is written through L2CA_UP_T, so a primitive type used here must begin with the same
// fields and size must cover the whole type.
extern "C" void *l2cap_up_alloc(uint16_t type, uint32_t size) {
    auto *p = static_cast<L2CA_UP_T *>(sched_zalloc(size));
    p->type = type;
    return p;
}

// Takes ownership in both cases: the primitive is posted, or freed if there is no queue to send it
// to.
extern "C" void l2cap_send_up(QueueId queue, void *prim) {
    if (queue == SCHED_INVALID_QUEUE) {
        l2ca_free_up_prim(prim);
        return;
    }
    static_cast<L2CA_UP_T *>(prim)->phandle = queue;
    sched_post(queue, L2CAP_PRIM, prim);
}

extern "C" void l2cap_acl_close(L2capLink *link, uint8_t reason) {
    auto *r = dm_request<DM_ACL_DISCONNECT_REQ_T>(DM_ACL_DISCONNECT_REQ);
    r->handle = link->handle;
    r->reason = reason;
    sched_post(DM_ACL_QUEUE, DM_PRIM, r);
}

// If we are already connecting to the same peer, its link is found by address and reused, and the
// connecting state accepts the event. A link that is already connected has no row for it and keeps
// its handle.
extern "C" void l2cap_incoming_acl(const DM_ACL_INCOMING_IND_T *r) {
    L2capLink *link = l2cap_link_by_addr(&r->bd_addr);
    if (link == nullptr) {
        link = l2cap_link_create(&r->bd_addr);
    }
    uint16_t handle = r->handle & 0x0FFF;
    l2cap_link_event(link, LE_INCOMING_ACL, &handle);
}

// Finds a handle at least 15 away from those of the real links, starting from the last one given
// out. Without a clash that same value is returned again.
extern "C" uint16_t l2cap_pseudo_handle(void) {
    uint16_t counter = l2cap_core.pseudo_handle;
    for (bool clash = true; clash;) {
        clash = false;
        for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
            if (l->state == LINK_BROADCAST || l->handle == L2CAP_NO_HANDLE) {
                continue;
            }
            int distance = (int)l->handle - (int)counter;
            if (distance < 0) {
                distance = -distance;
            }
            if (distance < 15) {
                // Moves below both the counter and the clashing handle. With counter 3839 and a
                // link at 3835 the distance is 4, so the next try is 3839 - 4 - 16 = 3819, which
                // is 16 away. With counter 40 and a link at 45 the result 19 is under 32, so the
                // search restarts from kFirstPseudoHandle.
                int next = (int)counter - distance - 16;
                counter = next < 32 ? kFirstPseudoHandle : (uint16_t)next;
                // The new value may be too close to a link already passed, so the whole list is
                // checked again.
                clash = true;
                break;
            }
        }
    }
    l2cap_core.pseudo_handle = counter;
    return counter;
}

// Counts what the links hold at this moment. Timers are the sum of idle, pending-signal and
// channel configuration timers; signals include those queued on the channels.
extern "C" void l2cap_counts(L2capCounts *out) {
    *out = L2capCounts{};
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        out->links++;
        out->timers += l->idle_timer != 0;
        out->frames += l->tx_chain != nullptr;
        for (L2capSignal *s = l->queued; s != nullptr; s = s->next) out->signals++;
        for (L2capSignal *s = l->pending; s != nullptr; s = s->next) {
            out->signals++;
            out->timers += s->timer != 0;
        }
        for (L2capChannel *c = l->channels; c != nullptr; c = c->next) {
            out->channels++;
            out->timers += c->config_timer != 0;
            out->frames += c->tx_data != nullptr;
            for (L2capSignal *s = c->sig_queue; s != nullptr; s = s->next) out->signals++;
        }
    }
}

// ---- tasks ----

extern "C" void l2cap_init(void **) {
    // Links and PSM entries from an earlier run must be freed before the global is reset, since
    // the reset clears the list heads that lead to them.
    free_links();
    free_psms();
    l2cap_core = L2capCore{};
    l2cap_core.next_cid = L2CAP_CID_FIRST;
    l2cap_core.pseudo_handle = kFirstPseudoHandle;
    // Both managers are told to deliver to L2CAP_DM_QUEUE. This comes after the reset, so their
    // answers meet a fresh state.
    auto *acl = dm_request<DM_ACL_REGISTER_REQ_T>(DM_ACL_REGISTER_REQ);
    acl->queue = L2CAP_DM_QUEUE;
    sched_post(DM_ACL_QUEUE, DM_PRIM, acl);
    auto *sm = dm_request<DM_U16_T>(DM_SM_REGISTER_CL_QUEUE_REQ);
    sm->value = L2CAP_DM_QUEUE;
    sched_post(DM_QUEUE, DM_PRIM, sm);
}

extern "C" void l2cap_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // One message is handled per call, and the request passes to handle_request, which frees it.
    if (!sched_fetch(L2CAP_QUEUE, &event_class, &payload) || payload == nullptr) {
        return;
    }
    handle_request(payload);
}

extern "C" void l2cap_deinit(void **) {
    drain(L2CAP_QUEUE, l2ca_free_prim);
    free_links();
    free_psms();
    l2cap_core.link_count = 0;
    // No link holds credits any more, so the whole buffer count is back in the pool.
    l2cap_core.pool = l2cap_core.acl_total;
}

extern "C" void l2cap_dm_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(L2CAP_DM_QUEUE, &event_class, &payload) || payload == nullptr) {
        return;
    }
    handle_dm_prim(payload);
}

extern "C" void l2cap_dm_deinit(void **) { drain(L2CAP_DM_QUEUE, dm_free_up_prim); }
