// Connection manager: link modes (active, sniff, park) wanted by the BNEP
// connections and brought about on their ACL link.
#include <android/log.h>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_policy.h"
#include "cm_sdc.h"
#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "dm_lib.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_mode_change_handler";
constexpr const char *kTag = "trelk";

uint16_t mode_bit(uint8_t mode) { return mode == CM_MODE_SNIFF ? 4 : mode == CM_MODE_PARK ? 8 : 0; }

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

void send_mode_ind(const CmData *cm, const CmBnepConnection &r, uint8_t mode, uint8_t result, uint16_t interval) {
    auto *ind = static_cast<CM_BNEP_MODE_CHANGE_IND_T *>(cmUpAlloc(CM_BNEP_MODE_CHANGE_IND, sizeof(CM_BNEP_MODE_CHANGE_IND_T)));
    ind->id = r.id;
    ind->mode = mode;
    ind->result = result;
    ind->interval = interval;
    cmSendUp(cm->bnepVar.user_queue, ind);
}

bool waiting(const CmBnepConnection &r) { return r.state == bnepConnectInit_s || r.state == bnepDisconnectInit_s; }

// The mode the device's link should be in over all its BNEP records.
uint8_t target_mode(const CmData *cm, const BdAddr &addr, uint16_t allowed) {
    bool any = false, active = false, sniff = false;
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (!cmnBdAddrEq(&r.bd_addr, &addr) || (r.state != bnepConnected_s && !waiting(r))) continue;
        any = true;
        if (waiting(r) || r.wanted_mode == CM_MODE_ACTIVE) active = true;
        if (r.wanted_mode == CM_MODE_SNIFF) sniff = true;
    }
    uint8_t mode = !any || active ? CM_MODE_ACTIVE : sniff ? CM_MODE_SNIFF : CM_MODE_PARK;
    if (mode == CM_MODE_PARK && !(allowed & 8)) mode = (allowed & 4) ? CM_MODE_SNIFF : CM_MODE_ACTIVE;
    if (mode == CM_MODE_SNIFF && !(allowed & 4)) mode = CM_MODE_ACTIVE;
    return mode;
}

void request_mode(const CmAclEntry &link, uint8_t target) {
    if (link.mode == CM_MODE_PARK) {
        dm_hci_exit_park_state(&link.bd_addr, nullptr);
    } else if (link.mode == CM_MODE_SNIFF) {
        dm_hci_exit_sniff_mode(&link.bd_addr, nullptr);
    } else if (target == CM_MODE_SNIFF) {
        dm_hci_sniff_mode(&link.bd_addr, link.sniff.max_interval, link.sniff.min_interval, link.sniff.attempt,
                          link.sniff.timeout, nullptr);
    } else if (target == CM_MODE_PARK) {
        dm_hci_park_state(&link.bd_addr, link.park.max_beacon, link.park.min_beacon, nullptr);
    }
}

bool rfcomm_waiting(const CmRfcConnection &r) { return r.state == connectInit_s || r.state == releaseInit_s; }

// The link is ready for the connect or the release waiting for it.
void rfcomm_link_ready(CmData *cm, CmRfcConnection *r) {
    if (r->state == releaseInit_s) {
        if (!cmRfcReleaseLinkReady(cm, r)) cmReleaseDmGate();
    } else {
        cmRfcLinkReady(cm, r);
        cmReleaseDmGate();
    }
}

// An RFCOMM connect or release waits for its device's link to be active.
void rfcomm_link_wanted(CmData *cm, uint8_t index) {
    CmRfcConnection *r = cmRfcRecord(cm, index);
    const CmAclEntry *link = r != nullptr ? cm_acl_find(cm, &r->bd_addr) : nullptr;
    if (link == nullptr || !rfcomm_waiting(*r)) {
        if (r != nullptr && rfcomm_waiting(*r)) {
            rfcomm_link_ready(cm, r);
        } else {
            cmReleaseDmGate();
        }
        return;
    }
    if (link->mode == CM_MODE_ACTIVE) {
        rfcomm_link_ready(cm, r);
        return;
    }
    CM_SET_STATE(kModule, cm->dmVar.linkPolicyState, LINK_POLICY_CONNECT_OR_DONE_STATE);
    cm->dmVar.lp_target_mode = CM_MODE_ACTIVE;
    cm->dmVar.lp_addr = r->bd_addr;
    request_mode(*link, CM_MODE_ACTIVE);
}

}  // namespace

