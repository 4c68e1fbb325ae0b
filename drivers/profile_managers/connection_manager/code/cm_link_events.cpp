// Link-event subscriptions of the connection manager.
#include "cm_link_events.h"

#include <string.h>

#include "scheduler.h"

namespace {

// Keeps a linked list of subscribers and posts link-event records to their queues. The
// cm_link_event_* senders build a zeroed record and pass it to cm_link_event_send, which filters
// by event bit, status and options. A subscription request edits the list, answers the requester
// and then replays the present links straight through post_copy, so a replay skips that filter.
// The list belongs to the caller, who passes its head in and releases it with cm_link_event_free.
constexpr uint16_t kAclConnect = 0x806C, kAclDisconnect = 0x806D, kSyncConnect = 0x8069;
constexpr uint16_t kSubrating = 0x806E, kMode = 0x806F, kRole = 0x8070, kSuperv = 0x8071;
constexpr uint16_t kReady = 0x8072, kMaskCfm = 0x8068;

// A success needs option bit 0; a failure needs every option bit except bit 28. Options 1
// therefore takes status 0 only, while 0xEFFFFFFF takes both, because the failure pattern includes
// bit 0. Queue 0xFFFF marks a subscriber that receives nothing.
bool takes(const CmEventSubscriber &s, uint32_t bit, uint8_t status) {
    if (s.queue == 0xFFFF || (s.event_mask & bit) == 0) return false;
    if (status == 0) return (s.options & 1u) != 0;
    return (s.options & CM_EVENT_OPTIONS_FAILURES) == CM_EVENT_OPTIONS_FAILURES;
}

// Each receiver gets its own allocation, so callers may pass a stack record and post it to several
// queues.
void post_copy(uint16_t queue, const void *record, uint32_t size) {
    void *copy = sched_alloc(size);
    memcpy(copy, record, size);
    sched_post(queue, CM_PRIM, copy);
}

template <typename T>
T make(uint16_t type, const BdAddr *addr) {
    T r;
    // Clearing the whole record leaves status and all unset fields at 0, and clears the padding
    // that post_copy sends along.
    memset(&r, 0, sizeof r);
    r.type = type;
    r.bd_addr = *addr;
    return r;
}

// Replays to one queue, whatever its options.
void replay(uint16_t queue, uint32_t bits, uint8_t ready, const CmAclEntry *table, CmSyncReplayFn sync) {
    if ((bits & CM_EVENT_READY) && ready) {
        const uint16_t type = kReady;
        post_copy(queue, &type, sizeof type);
    }
    for (uint32_t i = 0; i < CM_ACL_ENTRIES; i++) {
        const CmAclEntry &e = table[i];
        // An all-zero address marks an unused table slot.
        if (cmnBdAddrIsZero(&e.bd_addr)) continue;
        if (bits & CM_EVENT_ACL) {
            auto r = make<CM_ACL_CONNECT_EVENT_IND_T>(kAclConnect, &e.bd_addr);
            r.peer_opened = e.opened_by_peer;
            r.link_flags = e.link_flags;
            post_copy(queue, &r, sizeof r);
        }
        if (bits & CM_EVENT_ROLE) {
            auto r = make<CM_ROLE_CHANGE_EVENT_IND_T>(kRole, &e.bd_addr);
            r.role = e.role;
            post_copy(queue, &r, sizeof r);
        }
        if (bits & CM_EVENT_MODE) {
            auto r = make<CM_MODE_CHANGE_EVENT_IND_T>(kMode, &e.bd_addr);
            r.mode = e.mode;
            r.interval = e.sniff_interval;
            post_copy(queue, &r, sizeof r);
            // Subrating has no event bit of its own and travels with the mode bit. The table holds
            // two of the four values; the other two go out as 0.
            if (e.sniff_subrating) {
                auto s = make<CM_SNIFF_SUBRATING_EVENT_IND_T>(kSubrating, &e.bd_addr);
                s.values[0] = e.subrate_latency_remote;
                s.values[1] = e.subrate_latency_local;
                post_copy(queue, &s, sizeof s);
            }
        }
        if (bits & CM_EVENT_SUPERV) {
            auto r = make<CM_LINK_SUPERV_TIMEOUT_EVENT_IND_T>(kSuperv, &e.bd_addr);
            r.timeout = e.link_superv_timeout;
            post_copy(queue, &r, sizeof r);
        }
    }
    // Called once after the whole table, not per ACL entry, because the callback walks its own
    // records.
    if ((bits & CM_EVENT_SYNC) && sync != nullptr) sync(queue);
}

}  // namespace

extern "C" void cm_link_event_send(CmEventSubscriber *list, uint32_t bit, uint8_t status,
                                   const void *record, uint32_t size) {
    for (CmEventSubscriber *s = list; s != nullptr; s = s->next) {
        if (takes(*s, bit, status)) post_copy(s->queue, record, size);
    }
}

extern "C" void cm_link_event_acl_connect(CmEventSubscriber *list, const BdAddr *addr, uint8_t status,
                                          uint8_t peer_opened, uint32_t link_flags) {
    auto r = make<CM_ACL_CONNECT_EVENT_IND_T>(kAclConnect, addr);
    r.status = status;
    r.peer_opened = peer_opened;
    r.link_flags = link_flags;
    cm_link_event_send(list, CM_EVENT_ACL, status, &r, sizeof r);
}

extern "C" void cm_link_event_acl_disconnect(CmEventSubscriber *list, const BdAddr *addr, uint8_t reason) {
    auto r = make<CM_ACL_DISCONNECT_EVENT_IND_T>(kAclDisconnect, addr);
    r.reason = reason;
    // The filter status is 0 whatever the reason, so a disconnect with reason 0x13 still reaches a
    // subscriber whose options are just 1.
    cm_link_event_send(list, CM_EVENT_ACL, 0, &r, sizeof r);
}

