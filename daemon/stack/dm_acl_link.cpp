// ACL manager: link records, their users and the connection machine (one
// page or authentication-enable step at a time), incoming requests and the
// link events of the controller.
#include <android/log.h>
#include <string.h>

#include "dm_acl_priv.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci.h"

AclState acl_state = {nullptr, nullptr, SCHED_INVALID_QUEUE, 1, 0, 0, 0, 0, 0, 0};

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t kPacketTypeMask = 0xCC18;
constexpr uint8_t kReasonBusy = 0x38;         // host busy, pairing
constexpr uint8_t kReasonDuplicate = 0x0D;    // limited resources
constexpr uint8_t kReasonUserEnded = 0x13;

// Event records as the HCI layer lays them out (see hci_event_format).
struct ConnRequestEv {  // 0x04 "Atb"
    uint8_t code, length;
    BdAddr addr;
    uint32_t class_of_device;
    uint8_t link_type;
};
// A naturally aligned struct, not raw packet bytes: handle follows three single bytes and so lies
// at offset 4, after a padding byte. Changing a field here means changing the layout the event is
// written with.
struct ConnCompleteEv {  // 0x03 "bwAbb"
    uint8_t code, length, status;
    uint16_t handle;
    BdAddr addr;
    uint8_t link_type, encryption;
};
struct DisconnectEv {  // 0x05 "bwb"
    uint8_t code, length, status;
    uint16_t handle;
    uint8_t reason;
};
struct FeaturesEv {  // 0x0B "bw8y"
    uint8_t code, length, status;
    uint16_t handle;
    uint8_t features[8];
};
struct ExtFeaturesEv {  // 0x23 "bwbb8y"
    uint8_t code, length, status;
    uint16_t handle;
    uint8_t page, max_page;
    uint8_t features[8];
};
struct HostFeaturesEv {  // 0x3D "A8y"
    uint8_t code, length;
    BdAddr addr;
    uint8_t features[8];
};

// dm_acl_command_failed casts the record of a failed 0x0405 back to this struct to get the
// address, so both uses depend on the same layout.
struct CreateConnectionCmd {  // 0x0405 "Awbbwb"
    uint16_t type;
    BdAddr addr;
    uint16_t packet_types;
    uint8_t page_scan_repetition_mode;
    uint8_t page_scan_mode;
    uint16_t clock_offset;
    uint8_t allow_role_switch;
};

// The record is zeroed, so fields a sender does not set go out as 0. The senders pass it to
// dm_hci_send and do not touch it again.
template <typename T>
T *command(uint16_t opcode) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = opcode;
    return r;
}

void send_addr_u8(uint16_t opcode, const BdAddr &addr, uint8_t value) {
    auto *r = command<DM_ADDR_U8_T>(opcode);
    r->bd_addr = addr;
    r->value = value;
    dm_hci_send(r);
}

void send_auth_enable(uint8_t on) {
    auto *r = command<DM_U8_T>(0x0C20);
    r->value = on;
    dm_hci_send(r);
}

void send_create_connection(AclLink *link) {
    auto *r = command<CreateConnectionCmd>(0x0405);
    r->addr = link->addr;
    r->packet_types = link->packet_types;
    uint8_t rep = 2, mode = 0;
    uint16_t offset = 0;
    // On a miss the presets stay: repetition mode 2, scan mode 0, and offset 0 without the valid
    // bit. On a hit bit 15 tells the controller to use the offset, so 0x1234 goes out as 0x9234.
    if (acl_cache_lookup(&link->addr, &rep, &mode, &offset)) {
        offset |= 0x8000;
    }
    r->page_scan_repetition_mode = rep;
    r->page_scan_mode = mode;
    r->clock_offset = offset;
    // Bit 15 of the outgoing default is a role preference and not part of the link policy. When it
    // is set the peer may not switch roles during the page.
    r->allow_role_switch = dm_state.role_switch_supported && (acl_state.lp_default_out & 0x8000) == 0;
    dm_hci_send(r);
}

// The running bit covers more than paging: a disconnection (0x84, 0xC4) and switching
// authentication off (0xE3, 0xC5, 0xC6) carry it too, so they also hold back the next page. A
// plain connected link (0x03) or one reading features (0x23) does not.
bool step_running() {
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) {
        if (l->state & ACL_STEP_RUNNING) return true;
    }
    return false;
}

