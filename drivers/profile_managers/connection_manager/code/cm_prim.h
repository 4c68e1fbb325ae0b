/*
 * Defines the message contract between the connection manager and its users. A user has a request
 * built, posts it, and the handler registered for its type casts the message to the matching
 * record; answers travel back as upstream records to the queue that the request named. Each
 * message record starts with a 16-bit type, and since one record often serves several types, that
 * number alone says what the other fields mean. The number of a request also decides which gate it
 * waits at, so the values are part of the behaviour and not mere labels.
 */
#pragma once
// Connection-manager primitives (class CM_PRIM): the requests users post to
// CM_QUEUE (types 0 to 158), the confirms and indications the connection
// manager posts back (0x8000 on), their builders and the release of an
// upstream primitive's buffers. Fields follow the type in order, with
// natural alignment. Buffers a request carries become the connection
// manager's; those of an upstream primitive become the receiver's.

#include <stdint.h>

#include "cmn.h"
#include "mblk.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// HCI allows device names of up to 248 bytes, but the name fields here hold 41 bytes with the NUL,
// so a longer name does not fit.
#define CM_LOCAL_NAME_MAX 40u    // characters; the NUL follows
// Equals the size of CmScoParamEntry with natural alignment: 2 bytes and 2 of padding, 4, 4, 2, 2,
// then 1 byte and 3 of padding, 20 in all.
#define CM_SCO_PARAM_ENTRY_BYTES 20u
// One bit for each of the 79 channels of classic Bluetooth, rounded up to 80 bits.
#define CM_AFH_MAP_BYTES 10u
// One page of the feature mask, as HCI delivers it.
#define CM_FEATURE_BYTES 8u
#define CM_UUID128_BYTES 16u
// The general inquiry access code, a 24-bit value; the top byte of a 32-bit field that holds it is
// zero.
#define CM_GIAC 0x9E8B33u

// Request numbers are grouped by gate, and the range constants below the enum repeat the borders.
// A new request must take a number inside the range of its gate, and moving a border means
// changing those constants as well.
enum CmPrimType {
    // ---- device-manager gate, 0-73 ----
    CM_SET_LOCAL_NAME_REQ = 0,
    CM_READ_REMOTE_NAME_REQ = 1,
    CM_SCO_CONNECT_REQ = 2,
    CM_SCO_RENEGOTIATE_REQ = 3,
    CM_SCO_DISCONNECT_REQ = 4,
    CM_L2CA_SCO_CONNECT_REQ = 5,
    CM_L2CA_SCO_RENEGOTIATE_REQ = 6,
    CM_L2CA_SCO_DISCONNECT_REQ = 7,
    // The record of this type has no queue, so there is nowhere to send a confirm.
    CM_CONNECTABLE_UPDATE_REQ = 8,
    CM_MODE_CHANGE_INTERNAL_REQ = 9,
    CM_DELETE_STORED_LINK_KEY_REQ = 10,
    CM_SM_REMOVE_DEVICE_REQ = 11,
    CM_SM_SET_SEC_MODE_REQ = 12,
    CM_SM_BONDING_REQ = 13,
    CM_SM_AUTHENTICATE_REQ = 14,
    CM_SM_ENCRYPT_REQ = 15,
    CM_ACL_CLOSE_REQ = 16,
    CM_SM_SET_DEFAULT_SECURITY_REQ = 17,
    CM_SM_UNREGISTER_REQ = 18,
    CM_SM_REGISTER_REQ = 19,
    // Keeps the DM gate until the link policy is written; what happens then depends on the owner
    // kind carried in the request.
    CM_WRITE_LINK_POLICY_REQ = 20,
    CM_SWITCH_ROLE_REQ = 21,
    CM_ROLE_DISCOVERY_REQ = 22,
    CM_READ_LOCAL_BD_ADDR_REQ = 23,
    CM_WRITE_LINK_SUPERV_TIMEOUT_REQ = 24,
    CM_READ_LOCAL_NAME_REQ = 25,
    CM_ENABLE_DUT_MODE_REQ = 26,
    CM_WRITE_SCAN_ENABLE_REQ = 27,
    CM_READ_SCAN_ENABLE_REQ = 28,
    CM_CONNECTABLE_REQ = 29,
    CM_WRITE_PAGE_TIMEOUT_REQ = 30,
    CM_READ_TX_POWER_LEVEL_REQ = 31,
    CM_READ_LINK_QUALITY_REQ = 32,
    CM_READ_RSSI_REQ = 33,
    CM_WRITE_COD_REQ = 34,
    CM_READ_COD_REQ = 35,
    CM_READ_REMOTE_EXT_FEATURES_REQ = 36,
    CM_SET_AFH_CHANNEL_CLASS_REQ = 37,
    CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ = 38,
    CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ = 39,
    CM_READ_LOCAL_EXT_FEATURES_REQ = 40,
    CM_READ_AFH_CHANNEL_MAP_REQ = 41,
    CM_READ_CLOCK_REQ = 42,
    CM_READ_LOCAL_VERSION_REQ = 43,
    CM_READ_REMOTE_VERSION_REQ = 44,
    CM_SET_EVENT_FILTER_BDADDR_REQ = 45,
    CM_SET_EVENT_FILTER_COD_REQ = 46,
    CM_SET_EVENT_FILTER_ALL_REQ = 47,
    CM_CLEAR_EVENT_FILTER_REQ = 48,
    CM_READ_IAC_REQ = 49,
    CM_WRITE_IAC_REQ = 50,
    CM_CACHE_PARAMS_INTERNAL_REQ = 51,
    CM_CACHE_REFRESH_INTERNAL_REQ = 52,
    CM_READ_ENCRYPTION_STATUS_REQ = 53,
    CM_SCO_CONNECT_RES = 54,
    CM_L2CA_SCO_CONNECT_RES = 55,
    CM_WRITE_PAGESCAN_ACTIVITY_REQ = 56,
    CM_WRITE_PAGESCAN_TYPE_REQ = 57,
    CM_WRITE_INQUIRYSCAN_ACTIVITY_REQ = 58,
    CM_WRITE_INQUIRYSCAN_TYPE_REQ = 59,
    // Types 60 to 62 share CM_LINK_SETTINGS_REQ_T and one handler, which uses the type to decide
    // which fields name the connection.
    CM_RFC_SNIFF_SETTINGS_REQ = 60,
    CM_L2CA_SNIFF_SETTINGS_REQ = 61,
    CM_BNEP_SNIFF_SETTINGS_REQ = 62,
    // Must stay directly after 60 to 62: the sniff subrating event gives the DM gate back when its
    // holder lies between 60 and 63.
    CM_SNIFF_SUBRATING_REQ = 63,
    CM_SM_SSP_BONDING_REQ = 64,
    CM_SM_CONFIGURE_REQ = 65,
    CM_READ_LOCAL_OOB_DATA_REQ = 66,
    CM_SM_READ_DEVICE_REQ = 67,
    CM_SET_ACL_IND_MODE_REQ = 68,
    CM_SET_EIR_DATA_REQ = 69,
    CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ = 70,
    CM_WRITE_DEVICE_CLASS_REQ = 71,
    CM_READ_FAILED_CONTACT_COUNTER_REQ = 72,
    CM_READ_REMOTE_FEATURES_REQ = 73,
    // ---- application gate, 74-110 ----
    CM_REGISTER_REQ = 74,
    CM_CONNECT_REQ = 75,
    CM_CONNECT_ACCEPT_REQ = 76,
    CM_CANCEL_CONNECT_ACCEPT_REQ = 77,
    CM_DISCONNECT_REQ = 78,
    CM_CONNECT_ACCEPT_TIMEOUT_REQ = 79,
    CM_MODE_CHANGE_REQ = 80,
    CM_CONNECT_EXT_REQ = 81,
    CM_L2CA_REGISTER_REQ = 82,
    CM_L2CA_CONNECT_REQ = 83,
    CM_L2CA_CONNECT_ACCEPT_REQ = 84,
    CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ = 85,
    CM_L2CA_DISCONNECT_REQ = 86,
    CM_L2CA_MODE_CHANGE_REQ = 87,
    CM_BNEP_REGISTER_REQ = 88,
    CM_BNEP_CONNECT_REQ = 89,
    CM_BNEP_CONNECT_ACCEPT_REQ = 90,
    CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ = 91,
    CM_BNEP_MODE_CHANGE_REQ = 92,
    CM_ROLE_SWITCH_CONFIG_REQ = 93,
    CM_BNEP_DISCONNECT_REQ = 94,
    CM_SDC_RFC_SEARCH_REQ = 95,
    CM_SDC_SERVICE_SEARCH_REQ = 96,
    CM_SDC_RFC_UUID128_SEARCH_REQ = 97,
    CM_SDC_OPEN_REQ = 98,
    CM_SDC_SEARCH_REQ = 99,
    CM_SDC_UUID128_SEARCH_REQ = 100,
    CM_SDC_SEARCH_ATTR_REQ = 101,
    CM_SDC_RELEASE_RESOURCES_REQ = 102,
    CM_SDS_REGISTER_REQ = 103,
    CM_SDS_UNREGISTER_REQ = 104,
    CM_SET_LINK_BEHAVIOUR_REQ = 105,
    // Changes the settings of one device, or the defaults when the address is zero.
    CM_SET_DEVICE_LINK_POLICY_REQ = 106,
    CM_READ_LINK_POLICY_REQ = 107,
    CM_L2CA_ENABLE_CONNECTIONLESS_REQ = 108,
    CM_L2CA_DISABLE_CONNECTIONLESS_REQ = 109,
    // Has the same record and purpose as type 24 but waits at the application gate; its handler
    // posts a copy as type 24, so such a request passes both gates.
    CM_WRITE_LINK_SUPERV_TIMEOUT_APP_REQ = 110,
    // ---- pass-through and vendor-channel gates ----
    CM_HCI_PASSTHROUGH_REQ = 111,
    // Types 111 and 112 lie between the application range and the direct range, so a test against
    // the range constants finds them in neither.
    CM_VENDOR_CHANNEL_REQ = 112,
    // ---- direct, 113-158 ----
    CM_INQUIRY_REQ = 113,
    CM_CANCEL_INQUIRY_REQ = 114,
    CM_SCO_ACCEPT_CONNECT_REQ = 115,
    CM_SCO_CANCEL_ACCEPT_CONNECT_REQ = 116,
    CM_L2CA_SCO_ACCEPT_CONNECT_REQ = 117,
    CM_L2CA_SCO_CANCEL_ACCEPT_CONNECT_REQ = 118,
    CM_L2CA_DATA_REQ = 119,
    CM_SM_LINK_KEY_REQUEST_RES = 120,
    CM_SM_AUTHORISE_RES = 121,
    CM_SM_PIN_REQUEST_RES = 122,
    CM_UNREGISTER_REQ = 123,
    CM_DATA_REQ = 124,
    CM_DATA_RES = 125,
    CM_CONTROL_REQ = 126,
    CM_PORTNEG_RES = 127,
    CM_BNEP_DATA_REQ = 128,
    CM_BNEP_EXTENDED_DATA_REQ = 129,
    CM_BNEP_DISCONNECT_RES = 130,
    CM_SDC_CANCEL_SEARCH_REQ = 131,
    CM_SDC_ATTRIBUTE_REQ = 132,
    CM_SDC_CLOSE_REQ = 133,
    CM_CANCEL_CONNECT_REQ = 134,
    CM_CANCEL_BONDING_REQ = 135,
    CM_L2CA_CANCEL_CONNECT_REQ = 136,
    CM_SET_KEEP_MASTER_REQ = 137,
    CM_CANCEL_READ_REMOTE_NAME_REQ = 138,
    CM_SM_CANCEL_BONDING_REQ = 139,
    CM_SM_IO_CAPABILITY_REQUEST_RES = 140,
    CM_SM_IO_CAPABILITY_REQUEST_NEG_RES = 141,
    CM_SM_USER_CONFIRMATION_REQUEST_RES = 142,
    CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES = 143,
    CM_SM_USER_PASSKEY_REQUEST_RES = 144,
    CM_SM_USER_PASSKEY_REQUEST_NEG_RES = 145,
    CM_SM_SSP_LINK_KEY_REPLY_REQ = 146,
    CM_SM_SEND_KEYPRESS_NOTIFICATION_REQ = 147,
    CM_SM_REPAIR_RES = 148,
    CM_BNEP_CANCEL_CONNECT_REQ = 149,
    CM_SET_ROLE_SWITCH_MODE_REQ = 150,
    CM_REGISTER_ACL_IND_REQ = 151,
    CM_ACL_DETACH_REQ = 152,
    CM_ACL_DETACH_EXT_REQ = 153,
    CM_SET_EVENT_MASK_REQ = 154,
    // The release types are numbered in the direct range: a release that had to wait at a gate
    // could not open it.
    CM_PASSTHROUGH_RELEASE = 155,
    CM_VENDOR_CHANNEL_RELEASE = 156,
    CM_APP_RELEASE = 157,
    CM_DM_RELEASE = 158,

