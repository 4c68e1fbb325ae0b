// ACL manager: the link's power mode. Users' sniff and park requests, the
// power table walked by idle time, link policy, role switches, the
// synchronous links' need for active mode, and the 100 ms time base.
#include <android/log.h>
#include <string.h>

#include "dm_acl_priv.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sub.h"

namespace {

// Decides when a link may sleep and sends the HCI commands that change its mode, one at a time per
// link. Requests, controller events, incoming data and timer expiries change fields of the
// AclLink, and acl_run_mode_machine picks the next step from those fields. ACL_FLAG_MODE_CMD marks
// a mode command in flight and blocks the machine until acl_power_event, acl_power_command_failed
// or a reset clears it. The guard timer spaces out attempts and the step timer wakes the power
// table; both hold a bare link pointer, so acl_power_reset has to run before a link's memory goes.
// Idle time counts in ticks from step_start.
constexpr uint32_t kTickUs = 100000;
constexpr uint32_t kHoldOffUs = 1000000;
// Used after a mode change that no local command asked for, so that the table does not undo it at
// once.
constexpr uint32_t kUnrequestedHoldOffUs = 5000000;
constexpr uint32_t kStepMaxTicks = 18000;        // 30 minutes
// The microsecond clock is 32 bits wide and wraps after about 4295 s; a look every 600 s cannot
// miss a wrap.
constexpr uint32_t kTimeBaseUs = 600u * 1000000u;
constexpr uint8_t kStatusCommandDisallowed = 0x0C;
constexpr uint8_t kStatusRoleSwitchPending = 0x32;

constexpr uint16_t kPolicyHold = 0x02;
constexpr uint16_t kPolicySniff = 0x04;
constexpr uint16_t kPolicyPark = 0x08;

// The event arrives unpacked with native alignment, so handle sits at offset 4 and not straight
// after the status byte as on the wire.
struct ModeChangeEv {  // 0x14 "bwbw"
    uint8_t code, length, status;
    uint16_t handle;
    uint8_t mode;
    uint16_t interval;
};
struct RoleChangeEv {  // 0x12 "bAb"
    uint8_t code, length, status;
    BdAddr addr;
    uint8_t role;
};
struct ModeChangeUp {  // 0x080F
    uint16_t type, phandle;
    uint8_t status;
    BdAddr addr;
    uint8_t mode;
    uint16_t interval;
};
struct RoleChangeUp {  // 0x0813
    uint16_t type, phandle;
    uint8_t status;
    BdAddr addr;
    uint8_t role;
};

void cancel(TimerId *t) {
    if (*t != 0) {
        sched_timer_cancel(*t, nullptr, nullptr);
        *t = 0;
    }
}

void on_guard(uint16_t, void *pointer) {
    auto *link = static_cast<AclLink *>(pointer);
    // The timer has fired, so its id must go first; a stale id would make the machine believe the
    // hold-off still runs.
    link->guard_timer = 0;
    acl_run_mode_machine(link);
}

void on_step(uint16_t, void *pointer) {
    auto *link = static_cast<AclLink *>(pointer);
    link->step_timer = 0;
    acl_run_mode_machine(link);
}

void arm_guard(AclLink *link, uint32_t us) {
    cancel(&link->guard_timer);
    link->guard_timer = sched_timer_add(us, on_guard, 0, link);
}

void send_mode_command(AclLink *link, uint16_t opcode) {
    auto *r = static_cast<DM_HANDLE_ADDR_T *>(sched_zalloc(sizeof(DM_HANDLE_ADDR_T)));
    r->type = opcode;
    r->handle = link->handle;
    r->bd_addr = link->addr;
    // Set before the send, because dm_hci_send can answer a command it cannot pack before it
    // returns, and the flag must not be set after that answer.
    link->flags |= ACL_FLAG_MODE_CMD;
    dm_hci_send(r);
}

void send_sniff(AclLink *link, const PowerTableEntry &e) {
    auto *r = static_cast<DM_HCI_SNIFF_MODE_T *>(sched_zalloc(sizeof(DM_HCI_SNIFF_MODE_T)));
    r->type = 0x0803;
    r->handle = link->handle;
    r->bd_addr = link->addr;
    r->max_interval = e.max_interval;
    r->min_interval = e.min_interval;
    r->attempt = e.attempt;
    r->timeout = e.timeout;
    // Remembered so that walk_table can tell whether a sniffing link already uses the values its
    // table entry wants.
    link->sniff_params[0] = e.max_interval;
    link->sniff_params[1] = e.min_interval;
    link->sniff_params[2] = e.attempt;
    link->sniff_params[3] = e.timeout;
    link->flags |= ACL_FLAG_MODE_CMD;
    dm_hci_send(r);
}

// Brings a parked or sniffing link back to active; false when it is active.
bool leave_low_power(AclLink *link) {
    if (link->mode == ACL_MODE_PARK) {
        send_mode_command(link, 0x0806);
        return true;
    }
    if (link->mode == ACL_MODE_SNIFF) {
        send_mode_command(link, 0x0804);
        return true;
    }
    return false;
}

void send_mode_change_up(const BdAddr &addr, uint8_t status, uint8_t mode, uint16_t interval) {
    auto *p = static_cast<ModeChangeUp *>(dm_up_alloc(0x080F, sizeof(ModeChangeUp)));
    p->status = status;
    p->addr = addr;
    p->mode = mode;
    p->interval = interval;
    dm_send_up_prim(p);
}

void send_role_change_up(const BdAddr &addr, uint8_t status, uint8_t role) {
    auto *p = static_cast<RoleChangeUp *>(dm_up_alloc(0x0813, sizeof(RoleChangeUp)));
    p->status = status;
    p->addr = addr;
    p->role = role;
    dm_send_up_prim(p);
}

// One pass of the power table: returns true when a command went out.
bool walk_table(AclLink *link) {
    // Adds up durations (seconds, 10 ticks each) from step_start until the sum lies in the future.
    // With entries of 5, 20 and 0 s and 12 s idle, the ends are 50 and 250 ticks against 120, so
    // the second entry applies and rest is 130 ticks. A duration of 0 has no end.
    const uint32_t now = dm_acl_now_ticks();
    uint32_t end = link->step_start;
    const PowerTableEntry *e = nullptr;
    uint32_t rest = kStepMaxTicks;
    for (uint16_t i = 0; i < link->power_table_count; i++) {
        e = &link->power_table[i];
        if (e->duration == 0) break;
        end += (uint32_t)e->duration * 10u;
        // The signed difference keeps the comparison right when the tick counter wraps between the
        // two values.
        if ((int32_t)(end - now) > 0) {
            rest = end - now;
            break;
        }
    }
    if (e == nullptr) return false;
    bool sent = false;
    switch (e->mode) {
    case POWER_MODE_PASSIVE:
        // Passive leaves the current mode alone and only gives back the policy the user asked for.
        if (link->lp_wanted != link->lp_current) acl_write_link_policy(link, link->lp_wanted);
        break;
    case POWER_MODE_SNIFF:
        if ((link->lp_current & (kPolicyHold | kPolicySniff | kPolicyPark)) != kPolicySniff) {
            // Takes hold and park out of the wanted policy: 0x000F is written as 0x0005. lp_wanted
            // itself stays, so a later passive step can restore it.
            acl_write_link_policy(link, link->lp_wanted & (uint16_t)~(kPolicyHold | kPolicyPark));
        }
        if (link->mode == ACL_MODE_PARK) {
            // Park has to be left before sniff can be entered; the Mode Change event runs the
            // machine again, and the next walk goes on from active.
            send_mode_command(link, 0x0806);
            sent = true;
        } else if (link->mode == ACL_MODE_SNIFF) {
            const uint16_t want[4] = {e->max_interval, e->min_interval, e->attempt, e->timeout};
            if (memcmp(want, link->sniff_params, sizeof want) != 0) {
                send_mode_command(link, 0x0804);  // to enter again with these
                sent = true;
            }
        } else if (link->mode == ACL_MODE_ACTIVE && (link->flags & ACL_FLAG_PEER_SNIFF)) {
            send_sniff(link, *e);
            sent = true;
        }
        break;
    default:
        if (link->lp_current & (kPolicyHold | kPolicySniff | kPolicyPark)) {
            acl_write_link_policy(link, link->lp_wanted & (uint16_t)~(kPolicyHold | kPolicySniff | kPolicyPark));
        }
        sent = leave_low_power(link);
        break;
    }
    if (!sent) {
        // The step timer is set only when no mode command went out. Otherwise the command's event
        // or failure leads back to the machine, which walks the table again.
        cancel(&link->step_timer);
        // The cap also keeps the product in 32 bits: 18000 ticks make 1.8e9 us, while a duration
        // of 65535 s would overflow. After a capped wait the walk simply runs again and waits for
        // the remainder.
        if (rest > kStepMaxTicks) rest = kStepMaxTicks;
        link->step_timer = sched_timer_add(rest * kTickUs, on_step, 0, link);
    }
    return sent;
}

void on_time_base(uint16_t, void *) {
    acl_state.time_base_timer = 0;
    (void)dm_acl_now_ticks();
    acl_state.time_base_timer = sched_timer_add(kTimeBaseUs, on_time_base, 0, nullptr);
}

AclLink *connected_link(const void *request) {
    BdAddr a;
    // The requests that come here carry the address at byte 4, behind the type and queue words; a
    // record laid out otherwise must not be passed in.
    memcpy(&a, static_cast<const uint8_t *>(request) + 4, sizeof a);
    return dm_acl_find(&a, ACL_FIND_CONNECTED);
}

}  // namespace

