// BNEP connections on their L2CAP channels: opening, configuration at MTU
// 1691, the setup timers, and the ends of a channel.
#include <string.h>

#include "bnep_core.h"
#include "bnep_lib.h"
#include "dm_lib.h"
#include "l2ca_lib.h"
#include "stack_util.h"
#include "trelk_log.h"

namespace {

constexpr uint16_t kConfigOk = 0, kConfigUnacceptable = 1, kConfigRejected = 2;
constexpr uint16_t kConnectRefused = 4;

uint16_t attempts_left(const BnepConnection *c) {
    return static_cast<uint16_t>((c->state & BNEP_ST_ATTEMPTS_MASK) >> BNEP_ST_ATTEMPTS_SHIFT);
}

// The count shares the state word with the phase and the flags, so the other bits are kept. n is
// shifted in unmasked and must fit the field.
void set_attempts_left(BnepConnection *c, uint16_t n) {
    c->state = static_cast<uint16_t>((c->state & ~BNEP_ST_ATTEMPTS_MASK) | (n << BNEP_ST_ATTEMPTS_SHIFT));
}

void stop_timer(BnepConnection *c) {
    if (c->timer != 0) {
        sched_timer_cancel(c->timer, nullptr, nullptr);
        c->timer = 0;
    }
}

// The new connection goes to the head of the list, so searches meet the newest first. The block
// starts zeroed: no timer, nothing in flight and an empty send queue.
BnepConnection *new_connection(uint32_t flags, const uint16_t addr[3], uint16_t cid, uint16_t state) {
    auto *c = static_cast<BnepConnection *>(sched_zalloc(sizeof(BnepConnection)));
    c->flags = flags;
    memcpy(c->rem_addr, addr, sizeof c->rem_addr);
    c->cid = cid;
    c->state = state;
    c->next = bnep_state.connections;
    bnep_state.connections = c;
    return c;
}

void free_connection(BnepConnection *c) {
    BnepConnection **link = &bnep_state.connections;
    while (*link != nullptr && *link != c) {
        link = &(*link)->next;
    }
    // Taken off the list before its frames are passed on, while c->next is still readable as the
    // place where forwarding continues.
    if (*link == c) {
        *link = c->next;
    }
    stop_timer(c);
    // Frames on their way to several connections go on to the next ones.
    if (c->in_flight != nullptr) {
        bnep_forward_next(c->in_flight, c->next);
    }
    for (BnepTxEntry *e = c->tx; e != nullptr;) {
        BnepTxEntry *next = e->next;
        mblk_free_chain(e->frame);
        // The queued frame belongs to this entry and is freed with it; the forward record is
        // separate and still has other connections to serve.
        if (e->forward != nullptr) {
            bnep_forward_next(e->forward, c->next);
        }
        pfree(e);
        e = next;
    }
    pfree(c);
    // The roles are shared by all connections, so they are reset only with the last one. Left
    // standing, a local PANU role would make may_accept_incoming refuse every later caller.
    if (bnep_state.connections == nullptr) {
        bnep_state.loc_role = 0;
        bnep_state.rem_role = 0;
    }
}

// The timer carries the channel id, not the pointer, so a connection freed in the meantime is
// simply not found.
void setup_timeout(uint16_t cid, void *) {
    BnepConnection *c = bnep_find_cid(cid);
    if (c == nullptr) {
        return;
    }
    // This timer has fired, so its id is forgotten before anything can try to cancel it.
    c->timer = 0;
    if (bnep_phase(c) != BNEP_PHASE_SETUP) {
        return;
    }
    // Only the side that opened the channel repeats the request. Were BNEP_SETUP_ATTEMPTS 3,
    // start_setup would send one and store 2, two timeouts would send again, and the third would
    // find 0 and give up.
    if ((c->state & BNEP_ST_OURS) && attempts_left(c) > 0) {
        bnep_send_setup_request(c);
        set_attempts_left(c, static_cast<uint16_t>(attempts_left(c) - 1));
        c->timer = sched_timer_add(BNEP_SETUP_RETRY_US, setup_timeout, c->cid, nullptr);
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s no setup on 0x%04X", "bnep_channel", cid);
    if (c->state & BNEP_ST_OURS) {
        bnep_report_connect(c, BNEP_STATUS_SETUP_TIMEOUT);
    }
    // The failing bit keeps channel_gone from reporting the same attempt a second time once the
    // disconnect is confirmed. It is set before the close for that reason.
    c->state |= BNEP_ST_FAILING;
    bnep_close_channel(c);
}

void start_setup(BnepConnection *c) {
    bnep_set_phase(c, BNEP_PHASE_SETUP);
    bnep_send_setup_request(c);
    set_attempts_left(c, BNEP_SETUP_ATTEMPTS - 1);
    c->timer = sched_timer_add(BNEP_SETUP_RETRY_US, setup_timeout, c->cid, nullptr);
}

// Our channel is configured when both directions are.
void half_done(BnepConnection *c) {
    // The peer's request accepted and our own request confirmed can come in either order: the
    // first sets the bit, the second starts the setup.
    if (c->state & BNEP_ST_HALF_DONE) {
        start_setup(c);
    } else {
        c->state |= BNEP_ST_HALF_DONE;
    }
}

uint8_t may_accept_incoming() {
    uint32_t flags = bnep_state.flags;
    // One setup runs at a time. Connections still closing after a failure count too, as they have
    // not reached the connected phase.
    if (!(flags & BNEP_FLAG_ACCEPT) || bnep_state.loc_role == BNEP_ROLE_PANU || bnep_setup_in_progress()) {
        return FALSE;
    }
    BnepConnection *first = bnep_state.connections;
    if (flags & BNEP_FLAG_SINGLE) {
        return first == nullptr;
    }
    // The flags are copied into each connection when it is made, so a newest connection made as
    // single keeps others out even after the global flag is cleared.
    return first == nullptr || !(first->flags & BNEP_FLAG_SINGLE);
}

void connect_ind(const L2CA_CONNECT_IND_T *ind) {
    if (bnep_find_cid(ind->cid) != nullptr) {
        l2ca_connect_rsp(ind->cid, ind->identifier, 0);
        return;
    }
    if (!may_accept_incoming()) {
        l2ca_connect_rsp(ind->cid, ind->identifier, kConnectRefused);
        return;
    }
    uint16_t addr[3];
    cmnBdAddrToWords(addr, &ind->bd_addr);
    // Entered in the list before the answer goes out, so the configuration that follows finds it.
    new_connection(bnep_state.flags, addr, ind->cid, BNEP_PHASE_CONFIG);
    l2ca_connect_rsp(ind->cid, ind->identifier, 0);
}

// Results 2 to 4 pass through unchanged, so 4 stays 4. A security refusal joins 3, and anything
// else becomes the general L2CAP failure.
uint16_t connect_fail_status(uint16_t result) {
    if (result >= 2 && result <= 4) {
        return result;
    }
    return result == L2CA_RESULT_SECURITY_REFUSED ? 3 : BNEP_STATUS_L2CAP_FAILED;
}

void connect_cfm(const L2CA_CONNECT_CFM_T *cfm) {
    // An outgoing connection has channel id 0 until L2CAP confirms it, and that is how it is found
    // here. Result 1 means pending: nothing changes and a further confirmation is awaited.
    BnepConnection *c = bnep_find_cid(0);
    if (c == nullptr) {
        return;
    }
    if (cfm->result == 0) {
        c->cid = cfm->cid;
        bnep_set_phase(c, BNEP_PHASE_CONFIG);
        l2ca_config_req(c->cid, L2CA_OPTION_MTU, BNEP_MTU, nullptr, 0, 0);
    } else if (cfm->result != 1) {
        // Reported before it is freed, since the report copies the peer's address out of the
        // connection.
        bnep_report_connect(c, connect_fail_status(cfm->result));
        free_connection(c);
    }
}

uint16_t config_result(BnepConnection *c, const L2CA_CONFIG_IND_T *ind) {
    const uint8_t *mtu = nullptr, *flush = nullptr, *qos = nullptr;
    uint8_t unknown = 0;
    if (!l2ca_check_config_options(ind->options, ind->options_length, &mtu, &flush, &qos, &unknown) ||
        qos != nullptr || unknown) {
        return kConfigRejected;
    }
    if (mtu != nullptr) {
        // The option is little-endian: bytes 9B 06 are 1691 and pass, while 9A 06 are 1690 and are
        // unacceptable.
        if (static_cast<uint16_t>(mtu[0] | (mtu[1] << 8)) < BNEP_MTU) {
            return kConfigUnacceptable;
        }
        c->state |= BNEP_ST_MTU_SEEN;
        return kConfigOk;
    }
    // Options may be split over several requests. A piece without an MTU passes if an earlier
    // piece had one or more are to follow; a last piece that leaves the MTU unstated is rejected,
    // because L2CAP's default of 672 is too small.
    return (c->state & BNEP_ST_MTU_SEEN) || ind->continuation ? kConfigOk : kConfigRejected;
}

void config_ind(const L2CA_CONFIG_IND_T *ind) {
    BnepConnection *c = bnep_find_cid(ind->cid);
    uint16_t result = kConfigRejected;
    if (c != nullptr) {
        // Outside the configuration phase the request is answered OK without a look at its
        // options, and the connection is left as it was.
        result = bnep_phase(c) == BNEP_PHASE_CONFIG ? config_result(c, ind) : kConfigOk;
    }
    l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, result, ind->continuation ? 1 : 0);
    if (c == nullptr || bnep_phase(c) != BNEP_PHASE_CONFIG) {
        return;
    }
    if (result != kConfigOk) {
        // The peer may try again with other values.
        c->state &= static_cast<uint16_t>(~(BNEP_ST_MTU_SEEN | BNEP_ST_REFUSED));
        return;
    }
    if (ind->continuation || !(c->state & BNEP_ST_MTU_SEEN)) {
        return;
    }
    // On our own channel the request went out with the connect confirmation, so this is one of two
    // halves. On the peer's channel ours goes out only now, after its options were accepted.
    if (c->state & BNEP_ST_OURS) {
        half_done(c);
    } else {
        l2ca_config_req(c->cid, L2CA_OPTION_MTU, BNEP_MTU, nullptr, 0, 0);
    }
}

void config_cfm(const L2CA_CONFIG_CFM_T *cfm) {
    BnepConnection *c = bnep_find_cid(cfm->cid);
    if (c == nullptr || bnep_phase(c) != BNEP_PHASE_CONFIG) {
        return;
    }
    if (cfm->result != 0) {
        if (c->state & BNEP_ST_OURS) {
            bnep_report_connect(c, BNEP_STATUS_L2CAP_FAILED);
        }
        c->state |= BNEP_ST_FAILING;
        bnep_close_channel(c);
        return;
    }
    if (c->state & BNEP_ST_OURS) {
        half_done(c);
        return;
    }
    // For an incoming channel this confirmation is the last step of configuration, so no half-done
    // bit is needed. The peer must now send the setup request; if none arrives in time,
    // setup_timeout closes the channel without a report to the user.
    bnep_set_phase(c, BNEP_PHASE_SETUP);
    c->timer = sched_timer_add(BNEP_SETUP_WAIT_US, setup_timeout, c->cid, nullptr);
}

// Sends the user at most one message for the loss: a disconnect if the link was up, or a failed
// connect if our own attempt was still under way. An incoming attempt that dies early passes
// silently. The connection is freed here, so callers must not touch it afterwards.
void channel_gone(BnepConnection *c, uint32_t reason) {
    if (bnep_phase(c) == BNEP_PHASE_CONNECTED) {
        bnep_tell_listeners(BNEP_LINK_DOWN_IND, 0, 0);
        if (!(c->state & BNEP_ST_FAILING)) {
            auto *ind = new_prim<BNEP_DISCONNECT_IND_T>(BNEP_DISCONNECT_IND);
            ind->id = c->cid;
            ind->reason = reason;
            bnep_post_user(ind);
        }
    } else if ((c->state & BNEP_ST_OURS) && !(c->state & BNEP_ST_FAILING)) {
        bnep_report_connect(c, (c->state & BNEP_ST_FORCED) ? BNEP_STATUS_FORCED_IN_SETUP
                                                            : BNEP_STATUS_CLOSED_IN_SETUP);
    }
    free_connection(c);
}

// A flat buffer is copied into a block chain and freed, while a chain is handed on as it is.
// Either way the data field is cleared, so the primitive no longer refers to data that has changed
// hands. On the early return it stays attached.
void data_ind(L2CA_DATAREAD_IND_T *ind) {
    BnepConnection *c = bnep_find_cid(ind->cid);
    if (c == nullptr || ind->lost || ind->data == nullptr) {
        return;
    }
    MBLK_T *chain = nullptr;
    if (ind->chain) {
        chain = static_cast<MBLK_T *>(ind->data);
    } else {
        chain = mblk_create(ind->length);
        if (ind->length != 0) {
            memcpy(mblk_data_ptr(chain), ind->data, ind->length);
        }
        pfree(ind->data);
    }
    ind->data = nullptr;
    ind->chain = 0;
    bnep_receive(c, chain);
}

}  // namespace