    // ---- upstream ----
    CM_CANCEL_CONNECT_ACCEPT_CFM = 0x8000,
    // Upstream numbers have bit 0x8000 set, so they cannot be mistaken for a request type.
    CM_CONNECT_CFM = 0x8001,
    CM_CONNECT_ACCEPT_CFM = 0x8002,
    CM_REGISTER_CFM = 0x8003,
    CM_DISCONNECT_IND = 0x8004,
    CM_SCO_CONNECT_CFM = 0x8005,
    CM_SCO_DISCONNECT_IND = 0x8006,
    CM_SCO_ACCEPT_CONNECT_CFM = 0x8007,
    CM_DATA_IND = 0x8008,
    CM_DATA_CFM = 0x8009,
    CM_CONTROL_IND = 0x800A,
    CM_MODE_CHANGE_IND = 0x800B,
    CM_PORTNEG_IND = 0x800C,
    // 0x800D is left out here, as are 0x8022 and 0x806B further down, so the upstream numbers
    // cannot serve as a gapless index.
    CM_SDC_SEARCH_IND = 0x800E,
    CM_SDC_SEARCH_CFM = 0x800F,
    CM_SDC_SERVICE_SEARCH_CFM = 0x8010,
    CM_SDC_OPEN_CFM = 0x8011,
    CM_SDC_ATTRIBUTE_CFM = 0x8012,
    CM_SDC_CLOSE_IND = 0x8013,
    CM_SDC_RELEASE_RESOURCES_CFM = 0x8014,
    CM_SDS_REGISTER_CFM = 0x8015,
    CM_SDS_UNREGISTER_CFM = 0x8016,
    CM_L2CA_REGISTER_CFM = 0x8017,
    CM_L2CA_CONNECT_CFM = 0x8018,
    CM_L2CA_CONNECT_ACCEPT_CFM = 0x8019,
    CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM = 0x801A,
    CM_L2CA_DATA_CFM = 0x801B,
    CM_L2CA_DATA_IND = 0x801C,
    CM_L2CA_DISCONNECT_IND = 0x801D,
    CM_L2CA_SCO_CONNECT_CFM = 0x801E,
    CM_L2CA_SCO_ACCEPT_CONNECT_CFM = 0x801F,
    CM_L2CA_SCO_DISCONNECT_IND = 0x8020,
    CM_L2CA_MODE_CHANGE_IND = 0x8021,
    CM_BNEP_CONNECT_IND = 0x8023,
    CM_BNEP_CONNECT_ACCEPT_CFM = 0x8024,
    CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM = 0x8025,
    CM_BNEP_EXTENDED_DATA_IND = 0x8026,
    CM_BNEP_MODE_CHANGE_IND = 0x8027,
    CM_ROLE_SWITCH_CONFIG_CFM = 0x8028,
    CM_BNEP_DISCONNECT_IND = 0x8029,
    CM_INQUIRY_RESULT_IND = 0x802A,
    CM_INQUIRY_CFM = 0x802B,
    CM_READ_REMOTE_NAME_CFM = 0x802C,
    CM_WRITE_PAGE_TIMEOUT_CFM = 0x802D,
    CM_SET_LOCAL_NAME_CFM = 0x802E,
    CM_READ_LOCAL_BD_ADDR_CFM = 0x802F,
    // Answers both type 24 and type 110, because the second is carried out as the first.
    CM_WRITE_LINK_SUPERV_TIMEOUT_CFM = 0x8030,
    CM_READ_LOCAL_NAME_CFM = 0x8031,
    CM_READ_TX_POWER_LEVEL_CFM = 0x8032,
    CM_READ_LINK_QUALITY_CFM = 0x8033,
    CM_READ_RSSI_CFM = 0x8034,
    CM_WRITE_COD_CFM = 0x8035,
    CM_READ_COD_CFM = 0x8036,
    CM_READ_LOCAL_VERSION_CFM = 0x8037,
    CM_READ_REMOTE_VERSION_CFM = 0x8038,
    CM_READ_SCAN_ENABLE_CFM = 0x8039,
    CM_WRITE_SCAN_ENABLE_CFM = 0x803A,
    CM_READ_REMOTE_EXT_FEATURES_CFM = 0x803B,
    CM_SET_AFH_CHANNEL_CLASS_CFM = 0x803C,
    CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM = 0x803D,
    CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM = 0x803E,
    CM_READ_LOCAL_EXT_FEATURES_CFM = 0x803F,
    CM_READ_AFH_CHANNEL_MAP_CFM = 0x8040,
    CM_READ_CLOCK_CFM = 0x8041,
    CM_HCI_PASSTHROUGH_CFM = 0x8042,
    CM_VENDOR_CHANNEL_CFM = 0x8043,
    CM_ENABLE_DUT_MODE_CFM = 0x8044,
    CM_CONNECT_ACCEPT_NO_CHANNEL_IND = 0x8045,
    CM_SDC_UUID128_SEARCH_IND = 0x8046,
    CM_SERVICE_REGISTERED_IND = 0x8047,
    CM_ROLE_DISCOVERY_CFM = 0x8048,
    CM_SEARCH_DEVICE_IND = 0x8049,
    CM_SET_DEVICE_LINK_POLICY_CFM = 0x804A,
    CM_READ_LINK_POLICY_CFM = 0x804B,
    CM_SM_KEY_MISSING_IND = 0x804C,
    CM_SCO_RENEGOTIATE_CFM = 0x804D,
    CM_SCO_RENEGOTIATE_IND = 0x804E,
    CM_L2CA_SCO_RENEGOTIATE_CFM = 0x804F,
    CM_L2CA_SCO_RENEGOTIATE_IND = 0x8050,
    CM_SET_EVENT_FILTER_BDADDR_CFM = 0x8051,
    CM_SET_EVENT_FILTER_COD_CFM = 0x8052,
    CM_SET_EVENT_FILTER_ALL_CFM = 0x8053,
    CM_CLEAR_EVENT_FILTER_CFM = 0x8054,
    CM_L2CA_ENABLE_CONNECTIONLESS_CFM = 0x8055,
    CM_L2CA_DISABLE_CONNECTIONLESS_CFM = 0x8056,
    CM_L2CA_CONNECTIONLESS_DATA_IND = 0x8057,
    CM_READ_IAC_CFM = 0x8058,
    CM_WRITE_IAC_CFM = 0x8059,
    CM_READ_ENCRYPTION_STATUS_CFM = 0x805A,
    CM_WRITE_PAGESCAN_ACTIVITY_CFM = 0x805B,
    CM_WRITE_PAGESCAN_TYPE_CFM = 0x805C,
    CM_WRITE_INQUIRYSCAN_ACTIVITY_CFM = 0x805D,
    CM_WRITE_INQUIRYSCAN_TYPE_CFM = 0x805E,
    CM_SCO_CONNECT_IND = 0x805F,
    CM_L2CA_SCO_CONNECT_IND = 0x8060,
    CM_SET_EIR_DATA_CFM = 0x8061,
    CM_WRITE_DEVICE_CLASS_CFM = 0x8062,
    CM_SSP_REPAIR_IND = 0x8063,
    CM_ACL_OPENED_IND = 0x8064,
    CM_ACL_CLOSED_IND = 0x8065,
    CM_ACL_DETACH_CFM = 0x8066,
    CM_READ_FAILED_CONTACT_COUNTER_CFM = 0x8067,
    CM_SET_EVENT_MASK_CFM = 0x8068,
    CM_SYNC_CONNECT_EVENT_IND = 0x8069,
    CM_SYNC_DISCONNECT_EVENT_IND = 0x806A,
    CM_ACL_CONNECT_EVENT_IND = 0x806C,
    CM_ACL_DISCONNECT_EVENT_IND = 0x806D,
    CM_SNIFF_SUBRATING_EVENT_IND = 0x806E,
    CM_MODE_CHANGE_EVENT_IND = 0x806F,
    CM_ROLE_CHANGE_EVENT_IND = 0x8070,
    CM_LINK_SUPERV_TIMEOUT_EVENT_IND = 0x8071,
    CM_READY_EVENT_IND = 0x8072,
};

