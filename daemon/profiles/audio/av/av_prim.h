#pragma once
// AV primitives (class AV_PRIM): the requests the A2DP application posts to
// AV_QUEUE (types 0 to 35), the confirms and indications the AV manager
// posts back (0x8000 on), their builders, the result codes and their names.
// Fields follow the type in order, with natural alignment. Buffers a request
// carries become the manager's; those of an upstream primitive become the
// receiver's.

#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AV_MAX_CONNECTIONS 3u
#define AV_MAX_STREAMS 4u
#define AV_LABEL_NONE 255u
#define AV_RTP_HEADER_BYTES 12u
#define AV_LAST_REQUEST 35u

// Roles: which service record an activation or connection concerns.
enum AvRole {
    AV_ROLE_AUDIO_SOURCE = 0,
    AV_ROLE_AUDIO_SINK = 1,
    AV_ROLE_VIDEO_SOURCE = 2,
    AV_ROLE_VIDEO_SINK = 3,
};
#define AV_ROLE_COUNT 4u

enum AvPrimType {
    AV_ACTIVATE_REQ = 0,
    AV_DEACTIVATE_REQ = 1,
    AV_CONNECT_REQ = 2,
    AV_CANCEL_CONNECT_REQ = 3,
    AV_DISCONNECT_REQ = 4,
    AV_DISCOVER_REQ = 5,
    AV_GET_CAPABILITIES_REQ = 6,
    AV_SET_CONFIGURATION_REQ = 7,
    AV_GET_CONFIGURATION_REQ = 8,
    AV_RECONFIGURE_REQ = 9,
    AV_OPEN_REQ = 10,
    AV_START_REQ = 11,
    AV_CLOSE_REQ = 12,
    AV_SUSPEND_REQ = 13,
    AV_ABORT_REQ = 14,
    AV_SECURITY_CONTROL_REQ = 15,
    AV_STREAM_DATA_REQ = 16,
    AV_STREAM_QUEUE_REQ = 17,
    AV_SECURITY_IN_REQ = 22,
    AV_SECURITY_OUT_REQ = 23,
    AV_DISCOVER_RES = 24,
    AV_GET_CAPABILITIES_RES = 25,
    AV_SET_CONFIGURATION_RES = 26,
    AV_GET_CONFIGURATION_RES = 27,
    AV_RECONFIGURE_RES = 28,
    AV_OPEN_RES = 29,
    AV_START_RES = 30,
    AV_CLOSE_RES = 31,
    AV_SUSPEND_RES = 32,
    AV_ABORT_RES = 33,
    AV_SECURITY_CONTROL_RES = 34,
    AV_BUFFER_REPORT_REQ = 35,

    AV_CONNECT_IND = 0x8000,
    AV_DISCONNECT_IND = 0x8001,
    AV_DISCOVER_IND = 0x8002,
    AV_GET_CAPABILITIES_IND = 0x8003,
    AV_SET_CONFIGURATION_IND = 0x8004,
    AV_GET_CONFIGURATION_IND = 0x8005,
    AV_RECONFIGURE_IND = 0x8006,
    AV_OPEN_IND = 0x8007,
    AV_START_IND = 0x8008,
    AV_CLOSE_IND = 0x8009,
    AV_SUSPEND_IND = 0x800A,
    AV_ABORT_IND = 0x800B,
    AV_SECURITY_CONTROL_IND = 0x800C,
    AV_STREAM_DATA_IND = 0x800D,
    AV_BUFFER_LEVEL_IND = 0x800E,
    AV_MTU_SIZE_IND = 0x800F,
    AV_STATUS_IND = 0x8010,
    AV_ACTIVATE_CFM = 0x8012,
    AV_DEACTIVATE_CFM = 0x8013,
    AV_CONNECT_CFM = 0x8014,
    AV_DISCOVER_CFM = 0x8015,
    AV_GET_CAPABILITIES_CFM = 0x8016,
    AV_SET_CONFIGURATION_CFM = 0x8017,
    AV_GET_CONFIGURATION_CFM = 0x8018,
    AV_RECONFIGURE_CFM = 0x8019,
    AV_OPEN_CFM = 0x801A,
    AV_START_CFM = 0x801B,
    AV_CLOSE_CFM = 0x801C,
    AV_SUSPEND_CFM = 0x801D,
    AV_ABORT_CFM = 0x801E,
    AV_SECURITY_CONTROL_CFM = 0x801F,
    AV_STREAM_QUEUE_CFM = 0x8020,
    AV_SECURITY_IN_CFM = 0x8025,
    AV_SECURITY_OUT_CFM = 0x8026,
    AV_RESTORE_IND = 0x8029,
};