AclLink *new_link(const BdAddr &addr, uint16_t flags) {
    auto *l = static_cast<AclLink *>(sched_zalloc(sizeof(AclLink)));
    l->handle = ACL_NO_HANDLE;
    l->addr = addr;
    l->flags = flags;
    l->key_type = ACL_KEY_NONE;
    l->offered_key_type = ACL_KEY_NONE;
    acl_power_init(l);
    // New records go to the head. acl_start_next relies on this order to find the oldest waiting
    // record at the far end.
    l->next = acl_state.links;
    acl_state.links = l;
    return l;
}

void send_opened(const AclLink *link, uint8_t status) {
    // With bit 0 of the indication mode set, the user gets the form with a status, which can also
    // report a failure. Without it only a success is reported and a failed set-up goes unmentioned
    // here.
    if (acl_state.ind_mode & 1) {
        auto *p = static_cast<DM_ACL_OPENED_IND_T *>(
            dm_up_alloc(DM_ACL_OPENED_STATUS_IND, sizeof(DM_ACL_OPENED_IND_T)));
        p->bd_addr = link->addr;
        p->incoming = (link->flags & ACL_FLAG_INCOMING) != 0;
        p->class_of_device = link->class_of_device;
        p->status = status;
        dm_send_up_prim(p);
    } else if (status == 0) {
        auto *p = static_cast<DM_ACL_OPENED_IND_T *>(dm_up_alloc(DM_ACL_OPENED_IND, sizeof(DM_ACL_OPENED_IND_T)));
        p->bd_addr = link->addr;
        p->incoming = (link->flags & ACL_FLAG_INCOMING) != 0;
        p->class_of_device = link->class_of_device;
        dm_send_up_prim(p);
    }
}

// L2CAP and the DM user are both told, whoever was using the link. The handle is read from the
// record, so this has to run before the record's handle is cleared.
void send_closed(const AclLink *link, uint8_t reason) {
    auto *l2 = static_cast<DM_ACL_DISCONNECT_IND_T *>(
        acl_up_alloc(DM_ACL_DISCONNECT_IND, sizeof(DM_ACL_DISCONNECT_IND_T)));
    l2->handle = link->handle;
    l2->reason = reason;
    acl_send_to_user(l2);
    auto *p = static_cast<DM_ACL_CLOSED_IND_T *>(dm_up_alloc(
        (acl_state.ind_mode & 1) ? DM_ACL_CLOSED_STATUS_IND : DM_ACL_CLOSED_IND, sizeof(DM_ACL_CLOSED_IND_T)));
    p->bd_addr = link->addr;
    p->reason = reason;
    dm_send_up_prim(p);
}

// The link is up for its users: after the 2.1 features read, or at once.
void setup_done(AclLink *link) {
    // Ends the feature-reading part of the set-up: 0x23 becomes 0x03. If the write that switches
    // authentication off is still unanswered, 0xE3 becomes 0xC3, and dm_acl_auth_enable_written
    // clears the rest.
    link->state &= (uint8_t)~0x20;
    dm_sm_acl_up(&link->addr);
    if (link->users & ACL_USER_L2CAP) acl_tell_l2cap_open(link, 0);
    if (link->users & ACL_USER_CM) acl_tell_cm_open(link, 1);
    // An incoming link may stay up without a user, since the peer wanted it. An outgoing one has
    // no reason left; user 0 removes no bit and only makes dm_acl_user_release decide again.
    if (link->users == 0 && (link->flags & ACL_FLAG_INCOMING) == 0) {
        // Every user left while it was paging.
        dm_acl_user_release(link, 0, kReasonUserEnded);
    }
    acl_start_next();
}