// The bounds are inclusive. The device-manager range starts at 0 and needs no first constant;
// CM_APP_GATE_FIRST has to stay one above this value, or some types would belong to both ranges or
// to neither.
#define CM_DM_GATE_LAST 73u
#define CM_APP_GATE_FIRST 74u
#define CM_APP_GATE_LAST 110u
#define CM_DIRECT_FIRST 113u
#define CM_DIRECT_LAST 158u

// Connection-manager results.
enum CmResult {
    CM_RESULT_SUCCESS = 0,
    CM_RESULT_CONNECT_FAILED = 7,
    CM_RESULT_NO_FREE_RECORD = 8,
    // The answer to a change of the default link policy while a link is up uses the same number,
    // 12.
    CM_RESULT_ALREADY_ACCEPTING = 12,
    CM_RESULT_NO_SUCH_CHANNEL = 13,
    CM_RESULT_LINK_CLOSED = 15,
    CM_RESULT_RELEASED = 16,
    CM_RESULT_REGISTRATION_REFUSED = 19,
    // The fold of the HCI statuses 0x0C, 0x21 and 0x24, which say that the controller does not
    // allow the operation in its present state.
    CM_RESULT_NOT_POSSIBLE = 20,
    CM_RESULT_ABNORMAL_RELEASE = 23,
    CM_RESULT_NO_SYNC_LINK = 24,
    CM_RESULT_INQUIRY_CANCELLED = 25,
    CM_RESULT_INVALID_PARAMETER = 26,
    // Link policy and supervision timeout confirms give this number, 28, when there is no link to
    // the device.
    CM_RESULT_NOTHING_TO_DO = 28,
    // The catch-all for a status with no number of its own. Not every number in use has a name
    // here: the folds also give 30, for a hardware failure.
    CM_RESULT_OTHER_ERROR = 31,
    CM_RESULT_NOT_SUPPORTED = 35,
    CM_RESULT_CANCELLED = 60,
    CM_RESULT_INVALID_EIR = 62,
    CM_RESULT_NAME_CANCELLED = 63,
};

// The usual fold of a controller status: 0 stays 0; 0x0C, 0x21, 0x24 give
// 20; 0x03 gives 30; anything else 31.
uint8_t CmFoldHciStatus(uint8_t status);
// The fold of inquiry-access-code and event-filter answers.
uint8_t CmFoldIacStatus(uint8_t status);

// ---- request records (those with builders, and those handlers read) ----

typedef struct CM_TYPE_ONLY_T {
    // Stands at offset 0 in every message record, so the type can be read before it is known which
    // record the message is.
    uint16_t type;
} CM_TYPE_ONLY_T;

// Enough for requests that concern the local device; the queue is where the confirm goes.
typedef struct CM_QUEUE_ONLY_T {  // 23, 25, 28, 35, 38, 43, 49, 114, 133
    uint16_t type;
    uint16_t queue;
} CM_QUEUE_ONLY_T;

// Type 107 is read through this record as well.
typedef struct CM_QUEUE_ADDR_T {  // 1, 22, 32, 33, 41, 44, 72, 73, 138
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
} CM_QUEUE_ADDR_T;

// The name is part of the record, so there is no separate buffer to free.
typedef struct CM_SET_LOCAL_NAME_REQ_T {
    uint16_t type;
    uint16_t queue;
    char name[CM_LOCAL_NAME_MAX + 1];
} CM_SET_LOCAL_NAME_REQ_T;

typedef struct CM_SCO_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t sco_slot;
    uint8_t flag;
    uint8_t mux;
    uint8_t server_channel;
    // Counts bytes and not entries: a list of three entries has 60 here.
    uint16_t param_list_size;  // bytes, 20 an entry
    uint8_t *param_list;
} CM_SCO_CONNECT_REQ_T;

typedef struct CM_SCO_RENEGOTIATE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t mux;
    uint8_t server_channel;
    uint16_t packet_types;
    uint16_t max_latency;
    uint8_t retx_effort;
} CM_SCO_RENEGOTIATE_REQ_T;

typedef struct CM_QUEUE_CONN_T {  // 4, 116
    uint16_t type;
    uint16_t queue;
    uint8_t mux;
    uint8_t server_channel;
} CM_QUEUE_CONN_T;

// The value has no meaning without the type, since four different requests share the record.
typedef struct CM_U8_REQ_T {  // 39, 40, 57, 59
    uint16_t type;
    uint16_t queue;
    uint8_t value;
} CM_U8_REQ_T;

typedef struct CM_U16_REQ_T {  // 30
    uint16_t type;
    uint16_t queue;
    uint16_t value;
} CM_U16_REQ_T;

typedef struct CM_U32_REQ_T {  // 34
    uint16_t type;
    uint16_t queue;
    uint32_t value;
} CM_U32_REQ_T;

typedef struct CM_WRITE_SCAN_ENABLE_REQ_T {
    uint16_t type;
    uint16_t queue;
    // Both flags are worded in the negative, unlike the field on of CM_CONNECTABLE_REQ_T; mind the
    // sense when moving values between the two.
    uint8_t inquiry_scan_off;
    uint8_t page_scan_off;
} CM_WRITE_SCAN_ENABLE_REQ_T;

typedef struct CM_CONNECTABLE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t on;
} CM_CONNECTABLE_REQ_T;

typedef struct CM_CONNECTABLE_UPDATE_REQ_T {
    uint16_t type;
    uint8_t owner;
} CM_CONNECTABLE_UPDATE_REQ_T;

typedef struct CM_MODE_CHANGE_INTERNAL_REQ_T {
    uint16_t type;
    uint8_t mode;
    uint8_t kind;  // 0 RFCOMM, 1 L2CAP, 2 BNEP
    // Counts within the table that kind selects, so the same index stands for different
    // connections under different kinds.
    uint8_t index;
} CM_MODE_CHANGE_INTERNAL_REQ_T;

typedef struct CM_DELETE_STORED_LINK_KEY_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint8_t flag;
} CM_DELETE_STORED_LINK_KEY_REQ_T;

typedef struct CM_READ_TX_POWER_LEVEL_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // HCI knows 0 for the current and 1 for the maximum transmit power.
    uint8_t level_type;
} CM_READ_TX_POWER_LEVEL_REQ_T;

typedef struct CM_READ_REMOTE_EXT_FEATURES_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // A page holds 8 bytes of features. The confirm gives max_page, so a user can start with one
    // page and learn how many more there are.
    uint8_t page;
} CM_READ_REMOTE_EXT_FEATURES_REQ_T;

typedef struct CM_SET_AFH_CHANNEL_CLASS_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t map[CM_AFH_MAP_BYTES];
} CM_SET_AFH_CHANNEL_CLASS_REQ_T;

typedef struct CM_READ_CLOCK_REQ_T {
    uint16_t type;
    uint16_t queue;
    // In HCI 0 is the local clock, which needs no link, and 1 the piconet clock of the link to the
    // device.
    uint8_t which_clock;
    BdAddr bd_addr;
} CM_READ_CLOCK_REQ_T;

// HCI counts both in slots of 0.625 ms and demands a window no longer than the interval. An
// interval of 2048 is 1.28 s.
typedef struct CM_INTERVAL_WINDOW_REQ_T {  // 56, 58
    uint16_t type;
    uint16_t queue;
    uint16_t interval;
    uint16_t window;
} CM_INTERVAL_WINDOW_REQ_T;

typedef struct CM_SET_EVENT_FILTER_REQ_T {  // 45-48
    uint16_t type;
    uint16_t queue;
    uint8_t filter_type;
    uint8_t condition_type;
    // Held inside the record, so the request stays a single block; filter_type and condition_type
    // decide how the bytes are to be read.
    uint8_t condition[12];
} CM_SET_EVENT_FILTER_REQ_T;

