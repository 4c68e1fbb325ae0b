// Connection manager: the device manager's upstream primitives that the DM
// side handles itself, those it passes on to the security controller, and
// the rows that hand them to the dispatch of the task.
#include <android/log.h>
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_sdc.h"
#include "cm_link_events.h"
#include "cm_link_requests.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "sdp_lib.h"

namespace {

// Turns the device manager's upstream messages into CM confirms, link-record updates, subscriber
// events or messages for the security controller. The dispatch picks a handler by message type
// from kRows, and the handler lays a matching record over cm->currentMessage. The DM gate ties
// many answers to their requests: an answer counts while the expected request type holds the gate,
// the confirm goes to dmVar.requester_queue, and the gate is released last. Unsolicited link
// events skip the gate and look up the ACL entry by address instead. The functions at the end join
// this table with those of the neighbouring handlers.
constexpr const char *kTag = "trelk";

// Upstream records as the device manager lays them out ({type, queue}, then
// the fields of the answer's format, naturally aligned).
struct UpStatus {  // "b", "bb"
    uint16_t type, queue;
    uint8_t status;
    uint8_t value;
};
struct UpStatusAddr {  // "bA"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
};
struct UpStatusAddrU16 {  // "bAw"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
    uint16_t value;
};
struct UpStatusU32 {  // "bt"
    uint16_t type, queue;
    uint8_t status;
    // Natural alignment puts this at byte 8: type and queue take bytes 0 to 3, status byte 4, then
    // three bytes of padding. Packing the struct would shift the value.
    uint32_t value;
};
struct UpRemoteVersion {  // "bAbww"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t lmp_subversion;
};
struct UpModeChange {  // "bAbw"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t mode;
    uint16_t interval;
};
struct UpQos {  // "bAbbllll"
    uint16_t type, queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t flags;
    uint8_t service_type;
    uint32_t token_rate, peak_bandwidth, latency, delay_variation;
};
struct UpAddrU8U8 {  // 0x2C1B {success, encrypted}; 0x2C1C {encrypted}
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t a, b;
};
struct UpAddrU16 {  // "Aw"
    uint16_t type, queue;
    BdAddr bd_addr;
    uint16_t value;
};

// Lays T over the current message without checking type or size. The row that leads to a handler
// is what makes the cast right, so list a handler only under types that have its layout.
template <typename T>
const T *up(const CmData *cm) {
    return static_cast<const T *>(cm->currentMessage);
}

template <typename T>
T *answer(uint16_t type) {
    return static_cast<T *>(cmUpAlloc(type, sizeof(T)));
}

// The answers carry no reference to their request, so the type holding the gate decides. With a
// free gate the holder reads as 0xFFFF, which matches none of the request types passed here; the
// answer is then logged and dropped, and the gate stays as it was.
bool held_by(const CmData *cm, uint16_t type, const char *who, uint16_t up_type) {
    if (cm_dm_gate_holder(cm) == type) return true;
    cm_dm_drop_unasked(who, up_type);
    return false;
}

void remote_version_cfm(CmData *cm) {
    if (!held_by(cm, CM_READ_REMOTE_VERSION_REQ, "remote version", 0x042B)) return;
    const auto *in = up<UpRemoteVersion>(cm);
    auto *cfm = answer<CM_READ_REMOTE_VERSION_CFM_T>(CM_READ_REMOTE_VERSION_CFM);
    // Status 2 gets a result of its own before the general folding. The remaining fields are
    // copied whatever the status, so the receiver has to look at result first.
    cfm->result = in->status == 2 ? CM_RESULT_NOTHING_TO_DO : CmFoldHciStatus(in->status);
    cfm->bd_addr = in->bd_addr;
    cfm->lmp_version = in->lmp_version;
    cfm->manufacturer = in->manufacturer;
    cfm->lmp_subversion = in->lmp_subversion;
    cmSendUp(cm->dmVar.requester_queue, cfm);
    // Released after the confirm is sent, because requester_queue belongs to the request that
    // holds the gate.
    cmReleaseDmGate();
}

void read_scan_enable_cfm(CmData *cm) {
    if (!held_by(cm, CM_READ_SCAN_ENABLE_REQ, "read scan enable", 0x0C50)) return;
    auto *cfm = answer<CM_READ_SCAN_ENABLE_CFM_T>(CM_READ_SCAN_ENABLE_CFM);
    cfm->result = CmFoldHciStatus(up<UpStatus>(cm)->status);
    cfm->scan_enable = up<UpStatus>(cm)->value;
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cmReleaseDmGate();
}

void read_cod_cfm(CmData *cm) {
    if (!held_by(cm, CM_READ_COD_REQ, "read class of device", 0x0C58)) return;
    const auto *in = up<UpStatusU32>(cm);
    auto *cfm = answer<CM_READ_COD_CFM_T>(CM_READ_COD_CFM);
    cfm->result = CmFoldHciStatus(in->status);
    // A failed read reports class 0 rather than whatever the record holds in that field.
    cfm->class_of_device = in->status == 0 ? in->value : 0;
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cmReleaseDmGate();
}

void local_addr_cfm(CmData *cm) {
    if (!held_by(cm, CM_READ_LOCAL_BD_ADDR_REQ, "local address", 0x100E)) return;
    const auto *in = up<UpStatusAddr>(cm);
    auto *cfm = answer<CM_ADDR_CFM_T>(CM_READ_LOCAL_BD_ADDR_CFM);
    if (in->status == 0) cfm->bd_addr = in->bd_addr;
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cmReleaseDmGate();
}

void failed_contact_cfm(CmData *cm) {
    if (!held_by(cm, CM_READ_FAILED_CONTACT_COUNTER_REQ, "failed contact counter", 0x1407)) return;
    const auto *in = up<UpStatusAddrU16>(cm);
    auto *cfm = answer<CM_READ_FAILED_CONTACT_COUNTER_CFM_T>(CM_READ_FAILED_CONTACT_COUNTER_CFM);
    cfm->result = CmFoldHciStatus(in->status);
    cfm->bd_addr = in->bd_addr;
    cfm->counter = in->value;
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cmReleaseDmGate();
}

void read_iac_cfm(CmData *cm) {
    if (!held_by(cm, CM_READ_IAC_REQ, "current access codes", 0x0C68)) return;
    const auto *in = up<DM_HCI_READ_CURRENT_IAC_LAP_CFM_T>(cm);
    auto *cfm = answer<CM_READ_IAC_CFM_T>(CM_READ_IAC_CFM);
    const uint32_t max = DM_IAC_BLOCKS * DM_IAC_PER_BLOCK;
    // The count comes from the message, so it is capped at the slots that the block pointers can
    // address; a larger one would index past iac_lap.
    const uint32_t n = in->num_current_iac <= max ? in->num_current_iac : max;
    if (in->status != 0) {
        cfm->result = CmFoldIacStatus(in->status);
    } else if (n == 0) {
        // Success without a single code leaves nothing to report, so it is answered as an error.
        cfm->result = CM_RESULT_OTHER_ERROR;
    } else {
        cfm->iac = CM_GIAC;
        // Finds the first code that is not CM_GIAC and stops there through the loop condition; if
        // there is none, CM_GIAC stands. The index splits into block and slot: with 4 codes to a
        // block, i = 5 would be slot 1 of block 1. Null blocks are skipped.
        for (uint32_t i = 0; i < n && cfm->iac == CM_GIAC; i++) {
            const uint32_t *block = in->iac_lap[i / DM_IAC_PER_BLOCK];
            if (block != nullptr && block[i % DM_IAC_PER_BLOCK] != CM_GIAC) cfm->iac = block[i % DM_IAC_PER_BLOCK];
        }
    }
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cmReleaseDmGate();
}

void qos_violation(CmData *cm) {
    const auto *in = up<UpQos>(cm);
    // Asks for a new QoS set-up when the reported latency is 8749 or less; 8750 and above are left
    // alone, as is a report with a nonzero status.
    if (in->status == 0 && in->latency <= 8749) dm_hci_qos_setup(&in->bd_addr, 0, 1, 0, 0, 25000, 25000, nullptr);
}

void mode_change_event(CmData *cm) {
    const auto *ev = up<UpModeChange>(cm);
    CmAclEntry *e = cm_acl_find(cm, &ev->bd_addr);
    if (e == nullptr) return cm_dm_drop_unasked("mode change of no link", 0x080F);
    // A failed change keeps the stored mode and interval, but both calls below still pass the
    // status on. The entry is updated first, so code that looks it up during those calls finds the
    // new mode.
    if (ev->status == 0) {
        e->mode = ev->mode;
        e->sniff_interval = ev->interval;
    }
    cm_dm_mode_changed(cm, &ev->bd_addr, ev->status, ev->mode, ev->interval);
    cm_link_event_mode(cm->subscribers, &ev->bd_addr, ev->status, ev->mode, ev->interval);
}

void superv_timeout_event(CmData *cm) {
    const auto *in = up<UpAddrU16>(cm);
    CmAclEntry *e = cm_acl_find(cm, &in->bd_addr);
    if (e == nullptr) return cm_dm_drop_unasked("supervision timeout of no link", 0x7848);
    e->link_superv_timeout = in->value;
    cm_link_event_superv(cm->subscribers, &in->bd_addr, in->value);
}

void acl_opened(CmData *cm) { cm_dm_acl_opened(cm, up<DM_ACL_OPENED_IND_T>(cm)); }

void acl_closed(CmData *cm) { cm_dm_acl_closed(cm, up<DM_ACL_CLOSED_IND_T>(cm)); }

void acl_opened_status(CmData *cm) {
    const auto *ind = up<DM_ACL_OPENED_IND_T>(cm);
    // Success takes the same path as 0x280D. A failure must not reach cm_dm_acl_opened, so a
    // remote name request is told instead and the subscribers get the status. In both cases ind is
    // read before the message is forwarded.
    if (ind->status == 0) {
        cm_dm_acl_opened(cm, ind);
    } else {
        cm_dm_remote_name_link_failed(cm, &ind->bd_addr);
        cm_link_event_acl_connect(cm->subscribers, &ind->bd_addr, ind->status, ind->incoming, ind->class_of_device);
    }
    cmForwardToSc(cm);
}

void acl_closed_status(CmData *cm) {
    cm_dm_acl_closed(cm, up<DM_ACL_CLOSED_IND_T>(cm));
    cmForwardToSc(cm);
}

// The search close that asked for the ACL it keeps open goes on: the
// confirm is finished here and the DM gate released once.
// The DM gate is given back only while the ACL open still holds it: the
// open usually released it when it was sent, and a second release would
// free the gate of whatever request holds it now.
bool keep_acl_close_done(CmData *cm, const DM_ACL_OPEN_CFM_T *cfm) {
    if (!cmSdcKeepAclDone(cm, &cfm->bd_addr, cfm->success)) return false;
    // The holder type means something only while gate_busy is set, so both are tested.
    if (cm->dmVar.gate_busy && cm->dmVar.gate_holder_type == CM_SM_BONDING_REQ) cmReleaseDmGate();
    return true;
}

// 0x280C: the DM confirms an ACL open. The open of a keep-ACL search close
// was asked with the CM's own queue as requester: posting the confirm there
// would bring it straight back here, for ever.
void acl_open_cfm(CmData *cm) {
    const auto *cfm = up<DM_ACL_OPEN_CFM_T>(cm);
    CmDmVar &d = cm->dmVar;
    // Done before the confirm is routed, and for failure as well as success, so the open also ends
    // when the confirm is consumed or dropped below. A confirm for another address leaves a
    // running open and its cancel flag untouched.
    if (d.state == scConnect_s && cmnBdAddrEq(&d.op_addr, &cfm->bd_addr)) {
        d.state = scNull_s;
        cm->dm_cancel_flag = 0;
    }
    if (keep_acl_close_done(cm, cfm)) return;
    const uint16_t to = d.requester_queue;
    if (to == CM_QUEUE || to == CM_NO_QUEUE) return cm_dm_drop_unasked("ACL open confirm", 0x280C);
    // The message itself is taken over and posted on, not a copy, so it must not be used here
    // afterwards.
    sched_post(to, DM_PRIM, cmKeepCurrentMessage(cm));
}

void write_eir_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const uint8_t status = up<UpStatus>(cm)->status;
    const uint16_t to = d.eir_requester;
    // This confirm is matched by its own requester field and not by the gate holder, because the
    // CM's own writes, marked with CM_QUEUE, come through here too.
    if (to == CM_NO_QUEUE) return cm_dm_drop_unasked("extended inquiry response", 0x7843);
    // Cleared before anything is sent, so a second confirm for the same write finds no requester
    // and is dropped.
    d.eir_requester = CM_NO_QUEUE;
    if (to != CM_QUEUE) {
        auto *cfm = answer<CM_RESULT_CFM_T>(CM_SET_EIR_DATA_CFM);
        // Status 0 gives 0, 0x11 gives 35, 0x12 and 0x36 give 62, and the rest give 31; a status
        // of 0x0C, for example, ends as 31.
        cfm->result = status == 0 ? 0 : status == 0x11 ? 35 : (status == 0x12 || status == 0x36) ? 62 : 31;
        cmSendUp(to, cfm);
    }
    // In startup this write is one step of a chain: the next step is started and the gate is not
    // released here.
    if (cm->globalState == CM_GLOBAL_STARTUP_S) {
        cmStartupWriteInquiryScanActivity(cm);
        return;
    }
    cmReleaseDmGate();
}