// May free the record, so callers must not use link afterwards.
void connection_failed(AclLink *link, uint8_t status) {
    bool bonding = (link->users & ACL_USER_BONDING) != 0;
    bool outgoing = (link->flags & ACL_FLAG_INCOMING) == 0;
    // The retry sets key_type to ACL_KEY_NONE, so a second failure does not pass this test unless
    // key_type has become 0 again in between. The users hear nothing of the first failure, and the
    // record stays a running step, so no other page is started.
    if ((bonding || (outgoing && status == 0x06)) && link->key_type == 0 &&
        dm_sm_connect_retry(&link->addr, status)) {
        link->key_type = ACL_KEY_NONE;
        link->flags |= ACL_FLAG_REFUSE_KEY;
        link->state = ACL_ST_PAGING;
        send_create_connection(link);
        return;
    }
    if (acl_state.ind_mode & 1) send_opened(link, status);
    if (link->users & ACL_USER_L2CAP) acl_tell_l2cap_open(link, status);
    if (link->users & ACL_USER_CM) acl_tell_cm_open(link, 0);
    // Authentication was or may have been switched on for this page, so it has to be switched off
    // before the record can go. State 0xC5 keeps the running bit, which makes acl_start_next below
    // wait until dm_acl_auth_enable_written frees the record or queues it again.
    if (link->state & 0x40) {
        send_auth_enable(0);
        link->state = ACL_ST_AUTH_OFF_FAILED;
    } else {
        dm_sm_acl_gone(&link->addr);
        acl_free_link(link);
    }
    acl_start_next();
}

void on_connection_request(const ConnRequestEv *ev) {
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) {
        // Authentication enable applies to the whole controller, so a link accepted during such a
        // step would be set up under it too. The cancelled state 0x81 lacks bit 0x40 and needs its
        // own test. ACL_ST_WAITING_AUTH is let through because nothing has been sent for it yet.
        if (l->state == ACL_ST_AUTH_ON_CANCELLED || ((l->state & 0x40) && l->state != ACL_ST_WAITING_AUTH)) {
            send_addr_u8(0x040A, ev->addr, kReasonBusy);
            return;
        }
    }
    if (dm_acl_find(&ev->addr, ACL_FIND_WITH_HANDLE) != nullptr) {
        send_addr_u8(0x040A, ev->addr, kReasonDuplicate);
        return;
    }
    AclLink *link = dm_acl_find(&ev->addr, ACL_FIND_NO_HANDLE);
    if (link == nullptr) {
        link = new_link(ev->addr, ACL_FLAG_INCOMING | ACL_FLAG_PEER_SNIFF);
    } else {
        // A record already waiting or paging for this peer becomes the incoming link and keeps its
        // users, who are told by setup_done as if our own page had succeeded.
        link->flags |= ACL_FLAG_INCOMING;
    }
    // The phase says connected although the handle is still ACL_NO_HANDLE until the completion
    // event. That is why code that needs a usable link checks the phase and the handle together.
    // Leaving a paging state also clears the running bit, so a late failure of our own page is
    // ignored in dm_acl_command_failed.
    link->state = ACL_ST_CONNECTED;
    link->class_of_device = ev->class_of_device;
    // Alone we stay slave as the phone pages us; beside other links we
    // take the master role so that one piconet carries them all.
    bool others = acl_state.links != link || link->next != nullptr;
    uint8_t role = !others ? 1 : ((acl_state.lp_default_in & 0x8000) ? 1 : 0);
    if (role == 1) link->flags |= ACL_FLAG_SLAVE;
    send_addr_u8(0x0409, ev->addr, role);
}