// Result codes: 0x01-0x31 AVDTP errors, 0xC1-0xE1 A2DP codec errors, the
// rest local.
enum AvResult {
    AV_RESULT_SUCCESS = 0x00,
    AV_BAD_HEADER_FORMAT = 0x01,
    AV_BAD_LENGTH = 0x11,
    AV_BAD_ACP_SEID = 0x12,
    AV_SEP_IN_USE = 0x13,
    AV_SEP_NOT_IN_USE = 0x14,
    AV_BAD_SERV_CATEGORY = 0x17,
    AV_BAD_PAYLOAD_FORMAT = 0x18,
    AV_NOT_SUPPORTED_CMD = 0x19,
    AV_INVALID_CAPABILITIES = 0x1A,
    AV_BAD_RECOVERY_TYPE = 0x22,
    AV_BAD_MEDIA_TRANSPORT_FORMAT = 0x23,
    AV_BAD_RECOVERY_FORMAT = 0x25,
    AV_BAD_ROHC_FORMAT = 0x26,
    AV_BAD_CP_FORMAT = 0x27,
    AV_BAD_MULTIPLEXING_FORMAT = 0x28,
    AV_UNSUPPORTED_CONFIGURATION = 0x29,
    AV_BAD_STATE = 0x31,
    AV_BAD_SERVICE = 0x80,
    AV_INSUFFICIENT_RESOURCES = 0x81,
    AV_OPEN_STREAM_FAIL = 0x90,
    AV_L2CA_CONNECT_ACCEPT_ERROR = 0x91,
    AV_INVALID_ROLE = 0x92,
    AV_RESULT_RECORD_NOT_REGISTERED = 0x93,
    AV_RESULT_NO_RESOURCES = 0x96,
    AV_RESULT_CHANNEL_REFUSED = 0x97,
    AV_RESULT_CANCELLED = 0x9A,
    AV_SIGNAL_TIMEOUT = 0xC0,
    AV_INVALID_CODEC_TYPE = 0xC1,
    AV_INVALID_SAMPLING_FREQ = 0xC3,
    AV_NOT_SUPPORTED_SAMPLING_FREQ = 0xC4,
    AV_INVALID_CHANNEL_MODE = 0xC5,
    AV_NOT_SUPPORTED_CHANNEL_MODE = 0xC6,
    AV_INVALID_SUBBANDS = 0xC7,
    AV_NOT_SUPPORTED_SUBBANDS = 0xC8,
    AV_INVALID_ALLOC_METHOD = 0xC9,
    AV_NOT_SUPPORTED_ALLOC_METHOD = 0xCA,
    AV_INVALID_MIN_BITPOOL = 0xCB,
    AV_NOT_SUPPORTED_MIN_BITPOOL = 0xCC,
    AV_INVALID_MAX_BITPOOL = 0xCD,
    AV_NOT_SUPPORTED_MAX_BITPOOL = 0xCE,
    AV_INVALID_BLOCK_LENGTH = 0xDD,
    AV_INVALID_CP_FORMAT = 0xE1,
};
// A connection-manager result of 8 on a channel set-up reaches the
// application as this.
#define AV_RESULT_CM_NO_FREE_RECORD 3u

