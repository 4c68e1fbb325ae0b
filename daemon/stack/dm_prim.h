/*
 * Defines the data that passes between users of the device manager and the manager itself. A
 * receiver reads the leading u16, picks the struct from it and only then touches the other fields,
 * so a type number and its layout have to change together. Small requests share generic structs,
 * while long data such as names, key lists and inquiry results hangs off the record in fixed-size
 * blocks that must be freed with it. Types in the 0x70xx range are translated to HCI opcodes
 * through a table. Field order and padding matter, since an address is read at one fixed offset
 * without knowing the exact struct.
 */
#pragma once
// Device-manager primitives: the request type space and the layout of every
// request record, plus the upstream records that own buffers. Records are
// heap Primitives whose first field is the u16 type; fields follow in order
// with natural alignment.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Eight blocks of 32 bytes hold 256, enough for the 248 of a full name: seven blocks take 224
// bytes and the eighth the last 24.
#define DM_NAME_BLOCK_BYTES 32u
#define DM_NAME_BLOCKS 8u
#define DM_LOCAL_NAME_MAX 248u  // 247 characters and the NUL
// The 240 bytes of a full response fill seven blocks and 16 bytes of the eighth.
#define DM_EIR_BLOCK_BYTES 32u
#define DM_EIR_BLOCKS 8u
#define DM_EIR_MAX 240u
// A block of 64 bytes holds 16 LAPs of 4 bytes, so the size and DM_IAC_PER_BLOCK must change
// together. Six blocks give the limit of 96.
#define DM_IAC_BLOCK_BYTES 64u
#define DM_IAC_BLOCKS 6u
#define DM_IAC_PER_BLOCK 16u
#define DM_LINK_KEY_BLOCKS 10u
#define DM_INQUIRY_BLOCKS 6u
#define DM_COMPLETED_PACKET_BLOCKS 4u
#define DM_LINK_KEY_BYTES 16u
#define DM_PIN_BYTES 16u
#define DM_OOB_BYTES 16u
// A marker rather than a set of policy bits, so it must be tested before the value is used as
// settings.
#define DM_LINK_POLICY_KEEP 0xFFFFu
#define DM_POWER_MODE_UNCHANGED 5u
// Lies outside the link key types that HCI defines, so it can share the key_type byte with them.
#define DM_LINK_KEY_NONE 254u

// HCI opcodes put the command group in the top 6 bits and the command in the low 10: 0x0C13 is
// group 3, command 0x13. Changing a value in the pass-through part therefore sends another
// command, while the DM service and security numbers are private to the stack.
enum DmPrimType {
    DM_REGISTER_REQ = 0x0000,
    DM_SET_BT_VERSION_REQ = 0x0002,

    // Pass-through HCI commands: the type is the opcode.
    DM_HCI_INQUIRY = 0x0401,
    DM_HCI_INQUIRY_CANCEL = 0x0402,
    DM_HCI_REMOTE_NAME_REQUEST = 0x0419,
    DM_HCI_READ_REMOTE_SUPPORTED_FEATURES = 0x041B,
    DM_HCI_READ_REMOTE_VERSION_INFORMATION = 0x041D,
    DM_HCI_READ_CLOCK_OFFSET = 0x041F,
    DM_HCI_SNIFF_MODE = 0x0803,
    DM_HCI_EXIT_SNIFF_MODE = 0x0804,
    DM_HCI_PARK_STATE = 0x0805,
    DM_HCI_EXIT_PARK_STATE = 0x0806,
    DM_HCI_QOS_SETUP = 0x0807,
    DM_HCI_ROLE_DISCOVERY = 0x0809,
    DM_HCI_SWITCH_ROLE = 0x080B,
    DM_HCI_WRITE_LINK_POLICY_SETTINGS = 0x080D,
    DM_HCI_SET_EVENT_MASK = 0x0C01,
    DM_HCI_SET_EVENT_FILTER = 0x0C05,
    DM_HCI_WRITE_STORED_LINK_KEY = 0x0C11,
    DM_HCI_DELETE_STORED_LINK_KEY = 0x0C12,
    DM_HCI_WRITE_LOCAL_NAME = 0x0C13,
    DM_HCI_READ_LOCAL_NAME = 0x0C14,
    DM_HCI_WRITE_PAGE_TIMEOUT = 0x0C18,
    DM_HCI_READ_SCAN_ENABLE = 0x0C19,
    DM_HCI_WRITE_SCAN_ENABLE = 0x0C1A,
    DM_HCI_WRITE_PAGESCAN_ACTIVITY = 0x0C1C,
    DM_HCI_WRITE_INQUIRYSCAN_ACTIVITY = 0x0C1E,
    DM_HCI_READ_CLASS_OF_DEVICE = 0x0C23,
    DM_HCI_WRITE_CLASS_OF_DEVICE = 0x0C24,
    DM_HCI_WRITE_VOICE_SETTING = 0x0C26,
    DM_HCI_WRITE_AUTO_FLUSH_TIMEOUT = 0x0C28,
    DM_HCI_READ_TX_POWER_LEVEL = 0x0C2D,
    DM_HCI_WRITE_LINK_SUPERV_TIMEOUT = 0x0C37,
    DM_HCI_READ_NUM_SUPPORTED_IAC = 0x0C38,
    DM_HCI_READ_CURRENT_IAC_LAP = 0x0C39,
    DM_HCI_WRITE_CURRENT_IAC_LAP = 0x0C3A,
    DM_HCI_READ_LOCAL_VERSION = 0x1001,
    DM_HCI_READ_BD_ADDR = 0x1009,
    DM_HCI_READ_FAILED_CONTACT_COUNTER = 0x1401,
    DM_HCI_READ_LINK_QUALITY = 0x1403,
    DM_HCI_READ_RSSI = 0x1405,
    DM_HCI_ENABLE_DEVICE_UNDER_TEST_MODE = 0x1803,

