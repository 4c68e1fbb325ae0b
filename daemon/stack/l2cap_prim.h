#pragma once
// L2CAP primitives: requests of the users and upstream records of the core,
// as heap records whose first field is the u16 type (class L2CAP_PRIM).
// Upstream records carry their destination queue second.

#include <stdint.h>

#include "cmn.h"
#include "mblk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum L2caPrimType {
    L2CA_REGISTER_REQ = 1,
    L2CA_REGISTER_CFM = 2,
    L2CA_CONNECT_REQ = 3,
    L2CA_CONNECT_RSP = 4,
    L2CA_CONNECT_IND = 5,
    L2CA_CONNECT_CFM = 6,
    L2CA_CONFIG_REQ = 7,
    L2CA_CONFIG_RSP = 8,
    L2CA_CONFIG_IND = 9,
    L2CA_CONFIG_CFM = 10,
    L2CA_DATAWRITE_REQ = 11,
    L2CA_DATAWRITE_CFM = 12,
    L2CA_DATAREAD_IND = 13,
    L2CA_DISCONNECT_REQ = 14,
    L2CA_DISCONNECT_RSP = 15,
    L2CA_DISCONNECT_IND = 16,
    L2CA_DISCONNECT_CFM = 17,
    L2CA_TIMEOUT_IND = 18,
    L2CA_ECHO_REQ = 20,
    L2CA_ECHO_CFM = 21,
    L2CA_GETINFO_REQ = 22,
    L2CA_GETINFO_CFM = 23,
    L2CA_GROUP_CREATE_REQ = 24,
    L2CA_GROUP_CREATE_CFM = 25,
    L2CA_GROUP_CLOSE_REQ = 26,
    L2CA_GROUP_CLOSE_CFM = 27,
    L2CA_ENABLE_CLT_REQ = 28,
    L2CA_ENABLE_CLT_CFM = 29,
    L2CA_DISABLE_CLT_REQ = 30,
    L2CA_DISABLE_CLT_CFM = 31,
    L2CA_TYPE_38 = 38,
};

// Results besides the standard ones (0 to 4).
#define L2CA_RESULT_NOT_READY 0xDDDDu
#define L2CA_RESULT_LINK_FAILED 0xDDDEu
#define L2CA_RESULT_SECURITY_REFUSED 0xDDDFu
#define L2CA_RESULT_TIMEOUT 0xEEEEu
#define L2CA_RESULT_WRITE_REFUSED 0xAAAAu

#define L2CA_OPTION_MTU 0x01u
#define L2CA_OPTION_FLUSH 0x02u
#define L2CA_OPTION_QOS 0x04u
#define L2CA_DEFAULT_PACKET_TYPES 0xCC18u
#define L2CA_DEFAULT_MTU 672u
#define L2CA_NO_FLUSH_MS 0xFFFFu

typedef struct L2capFlowSpec {
    uint8_t service_type;
    uint32_t token_rate;
    uint32_t token_bucket;
    uint32_t peak_bandwidth;
    uint32_t latency;
    uint32_t delay_variation;
} L2capFlowSpec;

// ---- requests ----

typedef struct L2CA_REGISTER_REQ_T {
    uint16_t type;
    uint16_t psm;
    uint16_t queue;
} L2CA_REGISTER_REQ_T;

typedef struct L2CA_CONNECT_REQ_T {
    uint16_t type;
    uint16_t local_psm;
    BdAddr bd_addr;
    uint16_t remote_psm;
    uint16_t packet_types;
} L2CA_CONNECT_REQ_T;

typedef struct L2CA_CONNECT_RSP_T {
    uint16_t type;
    uint16_t identifier;
    uint16_t cid;
    uint16_t result;  // 0 accept, 1 pending, other refuse
} L2CA_CONNECT_RSP_T;

typedef struct L2CA_CONFIG_REQ_T {
    uint16_t type;
    uint16_t cid;
    uint16_t options;  // L2CA_OPTION_* mask
    uint16_t mtu;
    L2capFlowSpec flow;
    uint16_t flush_timeout;  // ms
    uint8_t continuation;
} L2CA_CONFIG_REQ_T;

typedef struct L2CA_CONFIG_RSP_T {
    uint16_t type;
    uint16_t cid;
    uint16_t identifier;
    uint16_t options_length;
    uint8_t *options;
    uint16_t result;
    uint16_t flags;  // 1: continuation
} L2CA_CONFIG_RSP_T;

