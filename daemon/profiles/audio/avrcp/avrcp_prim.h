#pragma once
// AVRCP primitives (class AVRCP_PRIM): the requests posted to AVRCP_QUEUE
// (types 0 to 12), the confirms and indications the AVRCP manager posts back
// (0x8000 on), the AV/C frame the frame-carrying records hold, and the
// request builders. Buffers a request carries become the manager's; those
// of an upstream primitive become the receiver's.

#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// AV/C frame: byte 0 label << 4 | C/R << 1 | IPID, bytes 1-2 profile id
// (big-endian), byte 3 command type or response code, byte 4 subunit
// type << 3 | subunit id, then the opcode and operands.
#define AVRCP_FRAME_HEADER_BYTES 5u
#define AVRCP_INVALID_PROFILE_FRAME_BYTES 3u
#define AVRCP_PROFILE_ID 0x110Eu
#define AVRCP_SERVICE_CONTROLLER 0x110Eu
#define AVRCP_SERVICE_TARGET 0x110Cu
#define AVRCP_NO_CONNECTION 255u
// Passed as the response code to a response builder: answer with the
// three-byte invalid-profile frame.
#define AVRCP_RESPONSE_INVALID_PROFILE 255u

enum AvrcpCommandType { AVRCP_CTYPE_CONTROL = 0, AVRCP_CTYPE_STATUS = 1, AVRCP_CTYPE_NOTIFY = 3 };
enum AvrcpResponseCode {
    AVRCP_RSP_NOT_IMPLEMENTED = 8,
    AVRCP_RSP_ACCEPTED = 9,
    AVRCP_RSP_REJECTED = 10,
    AVRCP_RSP_STABLE = 12,
    AVRCP_RSP_CHANGED = 13,
    AVRCP_RSP_INTERIM = 15,
};
enum AvrcpSubunit { AVRCP_SUBUNIT_PANEL = 9, AVRCP_SUBUNIT_UNIT = 0x1F };
enum AvrcpOpcode {
    AVRCP_OP_VENDOR_DEPENDENT = 0x00,
    AVRCP_OP_UNIT_INFO = 0x30,
    AVRCP_OP_SUBUNIT_INFO = 0x31,
    AVRCP_OP_PASS_THROUGH = 0x7C,
};
enum AvrcpOperationId {
    AVRCP_OPID_PLAY = 0x44,
    AVRCP_OPID_PAUSE = 0x46,
    AVRCP_OPID_FORWARD = 0x4B,
    AVRCP_OPID_BACKWARD = 0x4C,
};
#define AVRCP_OPID_RELEASED 0x80u
enum AvrcpButtonAction { AVRCP_BUTTON_PRESS = 0, AVRCP_BUTTON_RELEASE = 1, AVRCP_BUTTON_CLICK = 2 };

enum AvrcpPrimType {
    AVRCP_REGISTER_SDP_RECORD_REQ = 0,
    AVRCP_ACTIVATE_REQ = 1,
    AVRCP_DEACTIVATE_REQ = 2,
    AVRCP_CONNECT_REQ = 3,
    AVRCP_CANCEL_CONNECT_REQ = 4,
    AVRCP_DISCONNECT_REQ = 5,
    AVRCP_COMMAND_REQ = 6,
    AVRCP_RESPONSE_REQ = 7,
    AVRCP_METADATA_COMMAND_REQ = 8,
    AVRCP_METADATA_RESPONSE_REQ = 9,
    AVRCP_REGISTER_QUEUE_REQ = 10,
    AVRCP_SECURITY_IN_REQ = 11,
    AVRCP_SECURITY_OUT_REQ = 12,

    AVRCP_REGISTER_SDP_RECORD_CFM = 0x8000,
    AVRCP_REMOTE_FEATURES_IND = 0x8001,
    AVRCP_CONNECT_IND = 0x8002,
    AVRCP_DISCONNECT_IND = 0x8003,
    AVRCP_UNIT_INFO_CMD_IND = 0x8004,
    AVRCP_SUBUNIT_INFO_CMD_IND = 0x8005,
    AVRCP_VENDOR_DEPEND_COMMAND_IND = 0x8006,
    AVRCP_PASS_THROUGH_CMD_IND = 0x8007,
    AVRCP_METADATA_CMD_IND = 0x8008,
    AVRCP_GROUP_NAVIGATION_CMD_IND = 0x8009,
    AVRCP_CHANNEL_STATUS_IND = 0x800A,
    AVRCP_ACTIVATE_CFM = 0x800B,
    AVRCP_DEACTIVATE_CFM = 0x800C,
    AVRCP_CONNECT_CFM = 0x800D,
    AVRCP_UNIT_INFO_CFM = 0x800E,
    AVRCP_SUBUNIT_INFO_CFM = 0x800F,
    AVRCP_VENDOR_DEPEND_CFM = 0x8010,
    AVRCP_PASS_THROUGH_CFM = 0x8011,
    AVRCP_METADATA_CFM = 0x8012,
    AVRCP_GROUP_NAVIGATION_CFM = 0x8013,
    AVRCP_REGISTER_QUEUE_CFM = 0x8014,
    AVRCP_SECURITY_IN_CFM = 0x8015,
    AVRCP_SECURITY_OUT_CFM = 0x8016,
};

