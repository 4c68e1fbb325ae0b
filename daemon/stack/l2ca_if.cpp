// L2CAP interface task: forwards users' requests to the core and routes the
// core's upstream primitives to the queue that owns the PSM or channel.
#include "l2ca_if.h"

#include <string.h>

#include "dm_lib.h"
#include "l2cap_prim.h"
#include "tasks.h"

namespace {

// Sits between L2CAP users and the core, keeping one registry that maps PSMs and channel ids to
// user queues. Requests going down update the registry and are forwarded; primitives coming up are
// posted to the queue found by PSM or channel id, or freed if no queue is found. A PSM must be
// registered before its channels can be added, since a channel takes its queue from the PSM.
// Posting hands the primitive over, so whatever is still needed from it is read beforehand.
constexpr uint16_t kCidConnectionless = 0x0002;
constexpr uint32_t kPanicWrongClass = 0;

// Null until l2ca_if_init runs and again after l2ca_if_deinit. The handler uses it without a test,
// so init has to come first.
L2CA_IF_REGISTRY_T *registry = nullptr;

// Entries marked free are skipped because their cleared cid of 0 is not a real channel.
L2CA_IF_CID_ENTRY_T *cid_entry(L2CA_IF_REGISTRY_T *r, uint16_t cid) {
    for (L2CA_IF_CID_ENTRY_T &e : r->cid) {
        if (!e.free && e.cid == cid) {
            return &e;
        }
    }
    return nullptr;
}

// Takes ownership in both cases: the primitive is either freed or posted, and the caller must not
// touch it again.
void post_to(QueueId queue, void *prim) {
    if (queue == SCHED_INVALID_QUEUE) {
        l2ca_free_prim(prim);
        return;
    }
    static_cast<L2CA_UP_T *>(prim)->phandle = queue;
    sched_post(queue, L2CAP_PRIM, prim);
}

void forward(void *prim) { sched_post(L2CAP_QUEUE, L2CAP_PRIM, prim); }

// The connection manager takes its data as one flat buffer.
void flatten_for_cm(L2CA_DATAREAD_IND_T *ind) {
    // Data that is already flat is passed on as it is.
    if (!ind->chain) {
        return;
    }
    auto *chain = static_cast<MBLK_T *>(ind->data);
    uint16_t n = mblk_length(chain);
    uint8_t *flat = nullptr;
    // An empty chain yields a null pointer and length 0, but the chain itself is still freed
    // below.
    if (n != 0) {
        flat = static_cast<uint8_t *>(sched_alloc(n));
        mblk_copy_out(chain, 0, flat, n);
    }
    mblk_free_chain(chain);
    ind->data = flat;
    ind->length = n;
    // Must match the new form of data, since this flag tells later code whether it points to a
    // chain or a flat buffer.
    ind->chain = 0;
}

uint16_t u16_at(const void *prim, uint32_t offset) {
    // Copying bytes avoids a misaligned or wrongly typed read from an arbitrary offset.
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t *>(prim) + offset, sizeof v);
    return v;
}

// Upstream primitives routed by CID carry it right after type and queue.
uint16_t cid_of(const void *prim) { return u16_at(prim, 4); }

