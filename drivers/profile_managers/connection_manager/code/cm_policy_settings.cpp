// Connection manager: link settings of the ACL links: the link-policy
// write a connection waits for, the settings of a device or of one
// connection, sniff subrating over a device's connections and the
// supervision timeout.
#include <android/log.h>
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_link_events.h"
#include "cm_policy.h"
#include "cm_sco.h"
#include "dm_lib.h"

namespace {

// Passed to CM_SET_STATE as the module name for both changes of linkPolicyState in this file.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_write_lp_settings_handler";
constexpr uint16_t kRoleSwitchBit = 0x0001;
// Sniff (0x0004) and park (0x0008) are the mode bits a user may set; a request of 0x000F is cut to
// 0x000C, which drops hold and role switch.
constexpr uint16_t kModeBits = 0x000C;
constexpr uint8_t kNoLink = 0x1C;
constexpr uint8_t kLinksUp = 0x0C;
// An RFCOMM connection with this timeout has no say in the device's timeout; for L2CAP and BNEP
// the same number counts as a real value.
constexpr uint16_t kIgnoredTimeout = 0xFFFF;

// Laid over the raw event by a cast, so the order and width of the fields must match what the
// sender packs. Events 0x0815 and 0x0C66 both use it.
struct UpStatusAddr {  // "bA"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
};
struct UpSubrating {  // "bAwwww"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
    uint16_t values[4];
};

// Indexed by owner kind. The bounds checks compare with CM_SCO_OWNER_L2CAP, so that constant must
// not exceed 1 while there are two entries. A null entry means that the default ending in
// cmPolicyLinkPolicyWritten applies.
CmLinkPolicyContinueFn g_continue[2] = {};  // RFCOMM, L2CAP

// The cast is unchecked: a handler may only name the record that belongs to the type or event code
// it is registered for.
template <typename T>
const T *current(const CmData *cm) {
    return static_cast<const T *>(cm->currentMessage);
}

// DM-gate work can run with or without an application request behind it. The check on the holder's
// type keeps a finished step from giving back a gate that another request holds.
void release_app_gate_of(const CmData *cm, uint16_t type) {
    if (cm->appGate.busy && cm->appGate.holder_type == type) cmReleaseAppGate();
}

// The usual form: the allowed modes, with the role switch while the
// master role need not be kept and fewer than two links exist.
uint16_t usual_settings(CmData *cm, const BdAddr &addr) {
    const CmAclEntry *e = cm_acl_find(cm, &addr);
    uint16_t settings = e != nullptr ? e->allowed_modes : cm->dmVar.default_allowed_modes;
    // With allowed modes 0x000C, keep_master 0 and one link the result is 0x000D; a second link
    // makes it 0x000C.
    if (!cm->keep_master && cm_acl_count(cm) < 2) settings |= kRoleSwitchBit;
    return settings;
}

// Owner kind, address and state are recorded before the command goes out, because the answer is
// matched against them. There is one set of these fields, so one write can be outstanding: a
// second one would replace lp_addr, and the answer for the first address would then be dropped.
void write_policy(CmData *cm, const BdAddr &addr, uint8_t kind, uint16_t settings) {
    cm->sco_op_kind = kind;
    cm->dmVar.lp_addr = addr;
    CM_SET_STATE(kModule, cm->dmVar.linkPolicyState, LINK_POLICY_WRITE_LINK_POLICY_STATE);
    dm_hci_write_link_policy_settings(&addr, settings, nullptr);
}

// CM_WRITE_LINK_POLICY_REQ (20, DM gate): {address, owner kind}.
void write_link_policy_req(CmData *cm) {
    const auto *req = current<CM_ADDR_U8_REQ_T>(cm);
    if (cm_acl_find(cm, &req->bd_addr) == nullptr) {
        // Without a link no command is sent and no answer will come, so the write ends here with
        // HCI status 0x02, unknown connection. The kind must be stored first, since
        // cmPolicyLinkPolicyWritten reads it to choose how to go on.
        cm->sco_op_kind = req->value;
        cmPolicyLinkPolicyWritten(cm, 0x02);
        return;
    }
    write_policy(cm, req->bd_addr, req->value, usual_settings(cm, req->bd_addr));
}

// 0x0815
void link_policy_written(CmData *cm) {
    const auto *in = current<UpStatusAddr>(cm);
    CmDmVar &d = cm->dmVar;
    if (d.linkPolicyState != LINK_POLICY_WRITE_LINK_POLICY_STATE || !cmnBdAddrEq(&d.lp_addr, &in->bd_addr)) {
        return cm_dm_drop_unasked("link policy", 0x0815);
    }
    // Idle is set before the owner goes on; if the owner starts another write at once, its new
    // state is not overwritten afterwards.
    CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
    cmPolicyLinkPolicyWritten(cm, in->status);
}

// Works on the RFCOMM, L2CAP and BNEP records alike, which share these member names. A null sniff
// or park pointer keeps the record's old values, whereas a null subrate pointer replaces the old
// wish with an empty one.
template <typename Record>
void take_settings(CmData *cm, Record &r, const CM_LINK_SETTINGS_REQ_T &req) {
    r.link_settings_flag = req.flag;
    if (req.sniff != nullptr) memcpy(&r.sniff, req.sniff, sizeof r.sniff);
    if (req.park != nullptr) memcpy(&r.park, req.park, sizeof r.park);
    // HCI version 4 is Bluetooth 2.1, the first with sniff subrating; for an older controller the
    // wish is dropped here, so the connection counts as not wanting it.
    if (cm->dmVar.hci_version >= 4 && req.subrate != nullptr) {
        r.subrate = CmSubrateWish{1, req.subrate->max_latency, req.subrate->min_remote_timeout,
                                  req.subrate->min_local_timeout};
    } else {
        r.subrate = CmSubrateWish{};
    }
}

// The wish over a device's connections in sniff mode: subrating only when
// each of them wants it, with the tightest latency and the longest timeouts.
struct Aggregate {
    // Latency starts at the maximum and the timeouts at 0, so the first wish replaces them. Wishes
    // {800, 100, 200} and {400, 300, 50} give latency 400, remote 300 and local 200.
    bool any = false, all = true;
    uint16_t latency = 0xFFFF, remote = 0, local = 0;
    void add(const CmSubrateWish &w, bool rfcomm) {
        if (!w.enabled) {
            all = false;
            return;
        }
        any = true;
        if (w.max_latency < latency) latency = w.max_latency;
        // With 0xFFFF from RFCOMM and 100 from L2CAP the result is 100; without the exception
        // 0xFFFF would win. If no other connection names a timeout, it stays 0.
        if (!(rfcomm && w.min_remote_timeout == kIgnoredTimeout) && w.min_remote_timeout > remote) {
            remote = w.min_remote_timeout;
        }
        if (!(rfcomm && w.min_local_timeout == kIgnoredTimeout) && w.min_local_timeout > local) {
            local = w.min_local_timeout;
        }
    }
};

// Gathers the wishes of the connections to addr that are connected and in sniff mode, then sends
// one command for the whole link. It does not touch the DM gate: the caller must hold it, and
// subrating_event gives it back.
void send_subrating(CmData *cm, const BdAddr &addr) {
    Aggregate a;
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && r.current_mode == CM_MODE_SNIFF && cmnBdAddrEq(&r.bd_addr, &addr)) {
            a.add(r.subrate, true);
        }
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && r.current_mode == CM_MODE_SNIFF && cmnBdAddrEq(&r.bd_addr, &addr)) {
            a.add(r.subrate, false);
        }
    }
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && r.current_mode == CM_MODE_SNIFF && cmnBdAddrEq(&r.bd_addr, &addr)) {
            a.add(r.subrate, false);
        }
    }
    // With no connection in sniff mode all is still true, so any is needed too; otherwise the
    // starting latency 0xFFFF would be sent as a real value.
    if (a.any && a.all) {
        dm_hci_sniff_subrating(&addr, a.latency, a.remote, a.local, nullptr);
    } else {
        dm_hci_sniff_subrating(&addr, 0, 0, 0, nullptr);
    }
}