BnepConnection *bnep_find_cid(uint16_t cid) {
    for (BnepConnection *c = bnep_state.connections; c != nullptr; c = c->next) {
        if (c->cid == cid) {
            return c;
        }
    }
    return nullptr;
}

BnepConnection *bnep_find_peer(const uint16_t addr[3]) {
    for (BnepConnection *c = bnep_state.connections; c != nullptr; c = c->next) {
        if (bnep_eth_eq(c->rem_addr, addr)) {
            return c;
        }
    }
    return nullptr;
}

uint8_t bnep_setup_in_progress(void) {
    for (BnepConnection *c = bnep_state.connections; c != nullptr; c = c->next) {
        if (bnep_phase(c) != BNEP_PHASE_CONNECTED) {
            return TRUE;
        }
    }
    return FALSE;
}

uint16_t bnep_phase(const BnepConnection *c) { return c->state & BNEP_PHASE_MASK; }

void bnep_set_phase(BnepConnection *c, uint16_t phase) {
    c->state = static_cast<uint16_t>((c->state & ~BNEP_PHASE_MASK) | phase);
}

// Only asks for the close. The connection stays listed until the disconnect is confirmed, so state
// bits that steer channel_gone must be set by then.
void bnep_close_channel(BnepConnection *c) { l2ca_disconnect_req(c->cid); }

