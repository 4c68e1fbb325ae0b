// Connection manager: the plain device-manager requests, the local name,
// the extended inquiry response, event filters and device-under-test mode,
// and the request rows of the DM side.
#include <android/log.h>
#include <string.h>

#include "cm_dm_eir.h"
#include "cm_dm_side.h"
#include "cm_rfc.h"
#include "cm_link_events.h"
#include "cm_link_requests.h"
#include "dm_lib.h"
#include "dm_prim.h"

namespace {

// The capacity query of the controller's filter table (vendor variable
// 0x7003, value 244).
constexpr uint8_t kFilterCapacityQuery[18] = {0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x03, 0x70, 0x00,
                                              0x00, 0xF4, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

// Builds the response into a local block; the FEC choice is derived from the length it came to.
// The EIR state must exist, so both callers test dmVar.eir for null first.
void eir_write(CmData *cm, uint16_t requester) {
    uint8_t block[CM_EIR_BYTES];
    const uint16_t n = cm_eir_build(cm->dmVar.eir, block);
    cm->dmVar.eir_requester = requester;
    dm_hci_write_extended_inquiry_response(cm_eir_fec_required(n), n, block, nullptr);
}

void send_result(uint16_t queue, uint16_t type, uint8_t result) {
    auto *cfm = static_cast<CM_RESULT_CFM_T *>(cmUpAlloc(type, sizeof(CM_RESULT_CFM_T)));
    cfm->result = result;
    cmSendUp(queue, cfm);
}

// Ends a filter request and lets the next DM request run. It works from the values
// event_filter_req saved, because the current message may by then be a different one.
void filter_answer(CmData *cm, uint8_t result) {
    CmDmVar &d = cm->dmVar;
    const uint16_t req = d.filter_request_type;
    // The confirm type is found by offset, so the filter requests and their confirms must be
    // numbered in the same order: a request one above CM_SET_EVENT_FILTER_BDADDR_REQ is answered
    // one above CM_SET_EVENT_FILTER_BDADDR_CFM.
    send_result(d.requester_queue, (uint16_t)(CM_SET_EVENT_FILTER_BDADDR_CFM + (req - CM_SET_EVENT_FILTER_BDADDR_REQ)),
                result);
    d.filter_request_type = 0;
    cmReleaseDmGate();
}

// Byte 0 of an entry is the filter type, byte 1 the condition type, and the condition follows. The
// whole condition array is compared, so bytes that a condition type leaves unused must agree too.
bool filter_entry_matches(const CmDmVar &d, const uint8_t *entry) {
    return entry[0] == d.filter_type && entry[1] == d.filter_condition_type &&
           memcmp(entry + 2, d.filter_condition, sizeof d.filter_condition) == 0;
}

// The rebuild is posted as a request rather than written here, so it waits its turn at the DM
// gate. CM_QUEUE as requester is what makes set_eir_data_req treat it as the CM's own.
void post_eir_rebuild() {
    auto *req = static_cast<CM_SET_EIR_DATA_REQ_T *>(sched_zalloc(sizeof(CM_SET_EIR_DATA_REQ_T)));
    req->type = CM_SET_EIR_DATA_REQ;
    req->queue = CM_QUEUE;
    cm_post_self(req);
}

// The plain requests: the requester is remembered and one DM request sent;
// the answer comes through the DM upstream rows.
void plain_req(CmData *cm) {
    const auto *req = static_cast<const CM_QUEUE_ADDR_T *>(cm->currentMessage);
    cm->dmVar.requester_queue = req->queue;
    // Cases that return without cmReleaseDmGate keep the gate until the DM's answer is handled, so
    // requester_queue is not overwritten by the next plain request.
    switch (req->type) {
    case CM_DELETE_STORED_LINK_KEY_REQ: {
        const auto *r = static_cast<const CM_DELETE_STORED_LINK_KEY_REQ_T *>(cm->currentMessage);
        dm_hci_delete_stored_link_key(&r->bd_addr, r->flag, nullptr);
        return;
    }
    case CM_SM_REMOVE_DEVICE_REQ:
        dm_sm_remove_device(&req->bd_addr, nullptr);
        cmReleaseDmGate();
        return;
    case CM_READ_LOCAL_BD_ADDR_REQ: dm_hci_read_bd_addr(nullptr); return;
    case CM_READ_LOCAL_NAME_REQ: dm_hci_read_local_name(nullptr); return;
    case CM_READ_SCAN_ENABLE_REQ: dm_hci_read_scan_enable(nullptr); return;
    case CM_READ_COD_REQ: dm_hci_read_class_of_device(nullptr); return;
    case CM_READ_REMOTE_VERSION_REQ: dm_hci_read_remote_version_information(&req->bd_addr, nullptr); return;
    case CM_READ_IAC_REQ: dm_hci_read_current_iac_lap(nullptr); return;
    case CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ: {
        const auto *r = static_cast<const CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ_T *>(cm->currentMessage);
        dm_hci_write_auto_flush_timeout(&r->bd_addr, r->timeout, nullptr);
        return;
    }
    case CM_READ_FAILED_CONTACT_COUNTER_REQ: dm_hci_read_failed_contact_counter(&req->bd_addr, nullptr); return;
    default: cmReleaseDmGate(); return;
    }
}

// 0x0C4B: the local name. During start-up it names the extended inquiry
// response, whose write follows.
void local_name_cfm(CmData *cm) {
    const auto *ans = static_cast<const DM_HCI_READ_LOCAL_NAME_CFM_T *>(cm->currentMessage);
    // Zero-filled, so the name is terminated whatever is copied, and is empty when the read
    // failed.
    char name[CM_LOCAL_NAME_MAX + 1] = {};
    if (ans->status == 0) {
        uint32_t n = 0;
        bool ended = false;
        // The name ends at a zero byte, a null block or the length limit. For a five-character
        // name in a longer block, n reaches 5, byte 5 is zero, ended becomes true and block 1 is
        // not looked at.
        for (uint32_t i = 0; i < DM_NAME_BLOCKS && !ended && ans->name_part[i] != nullptr; i++) {
            for (uint32_t j = 0; j < DM_NAME_BLOCK_BYTES && n < CM_LOCAL_NAME_MAX; j++) {
                if (ans->name_part[i][j] == 0) {
                    ended = true;
                    break;
                }
                name[n++] = (char)ans->name_part[i][j];
            }
        }
    }
    // During start-up no gate holder is checked and no confirm sent; the name goes into the EIR
    // state and the write is made for CM_QUEUE.
    if (cm->globalState == CM_GLOBAL_STARTUP_S) {
        if (cm->dmVar.eir == nullptr) return cm_dm_drop_unasked("local name", 0x0C4B);
        cm_eir_set_name(cm->dmVar.eir, name);
        eir_write(cm, CM_QUEUE);
        return;
    }
    // Outside start-up an answer counts only while the matching request holds the gate; otherwise
    // requester_queue could belong to some other request.
    if (cm_dm_gate_holder(cm) != CM_READ_LOCAL_NAME_REQ) return cm_dm_drop_unasked("local name", 0x0C4B);
    auto *cfm = static_cast<CM_READ_LOCAL_NAME_CFM_T *>(cmUpAlloc(CM_READ_LOCAL_NAME_CFM, sizeof(CM_READ_LOCAL_NAME_CFM_T)));
    cmnStrNCpyZero(cfm->name, name, CM_LOCAL_NAME_MAX + 1);
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cmReleaseDmGate();
}

// CM_SET_EIR_DATA_REQ (69, DM gate); from the CM itself after a service
// record change, without an answer.
void set_eir_data_req(CmData *cm) {
    auto *req = static_cast<CM_SET_EIR_DATA_REQ_T *>(cm->currentMessage);
    // A request from the CM's own queue rebuilds from the state as it stands: it skips the
    // argument checks and gets no confirm.
    const bool own = req->queue == CM_QUEUE;
    uint8_t result = 0;
    // For outside requests a length of 238 passes and 239 is refused. Only the low two bits of
    // placement count, so 5 is taken as 1 while 3 and 7 are refused.
    if (cm->dmVar.eir == nullptr) {
        result = CM_RESULT_NOT_SUPPORTED;
    } else if (!own && (req->length >= 239 || (req->placement & 3u) == 3u)) {
        result = CM_RESULT_INVALID_EIR;
    }
    if (result != 0) {
        if (!own) send_result(req->queue, CM_SET_EIR_DATA_CFM, result);
        cmReleaseDmGate();
        return;
    }
    // The CM's own request is zeroed, so storing its data would replace the extra data an
    // application set earlier with nothing.
    if (!own) cm_eir_set_extra(cm->dmVar.eir, (uint8_t)(req->placement & 3u), req->length, req->data);
    eir_write(cm, req->queue);
}

// 45 to 48 (DM gate): event filters.
void event_filter_req(CmData *cm) {
    const auto *req = static_cast<const CM_SET_EVENT_FILTER_REQ_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    d.requester_queue = req->queue;
    d.filter_request_type = req->type;
    d.filter_type = req->filter_type;
    d.filter_condition_type = req->condition_type;
    memcpy(d.filter_condition, req->condition, sizeof d.filter_condition);
    if (req->type == CM_CLEAR_EVENT_FILTER_REQ) {
        if (req->filter_type > 2) {
            filter_answer(cm, CM_RESULT_INVALID_PARAMETER);
            return;
        }
        // 0 clears every filter; 1 and 2 let every device through again.
        d.filter_condition_type = 0;
        memset(d.filter_condition, 0, sizeof d.filter_condition);
        // For connection setup (type 2) the first condition byte is the auto-accept flag, and 1
        // means that connections are not accepted automatically. The call then carries type 2,
        // condition type 0 and the bytes 1, 0, 0 and so on.
        if (req->filter_type == 2) d.filter_condition[0] = 1;
    } else if (req->type == CM_SET_EVENT_FILTER_ALL_REQ) {
        d.filter_type = 1;
        d.filter_condition_type = 0;
    }
    // Without a table the capacity has to be known first. The pass-through request is posted, the
    // gate stays held, and cmEventFilterContinue later resumes from the saved fields.
    if (d.filter_table == nullptr) {
        auto *query = static_cast<uint8_t *>(sched_alloc(sizeof kFilterCapacityQuery));
        memcpy(query, kFilterCapacityQuery, sizeof kFilterCapacityQuery);
        cm_post_self(CmHciPassThroughReqBuild(CM_QUEUE, query));
        return;
    }
    cmEventFilterContinue(cm);
}

// CM_ENABLE_DUT_MODE_REQ (26, DM gate).
void enable_dut_mode_req(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    d.requester_queue = static_cast<const CM_QUEUE_ONLY_T *>(cm->currentMessage)->queue;
    d.device_under_test = 1;
    // The stage is set before the DM call so that event_filter_cfm takes the answer for a
    // test-mode step instead of looking for a filter request.
    d.dut_stage = CM_DUT_STAGE_FILTER;
    const uint8_t auto_accept[12] = {2};
    dm_hci_set_event_filter(2, 0, auto_accept, nullptr);
}

// 0x0C42: device-under-test steps, else the filter bookkeeping.
void event_filter_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const uint8_t status = static_cast<const uint8_t *>(cm->currentMessage)[4];
    // The test-mode case comes first because it sets no filter_request_type; the check further
    // down would drop its answer as unasked.
    if (d.device_under_test && d.dut_stage == CM_DUT_STAGE_FILTER) {
        if (status != 0) {
            cm_dut_answer(cm, CmFoldHciStatus(status), 1);
            return;
        }
        d.dut_stage = CM_DUT_STAGE_SCAN;
        // Scan enable 3 turns on both inquiry scan and page scan. Value and pending mark are
        // recorded before the write goes out.
        d.scan_enable_writing = 3;
        d.scan_enable_pending = 1;
        dm_hci_write_scan_enable(3, nullptr);
        return;
    }
    if (d.filter_request_type == 0) return cm_dm_drop_unasked("event filter", 0x0C42);
    cmEventFilterCompleteHandler(cm);
}

// 0x1808: device-under-test mode enabled.
void dut_cfm(CmData *cm) {
    if (cm->dmVar.dut_stage != CM_DUT_STAGE_ENABLE) return cm_dm_drop_unasked("test mode", 0x1808);
    cm_dut_answer(cm, CmFoldHciStatus(static_cast<const uint8_t *>(cm->currentMessage)[4]), 3);
}

}  // namespace

