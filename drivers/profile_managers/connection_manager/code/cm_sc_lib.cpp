// The security controller's requests to the connection manager: each
// function builds its record and posts it to CM_QUEUE.
#include <string.h>

#include "cm_sc_prim.h"
#include "stack_util.h"

namespace {

// Turns calls into messages: each function allocates a typed record with new_prim, fills it from
// its arguments and posts it, so callers get no return value. Records that carry only an address,
// or an address and one byte, go through two shared helpers. Link keys travel as separate 16-byte
// heap copies, which CmSmFreeRequestBuffers releases once the request has been handled. One
// message goes the other way, to SC_QUEUE: the key-missing indication. No function touches its
// record after posting it.
template <typename T>
void post(T *r) {
    sched_post(CM_QUEUE, CM_PRIM, r);
}

void send_addr(uint16_t type, const BdAddr *addr) {
    auto *r = new_prim<CM_SM_ADDR_REQ_T>(type);
    cmnBdAddrSet(&r->bd_addr, addr);
    post(r);
}

// What value means depends on type: a detach flag, a refusal reason or a keypress notification
// type.
void send_addr_u8(uint16_t type, const BdAddr *addr, uint8_t value) {
    auto *r = new_prim<CM_SM_ADDR_U8_REQ_T>(type);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->value = value;
    post(r);
}

// Reads exactly 16 bytes, so a shorter buffer must not be passed. Null stays null, which the
// receiver reads as a refusal. The copy is a block of its own: freeing the record does not free
// it.
uint8_t *key_copy(const uint8_t *key) {
    if (key == nullptr) return nullptr;
    auto *c = static_cast<uint8_t *>(sched_alloc(16));
    memcpy(c, key, 16);
    return c;
}

}  // namespace

// The queue field is fixed to SC_QUEUE, while the ACL open and encrypt requests take it from the
// caller. The address is written even when delete_all is set.
extern "C" void CmSmDeleteStoredLinkKeyReqSend(const BdAddr *addr, uint8_t delete_all) {
    auto *r = new_prim<CM_DELETE_STORED_LINK_KEY_REQ_T>(CM_DELETE_STORED_LINK_KEY_REQ);
    r->queue = SC_QUEUE;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->flag = delete_all;
    post(r);
}

extern "C" void CmSmRemoveDeviceReqSend(const BdAddr *addr) { send_addr(CM_SM_REMOVE_DEVICE_REQ, addr); }

extern "C" void CmSmSetSecModeReqSend(uint8_t mode, uint8_t mode3_enc) {
    auto *r = new_prim<CM_SM_SET_SEC_MODE_REQ_T>(CM_SM_SET_SEC_MODE_REQ);
    r->mode = mode;
    r->mode3_enc = mode3_enc;
    post(r);
}