    DM_WRITE_CACHED_PAGE_MODE_REQ = 0x2801,
    DM_WRITE_CACHED_CLOCK_OFFSET_REQ = 0x2802,
    DM_CLEAR_PARAM_CACHE_REQ = 0x2803,
    DM_ACL_OPEN_REQ = 0x2805,
    DM_ACL_CLOSE_REQ = 0x2806,

    DM_SM_LINK_KEY_REPLY = 0x2C00,
    DM_SM_SET_DEFAULT_SECURITY_REQ = 0x2C01,
    DM_SM_REGISTER_REQ = 0x2C02,
    DM_SM_UNREGISTER_REQ = 0x2C03,
    DM_SM_REGISTER_OUTGOING_REQ = 0x2C04,
    DM_SM_UNREGISTER_OUTGOING_REQ = 0x2C05,
    DM_SM_SET_SEC_MODE_REQ = 0x2C07,
    DM_SM_REMOVE_DEVICE_REQ = 0x2C09,
    DM_SM_LINK_KEY_REQUEST_RSP = 0x2C0A,
    DM_SM_PIN_REQUEST_RSP = 0x2C0B,
    DM_SM_AUTHORISE_RSP = 0x2C0C,
    DM_SM_AUTHENTICATE_REQ = 0x2C0D,
    DM_SM_ENCRYPT_REQ = 0x2C0E,
    // Security requests do not form one block of numbers: they continue at 0x2E10 to 0x2E15, and
    // 0x2C12 is a confirmation going up. A test for 0x2Cxx alone misses some and catches others.
    DM_SM_CONFIGURE_REQ = 0x2E10,
    DM_SM_IO_CAPABILITY_REQUEST_RSP = 0x2E11,
    DM_SM_BOND_REQ = 0x2E12,
    DM_SM_BONDING_CANCEL_REQ = 0x2E13,
    DM_SM_READ_DEVICE_REQ = 0x2E14,
    DM_SM_IO_CAPABILITY_REQUEST_NEG_RSP = 0x2E15,
    DM_SM_ACCESS_REQ = 0x2C06,
    DM_SM_REGISTER_CL_QUEUE_REQ = 0x2C0F,  // {u16 queue}: DM_U16_T
    DM_SM_ACCESS_CFM = 0x2C12,

    DM_SET_ACL_IND_MODE_REQ = 0x3000,
    DM_ACL_DETACH_REQ = 0x3006,

