// Security requests of the security controller: plain device-manager
// security requests, ACL open and bonding with their cancels, authorisation
// with the L2CAP shortcut.
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_sc.h"
#include "cm_dm_side.h"
#include "cm_sc_prim.h"
#include "dm_acl.h"
#include "dm_lib.h"
#include "dm_sm.h"
#include "rfc_if.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_dm_sc_handler";

constexpr uint32_t kBnepPsm = 15;
constexpr uint8_t kStatusCancelled = 0x16;

// The cast is unchecked: the type asked for must be the one whose row in kRequestRows leads to the
// handler.
template <typename T>
const T *req(const CmData *cm) {
    return static_cast<const T *>(cm->currentMessage);
}

// ---- requests of the DM gate answered by the DM's own confirm ----

void set_sec_mode(CmData *cm) {
    auto *r = req<CM_SM_SET_SEC_MODE_REQ_T>(cm);
    dm_sm_set_sec_mode(r->mode, r->mode3_enc, nullptr);
}

void encrypt(CmData *cm) {
    auto *r = req<CM_SM_ENCRYPT_REQ_T>(cm);
    cm->dmVar.requester_queue = r->queue;
    dm_sm_encrypt(&r->bd_addr, r->encrypt, nullptr);
}

void configure(CmData *cm) {
    auto *r = req<CM_SM_CONFIGURE_REQ_T>(cm);
    dm_sm_configure(r->pairing_level, r->config, nullptr);
}

void read_local_oob_data(CmData *) { dm_hci_read_local_oob_data(nullptr); }

// ---- requests of the DM gate released at once ----

void authenticate(CmData *cm) {
    dm_sm_authenticate(&req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, nullptr);
    cmReleaseDmGate();
}

void acl_close(CmData *cm) {
    dm_acl_close(&req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, nullptr);
    cmReleaseDmGate();
}

void set_default_security(CmData *cm) {
    dm_sm_set_default_security(req<CM_SM_U16_REQ_T>(cm)->value, nullptr);
    cmReleaseDmGate();
}

void unregister(CmData *cm) {
    auto *r = req<CM_SM_UNREGISTER_REQ_T>(cm);
    dm_sm_unregister(r->protocol_id, r->channel, nullptr);
    cmReleaseDmGate();
}

void register_service(CmData *cm) {
    auto *r = req<CM_SM_REGISTER_REQ_T>(cm);
    dm_sm_register(r->protocol_id, r->channel, r->outgoing_ok, r->security_level, r->connectionless_channel,
                   nullptr);
    cmReleaseDmGate();
}

void encryption_status(CmData *cm) {
    auto *r = req<CM_SM_QUEUE_ADDR_REQ_T>(cm);
    auto *cfm = static_cast<CM_SM_ENCRYPTION_STATUS_CFM_T *>(
        cmUpAlloc(CM_READ_ENCRYPTION_STATUS_CFM, sizeof(CM_SM_ENCRYPTION_STATUS_CFM_T)));
    // Answered from the CM's own ACL table without asking the DM. With no entry, encrypted is 0
    // and result 0x1C, so a requester can tell a missing link from an unencrypted one, where
    // result is 0.
    const CmAclEntry *e = cm_acl_find(cm, &r->bd_addr);
    cfm->encrypted = e != nullptr ? e->encrypted : 0;
    cfm->result = e != nullptr ? 0 : 0x1C;
    cmSendUp(r->queue, cfm);
    cmReleaseDmGate();
}

void read_device(CmData *cm) {
    dm_sm_read_device(&req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, nullptr);
    cmReleaseDmGate();
}

void set_acl_ind_mode(CmData *cm) {
    dm_set_acl_ind_mode(req<CM_SM_U32_REQ_T>(cm)->value, nullptr);
    cmReleaseDmGate();
}

// ---- ACL open and bonding ----

void issue_link_operation(CmData *cm) {
    // Sends the operation saved in dmVar, either at once or after the cached page values were
    // written. The gate opens straight after the DM call while scConnect_s and op_addr stay, since
    // the cancels need them to find the running operation.
    const BdAddr &a = cm->dmVar.op_addr;
    CM_SET_STATE(kModule, cm->dmVar.state, scConnect_s);
    if (cm->dmVar.op_secondary == CM_SM_SSP_BONDING_REQ) {
        dm_sm_bond(&a, nullptr);
    } else {
        dm_acl_open(&a, nullptr);
    }
    cmReleaseDmGate();
}

