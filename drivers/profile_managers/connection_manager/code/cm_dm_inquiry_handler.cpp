// Connection manager: inquiry, its results and the parameter cache they fill.
#include <android/log.h>
#include <string.h>

#include "cm_dm_side.h"
#include "cm_param_cache.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "hci_event.h"

namespace {

// Runs device inquiry as two coupled state machines: inquiryAppState holds what the user wants,
// inquiryDmState what the controller is doing. Requests and cancels move the first and start or
// stop the second, while the events in cm_inquiry_dm_rows report back and decide whether to
// repeat, restart or go idle. Found devices go into the parameter cache and, while the user still
// wants them, up to inquiry_queue. The cache's reset is armed when inquiry stops and called off
// when it starts.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_inquiry_handler";

void send_inquiry_cfm(uint16_t queue, uint8_t result) {
    auto *cfm = static_cast<CM_RESULT_CFM_T *>(cmUpAlloc(CM_INQUIRY_CFM, sizeof(CM_RESULT_CFM_T)));
    cfm->result = result;
    cmSendUp(queue, cfm);
}

// Significant part of a received extended inquiry response: the fields up to
// a zero length or to one that would pass the end.
uint8_t eir_significant(const uint8_t *data) {
    // A field is a length byte n followed by n bytes, so a step is 1 + n. Data with length 2 at
    // offset 0, length 3 at offset 3 and 0 at offset 7 gives 7; a leading zero gives 0.
    uint32_t at = 0;
    while (at < DM_EIR_MAX) {
        const uint8_t n = data[at];
        if (n == 0 || at + 1u + n > DM_EIR_MAX) break;
        at += 1u + n;
    }
    return (uint8_t)at;
}

void take_response(CmData *cm, const BdAddr &addr, uint8_t rep_mode, uint16_t clock_offset, uint32_t cod,
                   int8_t rssi, const uint8_t *eir) {
    cm_param_cache_store(&cm->dmVar, &addr, clock_offset, 0, rep_mode);
    // The cache takes the response in any state, but the user hears of it only while inquiring, so
    // late results after a cancel stop here.
    if (cm->dmVar.inquiryAppState != CM_INQUIRY_APP_STATE_INQUIRING) return;
    auto *ind = static_cast<CM_INQUIRY_RESULT_IND_T *>(cmUpAlloc(CM_INQUIRY_RESULT_IND, sizeof(CM_INQUIRY_RESULT_IND_T)));
    ind->bd_addr = addr;
    ind->class_of_device = cod;
    ind->rssi = (uint8_t)rssi;
    const uint8_t n = eir != nullptr ? eir_significant(eir) : 0;
    if (n != 0) {
        ind->eir = static_cast<uint8_t *>(sched_alloc(n));
        memcpy(ind->eir, eir, n);
        ind->eir_length = n;
    }
    cmSendUp(cm->dmVar.inquiry_queue, ind);
}

// 0x0421: the cancel answered.
void inquiry_cancel_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const uint8_t status = static_cast<const uint8_t *>(cm->currentMessage)[4];
    if (d.inquiryDmState != CM_INQUIRY_DM_STATE_CANCELLING) return cm_dm_drop_unasked("inquiry cancel", 0x0421);
    // A controller that keeps refusing the cancel must not hold the DM side for ever.
    if (status != 0 && ++d.inquiry_cancel_retries <= CM_SCAN_RETRIES) {
        dm_hci_inquiry_cancel(nullptr);
        return;
    }
    CM_SET_STATE(kModule, d.inquiryDmState, CM_INQUIRY_DM_STATE_IDLE);
    // A request that came in during the cancel was left as RESTARTING with its queue and iac
    // stored, so it can start now.
    if (d.inquiryAppState == CM_INQUIRY_APP_STATE_RESTARTING) {
        cm_inquiry_start(cm);
        return;
    }
    cm_param_cache_arm_reset(&d);
}

// 0x0424 and 0x7816: three responses of 20 bytes a block.
void inquiry_result_ind(CmData *cm) {
    const auto *ind = static_cast<const DM_HCI_INQUIRY_RESULT_IND_T *>(cm->currentMessage);
    const bool with_rssi = ind->type == DM_HCI_INQUIRY_RESULT_WITH_RSSI_IND;
    const uint32_t max = DM_INQUIRY_BLOCKS * HCI_INQUIRY_PER_BLOCK;
    // The count comes from the event, so it is capped at what the block pointers can hold.
    const uint32_t n = ind->num_responses <= max ? ind->num_responses : max;
    for (uint32_t i = 0; i < n; i++) {
        // With three entries a block, response 4 is entry 1 of block 1.
        const auto *block = reinterpret_cast<const HCI_INQUIRY_ENTRY_T *>(ind->result[i / HCI_INQUIRY_PER_BLOCK]);
        if (block == nullptr) continue;
        const HCI_INQUIRY_ENTRY_T &e = block[i % HCI_INQUIRY_PER_BLOCK];
        // An event without RSSI reports -128 in its place.
        take_response(cm, e.bd_addr, e.page_scan_repetition_mode, e.clock_offset, e.dev_class,
                      with_rssi ? (int8_t)e.mode[1] : (int8_t)-128, nullptr);
    }
}