extern "C" void cmEirPrepare(CmData *cm) {
    if (cm->dmVar.eir == nullptr) cm->dmVar.eir = static_cast<CmEirState *>(sched_zalloc(sizeof(CmEirState)));
}

// The argument is ignored in favour of the global instance, which is tested for null, so a call
// without a connection manager does nothing.
extern "C" void cmEirRefresh(CmData *) {
    if (cmData != nullptr && cmData->dmVar.eir != nullptr) post_eir_rebuild();
}

extern "C" void cmSendReadyEvent(CmData *cm) { cm_link_event_ready(cm->subscribers); }

// This only collects the UUIDs. The rebuild is left to cmEirServiceRegistered, which is given the
// record's handle, so nothing is written to the controller from here.
extern "C" void cmEirServiceRecord(CmData *cm, const uint8_t *record, uint16_t length) {
    if (cm->dmVar.eir != nullptr) cm_eir_take_record_uuids(cm->dmVar.eir, record, length);
}

extern "C" void cmEirServiceRegistered(CmData *cm, uint32_t handle) {
    if (cm->dmVar.eir != nullptr && cm_eir_record_registered(cm->dmVar.eir, handle)) post_eir_rebuild();
}

extern "C" void cmEirServiceUnregistered(CmData *cm, uint32_t handle) {
    if (cm->dmVar.eir != nullptr && cm_eir_record_removed(cm->dmVar.eir, handle)) post_eir_rebuild();
}