typedef struct CM_WRITE_IAC_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t iac;
} CM_WRITE_IAC_REQ_T;

// Identifies the connection by multiplexer and server channel, the same pair that the indication
// 0x805F carries, and has no queue of its own.
typedef struct CM_SCO_CONNECT_RES_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t sco_slot;     // 0 none, 1-4 that slot, 255 the first free one
    uint8_t accept_flag;  // slot taken: 1 takes the first free one, 0 refuses
} CM_SCO_CONNECT_RES_T;

typedef struct CM_SET_EIR_DATA_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t placement;  // bits 0-1: 1 after the service and name fields, 2 before them
    // An extended inquiry response has room for 240 bytes in total, shared with the service and
    // name fields, so the full range of this byte cannot be used.
    uint8_t length;
    uint8_t *data;
} CM_SET_EIR_DATA_REQ_T;

typedef struct CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // HCI counts this in slots of 0.625 ms, and 0 turns automatic flushing off.
    uint16_t timeout;
} CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ_T;

typedef struct CM_WRITE_DEVICE_CLASS_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t major;
    uint32_t minor;
} CM_WRITE_DEVICE_CLASS_REQ_T;

typedef struct CM_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    // An array of count 32-bit words; count is in elements, so 3 channels take 12 bytes.
    uint32_t *channels;
    uint8_t count;
} CM_REGISTER_REQ_T;

typedef struct CM_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t local_server_channel;
    uint32_t record_handle;
    uint16_t max_frame_size;
    uint8_t portneg_flag;
    uint8_t second_portneg_flag;
    // Held by value, so the request needs no second buffer for the port parameters.
    RfcPortParams port_params;
    uint16_t param_mask;
    uint16_t security_level;
    BdAddr bd_addr;
} CM_CONNECT_REQ_T;

// 81: a connect with the remote server channel given instead of a found
// service record (record_handle unused).
typedef struct CM_CONNECT_EXT_REQ_T {
    // Has to stay the first member: type and queue then sit where they do in a plain connect, and
    // code that handles CM_CONNECT_REQ_T can work on a pointer to this part.
    CM_CONNECT_REQ_T connect;
    uint8_t remote_server_channel;
} CM_CONNECT_EXT_REQ_T;

typedef struct CM_SERVER_CHANNEL_REQ_T {  // 79, 123
    uint16_t type;
    uint8_t server_channel;
} CM_SERVER_CHANNEL_REQ_T;

typedef struct CM_CONNECT_ACCEPT_REQ_T {
    uint16_t type;
    // Takes the place where many other records have their queue. Reading this request through
    // CM_QUEUE_ONLY_T would yield the timeout as a queue number.
    uint16_t timeout_s;
    uint16_t max_frame_size;
    uint8_t server_channel;
    uint16_t security_level;
    uint16_t queue;
    uint32_t class_of_device;
    uint16_t service_id;
} CM_CONNECT_ACCEPT_REQ_T;

typedef struct CM_CANCEL_CONNECT_ACCEPT_REQ_T {
    uint16_t type;
    uint8_t server_channel;
    // Stands after the server channel and not directly after the type, so the generic queue
    // records do not fit this request.
    uint16_t queue;
} CM_CANCEL_CONNECT_ACCEPT_REQ_T;

typedef struct CM_CONN_T {  // 78, 125
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
} CM_CONN_T;

typedef struct CM_MODE_CHANGE_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    // The numbers are those of the HCI mode change event, where 1 is hold mode, which is not among
    // the modes listed here.
    uint8_t mode;  // 0 active, 2 sniff, 3 park
} CM_MODE_CHANGE_REQ_T;

typedef struct CM_L2CA_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t psm;
    // An array of count 32-bit words, not bytes.
    uint32_t *options;
    uint8_t count;
} CM_L2CA_REGISTER_REQ_T;

// A forward declaration is enough to hold the pointers below; code that reads or fills the flow
// specification needs the full definition.
struct L2capFlowSpec;
typedef struct CM_L2CA_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // Local and remote PSM are separate fields, so the local registration used may differ from the
    // service reached at the peer.
    uint16_t local_psm;
    uint16_t remote_psm;
    uint16_t mtu;
    uint16_t flush_timeout;
    uint16_t security_level;
    struct L2capFlowSpec *qos;  // owned by the CM; null for none
    uint8_t reserved;
} CM_L2CA_CONNECT_REQ_T;

typedef struct CM_L2CA_CONNECT_ACCEPT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t psm;
    uint32_t class_of_device;
    uint16_t security_level;
    uint16_t mtu;
    uint16_t flush_timeout;
    uint16_t service_id;
    struct L2capFlowSpec *qos;  // owned by the CM; null for none
    uint8_t reserved;
} CM_L2CA_CONNECT_ACCEPT_REQ_T;

typedef struct CM_QUEUE_PSM_T {  // 85
    uint16_t type;
    uint16_t queue;
    uint16_t psm;
} CM_QUEUE_PSM_T;

typedef struct CM_CID_T {  // 86
    uint16_t type;
    uint16_t cid;
} CM_CID_T;

typedef struct CM_ID_MODE_T {  // 87 (channel id), 92 (BNEP connection id)
    uint16_t type;
    // The two id spaces are unrelated, and the same number may be valid in both; look at the type
    // before searching for the connection.
    uint16_t id;
    uint8_t mode;
} CM_ID_MODE_T;

typedef struct CM_BNEP_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    // registration fields for BNEP
    uint8_t no_user_delivery;
    uint8_t no_local_listeners;
    uint8_t no_bridging;
    BdAddr local_addr;
    uint16_t value;     // kept for the BNEP handlers
    uint32_t *services;  // handed to the device search task
    uint8_t count;
} CM_BNEP_REGISTER_REQ_T;

typedef struct CM_SDC_UUID_SEARCH_REQ_T {  // 95, 97
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // The type gives the size of an element: for count 3 the buffer has 12 bytes under type 95 and
    // 48 under type 97.
    void *uuids;  // count u32 UUIDs, or count 16-byte UUIDs
    uint8_t count;
} CM_SDC_UUID_SEARCH_REQ_T;

typedef struct CM_SDC_SEARCH_REQ_T {  // 99, 100
    uint16_t type;
    uint16_t queue;
    // CM_SDC_SEARCH_IND_T and its 128-bit form have a field of the same name, which lets a user
    // tell several searches apart.
    uint8_t search_tag;
    BdAddr bd_addr;
    void *uuids;
    uint8_t count;
} CM_SDC_SEARCH_REQ_T;

typedef struct CM_SDC_SERVICE_SEARCH_REQ_T {  // 96; 98 is a CM_QUEUE_ADDR_T, 101 a CM_SDC_SEARCH_REQ_T
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // In SDP encoding a pattern with one 16-bit UUID takes 5 bytes: 0x35 0x03 opens a sequence of
    // three bytes, then come 0x19 and the UUID, high byte first.
    uint8_t *pattern;  // a data-element sequence of UUIDs, owned by the CM
    uint16_t length;
} CM_SDC_SERVICE_SEARCH_REQ_T;

typedef struct CM_SDC_RELEASE_RESOURCES_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint8_t flag;
} CM_SDC_RELEASE_RESOURCES_REQ_T;

typedef struct CM_SDS_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    // The encoded service record, with length in bytes; as a buffer inside a request it passes to
    // the connection manager.
    uint8_t *record;
    uint16_t length;
} CM_SDS_REGISTER_REQ_T;

typedef struct CM_SDS_UNREGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
    // The handle that CM_SDS_REGISTER_CFM_T returned for the record.
    uint32_t handle;
} CM_SDS_UNREGISTER_REQ_T;

typedef struct CM_BYTES_REQ_T {  // 111, 112
    uint16_t type;
    uint16_t queue;
    // Raw bytes for the two pass-through gates; the confirms use the matching upstream form,
    // CM_BYTES_CFM_T.
    uint8_t *bytes;
    uint16_t length;
} CM_BYTES_REQ_T;

typedef struct CM_INQUIRY_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t iac;
    uint32_t reserved;
} CM_INQUIRY_REQ_T;

typedef struct CM_SCO_ACCEPT_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t mux;
    uint8_t server_channel;
    uint16_t packet_types;
    // HCI gives synchronous bandwidths in bytes a second: 8000 is the 64 kbit/s of a usual voice
    // link.
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    // In milliseconds in HCI, where 0xFFFF means that any latency will do.
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} CM_SCO_ACCEPT_CONNECT_REQ_T;

// SCO on the link of an L2CAP channel: the RFCOMM forms with the channel id
// in place of multiplexer and server channel.
typedef struct CM_L2CA_SCO_CONNECT_REQ_T {  // 5
    uint16_t type;
    uint16_t queue;
    uint8_t sco_slot;
    uint8_t flag;
    uint16_t cid;
    // The count of bytes again: two entries make 40.
    uint16_t param_list_size;  // bytes, 20 an entry
    uint8_t *param_list;
} CM_L2CA_SCO_CONNECT_REQ_T;

typedef struct CM_L2CA_SCO_RENEGOTIATE_REQ_T {  // 6
    uint16_t type;
    uint16_t queue;
    uint16_t cid;
    uint16_t packet_types;
    uint16_t max_latency;
    uint8_t retx_effort;
} CM_L2CA_SCO_RENEGOTIATE_REQ_T;

typedef struct CM_QUEUE_CID_T {  // 7, 118
    uint16_t type;
    uint16_t queue;
    uint16_t cid;
} CM_QUEUE_CID_T;

