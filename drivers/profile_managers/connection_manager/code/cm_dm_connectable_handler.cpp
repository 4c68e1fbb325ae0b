// Connection manager: scan enable, connectability, class of device and the
// inquiry access codes.
#include <android/log.h>
#include <string.h>

#include "cm_dm_side.h"
#include "cm_rfc.h"
#include "cm_l2ca.h"
#include "cm_link_requests.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "rfc_if.h"

namespace {

// Brings the controller's scan enable, class of device and inquiry access codes in line with the
// settings in dmVar, and answers whoever asked. cm_scan_enable_run writes the class of device if
// it differs, then a scan value computed from the settings and the connection tables, and reports
// to the owner stored beforehand. Access codes follow their own stages, held in iac_stage: count,
// list, class of device. Each step continues from a controller answer, so the pending flags and
// stages decide which answers are accepted and what comes next.
constexpr const char *kTag = "trelk";

uint8_t status_of(const CmData *cm) { return static_cast<const uint8_t *>(cm->currentMessage)[4]; }

void send_result(uint16_t queue, uint16_t type, uint8_t result) {
    auto *cfm = static_cast<CM_RESULT_CFM_T *>(cmUpAlloc(type, sizeof(CM_RESULT_CFM_T)));
    cfm->result = result;
    cmSendUp(queue, cfm);
}

void send_iac_cfm(uint16_t queue, uint32_t code, uint8_t result) {
    auto *cfm = static_cast<CM_WRITE_IAC_CFM_T *>(cmUpAlloc(CM_WRITE_IAC_CFM, sizeof(CM_WRITE_IAC_CFM_T)));
    cfm->iac = code;
    cfm->result = result;
    cmSendUp(queue, cfm);
}

// page_scan_off overrides everything else. Otherwise one connectable user, or one connection entry
// waiting for or accepting a peer, is enough to keep page scan on.
bool page_scan_wanted(const CmData *cm) {
    const CmDmVar &d = cm->dmVar;
    if (d.page_scan_off) return false;
    if (d.connectable_queue != CM_NO_QUEUE) return true;
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connectAble_s || r.state == connectAccept_s || r.state == connectAcceptFinal_s) return true;
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnectAble_s || r.state == l2capConnectAccept_s || r.state == l2capConnectAcceptFinal_s) {
            return true;
        }
    }
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnectAccept_s) return true;
    }
    return false;
}

uint8_t scan_enable_value(const CmData *cm) {
    // Bit 0 is inquiry scan and bit 1 is page scan: both wanted gives 3, inquiry_scan_off with
    // page scan wanted gives 2, and neither gives 0.
    return (uint8_t)((cm->dmVar.inquiry_scan_off ? 0 : 1) | (page_scan_wanted(cm) ? 2 : 0));
}

// The class of device written is always the same; the users' bits are kept
// but never reach the controller.
bool write_cod_if_needed(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    // False means no write was needed and no answer will come, so the caller must go on itself.
    // After true it must stop, and write_cod_cfm continues. cod_current changes only on success,
    // so a refused write is tried again on the next call.
    if (d.cod_current == CM_COD_WRITTEN) return false;
    d.cod_writing = CM_COD_WRITTEN;
    d.cod_pending = 1;
    dm_hci_write_class_of_device(CM_COD_WRITTEN, nullptr);
    return true;
}

void complete_scan_enable(CmData *cm, uint8_t status);

void write_scan_enable_step(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const uint8_t value = scan_enable_value(cm);
    // With nothing to write there would be no answer to continue from, so the run completes at
    // once as a success.
    if (value == d.scan_enable) {
        complete_scan_enable(cm, 0);
        return;
    }
    // Remembered so that the answer can make it the current value and finish_app can repeat the
    // same write.
    d.scan_enable_writing = value;
    d.scan_enable_pending = 1;
    dm_hci_write_scan_enable(value, nullptr);
}

void finish_app(CmData *cm, uint8_t status) {
    CmDmVar &d = cm->dmVar;
    if (status != 0) {
        // Bounded during start-up as well: a controller that keeps refusing
        // would otherwise hold start-up for ever.
        if (++d.scan_enable_retries <= CM_SCAN_RETRIES) {
            // The answer handler has cleared this flag; unless it is set again, the answer to the
            // retry would be dropped. The counter is raised before the test, so up to
            // CM_SCAN_RETRIES repeats follow the first write.
            d.scan_enable_pending = 1;
            dm_hci_write_scan_enable(d.scan_enable_writing, nullptr);
            return;
        }
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s scan enable refused %u times", "cm_dm_connectable_handler",
                            (unsigned)(d.scan_enable_retries - 1));
    }
    d.scan_enable_retries = 0;
    // Start-up has no requester to answer. It moves on to the RFCOMM registration even when the
    // controller kept refusing.
    if (cm->globalState == CM_GLOBAL_STARTUP_S) {
        rfc_if_register_user(CM_QUEUE, 3);
        return;
    }
    send_result(d.requester_queue, CM_WRITE_SCAN_ENABLE_CFM, CmFoldHciStatus(status));
    cmReleaseDmGate();
}