// The buffers belong to the connection manager once the request is posted. Call this after
// take_settings has copied them, as the pointers in the request dangle afterwards.
void free_settings(const CM_LINK_SETTINGS_REQ_T *req) {
    pfree(req->sniff);
    pfree(req->park);
    pfree(req->subrate);
}

// CM_RFC_SNIFF_SETTINGS_REQ (60), CM_L2CA_SNIFF_SETTINGS_REQ (61),
// CM_BNEP_SNIFF_SETTINGS_REQ (62): DM gate.
void link_settings_req(CmData *cm) {
    const auto *req = current<CM_LINK_SETTINGS_REQ_T>(cm);
    // Points into the connection record, not into the request, so it stays valid after
    // free_settings. It stays null when no connected record matches; the settings are then
    // discarded.
    const BdAddr *addr = nullptr;
    if (req->type == CM_RFC_SNIFF_SETTINGS_REQ) {
        for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
            if (r.state == connected_s && r.mux == req->mux && r.server_channel == req->server_channel) {
                take_settings(cm, r, *req);
                addr = &r.bd_addr;
                break;
            }
        }
    } else if (req->type == CM_L2CA_SNIFF_SETTINGS_REQ) {
        for (CmL2caConnection &r : cm->l2caVar.connectVar) {
            if (r.state == l2capConnected_s && r.cid == req->id) {
                take_settings(cm, r, *req);
                addr = &r.bd_addr;
                break;
            }
        }
    } else {
        for (CmBnepConnection &r : cm->bnepVar.connectVar) {
            if (r.state == bnepConnected_s && r.id == req->id) {
                take_settings(cm, r, *req);
                addr = &r.bd_addr;
                break;
            }
        }
    }
    free_settings(req);
    const CmAclEntry *link = addr != nullptr ? cm_acl_find(cm, addr) : nullptr;
    // The new settings are only stored unless the link is in sniff mode now. In that case no
    // command goes out, so the gate has to be given back here.
    if (link != nullptr && link->mode == CM_MODE_SNIFF) {
        send_subrating(cm, *addr);  // its answer gives the gate back
        return;
    }
    cmReleaseDmGate();
}