enum AvrcpResult {
    AVRCP_RESULT_SUCCESS = 0,
    AVRCP_RESULT_BUSY_OR_NOT_REGISTERED = 5,
    AVRCP_RESULT_CONNECT_FAILED = 7,
    AVRCP_RESULT_NO_FREE_CONNECTION = 8,
    AVRCP_RESULT_NOT_ACTIVATED = 13,
    AVRCP_RESULT_NO_RECORD = 0x14,
    AVRCP_RESULT_BAD_RECORD_PARAMETERS = 0x1A,
    AVRCP_RESULT_CONNECT_CANCELLED = 0x3C,
};
// Disconnect reason when the disconnect was asked for locally.
#define AVRCP_REASON_LOCAL 16u

// ---- requests ----

typedef struct AVRCP_REGISTER_SDP_RECORD_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t service_class;
    uint16_t version;
    uint16_t reserved;
    uint16_t features;  // 0 removes the record of that class
    char *provider_name;
    char *service_name;
} AVRCP_REGISTER_SDP_RECORD_REQ_T;

// Requests 1 and 10.
typedef struct AVRCP_QUEUE_REQ_T {
    uint16_t type;
    uint16_t queue;
} AVRCP_QUEUE_REQ_T;
typedef AVRCP_QUEUE_REQ_T AVRCP_ACTIVATE_REQ_T;
typedef AVRCP_QUEUE_REQ_T AVRCP_REGISTER_QUEUE_REQ_T;

typedef struct AVRCP_DEACTIVATE_REQ_T {
    uint16_t type;
} AVRCP_DEACTIVATE_REQ_T;

// Requests 3 and 4.
typedef struct AVRCP_PEER_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr peer;
} AVRCP_PEER_REQ_T;
typedef AVRCP_PEER_REQ_T AVRCP_CONNECT_REQ_T;
typedef AVRCP_PEER_REQ_T AVRCP_CANCEL_CONNECT_REQ_T;

typedef struct AVRCP_DISCONNECT_REQ_T {
    uint16_t type;
    uint16_t connection;  // low byte used
} AVRCP_DISCONNECT_REQ_T;

// Requests 6 to 9: one AV/C frame for a connection.
typedef struct AVRCP_FRAME_REQ_T {
    uint16_t type;
    uint16_t queue;  // the requester; the manager does not use it
    uint16_t length;
    uint8_t *frame;
    uint8_t connection;
} AVRCP_FRAME_REQ_T;
typedef AVRCP_FRAME_REQ_T AVRCP_COMMAND_REQ_T;
typedef AVRCP_FRAME_REQ_T AVRCP_RESPONSE_REQ_T;
typedef AVRCP_FRAME_REQ_T AVRCP_METADATA_COMMAND_REQ_T;
typedef AVRCP_FRAME_REQ_T AVRCP_METADATA_RESPONSE_REQ_T;

// Requests 11 and 12.
typedef struct AVRCP_SECURITY_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t setting;
} AVRCP_SECURITY_REQ_T;

// ---- upstream ----

typedef struct AVRCP_REGISTER_SDP_RECORD_CFM_T {
    uint16_t type;
    uint8_t result;
    uint16_t service_class;
} AVRCP_REGISTER_SDP_RECORD_CFM_T;

// One service record of the peer; service class 0 when it has none.
typedef struct AVRCP_RECORD_INFO_T {
    uint16_t service_class;
    uint16_t version;
    uint16_t avctp_version;
    uint16_t features;
    char *provider_name;
    char *service_name;
} AVRCP_RECORD_INFO_T;

typedef struct AVRCP_REMOTE_FEATURES_IND_T {
    uint16_t type;
    BdAddr peer;
    AVRCP_RECORD_INFO_T controller;
    AVRCP_RECORD_INFO_T target;
    uint32_t spare;
} AVRCP_REMOTE_FEATURES_IND_T;

typedef struct AVRCP_CONNECT_IND_T {
    uint16_t type;
    BdAddr peer;
    uint16_t mtu;
    uint8_t connection;
} AVRCP_CONNECT_IND_T;