extern "C" uint32_t dm_acl_now_ticks(void) {
    // The clock starts with its first use, which also starts the periodic look that catches wraps
    // on an idle stack.
    if (!acl_state.time_started) {
        acl_state.time_started = 1;
        acl_state.time_last = sched_time_now();
        acl_state.time_base_timer = sched_timer_add(kTimeBaseUs, on_time_base, 0, nullptr);
    }
    uint32_t now = sched_time_now();
    if (now < acl_state.time_last) acl_state.time_wraps++;
    acl_state.time_last = now;
    // The wrap count forms the upper 32 bits: one wrap and a clock of 0 give 4294967296 / 100000,
    // which is 42949 ticks, so ticks run on across the wrap.
    return (uint32_t)((((uint64_t)acl_state.time_wraps << 32) | now) / kTickUs);
}

// Drops the wrap count, so ticks may jump back afterwards; a step_start saved before the stop must
// not be compared with later values.
extern "C" void acl_time_base_stop(void) {
    cancel(&acl_state.time_base_timer);
    acl_state.time_started = 0;
    acl_state.time_wraps = 0;
}

extern "C" void acl_power_init(AclLink *link) {
    link->mode = ACL_MODE_ACTIVE;
    link->power_ctl = ACL_POWER_USERS;
    link->mode_retries = ACL_MODE_RETRIES;
}