// CM_SNIFF_SUBRATING_REQ (63, DM gate).
void sniff_subrating_req(CmData *cm) {
    const auto *req = current<CM_ADDR_REQ_T>(cm);
    if (cm_acl_find(cm, &req->bd_addr) == nullptr) {
        cmReleaseDmGate();
        return;
    }
    // The link's mode is not looked at: with no connection in sniff mode the command carries
    // zeros, and its answer still frees the gate.
    send_subrating(cm, req->bd_addr);
}

// 0x7840
void subrating_event(CmData *cm) {
    const auto *in = current<UpSubrating>(cm);
    const uint16_t holder = cm_dm_gate_holder(cm);
    // Relies on types 60 to 63 being consecutive. An event that arrives while some other request
    // holds the gate leaves the gate alone. The release comes before the link lookup, so a link
    // that has gone meanwhile cannot keep the gate shut.
    if (holder >= CM_RFC_SNIFF_SETTINGS_REQ && holder <= CM_SNIFF_SUBRATING_REQ) cmReleaseDmGate();
    CmAclEntry *e = cm_acl_find(cm, &in->bd_addr);
    if (e == nullptr) return cm_dm_drop_unasked("sniff subrating of no link", 0x7840);
    if (in->status == 0) {
        e->sniff_subrating = 1;
        e->subrate_latency_remote = in->values[0];
        e->subrate_latency_local = in->values[1];
    }
    // Subscribers hear of failures too, with the status; the link's entry changes only on status
    // 0.
    cm_link_event_subrating(cm->subscribers, &in->bd_addr, in->status, in->values);
}

void send_policy_cfm(uint16_t queue, const BdAddr &addr, uint8_t result) {
    auto *c = static_cast<CM_SET_DEVICE_LINK_POLICY_CFM_T *>(
        cmUpAlloc(CM_SET_DEVICE_LINK_POLICY_CFM, sizeof(CM_SET_DEVICE_LINK_POLICY_CFM_T)));
    c->bd_addr = addr;
    c->result = result;
    cmSendUp(queue, c);
}