// Each case gives the primitive away exactly once, by forwarding, routing or freeing it.
void handle(L2CA_IF_REGISTRY_T *r, void *prim) {
    switch (static_cast<Primitive *>(prim)->type) {
    case L2CA_REGISTER_REQ: {
        auto *req = static_cast<L2CA_REGISTER_REQ_T *>(prim);
        // The user's queue is saved before the next line replaces it with this task's own, which
        // brings the core's confirm back through here for routing.
        l2ca_if_add_psm(r, req->psm, req->queue);
        req->queue = L2CA_IF_QUEUE;
        forward(prim);
        break;
    }
    case L2CA_CONNECT_REQ:
    case L2CA_CONFIG_REQ:
    case L2CA_CONFIG_RSP:
    case L2CA_DATAWRITE_REQ:
    case L2CA_ECHO_REQ:
    case L2CA_GETINFO_REQ:
    case L2CA_GROUP_CREATE_REQ:
    case L2CA_GROUP_CLOSE_REQ:
        forward(prim);
        break;
    case L2CA_CONNECT_RSP: {
        auto *rsp = static_cast<L2CA_CONNECT_RSP_T *>(prim);
        // Results 0 and 1 keep the channel, as accepted or pending; from 2 up it is refused and
        // its entry is no longer needed.
        if (rsp->result >= 2) {
            l2ca_if_free_cid(r, rsp->cid);
        }
        forward(prim);
        break;
    }
    case L2CA_DISCONNECT_REQ:
        l2ca_if_set_disc_flag(r, static_cast<L2CA_DISCONNECT_REQ_T *>(prim)->cid);
        forward(prim);
        break;
    case L2CA_DISCONNECT_RSP: {
        uint16_t cid = static_cast<L2CA_DISCONNECT_RSP_T *>(prim)->cid;
        // Both sides may disconnect at once. A user that had already asked gets its confirm made
        // here, because the entry is dropped next and a later confirm from the core could not be
        // routed by channel id.
        if (l2ca_if_get_disc_flag(r, cid)) {
            l2ca_if_send_disconnect_cfm(r, cid);
        }
        l2ca_if_free_cid(r, cid);
        forward(prim);
        break;
    }
    case L2CA_ENABLE_CLT_REQ: {
        auto *req = static_cast<L2CA_CLT_REQ_T *>(prim);
        req->queue = L2CA_IF_QUEUE;
        // Connectionless traffic shares one fixed channel id, so the entry ties that id to the
        // queue of this PSM.
        l2ca_if_add_cid(r, req->psm, kCidConnectionless);
        forward(prim);
        break;
    }
    case L2CA_DISABLE_CLT_REQ:
        static_cast<L2CA_CLT_REQ_T *>(prim)->queue = L2CA_IF_QUEUE;
        forward(prim);
        break;
    case L2CA_REGISTER_CFM:
    case L2CA_GROUP_CLOSE_CFM:
        // These two carry the PSM at offset 4, where other primitives have the channel id.
        l2ca_if_route_by_psm(r, u16_at(prim, 4), prim);
        break;
    case L2CA_CONNECT_IND: {
        auto *ind = static_cast<L2CA_CONNECT_IND_T *>(prim);
        // The entry is added now because later primitives for this channel carry only its id, not
        // the PSM.
        l2ca_if_add_cid(r, ind->psm, ind->cid);
        l2ca_if_route_by_psm(r, ind->psm, prim);
        break;
    }
    case L2CA_CONNECT_CFM: {
        auto *cfm = static_cast<L2CA_CONNECT_CFM_T *>(prim);
        // A pending result of 1 may be followed by a final 0. l2ca_if_add_cid ignores the repeat,
        // so one entry results.
        if (cfm->result <= 1) {
            l2ca_if_add_cid(r, cfm->psm, cfm->cid);
        } else {
            l2ca_if_free_cid(r, cfm->cid);
        }
        l2ca_if_route_by_psm(r, cfm->psm, prim);
        break;
    }
    case L2CA_GROUP_CREATE_CFM:
        l2ca_if_route_by_psm(r, static_cast<L2CA_GROUP_CREATE_CFM_T *>(prim)->psm, prim);
        break;
    case L2CA_ECHO_CFM:
        // not in the routing table as it came: the asker would never learn the answer
        l2ca_if_route_by_psm(r, static_cast<L2CA_ECHO_CFM_T *>(prim)->psm, prim);
        break;
    case L2CA_GETINFO_CFM:
        l2ca_if_route_by_psm(r, static_cast<L2CA_GETINFO_CFM_T *>(prim)->psm, prim);
        break;
    case L2CA_CONFIG_IND:
    case L2CA_CONFIG_CFM:
    case L2CA_DATAWRITE_CFM:
    case L2CA_TIMEOUT_IND:
        l2ca_if_route_by_cid(r, cid_of(prim), prim);
        break;
    case L2CA_DATAREAD_IND: {
        auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(prim);
        // The owner is looked up before routing, while the data can still be changed.
        if (l2ca_if_cid_queue(r, ind->cid) == CM_QUEUE) {
            flatten_for_cm(ind);
        }
        l2ca_if_route_by_cid(r, ind->cid, prim);
        break;
    }
    case L2CA_DISCONNECT_IND: {
        auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(prim);
        // Both values are read before routing, which gives the primitive away.
        uint16_t cid = ind->cid;
        bool local_cause = ind->identifier == 0;
        l2ca_if_route_by_cid(r, cid, prim);
        if (local_cause) {
            // The core has already closed the channel: no answer is needed,
            // and a user that sends none must not keep the entry for ever.
            l2ca_if_free_cid(r, cid);
        }
        break;
    }
    case L2CA_DISCONNECT_CFM: {
        uint16_t cid = cid_of(prim);
        // Routing needs the entry, so it can be freed only afterwards.
        l2ca_if_route_by_cid(r, cid, prim);
        l2ca_if_free_cid(r, cid);
        break;
    }
    case L2CA_ENABLE_CLT_CFM:
    case L2CA_DISABLE_CLT_CFM:
        l2ca_if_route_by_cid(r, kCidConnectionless, prim);
        break;
    default:
        l2ca_free_prim(prim);
        break;
    }
}

}  // namespace

extern "C" L2CA_IF_REGISTRY_T *l2ca_if_registry(void) { return registry; }

// Uses the first free slot. If the table is full nothing is stored, and later primitives for that
// PSM are freed rather than delivered. A repeated PSM takes a second slot, but lookups return the
// first match.
extern "C" void l2ca_if_add_psm(L2CA_IF_REGISTRY_T *r, uint16_t psm, QueueId queue) {
    for (L2CA_IF_PSM_ENTRY_T &e : r->psm) {
        if (e.free) {
            e = {0, queue, psm};
            return;
        }
    }
}

extern "C" QueueId l2ca_if_psm_queue(const L2CA_IF_REGISTRY_T *r, uint16_t psm) {
    for (const L2CA_IF_PSM_ENTRY_T &e : r->psm) {
        if (!e.free && e.psm == psm) {
            return e.queue;
        }
    }
    return SCHED_INVALID_QUEUE;
}

