// Connection manager: link modes (active, sniff, park) wanted by the
// RFCOMM, L2CAP and BNEP connections and brought about on their ACL link.
#include <android/log.h>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_policy.h"
#include "cm_sdc.h"
#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "dm_lib.h"

#include <functional>

namespace {

// Brings a device's ACL link to the one mode that suits all its connections. Requests arriving
// under the application gate become internal messages handled under the DM gate, where the wish is
// stored, target_mode weighs it against the other connections and start_mode_change asks the
// controller. The DM gate stays held until cm_dm_mode_changed sees the target reached or the
// change fail, so linkPolicyState, lp_target_mode and lp_addr describe a single change at a time.
// A path that starts no change must see to the gate itself.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_mode_change_handler";
constexpr const char *kTag = "trelk";

// Bits as used in allowed_modes: 4 for sniff, 8 for park. Active has none, so it must not be
// tested against the mask.
uint16_t mode_bit(uint8_t mode) { return mode == CM_MODE_SNIFF ? 4 : mode == CM_MODE_PARK ? 8 : 0; }

// Groups controller statuses into the result codes users get: 0x08 and 0x13 both give 28, 0x0C
// gives 20, and a status not listed, such as 0x05, gives 31.
uint8_t fold_mode_result(uint8_t status) {
    switch (status) {
    case 0x00: return 0;
    case 0x02: case 0x08: case 0x13: case 0x14: case 0x15: case 0x16: return 28;
    case 0x03: return 30;
    case 0x0C: case 0x21: case 0x24: return 20;
    case 0x11: case 0x1A: case 0x20: case 0x27: case 0x2E: return 32;
    case 0x22: return 1;
    default: return 31;
    }
}

// The BNEP connections share one user_queue, so the id is what tells the user which of them
// changed.
void send_bnep_ind(const CmData *cm, const CmBnepConnection &r, uint8_t mode, uint8_t result, uint16_t interval) {
    auto *ind = static_cast<CM_BNEP_MODE_CHANGE_IND_T *>(cmUpAlloc(CM_BNEP_MODE_CHANGE_IND, sizeof(CM_BNEP_MODE_CHANGE_IND_T)));
    ind->id = r.id;
    ind->mode = mode;
    ind->result = result;
    ind->interval = interval;
    cmSendUp(cm->bnepVar.user_queue, ind);
}

// Goes to the connection's own queue; mux and server channel together identify the connection.
void send_rfc_ind(const CmRfcConnection &r, uint8_t mode, uint8_t result, uint16_t interval) {
    auto *ind = static_cast<CM_MODE_CHANGE_IND_T *>(cmUpAlloc(CM_MODE_CHANGE_IND, sizeof(CM_MODE_CHANGE_IND_T)));
    ind->mode = mode;
    ind->result = result;
    ind->interval = interval;
    ind->mux = r.mux;
    ind->server_channel = r.server_channel;
    cmSendUp(r.queue, ind);
}

void send_l2ca_ind(const CmL2caConnection &r, uint8_t mode, uint8_t result) {
    auto *ind = static_cast<CM_L2CA_MODE_CHANGE_IND_T *>(cmUpAlloc(CM_L2CA_MODE_CHANGE_IND, sizeof(CM_L2CA_MODE_CHANGE_IND_T)));
    ind->cid = r.cid;
    ind->mode = mode;
    ind->result = result;
    cmSendUp(r.queue, ind);
}

// The Init states mark a connect or release held back until the link is ready; target_mode counts
// them as wanting an active link, whatever their wanted_mode says.
bool waiting(const CmBnepConnection &r) { return r.state == bnepConnectInit_s || r.state == bnepDisconnectInit_s; }
bool rfcomm_waiting(const CmRfcConnection &r) { return r.state == connectInit_s || r.state == releaseInit_s; }
bool l2cap_waiting(const CmL2caConnection &r) { return r.state == l2capConnectInit_s || r.state == l2capReleaseInit_s; }
bool same(const BdAddr &a, const BdAddr &b) { return cmnBdAddrEq(&a, &b) != 0; }

// The mode the device's link should be in over all its connections: one
// that wants the link active or waits for it wins, then sniff, then park;
// a search on the device keeps it active.
uint8_t target_mode(const CmData *cm, const BdAddr &addr, uint16_t allowed) {
    // any stays false when no connection counts, which gives active. Park needs no flag: it is
    // what remains when some connection counts and none wants active or sniff.
    bool any = false, active = false, sniff = false;
    auto add = [&](bool waits, uint8_t wanted) {
        any = true;
        if (waits || wanted == CM_MODE_ACTIVE) active = true;
        if (wanted == CM_MODE_SNIFF) sniff = true;
    };
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (same(r.bd_addr, addr) && (r.state == bnepConnected_s || waiting(r))) add(waiting(r), r.wanted_mode);
    }
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        // Records with CM_RFC_NO_CHANNEL are passed over whatever address they still hold.
        if (r.server_channel == CM_RFC_NO_CHANNEL || !same(r.bd_addr, addr)) continue;
        if (r.state == connected_s || rfcomm_waiting(r)) add(rfcomm_waiting(r), r.wanted_mode);
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (same(r.bd_addr, addr) && (r.state == l2capConnected_s || l2cap_waiting(r))) add(l2cap_waiting(r), r.wanted_mode);
    }
    if (cm->sdcVar.state != idle_s && same(cm->sdcVar.bd_addr, addr)) active = true;
    // One connection wanting sniff and one wanting park give sniff; add a waiting one and the
    // result is active.
    uint8_t mode = !any || active ? CM_MODE_ACTIVE : sniff ? CM_MODE_SNIFF : CM_MODE_PARK;
    // A mode that is not allowed steps down towards active: park with allowed 4 becomes sniff,
    // with allowed 0 active. Sniff is not turned into park, so sniff with allowed 8 becomes
    // active.
    if (mode == CM_MODE_PARK && !(allowed & 8)) mode = (allowed & 4) ? CM_MODE_SNIFF : CM_MODE_ACTIVE;
    if (mode == CM_MODE_SNIFF && !(allowed & 4)) mode = CM_MODE_ACTIVE;
    return mode;
}