typedef struct AVRCP_DISCONNECT_IND_T {
    uint16_t type;
    uint8_t reason;
    uint8_t connection;
} AVRCP_DISCONNECT_IND_T;

// 0x8004 to 0x8009 and 0x800E to 0x8013: one received AV/C frame.
typedef struct AVRCP_FRAME_IND_T {
    uint16_t type;
    uint8_t label;
    uint8_t ipid;
    uint16_t profile;
    uint8_t code;  // command type or response code
    uint8_t subunit_type;
    uint8_t subunit_id;
    uint16_t operand_length;
    uint8_t *operands;  // opcode and operands
    uint8_t connection;
} AVRCP_FRAME_IND_T;

typedef struct AVRCP_CHANNEL_STATUS_IND_T {
    uint16_t type;
    uint8_t state;  // 1 up, 0 down
    uint8_t connection;
} AVRCP_CHANNEL_STATUS_IND_T;

// 0x800B, 0x800C, 0x8015, 0x8016.
typedef struct AVRCP_RESULT_CFM_T {
    uint16_t type;
    uint8_t result;
} AVRCP_RESULT_CFM_T;

typedef struct AVRCP_CONNECT_CFM_T {
    uint16_t type;
    uint8_t result;
    BdAddr peer;
    uint16_t mtu;
    uint8_t connection;  // AVRCP_NO_CONNECTION when none
} AVRCP_CONNECT_CFM_T;

typedef struct AVRCP_TYPE_ONLY_T {  // 0x8014
    uint16_t type;
} AVRCP_TYPE_ONLY_T;

// ---- request builders: the caller posts the record to AVRCP_QUEUE with
// class AVRCP_PRIM ----

// Copies both texts (null stays null).
AVRCP_REGISTER_SDP_RECORD_REQ_T *AvrcpRegisterSdpRecordReqBuild(uint16_t queue, uint16_t service_class,
                                                                uint16_t version, uint16_t features,
                                                                const char *service_name,
                                                                const char *provider_name);
AVRCP_ACTIVATE_REQ_T *AvrcpActivateReqBuild(uint16_t queue);
AVRCP_CONNECT_REQ_T *AvrcpConnectReqBuild(uint16_t queue, const BdAddr *peer);
AVRCP_DISCONNECT_REQ_T *AvrcpDisconnectReqBuild(uint16_t connection);
// Frame requests 6 to 9; the operands are copied. Null when the frame
// would not fit its 16-bit length. The response builders
// take AVRCP_RESPONSE_INVALID_PROFILE as the code of the three-byte
// invalid-profile answer and then ignore the other frame arguments.
AVRCP_COMMAND_REQ_T *AvrcpCommandReqBuild(uint16_t queue, uint8_t label, uint16_t profile, uint8_t ctype,
                                          uint8_t subunit_type, uint8_t subunit_id, uint32_t operand_length,
                                          const uint8_t *operands, uint8_t connection);
AVRCP_RESPONSE_REQ_T *AvrcpResBuild(uint16_t queue, uint8_t label, uint16_t profile, uint8_t response,
                                    uint8_t subunit_type, uint8_t subunit_id, uint32_t operand_length,
                                    const uint8_t *operands, uint8_t connection);
AVRCP_METADATA_COMMAND_REQ_T *AvrcpDataReqBuild(uint16_t queue, uint8_t label, uint16_t profile, uint8_t ctype,
                                                uint8_t subunit_type, uint8_t subunit_id,
                                                uint32_t operand_length, const uint8_t *operands,
                                                uint8_t connection);
AVRCP_METADATA_RESPONSE_REQ_T *AvrcpDataResBuild(uint16_t queue, uint8_t label, uint16_t profile,
                                                 uint8_t response, uint8_t subunit_type, uint8_t subunit_id,
                                                 uint32_t operand_length, const uint8_t *operands,
                                                 uint8_t connection);
// Posts the press and/or release command requests itself (action 0 press,
// 1 release, 2 both; other actions send nothing).
void AvrcpPassThroughReqBuild(uint16_t queue, uint8_t connection, uint8_t label, uint8_t operation,
                              uint8_t action);

// The frame indication record of a received frame of at least five bytes
// (null otherwise); the opcode and operands are copied.
AVRCP_FRAME_IND_T *AvrcpFrameIndBuild(uint16_t type, const uint8_t *frame, uint32_t length,
                                      uint8_t connection);
// An upstream primitive of the given type, zero-filled, of the given size.
void *AvrcpUpstreamAlloc(uint16_t type, uint32_t size);
// Frees the buffers an AVRCP primitive (request or upstream) owns; the
// record stays the caller's.
void AvrcpFreePrimitiveBuffers(void *primitive);

#ifdef __cplusplus
}
#endif