typedef struct CM_L2CA_SCO_ACCEPT_CONNECT_REQ_T {  // 117
    uint16_t type;
    uint16_t queue;
    uint16_t cid;
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} CM_L2CA_SCO_ACCEPT_CONNECT_REQ_T;

typedef struct CM_L2CA_DATA_REQ_T {
    uint16_t type;
    uint16_t cid;
    // The number of payload bytes; 16 bits limit one request to 65535.
    uint16_t length;
    uint8_t *payload;
} CM_L2CA_DATA_REQ_T;

typedef struct CM_DATA_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint16_t length;
    uint8_t *payload;
} CM_DATA_REQ_T;

typedef struct CM_CONTROL_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t modem_status;
    uint8_t break_signal;
} CM_CONTROL_REQ_T;

typedef struct CM_PORTNEG_RES_T {
    uint16_t type;
    // The server channel comes before the multiplexer here and in CM_PORTNEG_IND_T, the reverse of
    // the other connection records. A cast to CM_CONN_T or an initialiser by position would swap
    // the two.
    uint8_t server_channel;
    uint8_t mux;
    RfcPortParams port_params;
} CM_PORTNEG_RES_T;

typedef struct CM_SDC_CANCEL_SEARCH_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // Holds the type number of the search to be stopped, so a cancel can be matched to one kind of
    // search to the device.
    uint16_t search_type;  // 99, 95 or 97
} CM_SDC_CANCEL_SEARCH_REQ_T;

// Names neither a queue nor a device; both have to come from what the connection manager already
// knows of the open search connection.
typedef struct CM_SDC_ATTRIBUTE_REQ_T {
    uint16_t type;
    uint32_t record_handle;
    uint16_t attribute;
    uint16_t max_bytes;
} CM_SDC_ATTRIBUTE_REQ_T;

typedef struct CM_CANCEL_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint8_t local_server_channel;
    BdAddr bd_addr;
    // The type number of the request to be cancelled, 75 being CM_CONNECT_REQ.
    uint16_t cancel_type;  // 75
} CM_CANCEL_CONNECT_REQ_T;

typedef struct CM_L2CA_CANCEL_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // Together with the address this picks the connect to cancel, since there may be connects to
    // several services of one device.
    uint16_t psm;
} CM_L2CA_CANCEL_CONNECT_REQ_T;

typedef struct CM_ACL_DETACH_REQ_T {  // 152, 153
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint32_t flags;
} CM_ACL_DETACH_REQ_T;

typedef struct CM_REGISTER_ACL_IND_REQ_T {
    uint16_t type;
    uint16_t queue;
} CM_REGISTER_ACL_IND_REQ_T;

typedef struct CM_SET_EVENT_MASK_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t event_mask;
    uint32_t options;
} CM_SET_EVENT_MASK_REQ_T;

// ---- upstream records ----

typedef struct CM_RESULT_CFM_T {  // 0x802D, 0x802E, 0x803A, 0x8035, 0x8062, 0x8061, 0x803C, 0x803E, 0x805B-0x805E, 0x8051-0x8054
    uint16_t type;
    // One of the connection manager's results and not a raw controller status. The record has no
    // other field, so only the type shows which request is being answered.
    uint8_t result;
} CM_RESULT_CFM_T;

typedef struct CM_CANCEL_CONNECT_ACCEPT_CFM_T {
    uint16_t type;
    uint8_t server_channel;
    uint8_t result;
} CM_CANCEL_CONNECT_ACCEPT_CFM_T;

typedef struct CM_CONNECT_CFM_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t result;
    uint8_t mux;
    uint8_t local_server_channel;
    uint16_t max_frame_size;
    uint8_t portneg_flag;
    RfcPortParams port_params;
    uint16_t reason;  // 255 when none
    uint8_t layer;
} CM_CONNECT_CFM_T;

// Matches CM_CONNECT_CFM_T up to max_frame_size and then parts from it: no port parameters follow,
// so the two cannot be cast to each other.
typedef struct CM_CONNECT_ACCEPT_CFM_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t result;
    uint8_t mux;
    uint8_t local_server_channel;
    uint16_t max_frame_size;
    uint16_t reason;
    uint8_t layer;
} CM_CONNECT_ACCEPT_CFM_T;

typedef struct CM_CONNECT_ACCEPT_NO_CHANNEL_IND_T {  // 0x8045
    uint16_t type;
    BdAddr bd_addr;
} CM_CONNECT_ACCEPT_NO_CHANNEL_IND_T;

typedef struct CM_REGISTER_CFM_T {
    uint16_t type;
    // RFCOMM server channels run from 1 to 30, so 255 cannot be confused with a real one.
    uint8_t server_channel;  // 255 on failure
    uint8_t result;
} CM_REGISTER_CFM_T;

typedef struct CM_DISCONNECT_IND_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t result;
    uint16_t reason;
    uint8_t layer;
} CM_DISCONNECT_IND_T;

// Mirrors the link part of HCI's synchronous connection complete event, in the same order. There
// link type 0 is SCO and 2 eSCO, the interval and window count slots, and the packet lengths are
// in bytes, receive before transmit.
typedef struct CmSyncLinkDetails {
    uint8_t link_type;
    uint8_t tx_interval;
    uint8_t retx_window;
    uint16_t rx_packet_length;
    uint16_t tx_packet_length;
    uint8_t air_mode;
} CmSyncLinkDetails;

typedef struct CM_SCO_CONNECT_CFM_T {  // 0x8005, 0x8007
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t result;
    CmSyncLinkDetails link;
    // HCI handles have 12 bits, so 0xFFFF cannot be a live link.
    uint16_t sco_handle;  // 0xFFFF on failure
    uint8_t sco_slot;
    uint16_t detail;      // 255 when none
    uint8_t origin;
} CM_SCO_CONNECT_CFM_T;

typedef struct CM_SCO_DISCONNECT_IND_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t result;
    uint16_t sco_handle;
    uint16_t reason;
    uint8_t layer;
} CM_SCO_DISCONNECT_IND_T;

typedef struct CM_DATA_IND_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint16_t length;
    // Becomes the receiver's together with the record, so it has to be freed separately from it.
    uint8_t *payload;
} CM_DATA_IND_T;

typedef struct CM_CONN_IND_T {  // 0x8009, 0x805F
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
} CM_CONN_IND_T;

typedef struct CM_CONTROL_IND_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t modem_status;
    uint8_t break_signal;
} CM_CONTROL_IND_T;

typedef struct CM_MODE_CHANGE_IND_T {
    uint16_t type;
    uint8_t mode;
    uint8_t result;
    // HCI reports the interval in slots of 0.625 ms, so 800 is 500 ms.
    uint16_t interval;
    uint8_t mux;
    uint8_t server_channel;
} CM_MODE_CHANGE_IND_T;

typedef struct CM_PORTNEG_IND_T {
    uint16_t type;
    uint8_t server_channel;
    uint8_t mux;
    RfcPortParams port_params;
    uint8_t request;
} CM_PORTNEG_IND_T;

typedef struct CM_SDC_SEARCH_IND_T {
    uint16_t type;
    uint32_t uuid;
    // The search confirm carries no handles, so they have to be taken from here. The array has
    // count 32-bit entries and belongs to the receiver.
    uint32_t *handles;
    uint16_t count;
    uint8_t search_tag;
    BdAddr bd_addr;
} CM_SDC_SEARCH_IND_T;

typedef struct CM_SDC_SEARCH_CFM_T {
    uint16_t type;
    uint16_t search_type;
    BdAddr bd_addr;
} CM_SDC_SEARCH_CFM_T;

typedef struct CM_SDC_SERVICE_SEARCH_CFM_T {
    uint16_t type;
    uint16_t count;
    // Unlike the searches by UUID list, this confirm brings the handles itself; count is the
    // number of entries, not of bytes.
    uint32_t *handles;
    uint8_t result;
    uint16_t sdp_result;
    uint8_t failed;
} CM_SDC_SERVICE_SEARCH_CFM_T;

typedef struct CM_SDC_OPEN_CFM_T {
    uint16_t type;
    BdAddr bd_addr;
} CM_SDC_OPEN_CFM_T;

typedef struct CM_SDC_ATTRIBUTE_CFM_T {
    uint16_t type;
    // A buffer of length bytes that the receiver has to free apart from the record.
    uint8_t *attributes;
    uint16_t length;
    uint8_t result;
    uint8_t search_tag;
    BdAddr bd_addr;
    uint16_t sdp_result;
    uint8_t layer;
} CM_SDC_ATTRIBUTE_CFM_T;

typedef struct CM_SDC_CLOSE_IND_T {
    uint16_t type;
    uint8_t search_id_1;
    uint8_t search_id_2;
    BdAddr bd_addr;
    uint16_t result;
    uint8_t reason;
} CM_SDC_CLOSE_IND_T;

typedef struct CM_SDC_RELEASE_RESOURCES_CFM_T {
    uint16_t type;
    uint8_t flag;
    BdAddr bd_addr;
} CM_SDC_RELEASE_RESOURCES_CFM_T;

typedef struct CM_SDS_REGISTER_CFM_T {  // 0x8015, 0x8016
    uint16_t type;
    uint32_t handle;
    uint8_t result;
} CM_SDS_REGISTER_CFM_T;

typedef struct CM_L2CA_REGISTER_CFM_T {
    uint16_t type;
    // There is no result field beside it, unlike in CM_REGISTER_CFM_T.
    uint16_t psm;
} CM_L2CA_REGISTER_CFM_T;