// Sniff and park values: those of the device's first connected connection
// that was given its own, else the link's defaults.
struct ModeSettings {
    CmSniffSettings sniff;
    CmParkSettings park;
};
// Searched in the order RFCOMM, L2CAP, BNEP; the first match supplies both the sniff and the park
// values. Connections still waiting to connect or release do not count.
ModeSettings mode_settings(const CmData *cm, const CmAclEntry &link) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && r.link_settings_flag && same(r.bd_addr, link.bd_addr)) return {r.sniff, r.park};
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && r.link_settings_flag && same(r.bd_addr, link.bd_addr)) return {r.sniff, r.park};
    }
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && r.link_settings_flag && same(r.bd_addr, link.bd_addr)) return {r.sniff, r.park};
    }
    return {link.sniff, link.park};
}

// Takes one step only. Going from sniff to park passes through active: the first call leaves
// sniff, and cm_dm_mode_changed calls again for park once the link reports active. With link and
// target both active nothing is sent and no event would follow, so callers compare the modes
// first.
void request_mode(const CmData *cm, const CmAclEntry &link, uint8_t target) {
    if (link.mode == CM_MODE_PARK) {
        dm_hci_exit_park_state(&link.bd_addr, nullptr);
    } else if (link.mode == CM_MODE_SNIFF) {
        dm_hci_exit_sniff_mode(&link.bd_addr, nullptr);
    } else if (target == CM_MODE_SNIFF) {
        const CmSniffSettings s = mode_settings(cm, link).sniff;
        dm_hci_sniff_mode(&link.bd_addr, s.max_interval, s.min_interval, s.attempt, s.timeout, nullptr);
    } else if (target == CM_MODE_PARK) {
        const CmParkSettings p = mode_settings(cm, link).park;
        dm_hci_park_state(&link.bd_addr, p.max_beacon, p.min_beacon, nullptr);
    }
}

