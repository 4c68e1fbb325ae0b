// Connection manager: master/slave roles of the ACL links: switch requests
// (after leaving sniff or park when needed), role discovery, the BNEP
// connections' role wishes and the master switch some phones need before
// they take an SCO link.
#include <android/log.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_link_events.h"
#include "cm_policy.h"
#include "cm_sco.h"
#include "dm_lib.h"

namespace {

// Carries role switches through a chain of messages and controller reports. A switch records its
// device in dmVar.lp_addr and sets role_switch_requested; a link that must leave sniff or park
// first is picked up again in cmPolicyModeChanged, and the controller's role report ends the step
// in role_change. There sco_op_kind decides whether a waiting SCO set-up resumes or the gates are
// given back. These shared fields describe one switch at a time, so they are set before the
// command whose answer is matched against them.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_switch_role_handler";
constexpr uint8_t kRoleMaster = 0;
constexpr uint8_t kRoleSlave = 1;
// Serves two ways: as a request it means that no particular role is wanted, and in a discovery
// confirmation that the link is not known.
constexpr uint8_t kRoleEither = 2;
// Not a record index, so the range check in tell_waiting_bnep turns it into sending nothing.
constexpr uint8_t kNoBnep = 0xFF;

struct StatusResult {
    uint8_t status, result;
};
// Searched from the top by cmRoleResultFromHci. Status 0x21, for example, becomes result 20, while
// a status without a row, such as 0x08, becomes 31.
constexpr StatusResult kRoleResults[] = {
    {0x00, 0},  {0x0C, 20}, {0x21, 20}, {0x24, 20}, {0x11, 32}, {0x1A, 32}, {0x20, 32},
    {0x27, 32}, {0x22, 1},  {0x02, 28}, {0x03, 30}, {0x2E, 32}, {0x35, 34},
};

struct UpRoleChange {  // 0x0813 "bAb"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t role;
};
struct UpRoleDiscovery {  // 0x0812 "Abb": the status follows the address
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t status;
    uint8_t role;
};

template <typename T>
const T *current(const CmData *cm) {
    return static_cast<const T *>(cm->currentMessage);
}

void send_role_cfm(const CmData *cm, const CmBnepConnection &r, uint8_t role, uint8_t result) {
    auto *c = static_cast<CM_ROLE_SWITCH_CONFIG_CFM_T *>(
        cmUpAlloc(CM_ROLE_SWITCH_CONFIG_CFM, sizeof(CM_ROLE_SWITCH_CONFIG_CFM_T)));
    c->id = r.id;
    c->role = role;
    c->result = result;
    cmSendUp(cm->bnepVar.user_queue, c);
}

// The BNEP connection waiting for the role result is told and forgotten.
void tell_waiting_bnep(CmData *cm, uint8_t role, uint8_t result) {
    const uint8_t i = cm->bnep_role_waiting;
    // Cleared before the confirmation goes out, so one waiting request is answered at most once.
    cm->bnep_role_waiting = kNoBnep;
    if (i < CM_BNEP_RECORDS) send_role_cfm(cm, cm->bnepVar.connectVar[i], role, result);
}

// A role switch holds the DM gate; the application gate too when a role
// request of the application range started it.
void release_gates(CmData *cm) {
    // Each gate is given back only if a role request holds it. The function can therefore be
    // called at the end of any path here without freeing a gate that another request took.
    if (cm_dm_gate_holder(cm) == CM_SWITCH_ROLE_REQ) cmReleaseDmGate();
    const uint16_t app = cm->appGate.busy ? cm->appGate.holder_type : 0xFFFF;
    if (app == CM_ROLE_SWITCH_CONFIG_REQ || app == CM_SET_LINK_BEHAVIOUR_REQ) cmReleaseAppGate();
}

// Posted instead of calling the handler directly, because switch_role_req reads its request from
// cm->currentMessage and runs under the DM gate.
void post_switch_role(const BdAddr &addr, uint32_t role) {
    auto *req = static_cast<CM_ADDR_ROLE_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_ROLE_REQ_T)));
    req->type = CM_SWITCH_ROLE_REQ;
    req->bd_addr = addr;
    req->role = role;
    cm_post_self(req);
}