// Unlike take_settings, this leaves link_settings_flag and the subrating wish of the connection as
// they are.
template <typename Record>
void give_settings(Record &r, const CmSniffSettings *sniff, const CmParkSettings *park) {
    if (sniff != nullptr) r.sniff = *sniff;
    if (park != nullptr) r.park = *park;
}

// CM_SET_DEVICE_LINK_POLICY_REQ (106, application gate).
void set_device_link_policy_req(CmData *cm) {
    const auto *req = current<CM_SET_DEVICE_LINK_POLICY_REQ_T>(cm);
    CmSniffSettings sniff = {};
    CmParkSettings park = {};
    if (req->sniff != nullptr) memcpy(&sniff, req->sniff, sizeof sniff);
    if (req->park != nullptr) memcpy(&park, req->park, sizeof park);
    // The pointers lead to the local copies, so the request's buffers can be freed before the
    // several exits below, while null still means that the setting was not given.
    const CmSniffSettings *s = req->sniff != nullptr ? &sniff : nullptr;
    const CmParkSettings *p = req->park != nullptr ? &park : nullptr;
    const uint16_t allowed = static_cast<uint16_t>(req->link_policy & kModeBits);
    pfree(req->sniff);
    pfree(req->park);
    CmDmVar &d = cm->dmVar;
    // A zero address stands for the defaults. They can change only while no link exists; otherwise
    // the answer is 12 and nothing is stored.
    if (cmnBdAddrIsZero(&req->bd_addr)) {
        if (cm_acl_count(cm) != 0) {
            send_policy_cfm(req->queue, req->bd_addr, kLinksUp);
        } else {
            if (req->policy_given) d.default_allowed_modes = allowed;
            if (s != nullptr) d.default_sniff = *s;
            if (p != nullptr) d.default_park = *p;
            // Each entry takes the full set of defaults, including those this request left
            // unchanged.
            for (CmAclEntry &e : cm->aclVar) {
                e.allowed_modes = d.default_allowed_modes;
                e.sniff = d.default_sniff;
                e.park = d.default_park;
            }
        }
        cmReleaseAppGate();
        return;
    }
    CmAclEntry *e = cm_acl_find(cm, &req->bd_addr);
    if (e == nullptr) {
        send_policy_cfm(req->queue, req->bd_addr, kNoLink);
        cmReleaseAppGate();
        return;
    }
    if (req->policy_given) e->allowed_modes = allowed;
    if (s != nullptr) e->sniff = *s;
    if (p != nullptr) e->park = *p;
    // Every connection keeps its own copy of the sniff and park settings, so the connections to
    // this device must be updated along with the link entry.
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && cmnBdAddrEq(&r.bd_addr, &req->bd_addr)) give_settings(r, s, p);
    }
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && cmnBdAddrEq(&r.bd_addr, &req->bd_addr)) give_settings(r, s, p);
    }
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, &req->bd_addr)) give_settings(r, s, p);
    }
    // The confirm below reports that the settings were stored; it does not depend on how this
    // write ends.
    cm_write_link_policy(cm, &req->bd_addr, CM_OWNER_KEEP);
    send_policy_cfm(req->queue, req->bd_addr, 0);
    cmReleaseAppGate();
}

// CM_READ_LINK_POLICY_REQ (107, application gate).
void read_link_policy_req(CmData *cm) {
    const auto *req = current<CM_QUEUE_ADDR_T>(cm);
    const CmAclEntry *e = cm_acl_find(cm, &req->bd_addr);
    const CmDmVar &d = cm->dmVar;
    auto *c = static_cast<CM_READ_LINK_POLICY_CFM_T *>(cmUpAlloc(CM_READ_LINK_POLICY_CFM, sizeof(CM_READ_LINK_POLICY_CFM_T)));
    c->bd_addr = req->bd_addr;
    // Without a link the answer still carries usable values: result 28, active mode and the
    // defaults that a zero-address request sets.
    c->result = e != nullptr ? 0 : kNoLink;
    c->mode = e != nullptr ? e->mode : CM_MODE_ACTIVE;
    c->link_policy = e != nullptr ? e->allowed_modes : d.default_allowed_modes;
    memcpy(c->sniff, e != nullptr ? &e->sniff : &d.default_sniff, sizeof c->sniff);
    memcpy(c->park, e != nullptr ? &e->park : &d.default_park, sizeof c->park);
    cmSendUp(req->queue, c);
    cmReleaseAppGate();
}