void to_sc(CmData *cm) { cmForwardToSc(cm); }

// Passed on to the security controller and the DM gate given back, when the
// gate is held by a request of the security range.
void to_sc_release(CmData *cm) {
    // The holder is noted before forwarding, so a change of the gate during that call does not
    // alter the decision. 0xFFFF stands for a free gate, and then there is nothing to release.
    const uint16_t holder = cm_dm_gate_holder(cm);
    cmForwardToSc(cm);
    if (holder != 0xFFFF) cmReleaseDmGate();
}

void auto_flush_cfm(CmData *cm) {
    // No confirm goes up for this write; its answer only frees the gate.
    if (held_by(cm, CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ, "auto flush timeout", 0x0C5D)) cmReleaseDmGate();
}

void delete_key_cfm(CmData *cm) {
    // Unlike the plain forwarding handlers, an answer that nobody asked for stops here and does
    // not reach the security controller.
    if (!held_by(cm, CM_DELETE_STORED_LINK_KEY_REQ, "delete stored link key", 0x0C49)) return;
    cmForwardToSc(cm);
    cmReleaseDmGate();
}

// 0x2C1B encrypt confirm and 0x2C1C encryption change: the link's
// encryption mode, then on to the security controller.
void encryption_changed(CmData *cm) {
    const auto *in = up<UpAddrU8U8>(cm);
    CmAclEntry *e = cm_acl_find(cm, &in->bd_addr);
    const bool confirm = in->type == 0x2C1B;
    // For 0x2C1B, a is the success flag and b the mode, so {0, 1} changes nothing and {1, 1}
    // stores 1. For 0x2C1C the mode is in a and is always taken. Without an entry the message is
    // still forwarded.
    if (e != nullptr && (!confirm || in->a != 0)) {
        e->encryption_mode = confirm ? in->b : in->a;
        e->encrypted = e->encryption_mode;
    }
    cmForwardToSc(cm);
}