typedef struct CM_L2CA_CONNECT_CFM_T {  // 0x8018, 0x8019
    uint16_t type;
    uint16_t cid;
    uint8_t result;
    uint16_t local_psm;
    // 672 is the default MTU of L2CAP, which applies when the peer names no other.
    uint16_t mtu;  // 672 when the peer gave none
    BdAddr bd_addr;
} CM_L2CA_CONNECT_CFM_T;

typedef struct CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T {
    uint16_t type;
    uint16_t psm;
    uint8_t result;
} CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T;

typedef struct CM_L2CA_CID_RESULT_T {  // 0x801B, 0x801D
    uint16_t type;
    uint16_t cid;
    uint8_t result;
} CM_L2CA_CID_RESULT_T;

typedef struct CM_L2CA_DATA_IND_T {  // 0x801C, 0x8057
    uint16_t type;
    uint16_t cid;
    uint16_t length;
    uint8_t *payload;
} CM_L2CA_DATA_IND_T;

// The counterpart of CM_SCO_CONNECT_CFM_T with a channel id; it ends at the slot and has no detail
// or origin.
typedef struct CM_L2CA_SCO_CONNECT_CFM_T {  // 0x801E, 0x801F
    uint16_t type;
    uint16_t cid;
    uint8_t result;
    CmSyncLinkDetails link;
    uint16_t sco_handle;
    uint8_t sco_slot;
} CM_L2CA_SCO_CONNECT_CFM_T;

typedef struct CM_L2CA_SCO_DISCONNECT_IND_T {
    uint16_t type;
    uint16_t cid;
    uint8_t reason;
    uint16_t sco_handle;
} CM_L2CA_SCO_DISCONNECT_IND_T;

// Has a reason where the RFCOMM and BNEP forms report the interval, so L2CAP users do not learn
// the interval from this indication.
typedef struct CM_L2CA_MODE_CHANGE_IND_T {
    uint16_t type;
    uint16_t cid;
    uint8_t mode;
    uint8_t result;
    uint8_t reason;
} CM_L2CA_MODE_CHANGE_IND_T;

typedef struct CM_BNEP_EXTENDED_DATA_IND_T {
    uint16_t type;
    uint16_t id;
    uint16_t dst_addr[3];
    uint16_t src_addr[3];
    uint16_t ether_type;
    uint16_t length;
    // Untyped here, whereas CM_BNEP_DATA_REQ_T carries its frame as an MBLK_T.
    void *data;
} CM_BNEP_EXTENDED_DATA_IND_T;

typedef struct CM_ROLE_SWITCH_CONFIG_CFM_T {
    uint16_t type;
    uint16_t id;
    uint8_t role;
    uint8_t result;
} CM_ROLE_SWITCH_CONFIG_CFM_T;

typedef struct CM_INQUIRY_RESULT_IND_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t class_of_device;
    // HCI's RSSI is a signed byte, while this field is unsigned: -60 dBm is 0xC4 and reads as 196
    // until it is cast to int8_t.
    uint8_t rssi;
    uint8_t eir_length;
    // A separate buffer of eir_length bytes, which passes to the receiver with the record.
    uint8_t *eir;
} CM_INQUIRY_RESULT_IND_T;

typedef struct CM_READ_REMOTE_NAME_CFM_T {
    uint16_t type;
    uint8_t result;  // 63 when cancelled
    BdAddr bd_addr;
    char name[CM_LOCAL_NAME_MAX + 1];
} CM_READ_REMOTE_NAME_CFM_T;

typedef struct CM_ADDR_CFM_T {  // 0x802F, 0x8011
    uint16_t type;
    BdAddr bd_addr;
} CM_ADDR_CFM_T;

typedef struct CM_RESULT_ADDR_CFM_T {  // 0x8030
    uint16_t type;
    // The result comes before the address here, while CM_SET_DEVICE_LINK_POLICY_CFM_T has them the
    // other way round; the two records are not interchangeable.
    uint8_t result;
    BdAddr bd_addr;
} CM_RESULT_ADDR_CFM_T;

typedef struct CM_READ_LOCAL_NAME_CFM_T {
    uint16_t type;
    char name[CM_LOCAL_NAME_MAX + 1];
} CM_READ_LOCAL_NAME_CFM_T;

typedef struct CM_READ_TX_POWER_LEVEL_CFM_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t result;
    // Signed, unlike the value byte of the RSSI confirm, because transmit power in dBm may be
    // negative.
    int8_t level;
} CM_READ_TX_POWER_LEVEL_CFM_T;

typedef struct CM_READ_LINK_QUALITY_CFM_T {  // 0x8033, 0x8034
    uint16_t type;
    BdAddr bd_addr;
    uint8_t result;
    // Under 0x8033 a link quality, where HCI uses the full range of 0 to 255; under 0x8034 an
    // RSSI, which is signed in HCI.
    uint8_t value;
} CM_READ_LINK_QUALITY_CFM_T;

typedef struct CM_READ_COD_CFM_T {
    uint16_t type;
    uint8_t result;
    uint32_t class_of_device;
} CM_READ_COD_CFM_T;

typedef struct CM_READ_LOCAL_VERSION_CFM_T {
    uint16_t type;
    // HCI numbering, in which 4 is Bluetooth 2.1. The sniff settings handler compares a version of
    // this kind with 4 before it accepts a subrating wish.
    uint8_t hci_version;
} CM_READ_LOCAL_VERSION_CFM_T;

typedef struct CM_READ_REMOTE_VERSION_CFM_T {
    uint16_t type;
    uint8_t result;
    BdAddr bd_addr;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t lmp_subversion;
} CM_READ_REMOTE_VERSION_CFM_T;

typedef struct CM_READ_SCAN_ENABLE_CFM_T {
    uint16_t type;
    uint8_t result;
    uint8_t scan_enable;
} CM_READ_SCAN_ENABLE_CFM_T;

typedef struct CM_READ_REMOTE_EXT_FEATURES_CFM_T {
    uint16_t type;
    uint8_t result;
    uint8_t page;
    // The last page that can be asked for; with a value of 1 there are pages 0 and 1.
    uint8_t max_page;
    uint8_t features[CM_FEATURE_BYTES];
    BdAddr bd_addr;
} CM_READ_REMOTE_EXT_FEATURES_CFM_T;

typedef struct CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM_T {
    uint16_t type;
    uint8_t mode;
    uint8_t result;
} CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM_T;

typedef struct CM_READ_LOCAL_EXT_FEATURES_CFM_T {
    uint16_t type;
    uint8_t result;
    uint8_t page;
    uint8_t max_page;
    uint8_t features[CM_FEATURE_BYTES];
} CM_READ_LOCAL_EXT_FEATURES_CFM_T;

typedef struct CM_READ_AFH_CHANNEL_MAP_CFM_T {
    uint16_t type;
    uint8_t result;
    uint8_t mode;
    uint8_t map[CM_AFH_MAP_BYTES];
    BdAddr bd_addr;
} CM_READ_AFH_CHANNEL_MAP_CFM_T;

typedef struct CM_READ_CLOCK_CFM_T {
    uint16_t type;
    uint8_t result;
    // Bluetooth clocks tick every 0.3125 ms, so a difference of 3200 is one second. The clock has
    // 28 bits and wraps, which matters when two readings are subtracted.
    uint32_t clock;
    // In clock ticks like the clock itself; HCI uses 0xFFFF for an unbounded error.
    uint16_t accuracy;
    BdAddr bd_addr;
} CM_READ_CLOCK_CFM_T;

typedef struct CM_BYTES_CFM_T {  // 0x8042, 0x8043
    uint16_t type;
    uint8_t *bytes;
    uint16_t length;
} CM_BYTES_CFM_T;

typedef struct CM_SDC_UUID128_SEARCH_IND_T {
    uint16_t type;
    // Held in the record, unlike handles, so only the handles need freeing on their own.
    uint8_t uuid[CM_UUID128_BYTES];
    uint32_t *handles;
    uint16_t count;
    uint8_t search_tag;
    BdAddr bd_addr;
} CM_SDC_UUID128_SEARCH_IND_T;

typedef struct CM_SERVICE_REGISTERED_IND_T {
    uint16_t type;
    uint32_t *services;
    uint8_t count;
} CM_SERVICE_REGISTERED_IND_T;

typedef struct CM_ROLE_DISCOVERY_CFM_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t role;  // 2 when there is no link to the device
} CM_ROLE_DISCOVERY_CFM_T;

// Serves the confirm to the side that asked and the indication to the other user alike; only the
// type separates them.
typedef struct CM_SCO_RENEGOTIATE_CFM_T {  // 0x804D, 0x804E
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t result;
    uint16_t sco_handle;
} CM_SCO_RENEGOTIATE_CFM_T;

typedef struct CM_L2CA_SCO_RENEGOTIATE_CFM_T {  // 0x804F, 0x8050
    uint16_t type;
    uint16_t cid;
    uint8_t result;
    uint16_t sco_handle;
} CM_L2CA_SCO_RENEGOTIATE_CFM_T;

typedef struct CM_L2CA_SCO_CONNECT_RES_T {  // 55
    uint16_t type;
    uint16_t cid;
    uint8_t sco_slot;     // as in CM_SCO_CONNECT_RES_T
    uint8_t accept_flag;
} CM_L2CA_SCO_CONNECT_RES_T;

// ---- role and link settings ----

typedef struct CM_ADDR_U8_REQ_T {  // 20 {address, owner kind}
    uint16_t type;
    BdAddr bd_addr;
    // Kept until the write is answered, when it selects the continuation of RFCOMM or L2CAP or the
    // role switch.
    uint8_t value;
} CM_ADDR_U8_REQ_T;

