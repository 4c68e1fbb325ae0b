#pragma once
// Metadata transactions: vendor-dependent AV/C payloads with the Bluetooth
// SIG company id, built for the commands and notification answers the head
// unit sends, decoded per PDU from received frames, split into and
// reassembled from fragments. No task: runs on the caller's thread.
// Payloads start at the AV/C opcode; numbers are big-endian.

#include <stdint.h>

#include "avrcp_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVRCP_COMPANY_BT_SIG 0x001958u
#define AVRCP_METADATA_HEADER_BYTES 8u  // opcode, company, PDU, packet type, parameter length
#define AVRCP_FRAGMENT_PARAMETER_BYTES 502u
// Largest reassembled message: the decoded lengths are 16-bit.
#define AVRCP_METADATA_MAX_BYTES 0xFFFFu

enum AvrcpPacketType {
    AVRCP_PACKET_SINGLE = 0,
    AVRCP_PACKET_START = 1,
    AVRCP_PACKET_CONTINUE = 2,
    AVRCP_PACKET_END = 3,
};

enum AvrcpPduId {
    AVRCP_PDU_GET_CAPABILITIES = 0x10,
    AVRCP_PDU_LIST_SETTING_ATTRIBUTES = 0x11,
    AVRCP_PDU_LIST_SETTING_VALUES = 0x12,
    AVRCP_PDU_GET_CURRENT_SETTING_VALUES = 0x13,
    AVRCP_PDU_SET_SETTING_VALUES = 0x14,
    AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS = 0x15,
    AVRCP_PDU_SETTING_VALUE_TEXTS = 0x16,
    AVRCP_PDU_INFORM_CHARACTER_SET = 0x17,
    AVRCP_PDU_INFORM_BATTERY_STATUS = 0x18,
    AVRCP_PDU_GET_ELEMENT_ATTRIBUTES = 0x20,
    AVRCP_PDU_GET_PLAY_STATUS = 0x30,
    AVRCP_PDU_REGISTER_NOTIFICATION = 0x31,
    AVRCP_PDU_REQUEST_CONTINUING = 0x40,
    AVRCP_PDU_ABORT_CONTINUING = 0x41,
};

enum AvrcpEventId {
    AVRCP_EVENT_PLAYBACK_STATUS = 1,
    AVRCP_EVENT_TRACK_CHANGED = 2,
    AVRCP_EVENT_TRACK_REACHED_END = 3,
    AVRCP_EVENT_TRACK_REACHED_START = 4,
    AVRCP_EVENT_PLAYBACK_POSITION = 5,
    AVRCP_EVENT_BATTERY_STATUS = 6,
    AVRCP_EVENT_SYSTEM_STATUS = 7,
    AVRCP_EVENT_SETTING_CHANGED = 8,
};

enum AvrcpElementAttribute { AVRCP_ATTR_TITLE = 1, AVRCP_ATTR_ARTIST = 2, AVRCP_ATTR_ALBUM = 3 };

// A built payload; AvrcpDataFree releases holder and bytes.
typedef struct AVRCP_DATA_T {
    uint32_t length;
    uint8_t *data;
} AVRCP_DATA_T;
void AvrcpDataFree(AVRCP_DATA_T *holder);

AVRCP_DATA_T *AvrcpGetPlayStatusDataBuild(void);
// Frees the attribute id array (pfree).
AVRCP_DATA_T *AvrcpGetElementAttributesDataBuild(const uint8_t identifier[8], uint8_t n, uint32_t *attribute_ids);
AVRCP_DATA_T *AvrcpRegisterNotificationDataBuild(uint8_t event, uint32_t interval);
AVRCP_DATA_T *AvrcpNotificationRspDataBuild(uint8_t event);
AVRCP_DATA_T *AvrcpPlaybackStatusRspDataBuild(uint8_t status);
AVRCP_DATA_T *AvrcpTrackChangedRspDataBuild(uint32_t value);
AVRCP_DATA_T *AvrcpTrackReachedEndRspDataBuild(void);
AVRCP_DATA_T *AvrcpTrackReachedStartRspDataBuild(void);
AVRCP_DATA_T *AvrcpPlaybackPositionRspDataBuild(uint32_t position);
AVRCP_DATA_T *AvrcpBatteryStatusRspDataBuild(uint8_t status);
AVRCP_DATA_T *AvrcpSystemStatusRspDataBuild(uint8_t status);
AVRCP_DATA_T *AvrcpSettingChangedRspDataBuild(uint8_t n, const uint8_t *attributes, const uint8_t *values);

// Pass-through vendor-unique operand (8 bytes) and its reading; the parse
// is false for an operand too short to hold it.
AVRCP_DATA_T *AvrcpGroupNavigationDataBuild(uint16_t operation, uint8_t released);
bool AvrcpGroupNavigationParse(const uint8_t *operands, uint32_t length, uint8_t *released, uint16_t *operation);