bool has_bnep(const CmData *cm, const BdAddr &addr) {
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        // Any record in use counts, whatever its state, so a connection still being set up is
        // included.
        if (r.id != CM_BNEP_FREE_ID && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    return false;
}

void start_switch(CmData *cm, const CmAclEntry &e) {
    CmDmVar &d = cm->dmVar;
    cm->role_switch_requested = 1;
    cm->role_switch_mode = e.mode;
    // With this owner kind, continue_after_switch takes its default branch and gives the gates
    // back instead of resuming an SCO set-up.
    cm->sco_op_kind = CM_SCO_OWNER_ROLE_SWITCH;
    d.lp_addr = e.bd_addr;
    switch (e.mode) {
    case CM_MODE_PARK:
        // The state tells cmPolicyModeChanged that the coming mode change belongs to this switch.
        // Once the link is active, it writes the link policy, just as the active case below does
        // at once.
        CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_ROLE_SWITCH_STATE);
        dm_hci_exit_park_state(&e.bd_addr, nullptr);
        return;
    case CM_MODE_SNIFF:
        CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_ROLE_SWITCH_STATE);
        dm_hci_exit_sniff_mode(&e.bd_addr, nullptr);
        return;
    case CM_MODE_ACTIVE:
        cmPolicyWriteForSwitch(cm, &e.bd_addr);
        return;
    default:
        cm->role_switch_requested = 0;
        release_gates(cm);
        return;
    }
}

// CM_SWITCH_ROLE_REQ (21, DM gate).
void switch_role_req(CmData *cm) {
    const auto *req = current<CM_ADDR_ROLE_REQ_T>(cm);
    for (CmAclEntry &e : cm->aclVar) e.role_switch_done = 0;
    cm->requested_role = static_cast<uint8_t>(req->role);
    cm->role_definite = req->role != kRoleEither;
    const uint8_t links = cm_acl_count(cm);
    const CmAclEntry *e = cm_acl_find(cm, &req->bd_addr);
    // Nothing to switch: there is no link at all, or the only one belongs to another device. Past
    // this check, a single link means that e is not null.
    if (links == 0 || (links == 1 && e == nullptr)) {
        release_gates(cm);
        return;
    }
    if (links == 1 && !cm->keep_master) {
        if (e->role == req->role || req->role == kRoleEither) {
            // The role already fits, so just the link policy is written and the waiting BNEP
            // connection is told of success with the role the link has.
            cm_write_link_policy(cm, &e->bd_addr, CM_OWNER_KEEP);
            tell_waiting_bnep(cm, e->role, 0);
            release_gates(cm);
            return;
        }
        start_switch(cm, *e);
        return;
    }
    // Several links (or the master role kept): only the master role is asked for.
    if (req->role == kRoleSlave) {
        tell_waiting_bnep(cm, kRoleSlave, CM_RESULT_NOT_POSSIBLE);
        release_gates(cm);
    } else if (req->role == kRoleMaster && e != nullptr) {
        start_switch(cm, *e);
    } else {
        release_gates(cm);
    }
}

// CM_ROLE_DISCOVERY_REQ (22, DM gate).
void role_discovery_req(CmData *cm) {
    const auto *req = current<CM_QUEUE_ADDR_T>(cm);
    // The connection manager's own request goes to the controller and keeps the DM gate until
    // role_discovered gives it back. Other queues are answered at once from the stored role.
    if (req->queue == CM_QUEUE) {
        dm_hci_role_discovery(&req->bd_addr, nullptr);
        return;
    }
    const CmAclEntry *e = cm_acl_find(cm, &req->bd_addr);
    auto *cfm = static_cast<CM_ROLE_DISCOVERY_CFM_T *>(cmUpAlloc(CM_ROLE_DISCOVERY_CFM, sizeof(CM_ROLE_DISCOVERY_CFM_T)));
    cfm->bd_addr = req->bd_addr;
    cfm->role = e != nullptr ? e->role : kRoleEither;
    cmSendUp(req->queue, cfm);
    cmReleaseDmGate();
}

// CM_ROLE_SWITCH_CONFIG_REQ (93, application gate): a BNEP connection's role.
void bnep_role_req(CmData *cm) {
    const auto *req = current<CM_BNEP_ROLE_REQ_T>(cm);
    for (uint8_t i = 0; i < CM_BNEP_RECORDS; i++) {
        const CmBnepConnection &r = cm->bnepVar.connectVar[i];
        if (r.state != bnepConnected_s || r.id != req->id) continue;
        const CmAclEntry *e = cm_acl_find(cm, &r.bd_addr);
        // Answered without a switch: a missing link gives CM_RESULT_NOTHING_TO_DO, a role that
        // already fits gives 0. The break leads to the gate release below the loop.
        if (e == nullptr || e->role == req->role) {
            send_role_cfm(cm, r, req->role, e == nullptr ? CM_RESULT_NOTHING_TO_DO : 0);
            break;
        }
        // Refused here by the same rule as in switch_role_req, before a message is posted.
        if (req->role == kRoleSlave && (cm->keep_master || cm_acl_count(cm) >= 2)) {
            send_role_cfm(cm, r, kRoleSlave, CM_RESULT_NOT_POSSIBLE);
            break;
        }
        // Stored before the request is posted, so that the outcome can be reported to this record
        // by its index.
        cm->bnep_role_waiting = i;
        post_switch_role(r.bd_addr, req->role);
        return;  // the role result gives the gate back
    }
    cmReleaseAppGate();
}

