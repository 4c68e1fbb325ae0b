// The BNEP task: registration of the user, connect and accept requests,
// listeners, disconnect requests, and the dispatch of its queue.
#include <string.h>

#include "bnep_core.h"
#include "bnep_lib.h"
#include "dm_lib.h"
#include "l2ca_lib.h"
#include "stack_util.h"
#include "tasks.h"
#include "trelk_log.h"

// Serves the BNEP queue one entry per bnep_handler call: L2CAP primitives go to
// bnep_l2cap_upstream, BNEP requests to bnep_request, and the handler frees the primitive
// afterwards. The requests work on this one shared state, which holds the user's queue, the flags,
// the current roles, the connections and the listener slots. bnep_init has to run first, because a
// slot counts as free only when its address starts with BNEP_NO_ADDRESS. Confirmations go to the
// user's queue, so a registration must come before the first connect request.
BnepState bnep_state;

namespace {

constexpr uint32_t kLocalRoles = BNEP_FLAG_LOCAL_NAP | BNEP_FLAG_LOCAL_GN | BNEP_FLAG_LOCAL_PANU;
constexpr uint32_t kRemoteRoles = BNEP_FLAG_REMOTE_NAP | BNEP_FLAG_REMOTE_GN | BNEP_FLAG_REMOTE_PANU;
// These three bits belong to the registration; an accept-mode connect request replaces the other
// flags but keeps these.
constexpr uint32_t kRegistrationFlags = BNEP_FLAG_NO_LISTENERS | BNEP_FLAG_NO_BRIDGING | BNEP_FLAG_NO_USER_DELIVERY;

// bits & (bits - 1) clears the lowest set bit: 0x20 leaves 0, while 0x60 leaves 0x40 and so holds
// more than one role.
uint8_t single_bit(uint32_t bits) { return bits != 0 && (bits & (bits - 1)) == 0; }

// The bits change order as well as place (0x8000 becomes 0x0100, 0x2000 becomes 0x0400), so one
// shift could not do it.
uint32_t from_registration(uint16_t reg) {
    return ((reg & BNEP_REG_NO_LISTENERS) ? BNEP_FLAG_NO_LISTENERS : 0u) |
           ((reg & BNEP_REG_NO_BRIDGING) ? BNEP_FLAG_NO_BRIDGING : 0u) |
           ((reg & BNEP_REG_NO_USER_DELIVERY) ? BNEP_FLAG_NO_USER_DELIVERY : 0u);
}

void set_user(uint16_t reg_flags, QueueId queue) {
    bnep_state.flags = (bnep_state.flags & ~kRegistrationFlags) | from_registration(reg_flags);
    bnep_state.user_queue = queue;
}

// Handles accept mode (no address) and outgoing connections. The first check that fails decides
// the result, and stored flags change only after the accept-mode checks have passed.
uint32_t connect_result(const BNEP_CONNECT_REQ_T *req) {
    uint32_t flags = req->flags;
    uint32_t local = flags & kLocalRoles, remote = flags & kRemoteRoles;
    // True if either side is PANU or the request explicitly allows neither to be.
    uint8_t with_panu = (flags & (BNEP_FLAG_NO_PANU_ALLOWED | BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_PANU)) != 0;
    if (req->rem_addr[0] == BNEP_NO_ADDRESS) {
        // When accepting, each side may name several roles but needs at least one. Without
        // BNEP_FLAG_ACCEPT the roles are not checked, but the change is refused while a setup is
        // running.
        if (flags & BNEP_FLAG_ACCEPT) {
            if (local == 0 || remote == 0 || !with_panu) {
                return BNEP_CONNECT_INVALID_ROLES;
            }
        } else if (bnep_setup_in_progress()) {
            return BNEP_CONNECT_SETUP_IN_PROGRESS;
        }
        bnep_state.flags = (flags & ~kRegistrationFlags) | (bnep_state.flags & kRegistrationFlags);
        return BNEP_CONNECT_ACCEPTED;
    }
    // An outgoing connection needs exactly one role per side: 0x0082 (local PANU, remote NAP)
    // passes, 0x0062 (local NAP and GN) does not.
    if (!single_bit(local) || !single_bit(remote) || !with_panu) {
        return BNEP_CONNECT_INVALID_ROLES;
    }
    if (bnep_setup_in_progress()) {
        return BNEP_CONNECT_SETUP_IN_PROGRESS;
    }
    // Roles are already in force, so a further connection must ask for the same pair. It is
    // refused if the local side is PANU or the first connection is marked single.
    if (bnep_state.loc_role != 0) {
        BnepConnection *first = bnep_state.connections;
        uint8_t allowed = (flags & bnep_local_role_bit(bnep_state.loc_role)) != 0 &&
                          (flags & bnep_remote_role_bit(bnep_state.rem_role)) != 0;
        if (!allowed || bnep_state.loc_role == BNEP_ROLE_PANU ||
            (first != nullptr && (first->flags & BNEP_FLAG_SINGLE))) {
            return BNEP_CONNECT_ROLE_NOT_ALLOWED;
        }
    }
    bnep_open_channel(flags, req->rem_addr);
    return BNEP_CONNECT_ACCEPTED;
}

void listen_req(const BNEP_LISTEN_REQ_T *req) {
    for (BnepListener &l : bnep_state.listeners) {
        if (l.addr[0] == BNEP_NO_ADDRESS) {
            l.queue = req->queue;
            l.ether_type = req->ether_type;
            memcpy(l.addr, req->addr, sizeof l.addr);
            return;
        }
    }
    // With no free slot the request is dropped with only this log line; the requester gets no
    // answer.
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s all %u listener slots taken: 0x%04X not listened",
                        "bnep_handler", BNEP_LISTENER_SLOTS, req->ether_type);
}

