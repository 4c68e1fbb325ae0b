// Connection manager: the ACL link table, links opening and closing, the
// ACL-indication queue and detach requests.
#include <android/log.h>
#include <string.h>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_rfc.h"
#include "cm_sdc.h"
#include "cm_link_events.h"
#include "dm_lib.h"
#include "hfp_api.h"
#include "spp_api.h"
#include "startup.h"

namespace {

// Keeps the table of open ACL links and tells the rest of the connection manager when a link comes
// or goes. An opened link takes a table entry, is reported to the ACL-indication queue and the
// event subscribers, and starts a role or feature query through a message to the CM's own queue. A
// closed link loses its entry first; then the search, RFCOMM, L2CAP and BNEP parts are told. A
// detach request only marks entries and starts the first detach; each later close starts the next,
// until the requester gets its confirmation.
constexpr const char *kTag = "trelk";
// Bits of the flags in CM_ACL_DETACH_EXT_REQ; 0x05 spares links that carry L2CAP or BNEP
// connections.
constexpr uint32_t kKeepL2cap = 0x01, kKeepRfcomm = 0x02, kKeepBnep = 0x04;

// UAP in bits 0-7, NAP in bits 16-31, bits 8-15 zero: NAP 0x001A with UAP 0x5B gives 0x001A005B.
uint32_t uap_nap(const BdAddr &a) { return (uint32_t)a.uap | ((uint32_t)a.nap << 16); }

// Names CM_QUEUE as the requester, so the request counts as the CM's own.
void post_self_addr_req(uint16_t type, const BdAddr &addr) {
    auto *req = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    req->type = type;
    req->queue = CM_QUEUE;
    req->bd_addr = addr;
    cm_post_self(req);
}

void send_detach_cfm(uint16_t queue, uint8_t result) {
    auto *cfm = static_cast<CM_RESULT_CFM_T *>(cmUpAlloc(CM_ACL_DETACH_CFM, sizeof(CM_RESULT_CFM_T)));
    cfm->result = result;
    cmSendUp(queue, cfm);
}

void send_closed_ind(uint16_t queue, const BdAddr &addr, uint8_t reason) {
    auto *ind = static_cast<CM_ACL_CLOSED_IND_T *>(cmUpAlloc(CM_ACL_CLOSED_IND, sizeof(CM_ACL_CLOSED_IND_T)));
    ind->bd_addr = addr;
    ind->reason = reason;
    cmSendUp(queue, ind);
}

// A connection of a selected kind that keeps the device's link alive.
bool kept_alive(const CmData *cm, const BdAddr &addr, uint32_t keep) {
    // Any state but idle counts, so a connection still being set up or released also holds the
    // link. With keep 0 all three checks are skipped.
    if (keep & kKeepBnep) {
        for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
            if (r.state != idle_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
        }
    }
    if (keep & kKeepRfcomm) {
        for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
            if (r.state != idle_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
        }
    }
    if (keep & kKeepL2cap) {
        for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
            if (r.state != idle_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
        }
    }
    return false;
}

// Starts the detach of the first marked link in table order; false means none is left. The mark
// stays set until the close clears the entry, which is how the next call moves on to the next
// link.
bool detach_next(CmData *cm) {
    for (CmAclEntry &e : cm->aclVar) {
        if (e.detach_requested && !cmnBdAddrIsZero(&e.bd_addr)) {
            dm_acl_detach(&e.bd_addr, 0x13, nullptr);
            return true;
        }
    }
    return false;
}

// Runs when the delay armed in cm_dm_acl_closed ends. The stored id is dropped first, so a later
// close does not cancel a timer that has already fired. The hands-free state is checked again
// because a connection may have started during the delay.
void reconnect_fired(uint16_t, void *) {
    if (cmData != nullptr) cmData->dmVar.reconnect_timer = 0;
    BdAddr a;
    get_current_addr(&a);
    if (hfp_GetConnectState() == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s start connect %04X:%02X:%06lX",
                            "disconnected_timeout_linkaddr", a.nap, a.uap, (unsigned long)a.lap);
        hfp_connect(a.lap, uap_nap(a), 1);
    } else {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s start already connecting  %04X:%02X:%06lX return",
                            "disconnected_timeout_linkaddr", a.nap, a.uap, (unsigned long)a.lap);
    }
}