// CM_SET_LINK_BEHAVIOUR_REQ (105, application gate).
void link_behaviour_req(CmData *cm) {
    const auto *req = current<CM_ADDR_ROLE_REQ_T>(cm);
    const CmAclEntry *e = cm_acl_find(cm, &req->bd_addr);
    // A device with a BNEP record is left alone here; its role is asked for through
    // CM_ROLE_SWITCH_CONFIG_REQ. When a switch is posted, the application gate stays held and
    // release_gates frees it at the end.
    if (!has_bnep(cm, req->bd_addr) && e != nullptr && e->role != req->role) {
        post_switch_role(req->bd_addr, req->role);
        return;
    }
    cmReleaseAppGate();
}

}  // namespace

extern "C" void cmPolicyMasterRoleIfNeeded(CmData *cm, const BdAddr *addr) {
    if (!cm->role_switch_needed) return;
    // Cleared before posting, so repeated calls produce one request. Its handler still drops it
    // when the link is gone or already has the master role.
    cm->role_switch_needed = 0;
    auto *req = static_cast<CM_ADDR_ROLE_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_ROLE_REQ_T)));
    req->type = CM_SET_LINK_BEHAVIOUR_REQ;
    req->bd_addr = *addr;
    req->role = kRoleMaster;
    cm_post_self(req);
}

namespace {

// CM_SET_KEEP_MASTER_REQ (137, direct).
void keep_master_req(CmData *cm) { cm->keep_master = static_cast<uint8_t>(current<CM_U32_VALUE_REQ_T>(cm)->value); }

// CM_SET_ROLE_SWITCH_MODE_REQ (150, direct).
void role_switch_mode_req(CmData *cm) {
    switch (current<CM_U32_VALUE_REQ_T>(cm)->value) {
    case 0:
        cm->keep_master = 0;
        cm->role_policy = 1;
        break;
    case 1:
        cm->keep_master = 1;
        cm->role_policy = 1;
        break;
    // Leaves keep_master as an earlier request set it. Values above 2 change nothing.
    case 2:
        cm->role_policy = 0;
        break;
    default:
        break;
    }
}

// The set-up that waited for the master role goes on, whatever the role
// became: the phone may still take the link.
void continue_after_switch(CmData *cm) {
    switch (cm->sco_op_kind) {
    case CM_SCO_OWNER_RFCOMM:
        cmRfcScoConnectReqHandler(cm, cm->sco_op_index);
        return;
    case CM_SCO_OWNER_L2CAP:
        cmL2caScoConnectReqHandler(cm, cm->sco_op_index);
        return;
    default:
        release_gates(cm);
        return;
    }
}

// 0x0813
void role_change(CmData *cm) {
    const auto *in = current<UpRoleChange>(cm);
    CmAclEntry *e = cm_acl_find(cm, &in->bd_addr);
    if (e == nullptr) return cm_dm_drop_unasked("role of no link", 0x0813);
    // A failed switch leaves the stored role as it was, yet the subscribers below are told of the
    // failure too.
    if (in->status == 0) e->role = in->role;
    cm_link_event_role(cm->subscribers, &in->bd_addr, in->status, in->role);
    // On success, every connected BNEP record of the device hears the new role, even if it did not
    // ask. On failure, just the waiting one is told, with the role the link still has and the
    // mapped status.
    if (in->status == 0) {
        for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
            if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, &in->bd_addr)) send_role_cfm(cm, r, in->role, 0);
        }
        cm->bnep_role_waiting = kNoBnep;
    } else {
        tell_waiting_bnep(cm, e->role, cmRoleResultFromHci(in->status));
    }
    // Role changes that nobody here asked for, or that concern another device, end at this point
    // and must not resume a set-up or free a gate.
    if (!cm->role_switch_requested || !cmnBdAddrEq(&cm->dmVar.lp_addr, &in->bd_addr)) return;
    // Reset before going on, so a second report for the same device does not continue the set-up
    // twice.
    cm->role_switch_requested = 0;
    cm->role_definite = 0;
    continue_after_switch(cm);
}

