#pragma once
// Serial-port primitives (class SPP_PRIM): the requests users post to a
// serial-port manager instance (types 0 to 28) and the confirms and
// indications an instance posts back (0x8000 on), with their builders.
// Fields follow the type in order, with natural alignment. The sender
// allocates, the receiver frees; a payload or list inside a record is the
// receiver's.

#include <stdint.h>

#include "cm_prim.h"
#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPP_SERVICE_NAME_MAX 50u  // characters of an activation's name; the NUL follows
#define SPP_ENTRY_NAME_MAX 40u    // characters of a found service's name; the NUL follows
#define SPP_UUID128_BYTES 16u
#define SPP_NO_QUEUE 0xFFFFu

enum SppPrimType {
    SPP_CONNECT_REQ = 0,
    SPP_ACTIVATE_REQ = 1,
    SPP_DEACTIVATE_REQ = 2,
    SPP_DISCONNECT_REQ = 3,
    SPP_DATA_REQ = 4,
    SPP_DATA_RES = 5,
    SPP_CONTROL_REQ = 6,
    SPP_PORTNEG_RES = 7,
    SPP_SERVICE_NAME_RES = 9,
    SPP_AUDIO_REQ = 10,
    SPP_AUDIO_ACCEPT_REQ = 11,
    SPP_AUDIO_ACCEPT_CANCEL_REQ = 12,
    SPP_AUDIO_RELEASE_REQ = 13,
    SPP_CONNECT_UUID16_REQ = 14,
    SPP_CONNECT_UUID128_REQ = 15,
    SPP_MODE_CHANGE_REQ = 16,
    SPP_ACTIVATE_RECORD_REQ = 17,
    SPP_REGISTER_DATA_PATH_REQ = 18,
    SPP_DATA_PATH_STATUS_REQ = 19,
    SPP_GET_INSTANCES_REQ = 20,
    SPP_INSTANCE_REGISTER_REQ = 21,
    SPP_AUDIO_RENEGOTIATE_REQ = 22,
    SPP_AUDIO_RES = 23,
    SPP_CANCEL_CONNECT_REQ = 24,
    SPP_SECURITY_IN_REQ = 25,
    SPP_SECURITY_OUT_REQ = 26,
    SPP_REQUEST_COUNT = 27,
    SPP_RESTORE_REQ = 28,

    SPP_DEACTIVATE_CFM = 0x8000,
    SPP_DISCONNECT_IND = 0x8001,
    SPP_DATA_CFM = 0x8002,
    SPP_DATA_IND = 0x8003,
    SPP_CONNECT_IND = 0x8004,
    SPP_CONTROL_IND = 0x8005,
    SPP_PORTNEG_IND = 0x8006,
    SPP_SERVICE_NAME_IND = 0x8008,
    SPP_AUDIO_IND = 0x8009,
    SPP_AUDIO_RELEASE_IND = 0x800A,
    SPP_ACTIVATE_CFM = 0x800B,
    SPP_MODE_CHANGE_IND = 0x800C,
    SPP_STATUS_IND = 0x800D,
    SPP_REGISTER_DATA_PATH_HANDLE_CFM = 0x800E,
    SPP_DATA_PATH_STATUS_IND = 0x800F,
    SPP_GET_INSTANCES_QID_CFM = 0x8010,
    SPP_AUDIO_RENEGOTIATE_IND = 0x8011,
    SPP_AUDIO_PARAMS_IND = 0x8012,
    SPP_AUDIO_ACCEPT_IND = 0x8013,
    SPP_SECURITY_IN_CFM = 0x8014,
    SPP_SECURITY_OUT_CFM = 0x8015,
};

// Results of SPP_CONNECT_IND that the manager gives itself; other values
// are the connection manager's.
enum SppResult {
    SPP_RESULT_SUCCESS = 0,
    SPP_RESULT_ALREADY_CONNECTED = 8,
    SPP_RESULT_CANCELLED_BEFORE_START = 13,
    SPP_RESULT_ACTIVATION_FAILED = 14,
    SPP_RESULT_RECORD_NOT_REMOVED = 17,
    SPP_RESULT_NOT_POSSIBLE = 20,
    SPP_RESULT_SEARCH_FAILED = 22,
    SPP_RESULT_CANCELLED = 60,
};

// ---- requests ----

typedef struct SPP_TYPE_ONLY_T {  // 12, 13, 24, 28
    uint16_t type;
} SPP_TYPE_ONLY_T;

typedef struct SPP_CONNECT_REQ_T {  // 0; 14 and 15 begin the same way
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint8_t modem_status_role;
    uint8_t port_params_valid;
    uint8_t request_portneg;
    RfcPortParams port_params;
} SPP_CONNECT_REQ_T;