void ssp_repair_marker(CmData *cm) {
    // Set before forwarding, so that code run by that call already sees the flag.
    cm->ssp_repair_pending = 1;
    cmForwardToSc(cm);
}

// The type alone selects the handler, and the handler fixes the record laid over the message, so
// moving a type to another handler changes how its bytes are read. Types 0x2C1B and 0x2C1C can
// share one because it looks at the type again.
constexpr CmHandlerRow kRows[] = {
    {0x042B, remote_version_cfm},
    {0x080F, mode_change_event},
    {0x0810, qos_violation},
    {0x0C49, delete_key_cfm},
    {0x0C50, read_scan_enable_cfm},
    {0x0C58, read_cod_cfm},
    {0x0C5D, auto_flush_cfm},
    {0x0C68, read_iac_cfm},
    {0x100E, local_addr_cfm},
    {0x1407, failed_contact_cfm},
    {0x280C, acl_open_cfm},
    {0x280D, acl_opened},
    {0x280E, acl_closed},
    {0x2C13, to_sc_release}, {0x2C14, to_sc_release}, {0x2C15, to_sc_release},
    {0x2C16, to_sc}, {0x2C17, to_sc}, {0x2C18, to_sc}, {0x2C19, to_sc},
    {0x2C1A, to_sc_release}, {0x2C1B, encryption_changed}, {0x2C1C, encryption_changed}, {0x2C1D, to_sc},
    {0x2C1E, to_sc_release}, {0x2C1F, to_sc_release}, {0x2C20, to_sc_release},
    {0x2C21, to_sc}, {0x2C22, to_sc}, {0x2C23, to_sc}, {0x2C24, to_sc}, {0x2C25, to_sc},
    {0x2C26, to_sc}, {0x2C27, to_sc}, {0x2C28, to_sc}, {0x2C29, to_sc_release},
    {0x2C2A, to_sc_release}, {0x2C2B, ssp_repair_marker},
    {0x3004, acl_opened_status},
    {0x3005, acl_closed_status},
    {0x7800, to_sc},
    {0x7843, write_eir_cfm},
    {0x7848, superv_timeout_event},
    {0x784A, to_sc},
};

}  // namespace