void release_superv_gates(CmData *cm) {
    cmReleaseDmGate();
    release_app_gate_of(cm, CM_WRITE_LINK_SUPERV_TIMEOUT_APP_REQ);
}

// CM_WRITE_LINK_SUPERV_TIMEOUT_REQ (24, DM gate).
void superv_timeout_req(CmData *cm) {
    const auto *req = current<CM_SUPERV_TIMEOUT_REQ_T>(cm);
    CmAclEntry *e = cm_acl_find(cm, &req->bd_addr);
    if (e == nullptr) {
        release_superv_gates(cm);
        return;
    }
    e->link_superv_timeout = req->timeout;
    // The confirm is built later, from the controller's answer, so the asker's queue has to be
    // remembered here.
    cm->dmVar.requester_queue = req->queue;
    dm_hci_write_link_superv_timeout(&req->bd_addr, req->timeout, nullptr);
}

// CM_WRITE_LINK_SUPERV_TIMEOUT_APP_REQ (110, application gate): on to the DM
// gate; the answer there gives both gates back.
void superv_timeout_app_req(CmData *cm) {
    const auto *req = current<CM_SUPERV_TIMEOUT_REQ_T>(cm);
    auto *copy = static_cast<CM_SUPERV_TIMEOUT_REQ_T *>(sched_zalloc(sizeof(CM_SUPERV_TIMEOUT_REQ_T)));
    *copy = *req;
    // Type 24 falls in the DM gate's range. Posted again as 110, it would wait at the application
    // gate, which this request is still holding.
    copy->type = CM_WRITE_LINK_SUPERV_TIMEOUT_REQ;
    cm_post_self(copy);
}

// In HCI 0x02 is an unknown connection, 0x03 a hardware failure, and 0x0C, 0x21 and 0x24 mean that
// the operation is not allowed now. The usual fold would turn 0x02 into 31; here it gets 28, the
// number used for a missing link.
uint8_t superv_result(uint8_t status) {
    switch (status) {
    case 0x00: return 0;
    case 0x02: return 28;
    case 0x0C: case 0x21: case 0x24: return 20;
    case 0x03: return 30;
    default: return 31;
    }
}

// 0x0C66
void superv_timeout_written(CmData *cm) {
    if (cm_dm_gate_holder(cm) != CM_WRITE_LINK_SUPERV_TIMEOUT_REQ) {
        return cm_dm_drop_unasked("supervision timeout", 0x0C66);
    }
    const auto *in = current<UpStatusAddr>(cm);
    auto *c = static_cast<CM_RESULT_ADDR_CFM_T *>(
        cmUpAlloc(CM_WRITE_LINK_SUPERV_TIMEOUT_CFM, sizeof(CM_RESULT_ADDR_CFM_T)));
    c->result = superv_result(in->status);
    c->bd_addr = in->bd_addr;
    // The queue is read before the gates open, since the next request may overwrite
    // requester_queue.
    cmSendUp(cm->dmVar.requester_queue, c);
    release_superv_gates(cm);
}

}  // namespace