void bnep_report_connect(BnepConnection *c, uint16_t status) {
    auto *ind = new_prim<BNEP_CONNECT_IND_T>(BNEP_CONNECT_IND);
    ind->status = status;
    ind->id = c->cid;
    memcpy(ind->rem_addr, c->rem_addr, sizeof ind->rem_addr);
    ind->rem_uuid = bnep_state.rem_role;
    ind->loc_uuid = bnep_state.loc_role;
    bnep_post_user(ind);
}

// Both roles must already be in bnep_state, as the reports and the role switch read them from
// there. Stopping the timer first ends the setup retries.
void bnep_connected(BnepConnection *c) {
    stop_timer(c);
    bnep_set_phase(c, BNEP_PHASE_CONNECTED);
    bnep_report_connect(c, (c->state & BNEP_ST_OURS) ? BNEP_STATUS_OUTGOING_UP : BNEP_STATUS_INCOMING_UP);
    bnep_tell_listeners(BNEP_LINK_UP_IND, bnep_state.rem_role, bnep_state.loc_role);
    if (bnep_state.loc_role != BNEP_ROLE_PANU && bnep_state.rem_role == BNEP_ROLE_PANU &&
        !(c->flags & (BNEP_FLAG_NO_SWITCH | BNEP_FLAG_SINGLE))) {
        // A NAP serves several PANUs only as master of each link.
        BdAddr addr;
        cmnWordsToBdAddr(&addr, c->rem_addr);
        dm_hci_switch_role(&addr, 0, nullptr);
    }
}