// When the cache knows the address, its values are written first: the state is scConnectInit_s,
// the gate stays held and cmScCacheParamsWritten goes on. Otherwise the operation fields are
// filled in here and the DM is asked at once.
void start_link_operation(CmData *cm, const BdAddr &a, uint8_t operation) {
    if (cm_dm_op_start(cm, &a, CM_OWNER_SECURITY, operation)) {
        CM_SET_STATE(kModule, cm->dmVar.state, scConnectInit_s);
        return;
    }
    // Mended: the connecting state is set without cached values too, or a
    // cancel that comes while the DM pages finds nothing to cancel.
    cm->dmVar.op_addr = a;
    cm->dmVar.op_owner = CM_OWNER_SECURITY;
    cm->dmVar.op_secondary = operation;
    issue_link_operation(cm);
}

void acl_open(CmData *cm) {
    auto *r = req<CM_SM_QUEUE_ADDR_REQ_T>(cm);
    cm->dmVar.requester_queue = r->queue;
    start_link_operation(cm, r->bd_addr, CM_SM_BONDING_REQ);
}

void bond(CmData *cm) {
    cm->dmVar.requester_queue = SC_QUEUE;
    start_link_operation(cm, req<CM_SM_ADDR_REQ_T>(cm)->bd_addr, CM_SM_SSP_BONDING_REQ);
}

bool for_operation(const CmData *cm, const BdAddr &a) {
    // A cancel for another address, or with no operation running, must not touch the current one.
    return cm->dmVar.state != scNull_s && cmnBdAddrEq(&a, &cm->dmVar.op_addr);
}

void cancel_acl_open(CmData *cm) {
    const BdAddr a = req<CM_SM_ADDR_REQ_T>(cm)->bd_addr;
    // Create Connection Cancel came with HCI version 2. A link already in the ACL table is past
    // cancelling.
    if (cm->dmVar.hci_version < 2 || cm_acl_find(cm, &a) != nullptr || !for_operation(cm, a)) return;
    if (cm->dmVar.state == scConnect_s) {
        dm_hci_create_connection_cancel(&a, nullptr);
    } else {
        // In scConnectInit_s the DM has not been asked yet, so there is nothing to cancel there;
        // the flag makes cmScCacheParamsWritten end the operation instead of issuing it.
        cm->dm_cancel_flag = TRUE;
    }
}

void cancel_bonding(CmData *cm) {
    auto *r = req<CM_SM_ADDR_U8_REQ_T>(cm);
    if (!for_operation(cm, r->bd_addr)) return;
    if (cm->dmVar.state == scConnect_s) {
        dm_sm_bonding_cancel(&r->bd_addr, r->value, nullptr);
    } else {
        cm->dm_cancel_flag = TRUE;
    }
}

// The DM's bonding confirm ends the operation and goes on to the security
// controller.
void bonding_cfm(CmData *cm) {
    auto *c = static_cast<const DM_SM_UP_ADDR_U8_T *>(cm->currentMessage);
    // A confirm for a different address or state leaves the operation alone, but is still passed
    // on. The flag is dropped with the state so that it cannot cancel the next operation.
    if (cm->dmVar.state == scConnect_s && cmnBdAddrEq(&c->bd_addr, &cm->dmVar.op_addr)) {
        CM_SET_STATE(kModule, cm->dmVar.state, scNull_s);
        cm->dm_cancel_flag = FALSE;
    }
    const uint16_t holder = cm_dm_gate_holder(cm);
    cmForwardToSc(cm);
    if (holder == CM_SM_SSP_BONDING_REQ || holder == CM_SM_BONDING_REQ) cmReleaseDmGate();
}

// ---- plain answers ----

void link_key_request_res(CmData *cm) {
    auto *r = static_cast<CM_SM_LINK_KEY_REQUEST_RES_T *>(cm->currentMessage);
    dm_sm_link_key_request_rsp(&r->bd_addr, r->key, nullptr);
    CmSmFreeRequestBuffers(r);
    r->key = nullptr;
}