void on_connection_complete(const ConnCompleteEv *ev) {
    // The handle is assigned below, so the record to complete is one without a handle. An event
    // for a peer whose record already has one is only logged.
    AclLink *link = dm_acl_find(&ev->addr, ACL_FIND_NO_HANDLE);
    if (link == nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s no record for the link", "dm_acl_hci_connect_complete");
        return;
    }
    if (ev->status != 0) {
        connection_failed(link, ev->status);
        return;
    }
    // Handles have 12 bits. A masked handle is at most 0x0FFF and so cannot be mistaken for
    // ACL_NO_HANDLE.
    link->handle = ev->handle & 0x0FFF;
    if (ev->encryption) {
        link->key_type = 0;
        link->flags |= ACL_FLAG_ENCRYPTED;
    }
    if (link->state == ACL_ST_PAGING_AUTH) {
        // Two answers are now outstanding, the features and the authentication write, and they may
        // come in either order. Features first gives 0xE3, 0xC3, 0x03; the write first gives 0xE3,
        // 0x23, 0x03.
        link->state = ACL_ST_AUTH_OFF_AFTER;
        send_auth_enable(0);
    } else {
        link->state = ACL_ST_SETUP_21;
    }
    // The DM user learns of the link at once, while L2CAP and the connection manager get their
    // confirmations only from setup_done.
    send_opened(link, 0);
    uint16_t lp = (link->flags & ACL_FLAG_INCOMING) ? acl_state.lp_default_in : acl_state.lp_default_out;
    // Bit 15 is the role preference and is masked off. A policy of 0 is not written, which leaves
    // the controller's own setting in place.
    if (lp & 0x7FFF) {
        acl_write_link_policy(link, lp & 0x7FFF);
    }
    link->step_start = dm_acl_now_ticks();
    if (dm_state.dm_bt_version >= 2) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #####################BT_Version >= 2.1",
                            "dm_acl_hci_connect_success");
        // Asks for page 1 of the extended features. The set-up goes on when event 0x23 arrives or
        // the command fails; both lead through page1_answered to setup_done. With an older
        // controller setup_done runs at once instead.
        auto *r = command<DM_HANDLE_ADDR_U8_T>(0x041C);
        r->handle = link->handle;
        r->bd_addr = link->addr;
        r->value = 1;
        dm_hci_send(r);
        return;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #####################BT_Version == 2.0",
                        "dm_acl_hci_connect_success");
    setup_done(link);
}

// Page 1 of the peer's features answered (or could not be read): its host
// supports simple pairing only when that page says so.
void page1_answered(AclLink *link, bool read, const uint8_t features[8]) {
    // A failed read counts as an answer as well: the peer is then treated as one without simple
    // pairing, and the set-up finishes instead of waiting for ever.
    link->flags |= ACL_FLAG_SSP_KNOWN;
    if (read && (features[0] & 0x01)) {
        link->flags |= ACL_FLAG_PEER_SSP;
    } else {
        link->flags &= (uint16_t)~ACL_FLAG_PEER_SSP;
    }
    setup_done(link);
}

// Also called by dm_acl_command_failed with a made-up event when the controller refuses the
// disconnect command. That takes the branch with a status other than 0.
void on_disconnection(const DisconnectEv *ev) {
    AclLink *link = dm_acl_find_handle(ev->handle & 0x0FFF);
    if (link == nullptr) return;
    if (ev->status != 0) {
        // The link stays: its users have it again.
        acl_power_reset(link);
        link->state = ACL_ST_CONNECTED;
        if (link->users & ACL_USER_BONDING) dm_sm_acl_up(&link->addr);
        if (link->users & ACL_USER_L2CAP) acl_tell_l2cap_open(link, 0);
        if (link->users & ACL_USER_CM) acl_tell_cm_open(link, 1);
        return;
    }
    send_closed(link, ev->reason);
    acl_power_reset(link);
    // The record goes back to what new_link gives an outgoing one, since flags, keys and handle
    // belonged to the link that ended. The state is kept for the choice below.
    link->flags = ACL_FLAG_PEER_SNIFF;
    link->key_type = ACL_KEY_NONE;
    link->offered_key_type = ACL_KEY_NONE;
    link->handle = ACL_NO_HANDLE;
    // Users here asked for the link, or kept it, while our own disconnection was running, so it is
    // paged again. If the peer closes a connected link, the record is freed even with users set;
    // send_closed has told them.
    if (link->state == ACL_ST_DISCONNECTING && link->users != 0) {
        link->state = ACL_ST_WAITING;
    } else if (link->state == ACL_ST_DISCONNECTING_AUTH) {
        link->state = ACL_ST_WAITING_AUTH;
        link->users |= ACL_USER_BONDING;
    } else {
        dm_sm_acl_gone(&link->addr);
        acl_free_link(link);
    }
    acl_start_next();
}

}  // namespace

// ---- upstream helpers ----

extern "C" void *acl_up_alloc(uint16_t type, uint32_t size) {
    return dm_prim_alloc(type, acl_state.user_queue, size);
}

extern "C" void acl_send_to_user(void *prim) {
    // If the post is refused the primitive is still ours and is freed here. Either way the caller
    // must not use it again.
    if (!dm_post_prim(acl_state.user_queue, prim)) {
        dm_free_up_prim(prim);
    }
}