// Frees the table and any role switch still waiting, without an answer to the user, and leaves the
// link as acl_power_init sets it up.
extern "C" void acl_power_reset(AclLink *link) {
    cancel(&link->guard_timer);
    cancel(&link->step_timer);
    pfree(link->power_table);
    link->power_table = nullptr;
    link->power_table_count = 0;
    dm_free_down_prim(link->pending_cmd);
    link->pending_cmd = nullptr;
    link->flags &= (uint16_t)~(ACL_FLAG_MODE_CMD | ACL_FLAG_SYNC_WAITING);
    link->power_ctl_prev = 0;
    acl_power_init(link);
}

extern "C" uint32_t dm_acl_timer_count(void) {
    uint32_t n = 0;
    for (AclLink *l = dm_acl_links(); l != nullptr; l = l->next) {
        n += (l->guard_timer != 0) + (l->step_timer != 0);
    }
    return n;
}

extern "C" void acl_write_link_policy(AclLink *link, uint16_t settings) {
    auto *r = static_cast<DM_HANDLE_ADDR_U16_T *>(sched_zalloc(sizeof(DM_HANDLE_ADDR_U16_T)));
    r->type = 0x080D;
    r->handle = link->handle;
    r->bd_addr = link->addr;
    r->value = settings;
    // Recorded at the time of sending, not on the answer, so the next table walk does not write
    // the same policy again while the command is queued.
    link->lp_current = settings;
    dm_hci_send(r);
}