void unlisten_req(const BNEP_UNLISTEN_REQ_T *req) {
    for (BnepListener &l : bnep_state.listeners) {
        if (l.addr[0] != BNEP_NO_ADDRESS && l.ether_type == req->ether_type && bnep_eth_eq(l.addr, req->addr)) {
            // Only the first address word is reset, and the loop goes on: if the same listen
            // request was made twice, one unlisten frees both slots.
            l.addr[0] = BNEP_NO_ADDRESS;
        }
    }
}

void disconnect_req(const BNEP_DISCONNECT_REQ_T *req) {
    BnepConnection *c = bnep_find_cid(req->id);
    // A connection whose cid is still 0 is left alone, even if an id of 0 finds it.
    if (c != nullptr && c->cid != 0 && bnep_phase(c) == BNEP_PHASE_CONNECTED) {
        // Set before the close, so the mark is already there for whatever the close sets off.
        c->state |= BNEP_ST_BY_USER;
        bnep_close_channel(c);
    }
}

void disconnect_panu_req(const BNEP_DISCONNECT_PANU_REQ_T *req) {
    uint16_t addr[3];
    cmnBdAddrToWords(addr, &req->rem_addr);
    BnepConnection *c = bnep_find_peer(addr);
    // Closes only a connected PANU peer of a local NAP or GN, and only with force set; otherwise
    // the request has no effect.
    if (c != nullptr && req->force && bnep_state.loc_role != BNEP_ROLE_PANU &&
        bnep_state.rem_role == BNEP_ROLE_PANU && bnep_phase(c) == BNEP_PHASE_CONNECTED &&
        !(c->flags & BNEP_FLAG_SINGLE)) {
        c->state |= BNEP_ST_FORCED;
        bnep_close_channel(c);
    }
}

void bnep_request(void *prim) {
    switch (static_cast<Primitive *>(prim)->type) {
    case BNEP_REGISTER_USER_REQ: {
        auto *req = static_cast<BNEP_REGISTER_USER_REQ_T *>(prim);
        set_user(req->flags, req->queue);
        break;
    }
    case BNEP_REGISTER_REQ: {
        auto *req = static_cast<BNEP_REGISTER_REQ_T *>(prim);
        cmnBdAddrToWords(bnep_state.loc_addr, &req->local_addr);
        set_user(req->flags, req->queue);
        // Only this request registers the PSM with L2CAP; BNEP_REGISTER_USER_REQ changes just the
        // flags and the queue.
        l2ca_register_req(BNEP_PSM, BNEP_QUEUE);
        break;
    }
    case BNEP_CONNECT_REQ: {
        auto *cfm = new_prim<BNEP_CONNECT_REQ_CFM_T>(BNEP_CONNECT_REQ_CFM);
        cfm->result = connect_result(static_cast<BNEP_CONNECT_REQ_T *>(prim));
        // Sent for refusals too, so each connect request gets one confirmation.
        bnep_post_user(cfm);
        break;
    }
    case BNEP_LISTEN_REQ: listen_req(static_cast<BNEP_LISTEN_REQ_T *>(prim)); break;
    case BNEP_UNLISTEN_REQ: unlisten_req(static_cast<BNEP_UNLISTEN_REQ_T *>(prim)); break;
    case BNEP_SEND_REQ: bnep_serve_send_req(static_cast<BNEP_SEND_REQ_T *>(prim)); break;
    case BNEP_DATA_REQ: bnep_serve_data_req(static_cast<BNEP_DATA_REQ_T *>(prim)); break;
    case BNEP_EXTENDED_DATA_REQ: bnep_serve_extended_data_req(static_cast<BNEP_DATA_REQ_T *>(prim)); break;
    case BNEP_DISCONNECT_REQ: disconnect_req(static_cast<BNEP_DISCONNECT_REQ_T *>(prim)); break;
    // Accepted without action; without this case it would reach the default and panic.
    case BNEP_IGNORED_REQ: break;
    case BNEP_DISCONNECT_PANU_REQ: disconnect_panu_req(static_cast<BNEP_DISCONNECT_PANU_REQ_T *>(prim)); break;
    default:
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s unknown BNEP type 0x%04X", "bnep_handler",
                            static_cast<Primitive *>(prim)->type);
        sched_panic(0);
    }
}

}  // namespace