    // Later HCI commands; the DM rewrites the type to the opcode.
    DM_HCI_CREATE_CONNECTION_CANCEL = 0x7000,
    DM_HCI_REMOTE_NAME_REQUEST_CANCEL = 0x7001,
    DM_HCI_READ_REMOTE_EXTENDED_FEATURES = 0x7002,
    DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION = 0x7007,
    DM_HCI_WRITE_INQUIRYSCAN_TYPE = 0x7009,
    DM_HCI_WRITE_INQUIRY_MODE = 0x700B,
    DM_HCI_WRITE_PAGESCAN_TYPE = 0x700D,
    DM_HCI_READ_AFH_CHANNEL_ASSESSMENT_MODE = 0x700E,
    DM_HCI_WRITE_AFH_CHANNEL_ASSESSMENT_MODE = 0x700F,
    DM_HCI_READ_LOCAL_EXTENDED_FEATURES = 0x7010,
    DM_HCI_READ_AFH_CHANNEL_MAP = 0x7011,
    DM_HCI_READ_CLOCK = 0x7012,
    DM_HCI_SNIFF_SUBRATING = 0x7016,
    DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE = 0x7018,
    DM_HCI_USER_CONFIRMATION_REQUEST_REPLY = 0x701A,
    DM_HCI_USER_CONFIRMATION_REQUEST_NEGATIVE_REPLY = 0x701B,
    DM_HCI_USER_PASSKEY_REQUEST_REPLY = 0x701C,
    DM_HCI_USER_PASSKEY_REQUEST_NEGATIVE_REPLY = 0x701D,
    DM_HCI_READ_LOCAL_OOB_DATA = 0x701E,
    DM_HCI_SEND_KEYPRESS_NOTIFICATION = 0x701F,
    // 0x7018 as it stands once the DM has rewritten its type to the opcode.
    DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_OPCODE = 0x0C52,

    DM_LINK_POWER_TABLE_REQ = 0x7900,

    // Requests and upstream records are interleaved in the 0x7Cxx range, for example 0x7C07 down
    // and 0x7C06 up, so a range check cannot tell the direction.
    DM_SYNC_REGISTER_REQ = 0x7C01,
    DM_SYNC_CONNECT_REQ = 0x7C03,
    DM_SYNC_CONNECT_RSP = 0x7C07,
    DM_SYNC_DISCONNECT_REQ = 0x7C08,
    DM_SYNC_RENEGOTIATE_REQ = 0x7C0D,

    // Upstream records that own buffers.
    DM_ACL_COMPLETED_PACKETS_IND = 0x2009,
    DM_SM_READ_LOCAL_OOB_DATA_CFM = 0x2C1F,
    // Upstream types such as this one lie among the opcode values without being opcodes. Read as
    // an opcode, 0x0429 would be the HCI command that accepts a synchronous connection, yet here
    // it marks a completed name request.
    DM_HCI_INQUIRY_RESULT_IND = 0x0424,
    DM_HCI_RETURN_LINK_KEYS_IND = 0x0427,
    DM_HCI_REMOTE_NAME_COMPLETE = 0x0429,
    DM_HCI_READ_LOCAL_NAME_CFM = 0x0C4B,
    DM_HCI_READ_CURRENT_IAC_LAP_CFM = 0x0C68,
    DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM = 0x7842,
    DM_HCI_EXTENDED_INQUIRY_RESULT_IND = 0x7844,
    DM_HCI_INQUIRY_RESULT_WITH_RSSI_IND = 0x7816,
};

// 0x70xx request type to HCI opcode; by_address marks commands whose handle
// the DM fills from the address. Opcode 0 for the unmapped types.
typedef struct DmMappedOpcode {
    uint16_t type;
    uint16_t opcode;
    // Needed because translating the type is not enough for commands that HCI addresses by handle:
    // their handle slot has to be filled before sending.
    uint8_t by_address;
} DmMappedOpcode;

// The bounds are inclusive and set the table length: 0x7022 - 0x7000 + 1 = 35 entries. A new type
// beyond the last one needs a larger bound and a new entry.
#define DM_MAPPED_FIRST 0x7000u
#define DM_MAPPED_LAST 0x7022u
// Holds entries for unmapped numbers in the range too, so a reader has to check for opcode 0
// before sending. As an example of a mapping, type 0x7018 stands for opcode 0x0C52.
extern const DmMappedOpcode dm_mapped_opcodes[DM_MAPPED_LAST - DM_MAPPED_FIRST + 1];

// ---- shapes shared by many requests ----

