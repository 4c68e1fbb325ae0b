#pragma once
// BNEP primitives (class BNEP_PRIM): requests of the user and the listeners,
// and the upstream records the BNEP task sends them. Heap records whose first
// field is the u16 type; a frame travels as an MBLK_T chain that the record
// hands over. Addresses are Ethernet MACs as three 16-bit words in network
// order: {NAP, UAP << 8 | LAP bits 16-23, LAP bits 0-15}.

#include <stdint.h>

#include "cmn.h"
#include "mblk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum BnepPrimType {
    BNEP_REGISTER_USER_REQ = 0x101,
    BNEP_REGISTER_REQ = 0x102,
    BNEP_CONNECT_REQ = 0x103,
    BNEP_CONNECT_REQ_CFM = 0x104,
    BNEP_CONNECT_IND = 0x105,
    BNEP_LISTEN_REQ = 0x106,
    BNEP_UNLISTEN_REQ = 0x107,
    BNEP_LINK_UP_IND = 0x108,
    BNEP_LINK_DOWN_IND = 0x109,
    BNEP_SEND_REQ = 0x10A,
    BNEP_DATA_REQ = 0x10B,
    BNEP_EXTENDED_DATA_REQ = 0x10C,
    BNEP_LISTENER_DATA_IND = 0x10D,
    BNEP_DATA_IND = 0x10E,
    BNEP_LISTENER_GROUP_DATA_IND = 0x10F,
    BNEP_DISCONNECT_REQ = 0x111,
    BNEP_DISCONNECT_IND = 0x112,
    BNEP_IGNORED_REQ = 0x113,
    BNEP_DISCONNECT_PANU_REQ = 0x115,
    BNEP_ROLE_CHANGE_IND = 0x116,
};

// PAN service classes: the roles.
#define BNEP_ROLE_PANU 0x1115u
#define BNEP_ROLE_NAP 0x1116u
#define BNEP_ROLE_GN 0x1117u

// First MAC word meaning "no address" (accept mode of a connect request,
// a free listener slot).
#define BNEP_NO_ADDRESS 0x0B0Fu

// Connect and accept flags (u32, low 16 bits tested).
#define BNEP_FLAG_NO_PANU_ALLOWED 0x0001u  // neither side PANU is allowed
#define BNEP_FLAG_REMOTE_NAP 0x0002u
#define BNEP_FLAG_REMOTE_GN 0x0004u
#define BNEP_FLAG_REMOTE_PANU 0x0008u
#define BNEP_FLAG_LOCAL_NAP 0x0020u
#define BNEP_FLAG_LOCAL_GN 0x0040u
#define BNEP_FLAG_LOCAL_PANU 0x0080u
#define BNEP_FLAG_NO_LISTENERS 0x0100u     // from registration bit 15
#define BNEP_FLAG_NO_BRIDGING 0x0200u      // from registration bit 14
#define BNEP_FLAG_NO_USER_DELIVERY 0x0400u // from registration bit 13
#define BNEP_FLAG_SINGLE 0x4000u           // incoming only while no connection exists
#define BNEP_FLAG_ACCEPT 0x8000u           // incoming connections are accepted

// Registration flags (u16).
#define BNEP_REG_NO_USER_DELIVERY 0x2000u
#define BNEP_REG_NO_BRIDGING 0x4000u
#define BNEP_REG_NO_LISTENERS 0x8000u

// BNEP_CONNECT_REQ_CFM results.
#define BNEP_CONNECT_ACCEPTED 0u
#define BNEP_CONNECT_INVALID_ROLES 1u
#define BNEP_CONNECT_NO_RESOURCES 2u
#define BNEP_CONNECT_ROLE_NOT_ALLOWED 3u
#define BNEP_CONNECT_SETUP_IN_PROGRESS 4u

// BNEP_CONNECT_IND status.
#define BNEP_STATUS_OUTGOING_UP 0x0000u
#define BNEP_STATUS_INCOMING_UP 0xFFFFu
#define BNEP_STATUS_L2CAP_FAILED 0xDDDEu
#define BNEP_STATUS_SETUP_TIMEOUT 0xEEEEu
#define BNEP_STATUS_SETUP_REFUSED 0xDDB2u
#define BNEP_STATUS_CLOSED_IN_SETUP 0xDDABu
#define BNEP_STATUS_FORCED_IN_SETUP 0xDDA5u

// BNEP_DISCONNECT_IND reasons.
#define BNEP_REASON_PEER 0x100u
#define BNEP_REASON_USER 0x101u
#define BNEP_REASON_OTHER 0x102u