// Splitting of a whole vendor-dependent payload for sending: the number of
// packets, and packet index (header copied, packet type set, parameter
// length that packet's own byte count) with at most 502 parameter bytes.
uint32_t AvrcpMetadataFragmentCount(uint32_t payload_length);
AVRCP_DATA_T *AvrcpMetadataFragmentBuild(const uint8_t *payload, uint32_t payload_length, uint32_t index);

// ---- decoded structures; AvrcpMetadataFree releases one with its arrays ----

typedef struct AVRCP_BYTE_T {  // 0x10, 0x12, 0x18, 0x40, 0x41 commands
    uint8_t value;
} AVRCP_BYTE_T;

typedef struct AVRCP_CAPABILITIES_T {  // 0x10 response
    uint8_t capability_id;
    uint8_t count;
    uint32_t *capabilities;  // company ids (capability 2) or event ids (3)
} AVRCP_CAPABILITIES_T;

typedef struct AVRCP_BYTE_LIST_T {  // 0x11, 0x12 responses; 0x13, 0x15 commands
    uint8_t n;
    uint8_t *items;
} AVRCP_BYTE_LIST_T;

typedef struct AVRCP_SETTING_PAIRS_T {  // 0x13 response, 0x14 command
    uint8_t n;
    uint8_t *attributes;
    uint8_t *values;
} AVRCP_SETTING_PAIRS_T;

typedef struct AVRCP_VALUE_LIST_T {  // 0x16 command
    uint8_t attribute;
    uint8_t n;
    uint8_t *values;
} AVRCP_VALUE_LIST_T;

typedef struct AVRCP_SETTING_TEXTS_T {  // 0x15, 0x16 responses
    uint8_t n;
    uint8_t *ids;
    uint16_t *charsets;
    uint8_t *lengths;
    uint8_t **texts;  // not terminated
} AVRCP_SETTING_TEXTS_T;

typedef struct AVRCP_CHARSETS_T {  // 0x17 command
    uint8_t n;
    uint16_t *charsets;
} AVRCP_CHARSETS_T;

typedef struct AVRCP_ELEMENT_ATTRIBUTES_CMD_T {  // 0x20 command
    uint8_t identifier[8];
    uint8_t n;
    uint32_t *attribute_ids;
} AVRCP_ELEMENT_ATTRIBUTES_CMD_T;

typedef struct AVRCP_ELEMENT_ATTRIBUTES_T {  // 0x20 response
    uint8_t n;
    uint32_t *attribute_ids;
    uint16_t *charsets;
    uint16_t *lengths;
    uint8_t **values;  // not terminated
} AVRCP_ELEMENT_ATTRIBUTES_T;

typedef struct AVRCP_PLAY_STATUS_T {  // 0x30 response
    uint32_t song_length_ms;
    uint32_t song_position_ms;
    uint8_t play_status;
} AVRCP_PLAY_STATUS_T;

typedef struct AVRCP_REGISTER_NOTIFICATION_T {  // 0x31 command
    uint8_t event;
    uint32_t interval;
} AVRCP_REGISTER_NOTIFICATION_T;

// 0x31 response: value for events 1, 6, 7 (one byte) and 2, 5 (four bytes);
// the pairs for event 8.
typedef struct AVRCP_NOTIFICATION_T {
    uint8_t event;
    uint32_t value;
    uint8_t n;
    uint8_t *attributes;
    uint8_t *values;
} AVRCP_NOTIFICATION_T;

// Decodes a received vendor-dependent frame; always writes the PDU id first
// (0 when the reassembly holds no complete message yet). Null for another
// company, a rejected response, a PDU without structure, or parameters too
// short for what they announce.
void *AvrcpMetadataParse(const AVRCP_FRAME_IND_T *ind, uint8_t is_command, uint8_t *pdu);
void AvrcpMetadataFree(uint8_t pdu, uint8_t is_command, void *decoded);

// Reassembly of fragmented messages, one state for the process. available
// is what the packet really holds after its header: a packet is read for
// the smaller of it and its declared length. The result is null until a
// message is complete; owned results are pfree'd by the caller.
typedef struct AVRCP_REASSEMBLED_T {
    const uint8_t *data;
    uint32_t length;
    uint8_t owned;
} AVRCP_REASSEMBLED_T;
AVRCP_REASSEMBLED_T AvrcpMetadataReassemble(const uint8_t *parameters, uint8_t packet_type,
                                            uint16_t parameter_length, uint32_t available);
void AvrcpMetadataReassemblyReset(void);

AVRCP_NOTIFICATION_T *AvrcpNotificationParse(const uint8_t *parameters, uint32_t length);

#ifdef __cplusplus
}
#endif
