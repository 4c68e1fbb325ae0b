/*
 * Defines the messages of the SDP queues as plain structs told apart by a number. Every struct
 * begins with a 16-bit type, so a receiver reads that field through a uint16_t pointer first and
 * casts to the matching layout afterwards. The client task's handler passes types 14, 16 and 18 to
 * the record database and the other requests to the SDP client, and releases what is left.
 */
#pragma once
// SDP primitives (class SDP_PRIM): client requests, the server's record
// requests and the confirmations that go back. Pointers hand the buffer over.

#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

// The numbers are set by hand and 13 is not used. A new request also needs a case in sdc_handler,
// or it lands in the default branch and is released unserved.
enum SdpPrimType {
    SDC_SERVICE_SEARCH_REQ = 1,
    SDC_SERVICE_SEARCH_CFM = 2,
    SDC_SERVICE_ATTRIBUTE_REQ = 3,
    SDC_SERVICE_ATTRIBUTE_CFM = 4,
    SDC_SERVICE_SEARCH_ATTRIBUTE_REQ = 5,
    SDC_SERVICE_SEARCH_ATTRIBUTE_CFM = 6,
    SDC_TERMINATE_PRIMITIVE_REQ = 7,
    SDC_OPEN_SEARCH_REQ = 8,
    SDC_OPEN_SEARCH_CFM = 9,
    SDC_CLOSE_SEARCH_REQ = 10,
    SDC_CONFIG_REQ = 11,
    SDC_CLOSE_SEARCH_IND = 12,
    SDS_REGISTER_REQ = 14,
    SDS_REGISTER_CFM = 15,
    SDS_UNREGISTER_REQ = 16,
    SDS_UNREGISTER_CFM = 17,
    SDS_CONFIG_REQ = 18,
};

// ---- requests ----

typedef struct SDC_SERVICE_SEARCH_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint16_t pattern_length;
    uint8_t *pattern;
    uint16_t max_records;
} SDC_SERVICE_SEARCH_REQ_T;

typedef struct SDC_SERVICE_ATTRIBUTE_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint32_t handle;
    uint16_t list_length;
    uint8_t *list;
    uint16_t max_bytes;
} SDC_SERVICE_ATTRIBUTE_REQ_T;

// Two buffers travel with this request, so freeing the struct alone would leak both.
typedef struct SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint16_t pattern_length;
    uint8_t *pattern;
    uint16_t list_length;
    uint8_t *list;
    uint16_t max_bytes;
} SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T;

typedef struct SDC_QUEUE_REQ_T {  // 7 and 10
    uint16_t type;
    uint16_t queue;
} SDC_QUEUE_REQ_T;

typedef struct SDC_OPEN_SEARCH_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
} SDC_OPEN_SEARCH_REQ_T;

// The type decides whose MTU this sets: 18 reaches sds_config, 11 goes to the client. There is no
// queue field, so check the type before reading one.
typedef struct SDP_CONFIG_REQ_T {  // 11 and 18
    uint16_t type;
    uint16_t mtu;
} SDP_CONFIG_REQ_T;

// sds_register takes over the record, after which only the struct is freed; a request dropped
// unserved must go through sdp_free_prim.
typedef struct SDS_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t *record;
    uint16_t length;
} SDS_REGISTER_REQ_T;

typedef struct SDS_UNREGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t handle;
} SDS_UNREGISTER_REQ_T;

// ---- confirmations ----

typedef struct SDC_SERVICE_SEARCH_CFM_T {
    uint16_t type;
    uint16_t queue;
    uint16_t records;
    uint16_t length;
    uint8_t *handles;
    uint16_t result;
    uint16_t error;
    uint16_t reserved16;
    uint32_t reserved32;
} SDC_SERVICE_SEARCH_CFM_T;

typedef struct SDC_SERVICE_ATTRIBUTE_CFM_T {
    uint16_t type;
    uint16_t queue;
    uint16_t length;
    uint8_t *list;
    uint16_t result;
    uint16_t error;
    uint16_t reserved16;
    uint32_t reserved32;
} SDC_SERVICE_ATTRIBUTE_CFM_T;

typedef struct SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T {
    uint16_t type;
    uint16_t queue;
    uint16_t total;
    uint16_t length;
    uint8_t *list;
    uint8_t more;
    uint16_t result;
    uint16_t error;
    uint16_t reserved16;
    uint32_t reserved32;
} SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T;

// The result is one byte here, while the other confirmations use 16 bits.
typedef struct SDC_QUEUE_RESULT_T {  // 9 and 12
    uint16_t type;
    uint16_t queue;
    uint8_t result;
} SDC_QUEUE_RESULT_T;

typedef struct SDS_HANDLE_CFM_T {  // 15 and 17
    uint16_t type;
    uint16_t queue;
    uint32_t handle;
    uint16_t result;
} SDS_HANDLE_CFM_T;

#ifdef __cplusplus
}
#endif