// Copies the lists one after another and stops at room without reporting it: with counts 3 and 4
// and room 5, the second list loses its last two rows. The array has to hold the sum of the
// counts, and it must outlive the result, which points into it.
extern "C" CmHandlerRows cmGatherRows(const CmHandlerRow *const *lists, const uint32_t *counts, uint32_t n,
                                      CmHandlerRow *into, uint32_t room) {
    uint32_t used = 0;
    for (uint32_t l = 0; l < n; l++) {
        for (uint32_t i = 0; i < counts[l] && used < room; i++) into[used++] = lists[l][i];
    }
    return CmHandlerRows{into, used};
}

extern "C" void cm_dm_drop_unasked(const char *who, uint16_t type) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: 0x%04X answers nothing, dropped", who, type);
}

extern "C" uint16_t cm_dm_gate_holder(const CmData *cm) {
    // The type field is not trusted on its own, since it says nothing about a gate that is no
    // longer busy.
    return cm->dmVar.gate_busy ? cm->dmVar.gate_holder_type : 0xFFFF;
}

bool cm_save_queue_remove(SaveQueueChunk **queue, const std::function<bool(const void *)> &matches) {
    SaveQueueChunk *kept = nullptr;
    bool removed = false;
    uint16_t event_class = 0;
    void *msg = nullptr;
    // Empties the queue and saves the messages again in the order they come out, leaving out the
    // first match. From A, B, B with a test for B, A and the second B remain.
    while (cmnRestoreMessage(queue, &event_class, &msg)) {
        // The class is checked before the callback runs, so matches may treat the message as a CM
        // request. After the first hit it is not called again.
        if (!removed && event_class == CM_PRIM && matches(msg)) {
            removed = true;
            cmFreeMessage(event_class, msg);
            continue;
        }
        cmnSaveMessage(&kept, event_class, msg);
    }
    *queue = kept;
    return removed;
}