// The link goes towards target; the mode-change event finishes (and gives
// the DM gate back).
void start_mode_change(CmData *cm, const CmAclEntry &link, uint8_t target) {
    // State, target and address are recorded before the request goes out, since cm_dm_mode_changed
    // matches the event against them.
    CM_SET_STATE(kModule, cm->dmVar.linkPolicyState, LINK_POLICY_CONNECT_OR_DONE_STATE);
    cm->dmVar.lp_target_mode = target;
    cm->dmVar.lp_addr = link.bd_addr;
    request_mode(cm, link, target);
}

// The link is ready for the connect or the release waiting for it.
void rfcomm_link_ready(CmData *cm, CmRfcConnection *r) {
    if (r->state == releaseInit_s) {
        // A nonzero return means the release goes on holding the DM gate, so it is given back only
        // on zero.
        if (!cmRfcReleaseLinkReady(cm, r)) cmReleaseDmGate();
    } else {
        cmRfcLinkReady(cm, r);
        cmReleaseDmGate();
    }
}

// An RFCOMM connect or release waits for its device's link to be active.
void rfcomm_link_wanted(CmData *cm, CmRfcConnection *r) {
    const CmAclEntry *link = cm_acl_find(cm, &r->bd_addr);
    // Without an ACL entry there is no mode to change, so the connection goes on at once, as it
    // does on an active link.
    if (link == nullptr || link->mode == CM_MODE_ACTIVE) {
        rfcomm_link_ready(cm, r);
        return;
    }
    start_mode_change(cm, *link, CM_MODE_ACTIVE);
}

// What a connected connection's mode request is answered with.
struct ModeAnswer {
    // Wraps the protocol's own indication so that connection_wants can serve RFCOMM, L2CAP and
    // BNEP alike. It is called only before connection_wants returns, so the captured record
    // pointer is not kept for later.
    std::function<void(uint8_t mode, uint8_t result)> send;
    bool has_sco;
};

// A connected connection asks for a link mode: its wish is stored and the
// device's link goes to the mode all its connections want.
void connection_wants(CmData *cm, const BdAddr &addr, uint8_t *wanted_mode, uint8_t mode, const ModeAnswer &answer) {
    // Each way out of this function either starts a change, which keeps the DM gate until the
    // event, or gives the gate back.
    const CmAclEntry *link = cm_acl_find(cm, &addr);
    if (link == nullptr) {
        cmReleaseDmGate();
        return;
    }
    if (mode == CM_MODE_PARK && answer.has_sco) {
        // A parked link carries no synchronous link.
        answer.send(link->mode, CM_RESULT_NOT_POSSIBLE);
        cmReleaseDmGate();
        return;
    }
    // Active is exempt because its bit is 0 and would fail the mask. A refused wish is not stored,
    // so the connection's earlier one still counts in target_mode.
    if (mode != CM_MODE_ACTIVE && !(link->allowed_modes & mode_bit(mode))) {
        answer.send(link->mode, CM_RESULT_NOT_SUPPORTED);
        // A link left in a mode no longer allowed goes to the best one that is.
        const uint8_t fallback = target_mode(cm, addr, link->allowed_modes);
        if (fallback != link->mode) {
            start_mode_change(cm, *link, fallback);
        } else {
            cmReleaseDmGate();
        }
        return;
    }
    *wanted_mode = mode;
    // The new wish must be in the record by now, as target_mode reads it from there.
    const uint8_t target = target_mode(cm, addr, link->allowed_modes);
    // No event will come for a link already in the target mode, so the answer is sent here. It
    // names the link's mode, not the wish: sniff asked for while another connection keeps the link
    // active is answered with active and result 0.
    if (target == link->mode) {
        answer.send(link->mode, 0);
        cmReleaseDmGate();
        return;
    }
    start_mode_change(cm, *link, target);
}