extern "C" void cm_link_event_mode(CmEventSubscriber *list, const BdAddr *addr, uint8_t status, uint8_t mode,
                                   uint16_t interval) {
    auto r = make<CM_MODE_CHANGE_EVENT_IND_T>(kMode, addr);
    r.status = status;
    r.mode = mode;
    r.interval = interval;
    cm_link_event_send(list, CM_EVENT_MODE, status, &r, sizeof r);
}

extern "C" void cm_link_event_role(CmEventSubscriber *list, const BdAddr *addr, uint8_t status, uint8_t role) {
    auto r = make<CM_ROLE_CHANGE_EVENT_IND_T>(kRole, addr);
    r.status = status;
    r.role = role;
    cm_link_event_send(list, CM_EVENT_ROLE, status, &r, sizeof r);
}

extern "C" void cm_link_event_superv(CmEventSubscriber *list, const BdAddr *addr, uint16_t timeout) {
    auto r = make<CM_LINK_SUPERV_TIMEOUT_EVENT_IND_T>(kSuperv, addr);
    r.timeout = timeout;
    cm_link_event_send(list, CM_EVENT_SUPERV, 0, &r, sizeof r);
}

extern "C" void cm_link_event_subrating(CmEventSubscriber *list, const BdAddr *addr, uint8_t status,
                                        const uint16_t values[4]) {
    auto r = make<CM_SNIFF_SUBRATING_EVENT_IND_T>(kSubrating, addr);
    r.status = status;
    // The size comes from the record's array, because the parameter is really a pointer and its
    // sizeof would be the pointer size.
    memcpy(r.values, values, sizeof r.values);
    cm_link_event_send(list, CM_EVENT_MODE, status, &r, sizeof r);
}

extern "C" void cm_link_event_ready(CmEventSubscriber *list) {
    const uint16_t type = kReady;
    cm_link_event_send(list, CM_EVENT_READY, 0, &type, sizeof type);
}

extern "C" void cm_link_event_subscribe(CmEventSubscriber **list, const CM_SET_EVENT_MASK_REQ_T *req,
                                        uint8_t ready, const CmAclEntry table[CM_ACL_ENTRIES],
                                        CmSyncReplayFn sync_replay) {
    // Unknown bits go first, so a request for 0x40 alone becomes mask 0 and removes the
    // subscription.
    const uint32_t mask = req->event_mask & CM_EVENT_ALL;
    // Points at the link, not the record, so removing the first subscriber and one further down is
    // the same assignment. After the search it refers either to the matching record or to the null
    // tail.
    CmEventSubscriber **at = list;
    while (*at != nullptr && (*at)->queue != req->queue) at = &(*at)->next;
    CM_SET_EVENT_MASK_CFM_T cfm = {};
    cfm.type = kMaskCfm;
    if (mask == 0) {
        if (*at != nullptr) {
            CmEventSubscriber *gone = *at;
            *at = gone->next;
            pfree(gone);
        }
        // Removal is confirmed with mask 0 even when the queue had no subscription.
        post_copy(req->queue, &cfm, sizeof cfm);
        return;
    }
    CmEventSubscriber *s = *at;
    if (s == nullptr) {
        s = static_cast<CmEventSubscriber *>(sched_zalloc(sizeof(CmEventSubscriber)));
        s->queue = req->queue;
        s->next = *list;
        *list = s;
    }
    s->options = req->options;
    // Must be taken before the new bits are merged, or nothing would count as new. With 0x02 held
    // and 0x1A requested, 0x18 is replayed and the stored mask becomes 0x1A. Bits add up over
    // requests; only mask 0 takes them away.
    const uint32_t fresh = mask & ~s->event_mask;
    s->event_mask |= mask;
    cfm.event_mask = s->event_mask;
    post_copy(req->queue, &cfm, sizeof cfm);
    replay(req->queue, fresh, ready, table, sync_replay);
}

extern "C" void cm_link_event_free(CmEventSubscriber **list) {
    while (*list != nullptr) {
        // The next pointer has to be saved in the head before the record is freed.
        CmEventSubscriber *s = *list;
        *list = s->next;
        pfree(s);
    }
}

namespace {

// Synchronous links of connected RFCOMM and L2CAP records.
void cm_sync_replay(uint16_t queue) {
    // The callback type carries only a queue, so the connection records are reached through the
    // global instance.
    const CmData *cm = cmData;
    auto one = [&](const BdAddr &addr, uint16_t handle) {
        auto r = make<CM_SYNC_CONNECT_EVENT_IND_T>(CM_SYNC_CONNECT_EVENT_IND, &addr);
        r.handle = handle;
        post_copy(queue, &r, sizeof r);
    };
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        // Handles from CM_SCO_RESERVED upwards do not count as a synchronous link.
        if (r.state == connected_s && r.sco_handle < CM_SCO_RESERVED) one(r.bd_addr, r.sco_handle);
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && r.sco_handle < CM_SCO_RESERVED) one(r.bd_addr, r.sco_handle);
    }
}

}  // namespace

extern "C" void cm_set_event_mask_req(CmData *cm) {
    const auto *req = static_cast<const CM_SET_EVENT_MASK_REQ_T *>(cm->currentMessage);
    // While the manager is still starting up, a new subscriber gets no replayed ready record.
    cm_link_event_subscribe(&cm->subscribers, req, cm->globalState != CM_GLOBAL_STARTUP_S, cm->aclVar,
                            cm_sync_replay);
}