extern "C" void acl_tell_l2cap_open(const AclLink *link, uint8_t status) {
    auto *p = static_cast<DM_ACL_CONNECT_CFM_T *>(acl_up_alloc(DM_ACL_CONNECT_CFM, sizeof(DM_ACL_CONNECT_CFM_T)));
    p->status = status;
    p->handle = status == 0 ? link->handle : ACL_NO_HANDLE;
    p->bd_addr = link->addr;
    p->encrypted = status == 0 && (link->flags & ACL_FLAG_ENCRYPTED) != 0;
    acl_send_to_user(p);
}

extern "C" void acl_tell_cm_open(const AclLink *link, uint8_t success) {
    auto *p = static_cast<DM_ACL_OPEN_CFM_T *>(dm_up_alloc(DM_ACL_OPEN_CFM, sizeof(DM_ACL_OPEN_CFM_T)));
    p->bd_addr = link->addr;
    p->success = success;
    dm_send_up_prim(p);
}

// ---- records ----

extern "C" AclLink *dm_acl_links(void) { return acl_state.links; }

extern "C" AclLink *dm_acl_find(const BdAddr *addr, uint8_t mask) {
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) {
        if (!bd_addr_eq(&l->addr, addr)) continue;
        bool has_handle = l->handle != ACL_NO_HANDLE;
        // The connected bit overrides the other mask bits. Phase 3 includes links still in set-up
        // (0x23, 0xE3) and one about to be remade (0x43), but not one being disconnected (phase
        // 4).
        if (mask & ACL_FIND_CONNECTED) {
            if (has_handle && ACL_PHASE(l->state) == 3) return l;
            continue;
        }
        if ((has_handle && (mask & ACL_FIND_WITH_HANDLE)) || (!has_handle && (mask & ACL_FIND_NO_HANDLE))) {
            return l;
        }
    }
    return nullptr;
}

extern "C" AclLink *dm_acl_find_handle(uint16_t handle) {
    // The mask also turns ACL_NO_HANDLE into 0x0FFF, so searching for 0xFFFF does not return a
    // record that has no handle.
    handle &= 0x0FFF;
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) {
        if (l->handle == handle) return l;
    }
    return nullptr;
}

extern "C" uint16_t dm_acl_handle_of_addr(const BdAddr *addr) {
    AclLink *l = dm_acl_find(addr, ACL_FIND_WITH_HANDLE);
    return l != nullptr ? l->handle : ACL_NO_HANDLE;
}

// Stricter than dm_acl_handle_of_addr: a link being disconnected still has a handle there but
// gives 0 here. On 0 the output is left as it was.
extern "C" uint8_t dm_acl_handle_of(const BdAddr *addr, uint16_t *handle) {
    AclLink *l = dm_acl_find(addr, ACL_FIND_CONNECTED);
    if (l == nullptr) return 0;
    *handle = l->handle;
    return 1;
}

extern "C" uint8_t dm_acl_addr_of(uint16_t handle, BdAddr *addr) {
    AclLink *l = dm_acl_find_handle(handle);
    if (l == nullptr) {
        bd_addr_zero(addr);
        return 0;
    }
    *addr = l->addr;
    return 1;
}

extern "C" uint8_t dm_acl_is_connecting(const BdAddr *addr) {
    AclLink *l = dm_acl_find(addr, ACL_FIND_NO_HANDLE);
    return l != nullptr && (l->state & ACL_STEP_RUNNING) != 0;
}

extern "C" uint32_t dm_acl_record_count(void) {
    uint32_t n = 0;
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) n++;
    return n;
}

extern "C" void acl_free_link(AclLink *link) {
    for (AclLink **p = &acl_state.links; *p != nullptr; p = &(*p)->next) {
        if (*p == link) {
            *p = link->next;
            break;
        }
    }
    // The record is already off the list, so a search made from this call no longer finds it, but
    // its fields can still be read.
    dm_sm_link_freed(link);
    acl_power_reset(link);
    pfree(link);
}

// ---- users ----

