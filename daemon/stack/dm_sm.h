#pragma once
// Device-manager security: modes and levels, registrations, the device list
// and the per-link request machine. Scheduler thread only.
#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SEC_IN_AUTHORISE = 0x0001,
    SEC_IN_AUTHENTICATE = 0x0002,
    SEC_IN_ENCRYPT = 0x0004,
    SEC_CONNECTIONLESS = 0x0040,
    SEC_IN_MITM = 0x0200,
    SEC_MASK_IN = 0x0747,
    SEC_MASK_OUT = 0x3838,
    SEC_MASK_AUTHORISE = 0x0009,
    SEC_MASK_ENCRYPT = 0x0024,
    SEC_MASK_MITM = 0x1200,
    SEC_MASK_NO_LEGACY = 0x2400,
    SEC_MASK_NEEDS_KEY = 0x1B36,
};

enum {
    SEC_CONFIG_COPY_ACCESS = 0x0001,
    SEC_CONFIG_DEBUG_MODE = 0x0002,
    SEC_CONFIG_REPAIR = 0x0004,
    SEC_CONFIG_AUTO_ACCEPT = 0x0008,
    SEC_CONFIG_DELETE_PENDING = 0x8000,
};

enum { SEC_KEY_COMBINATION = 0, SEC_KEY_DEBUG = 3, SEC_KEY_UNAUTH = 4, SEC_KEY_AUTH = 5, SEC_KEY_CHANGED = 6 };

// Add device {BdAddr, update trust, trusted, key present, key, spare}.
typedef struct DM_SM_ADD_DEVICE_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t update_trust;
    uint8_t trusted;
    uint8_t key_present;
    uint8_t key[16];
    uint8_t spare;
} DM_SM_ADD_DEVICE_REQ_T;
#define DM_SM_ADD_DEVICE_REQ 0x2C08

// Upstream security records of the device manager, as its users read them.
typedef struct DM_SM_UP_ADDR_T {  // 0x2C16
    uint16_t type, queue;
    BdAddr bd_addr;
} DM_SM_UP_ADDR_T;
typedef struct DM_SM_UP_ADDR_U8_T {  // 0x2C14, 0x2C15, 0x2C1A, 0x2C23, 0x2C28, 0x2C29
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t value;
} DM_SM_UP_ADDR_U8_T;
typedef struct DM_SM_UP_ADDR_U32_T {  // 0x2C17, 0x2C22, 0x2C25
    uint16_t type, queue;
    BdAddr bd_addr;
    uint32_t value;
} DM_SM_UP_ADDR_U32_T;
typedef struct DM_SM_UP_MODE_CFM_T {  // 0x2C13
    uint16_t type, queue;
    uint8_t mode, mode3_enc, success;
} DM_SM_UP_MODE_CFM_T;
typedef struct DM_SM_UP_KEY_T {  // 0x2C18
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t key_type;
    uint8_t key[16];
} DM_SM_UP_KEY_T;
typedef struct DM_SM_UP_AUTHORISE_T {  // 0x2C19
    uint16_t type, queue;
    BdAddr bd_addr;
    uint32_t protocol_id, channel;
    uint8_t incoming;
} DM_SM_UP_AUTHORISE_T;
typedef struct DM_SM_UP_KEY_REQUEST_T {  // 0x2C26
    uint16_t type, queue;
    BdAddr bd_addr;
    uint32_t cod;
    uint8_t protection, outgoing, peer_ssp;
} DM_SM_UP_KEY_REQUEST_T;

uint8_t dm_sm_mode(void);
uint16_t dm_sm_default_level(void);
// Queued security requests and armed timers of every link (leak checks).
uint32_t dm_sm_pending_count(void);
uint32_t dm_sm_device_count(void);

#ifdef __cplusplus
}
#endif