#define AV_RESULT_NAME_COUNT 230u
// The log name of a result code; "UNDEFINED" for codes without one,
// including peer-chosen codes beyond the table.
const char *AvResultName(uint8_t code);

// SEP information entry of the discover lists.
typedef struct AV_SEP_INFO_T {
    uint8_t seid;
    uint8_t in_use;      // 1 in use
    uint8_t media_type;  // 0 audio, 1 video, 2 multimedia
    uint8_t sep_type;    // 0 source, 1 sink
} AV_SEP_INFO_T;

// ---- requests ----

typedef struct AV_ACTIVATE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t role;
} AV_ACTIVATE_REQ_T;

typedef struct AV_DEACTIVATE_REQ_T {
    uint16_t type;
    uint16_t role;
} AV_DEACTIVATE_REQ_T;

typedef struct AV_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint16_t local_role;
    uint16_t remote_role;
} AV_CONNECT_REQ_T;

typedef struct AV_CANCEL_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
} AV_CANCEL_CONNECT_REQ_T;

typedef struct AV_DISCONNECT_REQ_T {
    uint16_t type;
    uint8_t connection_id;
} AV_DISCONNECT_REQ_T;

typedef struct AV_DISCOVER_REQ_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
} AV_DISCOVER_REQ_T;

typedef struct AV_GET_CAPABILITIES_REQ_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t acp_seid;
} AV_GET_CAPABILITIES_REQ_T;

typedef struct AV_SET_CONFIGURATION_REQ_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t acp_seid;
    uint8_t int_seid;
    uint16_t length;
    uint8_t *caps;
} AV_SET_CONFIGURATION_REQ_T;

// Requests 8, 10, 12, 14 and the upstream 0x8005, 0x8007, 0x8009, 0x800B,
// 0x801E: a stream handle and a label.
typedef struct AV_STREAM_LABEL_T {
    uint16_t type;
    uint8_t stream_handle;
    uint8_t label;
} AV_STREAM_LABEL_T;
typedef AV_STREAM_LABEL_T AV_GET_CONFIGURATION_REQ_T;
typedef AV_STREAM_LABEL_T AV_OPEN_REQ_T;
typedef AV_STREAM_LABEL_T AV_CLOSE_REQ_T;
typedef AV_STREAM_LABEL_T AV_ABORT_REQ_T;
typedef AV_STREAM_LABEL_T AV_ABORT_RES_T;

// Requests 9 and 15 and the upstream 0x8006, 0x800C: a stream handle, a
// label and an owned block.
typedef struct AV_STREAM_BLOCK_T {
    uint16_t type;
    uint8_t stream_handle;
    uint8_t label;
    uint16_t length;
    uint8_t *data;
} AV_STREAM_BLOCK_T;
typedef AV_STREAM_BLOCK_T AV_RECONFIGURE_REQ_T;
typedef AV_STREAM_BLOCK_T AV_SECURITY_CONTROL_REQ_T;

// Requests 11 and 13 and the upstream 0x8008, 0x800A: a label and an owned
// list of stream handles.
typedef struct AV_STREAM_LIST_T {
    uint16_t type;
    uint8_t label;
    uint8_t count;
    uint8_t *list;
} AV_STREAM_LIST_T;
typedef AV_STREAM_LIST_T AV_START_REQ_T;
typedef AV_STREAM_LIST_T AV_SUSPEND_REQ_T;

typedef struct AV_STREAM_DATA_REQ_T {
    uint16_t type;
    uint8_t stream_handle;
    uint8_t padding;  // 0
    uint16_t length;
    uint8_t *packet;  // 12-byte RTP header, then the payload
} AV_STREAM_DATA_REQ_T;

typedef struct AV_STREAM_QUEUE_REQ_T {
    uint16_t type;
    uint16_t queue;
} AV_STREAM_QUEUE_REQ_T;