extern "C" AclLink *dm_acl_user_request(const BdAddr *addr, uint8_t user, uint8_t auth_level) {
    AclLink *link = dm_acl_find(addr, ACL_FIND_ANY);
    if (link == nullptr) {
        link = new_link(*addr, ACL_FLAG_PEER_SNIFF);
    }
    link->packet_types = dm_state.acl_packet_types & kPacketTypeMask;
    // In these three states a page is still to come, so authentication can be put in front of it:
    // 0x00 becomes 0x40, 0x84 becomes 0xC4 and 0xC5 becomes 0xC6. In the last two the running step
    // finishes first.
    if (auth_level != 0 &&
        (link->state == ACL_ST_WAITING || link->state == ACL_ST_DISCONNECTING || link->state == ACL_ST_AUTH_OFF_FAILED)) {
        link->state = link->state == ACL_ST_WAITING ? ACL_ST_WAITING_AUTH
                      : link->state == ACL_ST_DISCONNECTING ? ACL_ST_DISCONNECTING_AUTH
                                                             : ACL_ST_AUTH_OFF_RETRY;
    } else if (ACL_PHASE(link->state) == 3 && link->handle != ACL_NO_HANDLE &&
               (link->flags & ACL_FLAG_PEER_SSP) == 0 && auth_level >= 2 &&
               (user == ACL_USER_BONDING || link->key_type == ACL_KEY_NONE)) {
        // A legacy peer pairs only during set-up: make the link again.
        uint8_t others = link->users & (uint8_t)~ACL_USER_BONDING;
        // Other users normally prevent remaking the link, but below level 4 the connection manager
        // has to put up with it. With only ACL_USER_CM set, level 2 leaves others at 0 and the
        // link is remade, while level 4 leaves 0x01 and it stays. L2CAP as a user prevents it at
        // every level.
        if (auth_level < 4) others &= (uint8_t)~ACL_USER_CM;
        if (others == 0) {
            // Marks the release as a detour: acl_send_disconnect turns 0x43 into 0xC4, and
            // on_disconnection turns that into ACL_ST_WAITING_AUTH, from where the peer is paged
            // with authentication on.
            link->state = ACL_ST_RECONNECT_AUTH;
            link->detach_reason = kReasonUserEnded;
            link->power_ctl_prev = link->power_ctl;
            link->power_ctl = ACL_POWER_RELEASING;
            acl_run_mode_machine(link);
        }
    }
    // Added only after the test above, which must count the users that were there before this
    // request.
    link->users |= user;
    acl_start_next();
    return link;
}

extern "C" void dm_acl_user_release(AclLink *link, uint8_t user, uint8_t reason) {
    link->users &= (uint8_t)~user;
    if (link->users != 0) return;
    uint8_t phase = ACL_PHASE(link->state);
    // Nothing has been sent for a waiting record, so it is freed at once and the caller's pointer
    // is no longer valid.
    if (phase == 0 && (link->state & ACL_STEP_RUNNING) == 0) {
        acl_free_link(link);
        acl_start_next();
        return;
    }
    if (phase != 3 || link->handle == ACL_NO_HANDLE || link->power_ctl == ACL_POWER_RELEASING) {
        return;  // paging, authentication step or already going: decided when that ends
    }
    // A peer in the middle of simple pairing keeps its link while its user
    // answers (people take seconds; L2CAP's idle close came after 250 ms).
    // Its next packet after the pairing makes L2CAP a user again.
    if (link->io_cap != nullptr) return;
    // acl_send_disconnect reads the reason from the record later. ACL_POWER_RELEASING makes a
    // further release return early, so the link is not released twice.
    link->detach_reason = reason;
    link->power_ctl_prev = link->power_ctl;
    link->power_ctl = ACL_POWER_RELEASING;
    acl_run_mode_machine(link);
}

extern "C" void dm_acl_detach_all(AclLink *link, uint8_t reason) {
    // Replaces whatever users there were by a single one and releases that, so a forced detach
    // follows the normal path. A link still being paged is left without users and is released once
    // its set-up ends.
    link->users = ACL_USER_BONDING;
    dm_acl_user_release(link, ACL_USER_BONDING, reason);
}

// ---- connection machine ----