typedef struct DM_TYPE_ONLY_T {  // requests without fields
    uint16_t type;
} DM_TYPE_ONLY_T;

typedef struct DM_ADDR_T {  // requests with only an address
    uint16_t type;
    // The compiler leaves two bytes of padding before this field, which is where DM_HANDLE_ADDR_T
    // has its handle. That works only while BdAddr is aligned to at least 4 bytes, and the
    // assertion below fails if it is not.
    BdAddr bd_addr;
} DM_ADDR_T;

typedef struct DM_HANDLE_ADDR_T {  // handle slot filled by the DM
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
} DM_HANDLE_ADDR_T;

// A request that names a link carries its address right after the type or
// after the handle slot, at the same offset either way.
#ifdef __cplusplus
static_assert(offsetof(DM_ADDR_T, bd_addr) == offsetof(DM_HANDLE_ADDR_T, bd_addr),
              "one address offset for every request");
#endif
// Usable on any record whose address sits at the shared offset, whatever its exact struct. With a
// 4-byte aligned BdAddr that is offset 4, which also fits DM_HCI_USER_REPLY_T, whose extra byte
// falls into the padding. It does not fit DM_SYNC_CONNECT_REQ_T, where the queue and context push
// the address to offset 8 and this would return the context.
static inline BdAddr dm_request_addr(const void *record) {
    BdAddr a;
    // Copying bytes avoids casting the record to a struct it may not be, and the returned copy
    // stays valid after the record is freed.
    memcpy(&a, (const uint8_t *)record + offsetof(DM_HANDLE_ADDR_T, bd_addr), sizeof a);
    return a;
}

typedef struct DM_U8_T {
    uint16_t type;
    uint8_t value;
} DM_U8_T;

typedef struct DM_U16_T {
    uint16_t type;
    uint16_t value;
} DM_U16_T;

typedef struct DM_U32_T {
    uint16_t type;
    // Preceded by two bytes of padding, so the value is at offset 4 and not directly behind the
    // type.
    uint32_t value;
} DM_U32_T;

typedef struct DM_HANDLE_ADDR_U8_T {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint8_t value;
} DM_HANDLE_ADDR_U8_T;

typedef struct DM_HANDLE_ADDR_U16_T {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint16_t value;
} DM_HANDLE_ADDR_U16_T;

typedef struct DM_ADDR_U8_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t value;
} DM_ADDR_U8_T;

typedef struct DM_INTERVAL_WINDOW_T {
    uint16_t type;
    uint16_t interval;
    uint16_t window;
} DM_INTERVAL_WINDOW_T;

// Simple-pairing replies: a leading u8 that is always 0.
typedef struct DM_HCI_USER_REPLY_T {
    uint16_t type;
    // Occupies a byte that would otherwise be padding, so the address keeps the offset that
    // dm_request_addr expects.
    uint8_t zero;
    BdAddr bd_addr;
} DM_HCI_USER_REPLY_T;

// ---- pass-through HCI commands ----

typedef struct DM_HCI_INQUIRY_T {
    uint16_t type;
    // A 24-bit access code in a 32-bit field; 0x9E8B33 is the general inquiry code.
    uint32_t lap;
    // HCI counts this in units of 1.28 s: 8 means 10.24 s.
    uint8_t inquiry_length;
    // In HCI, 0 sets no limit on the number of responses.
    uint8_t num_responses;
} DM_HCI_INQUIRY_T;

typedef struct DM_HCI_REMOTE_NAME_REQUEST_T {
    uint16_t type;
    BdAddr bd_addr;
    // Repetition mode comes first here but second in DM_WRITE_CACHED_PAGE_MODE_REQ_T, so the two
    // structs cannot be copied as a pair of bytes.
    uint8_t page_scan_repetition_mode;
    uint8_t page_scan_mode;
    uint16_t clock_offset;
} DM_HCI_REMOTE_NAME_REQUEST_T;

typedef struct DM_HCI_SNIFF_MODE_T {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint16_t max_interval;
    uint16_t min_interval;
    uint16_t attempt;
    uint16_t timeout;
} DM_HCI_SNIFF_MODE_T;

typedef struct DM_HCI_PARK_STATE_T {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint16_t max_beacon_interval;
    uint16_t min_beacon_interval;
} DM_HCI_PARK_STATE_T;

