#pragma once
// The security requests the security controller sends to the connection
// manager (class CM_PRIM), with the functions that build and post them.
// The CM turns each into the matching device-manager security request.

#include <stdint.h>

#include "cm_prim.h"
#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CM_SM_ADDR_REQ_T {  // 11, 14, 16, 64, 67, 135, 142, 143, 145
    uint16_t type;
    BdAddr bd_addr;
} CM_SM_ADDR_REQ_T;

typedef struct CM_SM_SET_SEC_MODE_REQ_T {  // 12
    uint16_t type;
    uint8_t mode;
    uint8_t mode3_enc;
} CM_SM_SET_SEC_MODE_REQ_T;

typedef struct CM_SM_QUEUE_ADDR_REQ_T {  // 13, 53
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
} CM_SM_QUEUE_ADDR_REQ_T;

typedef struct CM_SM_ENCRYPT_REQ_T {  // 15
    uint16_t type;
    uint16_t queue;
    uint8_t encrypt;
    BdAddr bd_addr;
} CM_SM_ENCRYPT_REQ_T;

typedef struct CM_SM_U16_REQ_T {  // 17
    uint16_t type;
    uint16_t value;
} CM_SM_U16_REQ_T;

typedef struct CM_SM_UNREGISTER_REQ_T {  // 18
    uint16_t type;
    uint32_t protocol_id;
    uint32_t channel;
} CM_SM_UNREGISTER_REQ_T;

typedef struct CM_SM_REGISTER_REQ_T {  // 19
    uint16_t type;
    uint32_t protocol_id;
    uint32_t channel;
    uint8_t outgoing_ok;
    uint16_t security_level;
    uint16_t connectionless_channel;
} CM_SM_REGISTER_REQ_T;

typedef struct CM_SM_CONFIGURE_REQ_T {  // 65
    uint16_t type;
    uint16_t pairing_level;
    uint16_t config;
} CM_SM_CONFIGURE_REQ_T;

typedef struct CM_SM_U32_REQ_T {  // 68
    uint16_t type;
    uint32_t value;
} CM_SM_U32_REQ_T;

typedef struct CM_SM_LINK_KEY_REQUEST_RES_T {  // 120
    uint16_t type;
    BdAddr bd_addr;
    uint8_t *key;  // 16 bytes, null for the negative reply
} CM_SM_LINK_KEY_REQUEST_RES_T;

typedef struct CM_SM_AUTHORISE_RES_T {  // 121
    uint16_t type;
    BdAddr bd_addr;
    uint32_t protocol_id;
    uint32_t channel;
    uint8_t incoming;
    uint8_t granted;
} CM_SM_AUTHORISE_RES_T;

typedef struct CM_SM_PIN_REQUEST_RES_T {  // 122
    uint16_t type;
    BdAddr bd_addr;
    uint8_t pin_length;  // 0 refuses
    uint8_t pin[16];
} CM_SM_PIN_REQUEST_RES_T;

typedef struct CM_SM_ADDR_U8_REQ_T {  // 139 detach, 141 reason, 147 notification type
    uint16_t type;
    BdAddr bd_addr;
    uint8_t value;
} CM_SM_ADDR_U8_REQ_T;

typedef struct CM_SM_IO_CAPABILITY_RES_T {  // 140
    uint16_t type;
    BdAddr bd_addr;
    uint8_t io_capability;
    uint8_t auth_requirements;
    uint8_t oob_present;
    uint8_t oob_hash[16];
    uint8_t oob_rand[16];
} CM_SM_IO_CAPABILITY_RES_T;

typedef struct CM_SM_USER_PASSKEY_RES_T {  // 144
    uint16_t type;
    BdAddr bd_addr;
    uint32_t passkey;
} CM_SM_USER_PASSKEY_RES_T;

typedef struct CM_SM_LINK_KEY_REPLY_T {  // 146
    uint16_t type;
    BdAddr bd_addr;
    uint8_t key_type;  // 254 refuses
    uint8_t *key;      // 16 bytes, null with 254
} CM_SM_LINK_KEY_REPLY_T;
#define CM_SM_KEY_TYPE_NONE 254u