extern "C" void cm_post_mode_change_internal(uint8_t mode, uint8_t kind, uint8_t index) {
    auto *req = static_cast<CM_MODE_CHANGE_INTERNAL_REQ_T *>(sched_zalloc(sizeof(CM_MODE_CHANGE_INTERNAL_REQ_T)));
    req->type = CM_MODE_CHANGE_INTERNAL_REQ;
    req->mode = mode;
    req->kind = kind;
    req->index = index;
    cm_post_self(req);
}

// CM_MODE_CHANGE_REQ (80), CM_L2CA_MODE_CHANGE_REQ (87), CM_BNEP_MODE_CHANGE_REQ (92):
// application gate. Only BNEP connections live on this side so far; the
// others find no connected record and give the gate back.
extern "C" void cm_mode_change_req(CmData *cm) {
    if (static_cast<const Primitive *>(cm->currentMessage)->type == CM_BNEP_MODE_CHANGE_REQ) {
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
    if (req->kind == CM_KIND_SEARCH) {
        // The search's link is up already: the SDP connection opens on it.
        cmSdcLinkReady(cm);
        cmReleaseDmGate();
        return;
    }
    if (req->kind == CM_KIND_RFCOMM) {
        rfcomm_link_wanted(cm, req->index);
        return;
    }
    if (req->kind == CM_KIND_L2CAP) {
        cmL2caModeChangeInternal(cm, req->index, req->mode);
        return;
    }
    if (req->kind != CM_KIND_BNEP || req->index >= CM_BNEP_RECORDS) {
        cmReleaseDmGate();
        return;
    }
    CmBnepConnection &r = cm->bnepVar.connectVar[req->index];
    const CmAclEntry *link = cm_acl_find(cm, &r.bd_addr);
    if (link == nullptr || (r.state != bnepConnected_s && !waiting(r))) {
        cmReleaseDmGate();
        return;
    }
    if (req->mode != CM_MODE_ACTIVE && !(link->allowed_modes & mode_bit(req->mode))) {
        send_mode_ind(cm, r, link->mode, CM_RESULT_NOT_SUPPORTED, 0);
        cmReleaseDmGate();
        return;
    }
    if (!waiting(r)) r.wanted_mode = req->mode;
    const uint8_t target = target_mode(cm, r.bd_addr, link->allowed_modes);
    if (target == link->mode) {
        if (waiting(r)) {
            cm_bnep_link_ready(cm, &r);
        } else {
            send_mode_ind(cm, r, link->mode, 0, 0);
        }
        cmReleaseDmGate();
        return;
    }
    CM_SET_STATE(kModule, cm->dmVar.linkPolicyState, LINK_POLICY_CONNECT_OR_DONE_STATE);
    cm->dmVar.lp_target_mode = target;
    cm->dmVar.lp_addr = r.bd_addr;
    request_mode(*link, target);
}

// 0x080F after the ACL entry took the new mode.
extern "C" void cm_dm_mode_changed(CmData *cm, const BdAddr *addr, uint8_t status, uint8_t mode, uint16_t interval) {
    CmDmVar &d = cm->dmVar;
    if (status == 0) {
        for (CmBnepConnection &r : cm->bnepVar.connectVar) {
            if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, addr)) {
                r.current_mode = mode;
                send_mode_ind(cm, r, mode, fold_mode_result(status), interval);
            }
        }
    }
    if (d.linkPolicyState == LINK_POLICY_IDLE_STATE || !cmnBdAddrEq(&d.lp_addr, addr)) return;
    if (cmPolicyModeChanged(cm, addr, status, mode)) return;
    if (status != 0) {
        CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
        cmReleaseDmGate();
        cmReleaseAppGate();
        return;
    }
    if (mode != d.lp_target_mode) {
        const CmAclEntry *link = cm_acl_find(cm, addr);
        if (link != nullptr && mode == CM_MODE_ACTIVE) request_mode(*link, d.lp_target_mode);
        return;
    }
    if (d.linkPolicyState != LINK_POLICY_CONNECT_OR_DONE_STATE) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s link policy state %u left to its owner",
                            "cm_dm_mode_change_handler", (unsigned)d.linkPolicyState);
        return;
    }
    CM_SET_STATE(kModule, d.linkPolicyState, LINK_POLICY_IDLE_STATE);
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (waiting(r) && cmnBdAddrEq(&r.bd_addr, addr)) cm_bnep_link_ready(cm, &r);
    }
    bool gate_kept = false;
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel == CM_RFC_NO_CHANNEL || !cmnBdAddrEq(&r.bd_addr, addr)) continue;
        if (r.state == connectInit_s) cmRfcLinkReady(cm, &r);
        if (r.state == releaseInit_s && cmRfcReleaseLinkReady(cm, &r)) gate_kept = true;
    }
    cmL2caLinkActive(cm, addr);
    if (!gate_kept) cmReleaseDmGate();
}