// The type of a row also decides where its request waits: 20, 24 and 60 to 63 at the DM gate, 106,
// 107 and 110 at the application gate. A handler must see to it that its gate is given back on
// each path, at once or through the answer it waits for.
const CmHandlerRow cm_policy_settings_rows[] = {
    {CM_WRITE_LINK_POLICY_REQ, write_link_policy_req},
    {CM_WRITE_LINK_SUPERV_TIMEOUT_REQ, superv_timeout_req},
    {CM_RFC_SNIFF_SETTINGS_REQ, link_settings_req},
    {CM_L2CA_SNIFF_SETTINGS_REQ, link_settings_req},
    {CM_BNEP_SNIFF_SETTINGS_REQ, link_settings_req},
    {CM_SNIFF_SUBRATING_REQ, sniff_subrating_req},
    {CM_SET_DEVICE_LINK_POLICY_REQ, set_device_link_policy_req},
    {CM_READ_LINK_POLICY_REQ, read_link_policy_req},
    {CM_WRITE_LINK_SUPERV_TIMEOUT_APP_REQ, superv_timeout_app_req},
};
const uint32_t cm_policy_settings_row_count = sizeof cm_policy_settings_rows / sizeof cm_policy_settings_rows[0];

const CmHandlerRow cm_policy_settings_dm_rows[] = {
    {0x0815, link_policy_written},
    {0x0C66, superv_timeout_written},
    {0x7840, subrating_event},
};
const uint32_t cm_policy_settings_dm_row_count =
    sizeof cm_policy_settings_dm_rows / sizeof cm_policy_settings_dm_rows[0];

// A kind above L2CAP is ignored. Registering null returns that kind to the default ending, which
// just gives the DM gate back.
extern "C" void cmPolicySetContinuation(uint8_t kind, CmLinkPolicyContinueFn fn) {
    if (kind <= CM_SCO_OWNER_L2CAP) g_continue[kind] = fn;
}

extern "C" void cmPolicyWriteForSwitch(CmData *cm, const BdAddr *addr) {
    // The role-switch bit alone: no mode change gets in the switch's way.
    write_policy(cm, *addr, CM_SCO_OWNER_ROLE_SWITCH, kRoleSwitchBit);
}

// Ends a policy write in one of three ways: the owner's continuation takes over, a requested role
// switch is sent, or the gates are given back.
extern "C" void cmPolicyLinkPolicyWritten(CmData *cm, uint8_t status) {
    const uint8_t kind = cm->sco_op_kind;
    if (kind <= CM_SCO_OWNER_L2CAP && g_continue[kind] != nullptr) {
        // The continuation gets failures as well, and it inherits the DM gate: nothing is released
        // on this path.
        g_continue[kind](cm, status);
        return;
    }
    if (kind == CM_SCO_OWNER_ROLE_SWITCH && cm->role_switch_requested && status == 0) {
        // The gates stay held here, because the role switch itself is still to be answered.
        dm_hci_switch_role(&cm->dmVar.lp_addr, cm->requested_role, nullptr);
        return;
    }
    cm->role_switch_requested = 0;
    cmReleaseDmGate();
    if (kind == CM_SCO_OWNER_ROLE_SWITCH) {
        // Either request may have led to the switch; the call for the type that does not hold the
        // gate does nothing.
        release_app_gate_of(cm, CM_ROLE_SWITCH_CONFIG_REQ);
        release_app_gate_of(cm, CM_SET_LINK_BEHAVIOUR_REQ);
    }
}

extern "C" CmHandlerRows cmPolicyRequestRows(void) {
    // Static, so the array outlives the call; each call passes the same one. This file's table
    // takes 9 of the 32 places, which leaves 23 for the role rows.
    static CmHandlerRow rows[32];
    const CmHandlerRow *lists[] = {cm_policy_role_rows, cm_policy_settings_rows};
    const uint32_t counts[] = {cm_policy_role_row_count, cm_policy_settings_row_count};
    return cmGatherRows(lists, counts, 2, rows, 32);
}

extern "C" CmHandlerRows cmPolicyDmUpRows(void) {
    // Three of the 16 places go to this file's events, leaving 13 for the role rows.
    static CmHandlerRow rows[16];
    const CmHandlerRow *lists[] = {cm_policy_role_dm_rows, cm_policy_settings_dm_rows};
    const uint32_t counts[] = {cm_policy_role_dm_row_count, cm_policy_settings_dm_row_count};
    return cmGatherRows(lists, counts, 2, rows, 16);
}