typedef struct AV_SECURITY_REQ_T {  // 22, 23
    uint16_t type;
    uint16_t queue;
    uint16_t setting;
} AV_SECURITY_REQ_T;

typedef struct AV_DISCOVER_RES_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t result;
    uint8_t count;
    AV_SEP_INFO_T *list;
} AV_DISCOVER_RES_T;

typedef struct AV_GET_CAPABILITIES_RES_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t result;
    uint16_t length;
    uint8_t *caps;  // none on reject
} AV_GET_CAPABILITIES_RES_T;

// Responses 26 and 28.
typedef struct AV_CONFIGURATION_RES_T {
    uint16_t type;
    uint8_t stream_handle;
    uint8_t label;
    uint8_t result;
    uint8_t category;  // failing service category
} AV_CONFIGURATION_RES_T;
typedef AV_CONFIGURATION_RES_T AV_SET_CONFIGURATION_RES_T;
typedef AV_CONFIGURATION_RES_T AV_RECONFIGURE_RES_T;

// Responses 27 and 34.
typedef struct AV_STREAM_RESULT_BLOCK_T {
    uint16_t type;
    uint8_t stream_handle;
    uint8_t label;
    uint8_t result;
    uint16_t length;
    uint8_t *data;  // none on reject
} AV_STREAM_RESULT_BLOCK_T;
typedef AV_STREAM_RESULT_BLOCK_T AV_GET_CONFIGURATION_RES_T;
typedef AV_STREAM_RESULT_BLOCK_T AV_SECURITY_CONTROL_RES_T;

// Responses 29 and 31.
typedef struct AV_STREAM_RESULT_T {
    uint16_t type;
    uint8_t stream_handle;
    uint8_t label;
    uint8_t result;
} AV_STREAM_RESULT_T;
typedef AV_STREAM_RESULT_T AV_OPEN_RES_T;
typedef AV_STREAM_RESULT_T AV_CLOSE_RES_T;

// Responses 30 and 32.
typedef struct AV_STREAM_LIST_RES_T {
    uint16_t type;
    uint8_t label;
    uint8_t result;
    uint8_t failing_stream;
    uint8_t count;
    uint8_t *list;
} AV_STREAM_LIST_RES_T;
typedef AV_STREAM_LIST_RES_T AV_START_RES_T;
typedef AV_STREAM_LIST_RES_T AV_SUSPEND_RES_T;

typedef struct AV_BUFFER_REPORT_REQ_T {
    uint16_t type;
    uint16_t interval;  // sent media packets; 0: only on overflow and drain
} AV_BUFFER_REPORT_REQ_T;

// ---- upstream ----

typedef struct AV_TYPE_ONLY_T {  // 0x8020, 0x8029
    uint16_t type;
} AV_TYPE_ONLY_T;

typedef struct AV_CONNECT_IND_T {
    uint16_t type;
    uint8_t connection_id;
    BdAddr bd_addr;
} AV_CONNECT_IND_T;

typedef struct AV_DISCONNECT_IND_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t reason;
} AV_DISCONNECT_IND_T;

typedef struct AV_DISCOVER_IND_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
} AV_DISCOVER_IND_T;

typedef AV_GET_CAPABILITIES_REQ_T AV_GET_CAPABILITIES_IND_T;

typedef struct AV_SET_CONFIGURATION_IND_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t stream_handle;
    uint8_t acp_seid;
    uint8_t int_seid;
    uint16_t length;
    uint8_t *caps;
} AV_SET_CONFIGURATION_IND_T;