// Hands the request to the task's own queue, so it is handled in a later turn and not inside the
// caller. The caller gives up the message.
extern "C" void cm_post_self(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

extern "C" CmHandlerRows cmDmSideDmUpRows(void) {
    // Static because the returned rows point into it; each call fills it again with the same
    // lists. Its 128 places must cover all five counts together, and a new list needs its entry at
    // the same position in both arrays and a higher number in the call.
    static CmHandlerRow rows[128];
    const CmHandlerRow *lists[] = {kRows, cm_inquiry_dm_rows, cm_cache_params_dm_rows, cm_connectable_dm_rows,
                                   cm_requests_dm_rows};
    const uint32_t counts[] = {sizeof kRows / sizeof kRows[0], cm_inquiry_dm_row_count, cm_cache_params_dm_row_count,
                               cm_connectable_dm_row_count, cm_requests_dm_row_count};
    return cmGatherRows(lists, counts, 5, rows, 128);
}

extern "C" CmHandlerRows cmDmSideRequestRows(void) {
    // A single list needs no gathering, so its own table is returned directly.
    return CmHandlerRows{cm_requests_rows, cm_requests_row_count};
}

extern "C" CmHandlerRows cmBnepRequestRows(void) {
    // Static for the same reason as the upstream table; here 16 places must hold the connect and
    // disconnect rows together.
    static CmHandlerRow rows[16];
    const CmHandlerRow *lists[] = {cm_bnep_connect_rows, cm_bnep_disconnect_rows};
    const uint32_t counts[] = {cm_bnep_connect_row_count, cm_bnep_disconnect_row_count};
    return cmGatherRows(lists, counts, 2, rows, 16);
}

extern "C" CmHandlerRows cmBnepDmUpRows(void) { return CmHandlerRows{nullptr, 0}; }