// The order of the checks is the priority: synchronous links first, then a release, then a waiting
// role switch, and the table last. The first two do not wait for the guard timer.
extern "C" void acl_run_mode_machine(AclLink *link) {
    if (link->handle == ACL_NO_HANDLE || (link->flags & ACL_FLAG_MODE_CMD)) return;
    if ((link->flags & ACL_FLAG_SYNC_WAITING) && link->pending_cmd == nullptr && link->mode == ACL_MODE_ACTIVE) {
        arm_guard(link, kHoldOffUs);
        link->flags &= (uint16_t)~ACL_FLAG_SYNC_WAITING;
        // The guard is armed and the flag cleared before the call, so a run of the machine from
        // inside it would not announce the link twice.
        dm_sync_link_active(&link->addr);
        return;
    }
    if (link->power_ctl == ACL_POWER_RELEASING && link->pending_cmd == nullptr) {
        // A sleeping link is woken first; the Mode Change event comes back here and the disconnect
        // goes out once the link is neither parked nor sniffing.
        if (!leave_low_power(link) && ACL_PHASE(link->state) == 3) acl_send_disconnect(link);
        return;
    }
    if (link->guard_timer != 0) return;
    if (link->pending_cmd != nullptr || (link->flags & ACL_FLAG_SYNC_WAITING)) {
        if (link->mode == ACL_MODE_ACTIVE) {
            arm_guard(link, kHoldOffUs);
            void *cmd = link->pending_cmd;
            // The command is never null here, since an active link with only a synchronous request
            // was dealt with above. The link gives up the pointer because dm_hci_send takes
            // ownership.
            link->pending_cmd = nullptr;
            dm_hci_send(cmd);
        } else {
            leave_low_power(link);
        }
        return;
    }
    // Used-up retries stop only the table; a successful mode or role change, or a new request,
    // fills them up again.
    if (link->mode_retries > 0 && link->power_ctl == ACL_POWER_TABLE && link->power_table != nullptr) {
        walk_table(link);
    }
}

extern "C" void dm_acl_traffic(uint16_t handle) {
    AclLink *link = dm_acl_find_handle(handle);
    if (link == nullptr || ACL_PHASE(link->state) != 3) return;
    // Data on a link that L2CAP does not use yet makes it a user and announces the link before the
    // caller passes the frame on. The record is on the stack and valid only during the call.
    if ((link->users & ACL_USER_L2CAP) == 0) {
        link->users |= ACL_USER_L2CAP;
        DM_ACL_INCOMING_IND_T r = {DM_ACL_INCOMING_IND, acl_state.user_queue, link->handle, link->addr, 0};
        l2cap_incoming_acl(&r);
    }
    uint32_t now = dm_acl_now_ticks();
    // Restarts the idle time at most once per 100 ms tick, so a burst of packets does not walk the
    // table for each one.
    if (now != link->step_start) {
        link->step_start = now;
        acl_run_mode_machine(link);
    }
}

extern "C" void dm_acl_sync_wants_active(const BdAddr *addr) {
    AclLink *link = dm_acl_find(addr, ACL_FIND_CONNECTED);
    if (link == nullptr) return;
    // When the link is already active and no role switch waits, the machine reports back to the
    // synchronous side before this function returns.
    link->flags |= ACL_FLAG_SYNC_WAITING;
    acl_run_mode_machine(link);
}

extern "C" void dm_acl_sync_done(const BdAddr *addr) {
    AclLink *link = dm_acl_find(addr, ACL_FIND_CONNECTED);
    if (link == nullptr) return;
    // Ends the hold-off early, so waiting work or the table can go on at once.
    cancel(&link->guard_timer);
    acl_run_mode_machine(link);
}