void pin_request_res(CmData *cm) {
    auto *r = req<CM_SM_PIN_REQUEST_RES_T>(cm);
    // A zero length is passed on with a null PIN, so the bytes left in the request are not used.
    dm_sm_pin_request_rsp(&r->bd_addr, r->pin_length, r->pin_length != 0 ? r->pin : nullptr, nullptr);
}

// ---- authorisation ----

// A listening record (channel id 0) is idle yet in use: the access check of
// an incoming channel comes before its connect indication.
bool l2ca_in_use(const CmData *cm, uint32_t psm) {
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if ((r.state != idle_s || r.cid == 0) && r.local_psm == psm) return true;
    }
    return false;
}

bool rfc_in_use(const CmData *cm, uint32_t channel) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state != idle_s && r.server_channel == channel) return true;
    }
    return false;
}

bool bnep_in_use(const CmData *cm) {
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state != idle_s) return true;
    }
    return false;
}

// A second channel to a PSM the user granted on this device is granted
// without asking again; one more record of it is marked.
bool l2ca_granted_before(CmData *cm, const BdAddr &a, uint32_t psm) {
    bool granted = false;
    // The table is read to the end before anything changes. Then one unauthorised record of the
    // same device and PSM is marked, so two waiting channels need two indications. The grant
    // stands even when no such record is found.
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state != idle_s && r.authorised && r.local_psm == psm && cmnBdAddrEq(&r.bd_addr, &a)) granted = true;
    }
    if (!granted) return false;
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state != idle_s && !r.authorised && r.local_psm == psm && cmnBdAddrEq(&r.bd_addr, &a)) {
            r.authorised = 1;
            break;
        }
    }
    return true;
}

void authorise_ind(CmData *cm) {
    auto *ind = static_cast<const DM_SM_UP_AUTHORISE_T *>(cm->currentMessage);
    bool in_use;
    // Protocol 0 makes channel an L2CAP PSM, with PSM 15 looked up in the BNEP records; otherwise
    // it is taken as an RFCOMM server channel.
    if (ind->protocol_id == 0) {
        in_use = ind->channel == kBnepPsm ? bnep_in_use(cm) : l2ca_in_use(cm, ind->channel);
    } else {
        in_use = rfc_in_use(cm, ind->channel);
    }
    // Incoming access to something no record uses is refused without asking the user. Outgoing
    // requests skip both shortcuts and go to the security controller.
    if (!in_use && ind->incoming) {
        dm_sm_authorise_rsp(&ind->bd_addr, ind->protocol_id, ind->channel, ind->incoming, 0, nullptr);
        return;
    }
    // Say a device opens PSM 25 while a record listens there: the first request is forwarded, the
    // grant comes back through authorise_res, and cmScL2caConnectIndAuthorise marks the record.
    // When the same device opens PSM 25 again while that channel is in use, this answers 1
    // directly.
    if (ind->incoming && ind->protocol_id == 0 && l2ca_granted_before(cm, ind->bd_addr, ind->channel)) {
        dm_sm_authorise_rsp(&ind->bd_addr, ind->protocol_id, ind->channel, ind->incoming, 1, nullptr);
        return;
    }
    cmForwardToSc(cm);
}

void authorise_res(CmData *cm) {
    auto *r = req<CM_SM_AUTHORISE_RES_T>(cm);
    dm_sm_authorise_rsp(&r->bd_addr, r->protocol_id, r->channel, r->incoming, r->granted, nullptr);
    if (r->granted && r->protocol_id == 0) {
        // The grant comes before the connect indication, so address and PSM wait here for
        // cmScL2caConnectIndAuthorise. There is one slot: a newer grant replaces an unclaimed one.
        cm->l2ca_auth_addr = r->bd_addr;
        cm->l2ca_auth_psm = r->channel;
    }
    if (!r->granted && r->protocol_id == 1) {
        CmRfcConnection *c = cm->rfcVar.current;
        // A refused RFCOMM access also has to refuse the establish that is waiting for an answer,
        // but only if the current record is for this device and in one of the accept states.
        if (c != nullptr && cmnBdAddrEq(&c->bd_addr, &r->bd_addr) &&
            (c->state == connectAccept_s || c->state == connectAcceptFinal_s)) {
            rfc_if_establish_rsp(c->mux, c->server_channel, 0);
        }
    }
}