void rfcomm_mode_internal(CmData *cm, uint8_t index, uint8_t mode) {
    CmRfcConnection *r = cmRfcRecord(cm, index);
    // The state is looked at again because the record may have changed while the message waited
    // for the gate. For a waiting connection the requested mode is ignored; it needs the link
    // active.
    if (r != nullptr && rfcomm_waiting(*r)) {
        rfcomm_link_wanted(cm, r);
    } else if (r != nullptr && r->state == connected_s) {
        // A handle below CM_SCO_RESERVED counts as a synchronous link in use, which rules out
        // park.
        const bool sco = r->sco_handle < CM_SCO_RESERVED;
        connection_wants(cm, r->bd_addr, &r->wanted_mode, mode,
                         {[r](uint8_t m, uint8_t result) { send_rfc_ind(*r, m, result, 0); }, sco});
    } else {
        cmReleaseDmGate();
    }
}

void l2cap_mode_internal(CmData *cm, uint8_t index, uint8_t mode) {
    // The index is checked before the record is touched. Anything but a connected record, a bad
    // index included, is passed on to cmL2caModeChangeInternal.
    CmL2caConnection *r = index < CM_L2CA_RECORDS ? &cm->l2caVar.connectVar[index] : nullptr;
    if (r != nullptr && r->state == l2capConnected_s) {
        const bool sco = r->sco_handle < CM_SCO_RESERVED;
        connection_wants(cm, r->bd_addr, &r->wanted_mode, mode,
                         {[r](uint8_t m, uint8_t result) { send_l2ca_ind(*r, m, result); }, sco});
        return;
    }
    cmL2caModeChangeInternal(cm, index, mode);
}

void bnep_mode_internal(CmData *cm, uint8_t index, uint8_t mode) {
    CmBnepConnection *r = index < CM_BNEP_RECORDS ? &cm->bnepVar.connectVar[index] : nullptr;
    const CmAclEntry *link = r != nullptr ? cm_acl_find(cm, &r->bd_addr) : nullptr;
    // link can be non-null only when r is, so this test must come before r->state is read.
    if (link == nullptr || (r->state != bnepConnected_s && !waiting(*r))) {
        cmReleaseDmGate();
        return;
    }
    if (!waiting(*r)) {
        connection_wants(cm, r->bd_addr, &r->wanted_mode, mode,
                         {[cm, r](uint8_t m, uint8_t result) { send_bnep_ind(cm, *r, m, result, 0); }, false});
        return;
    }
    // The waiting connection itself makes target_mode choose active, so the link is in effect
    // compared with active here.
    const uint8_t target = target_mode(cm, r->bd_addr, link->allowed_modes);
    if (target == link->mode) {
        cm_bnep_link_ready(cm, r);
        cmReleaseDmGate();
        return;
    }
    start_mode_change(cm, *link, target);
}

// The device's link after one of its connections went.
void device_mode_internal(CmData *cm, uint8_t acl_index) {
    // The index names an ACL entry here, not a connection. The entry may have been emptied since
    // the message was posted, which a zero address shows.
    const CmAclEntry *link = acl_index < CM_ACL_ENTRIES ? &cm->aclVar[acl_index] : nullptr;
    if (link == nullptr || cmnBdAddrIsZero(&link->bd_addr)) {
        cmReleaseDmGate();
        return;
    }
    const uint8_t target = target_mode(cm, link->bd_addr, link->allowed_modes);
    if (target == link->mode) {
        cmReleaseDmGate();
        return;
    }
    start_mode_change(cm, *link, target);
}

}  // namespace