// The table exists: the filter is sent unless already set or no room is left.
extern "C" void cmEventFilterContinue(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (d.filter_request_type != CM_CLEAR_EVENT_FILTER_REQ && d.filter_table != nullptr) {
        bool free_entry = false;
        // The scan goes on past a free entry, since a match may sit behind it. With entries free,
        // matching, used, i = 0 sets free_entry and i = 1 answers 0 without sending anything.
        for (uint32_t i = 0; i < d.filter_capacity; i++) {
            const uint8_t *entry = d.filter_table + i * CM_EVENT_FILTER_ENTRY_BYTES;
            if (entry[0] == 0) {
                free_entry = true;
            } else if (filter_entry_matches(d, entry)) {
                filter_answer(cm, 0);
                return;
            }
        }
        if (!free_entry) {
            filter_answer(cm, 33);
            return;
        }
    }
    dm_hci_set_event_filter(d.filter_type, d.filter_condition_type, d.filter_condition, nullptr);
}

// Ends the test-mode sequence at whichever step it stopped. The stage is cleared before the gate
// opens, so that a late answer is dropped.
extern "C" void cm_dut_answer(CmData *cm, uint8_t result, uint8_t step) {
    auto *cfm = static_cast<CM_ENABLE_DUT_MODE_CFM_T *>(cmUpAlloc(CM_ENABLE_DUT_MODE_CFM, sizeof(CM_ENABLE_DUT_MODE_CFM_T)));
    cfm->result = result;
    cfm->step = step;
    cmSendUp(cm->dmVar.requester_queue, cfm);
    cm->dmVar.dut_stage = CM_DUT_STAGE_NONE;
    cmReleaseDmGate();
}