extern "C" QueueId l2ca_if_cid_queue(const L2CA_IF_REGISTRY_T *r, uint16_t cid) {
    for (const L2CA_IF_CID_ENTRY_T &e : r->cid) {
        if (!e.free && e.cid == cid) {
            return e.queue;
        }
    }
    return SCHED_INVALID_QUEUE;
}

extern "C" void l2ca_if_add_cid(L2CA_IF_REGISTRY_T *r, uint16_t psm, uint16_t cid) {
    QueueId queue = l2ca_if_psm_queue(r, psm);
    // Without a registered PSM there is no queue to deliver to, so no entry is made.
    if (queue == SCHED_INVALID_QUEUE) {
        return;
    }
    for (const L2CA_IF_CID_ENTRY_T &e : r->cid) {
        // Only the same id with the same queue counts as a repeat. The shared connectionless id
        // may have one entry per queue, of which lookups return the first.
        if (!e.free && e.cid == cid && e.queue == queue) {
            return;
        }
    }
    for (L2CA_IF_CID_ENTRY_T &e : r->cid) {
        if (e.free) {
            e = {0, 0, cid, queue};
            return;
        }
    }
}

// Clears the first matching entry; an unknown id is ignored, so a second call for a closed channel
// does no harm.
extern "C" void l2ca_if_free_cid(L2CA_IF_REGISTRY_T *r, uint16_t cid) {
    L2CA_IF_CID_ENTRY_T *e = cid_entry(r, cid);
    if (e != nullptr) {
        *e = {1, 0, 0, SCHED_INVALID_QUEUE};
    }
}

extern "C" void l2ca_if_set_disc_flag(L2CA_IF_REGISTRY_T *r, uint16_t cid) {
    L2CA_IF_CID_ENTRY_T *e = cid_entry(r, cid);
    if (e != nullptr) {
        e->disc_requested = 1;
    }
}

// An unknown channel reads as 0, so a disconnect response for it produces no confirm.
extern "C" uint8_t l2ca_if_get_disc_flag(const L2CA_IF_REGISTRY_T *r, uint16_t cid) {
    for (const L2CA_IF_CID_ENTRY_T &e : r->cid) {
        if (!e.free && e.cid == cid) {
            return e.disc_requested;
        }
    }
    return 0;
}

extern "C" void l2ca_if_route_by_psm(L2CA_IF_REGISTRY_T *r, uint16_t psm, void *prim) {
    post_to(l2ca_if_psm_queue(r, psm), prim);
}

extern "C" void l2ca_if_route_by_cid(L2CA_IF_REGISTRY_T *r, uint16_t cid, void *prim) {
    post_to(l2ca_if_cid_queue(r, cid), prim);
}

// Call this before l2ca_if_free_cid: once the entry is gone, the confirm would be freed instead of
// delivered.
extern "C" void l2ca_if_send_disconnect_cfm(L2CA_IF_REGISTRY_T *r, uint16_t cid) {
    auto *cfm = static_cast<L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(L2CA_CID_RESULT_T)));
    cfm->type = L2CA_DISCONNECT_CFM;
    cfm->cid = cid;
    cfm->result = 0;
    l2ca_if_route_by_cid(r, cid, cfm);
}

extern "C" uint32_t l2ca_if_cids_in_use(const L2CA_IF_REGISTRY_T *r) {
    uint32_t n = 0;
    for (const L2CA_IF_CID_ENTRY_T &e : r->cid) {
        n += !e.free;
    }
    return n;
}

extern "C" void l2ca_if_init(void **) {
    // The memory is kept if init runs again, but both tables are reset, which drops earlier
    // registrations.
    if (registry == nullptr) {
        registry = static_cast<L2CA_IF_REGISTRY_T *>(sched_zalloc(sizeof(L2CA_IF_REGISTRY_T)));
    }
    for (L2CA_IF_PSM_ENTRY_T &e : registry->psm) {
        // The free flag has to be set explicitly, because zeroed memory would read as a table full
        // of used entries.
        e = {1, SCHED_INVALID_QUEUE, 0};
    }
    for (L2CA_IF_CID_ENTRY_T &e : registry->cid) {
        e = {1, 0, 0, SCHED_INVALID_QUEUE};
    }
}

extern "C" void l2ca_if_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(L2CA_IF_QUEUE, &event_class, &payload)) {
        return;
    }
    // Only L2CAP primitives belong in this queue; another class cannot be interpreted by type, so
    // it ends in a panic.
    if (event_class != L2CAP_PRIM) {
        sched_panic(kPanicWrongClass);
    }
    if (payload == nullptr) {
        return;
    }
    handle(registry, payload);
}

extern "C" void l2ca_if_deinit(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // Waiting primitives are freed with their contents, not routed, before the registry goes away.
    while (sched_fetch(L2CA_IF_QUEUE, &event_class, &payload)) {
        l2ca_free_prim(payload);
    }
    pfree(registry);
    // Lets a later l2ca_if_init allocate afresh instead of reusing freed memory.
    registry = nullptr;
}