typedef struct DM_HCI_QOS_SETUP_T {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint8_t flags;
    uint8_t service_type;
    uint32_t token_rate;
    uint32_t peak_bandwidth;
    uint32_t latency;
    uint32_t delay_variation;
} DM_HCI_QOS_SETUP_T;

typedef DM_ADDR_U8_T DM_HCI_SWITCH_ROLE_T;  // u8 role

typedef struct DM_HCI_WRITE_LINK_POLICY_SETTINGS_T {
    uint16_t type;
    BdAddr bd_addr;
    uint16_t link_policy_settings;  // DM_LINK_POLICY_KEEP: the link's stored settings
    uint8_t power_mode;             // DM_POWER_MODE_UNCHANGED from the builder
    uint32_t power_param1;
    uint32_t power_param2;
} DM_HCI_WRITE_LINK_POLICY_SETTINGS_T;

typedef struct DM_HCI_SET_EVENT_MASK_T {
    uint16_t type;
    uint32_t mask_low;
    uint32_t mask_high;
} DM_HCI_SET_EVENT_MASK_T;

typedef struct DM_HCI_SET_EVENT_FILTER_T {
    uint16_t type;
    uint8_t filter_type;
    uint8_t condition_type;
    uint8_t condition[12];
} DM_HCI_SET_EVENT_FILTER_T;

typedef struct DM_HCI_WRITE_STORED_LINK_KEY_T {
    uint16_t type;
    uint8_t num_keys;
    // Owned blocks that go with the record when it is freed; unused slots have to be null so that
    // they can be told from real ones.
    uint8_t *key_blocks[DM_LINK_KEY_BLOCKS];
} DM_HCI_WRITE_STORED_LINK_KEY_T;

typedef struct DM_HCI_DELETE_STORED_LINK_KEY_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t delete_all;
} DM_HCI_DELETE_STORED_LINK_KEY_T;

typedef struct DM_HCI_WRITE_LOCAL_NAME_T {
    uint16_t type;
    // A five-character name gives 6. The largest value, 248, still fits the byte.
    uint8_t name_length;  // with its NUL; filled by the connection manager
    // Byte n of the name is in block n / 32 at offset n % 32: byte 100 is at offset 4 of block 3.
    uint8_t *name_part[DM_NAME_BLOCKS];
} DM_HCI_WRITE_LOCAL_NAME_T;

typedef struct DM_HCI_WRITE_CURRENT_IAC_LAP_T {
    uint16_t type;
    // Counts LAPs, not blocks: 20 LAPs fill the first block and 4 entries of the second.
    uint8_t num_current_iac;
    uint32_t *iac_lap[DM_IAC_BLOCKS];  // 16 LAPs per block
} DM_HCI_WRITE_CURRENT_IAC_LAP_T;

// ---- mapped types ----

typedef struct DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION_T {
    uint16_t type;
    // One bit per channel: 79 channels take 10 bytes and leave the top bit of the last one over.
    uint8_t channel_map[10];
} DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION_T;

typedef struct DM_HCI_SNIFF_SUBRATING_T {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint16_t max_latency;
    uint16_t min_remote_timeout;
    uint16_t min_local_timeout;
} DM_HCI_SNIFF_SUBRATING_T;

typedef struct DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T {
    uint16_t type;
    uint8_t fec_required;
    // The record has no length field, although the builder takes a length, so a reader has to find
    // the end of the data from the data itself.
    uint8_t *eir_data_part[DM_EIR_BLOCKS];
} DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T;

typedef struct DM_HCI_USER_PASSKEY_REQUEST_REPLY_T {
    uint16_t type;
    uint8_t zero;
    BdAddr bd_addr;
    uint32_t passkey;
} DM_HCI_USER_PASSKEY_REQUEST_REPLY_T;

typedef struct DM_HCI_SEND_KEYPRESS_NOTIFICATION_T {
    uint16_t type;
    uint8_t zero;
    BdAddr bd_addr;
    uint8_t notification_type;
} DM_HCI_SEND_KEYPRESS_NOTIFICATION_T;

// ---- DM services ----

typedef DM_U16_T DM_REGISTER_REQ_T;  // u16 queue for upstream primitives
typedef DM_U8_T DM_SET_BT_VERSION_REQ_T;

typedef struct DM_WRITE_CACHED_PAGE_MODE_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t page_scan_mode;
    uint8_t page_scan_repetition_mode;
} DM_WRITE_CACHED_PAGE_MODE_REQ_T;