typedef AV_STREAM_LABEL_T AV_GET_CONFIGURATION_IND_T;
typedef AV_STREAM_BLOCK_T AV_RECONFIGURE_IND_T;
typedef AV_STREAM_LABEL_T AV_OPEN_IND_T;
typedef AV_STREAM_LIST_T AV_START_IND_T;
typedef AV_STREAM_LABEL_T AV_CLOSE_IND_T;
typedef AV_STREAM_LIST_T AV_SUSPEND_IND_T;
typedef AV_STREAM_LABEL_T AV_ABORT_IND_T;
typedef AV_STREAM_BLOCK_T AV_SECURITY_CONTROL_IND_T;  // no data when the length is 0

typedef struct AV_STREAM_DATA_IND_T {
    uint16_t type;
    uint8_t stream_handle;
    uint16_t length;
    uint8_t *packet;  // exactly as received, RTP header included
} AV_STREAM_DATA_IND_T;

// 0x800E (fill level 0 to 10) and 0x800F (media channel MTU).
typedef struct AV_STREAM_VALUE_IND_T {
    uint16_t type;
    uint8_t stream_handle;
    uint16_t value;
} AV_STREAM_VALUE_IND_T;
typedef AV_STREAM_VALUE_IND_T AV_BUFFER_LEVEL_IND_T;
typedef AV_STREAM_VALUE_IND_T AV_MTU_SIZE_IND_T;

typedef struct AV_STATUS_IND_T {
    uint16_t type;
    uint8_t connection_id;
    uint16_t prim_type;  // the upstream type the application was sent
    uint16_t role;
    uint16_t app_queue;
} AV_STATUS_IND_T;

typedef struct AV_RESULT_CFM_T {  // 0x8012, 0x8013, 0x8025, 0x8026
    uint16_t type;
    uint16_t result;
} AV_RESULT_CFM_T;

typedef struct AV_CONNECT_CFM_T {
    uint16_t type;
    uint8_t result;
    uint8_t connection_id;
    BdAddr bd_addr;
} AV_CONNECT_CFM_T;

typedef AV_DISCOVER_RES_T AV_DISCOVER_CFM_T;
typedef AV_GET_CAPABILITIES_RES_T AV_GET_CAPABILITIES_CFM_T;

typedef struct AV_SET_CONFIGURATION_CFM_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t result;
    uint8_t stream_handle;
    uint8_t category;
} AV_SET_CONFIGURATION_CFM_T;

typedef struct AV_GET_CONFIGURATION_CFM_T {
    uint16_t type;
    uint8_t label;
    uint8_t result;
    uint16_t length;
    uint8_t *caps;
} AV_GET_CONFIGURATION_CFM_T;

typedef struct AV_RECONFIGURE_CFM_T {
    uint16_t type;
    uint8_t label;
    uint8_t result;
    uint8_t category;
} AV_RECONFIGURE_CFM_T;

typedef AV_STREAM_RESULT_T AV_OPEN_CFM_T;

// 0x801B and 0x801D.
typedef struct AV_CONN_STREAM_CFM_T {
    uint16_t type;
    uint8_t connection_id;
    uint8_t label;
    uint8_t result;
    uint8_t stream_handle;
} AV_CONN_STREAM_CFM_T;
typedef AV_CONN_STREAM_CFM_T AV_START_CFM_T;
typedef AV_CONN_STREAM_CFM_T AV_SUSPEND_CFM_T;

typedef struct AV_CLOSE_CFM_T {
    uint16_t type;
    uint8_t label;
    uint8_t result;
    uint8_t stream_handle;
} AV_CLOSE_CFM_T;

typedef AV_STREAM_LABEL_T AV_ABORT_CFM_T;
typedef AV_STREAM_RESULT_BLOCK_T AV_SECURITY_CONTROL_CFM_T;

// ---- request builders: each copies the list or block it is given ----