typedef struct SPP_CONNECT_UUID16_REQ_T {
    SPP_CONNECT_REQ_T connect;
    uint16_t uuid;
    uint16_t security_level;
} SPP_CONNECT_UUID16_REQ_T;

typedef struct SPP_CONNECT_UUID128_REQ_T {
    SPP_CONNECT_REQ_T connect;
    uint8_t uuid[SPP_UUID128_BYTES];
    uint16_t security_level;
} SPP_CONNECT_UUID128_REQ_T;

typedef struct SPP_ACTIVATE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t timeout;
    uint8_t modem_status_role;
    char service_name[SPP_SERVICE_NAME_MAX + 1];
} SPP_ACTIVATE_REQ_T;

typedef struct SPP_QUEUE_REQ_T {  // 2, 18, 20, 21
    uint16_t type;
    uint16_t queue;
} SPP_QUEUE_REQ_T;

typedef struct SPP_CHANNEL_REQ_T {  // 3, 5
    uint16_t type;
    uint8_t channel;
} SPP_CHANNEL_REQ_T;

typedef struct SPP_DATA_REQ_T {
    uint16_t type;
    uint8_t channel;
    uint16_t length;
    uint8_t *payload;
} SPP_DATA_REQ_T;

typedef struct SPP_CONTROL_REQ_T {
    uint16_t type;
    uint8_t channel;
    uint8_t modem_status;
    uint8_t break_signal;
} SPP_CONTROL_REQ_T;

typedef struct SPP_PORTNEG_RES_T {
    uint16_t type;
    uint8_t channel;
    RfcPortParams port_params;
} SPP_PORTNEG_RES_T;

typedef struct SPP_SERVICE_NAME_RES_T {
    uint16_t type;
    uint32_t record_handle;
    uint32_t accept;  // non-zero connects
} SPP_SERVICE_NAME_RES_T;

typedef struct SPP_AUDIO_REQ_T {
    uint16_t type;
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
    uint8_t answer_1;
    uint8_t answer_2;
} SPP_AUDIO_REQ_T;

typedef struct SPP_AUDIO_ACCEPT_REQ_T {
    uint16_t type;
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} SPP_AUDIO_ACCEPT_REQ_T;

typedef struct SPP_MODE_CHANGE_REQ_T {
    uint16_t type;
    uint8_t channel;
    uint8_t mode;  // 0 active, 2 sniff, 3 park
} SPP_MODE_CHANGE_REQ_T;

typedef struct SPP_ACTIVATE_RECORD_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t timeout;
    uint16_t channel_offset;  // of the server-channel byte in the record
    uint16_t record_length;
    uint8_t *record;
    uint16_t security_level;
    uint32_t class_of_device;
} SPP_ACTIVATE_RECORD_REQ_T;

typedef struct SPP_DATA_PATH_STATUS_REQ_T {
    uint16_t type;
    uint8_t status;
} SPP_DATA_PATH_STATUS_REQ_T;

typedef struct SPP_AUDIO_RENEGOTIATE_REQ_T {
    uint16_t type;
    uint16_t packet_types;
    uint16_t max_latency;
    uint8_t retx_effort;
} SPP_AUDIO_RENEGOTIATE_REQ_T;

typedef struct SPP_AUDIO_RES_T {
    uint16_t type;
    uint8_t channel;
    uint8_t answer_1;
    uint8_t answer_2;
} SPP_AUDIO_RES_T;

typedef struct SPP_SECURITY_REQ_T {  // 25, 26
    uint16_t type;
    uint16_t queue;
    uint16_t setting;
} SPP_SECURITY_REQ_T;

// ---- upstream ----

typedef struct SPP_DEACTIVATE_CFM_T {
    uint16_t type;
    uint16_t queue;
    uint16_t result;  // 0, or 17 when the record could not be removed
} SPP_DEACTIVATE_CFM_T;

typedef struct SPP_DISCONNECT_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    BdAddr bd_addr;
    uint8_t reason;
} SPP_DISCONNECT_IND_T;

typedef struct SPP_QUEUE_CHANNEL_T {  // 0x8002 data confirm, 0x8013 audio accept, 0x800B activate confirm
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
} SPP_QUEUE_CHANNEL_T;

typedef SPP_QUEUE_CHANNEL_T SPP_DATA_CFM_T;
typedef SPP_QUEUE_CHANNEL_T SPP_ACTIVATE_CFM_T;
typedef SPP_QUEUE_CHANNEL_T SPP_AUDIO_ACCEPT_IND_T;

typedef struct SPP_DATA_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint16_t length;
    uint8_t *payload;
} SPP_DATA_IND_T;

typedef struct SPP_CONNECT_IND_T {
    uint16_t type;
    uint8_t result;
    BdAddr bd_addr;
    uint16_t queue;
    uint8_t channel;
    uint16_t max_frame_size;
    // what the connect confirm said of the link
    uint16_t reason;
    RfcPortParams port_params;
    uint8_t layer;
    uint16_t portneg_flag;
} SPP_CONNECT_IND_T;