typedef struct DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint16_t clock_offset;
} DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T;

typedef DM_U32_T DM_SET_ACL_IND_MODE_REQ_T;
typedef DM_ADDR_U8_T DM_ACL_DETACH_REQ_T;  // u8 HCI reason

// ---- security ----

typedef struct DM_SM_LINK_KEY_REPLY_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t key_type;   // DM_LINK_KEY_NONE: no key
    // Held by pointer, in contrast to the inline key of DM_SM_LINK_KEY_REQUEST_RSP_T, so this
    // record needs the freeing routine that knows its type.
    uint8_t *link_key;  // 16 bytes, owned by the record
} DM_SM_LINK_KEY_REPLY_T;

typedef struct DM_SM_REGISTER_REQ_T {
    uint16_t type;
    uint32_t protocol_id;
    uint32_t channel;
    uint8_t outgoing_ok;
    uint16_t security_level;
    // Comes last and is separate from channel, which is 32 bits wide and is read according to
    // protocol_id.
    uint16_t psm;  // connectionless channel
} DM_SM_REGISTER_REQ_T;

typedef struct DM_SM_UNREGISTER_REQ_T {
    uint16_t type;
    uint32_t protocol_id;
    uint32_t channel;
} DM_SM_UNREGISTER_REQ_T;

typedef struct DM_SM_REGISTER_OUTGOING_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t protocol_id;
    uint32_t remote_channel;
    uint16_t security_level;
    uint16_t psm;
} DM_SM_REGISTER_OUTGOING_REQ_T;

typedef struct DM_SM_UNREGISTER_OUTGOING_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t protocol_id;
    uint32_t remote_channel;
} DM_SM_UNREGISTER_OUTGOING_REQ_T;

typedef struct DM_SM_SET_SEC_MODE_REQ_T {
    uint16_t type;
    uint8_t mode;  // 0 to 4, or 128
    uint8_t mode3_enc;
} DM_SM_SET_SEC_MODE_REQ_T;

typedef struct DM_SM_LINK_KEY_REQUEST_RSP_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t key[DM_LINK_KEY_BYTES];
    // Says whether key holds a key. The bytes are part of the record either way, so they cannot
    // show it themselves.
    uint8_t key_present;
} DM_SM_LINK_KEY_REQUEST_RSP_T;

typedef struct DM_SM_PIN_REQUEST_RSP_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t pin_length;  // 0 refuses
    // A 16-byte PIN fills the array and leaves no room for a NUL, so readers must go by pin_length
    // and not treat this as a string.
    uint8_t pin[DM_PIN_BYTES];
} DM_SM_PIN_REQUEST_RSP_T;

typedef struct DM_SM_AUTHORISE_RSP_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t protocol_id;
    uint32_t channel;
    uint8_t incoming;
    uint8_t authorised;
} DM_SM_AUTHORISE_RSP_T;

typedef DM_ADDR_U8_T DM_SM_ENCRYPT_REQ_T;  // u8 encryption on

typedef struct DM_SM_CONFIGURE_REQ_T {
    uint16_t type;
    uint16_t pairing_mode;
    uint16_t config;
} DM_SM_CONFIGURE_REQ_T;

typedef struct DM_SM_IO_CAPABILITY_REQUEST_RSP_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t io_capability;
    // Decides whether the two pointers below carry data: the builder copies the hash and
    // randomizer only when this is 1.
    uint8_t oob_data_present;
    uint8_t authentication_requirements;
    uint8_t *oob_hash_c;        // 16 bytes, owned
    uint8_t *oob_rand_r;        // 16 bytes, owned
} DM_SM_IO_CAPABILITY_REQUEST_RSP_T;

// Access check of a channel; answered with DM_SM_ACCESS_CFM to queue.
typedef struct DM_SM_ACCESS_REQ_T {
    uint16_t type;
    // The asker's own queue, which lets several layers request checks at once and each get its own
    // answer.
    uint16_t queue;
    BdAddr bd_addr;
    uint32_t protocol_id;  // 0 L2CAP, 1 RFCOMM
    uint32_t channel;      // PSM or server channel
    // 32 bits wide here but one byte in the confirmation, so the two structs must not be read
    // through each other at this field.
    uint32_t incoming;
    uint32_t context;
    uint32_t cid;
} DM_SM_ACCESS_REQ_T;