// Posts CM_SM_BONDING_REQ; the request that CmSmBondReqSend posts is CM_SM_SSP_BONDING_REQ, a
// different type.
extern "C" void CmSmAclOpenReqSend(uint16_t queue, const BdAddr *addr) {
    auto *r = new_prim<CM_SM_QUEUE_ADDR_REQ_T>(CM_SM_BONDING_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    post(r);
}

extern "C" void CmSmAuthenticateReqSend(const BdAddr *addr) { send_addr(CM_SM_AUTHENTICATE_REQ, addr); }

extern "C" void CmSmEncryptReqSend(uint16_t queue, uint8_t encrypt, const BdAddr *addr) {
    auto *r = new_prim<CM_SM_ENCRYPT_REQ_T>(CM_SM_ENCRYPT_REQ);
    r->queue = queue;
    r->encrypt = encrypt;
    cmnBdAddrSet(&r->bd_addr, addr);
    post(r);
}

extern "C" void CmSmAclCloseReqSend(const BdAddr *addr) { send_addr(CM_ACL_CLOSE_REQ, addr); }

extern "C" void CmSmSetDefaultSecurityReqSend(uint16_t security_level) {
    auto *r = new_prim<CM_SM_U16_REQ_T>(CM_SM_SET_DEFAULT_SECURITY_REQ);
    r->value = security_level;
    post(r);
}

extern "C" void CmSmUnregisterReqSend(uint32_t protocol_id, uint32_t channel) {
    auto *r = new_prim<CM_SM_UNREGISTER_REQ_T>(CM_SM_UNREGISTER_REQ);
    r->protocol_id = protocol_id;
    r->channel = channel;
    post(r);
}

// protocol_id and channel are the two values CmSmUnregisterReqSend also carries, so a caller must
// keep both to name the same registration later.
extern "C" void CmSmRegisterReqSend(uint32_t protocol_id, uint32_t channel, uint8_t outgoing_ok,
                                    uint16_t security_level, uint16_t connectionless_channel) {
    auto *r = new_prim<CM_SM_REGISTER_REQ_T>(CM_SM_REGISTER_REQ);
    r->protocol_id = protocol_id;
    r->channel = channel;
    r->outgoing_ok = outgoing_ok;
    r->security_level = security_level;
    r->connectionless_channel = connectionless_channel;
    post(r);
}

extern "C" void CmSmBondReqSend(const BdAddr *addr) { send_addr(CM_SM_SSP_BONDING_REQ, addr); }

extern "C" void CmSmConfigureReqSend(uint16_t pairing_level, uint16_t config) {
    auto *r = new_prim<CM_SM_CONFIGURE_REQ_T>(CM_SM_CONFIGURE_REQ);
    r->pairing_level = pairing_level;
    r->config = config;
    post(r);
}

extern "C" void CmSmReadLocalOobDataReqSend(void) { post(new_prim<CM_TYPE_ONLY_T>(CM_READ_LOCAL_OOB_DATA_REQ)); }

// There is no separate negative function here: a null key goes out under the same type with a null
// pointer in the record.
extern "C" void CmSmLinkKeyRequestResSend(const BdAddr *addr, const uint8_t *key) {
    auto *r = new_prim<CM_SM_LINK_KEY_REQUEST_RES_T>(CM_SM_LINK_KEY_REQUEST_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->key = key_copy(key);
    post(r);
}

extern "C" void CmSmAuthoriseResSend(const BdAddr *addr, uint32_t protocol_id, uint32_t channel,
                                     uint8_t incoming, uint8_t granted) {
    auto *r = new_prim<CM_SM_AUTHORISE_RES_T>(CM_SM_AUTHORISE_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->protocol_id = protocol_id;
    r->channel = channel;
    r->incoming = incoming;
    r->granted = granted;
    post(r);
}

// A refusal is the ordinary answer with granted 0, so both outcomes reach the manager under one
// type.
extern "C" void CmSmAuthoriseNegResSend(const BdAddr *addr, uint32_t protocol_id, uint32_t channel,
                                        uint8_t incoming) {
    CmSmAuthoriseResSend(addr, protocol_id, channel, incoming, 0);
}

extern "C" void CmSmPinRequestResSend(const BdAddr *addr, uint8_t pin_length, const uint8_t *pin) {
    auto *r = new_prim<CM_SM_PIN_REQUEST_RES_T>(CM_SM_PIN_REQUEST_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    // A PIN of 16 bytes still fits; 17 bytes, or a null pin with any length, skips the copy.
    // pin_length is then not written, so the refusal relies on new_prim handing out a zeroed
    // record.
    if (pin != nullptr && pin_length <= sizeof r->pin) {
        r->pin_length = pin_length;
        memcpy(r->pin, pin, pin_length);
    }
    post(r);
}

extern "C" void CmSmPinRequestNegResSend(const BdAddr *addr) { CmSmPinRequestResSend(addr, 0, nullptr); }

// Easily confused with CmSmBondingCancelReqSend: this posts CM_CANCEL_BONDING_REQ with the address
// alone, the other CM_SM_CANCEL_BONDING_REQ with a detach byte.
extern "C" void CmSmCancelAclOpenReqSend(const BdAddr *addr) { send_addr(CM_CANCEL_BONDING_REQ, addr); }

extern "C" void CmSmBondingCancelReqSend(const BdAddr *addr, uint8_t detach) {
    send_addr_u8(CM_SM_CANCEL_BONDING_REQ, addr, detach);
}

extern "C" void CmSmIoCapabilityResSend(const BdAddr *addr, uint8_t io_capability, uint8_t auth_requirements,
                                        uint8_t oob_present, const uint8_t *oob_hash, const uint8_t *oob_rand) {
    auto *r = new_prim<CM_SM_IO_CAPABILITY_RES_T>(CM_SM_IO_CAPABILITY_REQUEST_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->io_capability = io_capability;
    r->auth_requirements = auth_requirements;
    r->oob_present = oob_present;
    // Hash and randomizer are each optional, and oob_present is not derived from them, so the
    // caller must keep the flag in step with the pointers it passes.
    if (oob_hash != nullptr) memcpy(r->oob_hash, oob_hash, sizeof r->oob_hash);
    if (oob_rand != nullptr) memcpy(r->oob_rand, oob_rand, sizeof r->oob_rand);
    post(r);
}

extern "C" void CmSmIoCapabilityNegResSend(const BdAddr *addr, uint8_t reason) {
    send_addr_u8(CM_SM_IO_CAPABILITY_REQUEST_NEG_RES, addr, reason);
}

extern "C" void CmSmUserConfirmationResSend(const BdAddr *addr) {
    send_addr(CM_SM_USER_CONFIRMATION_REQUEST_RES, addr);
}

extern "C" void CmSmUserConfirmationNegResSend(const BdAddr *addr) {
    send_addr(CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES, addr);
}

extern "C" void CmSmUserPasskeyResSend(const BdAddr *addr, uint32_t passkey) {
    auto *r = new_prim<CM_SM_USER_PASSKEY_RES_T>(CM_SM_USER_PASSKEY_REQUEST_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->passkey = passkey;
    post(r);
}

extern "C" void CmSmUserPasskeyNegResSend(const BdAddr *addr) {
    send_addr(CM_SM_USER_PASSKEY_REQUEST_NEG_RES, addr);
}

extern "C" void CmSmLinkKeyReplySend(const BdAddr *addr, uint8_t key_type, const uint8_t *key) {
    auto *r = new_prim<CM_SM_LINK_KEY_REPLY_T>(CM_SM_SSP_LINK_KEY_REPLY_REQ);
    cmnBdAddrSet(&r->bd_addr, addr);
    // Type and key are forced to agree: a null key turns any key_type into 254, and 254 drops a
    // key that was passed. For example, key_type 4 with a null key is sent as 254 and null.
    r->key_type = key == nullptr ? CM_SM_KEY_TYPE_NONE : key_type;
    r->key = r->key_type == CM_SM_KEY_TYPE_NONE ? nullptr : key_copy(key);
    post(r);
}

extern "C" void CmSmLinkKeyNegReplySend(const BdAddr *addr) {
    CmSmLinkKeyReplySend(addr, CM_SM_KEY_TYPE_NONE, nullptr);
}

extern "C" void CmSmKeypressNotificationReqSend(const BdAddr *addr, uint8_t notification_type) {
    send_addr_u8(CM_SM_SEND_KEYPRESS_NOTIFICATION_REQ, addr, notification_type);
}

// repair_generation is passed through unchanged, so the caller must hold on to the value from the
// indication it answers.
extern "C" void CmSmRepairResSend(const BdAddr *addr, uint32_t repair_generation, uint8_t repaired) {
    auto *r = new_prim<CM_SM_REPAIR_RES_T>(CM_SM_REPAIR_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->repair_generation = repair_generation;
    r->repaired = repaired;
    post(r);
}

extern "C" void CmSmRepairNeededIndSend(const BdAddr *addr) {
    auto *r = new_prim<CM_SM_KEY_MISSING_IND_T>(CM_SM_KEY_MISSING_IND);
    cmnBdAddrSet(&r->bd_addr, addr);
    // Posted directly because post() is tied to CM_QUEUE, and this record is meant for the
    // security controller.
    sched_post(SC_QUEUE, CM_PRIM, r);
}

// Works on any request record because each one starts with its type. The key pointer is not
// cleared afterwards, so call this once per record and before the record itself is freed.
extern "C" void CmSmFreeRequestBuffers(void *request) {
    if (request == nullptr) return;
    switch (static_cast<Primitive *>(request)->type) {
    case CM_SM_LINK_KEY_REQUEST_RES:
        // A negative reply arrives here with a null key, so pfree has to accept null.
        pfree(static_cast<CM_SM_LINK_KEY_REQUEST_RES_T *>(request)->key);
        break;
    case CM_SM_SSP_LINK_KEY_REPLY_REQ:
        pfree(static_cast<CM_SM_LINK_KEY_REPLY_T *>(request)->key);
        break;
    default:
        break;
    }
}