// Returns 1 when the record has been sent, stored or freed; on 0 it still belongs to the caller,
// which answers the failure and frees it.
extern "C" uint8_t dm_acl_link_policy_request(void *record) {
    const uint16_t type = static_cast<Primitive *>(record)->type;
    AclLink *link = connected_link(record);
    if (type == 0x080B) {
        auto *r = static_cast<DM_ADDR_U8_T *>(record);
        if (link == nullptr || link->pending_cmd != nullptr) {
            send_role_change_up(r->bd_addr, link == nullptr ? DM_STATUS_UNKNOWN_CONNECTION : kStatusRoleSwitchPending, 0);
            pfree(record);
            return 1;
        }
        // Kept until the link is active, as the machine wakes a sleeping link before it sends the
        // role switch. One can wait per link; a second is refused above.
        link->pending_cmd = record;
        acl_run_mode_machine(link);
        return 1;
    }
    if (link == nullptr) return 0;
    if (type == 0x080D) {
        if (link->power_ctl == ACL_POWER_RELEASING) return 0;
        auto *r = static_cast<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T *>(record);
        if (r->link_policy_settings == DM_LINK_POLICY_KEEP) {
            if (link->lp_current != link->lp_wanted) acl_write_link_policy(link, link->lp_wanted);
        } else {
            link->lp_wanted = r->link_policy_settings;
            acl_write_link_policy(link, r->link_policy_settings);
        }
        if (r->power_mode != DM_POWER_MODE_UNCHANGED) {
            cancel(&link->step_timer);
            link->power_ctl_prev = link->power_ctl;
            link->power_ctl = r->power_mode;
            link->mode_retries = ACL_MODE_RETRIES;
            // Idle time starts anew, so a table that is already installed begins again at its
            // first entry.
            link->step_start = dm_acl_now_ticks();
            acl_run_mode_machine(link);
        }
        pfree(record);
        return 1;
    }
    // Sniff, exit sniff, park, exit park.
    if (link->power_ctl != ACL_POWER_USERS || (link->flags & ACL_FLAG_MODE_CMD)) {
        // Users may change the mode only while they own power control and no mode command is in
        // flight. The refusal is a Mode Change carrying the mode the link still has.
        send_mode_change_up(link->addr, kStatusCommandDisallowed, link->mode, 0);
        pfree(record);
        return 1;
    }
    if (type == 0x0803) {
        const auto *s = static_cast<DM_HCI_SNIFF_MODE_T *>(record);
        const uint16_t p[4] = {s->max_interval, s->min_interval, s->attempt, s->timeout};
        memcpy(link->sniff_params, p, sizeof p);
    }
    static_cast<DM_HANDLE_ADDR_T *>(record)->handle = link->handle;
    link->flags |= ACL_FLAG_MODE_CMD;
    link->mode_retries = ACL_MODE_RETRIES;
    return dm_hci_send(record);
}

extern "C" uint8_t acl_power_event(const void *event) {
    const uint8_t code = static_cast<const uint8_t *>(event)[0];
    if (code == 0x14) {
        const auto *ev = static_cast<const ModeChangeEv *>(event);
        AclLink *link = dm_acl_find_handle(ev->handle);
        BdAddr a = {};
        // An unknown handle is still reported upwards, with an all-zero address.
        if (link != nullptr) a = link->addr;
        send_mode_change_up(a, ev->status, ev->mode, ev->interval);
        if (link == nullptr) return 0;
        if (ev->status != 0) {
            arm_guard(link, kHoldOffUs);
            if (link->mode_retries > 0) link->mode_retries--;
        } else {
            if ((link->flags & ACL_FLAG_MODE_CMD) == 0) arm_guard(link, kUnrequestedHoldOffUs);
            // Under table control step_start stays, because the table itself passes through
            // active, for example to enter sniff with new values; a restart would send the walk
            // back to its first entry.
            if (ev->mode == ACL_MODE_ACTIVE && link->power_ctl != ACL_POWER_TABLE) {
                link->step_start = dm_acl_now_ticks();
            }
            link->mode_retries = ACL_MODE_RETRIES;
            link->mode = ev->mode;
        }
        // Cleared only after the test above has used it to tell requested from unrequested
        // changes, and before the machine, which would return at once with it set.
        link->flags &= (uint16_t)~ACL_FLAG_MODE_CMD;
        acl_run_mode_machine(link);
    } else if (code == 0x12) {
        const auto *ev = static_cast<const RoleChangeEv *>(event);
        AclLink *link = dm_acl_find(&ev->addr, ACL_FIND_WITH_HANDLE);
        if (link != nullptr && ev->status == 0) {
            link->mode_retries = ACL_MODE_RETRIES;
            if (ev->role == 1) {
                link->flags |= ACL_FLAG_SLAVE;
            } else {
                link->flags &= (uint16_t)~ACL_FLAG_SLAVE;
            }
            acl_run_mode_machine(link);
        }
    }
    return 0;
}

