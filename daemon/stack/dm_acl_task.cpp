// ACL manager: its task for L2CAP's requests, the DM requests of the
// parameter-cache, ACL-use and indication-mode groups, and what the device
// manager core hands on to the ACL user (readiness, buffers, completed
// packets, host flow control).
#include <android/log.h>
#include <string.h>

#include "dm_acl_priv.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci_event.h"
#include "tasks.h"

namespace {

// Serves two sources of requests: L2CAP's messages from DM_ACL_QUEUE, and the records that the
// device manager's dispatcher passes to dm_acl_request. Both lead to the same links, on which
// L2CAP and the connection manager are separate user bits, so one can let go while the other
// stays. Messages to L2CAP go through acl_up_alloc and acl_send_to_user, while answers to DM
// requests go to the device manager's user. dm_acl_handler frees what it fetched unless it passes
// it on to dm_hci_send, whereas dm_acl_request leaves its record to the caller.
constexpr uint8_t kReasonUserEnded = 0x13;
constexpr uint8_t kStatusNotInCache = 0x0C;

void send_status(uint16_t type, uint8_t status) {
    auto *p = static_cast<DM_STATUS_IND_T *>(dm_up_alloc(type, sizeof(DM_STATUS_IND_T)));
    p->status = status;
    dm_send_up_prim(p);
}

void send_ind_mode(uint16_t type, bool with_mask) {
    auto *p = static_cast<DM_ACL_IND_MODE_CFM_T *>(dm_up_alloc(type, sizeof(DM_ACL_IND_MODE_CFM_T)));
    p->mode = acl_state.ind_mode;
    // The mask names the three bits that DM_SET_ACL_IND_MODE_REQ can store; the answer to a set
    // leaves it 0.
    p->mask = with_mask ? 7 : 0;
    dm_send_up_prim(p);
}

void free_acl_message(uint16_t event_class, void *payload) {
    if (payload == nullptr) return;
    if (event_class == DM_PRIM && static_cast<Primitive *>(payload)->type == DM_ACL_HOST_COMPLETED_REQ) {
        // The pair blocks are separate allocations, freed and cleared here before the record that
        // points to them.
        for (auto *&b : static_cast<DM_ACL_HOST_COMPLETED_REQ_T *>(payload)->pairs) {
            pfree(b);
            b = nullptr;
        }
    }
    dm_free_down_prim(payload);
}

// A link that is up is shared: L2CAP becomes a user and gets its answer at once. A link that is
// being released does not count as up, so the request goes the long way with the authentication
// level for this protocol and channel.
void l2cap_connect(const DM_ACL_CONNECT_REQ_T *r) {
    AclLink *link = dm_acl_find(&r->bd_addr, ACL_FIND_CONNECTED);
    if (link != nullptr && link->power_ctl != ACL_POWER_RELEASING) {
        link->users |= ACL_USER_L2CAP;
        acl_tell_l2cap_open(link, 0);
        return;
    }
    dm_acl_user_request(&r->bd_addr, ACL_USER_L2CAP,
                        dm_sm_outgoing_auth_level(&r->bd_addr, r->protocol_id, r->channel));
}

}  // namespace

extern "C" void dm_acl_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(DM_ACL_QUEUE, &event_class, &payload) || payload == nullptr) return;
    const uint16_t type = static_cast<Primitive *>(payload)->type;
    switch (type) {
    case DM_ACL_REGISTER_REQ:
        acl_state.user_queue = static_cast<DM_ACL_REGISTER_REQ_T *>(payload)->queue;
        // When the stack became ready before L2CAP registered, the readiness and buffer sizes are
        // sent now, as this queue has not had them.
        if (dm_state.dm_ready) {
            dm_acl_ready(dm_state.dm_acl_buf_len, dm_state.dm_acl_buf_num, 1);
        }
        break;
    case DM_ACL_CONNECT_REQ:
        l2cap_connect(static_cast<DM_ACL_CONNECT_REQ_T *>(payload));
        break;
    case DM_ACL_DISCONNECT_REQ: {
        const auto *r = static_cast<DM_ACL_DISCONNECT_REQ_T *>(payload);
        AclLink *link = dm_acl_find_handle(r->handle);
        // Gives up L2CAP's use only; the connection manager's bit is not named here. A handle
        // without a link is ignored.
        if (link != nullptr) dm_acl_user_release(link, ACL_USER_L2CAP, r->reason);
        break;
    }
    case DM_ACL_HOST_COMPLETED_REQ:
    case DM_ACL_CHANGE_PACKET_TYPE_REQ:
        dm_hci_send(payload);  // the device manager owns it now
        return;
    default:
        break;
    }
    free_acl_message(event_class, payload);
}