void complete_scan_enable(CmData *cm, uint8_t status) {
    // The owner decides who learns the outcome and which gates are released. Only the application
    // path retries a refused write.
    const uint8_t owner = cm->dmVar.scan_owner;
    if (owner == CM_OWNER_APP) {
        finish_app(cm, status);
        return;
    }
    if (owner == CM_OWNER_RFCOMM) {
        // The RFCOMM accept gives the application gate back itself.
        cmRfcConnectableDone(cm, status);
        cmReleaseDmGate();
        return;
    }
    // A non-zero return ends the run here with both gates untouched. On zero they are released
    // below, as for BNEP and the remaining owners.
    if (owner == CM_OWNER_L2CAP && cmL2caScanEnableDone(cm, status)) return;
    if (owner == CM_OWNER_BNEP) cm_bnep_scan_enable_done(cm, status);
    cmReleaseDmGate();
    cmReleaseAppGate();
}

// 0x0C59: class of device written.
void write_cod_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (!d.cod_pending) return cm_dm_drop_unasked("class of device", 0x0C59);
    d.cod_pending = 0;
    const uint8_t status = status_of(cm);
    if (status == 0) d.cod_current = d.cod_writing;
    // Three sequences share this write. An explicit class request is known by the gate holder and
    // an access code write by its stage; otherwise this is the first half of a scan enable run.
    const uint16_t holder = cm_dm_gate_holder(cm);
    if (holder == CM_WRITE_COD_REQ || holder == CM_WRITE_DEVICE_CLASS_REQ) {
        send_result(d.requester_queue, holder == CM_WRITE_COD_REQ ? CM_WRITE_COD_CFM : CM_WRITE_DEVICE_CLASS_CFM,
                    CmFoldHciStatus(status));
        cmReleaseDmGate();
        return;
    }
    // The access codes were accepted before this stage, so the confirm reports 0 whatever the
    // status of the class write.
    if (d.iac_stage == CM_IAC_STAGE_COD) {
        d.iac_stage = CM_IAC_STAGE_NONE;
        send_iac_cfm(d.iac_requester, d.iac_written, 0);
        cmReleaseDmGate();
        return;
    }
    // Reached after a refused class write too, so scan enable does not depend on it.
    write_scan_enable_step(cm);
}

// 0x0C51: scan enable written.
void write_scan_enable_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (!d.scan_enable_pending) return cm_dm_drop_unasked("scan enable", 0x0C51);
    d.scan_enable_pending = 0;
    const uint8_t status = status_of(cm);
    // Updated only on success, so that the comparison in write_scan_enable_step is made with the
    // last value the controller accepted.
    if (status == 0) d.scan_enable = d.scan_enable_writing;
    // On the way into test mode this write belongs to that sequence, so scan_owner is not
    // consulted. Test mode is enabled only after the scan write succeeded.
    if (d.device_under_test && d.dut_stage == CM_DUT_STAGE_SCAN) {
        if (status != 0) {
            cm_dut_answer(cm, CmFoldHciStatus(status), 2);
            return;
        }
        d.dut_stage = CM_DUT_STAGE_ENABLE;
        dm_hci_enable_device_under_test_mode(nullptr);
        return;
    }
    complete_scan_enable(cm, status);
}

// 0x0C5B: voice setting written; start-up goes on with scan enable.
void voice_setting_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (cm->globalState != CM_GLOBAL_STARTUP_S) return cm_dm_drop_unasked("voice setting", 0x0C5B);
    // Refused writes are tried again a bounded number of times, then start-up goes on.
    if (status_of(cm) != 0 && ++d.voice_retries <= CM_SCAN_RETRIES) {
        dm_hci_write_voice_setting(CM_VOICE_SETTING, nullptr);
        return;
    }
    d.voice_retries = 0;
    // The application owner leads to finish_app, whose start-up branch takes the next step.
    cm_scan_enable_run(cm, CM_OWNER_APP);
}

void iac_write_list(CmData *cm);

