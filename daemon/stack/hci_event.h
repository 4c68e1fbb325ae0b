#pragma once
// Event records made by hci_event_unpack: u8 event code, u8 parameter length,
// then the event's parameters as naturally aligned fields in HCI order (the
// layouts of hci_event_format). Variable parts travel as block pointers,
// unused ones null; the receiver frees record and blocks (hci_event_free).
#include <stdint.h>

#include "cmn.h"
#include "dm_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HCI_EV_INQUIRY_COMPLETE = 0x01,
    HCI_EV_INQUIRY_RESULT = 0x02,
    HCI_EV_CONNECTION_COMPLETE = 0x03,
    HCI_EV_CONNECTION_REQUEST = 0x04,
    HCI_EV_DISCONNECTION_COMPLETE = 0x05,
    HCI_EV_REMOTE_NAME_COMPLETE = 0x07,
    HCI_EV_COMMAND_COMPLETE = 0x0E,
    HCI_EV_COMMAND_STATUS = 0x0F,
    HCI_EV_NUM_COMPLETED_PACKETS = 0x13,
    HCI_EV_RETURN_LINK_KEYS = 0x15,
    HCI_EV_INQUIRY_RESULT_RSSI = 0x22,
    HCI_EV_EXTENDED_INQUIRY_RESULT = 0x2F,
};

#define HCI_INQUIRY_ENTRY_BYTES 20u
#define HCI_INQUIRY_PER_BLOCK 3u
#define HCI_INQUIRY_BLOCK_BYTES 60u
#define HCI_NAME_BLOCK_BYTES 32u
#define HCI_EIR_BLOCK_BYTES 32u
#define HCI_COMPLETED_PER_BLOCK 16u
#define HCI_RETURN_KEYS_MAX 11u  // what fits in 255 parameter bytes

typedef struct HCI_EV_HEADER_T {
    uint8_t event_code;
    uint8_t length;
} HCI_EV_HEADER_T;

// One inquiry response; with RSSI, mode[0] is the reserved byte and mode[1] the RSSI.
typedef struct HCI_INQUIRY_ENTRY_T {
    BdAddr bd_addr;
    uint8_t page_scan_repetition_mode;
    uint8_t mode[2];
    uint32_t dev_class;
    uint16_t clock_offset;
} HCI_INQUIRY_ENTRY_T;

typedef struct HCI_EV_INQUIRY_RESULT_T {  // 0x02 and 0x22
    uint8_t event_code;
    uint8_t length;
    uint8_t num_responses;
    HCI_INQUIRY_ENTRY_T *result[DM_INQUIRY_BLOCKS];  // 3 per block
} HCI_EV_INQUIRY_RESULT_T;

typedef struct HCI_EV_CONN_COMPLETE_T {  // "bwAbb"
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    uint16_t handle;
    BdAddr bd_addr;
    uint8_t link_type;
    uint8_t enc_mode;
} HCI_EV_CONN_COMPLETE_T;

typedef struct HCI_EV_DISCONNECT_COMPLETE_T {  // "bwb"
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    uint16_t handle;
    uint8_t reason;
} HCI_EV_DISCONNECT_COMPLETE_T;

typedef struct HCI_EV_REMOTE_NAME_COMPLETE_T {
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t *name_part[DM_NAME_BLOCKS];
} HCI_EV_REMOTE_NAME_COMPLETE_T;

typedef struct HCI_EV_CONN_REQUEST_T {  // "Atb"
    uint8_t event_code;
    uint8_t length;
    BdAddr bd_addr;
    uint32_t dev_class;
    uint8_t link_type;
} HCI_EV_CONN_REQUEST_T;

typedef struct HCI_EV_STATUS_HANDLE_T {  // leading "bw" of many completion events
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    uint16_t handle;
} HCI_EV_STATUS_HANDLE_T;

typedef struct HCI_EV_LINK_KEY_NOTIFICATION_T {  // "A16yb"
    uint8_t event_code;
    uint8_t length;
    BdAddr bd_addr;
    uint8_t link_key[16];
    uint8_t key_type;
} HCI_EV_LINK_KEY_NOTIFICATION_T;