AV_ACTIVATE_REQ_T *AvActivateReqBuild(uint16_t queue, uint16_t role);
AV_CONNECT_REQ_T *AvConnectReqBuild(uint16_t queue, uint32_t lap, uint32_t uap_nap, uint16_t local_role);
AV_DISCONNECT_REQ_T *AvDisconnectReqBuild(uint8_t connection_id);
AV_GET_CAPABILITIES_REQ_T *AvGetCapabilitiesReqBuild(uint8_t connection_id, uint8_t acp_seid, uint8_t label);
AV_SET_CONFIGURATION_REQ_T *AvSetConfigurationReqBuild(uint8_t connection_id, uint8_t label, uint8_t acp_seid,
                                                       uint8_t int_seid, uint16_t length, const uint8_t *caps);
AV_OPEN_REQ_T *AvOpenReqBuild(uint8_t stream_handle, uint8_t label);
AV_STREAM_QUEUE_REQ_T *AvStreamQueueReqBuild(uint16_t queue);
AV_DISCOVER_RES_T *AvDiscoverResBuild(uint8_t connection_id, uint8_t label, uint8_t count,
                                      const AV_SEP_INFO_T *list);
AV_GET_CAPABILITIES_RES_T *AvGetCapabilitiesRejBuild(uint8_t connection_id, uint8_t label, uint8_t error);
AV_GET_CAPABILITIES_RES_T *AvGetCapabilitiesResBuild(uint8_t connection_id, uint8_t label, uint16_t length,
                                                     const uint8_t *caps);
AV_SET_CONFIGURATION_RES_T *AvSetConfigurationResBuild(uint8_t stream_handle, uint8_t label);
AV_SET_CONFIGURATION_RES_T *AvSetConfigurationRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error,
                                                       uint8_t category);
AV_GET_CONFIGURATION_RES_T *AvGetConfigurationRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error);
AV_GET_CONFIGURATION_RES_T *AvGetConfigurationResBuild(uint8_t stream_handle, uint8_t label, uint16_t length,
                                                       const uint8_t *caps);
AV_RECONFIGURE_RES_T *AvReconfigureResBuild(uint8_t stream_handle, uint8_t label);
AV_RECONFIGURE_RES_T *AvReconfigureRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error,
                                            uint8_t category);
AV_OPEN_RES_T *AvOpenRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error);
AV_OPEN_RES_T *AvOpenResBuild(uint8_t stream_handle, uint8_t label);
AV_START_RES_T *AvStartRejBuild(uint8_t failing_stream, uint8_t label, uint8_t error, uint8_t count,
                                const uint8_t *list);
AV_START_RES_T *AvStartResBuild(uint8_t label, uint8_t count, const uint8_t *list);
AV_CLOSE_RES_T *AvCloseRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error);
AV_CLOSE_RES_T *AvCloseResBuild(uint8_t stream_handle, uint8_t label);
AV_SUSPEND_RES_T *AvSuspendRejBuild(uint8_t failing_stream, uint8_t label, uint8_t error, uint8_t count,
                                    const uint8_t *list);
AV_SUSPEND_RES_T *AvSuspendResBuild(uint8_t label, uint8_t count, const uint8_t *list);
AV_ABORT_RES_T *AvAbortResBuild(uint8_t stream_handle, uint8_t label);
AV_SECURITY_CONTROL_RES_T *AvSecurityControlResBuild(uint8_t stream_handle, uint8_t label, uint16_t length,
                                                     const uint8_t *data);
// Writes the RTP header into the packet's first 12 bytes (the sequence
// number stays 0: the manager numbers the packet when it sends it).
AV_STREAM_DATA_REQ_T *AvStreamDataReqBuild(uint8_t stream_handle, uint8_t padding, uint8_t marker,
                                           uint8_t payload_type, uint32_t timestamp, uint16_t length,
                                           uint8_t *packet);

// An upstream primitive of the given type, zero-filled, of the given size.
void *AvUpstreamAlloc(uint16_t type, uint32_t size);
// Frees the buffers an AV primitive (request or upstream) owns; the record
// stays the caller's.
void AvFreePrimitiveBuffers(void *primitive);

#ifdef __cplusplus
}
#endif