typedef struct CM_SM_REPAIR_RES_T {  // 148
    uint16_t type;
    BdAddr bd_addr;
    uint32_t repair_generation;  // as CM_SSP_REPAIR_IND carried it
    uint8_t repaired;
} CM_SM_REPAIR_RES_T;

typedef struct CM_SM_KEY_MISSING_IND_T {  // 0x804C
    uint16_t type;
    BdAddr bd_addr;
} CM_SM_KEY_MISSING_IND_T;

typedef struct CM_SM_ENCRYPTION_STATUS_CFM_T {  // 0x805A
    uint16_t type;
    uint8_t encrypted;
    uint8_t result;  // 0, or 0x1C without an ACL entry
} CM_SM_ENCRYPTION_STATUS_CFM_T;

// Each builds the request and posts it to CM_QUEUE.
void CmSmDeleteStoredLinkKeyReqSend(const BdAddr *addr, uint8_t delete_all);
void CmSmRemoveDeviceReqSend(const BdAddr *addr);
void CmSmSetSecModeReqSend(uint8_t mode, uint8_t mode3_enc);
void CmSmAclOpenReqSend(uint16_t queue, const BdAddr *addr);
void CmSmAuthenticateReqSend(const BdAddr *addr);
void CmSmEncryptReqSend(uint16_t queue, uint8_t encrypt, const BdAddr *addr);
void CmSmAclCloseReqSend(const BdAddr *addr);
void CmSmSetDefaultSecurityReqSend(uint16_t security_level);
void CmSmUnregisterReqSend(uint32_t protocol_id, uint32_t channel);
void CmSmRegisterReqSend(uint32_t protocol_id, uint32_t channel, uint8_t outgoing_ok, uint16_t security_level,
                         uint16_t connectionless_channel);
void CmSmBondReqSend(const BdAddr *addr);
void CmSmConfigureReqSend(uint16_t pairing_level, uint16_t config);
void CmSmReadLocalOobDataReqSend(void);
// The key is copied; null sends the negative reply.
void CmSmLinkKeyRequestResSend(const BdAddr *addr, const uint8_t *key);
void CmSmAuthoriseResSend(const BdAddr *addr, uint32_t protocol_id, uint32_t channel, uint8_t incoming,
                          uint8_t granted);
void CmSmAuthoriseNegResSend(const BdAddr *addr, uint32_t protocol_id, uint32_t channel, uint8_t incoming);
// A PIN longer than 16 bytes is refused.
void CmSmPinRequestResSend(const BdAddr *addr, uint8_t pin_length, const uint8_t *pin);
void CmSmPinRequestNegResSend(const BdAddr *addr);
void CmSmCancelAclOpenReqSend(const BdAddr *addr);
void CmSmBondingCancelReqSend(const BdAddr *addr, uint8_t detach);
void CmSmIoCapabilityResSend(const BdAddr *addr, uint8_t io_capability, uint8_t auth_requirements,
                             uint8_t oob_present, const uint8_t *oob_hash, const uint8_t *oob_rand);
void CmSmIoCapabilityNegResSend(const BdAddr *addr, uint8_t reason);
void CmSmUserConfirmationResSend(const BdAddr *addr);
void CmSmUserConfirmationNegResSend(const BdAddr *addr);
void CmSmUserPasskeyResSend(const BdAddr *addr, uint32_t passkey);
void CmSmUserPasskeyNegResSend(const BdAddr *addr);
// The key is copied.
void CmSmLinkKeyReplySend(const BdAddr *addr, uint8_t key_type, const uint8_t *key);
void CmSmLinkKeyNegReplySend(const BdAddr *addr);
void CmSmKeypressNotificationReqSend(const BdAddr *addr, uint8_t notification_type);
void CmSmRepairResSend(const BdAddr *addr, uint32_t repair_generation, uint8_t repaired);
// Tells the security controller that a connection failed for lack of a
// valid key (class CM_PRIM, to SC_QUEUE).
void CmSmRepairNeededIndSend(const BdAddr *addr);

// Frees the key copy a request 120 or 146 carries (not the record).
void CmSmFreeRequestBuffers(void *request);

#ifdef __cplusplus
}
#endif