typedef struct SPP_CONTROL_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint8_t modem_status;
    uint8_t break_signal;
} SPP_CONTROL_IND_T;

typedef struct SPP_PORTNEG_IND_T {
    uint16_t type;
    uint8_t channel;
    uint16_t queue;
    RfcPortParams port_params;
    uint16_t request;
} SPP_PORTNEG_IND_T;

typedef struct SppServiceNameEntry {
    char name[SPP_ENTRY_NAME_MAX + 1];  // empty when the attribute could not be read
    uint32_t record_handle;
} SppServiceNameEntry;

typedef struct SPP_SERVICE_NAME_IND_T {
    uint16_t type;
    uint16_t queue;
    SppServiceNameEntry *entries;
    uint16_t count;
} SPP_SERVICE_NAME_IND_T;

typedef struct SPP_AUDIO_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint8_t result;
    CmSyncLinkDetails link;
    uint16_t sco_handle;
} SPP_AUDIO_IND_T;

typedef struct SPP_AUDIO_RELEASE_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint8_t reason;
    uint16_t sco_handle;
} SPP_AUDIO_RELEASE_IND_T;

typedef struct SPP_MODE_CHANGE_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint8_t result;  // 20: refused, mode unchanged
    uint8_t mode;
} SPP_MODE_CHANGE_IND_T;

typedef struct SPP_STATUS_IND_T {
    uint16_t type;
    BdAddr bd_addr;
    uint16_t queue;
    uint8_t channel;
    uint8_t connected;
    uint16_t max_frame_size;
} SPP_STATUS_IND_T;

typedef struct SPP_REGISTER_DATA_PATH_HANDLE_CFM_T {
    uint16_t type;
    uint16_t result;
} SPP_REGISTER_DATA_PATH_HANDLE_CFM_T;

typedef struct SPP_DATA_PATH_STATUS_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t status;  // 0 opened, 1 closed, 2 lost
} SPP_DATA_PATH_STATUS_IND_T;

typedef struct SPP_GET_INSTANCES_QID_CFM_T {
    uint16_t type;
    uint8_t count;
    uint16_t *queues;
} SPP_GET_INSTANCES_QID_CFM_T;

typedef struct SPP_AUDIO_RENEGOTIATE_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint8_t result;  // 20 when no audio link is up
    uint16_t value;
} SPP_AUDIO_RENEGOTIATE_IND_T;

typedef struct SPP_AUDIO_PARAMS_IND_T {
    uint16_t type;
    uint16_t queue;
    uint8_t channel;
    uint8_t value_8;
    uint16_t value_16;
} SPP_AUDIO_PARAMS_IND_T;

typedef struct SPP_SECURITY_CFM_T {  // 0x8014, 0x8015
    uint16_t type;
    uint8_t result;
} SPP_SECURITY_CFM_T;

// ---- builders: allocate and fill; the caller posts to the instance queue
// with class SPP_PRIM ----

// A name of more than 50 characters is cut to 50; null gives an empty one.
SPP_ACTIVATE_REQ_T *SppActivateReqBuild(uint16_t queue, uint16_t timeout, uint8_t modem_status_role,
                                        const char *name);
SPP_QUEUE_REQ_T *SppDeactivateReqBuild(uint16_t queue);
SPP_CHANNEL_REQ_T *SppDisconnectReqBuild(uint8_t channel);
SPP_DATA_REQ_T *SppDataReqBuild(uint8_t channel, uint16_t length, uint8_t *payload);
SPP_CHANNEL_REQ_T *SppDataResBuild(uint8_t channel);
SPP_CONTROL_REQ_T *SppControlReqBuild(uint8_t channel, uint8_t modem_status, uint8_t break_signal);
SPP_PORTNEG_RES_T *SppPortnegResBuild(uint8_t channel, const RfcPortParams *port_params);
SPP_SERVICE_NAME_RES_T *SppServiceNameResBuild(uint32_t accept, uint32_t record_handle);
// Without port parameters the defaults go in and "valid" is 0.
SPP_CONNECT_UUID128_REQ_T *SppConnectReqBuild(uint16_t queue, const BdAddr *addr, uint8_t request_portneg,
                                              const RfcPortParams *port_params, uint8_t modem_status_role,
                                              const uint8_t uuid[SPP_UUID128_BYTES], uint16_t security_level);
SPP_QUEUE_REQ_T *SppGetInstancesReqBuild(uint16_t reply_queue);

// Frees the buffers a class-267 record carries (payloads, records, lists);
// the record stays the caller's.
void SppFreePrimitiveBuffers(void *primitive);

#ifdef __cplusplus
}
#endif