extern "C" void acl_start_next(void) {
    // Called wherever a step may have ended or a record was added. Calling it too often does no
    // harm, because it returns while a step is running or nothing waits.
    if (step_running()) return;
    AclLink *oldest = nullptr;
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) {
        // There is no break on purpose: the list is newest first, so the last match is the oldest
        // request and is served first.
        if (ACL_PHASE(l->state) == 0 && l->handle == ACL_NO_HANDLE) oldest = l;
    }
    if (oldest == nullptr) return;
    if (oldest->state == ACL_ST_WAITING) {
        oldest->state = ACL_ST_PAGING;
        send_create_connection(oldest);
    } else if (oldest->state == ACL_ST_WAITING_AUTH) {
        // The page itself waits for the answer to this write. dm_acl_auth_enable_written then
        // moves the record from 0xC1 to 0xC2 and pages.
        oldest->state = ACL_ST_AUTH_ON_SENT;
        send_auth_enable(1);
    }
}

extern "C" void acl_send_disconnect(AclLink *link) {
    auto *r = command<DM_HANDLE_ADDR_U8_T>(0x0406);
    r->handle = link->handle;
    r->bd_addr = link->addr;
    r->value = link->detach_reason;
    // Both new states have the running bit, so no page starts until on_disconnection has dealt
    // with the result.
    link->state = link->state == ACL_ST_RECONNECT_AUTH ? ACL_ST_DISCONNECTING_AUTH : ACL_ST_DISCONNECTING;
    dm_hci_send(r);
}

extern "C" void dm_acl_auth_enable_written(uint8_t status, uint8_t value) {
    // During a security mode change the write belongs to that change and must not advance a link's
    // step.
    if (dm_sm_mode_changing()) return;
    AclLink *link = nullptr;
    for (AclLink *l = acl_state.links; l != nullptr; l = l->next) {
        if (l->state & ACL_STEP_RUNNING) link = l;
    }
    if (link == nullptr) return;
    if (value == 1) {
        // The page is no longer wanted, but the controller has just switched authentication on, so
        // it is switched off again before the record is freed or reused.
        if (link->state == ACL_ST_AUTH_ON_CANCELLED) {
            send_auth_enable(0);
            link->state = ACL_ST_AUTH_OFF_FAILED;
        } else if (link->state == ACL_ST_AUTH_ON_SENT) {
            if (status != 0) {
                connection_failed(link, status);
                return;
            }
            link->state = ACL_ST_PAGING_AUTH;
            send_create_connection(link);
        }
        return;
    }
    // From here on the write was one to switch authentication off. Its status is not looked at, so
    // a failed write also ends the step and the queue moves on. 0xC3 is ACL_ST_AUTH_OFF_AFTER once
    // setup_done has cleared bit 0x20.
    if (link->state == ACL_ST_AUTH_OFF_AFTER || link->state == 0xC3) {
        link->state &= (uint8_t)~0xC0;
        // Only when the features are in as well. In 0x23 the set-up is still running, and
        // setup_done decides about a link without users.
        if (link->state == ACL_ST_CONNECTED && link->users == 0) {
            dm_acl_user_release(link, 0, kReasonUserEnded);
        }
        acl_start_next();
    } else if (link->state == ACL_ST_AUTH_OFF_FAILED || link->state == ACL_ST_AUTH_OFF_RETRY) {
        // If the users left while authentication was being switched off, nothing needs the record.
        // Otherwise it queues again, with authentication if that was asked for meanwhile (0xC6).
        if (link->users == 0) {
            acl_free_link(link);
        } else {
            link->state = link->state == ACL_ST_AUTH_OFF_RETRY ? ACL_ST_WAITING_AUTH : ACL_ST_WAITING;
        }
        acl_start_next();
    }
}

// ---- events ----