// 0x7844: one extended inquiry result, its response in 32-byte blocks.
void extended_inquiry_result_ind(CmData *cm) {
    const auto *ind = static_cast<const DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T *>(cm->currentMessage);
    // Starts zeroed, so an absent block reads as zeros and a length byte taken from it ends the
    // walk in eir_significant.
    uint8_t eir[DM_EIR_MAX] = {};
    for (uint32_t i = 0; i < DM_EIR_BLOCKS; i++) {
        if (ind->eir_data_part[i] == nullptr) continue;
        const uint32_t at = i * DM_EIR_BLOCK_BYTES;
        // The copy is cut short where a full block would run past the end of eir.
        memcpy(eir + at, ind->eir_data_part[i], DM_EIR_MAX - at < DM_EIR_BLOCK_BYTES ? DM_EIR_MAX - at : DM_EIR_BLOCK_BYTES);
    }
    take_response(cm, ind->bd_addr, ind->page_scan_repetition_mode, ind->clock_offset, ind->dev_class, ind->rssi, eir);
}

// 0x0425: inquiry complete.
void inquiry_complete(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const uint8_t status = static_cast<const uint8_t *>(cm->currentMessage)[4];
    if (d.inquiryDmState != CM_INQUIRY_DM_STATE_INQUIRING) return cm_dm_drop_unasked("inquiry complete", 0x0425);
    const bool wanted = d.inquiryAppState != CM_INQUIRY_APP_STATE_IDLE;
    if (status == 0 && wanted) {
        cm_inquiry_start(cm);  // repeats until cancelled
        return;
    }
    cm_param_cache_arm_reset(&d);
    CM_SET_STATE(kModule, d.inquiryDmState, CM_INQUIRY_DM_STATE_IDLE);
    // From here on the inquiry failed while the user still wants it. With the application gate
    // free it is reported as cancelled; with the gate busy it is kept as RESTARTING for
    // cmInquiryRestartIfPending.
    if (status == 0 || !wanted) return;
    if (!cm->appGate.busy) {
        CM_SET_STATE(kModule, d.inquiryAppState, CM_INQUIRY_APP_STATE_IDLE);
        send_inquiry_cfm(d.inquiry_queue, CM_RESULT_INQUIRY_CANCELLED);
    } else {
        CM_SET_STATE(kModule, d.inquiryAppState, CM_INQUIRY_APP_STATE_RESTARTING);
    }
}

}  // namespace

// inquiry_iac must be stored before the call. Both states are set before the command goes out,
// because results and the completion are checked against them.
extern "C" void cm_inquiry_start(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    cm_param_cache_stop_reset(&d);
    CM_SET_STATE(kModule, d.inquiryAppState, CM_INQUIRY_APP_STATE_INQUIRING);
    CM_SET_STATE(kModule, d.inquiryDmState, CM_INQUIRY_DM_STATE_INQUIRING);
    dm_hci_inquiry(d.inquiry_iac, CM_INQUIRY_LENGTH, 0, nullptr);
}

extern "C" void cmInquiryRestartIfPending(CmData *cm) {
    // Covers a request deferred during startup and an inquiry that failed while the gate was busy.
    // While the DM side is still cancelling, inquiry_cancel_cfm does the start instead.
    if (cm->dmVar.inquiryAppState == CM_INQUIRY_APP_STATE_RESTARTING &&
        cm->dmVar.inquiryDmState == CM_INQUIRY_DM_STATE_IDLE) {
        cm_inquiry_start(cm);
    }
}

// CM_INQUIRY_REQ (113, direct).
extern "C" void cm_inquiry_req(CmData *cm) {
    const auto *req = static_cast<const CM_INQUIRY_REQ_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    // One user at a time: the refusal goes to the asker's queue and leaves the current user's
    // queue and iac untouched.
    if (d.inquiryAppState != CM_INQUIRY_APP_STATE_IDLE) {
        send_inquiry_cfm(req->queue, CM_RESULT_NOT_POSSIBLE);
        return;
    }
    d.inquiry_queue = req->queue;
    d.inquiry_iac = req->iac;
    if (cm->globalState == CM_GLOBAL_STARTUP_S || d.inquiryDmState == CM_INQUIRY_DM_STATE_CANCELLING) {
        CM_SET_STATE(kModule, d.inquiryAppState, CM_INQUIRY_APP_STATE_RESTARTING);
        return;
    }
    cm_inquiry_start(cm);
}

// CM_CANCEL_INQUIRY_REQ (114, direct).
extern "C" void cm_cancel_inquiry_req(CmData *cm) {
    const auto *req = static_cast<const CM_QUEUE_ONLY_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    // Only the queue that asked for the inquiry can stop it.
    if (d.inquiryAppState == CM_INQUIRY_APP_STATE_IDLE || req->queue != d.inquiry_queue) {
        return cm_dm_drop_unasked("inquiry cancel request", CM_CANCEL_INQUIRY_REQ);
    }
    CM_SET_STATE(kModule, d.inquiryAppState, CM_INQUIRY_APP_STATE_IDLE);
    // A request still waiting as RESTARTING has no inquiry of its own running, so clearing the
    // application state is enough.
    if (d.inquiryDmState == CM_INQUIRY_DM_STATE_INQUIRING) {
        CM_SET_STATE(kModule, d.inquiryDmState, CM_INQUIRY_DM_STATE_CANCELLING);
        d.inquiry_cancel_retries = 0;
        dm_hci_inquiry_cancel(nullptr);
    }
}

extern "C" const CmHandlerRow cm_inquiry_dm_rows[] = {
    {0x0421, inquiry_cancel_cfm},
    {0x0424, inquiry_result_ind},
    {0x0425, inquiry_complete},
    {0x7816, inquiry_result_ind},
    {0x7844, extended_inquiry_result_ind},
};
extern "C" const uint32_t cm_inquiry_dm_row_count = sizeof cm_inquiry_dm_rows / sizeof cm_inquiry_dm_rows[0];
