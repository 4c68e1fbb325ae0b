#pragma once
// Device search primitives (class SD_PRIM): the requests tasks post to
// SD_QUEUE, the upstream records the device search task posts back, their
// builders, and the device information block helpers. Heap records whose
// first field is the u16 type; buffers they carry become the receiver's.

#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SD_NAME_MAX 40u         // characters; the NUL follows
#define SD_EIR_MAX_BYTES 240u   // an extended inquiry response is never longer
#define SD_GIAC 0x9E8B33u
#define SD_LIAC 0x9E8B00u

enum SdPrimType {
    SD_SET_CACHE_SIZE_REQ = 0,
    SD_CONFIG_CLIENT_REQ = 1,
    SD_READ_REMOTE_NAME_REQ = 2,
    SD_SEARCH_REQ = 3,
    SD_CANCEL_SEARCH_REQ = 4,
    SD_START_SCAN_REQ = 5,
    SD_STOP_SCAN_REQ = 6,
    SD_GET_SERVICES_REQ = 7,
    SD_CANCEL_GET_SERVICES_REQ = 8,
    SD_READ_DEVICE_LIST_REQ = 9,
    SD_SERVICE_SEARCH_REQ = 10,
    SD_CANCEL_SERVICE_SEARCH_REQ = 11,
    SD_REGISTER_RECORD_REQ = 12,
    SD_UNREGISTER_RECORD_REQ = 13,
    SD_REQUEST_COUNT = 14,
    SD_WAKE_UP = 256,  // the task's own, to serve its save queue

    SD_READ_REMOTE_NAME_CFM = 0x8000,
    SD_SEARCH_IND = 0x8001,
    SD_CLOSE_SEARCH_IND = 0x8002,
    SD_START_SCAN_CFM = 0x8003,
    SD_STOP_SCAN_CFM = 0x8004,
    SD_GET_SERVICES_CFM = 0x8005,
    SD_CANCEL_GET_SERVICES_CFM = 0x8006,
    SD_DEVICE_LIST_IND = 0x8007,
    SD_DEVICE_LIST_CFM = 0x8008,
    SD_SERVICE_FOUND_IND = 0x8009,
    SD_SERVICE_SEARCH_CFM = 0x800A,
    SD_REGISTER_RECORD_CFM = 0x800B,
    SD_UNREGISTER_RECORD_CFM = 0x800C,
};

// Statuses.
enum {
    SD_STATUS_OK = 0,
    SD_STATUS_DURATION = 1,
    SD_STATUS_REG_GAVE_UP = 14,
    SD_STATUS_UNREG_GAVE_UP = 17,
    SD_STATUS_BUSY = 20,
    SD_STATUS_INVALID = 26,
    SD_STATUS_FAILED = 37,
    SD_STATUS_NOT_FOUND = 55,
    SD_STATUS_FINISHED = 64,
    SD_STATUS_MAX_RESULTS = 65,
    SD_STATUS_CANCELLED = 66,
    SD_STATUS_NOT_REGISTERED = 70,
};

// Search request flags.
#define SD_FLAG_USE_CONFIGURED 0x01u
#define SD_FLAG_NAME_REQUIRED 0x02u
#define SD_FLAG_REPORT_NAMELESS 0x04u
#define SD_FLAG_NO_KNOWN 0x08u
#define SD_FLAG_KEEP_REPORTED 0x10u
#define SD_FLAG_KEEP_PERIODIC 0x20u
#define SD_FLAG_REPORT_WHILE_COLLECTING 0x40u

// Result flags.
#define SD_RESULT_TRUSTED 0x01u
#define SD_RESULT_KNOWN 0x02u
#define SD_RESULT_NAME_CHANGED 0x04u
#define SD_RESULT_SCAN 0x08u

// Information block tags.
#define SD_TAG_SERVICES 3u
#define SD_TAG_NAME 9u

// ---- requests ----

typedef struct SD_QUEUE_ONLY_T {  // 4, 6, 8, 11
    uint16_t type;
    uint16_t queue;
} SD_QUEUE_ONLY_T;

typedef struct SD_SET_CACHE_SIZE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t capacity;
} SD_SET_CACHE_SIZE_REQ_T;

typedef struct SD_CONFIG_CLIENT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t flags;
    uint32_t name_timeout_ms;
    uint32_t max_results;
} SD_CONFIG_CLIENT_REQ_T;

typedef struct SD_READ_REMOTE_NAME_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
} SD_READ_REMOTE_NAME_REQ_T;

typedef struct SD_SEARCH_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t flags;
    uint32_t period_ms;
    uint32_t duration_ms;
    int8_t rssi_threshold;
    uint32_t class_value;
    uint32_t class_mask;
    uint32_t lap;
    uint32_t reserved[2];
} SD_SEARCH_REQ_T;