typedef struct CM_ADDR_ROLE_REQ_T {  // 21, 105
    uint16_t type;
    BdAddr bd_addr;
    uint32_t role;  // 0 master, 1 slave, 2 either
} CM_ADDR_ROLE_REQ_T;

typedef struct CM_SUPERV_TIMEOUT_REQ_T {  // 24, 110
    uint16_t type;
    uint16_t queue;
    // Goes to the controller unchanged, so it is in HCI's slots of 0.625 ms: 32000 is 20 s, and 0
    // means no timeout.
    uint16_t timeout;
    BdAddr bd_addr;
} CM_SUPERV_TIMEOUT_REQ_T;

// The wish of one connection, in slots as HCI counts them. What the controller gets is combined
// from the device's connections in sniff mode: the lowest latency and the highest timeouts.
typedef struct CmSubrateRequest {
    uint16_t max_latency;
    uint16_t min_remote_timeout;
    uint16_t min_local_timeout;
} CmSubrateRequest;

typedef struct CM_LINK_SETTINGS_REQ_T {  // 60 (mux, channel), 61 (cid), 62 (BNEP id)
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    // Read for types 61 and 62; type 60 finds its connection by mux and server_channel and ignores
    // this field.
    uint16_t id;                 // channel id or BNEP connection id
    uint16_t *sniff;             // 4 words {max, min, attempt, timeout}, or null
    uint16_t *park;              // 4 words {max beacon, min beacon, 0, 0}, or null
    // Null differs from the two pointers above: without sniff or park the connection keeps its old
    // values, but without this one its subrating wish is cleared.
    CmSubrateRequest *subrate;   // or null
    // Stored on every match; it has no form for not given, so a sender must fill it even if it
    // wants to change the sniff values alone.
    uint8_t flag;
} CM_LINK_SETTINGS_REQ_T;

typedef struct CM_ADDR_REQ_T {  // 63
    uint16_t type;
    BdAddr bd_addr;
} CM_ADDR_REQ_T;

typedef struct CM_BNEP_ROLE_REQ_T {  // 93
    uint16_t type;
    uint16_t id;
    uint8_t role;
} CM_BNEP_ROLE_REQ_T;

typedef struct CM_SET_DEVICE_LINK_POLICY_REQ_T {  // 106
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    // With 0 here link_policy is not used, and the sniff and park settings can change without
    // touching the allowed modes.
    uint8_t policy_given;
    // Only the bits 0x000C are taken over. The role switch bit is decided by the connection
    // manager from the number of links and the keep-master setting.
    uint16_t link_policy;
    uint16_t *sniff;  // 4 words, or null
    uint16_t *park;   // 4 words, or null
} CM_SET_DEVICE_LINK_POLICY_REQ_T;

typedef struct CM_U32_VALUE_REQ_T {  // 137 (u8 in the low byte), 150
    uint16_t type;
    uint32_t value;
} CM_U32_VALUE_REQ_T;

typedef struct CM_SET_DEVICE_LINK_POLICY_CFM_T {  // 0x804A
    uint16_t type;
    BdAddr bd_addr;
    uint8_t result;
} CM_SET_DEVICE_LINK_POLICY_CFM_T;

typedef struct CM_READ_LINK_POLICY_CFM_T {  // 0x804B
    uint16_t type;
    BdAddr bd_addr;
    // 28 when there is no link to the device; the remaining fields then show the defaults and not
    // a device's own settings.
    uint8_t result;
    uint8_t mode;
    uint16_t link_policy;
    // Copied into the record, so the receiver has no settings buffers to free, unlike the sender
    // of a settings request.
    uint16_t sniff[4];
    uint16_t park[4];
} CM_READ_LINK_POLICY_CFM_T;

typedef struct CM_READ_IAC_CFM_T {
    uint16_t type;
    uint32_t iac;
    uint8_t result;
} CM_READ_IAC_CFM_T;

// The same layout for both confirms, so a handler for one can read the other, and only the type
// distinguishes them.
typedef CM_READ_IAC_CFM_T CM_WRITE_IAC_CFM_T;

typedef struct CM_L2CA_SCO_CONNECT_IND_T {
    uint16_t type;
    uint16_t cid;
} CM_L2CA_SCO_CONNECT_IND_T;

typedef struct CM_ACL_OPENED_IND_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t opened_by_peer;
    uint32_t link_flags;
} CM_ACL_OPENED_IND_T;

typedef struct CM_ACL_CLOSED_IND_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t reason;
} CM_ACL_CLOSED_IND_T;

typedef struct CM_READ_FAILED_CONTACT_COUNTER_CFM_T {
    uint16_t type;
    uint8_t result;
    BdAddr bd_addr;
    uint16_t counter;
} CM_READ_FAILED_CONTACT_COUNTER_CFM_T;

typedef struct CM_SET_EVENT_MASK_CFM_T {
    uint16_t type;
    uint32_t event_mask;
} CM_SET_EVENT_MASK_CFM_T;

// ---- BNEP requests and answers of the connection manager ----

typedef struct CM_BNEP_CONNECT_REQ_T {  // 89
    uint16_t type;
    uint16_t queue;
    uint32_t flags;
    // For NAP 0x0011, UAP 0x22 and LAP 0x334455 the words are 0x0011, 0x2233 and 0x4455.
    uint16_t rem_addr[3];  // {NAP, UAP << 8 | LAP bits 16-23, LAP bits 0-15}
} CM_BNEP_CONNECT_REQ_T;

typedef struct CM_BNEP_CONNECT_ACCEPT_REQ_T {  // 90
    uint16_t type;
    uint16_t queue;
    uint32_t flags;
    uint16_t rem_addr[3];
    uint32_t service_bits;
} CM_BNEP_CONNECT_ACCEPT_REQ_T;

typedef struct CM_BNEP_CANCEL_CONNECT_REQ_T {  // 149
    uint16_t type;
    // The address alone picks the connect to cancel, in the same three words as in the connect
    // request; there is no queue in this record.
    uint16_t rem_addr[3];
} CM_BNEP_CANCEL_CONNECT_REQ_T;

typedef struct CM_BNEP_DISCONNECT_REQ_T {  // 94, 130
    uint16_t type;
    // Stands before id, so the id is not at the place it has in the other BNEP records.
    uint16_t flags;
    uint16_t id;
} CM_BNEP_DISCONNECT_REQ_T;

typedef struct CM_BNEP_DATA_REQ_T {  // 128, 129
    uint16_t type;
    uint16_t id;
    uint16_t dst_addr[3];
    uint16_t src_addr[3];
    uint16_t ether_type;
    // Whoever disposes of the record must dispose of the frame too, or hand it on and no longer
    // free it with the record.
    MBLK_T *frame;  // owned by the record
    uint16_t length;
} CM_BNEP_DATA_REQ_T;

typedef struct CM_BNEP_CONNECT_IND_T {  // 0x8023
    uint16_t type;
    uint16_t id;
    uint8_t result;
    BdAddr bd_addr;
} CM_BNEP_CONNECT_IND_T;

typedef struct CM_BNEP_DISCONNECT_IND_T {  // 0x8029
    uint16_t type;
    uint16_t id;
    uint8_t reason;
} CM_BNEP_DISCONNECT_IND_T;

typedef struct CM_BNEP_MODE_CHANGE_IND_T {  // 0x8027
    uint16_t type;
    uint16_t id;
    uint8_t mode;
    uint8_t result;
    // Follows the RFCOMM form in reporting an interval, although the fields before it identify a
    // BNEP connection.
    uint16_t interval;
} CM_BNEP_MODE_CHANGE_IND_T;

typedef struct CM_SEARCH_DEVICE_IND_T {  // 0x8049
    uint16_t type;
    BdAddr bd_addr;
    char name[CM_LOCAL_NAME_MAX + 1];
} CM_SEARCH_DEVICE_IND_T;

typedef struct CM_ENABLE_DUT_MODE_CFM_T {  // 0x8044
    uint16_t type;
    uint8_t result;
    // On a failure this shows how far the sequence got: 2 means that the scan enable step is the
    // one the result belongs to.
    uint8_t step;  // 1 event filter, 2 scan enable, 3 test mode
} CM_ENABLE_DUT_MODE_CFM_T;

typedef struct CM_SSP_REPAIR_IND_T {  // 0x8063
    uint16_t type;
    BdAddr bd_addr;
    uint32_t generation;
} CM_SSP_REPAIR_IND_T;

// ---- builders: allocate and fill; the caller posts with
// sched_post(CM_QUEUE, CM_PRIM, record) ----

CM_SET_LOCAL_NAME_REQ_T *CmSetLocalNameReqBuild(uint16_t queue, const char *name);
// Several builders return this same C type and differ in the type number they stand for, so the
// compiler will not notice if the wrong one is called.
CM_QUEUE_ADDR_T *CmReadRemoteNameReqBuild(uint16_t queue, const BdAddr *addr);
// The list comes from CmScoParamListAlloc and goes with the request; the size parameter counts
// bytes.
CM_SCO_CONNECT_REQ_T *CmScoConnectReqBuild(uint16_t queue, uint8_t sco_slot, uint8_t flag,
                                           uint8_t *param_list, uint16_t list_size, uint8_t mux,
                                           uint8_t server_channel);
CM_SCO_RENEGOTIATE_REQ_T *CmScoRenegotiateReqBuild(uint16_t queue, uint8_t mux, uint8_t server_channel,
                                                   uint16_t packet_types, uint16_t max_latency,
                                                   uint8_t retx_effort);