// CM_CANCEL_CONNECT_ACCEPT_REQ (77, application gate): the RFCOMM record
// listening on the server channel stops listening.
static void cancel_connect_accept_req(CmData *cm) {
    const auto *req = static_cast<const CM_CANCEL_CONNECT_ACCEPT_REQ_T *>(cm->currentMessage);
    if (CmRfcConnection *r = cmRfcRecord(cm, cmRfcFindListening(cm, req->server_channel))) {
        // The record is made current for the steps that follow the update. On this path no confirm
        // is sent and the application gate is not released, since the cancel is still under way.
        cm->rfcVar.current = r;
        r->mux = CM_RFC_NO_MUX;
        CM_SET_STATE("drivers/profile_managers/connection_manager/code/cm_dm_connectable_handler", r->state,
                     cancelConnectAble_s);
        auto *up = static_cast<CM_CONNECTABLE_UPDATE_REQ_T *>(sched_zalloc(sizeof(CM_CONNECTABLE_UPDATE_REQ_T)));
        up->type = CM_CONNECTABLE_UPDATE_REQ;
        up->owner = CM_OWNER_RFCOMM;
        cm_post_self(up);
        return;
    }
    auto *cfm = static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(
        cmUpAlloc(CM_CANCEL_CONNECT_ACCEPT_CFM, sizeof(CM_CANCEL_CONNECT_ACCEPT_CFM_T)));
    cfm->server_channel = req->server_channel;
    cfm->result = CM_RESULT_NO_SUCH_CHANNEL;
    cmSendUp(req->queue, cfm);
    cmReleaseAppGate();
}