void iac_revert_fired(uint16_t, void *) {
    if (cmData == nullptr) return;
    // The timer has fired, so its id must not be cancelled later by iac_write_list.
    cmData->dmVar.iac_revert_timer = 0;
    // Posted as an ordinary request instead of being written here, so that it takes its turn at
    // the DM gate. The confirm comes back to CM_QUEUE.
    cm_post_self(CmWriteIacReqBuild(CM_QUEUE, CM_GIAC));
}

void iac_write_list(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const bool general = d.iac_written == CM_GIAC;
    // CM_GIAC alone needs room for one code. Another code is written next to it and needs two, so
    // a controller that supports one refuses it here.
    if (d.num_supported_iac < (general ? 1 : 2)) {
        d.iac_stage = CM_IAC_STAGE_NONE;
        send_iac_cfm(d.iac_requester, d.iac_written, CM_RESULT_NOT_SUPPORTED);
        cmReleaseDmGate();
        return;
    }
    // A new write replaces a running revert. Only CM_IAC_LIAC starts another, which later restores
    // CM_GIAC.
    if (d.iac_revert_timer != 0) sched_timer_cancel(d.iac_revert_timer, nullptr, nullptr);
    d.iac_revert_timer = 0;
    if (d.iac_written == CM_IAC_LIAC) {
        d.iac_owner_queue = d.iac_requester;
        d.iac_retries = 0;
        d.iac_revert_timer = sched_timer_add(CM_IAC_REVERT_US, iac_revert_fired, 0, nullptr);
    }
    // For CM_GIAC the length of 1 sends just the first entry. For another code both are sent, so
    // the device still answers general inquiries.
    const uint32_t laps[2] = {CM_GIAC, d.iac_written};
    d.iac_stage = CM_IAC_STAGE_WRITE;
    dm_hci_write_current_iac_lap(general ? 1 : 2, laps, nullptr);
}

// The write of the access codes ends with the controller's refusal.
void iac_failed(CmData *cm, uint8_t status) {
    cm->dmVar.iac_stage = CM_IAC_STAGE_NONE;
    send_iac_cfm(cm->dmVar.iac_requester, cm->dmVar.iac_written, CmFoldIacStatus(status));
    cmReleaseDmGate();
}

// 0x0C67: number of supported codes.
void num_iac_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (d.iac_stage != CM_IAC_STAGE_COUNT) return cm_dm_drop_unasked("supported access codes", 0x0C67);
    const uint8_t status = status_of(cm);
    if (status != 0) return iac_failed(cm, status);
    // Kept for later requests, which ask the controller again only while this is 0.
    d.num_supported_iac = static_cast<const uint8_t *>(cm->currentMessage)[5];
    iac_write_list(cm);
}

// 0x0C69: codes written.
void write_iac_cfm(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    if (d.iac_stage != CM_IAC_STAGE_WRITE) return cm_dm_drop_unasked("access codes written", 0x0C69);
    const uint8_t status = status_of(cm);
    if (status != 0) return iac_failed(cm, status);
    // The bit is only recorded. write_cod_if_needed compares the fixed value, so changing it
    // causes no write.
    if (d.iac_written == CM_IAC_LIAC) {
        d.cod_service_bits |= CM_LIMITED_DISCOVERABLE;
    } else {
        d.cod_service_bits &= ~CM_LIMITED_DISCOVERABLE;
    }
    // Set before the write, because write_cod_cfm finishes the request by this stage. When no
    // write is needed the request is finished below instead.
    d.iac_stage = CM_IAC_STAGE_COD;
    if (write_cod_if_needed(cm)) return;
    d.iac_stage = CM_IAC_STAGE_NONE;
    send_iac_cfm(d.iac_requester, d.iac_written, 0);
    cmReleaseDmGate();
}

}  // namespace

extern "C" void cm_scan_enable_run(CmData *cm, uint8_t owner) {
    // Stored first, because the run can complete within this call when the controller already has
    // the right values.
    cm->dmVar.scan_owner = owner;
    if (write_cod_if_needed(cm)) return;
    write_scan_enable_step(cm);
}

// CM_WRITE_SCAN_ENABLE_REQ (27, DM gate).
extern "C" void cm_write_scan_enable_req(CmData *cm) {
    const auto *req = static_cast<const CM_WRITE_SCAN_ENABLE_REQ_T *>(cm->currentMessage);
    cm->dmVar.requester_queue = req->queue;
    cm->dmVar.inquiry_scan_off = req->inquiry_scan_off;
    cm->dmVar.page_scan_off = req->page_scan_off;
    cm->dmVar.scan_enable_retries = 0;
    cm_scan_enable_run(cm, CM_OWNER_APP);
}