extern "C" void dm_acl_deinit(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(DM_ACL_QUEUE, &event_class, &payload)) free_acl_message(event_class, payload);
    // Set after the queue is empty, so later messages for L2CAP find no receiver.
    acl_state.user_queue = SCHED_INVALID_QUEUE;
}

// The record is only borrowed, and the dispatcher frees it on return. Whatever has to outlive the
// call must be copied or, like the power table's entries, taken out of it.
extern "C" void dm_acl_request(void *record) {
    const uint16_t type = static_cast<Primitive *>(record)->type;
    switch (type) {
    case DM_WRITE_CACHED_PAGE_MODE_REQ: {
        const auto *r = static_cast<DM_WRITE_CACHED_PAGE_MODE_REQ_T *>(record);
        acl_cache_write_page_mode(&r->bd_addr, r->page_scan_mode, r->page_scan_repetition_mode);
        send_status(DM_WRITE_CACHED_PAGE_MODE_CFM, 0);
        break;
    }
    case DM_WRITE_CACHED_CLOCK_OFFSET_REQ: {
        const auto *r = static_cast<DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T *>(record);
        acl_cache_write_clock_offset(&r->bd_addr, r->clock_offset);
        send_status(DM_WRITE_CACHED_CLOCK_OFFSET_CFM, 0);
        break;
    }
    case DM_CLEAR_PARAM_CACHE_REQ:
        send_status(DM_CLEAR_PARAM_CACHE_CFM,
                    acl_cache_clear(&static_cast<DM_ADDR_T *>(record)->bd_addr) ? 0 : kStatusNotInCache);
        break;
    case DM_DEFAULT_LINK_POLICY_REQ: {
        const auto *r = static_cast<DM_DEFAULT_LINK_POLICY_REQ_T *>(record);
        // Only stored as defaults; no link is touched and no confirmation is sent.
        acl_state.lp_default_in = r->incoming;
        acl_state.lp_default_out = r->outgoing;
        break;
    }
    case DM_ACL_OPEN_REQ: {
        const BdAddr *a = &static_cast<DM_ADDR_T *>(record)->bd_addr;
        AclLink *link = dm_acl_find(a, ACL_FIND_CONNECTED);
        if (link != nullptr && link->power_ctl != ACL_POWER_RELEASING) {
            // With the link already up the answer goes out at once; otherwise it is requested with
            // protocol and channel 0, as no service is known at this point.
            link->users |= ACL_USER_CM;
            acl_tell_cm_open(link, 1);
        } else {
            dm_acl_user_request(a, ACL_USER_CM, dm_sm_outgoing_auth_level(a, 0, 0));
        }
        break;
    }
    case DM_ACL_CLOSE_REQ: {
        AclLink *link = dm_acl_find(&static_cast<DM_ADDR_T *>(record)->bd_addr, ACL_FIND_ANY);
        if (link != nullptr) dm_acl_user_release(link, ACL_USER_CM, kReasonUserEnded);
        break;
    }
    case DM_SET_ACL_IND_MODE_REQ:
        // Bits above the lowest three are dropped without an error: 0x0B is stored as 3, and the
        // confirmation shows the stored value.
        acl_state.ind_mode = (uint8_t)(static_cast<DM_SET_ACL_IND_MODE_REQ_T *>(record)->value & 7);
        send_ind_mode(DM_SET_ACL_IND_MODE_CFM, false);
        break;
    case DM_GET_ACL_IND_MODE_REQ:
        send_ind_mode(DM_GET_ACL_IND_MODE_CFM, true);
        break;
    case DM_ACL_DETACH_REQ: {
        const auto *r = static_cast<DM_ACL_DETACH_REQ_T *>(record);
        AclLink *link = dm_acl_find(&r->bd_addr, ACL_FIND_ANY);
        if (link != nullptr) dm_acl_detach_all(link, r->value);
        break;
    }
    case DM_LINK_POWER_TABLE_REQ:
        acl_power_table(static_cast<DM_LINK_POWER_TABLE_REQ_T *>(record));
        break;
    default:
        break;
    }
}

