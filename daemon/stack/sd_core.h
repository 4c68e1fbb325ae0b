#pragma once
// The device search task's records and the helpers its files share.

#include <stdint.h>

#include "cm_prim.h"
#include "cmn.h"
#include "save_queue.h"
#include "scheduler.h"
#include "sd_prim.h"

#define SD_CACHE_DEFAULT 25u
#define SD_KNOWN_PAGE 10u
#define SD_RESULTS_BLOCK 32u
#define SD_NAME_TIMEOUT_MS 5000u
#define SD_INQUIRY_RESTART_US 500000u
#define SD_MAX_DURATION_MS 2000000u
#define SD_RECORD_RETRIES 99u
#define SD_SC_BATCH_BYTES 760u
#define SD_SCAN_PAUSE_MS 30000u
#define SD_SCAN_WINDOW_MS 10000u

typedef struct SdDeviceRecord {  // 76 bytes
    BdAddr addr;                 // all zero: a free slot
    char name[SD_NAME_MAX + 1];
    uint32_t cod;
    uint32_t services[4];
    uint8_t scan_reported;
    uint8_t reported;
    uint8_t trusted;
} SdDeviceRecord;

// Results-table entry flags.
#define SD_ENTRY_SEEN 0x01u
#define SD_ENTRY_WAITING 0x04u
#define SD_ENTRY_NAME_KNOWN 0x08u
// Per-client mark of a results entry.
#define SD_MARK_REPORTED 0x02u

typedef struct SdResult {
    BdAddr addr;
    uint32_t cod;
    int8_t rssi;
    uint8_t flags;
} SdResult;

typedef struct SdKnownPage {
    struct SdKnownPage *next;
    SdDeviceRecord records[SD_KNOWN_PAGE];
} SdKnownPage;

typedef struct SdSearchClient {
    struct SdSearchClient *next;
    uint16_t queue;
    uint8_t active;
    uint32_t results;
    uint32_t maximum;
    uint32_t class_value;
    uint32_t class_mask;
    uint8_t name_required;
    uint8_t report_nameless;
    uint8_t report_known;
    uint32_t lap;
    TimerId duration_timer;
    int8_t rssi_threshold;
    uint32_t flags;
    uint32_t configured_flags;
    uint8_t *cache_marks;   // one per cache slot
    uint8_t *known_marks;   // one per known-device slot
    uint8_t *result_marks;  // one per results-table entry (blocks of 32)
} SdSearchClient;

typedef struct SdScanClient {
    struct SdScanClient *next;
    uint16_t queue;
    uint32_t pause_ms;
    uint32_t window_ms;
    uint32_t flags;
    int8_t rssi_threshold;
    uint32_t class_value;
    uint32_t class_mask;
} SdScanClient;

enum SdOperation {
    SD_OP_NONE = 0,
    SD_OP_INQUIRY = 1,
    SD_OP_NAME = 2,
    SD_OP_NAME_CANCELLING = 3,
    SD_OP_SERVICES = 4,
    SD_OP_SERVICES_CANCELLING = 5,
    SD_OP_STOPPING = 6,
    SD_OP_REGISTER = 7,
    SD_OP_UNREGISTER = 8,
    SD_OP_SERVICE_SEARCH = 9,
    SD_OP_SERVICES_NAME = 10,  // the services are known, the name is read
};

enum SdState {
    SD_ST_IDLE = 0,
    SD_ST_SEARCHING = 1,
    SD_ST_BUSY = 2,
    SD_ST_LOADING = 3,
};

typedef struct SdManager {
    uint16_t requester;
    uint8_t operation;
    uint8_t state;
    uint8_t periodic;
    uint8_t name_retried;
    BdAddr current;
    TimerId restart_timer;
    TimerId name_timer;
    TimerId periodic_timer;
    uint32_t period_ms;  // of the running periodic search
    SdDeviceRecord *cache;
    uint32_t cache_capacity;
    uint32_t cache_next;
    SdKnownPage *known;
    uint32_t known_pages;
    SdResult *results;
    uint32_t result_count;
    uint32_t result_capacity;  // a multiple of 32
    uint32_t results_taken;
    SdSearchClient *clients;
    SdScanClient *scan_clients;
    uint8_t scan_cycle;  // a scan cycle's inquiry runs
    TimerId scan_timer;  // the cycle's end, or the next cycle's start
    uint32_t name_timeout_ms;
    uint16_t *service_uuids;
    uint32_t service_uuid_count;
    uint32_t service_uuid_capacity;
    uint32_t *handles;  // registered record handles, 0 for a free slot
    uint32_t handle_capacity;
    void *pending_record;  // kept copy of the record being registered
    uint16_t pending_record_length;
    uint32_t pending_handle;
    uint32_t retries;
    SaveQueueChunk *save_queue;
    uint8_t serve_saved;
    struct CmnSdcRfcInstance *sdc;  // the shared service search
    uint32_t services_flags;        // of the running SD_GET_SERVICES_REQ
    uint32_t found_services[4];
} SdManager;