typedef struct DM_SM_ACCESS_CFM_T {
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint32_t protocol_id;
    uint32_t channel;
    uint8_t incoming;
    uint8_t status;  // 0 granted
    // Fills the space after the two bytes above, so incoming, status and this take the same 4
    // bytes as incoming in the request. Context and cid thus have the same offsets in both
    // records.
    uint8_t reserved[2];
    uint32_t context;
    uint32_t cid;
} DM_SM_ACCESS_CFM_T;

typedef DM_ADDR_U8_T DM_SM_BONDING_CANCEL_REQ_T;            // u8 detach flag
typedef DM_ADDR_U8_T DM_SM_IO_CAPABILITY_REQUEST_NEG_RSP_T;  // u8 HCI reason

// ---- synchronous connections ----

typedef struct DM_SYNC_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t context;
} DM_SYNC_REGISTER_REQ_T;

typedef struct DM_SYNC_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t context;
    BdAddr bd_addr;
    // In bytes per second as in HCI: 64 kbit/s is 8000.
    uint32_t tx_bdw;
    uint32_t rx_bdw;
    // Milliseconds in HCI, where 0xFFFF means no preference.
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
    uint16_t packet_type;
} DM_SYNC_CONNECT_REQ_T;

typedef struct DM_SYNC_CONNECT_RSP_T {
    uint16_t type;
    BdAddr bd_addr;
    // Selects between the two uses of the record: the link parameters that follow belong to an
    // acceptance, reason to a refusal.
    uint8_t accept;
    uint32_t tx_bdw;
    uint32_t rx_bdw;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
    uint16_t packet_type;
    uint8_t reason;
} DM_SYNC_CONNECT_RSP_T;

typedef struct DM_SYNC_DISCONNECT_REQ_T {
    uint16_t type;
    // Handle of the synchronous link itself, taken from the record that reported its setup.
    uint16_t handle;
    uint8_t reason;
} DM_SYNC_DISCONNECT_REQ_T;

typedef struct DM_SYNC_RENEGOTIATE_REQ_T {
    uint16_t type;
    uint16_t handle;
    uint16_t max_latency;
    uint8_t retx_effort;
    uint16_t packet_type;
} DM_SYNC_RENEGOTIATE_REQ_T;

// Upstream records of synchronous links: {type, queue, context} then fields.
enum DmSyncUpType : uint16_t {
    DM_SYNC_CONNECT_CFM = 0x7C04,
    DM_SYNC_CONNECT_COMPLETE_IND = 0x7C05,
    // Announces an incoming connection and is answered with DM_SYNC_CONNECT_RSP, one number
    // higher.
    DM_SYNC_CONNECT_IND = 0x7C06,
    DM_SYNC_DISCONNECT_IND = 0x7C09,
    DM_SYNC_DISCONNECT_CFM = 0x7C0A,
    DM_SYNC_REGISTER_CFM = 0x7C0B,
    DM_SYNC_UNREGISTER_CFM = 0x7C0C,
    DM_SYNC_RENEGOTIATE_IND = 0x7C0E,
    DM_SYNC_RENEGOTIATE_CFM = 0x7C0F,
};

// Every upstream synchronous record starts with this head, so a receiver can read type and context
// first and cast to the full struct afterwards. It has to stay the first member there.
typedef struct DM_SYNC_UP_HEAD_T {
    uint16_t type;
    uint16_t queue;
    uint32_t context;
} DM_SYNC_UP_HEAD_T;

// 0x7C04 and 0x7C05.
typedef struct DM_SYNC_CONNECT_CFM_T {
    DM_SYNC_UP_HEAD_T h;
    uint8_t status;
    // With the 8-byte head and one byte before it, the handle is at offset 10, the same place as
    // in the disconnect and renegotiate records.
    uint16_t handle;
    uint8_t zero;
    BdAddr bd_addr;
    // HCI uses 0 for SCO and 2 for eSCO.
    uint8_t link_type;
    uint8_t tx_interval;
    uint8_t retx_window;
    // Packet payload lengths in bytes; for eSCO the two directions may differ.
    uint16_t rx_len;
    uint16_t tx_len;
    uint8_t air_mode;
} DM_SYNC_CONNECT_CFM_T;