// 0x0812
void role_discovered(CmData *cm) {
    const auto *in = current<UpRoleDiscovery>(cm);
    CmAclEntry *e = cm_acl_find(cm, &in->bd_addr);
    if (e != nullptr && in->status == 0) e->role = in->role;
    if (e != nullptr) cm_link_event_role(cm->subscribers, &in->bd_addr, in->status, in->role);
    // Given back even if the read failed or the link has gone meanwhile, since no further answer
    // would free it. A gate held by another request stays untouched.
    if (cm_dm_gate_holder(cm) == CM_ROLE_DISCOVERY_REQ) cmReleaseDmGate();
}

}  // namespace

// In C++ a const array at namespace scope is local to its file unless declared extern before; the
// declarations in cm_policy.h make these rows visible to the code that gathers them.
const CmHandlerRow cm_policy_role_rows[] = {
    {CM_SWITCH_ROLE_REQ, switch_role_req},
    {CM_ROLE_DISCOVERY_REQ, role_discovery_req},
    {CM_ROLE_SWITCH_CONFIG_REQ, bnep_role_req},
    {CM_SET_LINK_BEHAVIOUR_REQ, link_behaviour_req},
    {CM_SET_KEEP_MASTER_REQ, keep_master_req},
    {CM_SET_ROLE_SWITCH_MODE_REQ, role_switch_mode_req},
};
// Computed next to the array because the header declares it without a size, so sizeof would not
// work for its users.
const uint32_t cm_policy_role_row_count = sizeof cm_policy_role_rows / sizeof cm_policy_role_rows[0];

const CmHandlerRow cm_policy_role_dm_rows[] = {
    {0x0812, role_discovered},
    {0x0813, role_change},
};
const uint32_t cm_policy_role_dm_row_count = sizeof cm_policy_role_dm_rows / sizeof cm_policy_role_dm_rows[0];

extern "C" uint8_t cmRoleResultFromHci(uint8_t status) {
    for (const StatusResult &r : kRoleResults) {
        if (r.status == status) return r.result;
    }
    return 31;
}

extern "C" uint8_t cmScoRoleSwitchFirst(CmData *cm, uint8_t kind, uint8_t index, const BdAddr *addr) {
    const CmAclEntry *e = cm_acl_find(cm, addr);
    // A missing link is refused like a parked one, before any shared field is changed.
    if (e == nullptr || (e->mode != CM_MODE_SNIFF && e->mode != CM_MODE_ACTIVE)) return FALSE;
    cm->sco_op_kind = kind;
    cm->sco_op_index = index;
    cm->role_switch_requested = 1;
    cm->requested_role = kRoleMaster;
    cm->dmVar.lp_addr = *addr;
    if (e->mode == CM_MODE_SNIFF) {
        CM_SET_STATE(kModule, cm->dmVar.linkPolicyState,
                     kind == CM_SCO_OWNER_RFCOMM ? LINK_POLICY_INIT_RFC_SCO_STATE : LINK_POLICY_INIT_l2CA_SCO_STATE);
        dm_hci_exit_sniff_mode(addr, nullptr);
    } else {
        dm_hci_switch_role(addr, kRoleMaster, nullptr);
    }
    return TRUE;
}

extern "C" uint8_t cmPolicyModeChanged(CmData *cm, const BdAddr *addr, uint8_t status, uint8_t mode) {
    CmDmVar &d = cm->dmVar;
    const uint32_t state = d.linkPolicyState;
    const bool sco_step = state == LINK_POLICY_INIT_RFC_SCO_STATE || state == LINK_POLICY_INIT_l2CA_SCO_STATE;
    // A mode change is taken only while a step waits for it and only for the device of that step;
    // FALSE leaves it to the caller.
    if ((state != LINK_POLICY_ROLE_SWITCH_STATE && !sco_step) || !cmnBdAddrEq(&d.lp_addr, addr)) return FALSE;
    if (status != 0) {
        CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
        cm->role_switch_requested = 0;
        // Failing to leave sniff mode does not stop an SCO set-up, which goes on in the present
        // role. A plain switch ends here: the waiting BNEP connection gets the mapped error and
        // the gates are freed.
        if (sco_step) {
            continue_after_switch(cm);
        } else {
            tell_waiting_bnep(cm, cm->requested_role, cmRoleResultFromHci(status));
            release_gates(cm);
        }
        return TRUE;
    }
    // The report is consumed but the state stays, so the later change to active mode is still
    // recognised.
    if (mode != CM_MODE_ACTIVE) return TRUE;  // the exit is still on its way
    CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
    // role_switch_requested stays set, because the role report that follows needs it to finish the
    // step.
    if (sco_step) {
        dm_hci_switch_role(addr, kRoleMaster, nullptr);
    } else {
        cmPolicyWriteForSwitch(cm, addr);
    }
    return TRUE;
}