typedef struct HCI_EV_CLOCK_OFFSET_T {  // "bww"
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    uint16_t handle;
    uint16_t clock_offset;
} HCI_EV_CLOCK_OFFSET_T;

typedef struct HCI_EV_REMOTE_EXT_FEATURES_T {  // "bwbb8y"
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    uint16_t handle;
    uint8_t page;
    uint8_t max_page;
    uint8_t features[8];
} HCI_EV_REMOTE_EXT_FEATURES_T;

typedef struct HCI_EV_HANDLE_T {  // "w": Enhanced Flush Complete
    uint8_t event_code;
    uint8_t length;
    uint16_t handle;
} HCI_EV_HANDLE_T;

// Return parameters travel as a record shaped like the device manager's
// upstream confirm: 4 bytes left for {type, queue}, then status and fields
// (hci_cc_return_format). Null when the status is not 0 or no decoder exists.
typedef struct HCI_EV_COMMAND_COMPLETE_T {
    uint8_t event_code;
    uint8_t length;
    uint8_t num_hci_command_packets;
    uint16_t opcode;
    uint8_t status;  // first return parameter, 0 when there is none
    void *ret;
} HCI_EV_COMMAND_COMPLETE_T;

// Return records read by name ({type, queue} first, then the return format).
typedef struct HCI_RET_LOCAL_FEATURES_T {  // 0x1003 "b8y"
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint8_t features[8];
} HCI_RET_LOCAL_FEATURES_T;

typedef struct HCI_RET_BUFFER_SIZE_T {  // 0x1005 "bwbww"
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint16_t acl_length;
    uint8_t sco_length;
    uint16_t acl_packets;
    uint16_t sco_packets;
} HCI_RET_BUFFER_SIZE_T;

typedef struct HCI_RET_BLOCKS_T {  // 0x0C14 "bPPPPPPPP", 0x0C39 "bbPPPPPP"
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint8_t count;  // 0x0C39 only
    void *blocks[DM_NAME_BLOCKS];
} HCI_RET_BLOCKS_T;

typedef struct HCI_EV_COMMAND_STATUS_T {  // "bbw"
    uint8_t event_code;
    uint8_t length;
    uint8_t status;
    uint8_t num_hci_command_packets;
    uint16_t opcode;
} HCI_EV_COMMAND_STATUS_T;

typedef struct HCI_EV_NUM_COMPLETED_PACKETS_T {
    uint8_t event_code;
    uint8_t length;
    uint8_t num_handles;
    uint16_t *pairs[DM_COMPLETED_PACKET_BLOCKS];  // {handle, count}, 16 a block
} HCI_EV_NUM_COMPLETED_PACKETS_T;

typedef struct HCI_LINK_KEY_ENTRY_T {
    BdAddr bd_addr;
    uint8_t link_key[16];
} HCI_LINK_KEY_ENTRY_T;

typedef struct HCI_EV_RETURN_LINK_KEYS_T {
    uint8_t event_code;
    uint8_t length;
    uint8_t num_keys;
    HCI_LINK_KEY_ENTRY_T *keys[HCI_RETURN_KEYS_MAX];
} HCI_EV_RETURN_LINK_KEYS_T;

typedef struct HCI_EV_EXTENDED_INQUIRY_RESULT_T {
    uint8_t event_code;
    uint8_t length;
    uint8_t num_responses;
    BdAddr bd_addr;
    uint8_t page_scan_repetition_mode;
    uint8_t reserved;
    uint32_t dev_class;
    uint16_t clock_offset;
    int8_t rssi;
    uint8_t *eir_data_part[DM_EIR_BLOCKS];
} HCI_EV_EXTENDED_INQUIRY_RESULT_T;

// Record of a received event; never null (allocation failure is fatal).
void *hci_event_unpack(const uint8_t *packet, uint32_t length);
// Frees a record made by hci_event_unpack with its blocks.
void hci_event_free(void *record);
// Layout of a regular event's fields from byte 2 of its record; null for
// codes without a converter or with an irregular one.
const char *hci_event_format(uint8_t event_code);
// Layout of a Command Complete return record from byte 4 (status first);
// decoded says whether the unpacker fills one. Null for unknown opcodes.
const char *hci_cc_return_format(uint16_t opcode, uint8_t *decoded);

#ifdef __cplusplus
}
#endif