// Several types share a handler. A row that points at plain_req needs a matching case in its
// switch, or the request just opens the gate and sends nothing.
extern "C" const CmHandlerRow cm_requests_rows[] = {
    {CM_READ_REMOTE_NAME_REQ, cm_read_remote_name_req},
    {CM_CONNECTABLE_UPDATE_REQ, cm_connectable_update_req},
    {CM_MODE_CHANGE_INTERNAL_REQ, cm_mode_change_internal_req},
    {CM_DELETE_STORED_LINK_KEY_REQ, plain_req},
    {CM_SM_REMOVE_DEVICE_REQ, plain_req},
    {CM_READ_LOCAL_BD_ADDR_REQ, plain_req},
    {CM_READ_LOCAL_NAME_REQ, plain_req},
    {CM_ENABLE_DUT_MODE_REQ, enable_dut_mode_req},
    {CM_WRITE_SCAN_ENABLE_REQ, cm_write_scan_enable_req},
    {CM_READ_SCAN_ENABLE_REQ, plain_req},
    {CM_CONNECTABLE_REQ, cm_connectable_req},
    {CM_WRITE_COD_REQ, cm_write_cod_req},
    {CM_READ_COD_REQ, plain_req},
    {CM_READ_REMOTE_VERSION_REQ, plain_req},
    {CM_SET_EVENT_FILTER_BDADDR_REQ, event_filter_req},
    {CM_SET_EVENT_FILTER_COD_REQ, event_filter_req},
    {CM_SET_EVENT_FILTER_ALL_REQ, event_filter_req},
    {CM_CLEAR_EVENT_FILTER_REQ, event_filter_req},
    {CM_READ_IAC_REQ, plain_req},
    {CM_WRITE_IAC_REQ, cm_write_iac_req},
    {CM_CACHE_PARAMS_INTERNAL_REQ, cm_cache_params_internal_req},
    {CM_CACHE_REFRESH_INTERNAL_REQ, cm_cache_refresh_internal_req},
    {CM_SET_EIR_DATA_REQ, set_eir_data_req},
    {CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ, plain_req},
    {CM_WRITE_DEVICE_CLASS_REQ, cm_write_cod_req},
    {CM_READ_FAILED_CONTACT_COUNTER_REQ, plain_req},
    {CM_CANCEL_CONNECT_ACCEPT_REQ, cancel_connect_accept_req},
    {CM_MODE_CHANGE_REQ, cm_mode_change_req},
    {CM_L2CA_MODE_CHANGE_REQ, cm_mode_change_req},
    {CM_INQUIRY_REQ, cm_inquiry_req},
    {CM_CANCEL_INQUIRY_REQ, cm_cancel_inquiry_req},
    {CM_CANCEL_READ_REMOTE_NAME_REQ, cm_cancel_read_remote_name_req},
    {CM_REGISTER_ACL_IND_REQ, cm_register_acl_ind_req},
    {CM_ACL_DETACH_REQ, cm_acl_detach_req},
    {CM_ACL_DETACH_EXT_REQ, cm_acl_detach_req},
    {CM_SET_EVENT_MASK_REQ, cm_set_event_mask_req},
};
extern "C" const uint32_t cm_requests_row_count = sizeof cm_requests_rows / sizeof cm_requests_rows[0];

extern "C" const CmHandlerRow cm_requests_dm_rows[] = {
    {0x0C42, event_filter_cfm},
    {0x0C4B, local_name_cfm},
    {0x1808, dut_cfm},
};
extern "C" const uint32_t cm_requests_dm_row_count = sizeof cm_requests_dm_rows / sizeof cm_requests_dm_rows[0];
