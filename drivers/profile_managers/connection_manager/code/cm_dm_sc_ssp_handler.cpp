// Simple-pairing answers of the security controller, handed to the device
// manager as they come, and its answer to a pairing repair.
#include "cm_dm_sc.h"
#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "cm_rfc.h"
#include "rfc_if.h"
#include "cm_sc_prim.h"
#include "dm_lib.h"

namespace {

template <typename T>
const T *req(const CmData *cm) {
    return static_cast<const T *>(cm->currentMessage);
}

void io_capability_res(CmData *cm) {
    auto *r = req<CM_SM_IO_CAPABILITY_RES_T>(cm);
    dm_sm_io_capability_request_rsp(&r->bd_addr, r->io_capability, r->oob_present, r->auth_requirements,
                                    r->oob_hash, r->oob_rand, nullptr);
}

void io_capability_neg_res(CmData *cm) {
    auto *r = req<CM_SM_ADDR_U8_REQ_T>(cm);
    dm_sm_io_capability_request_neg_rsp(&r->bd_addr, r->value, nullptr);
}

void user_confirmation_res(CmData *cm) {
    dm_hci_user_confirmation_request_reply(&req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, nullptr);
}

void user_confirmation_neg_res(CmData *cm) {
    dm_hci_user_confirmation_request_negative_reply(&req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, nullptr);
}

void user_passkey_res(CmData *cm) {
    auto *r = req<CM_SM_USER_PASSKEY_RES_T>(cm);
    dm_hci_user_passkey_request_reply(&r->bd_addr, r->passkey, nullptr);
}

void user_passkey_neg_res(CmData *cm) {
    dm_hci_user_passkey_request_negative_reply(&req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, nullptr);
}

// The DM takes the key block over; the request keeps no pointer to it.
void link_key_reply(CmData *cm) {
    auto *r = static_cast<CM_SM_LINK_KEY_REPLY_T *>(cm->currentMessage);
    cm->sm_link_key_type = r->key_type;
    uint8_t *key = r->key;
    // The pointer is taken out before the DM call, so freeing the request later cannot free the
    // key a second time.
    r->key = nullptr;
    dm_sm_link_key_reply(&r->bd_addr, r->key_type, key, nullptr);
}

void keypress_notification(CmData *cm) {
    auto *r = req<CM_SM_ADDR_U8_REQ_T>(cm);
    dm_hci_send_keypress_notification(&r->bd_addr, r->value, nullptr);
}

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_sc_ssp_handler";
constexpr uint8_t kResultKeyMissing = 0x31;
constexpr uint8_t kReasonStartRefused = 64;
constexpr uint8_t kReasonNone = 255;

// Resumes or fails the connect that stopped for the repair, at the point where it stopped.
// connectState tells which; in another state, or without a current record, the answer has no
// effect.
void rfc_repair_result(CmData *cm, uint8_t repaired) {
    CmRfcVar &v = cm->rfcVar;
    CmRfcConnection *c = v.current;
    if (c == nullptr) return;
    switch (v.connectState) {
    case CM_RFC_SSP_REPAIR_ESTABLISH:
        if (repaired) {
            // The state leaves the repair stage before the request goes out, so its answer finds
            // CM_RFC_ESTABLISH, and a second repair answer would no longer match.
            CM_SET_STATE(kModule, v.connectState, CM_RFC_ESTABLISH);
            rfc_if_establish_req(c->mux, c->server_channel, c->remote_server_channel);
        } else {
            // The result is stored first, because cmRfcConnectFailedAtEstablish is given none as
            // an argument; the start case hands its reason over in the call instead.
            cmRfcSetResult(cm, kResultKeyMissing, kReasonNone, CM_RFC_LAYER_NONE);
            cmRfcConnectFailedAtEstablish(cm, c);
        }
        break;
    case CM_RFC_SSP_REPAIR_START:
        if (repaired) {
            cmRfcRestartStart(cm, c);
        } else {
            cmRfcConnectFailedAtStart(cm, c, kReasonStartRefused);
        }
        break;
    default:
        break;
    }
}

// Only the answer to the repair in progress counts: one for an older repair,
// with none pending, or while no connect holds the application gate changes
// nothing.
void repair_res(CmData *cm) {
    auto *r = req<CM_SM_REPAIR_RES_T>(cm);
    using Generation = decltype(r->repair_generation);
    // The counter in dmVar is cut to the width of the message field before comparing. If that
    // field has 8 bits, a counter of 257 matches an answer carrying 1; without the cast they would
    // differ for good once the counter outgrew the field.
    if (r->repair_generation != static_cast<Generation>(cm->dmVar.ssp_repair_generation)) return;
    if (!cm->ssp_repair_pending || !cm->appGate.busy) return;
    // The kind of waiting connect is taken from the request that holds the application gate; the
    // repair message is used just for the generation and the outcome.
    switch (cm->appGate.holder_type) {
    case CM_CONNECT_REQ:
    case CM_CONNECT_EXT_REQ:
        rfc_repair_result(cm, r->repaired);
        break;
    case CM_L2CA_CONNECT_REQ:
        cmL2caRepairResult(cm, r->repaired);
        break;
    case CM_BNEP_CONNECT_REQ:
        cm_bnep_repair_result(cm, r->repaired);
        break;
    default:
        break;
    }
}

// These handlers open no gate themselves: the pairing answers go straight to the DM, and
// repair_res leaves the gate to the connect it resumes or fails.
constexpr CmHandlerRow kRows[] = {
    {CM_SM_IO_CAPABILITY_REQUEST_RES, io_capability_res},
    {CM_SM_IO_CAPABILITY_REQUEST_NEG_RES, io_capability_neg_res},
    {CM_SM_USER_CONFIRMATION_REQUEST_RES, user_confirmation_res},
    {CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES, user_confirmation_neg_res},
    {CM_SM_USER_PASSKEY_REQUEST_RES, user_passkey_res},
    {CM_SM_USER_PASSKEY_REQUEST_NEG_RES, user_passkey_neg_res},
    {CM_SM_SSP_LINK_KEY_REPLY_REQ, link_key_reply},
    {CM_SM_SEND_KEYPRESS_NOTIFICATION_REQ, keypress_notification},
    {CM_SM_REPAIR_RES, repair_res},
};

}  // namespace

extern "C" CmHandlerRows cmScSspRequestRows(void) { return CmHandlerRows{kRows, sizeof kRows / sizeof kRows[0]}; }