typedef struct SD_START_SCAN_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t pause_ms;
    uint32_t window_ms;
    uint32_t flags;
    int8_t rssi_threshold;
    uint32_t class_value;
    uint32_t class_mask;
} SD_START_SCAN_REQ_T;

typedef struct SD_GET_SERVICES_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint32_t flags;
} SD_GET_SERVICES_REQ_T;

typedef struct SD_READ_DEVICE_LIST_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t batch_bytes;
    uint32_t flags;  // bit 0 leaves out the cache, bit 1 the known devices
} SD_READ_DEVICE_LIST_REQ_T;

typedef struct SD_SERVICE_SEARCH_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    uint16_t uuid_count;
    uint16_t *uuids;
} SD_SERVICE_SEARCH_REQ_T;

typedef struct SD_REGISTER_RECORD_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t length;
    uint8_t *record;
} SD_REGISTER_RECORD_REQ_T;

typedef struct SD_UNREGISTER_RECORD_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t handle;
} SD_UNREGISTER_RECORD_REQ_T;

// ---- upstream ----

typedef struct SD_READ_REMOTE_NAME_CFM_T {
    uint16_t type;
    uint16_t status;
    BdAddr bd_addr;
    uint32_t class_of_device;
    uint32_t info_length;
    uint8_t *info;
    uint32_t result_flags;
} SD_READ_REMOTE_NAME_CFM_T;

typedef struct SD_SEARCH_IND_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t class_of_device;
    int8_t rssi;
    uint32_t info_length;
    uint8_t *info;
    uint32_t result_flags;
} SD_SEARCH_IND_T;

typedef struct SD_STATUS_IND_T {  // 0x8002, 0x8003, 0x8004, 0x800A
    uint16_t type;
    uint8_t status;
} SD_STATUS_IND_T;

typedef struct SD_GET_SERVICES_CFM_T {
    uint16_t type;
    uint8_t status;
    BdAddr bd_addr;
    uint32_t class_of_device;
    uint32_t info_length;
    uint8_t *info;
    uint32_t result_flags;
} SD_GET_SERVICES_CFM_T;

// One device of a device list (24 bytes on the 32-bit target).
typedef struct SdDeviceListEntry {
    BdAddr bd_addr;
    uint32_t class_of_device;
    uint16_t info_length;
    uint8_t *info;
    uint32_t result_flags;
} SdDeviceListEntry;
#define SD_DEVICE_LIST_ENTRY_UNIT 24u  // bytes a requester's batch size counts per entry

typedef struct SD_DEVICE_LIST_IND_T {
    uint16_t type;
    uint32_t count;
    SdDeviceListEntry *entries;
} SD_DEVICE_LIST_IND_T;

typedef struct SD_DEVICE_LIST_CFM_T {
    uint16_t type;
    uint32_t total;
    uint32_t count;
    SdDeviceListEntry *entries;  // null when none
} SD_DEVICE_LIST_CFM_T;

typedef struct SD_SERVICE_FOUND_IND_T {
    uint16_t type;
    uint32_t uuid16;
} SD_SERVICE_FOUND_IND_T;

typedef struct SD_REGISTER_RECORD_CFM_T {
    uint16_t type;
    uint32_t handle;
    uint32_t status;
} SD_REGISTER_RECORD_CFM_T;

typedef struct SD_UNREGISTER_RECORD_CFM_T {
    uint16_t type;
    uint8_t status;
    uint32_t handle;
} SD_UNREGISTER_RECORD_CFM_T;

// ---- builders: each allocates and fills the record; none posts it ----

SD_READ_REMOTE_NAME_REQ_T *sd_read_remote_name_req(uint16_t queue, const BdAddr *addr);
SD_SEARCH_REQ_T *sd_search_req(uint16_t queue, uint32_t flags, uint32_t period_ms, uint32_t duration_ms,
                               int8_t rssi_threshold, uint32_t class_value, uint32_t class_mask, uint32_t lap,
                               uint32_t reserved_a, uint32_t reserved_b);
SD_QUEUE_ONLY_T *sd_cancel_search_req(uint16_t queue);

// Frees the buffers an SD primitive carries (either direction), not the record.
void sd_free_prim_buffers(void *primitive);

// The first name (tag 9) of an information block as a NUL-terminated
// sched_alloc copy of at most SD_NAME_MAX characters; returns its length,
// or 0 and no copy when the block has none.
uint32_t sd_eir_get_name(const uint8_t *block, uint32_t length, char **name);

#ifdef __cplusplus
}
#endif