void bnep_post_user(void *prim) { sched_post(bnep_state.user_queue, BNEP_PRIM, prim); }

// Any type other than BNEP_LINK_UP_IND sends a link-down record, which carries no roles.
void bnep_tell_listeners(uint16_t type, uint16_t rem_role, uint16_t loc_role) {
    for (uint32_t i = 0; i < BNEP_LISTENER_SLOTS; i++) {
        const BnepListener &l = bnep_state.listeners[i];
        if (l.addr[0] == BNEP_NO_ADDRESS) {
            continue;
        }
        uint8_t told = 0;  // each queue once, however many slots it holds
        for (uint32_t j = 0; j < i && !told; j++) {
            // The address test matters because a freed slot keeps its old queue; a match with it
            // would wrongly silence a live listener. If slots 0 and 2 share a queue, slot 2 finds
            // slot 0 here and is skipped.
            told = bnep_state.listeners[j].addr[0] != BNEP_NO_ADDRESS && bnep_state.listeners[j].queue == l.queue;
        }
        if (told) {
            continue;
        }
        if (type == BNEP_LINK_UP_IND) {
            auto *ind = new_prim<BNEP_LINK_UP_IND_T>(BNEP_LINK_UP_IND);
            ind->queue = l.queue;
            ind->rem_uuid = rem_role;
            ind->loc_uuid = loc_role;
            sched_post(l.queue, BNEP_PRIM, ind);
        } else {
            auto *ind = new_prim<BNEP_LINK_DOWN_IND_T>(BNEP_LINK_DOWN_IND);
            ind->queue = l.queue;
            sched_post(l.queue, BNEP_PRIM, ind);
        }
    }
}

void bnep_init(void **) {
    // Must come before the reset below, which overwrites the connections pointer.
    bnep_free_connections();
    bnep_state = BnepState{};
    bnep_state.user_queue = SCHED_INVALID_QUEUE;
    for (BnepListener &l : bnep_state.listeners) {
        // The reset leaves zeros, which would read as a taken slot.
        l.addr[0] = BNEP_NO_ADDRESS;
    }
}

void bnep_handler(void **) {
    uint16_t event_class = 0;
    void *prim = nullptr;
    if (!sched_fetch(BNEP_QUEUE, &event_class, &prim)) {
        return;
    }
    if (event_class == L2CAP_PRIM) {
        bnep_l2cap_upstream(prim);
        l2ca_free_prim(prim);
    } else if (event_class == BNEP_PRIM) {
        bnep_request(prim);
        bnep_free_prim(prim);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s unknown class %u", "bnep_handler", event_class);
        sched_panic(0);
    }
}

void bnep_deinit(void **) {
    uint16_t event_class = 0;
    void *prim = nullptr;
    // Drains the queue without serving anything: each entry is only freed, by the function of its
    // class.
    while (sched_fetch(BNEP_QUEUE, &event_class, &prim)) {
        if (event_class == L2CAP_PRIM) {
            l2ca_free_prim(prim);
        } else if (event_class == BNEP_PRIM) {
            bnep_free_prim(prim);
        } else {
            sched_panic(0);
        }
    }
    bnep_free_connections();
}