// Mind the pairs: CM_SM_BONDING_REQ just opens an ACL and CM_CANCEL_BONDING_REQ cancels that open,
// while CM_SM_SSP_BONDING_REQ bonds and CM_SM_CANCEL_BONDING_REQ cancels the bonding.
constexpr CmHandlerRow kRequestRows[] = {
    {CM_SM_SET_SEC_MODE_REQ, set_sec_mode},
    {CM_SM_BONDING_REQ, acl_open},
    {CM_SM_AUTHENTICATE_REQ, authenticate},
    {CM_SM_ENCRYPT_REQ, encrypt},
    {CM_ACL_CLOSE_REQ, acl_close},
    {CM_SM_SET_DEFAULT_SECURITY_REQ, set_default_security},
    {CM_SM_UNREGISTER_REQ, unregister},
    {CM_SM_REGISTER_REQ, register_service},
    {CM_READ_ENCRYPTION_STATUS_REQ, encryption_status},
    {CM_SM_SSP_BONDING_REQ, bond},
    {CM_SM_CONFIGURE_REQ, configure},
    {CM_READ_LOCAL_OOB_DATA_REQ, read_local_oob_data},
    {CM_SM_READ_DEVICE_REQ, read_device},
    {CM_SET_ACL_IND_MODE_REQ, set_acl_ind_mode},
    {CM_SM_LINK_KEY_REQUEST_RES, link_key_request_res},
    {CM_SM_AUTHORISE_RES, authorise_res},
    {CM_SM_PIN_REQUEST_RES, pin_request_res},
    {CM_CANCEL_BONDING_REQ, cancel_acl_open},
    {CM_SM_CANCEL_BONDING_REQ, cancel_bonding},
};

constexpr CmHandlerRow kDmUpRows[] = {
    {0x2C29, bonding_cfm},
    {0x2C19, authorise_ind},
};

}  // namespace

extern "C" CmHandlerRows cmScRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmScDmUpRows(void) {
    return CmHandlerRows{kDmUpRows, sizeof kDmUpRows / sizeof kDmUpRows[0]};
}

// Runs while the gate is still held from start_link_operation; either way out opens it, through
// issue_link_operation or at the end.
extern "C" void cmScCacheParamsWritten(CmData *cm) {
    if (!cm->dm_cancel_flag) {
        issue_link_operation(cm);
        return;
    }
    // Cancelled before the DM held it: the security controller gets the
    // DM's own confirm with status 0x16 and the DM is never asked.
    cm->dm_cancel_flag = FALSE;
    CM_SET_STATE(kModule, cm->dmVar.state, scNull_s);
    if (cm->dmVar.op_secondary == CM_SM_SSP_BONDING_REQ) {
        auto *c = static_cast<DM_SM_UP_ADDR_U8_T *>(sched_zalloc(sizeof(DM_SM_UP_ADDR_U8_T)));
        c->type = 0x2C29;
        c->queue = CM_QUEUE;
        c->bd_addr = cm->dmVar.op_addr;
        c->value = kStatusCancelled;
        sched_post(SC_QUEUE, DM_PRIM, c);
    } else {
        auto *c = static_cast<DM_ACL_OPEN_CFM_T *>(sched_zalloc(sizeof(DM_ACL_OPEN_CFM_T)));
        c->type = DM_ACL_OPEN_CFM;
        c->phandle = CM_QUEUE;
        c->bd_addr = cm->dmVar.op_addr;
        const uint16_t to = cm->dmVar.requester_queue;
        // An open with no requester queue, or with the CM's own, is reported to the security
        // controller; any other requester gets the confirm directly.
        sched_post(to == CM_NO_QUEUE || to == CM_QUEUE ? SC_QUEUE : to, DM_PRIM, c);
    }
    cmReleaseDmGate();
}

extern "C" void cmScL2caConnectIndAuthorise(CmData *cm, CmL2caConnection *record) {
    // PSM 0 means that no grant is waiting; without this test a record with local_psm 0 and a zero
    // address would match the emptied slot.
    if (cm->l2ca_auth_psm != 0 && record->local_psm == cm->l2ca_auth_psm &&
        cmnBdAddrEq(&record->bd_addr, &cm->l2ca_auth_addr)) {
        record->authorised = 1;
        cmnBdAddrZero(&cm->l2ca_auth_addr);
        cm->l2ca_auth_psm = 0;
    }
}