// True only when all bits of the mask are set; with mode 3, mask 2 matches and mask 6 does not. A
// mask of 0 matches any mode.
extern "C" uint8_t dm_acl_ind_mode_has(uint32_t mask) { return (acl_state.ind_mode & mask) == mask; }

extern "C" void dm_acl_ready(uint16_t acl_length, uint16_t acl_packets, uint8_t first) {
    // Readiness goes ahead of the buffer sizes, and only the first time for a receiver; later
    // calls just update the sizes. The ready message is a bare 4-byte header.
    if (first) {
        acl_send_to_user(acl_up_alloc(DM_ACL_READY_IND, 4));
    }
    auto *p = static_cast<DM_ACL_BUFFER_SIZE_IND_T *>(acl_up_alloc(DM_ACL_BUFFER_SIZE_IND, sizeof(DM_ACL_BUFFER_SIZE_IND_T)));
    p->acl_length = acl_length;
    p->acl_packets = acl_packets;
    acl_send_to_user(p);
}

extern "C" void dm_acl_flow_control_changed(uint8_t setting) {
    auto *p = static_cast<DM_ACL_FLOW_CONTROL_IND_T *>(acl_up_alloc(DM_ACL_FLOW_CONTROL_IND, sizeof(DM_ACL_FLOW_CONTROL_IND_T)));
    p->host_flow = setting;
    acl_send_to_user(p);
}

extern "C" void dm_acl_completed_packets(void *event) {
    auto *ev = static_cast<HCI_EV_NUM_COMPLETED_PACKETS_T *>(event);
    auto *p = static_cast<DM_ACL_COMPLETED_PACKETS_IND_T *>(
        acl_up_alloc(DM_ACL_COMPLETED_PACKETS_IND, sizeof(DM_ACL_COMPLETED_PACKETS_IND_T)));
    p->num_handles = ev->num_handles;
    for (uint32_t i = 0; i < DM_COMPLETED_PACKET_BLOCKS; i++) {
        p->pairs[i] = ev->pairs[i];
        // The blocks move to the new message. Clearing the event's pointers keeps the release of
        // the event from freeing blocks that the receiver now owns.
        ev->pairs[i] = nullptr;
    }
    acl_send_to_user(p);
}

extern "C" void dm_acl_local_features(const uint8_t *) {}
extern "C" void dm_acl_set_bt_version(uint8_t) {}

// ---- parameter cache entry points of the device manager core ----

extern "C" void dm_acl_cache_fill_remote_name(void *record) {
    auto *r = static_cast<DM_HCI_REMOTE_NAME_REQUEST_T *>(record);
    // These values stand when the cache has no entry: repetition mode 2 and a clock offset without
    // the valid mark.
    uint8_t rep = 2, mode = 0;
    uint16_t offset = 0;
    // Bit 15 tells the controller that the offset is valid, so it is set only on a cache hit:
    // 0x1234 becomes 0x9234.
    if (acl_cache_lookup(&r->bd_addr, &rep, &mode, &offset)) offset |= 0x8000;
    r->page_scan_repetition_mode = rep;
    r->page_scan_mode = mode;
    r->clock_offset = offset;
}