void fill_entry(CmData *cm, CmAclEntry *e, const DM_ACL_OPENED_IND_T *ind) {
    const CmDmVar &d = cm->dmVar;
    // Must come before the memset, which would wipe the id and leave the timer running.
    if (e->release_timer != 0) sched_timer_cancel(e->release_timer, nullptr, nullptr);
    memset(e, 0, sizeof *e);
    e->bd_addr = ind->bd_addr;
    e->role = ind->incoming ? 1 : 0;
    e->allowed_modes = d.default_allowed_modes;
    e->sniff = d.default_sniff;
    e->park = d.default_park;
    e->reserved_ffff = 0xFFFF;
    e->rfc_mux = 255;
    e->rfc_closing_channel = 255;
    memset(e->reserved_ff, 0xFF, sizeof e->reserved_ff);
    // 32000 slots of 0.625 ms are 20 s.
    e->link_superv_timeout = 32000;
    // Despite the field's name, this is the class of device from the indication.
    e->link_flags = ind->class_of_device;
    e->opened_by_peer = ind->incoming;
}

void clear_entry(CmAclEntry *e) {
    if (e->release_timer != 0) sched_timer_cancel(e->release_timer, nullptr, nullptr);
    memset(e, 0, sizeof *e);
}

}  // namespace

extern "C" CmAclEntry *cm_acl_find(CmData *cm, const BdAddr *addr) {
    // Free entries hold the all-zero address, so a search for it would return a free entry as if
    // it were a link.
    if (addr == nullptr || cmnBdAddrIsZero(addr)) return nullptr;
    for (CmAclEntry &e : cm->aclVar) {
        if (cmnBdAddrEq(&e.bd_addr, addr)) return &e;
    }
    return nullptr;
}

extern "C" uint8_t cm_acl_count(const CmData *cm) {
    uint8_t n = 0;
    for (const CmAclEntry &e : cm->aclVar) n += !cmnBdAddrIsZero(&e.bd_addr);
    return n;
}

// cmDmAclOpenedSuccessIndHandler
extern "C" uint8_t cm_dm_acl_opened(CmData *cm, const DM_ACL_OPENED_IND_T *ind) {
    // An address already in the table gets its old entry back, refilled from scratch; otherwise
    // the first free entry is taken.
    CmAclEntry *e = cm_acl_find(cm, &ind->bd_addr);
    for (uint32_t i = 0; e == nullptr && i < CM_ACL_ENTRIES; i++) {
        if (cmnBdAddrIsZero(&cm->aclVar[i].bd_addr)) e = &cm->aclVar[i];
    }
    if (e == nullptr) {
        // Never written over another link's entry.
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s no free ACL entry for %04X:%02X:%06lX, refused",
                            "cmDmAclOpenedSuccessIndHandler", ind->bd_addr.nap, ind->bd_addr.uap,
                            (unsigned long)ind->bd_addr.lap);
        return 0;
    }
    fill_entry(cm, e, ind);
    if (cm->dmVar.acl_ind_queue != CM_NO_QUEUE) {
        auto *up = static_cast<CM_ACL_OPENED_IND_T *>(cmUpAlloc(CM_ACL_OPENED_IND, sizeof(CM_ACL_OPENED_IND_T)));
        up->bd_addr = ind->bd_addr;
        up->opened_by_peer = ind->incoming;
        up->link_flags = ind->class_of_device;
        cmSendUp(cm->dmVar.acl_ind_queue, up);
    }
    // The new link is already counted, so 2 means it joined an existing one.
    if (!cm->keep_master && cm_acl_count(cm) >= 2) cm->role_switch_needed = 1;
    if (spp_link_kind == 0 && cmnBdAddrEq(&ind->bd_addr, &spp_connected_addr)) {
        post_self_addr_req(CM_ROLE_DISCOVERY_REQ, ind->bd_addr);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s find obd, so send CmRoleDiscoveryReqSend",
                            "cmDmAclOpenedSuccessIndHandler");
    } else {
        post_self_addr_req(CM_READ_REMOTE_FEATURES_REQ, ind->bd_addr);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s ReadRemoteFeaturesReqSend", "cmDmAclOpenedSuccessIndHandler");
        if (ack_flag == 1) ack_flag = 2;
    }
    cm_link_event_acl_connect(cm->subscribers, &ind->bd_addr, 0, ind->incoming, ind->class_of_device);
    return 1;
}