// Posts a message instead of acting, so that the change is decided later under the DM gate; the
// index is therefore checked again on arrival.
extern "C" void cm_post_mode_change_internal(uint8_t mode, uint8_t kind, uint8_t index) {
    auto *req = static_cast<CM_MODE_CHANGE_INTERNAL_REQ_T *>(sched_zalloc(sizeof(CM_MODE_CHANGE_INTERNAL_REQ_T)));
    req->type = CM_MODE_CHANGE_INTERNAL_REQ;
    req->mode = mode;
    req->kind = kind;
    req->index = index;
    cm_post_self(req);
}

extern "C" void cm_mode_reevaluate(CmData *cm, const BdAddr *addr) {
    for (uint32_t i = 0; i < CM_ACL_ENTRIES; i++) {
        const CmAclEntry &link = cm->aclVar[i];
        if (!cmnBdAddrEq(&link.bd_addr, addr)) continue;
        // Posts only when the link is out of step. The mode 0 is a filler, since CM_KIND_DEVICE
        // works out the target afresh.
        if (target_mode(cm, link.bd_addr, link.allowed_modes) != link.mode) {
            cm_post_mode_change_internal(0, CM_KIND_DEVICE, (uint8_t)i);
        }
        return;
    }
}

// CM_MODE_CHANGE_REQ (80), CM_L2CA_MODE_CHANGE_REQ (87), CM_BNEP_MODE_CHANGE_REQ (92):
// application gate. A connected connection's request waits for the DM gate.
extern "C" void cm_mode_change_req(CmData *cm) {
    // A request for a connection that is unknown or not connected is dropped without an answer.
    // The application gate goes back either way, as the posted message carries the rest of the
    // work.
    const uint16_t type = static_cast<const Primitive *>(cm->currentMessage)->type;
    if (type == CM_MODE_CHANGE_REQ) {
        const auto *req = static_cast<const CM_MODE_CHANGE_REQ_T *>(cm->currentMessage);
        const uint8_t i = cmRfcFindByChannelMux(cm, req->server_channel, req->mux);
        if (i != CM_RFC_NOT_FOUND && cm->rfcVar.connectionVar[i].state == connected_s) {
            cm_post_mode_change_internal(req->mode, CM_KIND_RFCOMM, i);
        }
    } else if (type == CM_L2CA_MODE_CHANGE_REQ) {
        const auto *req = static_cast<const CM_ID_MODE_T *>(cm->currentMessage);
        const CmL2caConnection *r = cm_l2ca_by_cid(cm, req->id);
        if (r != nullptr && r->state == l2capConnected_s) {
            cm_post_mode_change_internal(req->mode, CM_KIND_L2CAP, cm_l2ca_index(cm, r));
        }
    } else {
        const auto *req = static_cast<const CM_ID_MODE_T *>(cm->currentMessage);
        for (uint32_t i = 0; i < CM_BNEP_RECORDS; i++) {
            const CmBnepConnection &r = cm->bnepVar.connectVar[i];
            if (r.state == bnepConnected_s && r.id == req->id) {
                cm_post_mode_change_internal(req->mode, CM_KIND_BNEP, (uint8_t)i);
                break;
            }
        }
    }
    cmReleaseAppGate();
}

// CM_MODE_CHANGE_INTERNAL_REQ (9, DM gate).
extern "C" void cm_mode_change_internal_req(CmData *cm) {
    const auto *req = static_cast<const CM_MODE_CHANGE_INTERNAL_REQ_T *>(cm->currentMessage);
    // The kind decides how index is read: a connection record for the three protocols, an ACL
    // entry for CM_KIND_DEVICE, and not at all for a search.
    switch (req->kind) {
    case CM_KIND_SEARCH:
        // The search's link is up already: the SDP connection opens on it.
        cmSdcLinkReady(cm);
        cmReleaseDmGate();
        return;
    case CM_KIND_RFCOMM: return rfcomm_mode_internal(cm, req->index, req->mode);
    case CM_KIND_L2CAP: return l2cap_mode_internal(cm, req->index, req->mode);
    case CM_KIND_BNEP: return bnep_mode_internal(cm, req->index, req->mode);
    case CM_KIND_DEVICE: return device_mode_internal(cm, req->index);
    default: cmReleaseDmGate(); return;
    }
}