// BNEP_DATA_REQ connection ids.
#define BNEP_ID_LOCAL 0u
#define BNEP_ID_BY_DESTINATION 1u

// ---- requests ----

typedef struct BNEP_REGISTER_USER_REQ_T {
    uint16_t type;
    uint16_t flags;  // BNEP_REG_*
    uint16_t queue;
} BNEP_REGISTER_USER_REQ_T;

typedef struct BNEP_REGISTER_REQ_T {
    uint16_t type;
    BdAddr local_addr;
    uint16_t flags;  // BNEP_REG_*
    uint16_t queue;
} BNEP_REGISTER_REQ_T;

typedef struct BNEP_CONNECT_REQ_T {
    uint16_t type;
    uint32_t flags;       // BNEP_FLAG_*
    uint16_t rem_addr[3]; // BNEP_NO_ADDRESS first: accept mode
} BNEP_CONNECT_REQ_T;

typedef struct BNEP_LISTEN_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t ether_type;
    uint16_t addr[3];
} BNEP_LISTEN_REQ_T;

typedef struct BNEP_UNLISTEN_REQ_T {
    uint16_t type;
    uint16_t ether_type;
    uint16_t addr[3];
} BNEP_UNLISTEN_REQ_T;

typedef struct BNEP_SEND_REQ_T {
    uint16_t type;
    uint16_t ether_type;
    uint16_t dst_addr[3];
    MBLK_T *frame;
} BNEP_SEND_REQ_T;

// BNEP_DATA_REQ and BNEP_EXTENDED_DATA_REQ (id: the source connection).
typedef struct BNEP_DATA_REQ_T {
    uint16_t type;
    uint16_t id;
    uint16_t ether_type;
    uint16_t dst_addr[3];
    uint16_t src_addr[3];
    MBLK_T *frame;
    uint16_t length;    // bytes of the frame
    uint8_t extension;  // the frame starts with extension headers
} BNEP_DATA_REQ_T;
typedef BNEP_DATA_REQ_T BNEP_EXTENDED_DATA_REQ_T;

typedef struct BNEP_DISCONNECT_REQ_T {
    uint16_t type;
    uint16_t flags;
    uint16_t id;
} BNEP_DISCONNECT_REQ_T;

typedef struct BNEP_DISCONNECT_PANU_REQ_T {
    uint16_t type;
    BdAddr rem_addr;
    uint8_t force;
} BNEP_DISCONNECT_PANU_REQ_T;

// ---- upstream ----

typedef struct BNEP_CONNECT_REQ_CFM_T {
    uint16_t type;
    uint32_t result;  // BNEP_CONNECT_*
} BNEP_CONNECT_REQ_CFM_T;

typedef struct BNEP_CONNECT_IND_T {
    uint16_t type;
    uint16_t status;  // BNEP_STATUS_* or the L2CAP result 2, 3, 4
    uint16_t id;
    uint16_t rem_addr[3];
    uint16_t rem_uuid;
    uint16_t loc_uuid;
} BNEP_CONNECT_IND_T;

typedef struct BNEP_LINK_UP_IND_T {
    uint16_t type;
    uint16_t queue;
    uint16_t rem_uuid;
    uint16_t loc_uuid;
} BNEP_LINK_UP_IND_T;

typedef struct BNEP_LINK_DOWN_IND_T {
    uint16_t type;
    uint16_t queue;
} BNEP_LINK_DOWN_IND_T;

// BNEP_LISTENER_DATA_IND and BNEP_LISTENER_GROUP_DATA_IND.
typedef struct BNEP_LISTENER_DATA_IND_T {
    uint16_t type;
    uint16_t queue;
    MBLK_T *frame;
} BNEP_LISTENER_DATA_IND_T;

typedef struct BNEP_DATA_IND_T {
    uint16_t type;
    uint16_t id;
    uint16_t ether_type;
    uint16_t dst_addr[3];
    uint16_t src_addr[3];
    MBLK_T *frame;
} BNEP_DATA_IND_T;

typedef struct BNEP_DISCONNECT_IND_T {
    uint16_t type;
    uint16_t id;
    uint32_t reason;  // BNEP_REASON_*
} BNEP_DISCONNECT_IND_T;

typedef struct BNEP_ROLE_CHANGE_IND_T {
    uint16_t type;
    uint16_t rem_uuid;
    uint16_t loc_uuid;
} BNEP_ROLE_CHANGE_IND_T;

#ifdef __cplusplus
}
#endif