extern SdManager *g_sd;

// ---- extended inquiry response and information blocks (sd_eir.cpp) ----

typedef struct SdEirContent {
    uint32_t services[4];
    uint8_t any_service;
    uint8_t incomplete;
    uint8_t has_name;
    char name[SD_NAME_MAX + 1];
} SdEirContent;

// Walks EIR structures {length, type, data}; reads at most SD_EIR_MAX_BYTES.
void sd_eir_parse(const uint8_t *eir, uint32_t length, SdEirContent *out);
// The service bit of a UUID16, false outside the four ranges.
bool sd_service_bit(uint32_t uuid16, uint32_t *word, uint32_t *bit);
// The record's information block (sched_alloc), null with length 0 when
// it has neither name nor services.
uint8_t *sd_info_block_build(const SdDeviceRecord *record, uint32_t *length);
// Copies a name of at most SD_NAME_MAX characters from at most max bytes.
void sd_copy_name(char *dst, const char *src, uint32_t max);

// ---- records (sd_devices.cpp) ----

SdDeviceRecord *sd_known_find(const BdAddr *addr, uint32_t *index);
SdDeviceRecord *sd_known_at(uint32_t index);
SdDeviceRecord *sd_cache_find(const BdAddr *addr, uint32_t *slot);
// The slot holding addr, or the next one in turn, cleared for addr.
SdDeviceRecord *sd_cache_take(const BdAddr *addr, uint32_t *slot);
void sd_clear_reported_marks(void);
uint32_t sd_result_flags(const SdDeviceRecord *record, bool known);
void sd_send_update(const SdDeviceRecord *record);
void sd_known_add(const BdAddr *addr, const char *name, uint32_t cod, const uint32_t services[4],
                  uint8_t trusted);
void sd_handle_sc(uint16_t type, void *primitive);
void sd_set_cache_size(const SD_SET_CACHE_SIZE_REQ_T *req);
void sd_read_remote_name(const SD_READ_REMOTE_NAME_REQ_T *req);
void sd_read_device_list(const SD_READ_DEVICE_LIST_REQ_T *req);
void sd_free_records(void);

// ---- searches (sd_search.cpp) ----

SdSearchClient *sd_client_get(uint16_t queue);
// Stores a remote name (at most 40 characters) into the known device, which
// goes to the security controller, or into a cache record.
SdDeviceRecord *sd_store_name(const BdAddr *addr, const char *name, bool *known);
void sd_search_start(const SD_SEARCH_REQ_T *req);
// A general inquiry when a scan cycle runs or a client asks for one, else a limited one.
void sd_start_inquiry(void);
// With no search client and no scan cycle left, the running inquiry or name
// request is stopped and the task goes idle.
void sd_stop_searching_if_done(void);
void sd_search_join(const SD_SEARCH_REQ_T *req);
void sd_cancel_search(uint16_t queue);
void sd_inquiry_result(void *primitive);
void sd_inquiry_end(void);
void sd_name_result(void *primitive);
void sd_free_clients(void);
// Grows every client's result marks to the table's capacity.
void sd_clients_grow_results(uint32_t old_capacity, uint32_t new_capacity);
void sd_clients_grow_known(uint32_t old_slots, uint32_t new_slots);

// ---- scan clients (sd_scan.cpp) ----

void sd_start_scan(const SD_START_SCAN_REQ_T *req);
void sd_stop_scan(uint16_t queue);
void sd_scan_end_cycle(void);
bool sd_scan_passes(uint32_t cod, int8_t rssi);
void sd_scan_report(SdDeviceRecord *record, bool known, int8_t rssi, bool nameless_only);
void sd_free_scan_clients(void);

// ---- service records (sd_records.cpp) ----

void sd_register_record(SD_REGISTER_RECORD_REQ_T *req);
void sd_unregister_record(const SD_UNREGISTER_RECORD_REQ_T *req);
void sd_record_result(uint16_t type, void *primitive);
void sd_service_registered(void *primitive);

// ---- service searches (sd_services.cpp) ----

struct CmnListNode;
// The shared service search's result callback.
void sd_service_search_result(void *context, struct CmnListNode *list, const BdAddr *addr, uint16_t result,
                              uint16_t supplier, uint16_t detail);
void sd_get_services(const SD_GET_SERVICES_REQ_T *req);
void sd_service_search(const SD_SERVICE_SEARCH_REQ_T *req);
// A cancel of the requester's running operation (get services or service search).
void sd_cancel_services(uint16_t queue, uint8_t operation);
// The name read after the services; false when none is awaited.
bool sd_services_name_result(const CM_READ_REMOTE_NAME_CFM_T *cfm);

// ---- the task (sd_task.cpp) ----

// Back to idle: the save queue is served before new messages.
void sd_go_idle(void);
// The known-device list is complete: waiting look-ups are served, the rest waits.
void sd_loading_done(void);
void sd_post(uint16_t queue, void *primitive);
void *sd_up(uint32_t size, uint16_t type);