// CM_CONNECTABLE_REQ (29, DM gate).
extern "C" void cm_connectable_req(CmData *cm) {
    const auto *req = static_cast<const CM_CONNECTABLE_REQ_T *>(cm->currentMessage);
    cm->dmVar.requester_queue = req->queue;
    // One connectable user is kept: a new request replaces the previous one. After switching off,
    // waiting connections can still keep page scan on.
    cm->dmVar.connectable_queue = req->on ? req->queue : CM_NO_QUEUE;
    cm->dmVar.scan_enable_retries = 0;
    cm_scan_enable_run(cm, CM_OWNER_APP);
}

// CM_CONNECTABLE_UPDATE_REQ (8, DM gate, internal).
extern "C" void cm_connectable_update_req(CmData *cm) {
    // The owner comes with the message, so that completion reaches the layer that asked;
    // requester_queue is left alone.
    cm_scan_enable_run(cm, static_cast<const CM_CONNECTABLE_UPDATE_REQ_T *>(cm->currentMessage)->owner);
}

// CM_WRITE_COD_REQ (34) and CM_WRITE_DEVICE_CLASS_REQ (71), DM gate.
extern "C" void cm_write_cod_req(CmData *cm) {
    CmDmVar &d = cm->dmVar;
    const uint16_t type = static_cast<const Primitive *>(cm->currentMessage)->type;
    if (type == CM_WRITE_COD_REQ) {
        const auto *req = static_cast<const CM_U32_REQ_T *>(cm->currentMessage);
        d.requester_queue = req->queue;
        if (req->queue == CM_SECOND_USER_QUEUE) {
            d.service_class_second_user = req->value;
        } else {
            d.service_class = req->value;
        }
    } else {
        const auto *req = static_cast<const CM_WRITE_DEVICE_CLASS_REQ_T *>(cm->currentMessage);
        d.requester_queue = req->queue;
        d.major_device_class = req->major;
        d.minor_device_class = req->minor;
    }
    // No write means no answer, so the confirm and the gate release happen here instead of in
    // write_cod_cfm.
    if (!write_cod_if_needed(cm)) {
        send_result(d.requester_queue, type == CM_WRITE_COD_REQ ? CM_WRITE_COD_CFM : CM_WRITE_DEVICE_CLASS_CFM, 0);
        cmReleaseDmGate();
    }
}

// CM_WRITE_IAC_REQ (50, DM gate).
extern "C" void cm_write_iac_req(CmData *cm) {
    const auto *req = static_cast<const CM_WRITE_IAC_REQ_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    // Checked before anything is stored, so a rejected code leaves the access code state
    // unchanged.
    if (req->iac < CM_IAC_LIAC || req->iac > CM_IAC_LAST) {
        send_iac_cfm(req->queue, req->iac, CM_RESULT_INVALID_PARAMETER);
        cmReleaseDmGate();
        return;
    }
    d.iac_requester = req->queue;
    d.iac_written = req->iac;
    // Zero means the count has not been learned yet; num_iac_cfm picks the stored request up
    // again.
    if (d.num_supported_iac == 0) {
        d.iac_stage = CM_IAC_STAGE_COUNT;
        dm_hci_read_num_supported_iac(nullptr);
        return;
    }
    iac_write_list(cm);
}

// 0x8059 on the CM queue: the answer to the CM's own revert.
extern "C" void cmIacRevertHandler(CmData *cm) {
    const auto *cfm = static_cast<const CM_WRITE_IAC_CFM_T *>(cm->currentMessage);
    CmDmVar &d = cm->dmVar;
    // A first failure raises the counter to 1, so the revert is tried CM_IAC_RETRIES times in all
    // before the result is passed on.
    if (cfm->result != 0 && ++d.iac_retries < CM_IAC_RETRIES) {
        d.iac_revert_timer = sched_timer_add(CM_IAC_RETRY_US, iac_revert_fired, 0, nullptr);
        return;
    }
    d.iac_retries = 0;
    // Tells the user who had set CM_IAC_LIAC how the revert ended. This confirm answers no request
    // of that user.
    if (d.iac_owner_queue != CM_NO_QUEUE && d.iac_owner_queue != CM_QUEUE) {
        send_iac_cfm(d.iac_owner_queue, CM_GIAC, cfm->result);
    }
    d.iac_owner_queue = CM_NO_QUEUE;
}

extern "C" const CmHandlerRow cm_connectable_dm_rows[] = {
    {0x0C51, write_scan_enable_cfm},
    {0x0C59, write_cod_cfm},
    {0x0C5B, voice_setting_cfm},
    {0x0C67, num_iac_cfm},
    {0x0C69, write_iac_cfm},
};
extern "C" const uint32_t cm_connectable_dm_row_count =
    sizeof cm_connectable_dm_rows / sizeof cm_connectable_dm_rows[0];