extern "C" uint8_t dm_acl_event(const void *event) {
    const uint8_t code = static_cast<const uint8_t *>(event)[0];
    switch (code) {
    case 0x03:
        on_connection_complete(static_cast<const ConnCompleteEv *>(event));
        return 0;
    case 0x04:
        on_connection_request(static_cast<const ConnRequestEv *>(event));
        return 0;
    case 0x05:
        on_disconnection(static_cast<const DisconnectEv *>(event));
        return 0;
    case 0x0B: {
        const auto *ev = static_cast<const FeaturesEv *>(event);
        AclLink *link = dm_acl_find_handle(ev->handle);
        // A failed read leaves the flag that new_link set, so the peer is taken to support sniff
        // until its features say otherwise.
        if (link != nullptr && ev->status == 0) {
            if (ev->features[0] & 0x80) {
                link->flags |= ACL_FLAG_PEER_SNIFF;
            } else {
                link->flags &= (uint16_t)~ACL_FLAG_PEER_SNIFF;
            }
        }
        return 0;
    }
    case 0x23: {
        const auto *ev = static_cast<const ExtFeaturesEv *>(event);
        AclLink *link = dm_acl_find_handle(ev->handle);
        // Bit 0x20 marks the read that on_connection_complete sent. That answer is used up here
        // and returns 1; an answer to another read returns 0.
        if (link == nullptr || (link->state & 0x20) == 0) return 0;
        page1_answered(link, ev->status == 0 && ev->page == 1, ev->features);
        return 1;
    }
    case 0x3D: {
        const auto *ev = static_cast<const HostFeaturesEv *>(event);
        // This event carries an address and no handle, so the record is looked up in any state,
        // including one still being paged.
        AclLink *link = dm_acl_find(&ev->addr, ACL_FIND_ANY);
        if (link != nullptr) {
            link->flags |= ACL_FLAG_SSP_KNOWN;
            if (ev->features[0] & 0x01) {
                link->flags |= ACL_FLAG_PEER_SSP;
            } else {
                link->flags &= (uint16_t)~ACL_FLAG_PEER_SSP;
            }
        }
        return 0;
    }
    default:
        return acl_power_event(event);
    }
}

extern "C" void dm_acl_command_failed(uint16_t opcode, uint8_t status, const void *record) {
    switch (opcode) {
    case 0x0405: {
        AclLink *link = dm_acl_find(&static_cast<const CreateConnectionCmd *>(record)->addr, ACL_FIND_NO_HANDLE);
        // Without the running bit the record has meanwhile been taken over by an incoming
        // connection, which the failure of our own page must not end.
        if (link != nullptr && (link->state & ACL_STEP_RUNNING)) connection_failed(link, status);
        return;
    }
    case 0x0406: {
        const auto *r = static_cast<const DM_HANDLE_ADDR_U8_T *>(record);
        DisconnectEv ev = {0x05, 4, status, r->handle, r->value};
        on_disconnection(&ev);
        return;
    }
    case 0x041C: {
        const auto *r = static_cast<const DM_HANDLE_ADDR_U8_T *>(record);
        AclLink *link = dm_acl_find_handle(r->handle);
        // The same command can come from the set-up or from another requester. With bit 0x20 set
        // the failure finishes the set-up; otherwise the requester gets the failed answer.
        if (link != nullptr && (link->state & 0x20)) {
            const uint8_t none[8] = {};
            page1_answered(link, false, none);
        } else {
            dm_answer_failed(record, status);
        }
        return;
    }
    default:
        acl_power_command_failed(opcode, status, record);
        return;
    }
}

// ---- reset ----

extern "C" void dm_acl_reset_all(uint8_t reason) {
    // acl_free_link takes the head off the list, so the loop ends when the list is empty.
    while (acl_state.links != nullptr) {
        AclLink *l = acl_state.links;
        auto *p = static_cast<DM_ACL_DISCONNECT_IND_T *>(
            acl_up_alloc(DM_ACL_DISCONNECT_IND, sizeof(DM_ACL_DISCONNECT_IND_T)));
        // A record that was only waiting or paging is reported too, with 0xFFFF as its handle.
        // Only the ACL user is told here; the DM user gets no closed indication.
        p->handle = l->handle;
        p->reason = reason;
        acl_send_to_user(p);
        acl_free_link(l);
    }
    acl_cache_free_all();
}

// Unlike dm_acl_reset_all this frees the records without telling L2CAP, and also puts the
// indication mode and the default policies back to their starting values.
extern "C" void dm_acl_deinit_all(void) {
    while (acl_state.links != nullptr) acl_free_link(acl_state.links);
    acl_cache_free_all();
    acl_time_base_stop();
    acl_state.ind_mode = 1;
    acl_state.lp_default_in = 0;
    acl_state.lp_default_out = 0;
}