// The data is an MBLK_T chain when `chain` is set, else one plain buffer of
// `length` bytes; the flag, not the length, says which.
typedef struct L2CA_DATAWRITE_REQ_T {
    uint16_t type;
    uint16_t cid;
    uint16_t length;
    void *data;
    uint8_t chain;
} L2CA_DATAWRITE_REQ_T;

typedef struct L2CA_DISCONNECT_REQ_T {
    uint16_t type;
    uint16_t cid;
} L2CA_DISCONNECT_REQ_T;

typedef struct L2CA_DISCONNECT_RSP_T {
    uint16_t type;
    uint16_t identifier;
    uint16_t cid;
} L2CA_DISCONNECT_RSP_T;

typedef struct L2CA_ECHO_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t *data;
    uint16_t length;
    uint16_t psm;
} L2CA_ECHO_REQ_T;

typedef struct L2CA_GETINFO_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint16_t info_type;
    uint16_t psm;
} L2CA_GETINFO_REQ_T;

typedef struct L2CA_GROUP_CREATE_REQ_T {
    uint16_t type;
    uint16_t psm;
} L2CA_GROUP_CREATE_REQ_T;

typedef struct L2CA_GROUP_CLOSE_REQ_T {
    uint16_t type;
    uint16_t cid;
    uint16_t psm;
} L2CA_GROUP_CLOSE_REQ_T;

typedef struct L2CA_CLT_REQ_T {  // 28 and 30
    uint16_t type;
    uint16_t psm;  // 0: all
    uint16_t queue;
} L2CA_CLT_REQ_T;

// ---- upstream ----

typedef struct L2CA_UP_T {  // the common head
    uint16_t type;
    uint16_t phandle;
} L2CA_UP_T;

typedef struct L2CA_REGISTER_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t psm;
} L2CA_REGISTER_CFM_T;

typedef struct L2CA_CONNECT_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t identifier;
    BdAddr bd_addr;
    uint16_t cid;
    uint16_t psm;
} L2CA_CONNECT_IND_T;

typedef struct L2CA_CONNECT_CFM_T {
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint16_t cid;
    uint16_t psm;
    uint16_t result;
} L2CA_CONNECT_CFM_T;

typedef struct L2CA_CONFIG_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint8_t identifier;
    uint16_t options_length;
    uint8_t *options;
    uint8_t continuation;
} L2CA_CONFIG_IND_T;

typedef struct L2CA_CONFIG_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint16_t result;
    uint16_t options;  // found: L2CA_OPTION_* mask
    uint16_t mtu;
    L2capFlowSpec flow;
    uint16_t flush_timeout;  // ms
    uint8_t continuation;
} L2CA_CONFIG_CFM_T;

typedef struct L2CA_DATAWRITE_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint16_t length;
    uint16_t result;
} L2CA_DATAWRITE_CFM_T;

// As for the write: `chain` says whether data is a chain or one buffer.
typedef struct L2CA_DATAREAD_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint16_t psm;
    uint16_t length;
    void *data;
    uint16_t lost;  // 1: a frame was lost (length 0, no data)
    uint8_t chain;
} L2CA_DATAREAD_IND_T;

typedef struct L2CA_DISCONNECT_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t identifier;  // 0 for a local cause
    uint16_t cid;
} L2CA_DISCONNECT_IND_T;

typedef struct L2CA_CID_RESULT_T {  // 17 disconnect confirm
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint16_t result;
} L2CA_CID_RESULT_T;

typedef struct L2CA_TIMEOUT_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
} L2CA_TIMEOUT_IND_T;

// Echo and information answers name the PSM whose user asked, so that the
// interface task can route them.
typedef struct L2CA_ECHO_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t *data;
    uint16_t length;
    uint16_t result;
    uint16_t psm;
} L2CA_ECHO_CFM_T;

typedef struct L2CA_GETINFO_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t result;
    uint8_t *data;
    uint16_t length;
    uint16_t psm;
} L2CA_GETINFO_CFM_T;

typedef struct L2CA_GROUP_CREATE_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint16_t psm;
    uint16_t result;
} L2CA_GROUP_CREATE_CFM_T;

typedef struct L2CA_GROUP_CLOSE_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t psm;
    uint16_t result;
} L2CA_GROUP_CLOSE_CFM_T;

typedef struct L2CA_CLT_CFM_T {  // 29 and 31
    uint16_t type;
    uint16_t phandle;
    uint16_t result;
} L2CA_CLT_CFM_T;

#ifdef __cplusplus
}
#endif