// 0x080F after the ACL entry took the new mode.
extern "C" void cm_dm_mode_changed(CmData *cm, const BdAddr *addr, uint8_t status, uint8_t mode, uint16_t interval) {
    CmDmVar &d = cm->dmVar;
    // A successful change is copied to the records and told to the users even when no change was
    // started here. A failed one leaves current_mode as it was.
    if (status == 0) {
        const uint8_t result = fold_mode_result(status);
        for (CmBnepConnection &r : cm->bnepVar.connectVar) {
            if (r.state == bnepConnected_s && same(r.bd_addr, *addr)) {
                r.current_mode = mode;
                send_bnep_ind(cm, r, mode, result, interval);
            }
        }
        for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
            if (r.server_channel == CM_RFC_NO_CHANNEL || !same(r.bd_addr, *addr)) continue;
            // A connection on its way to release still has its current_mode kept up to date, but
            // its user is no longer told.
            if (r.state == connected_s || r.state == releaseInit_s || r.state == release_s) r.current_mode = mode;
            if (r.state == connected_s) send_rfc_ind(r, mode, result, interval);
        }
        for (CmL2caConnection &r : cm->l2caVar.connectVar) {
            if (!same(r.bd_addr, *addr)) continue;
            if (r.state == l2capConnected_s || r.state == l2capReleaseInit_s || r.state == l2capRelease_s) {
                r.current_mode = mode;
            }
            if (r.state == l2capConnected_s) send_l2ca_ind(r, mode, result);
        }
    }
    // The rest concerns only the change in progress: an event for another device, or one with no
    // change under way, ends here.
    if (d.linkPolicyState == LINK_POLICY_IDLE_STATE || !cmnBdAddrEq(&d.lp_addr, addr)) return;
    // The policy code gets the event first; when it claims it, neither the state nor the gates are
    // touched below.
    if (cmPolicyModeChanged(cm, addr, status, mode)) return;
    // The change is over without success, so both gates go back. The wanted modes stay stored and
    // count again the next time target_mode runs.
    if (status != 0) {
        CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
        cmReleaseDmGate();
        cmReleaseAppGate();
        return;
    }
    // An intermediate stop: on the way from sniff to park the link first reports active, and the
    // park request goes out now. The change stays open and the DM gate held until the next event.
    if (mode != d.lp_target_mode) {
        const CmAclEntry *link = cm_acl_find(cm, addr);
        if (link != nullptr && mode == CM_MODE_ACTIVE) request_mode(cm, *link, d.lp_target_mode);
        return;
    }
    if (d.linkPolicyState != LINK_POLICY_CONNECT_OR_DONE_STATE) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s link policy state %u left to its owner",
                            "cm_dm_mode_change_handler", (unsigned)d.linkPolicyState);
        return;
    }
    // Reaching the target closes the change; the connections held in an Init state on this device
    // can now go on.
    CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (waiting(r) && same(r.bd_addr, *addr)) cm_bnep_link_ready(cm, &r);
    }
    // Set when a release keeps the DM gate for itself; giving the gate back here as well would let
    // other work in before that release is through with it.
    bool gate_kept = false;
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel == CM_RFC_NO_CHANNEL || !same(r.bd_addr, *addr)) continue;
        if (r.state == connectInit_s) cmRfcLinkReady(cm, &r);
        if (r.state == releaseInit_s && cmRfcReleaseLinkReady(cm, &r)) gate_kept = true;
    }
    cmL2caLinkActive(cm, addr);
    if (!gate_kept) cmReleaseDmGate();
}