extern "C" void acl_power_command_failed(uint16_t opcode, uint8_t status, const void *record) {
    if (opcode == 0x080B) {
        const auto *r = static_cast<const DM_ADDR_U8_T *>(record);
        AclLink *link = dm_acl_find(&r->bd_addr, ACL_FIND_WITH_HANDLE);
        // Reports the role the link still has; without a link the role is 0.
        send_role_change_up(r->bd_addr, status, link != nullptr && (link->flags & ACL_FLAG_SLAVE) ? 1 : 0);
        return;
    }
    if (opcode < 0x0803 || opcode > 0x0806) return;
    dm_answer_failed(record, status);
    AclLink *link = dm_acl_find_handle(static_cast<const DM_HANDLE_ADDR_T *>(record)->handle);
    if (link == nullptr) return;
    link->flags &= (uint16_t)~ACL_FLAG_MODE_CMD;
    if (status == DM_STATUS_UNKNOWN_CONNECTION) return;  // the link is going away
    // Waits a second before the next try and uses up one retry, so a controller that keeps
    // refusing is not asked forever by the table.
    arm_guard(link, kHoldOffUs);
    if (link->mode_retries > 0) link->mode_retries--;
    acl_run_mode_machine(link);
}

extern "C" void acl_power_table(DM_LINK_POWER_TABLE_REQ_T *r) {
    PowerTableEntry *entries = r->entries;
    // The entries are taken out of the request, because the dispatcher frees the request
    // afterwards. From here they go either to the link or to pfree.
    r->entries = nullptr;
    uint8_t result = 0;
    AclLink *link = dm_acl_find(&r->bd_addr, ACL_FIND_CONNECTED);
    if (entries == nullptr || r->count == 0) {
        result = 4;
    } else if (link == nullptr) {
        result = 2;
    } else if (entries[r->count - 1].duration != 0) {
        // The last entry must have no end, so that the walk finds a step for any idle time.
        result = 3;
    } else {
        for (uint16_t i = 0; i < r->count; i++) {
            uint8_t m = entries[i].mode;
            if (m != POWER_MODE_ACTIVE && m != POWER_MODE_SNIFF && m != POWER_MODE_PASSIVE) result = 1;
        }
    }
    if (result == 0) {
        pfree(link->power_table);
        link->power_table = entries;
        link->power_table_count = r->count;
        link->power_ctl_prev = link->power_ctl;
        link->power_ctl = ACL_POWER_TABLE;
        link->mode_retries = ACL_MODE_RETRIES;
        link->step_start = dm_acl_now_ticks();
        // The old timer was set for a step of the previous table; the machine sets a new one when
        // it walks this table.
        cancel(&link->step_timer);
        acl_run_mode_machine(link);
    } else {
        pfree(entries);
    }
    auto *p = static_cast<DM_LINK_POWER_TABLE_CFM_T *>(dm_up_alloc(DM_LINK_POWER_TABLE_CFM, sizeof(DM_LINK_POWER_TABLE_CFM_T)));
    p->bd_addr = r->bd_addr;
    p->result = result;
    dm_send_up_prim(p);
}