void bnep_l2cap_upstream(void *prim) {
    switch (static_cast<Primitive *>(prim)->type) {
    case L2CA_REGISTER_CFM:
    case L2CA_TIMEOUT_IND:
    case 0x13:
        break;
    case L2CA_CONNECT_IND: connect_ind(static_cast<L2CA_CONNECT_IND_T *>(prim)); break;
    case L2CA_CONNECT_CFM: connect_cfm(static_cast<L2CA_CONNECT_CFM_T *>(prim)); break;
    case L2CA_CONFIG_IND: config_ind(static_cast<L2CA_CONFIG_IND_T *>(prim)); break;
    case L2CA_CONFIG_CFM: config_cfm(static_cast<L2CA_CONFIG_CFM_T *>(prim)); break;
    case L2CA_DATAWRITE_CFM: {
        BnepConnection *c = bnep_find_cid(static_cast<L2CA_DATAWRITE_CFM_T *>(prim)->cid);
        if (c != nullptr) {
            bnep_write_cfm(c);
        }
        break;
    }
    case L2CA_DATAREAD_IND: data_ind(static_cast<L2CA_DATAREAD_IND_T *>(prim)); break;
    case L2CA_DISCONNECT_IND: {
        auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(prim);
        BnepConnection *c = bnep_find_cid(ind->cid);
        if (c != nullptr) {
            channel_gone(c, BNEP_REASON_PEER);
        }
        // Answered even for an unknown channel, and from the indication's own fields, since
        // channel_gone has freed the connection.
        l2ca_disconnect_rsp(ind->identifier, ind->cid);
        break;
    }
    case L2CA_DISCONNECT_CFM: {
        BnepConnection *c = bnep_find_cid(static_cast<L2CA_CID_RESULT_T *>(prim)->cid);
        if (c != nullptr) {
            channel_gone(c, (c->state & BNEP_ST_BY_USER) ? BNEP_REASON_USER : BNEP_REASON_OTHER);
        }
        break;
    }
    default:
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s unknown L2CAP type %u", "bnep_channel",
                            static_cast<Primitive *>(prim)->type);
        sched_panic(0);
    }
}

void bnep_open_channel(uint32_t flags, const uint16_t addr[3]) {
    new_connection(flags, addr, 0, BNEP_ST_OURS);
    BdAddr bd;
    cmnWordsToBdAddr(&bd, addr);
    l2ca_connect_req(&bd, BNEP_PSM, BNEP_PSM);
}

// Unlike free_connection, this drops forwarded frames instead of passing them on, because the
// connections next in line go too. No reports and no L2CAP disconnects are sent.
void bnep_free_connections(void) {
    while (bnep_state.connections != nullptr) {
        BnepConnection *c = bnep_state.connections;
        bnep_state.connections = c->next;
        stop_timer(c);
        bnep_forward_free(c->in_flight);
        for (BnepTxEntry *e = c->tx; e != nullptr;) {
            BnepTxEntry *next = e->next;
            mblk_free_chain(e->frame);
            bnep_forward_free(e->forward);
            pfree(e);
            e = next;
        }
        pfree(c);
    }
}