CM_QUEUE_CONN_T *CmScoDisconnectReqBuild(uint16_t queue, uint8_t mux, uint8_t server_channel);
CM_QUEUE_ADDR_T *CmRoleDiscoveryReqBuild(uint16_t queue, const BdAddr *addr);
CM_QUEUE_ONLY_T *CmReadLocalBdAddrReqBuild(uint16_t queue);
CM_WRITE_SCAN_ENABLE_REQ_T *CmWriteScanEnableReqBuild(uint16_t queue, uint8_t inquiry_scan_off,
                                                      uint8_t page_scan_off);
CM_QUEUE_ONLY_T *CmReadLocalVersionReqBuild(uint16_t queue);
CM_WRITE_IAC_REQ_T *CmWriteIacReqBuild(uint16_t queue, uint32_t iac);
CM_SCO_CONNECT_RES_T *CmScoConnectResBuild(uint8_t mux, uint8_t server_channel, uint8_t slot,
                                           uint8_t accept_flag);
CM_SET_EIR_DATA_REQ_T *CmSetEirDataReqBuild(uint16_t queue, uint16_t placement, uint8_t length,
                                            const uint8_t *bytes);
CM_QUEUE_ADDR_T *CmReadRemoteFeaturesReqBuild(uint16_t queue, const BdAddr *addr);
CM_REGISTER_REQ_T *CmRegisterReqBuild(uint16_t queue, const uint32_t *channels, uint8_t count);
CM_CONNECT_REQ_T *CmConnectReqBuild(uint16_t queue, uint8_t local_server_channel, uint32_t record_handle,
                                    uint16_t max_frame_size, uint8_t portneg_flag,
                                    uint8_t second_portneg_flag, const RfcPortParams *port_params,
                                    uint16_t param_mask, uint16_t security_level, const BdAddr *addr);
// The parameters do not follow the order of the record's fields: the class of device comes second
// here but near the end there. Several neighbours are plain integers, so a mix-up compiles without
// complaint.
CM_CONNECT_ACCEPT_REQ_T *CmConnectAcceptReqBuild(uint16_t queue, uint32_t class_of_device,
                                                 uint16_t timeout_s, uint16_t max_frame_size,
                                                 uint8_t server_channel, uint16_t security_level,
                                                 uint16_t service_id);
CM_CANCEL_CONNECT_ACCEPT_REQ_T *CmCancelConnectAcceptReqBuild(uint16_t queue, uint8_t server_channel);
CM_CONN_T *CmDisconnectReqBuild(uint8_t mux, uint8_t server_channel);
CM_MODE_CHANGE_REQ_T *CmModeChangeReqBuild(uint8_t mux, uint8_t server_channel, uint8_t mode);
CM_L2CA_REGISTER_REQ_T *CmL2caRegisterReqBuild(uint16_t queue, uint16_t psm, const uint32_t *options,
                                               uint8_t count);
// Takes neither a flush timeout nor a flow specification, though the record has both; a caller
// that needs them must set the fields before posting.
CM_L2CA_CONNECT_REQ_T *CmL2caConnectReqBuild(uint16_t queue, const BdAddr *addr, uint16_t local_psm,
                                             uint16_t remote_psm, uint16_t mtu, uint16_t security_level);
CM_L2CA_CONNECT_ACCEPT_REQ_T *CmL2caConnectAcceptReqBuild(uint16_t queue, uint16_t psm,
                                                          uint32_t class_of_device,
                                                          uint16_t security_level, uint16_t mtu,
                                                          uint16_t service_id);
CM_QUEUE_PSM_T *CmL2caCancelConnectAcceptReqBuild(uint16_t queue, uint16_t psm);
CM_CID_T *CmL2caDisconnectReqBuild(uint16_t cid);
CM_ID_MODE_T *CmL2caModeChangeReqBuild(uint16_t cid, uint8_t mode);
CM_ID_MODE_T *CmBnepModeChangeReqBuild(uint16_t id, uint8_t mode);
CM_SDC_UUID_SEARCH_REQ_T *CmSdcRfcSearchReqBuild(uint16_t queue, const BdAddr *addr, const uint32_t *uuids,
                                                 uint8_t count);
CM_SDC_UUID_SEARCH_REQ_T *CmSdcRfcUuid128SearchReqBuild(uint16_t queue, const BdAddr *addr,
                                                        const uint8_t *uuids, uint8_t count);
CM_SDC_SEARCH_REQ_T *CmSdcSearchReqBuild(uint16_t queue, const BdAddr *addr, const uint32_t *uuids,
                                         uint8_t count, uint8_t search_tag);
CM_SDC_SEARCH_REQ_T *CmSdcUuid128SearchReqBuild(uint16_t queue, const BdAddr *addr, const uint8_t *uuids,
                                                uint8_t count, uint8_t search_tag);
CM_SDC_RELEASE_RESOURCES_REQ_T *CmSdcReleaseResourcesReqBuild(uint16_t queue, const BdAddr *addr,
                                                              uint8_t flag);
// The parameter is not const: the buffer is meant to pass to the connection manager with the
// request, so the caller should not use it after posting.
CM_SDS_REGISTER_REQ_T *CmSdsRegisterReqBuild(uint16_t queue, uint8_t *record, uint16_t length);
CM_SDS_UNREGISTER_REQ_T *CmSdsUnregisterReqBuild(uint16_t queue, uint32_t handle);
// No length is given, so it can only come from the bytes themselves; an HCI command carries its
// parameter length in the third byte.
CM_BYTES_REQ_T *CmHciPassThroughReqBuild(uint16_t queue, uint8_t *bytes);
CM_INQUIRY_REQ_T *CmInquiryReqBuild(uint16_t queue, uint32_t iac);
CM_QUEUE_ONLY_T *CmCancelInquiryReqBuild(uint16_t queue);
CM_SCO_ACCEPT_CONNECT_REQ_T *CmScoAcceptConnectReqBuild(uint16_t queue, uint8_t mux, uint8_t server_channel,
                                                        uint16_t packet_types, uint32_t tx_bandwidth,
                                                        uint32_t rx_bandwidth, uint16_t max_latency,
                                                        uint16_t voice_settings, uint8_t retx_effort);
CM_QUEUE_CONN_T *CmScoCancelAcceptConnectReqBuild(uint16_t queue, uint8_t mux, uint8_t server_channel);
// The payload is handed over with the request once that is posted, and must not be freed or reused
// by the caller.
CM_L2CA_DATA_REQ_T *CmL2caDataReqBuild(uint16_t cid, uint16_t length, uint8_t *payload);
CM_DATA_REQ_T *CmDataReqBuild(uint8_t mux, uint8_t server_channel, uint16_t length, uint8_t *payload);
CM_CONN_T *CmDataResBuild(uint8_t mux, uint8_t server_channel);
CM_CONTROL_REQ_T *CmControlReqBuild(uint8_t mux, uint8_t server_channel, uint8_t modem_status,
                                    uint8_t break_signal);
// The multiplexer comes first here although the record stores the server channel first. Both are
// uint8_t, so swapped arguments are not caught.
CM_PORTNEG_RES_T *CmPortnegResBuild(uint8_t mux, uint8_t server_channel, const RfcPortParams *port_params);
// This and the two functions below take the same arguments; which one is called decides the kind
// of search that is cancelled.
CM_SDC_CANCEL_SEARCH_REQ_T *CmSdcCancelSearchReqBuild(uint16_t queue, const BdAddr *addr);
CM_SDC_CANCEL_SEARCH_REQ_T *CmSdcRfcCancelSearchReqBuild(uint16_t queue, const BdAddr *addr);
CM_SDC_CANCEL_SEARCH_REQ_T *CmSdcRfcCancelUuid128SearchReqBuild(uint16_t queue, const BdAddr *addr);
CM_SDC_ATTRIBUTE_REQ_T *CmSdcAttributeReqBuild(uint32_t record_handle, uint16_t attribute, uint16_t max_bytes);
CM_QUEUE_ONLY_T *CmSdcCloseReqBuild(uint16_t queue);
CM_CANCEL_CONNECT_REQ_T *CmCancelConnectReqBuild(uint16_t queue, uint8_t local_server_channel,
                                                 const BdAddr *addr);
CM_L2CA_CANCEL_CONNECT_REQ_T *CmL2caCancelConnectReqBuild(uint16_t queue, const BdAddr *addr, uint16_t psm);
CM_QUEUE_ADDR_T *CmCancelReadRemoteNameReqBuild(uint16_t queue, const BdAddr *addr);
CM_ACL_DETACH_REQ_T *CmAclDetachReqBuild(uint16_t queue, const BdAddr *addr, uint32_t flags);

// eSCO parameter list of CM_SCO_CONNECT_REQ: 20-byte entries.
typedef struct CmScoParamEntry {
    // Alignment leaves two unused bytes after this field, so a list must be walked in steps of 20
    // bytes and not by the sum of the field sizes.
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} CmScoParamEntry;
// The first step in building a list: room for count entries is made before any is added. A count
// of 2 needs 40 bytes.
void CmScoParamListAlloc(uint8_t **list, uint16_t *used_bytes, uint16_t *size, uint8_t count);
// Called once for each entry, with the same used_bytes counter that the allocation set up. It is
// told neither the size nor the count, so the caller must not add more entries than were
// allocated.
void CmScoParamListAdd(uint8_t *list, uint16_t *used_bytes, uint16_t packet_types, uint32_t tx_bandwidth,
                       uint32_t rx_bandwidth, uint16_t max_latency, uint16_t voice_settings,
                       uint8_t retx_effort);

// Frees the buffers a class-260 upstream primitive carries; the record
// stays the caller's. Other classes: nothing.
void CmFreeUpstreamPrimitive(uint16_t event_class, void *primitive);

#ifdef __cplusplus
}
#endif