// Check the type before reading the address: in the register and unregister confirmations the
// record ends after the head.
typedef struct DM_SYNC_CONNECT_IND_T {  // 0x7C06; also 0x7C0B and 0x7C0C without the address
    DM_SYNC_UP_HEAD_T h;
    BdAddr bd_addr;
} DM_SYNC_CONNECT_IND_T;

typedef struct DM_SYNC_DISCONNECT_IND_T {
    DM_SYNC_UP_HEAD_T h;
    // Stands where the related records have their status, which keeps the handle at the same
    // offset.
    uint8_t zero;
    uint16_t handle;
    uint8_t reason;
    BdAddr bd_addr;
} DM_SYNC_DISCONNECT_IND_T;

typedef struct DM_SYNC_DISCONNECT_CFM_T {
    DM_SYNC_UP_HEAD_T h;
    uint8_t status;
    uint16_t handle;
    BdAddr bd_addr;
} DM_SYNC_DISCONNECT_CFM_T;

typedef struct DM_SYNC_STATUS_T {  // 0x7C0E and 0x7C0F
    DM_SYNC_UP_HEAD_T h;
    uint8_t status;
    uint16_t handle;
} DM_SYNC_STATUS_T;

// ---- upstream records that own buffers: {type, destination queue, ...} ----

typedef struct DM_HCI_INQUIRY_RESULT_IND_T {  // 0x0424 and 0x7816
    uint16_t type;
    uint16_t phandle;
    uint8_t num_responses;
    // Six blocks hold at most 18 responses. Response 7, counted from 0, is in block 2 at byte 20,
    // since 7 = 2 * 3 + 1.
    uint8_t *result[DM_INQUIRY_BLOCKS];  // 3 responses of 20 bytes per block
} DM_HCI_INQUIRY_RESULT_IND_T;

typedef struct DM_HCI_RETURN_LINK_KEYS_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t num_keys;
    uint8_t *key_blocks[DM_LINK_KEY_BLOCKS];
} DM_HCI_RETURN_LINK_KEYS_IND_T;

typedef struct DM_HCI_REMOTE_NAME_COMPLETE_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
    BdAddr bd_addr;
    // Split into 32-byte blocks like the local name, so a reader must join the parts before using
    // the name as one string.
    uint8_t *name_part[DM_NAME_BLOCKS];
} DM_HCI_REMOTE_NAME_COMPLETE_T;

typedef struct DM_HCI_READ_LOCAL_NAME_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
    uint8_t *name_part[DM_NAME_BLOCKS];
} DM_HCI_READ_LOCAL_NAME_CFM_T;

typedef struct DM_HCI_READ_CURRENT_IAC_LAP_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
    // Number of LAPs, of which each block holds up to 16.
    uint8_t num_current_iac;
    uint32_t *iac_lap[DM_IAC_BLOCKS];
} DM_HCI_READ_CURRENT_IAC_LAP_CFM_T;

typedef struct DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
    uint8_t fec_required;
    uint8_t *eir_data_part[DM_EIR_BLOCKS];
} DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM_T;

typedef struct DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t num_responses;  // always 1
    BdAddr bd_addr;
    uint8_t page_scan_repetition_mode;
    uint8_t page_scan_period_mode;
    uint32_t dev_class;
    uint16_t clock_offset;
    // Signed, because signal strength is given in dBm and is normally negative; read as unsigned,
    // -60 would become 196.
    int8_t rssi;
    uint8_t *eir_data_part[DM_EIR_BLOCKS];
} DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T;

typedef struct DM_SM_READ_LOCAL_OOB_DATA_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
    // Check status before using either pointer, since a failed read brings no data.
    uint8_t *oob_hash_c;  // copies only on success
    uint8_t *oob_rand_r;
} DM_SM_READ_LOCAL_OOB_DATA_CFM_T;

typedef struct DM_ACL_COMPLETED_PACKETS_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t num_handles;
    // Four blocks of 16 pairs cover 64 handles. Pair 20 is in block 1 at elements 8 and 9, because
    // each pair takes two uint16_t values.
    uint16_t *pairs[DM_COMPLETED_PACKET_BLOCKS];  // {handle, count}, 16 pairs a block
} DM_ACL_COMPLETED_PACKETS_IND_T;

#ifdef __cplusplus
}
#endif