// cmDmAclCloseSuccessIndHandler
extern "C" void cm_dm_acl_closed(CmData *cm, const DM_ACL_CLOSED_IND_T *ind) {
    const BdAddr addr = ind->bd_addr;
    const uint8_t reason = ind->reason;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #############reason(%02x)", "cmDmAclCloseSuccessIndHandler", reason);
    CmAclEntry *e = cm_acl_find(cm, &addr);
    if (e == nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s no ACL entry for %04X:%02X:%06lX, dropped",
                            "cmDmAclCloseSuccessIndHandler", addr.nap, addr.uap, (unsigned long)addr.lap);
        return;
    }
    CmDmVar &d = cm->dmVar;
    // Reason 0x08 is the HCI connection timeout: the link was lost, not closed on purpose. There
    // is one reconnect timer and one current address, so the link lost last replaces an earlier
    // one.
    if (reason == 0x08 && hfp_GetConnectState() == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "%s because cur disconnected, remote devices connect timeout, delay 1s "
                            "process(%04X:%02X:%06lX)",
                            "cmDmAclCloseSuccessIndHandler", addr.nap, addr.uap, (unsigned long)addr.lap);
        set_current_addr(addr.lap, uap_nap(addr));
        if (d.reconnect_timer != 0) sched_timer_cancel(d.reconnect_timer, nullptr, nullptr);
        d.reconnect_timer = sched_timer_add(CM_RECONNECT_US, reconnect_fired, 0, nullptr);
    }
    // Cleared before the steps below, so that detach_next and cm_acl_count no longer see this
    // link.
    clear_entry(e);
    cmSdcAclClosed(cm, &addr);
    cmRfcAclLost(cm, &addr);
    if (d.acl_ind_queue != CM_NO_QUEUE) send_closed_ind(d.acl_ind_queue, addr, reason);
    if (d.detach_requester != CM_NO_QUEUE) {
        // A requester that is also the indication queue has just been told, so it is not told
        // twice.
        if (d.detach_requester != d.acl_ind_queue) send_closed_ind(d.detach_requester, addr, reason);
        // With two marked links, the first close starts the second detach and sends no
        // confirmation; the second close finds no mark, confirms with 0 and lets the next detach
        // request in.
        if (!detach_next(cm)) {
            send_detach_cfm(d.detach_requester, 0);
            d.detach_requester = CM_NO_QUEUE;
        }
    }
    // Back to a single link: its policy is written again because cm_write_link_policy now adds the
    // role-switch bit.
    if (!cm->keep_master && cm_acl_count(cm) == 1) {
        cm->role_switch_needed = 0;
        if (cm->role_switch_wanted) {
            for (CmAclEntry &other : cm->aclVar) {
                if (!cmnBdAddrIsZero(&other.bd_addr)) cm_write_link_policy(cm, &other.bd_addr, CM_OWNER_KEEP);
            }
        }
    }
    cmL2caLinkLost(cm, &addr, reason);
    cm_bnep_link_lost(cm, &addr, reason);
    cm_link_event_acl_disconnect(cm->subscribers, &addr, reason);
}

// Bit 0 permits a role switch and is added only while fewer than two links are open and
// keep_master is off: allowed modes 12 go out as 13 for a lone link, as 12 with two. The entry's
// own allowed_modes stays unchanged. CM_OWNER_KEEP leaves the running operation's owner alone.
extern "C" void cm_write_link_policy(CmData *cm, const BdAddr *addr, uint8_t owner) {
    const CmAclEntry *e = cm_acl_find(cm, addr);
    uint16_t settings = e != nullptr ? e->allowed_modes : cm->dmVar.default_allowed_modes;
    if (!cm->keep_master && cm_acl_count(cm) < 2) settings |= 1;
    if (owner != CM_OWNER_KEEP) cm->dmVar.op_owner = owner;
    dm_hci_write_link_policy_settings(addr, settings, nullptr);
}

// CM_REGISTER_ACL_IND_REQ (151, direct).
extern "C" void cm_register_acl_ind_req(CmData *cm) {
    // There is one such queue; a new registration replaces the former, and CM_NO_QUEUE turns the
    // indications off.
    cm->dmVar.acl_ind_queue = static_cast<const CM_REGISTER_ACL_IND_REQ_T *>(cm->currentMessage)->queue;
}

// CM_ACL_DETACH_REQ (152) and CM_ACL_DETACH_EXT_REQ (153), direct.
extern "C" void cm_acl_detach_req(CmData *cm) {
    const auto *req = static_cast<const CM_ACL_DETACH_REQ_T *>(cm->currentMessage);
    const uint32_t keep = req->type == CM_ACL_DETACH_EXT_REQ ? req->flags : 0;
    CmDmVar &d = cm->dmVar;
    // Only one requester can be remembered, so a second request is refused until the running one
    // is confirmed.
    if (d.detach_requester != CM_NO_QUEUE) {
        send_detach_cfm(req->queue, CM_RESULT_NOT_POSSIBLE);
        return;
    }
    // The all-zero address asks for every link.
    const bool all = cmnBdAddrIsZero(&req->bd_addr);
    bool marked = false;
    for (CmAclEntry &e : cm->aclVar) {
        if (cmnBdAddrIsZero(&e.bd_addr)) continue;
        if (!all && !cmnBdAddrEq(&e.bd_addr, &req->bd_addr)) continue;
        if (kept_alive(cm, e.bd_addr, keep)) continue;
        e.detach_requested = 1;
        marked = true;
    }
    // Answered at once, since no detach is started whose close could bring the confirmation.
    if (!marked) {
        send_detach_cfm(req->queue, CM_RESULT_NOTHING_TO_DO);
        return;
    }
    d.detach_requester = req->queue;
    detach_next(cm);
}
