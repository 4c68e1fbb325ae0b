#pragma once
// Device-manager side, link events and BNEP handlers of the connection
// manager: what the task, the start-up chain and the link requests call, and
// what the handler files of this side call of each other.

#include "cm_data.h"
#include "dm_acl.h"

#ifdef __cplusplus
#include <functional>
// Takes the first saved CM request that matches out of a save queue and
// frees it; the other messages keep their order. true when one was removed.
bool cm_save_queue_remove(SaveQueueChunk **queue, const std::function<bool(const void *)> &matches);

extern "C" {
#endif

// Allocates the extended-inquiry-response state (controllers of HCI
// version 4 on, during start-up).
void cmEirPrepare(CmData *cm);
// Writes the extended inquiry response again (after the local name or the
// registered records changed); nothing without EIR state.
void cmEirRefresh(CmData *cm);
// Tells the ready-event subscribers (CM_READY_EVENT_IND).
void cmSendReadyEvent(CmData *cm);
// Starts an inquiry that waited for start-up or for a cancel to finish.
void cmInquiryRestartIfPending(CmData *cm);
// The answer to an inquiry-access-code write the CM made for itself.
void cmIacRevertHandler(CmData *cm);
// Goes on with the event-filter request once the filter table exists.
void cmEventFilterContinue(CmData *cm);

// Service-record hooks of the registration handlers: the UUIDs of a record
// being registered, its registration, its removal.
void cmEirServiceRecord(CmData *cm, const uint8_t *record, uint16_t length);
void cmEirServiceRegistered(CmData *cm, uint32_t handle);
void cmEirServiceUnregistered(CmData *cm, uint32_t handle);

// ---- within this side ----

// Owner codes of the DM-side operation and its secondary codes.
enum {
    CM_OWNER_RFCOMM = 0,
    CM_OWNER_L2CAP = 1,
    CM_OWNER_BNEP = 2,
    CM_OWNER_APP = 3,
    CM_OWNER_SEARCH = 4,
    CM_OWNER_SECURITY = 6,
    CM_OWNER_KEEP = 255,
};
enum { CM_OP_REMOTE_NAME = 1, CM_OP_LEGACY_BOND = 13, CM_OP_SSP_BOND = 64 };
enum CmIacStage { CM_IAC_STAGE_NONE = 0, CM_IAC_STAGE_COUNT, CM_IAC_STAGE_WRITE, CM_IAC_STAGE_COD };
enum CmDutStage { CM_DUT_STAGE_NONE = 0, CM_DUT_STAGE_FILTER, CM_DUT_STAGE_SCAN, CM_DUT_STAGE_ENABLE };
enum { CM_KIND_RFCOMM = 0, CM_KIND_L2CAP = 1, CM_KIND_BNEP = 2, CM_KIND_SEARCH = 4, CM_KIND_DEVICE = 5 };
enum { CM_BNEP_OP_CONNECT = 1, CM_BNEP_OP_ACCEPT = 2 };
enum { CM_MODE_ACTIVE = 0, CM_MODE_SNIFF = 2, CM_MODE_PARK = 3 };
#define CM_BNEP_FREE_ID 1u
#define CM_BNEP_ACCEPT_ID 0u

#define CM_COD_WRITTEN 0x240420u
#define CM_IAC_LIAC 0x9E8B00u
#define CM_IAC_LAST 0x9E8B3Fu
#define CM_IAC_REVERT_US 60000000u
#define CM_IAC_RETRY_US 1000000u
#define CM_IAC_RETRIES 10u
#define CM_SCAN_RETRIES 10u
#define CM_RECONNECT_US 1000000u
#define CM_SSP_REPAIR_US 300000u
#define CM_LIMITED_DISCOVERABLE 0x2000u
#define CM_INQUIRY_LENGTH 48u

// Logs an answer that belongs to no request in progress; the caller drops it.
void cm_dm_drop_unasked(const char *who, uint16_t type);
// The type of the request that holds the DM gate (0xFFFF none).
uint16_t cm_dm_gate_holder(const CmData *cm);

// ACL table
CmAclEntry *cm_acl_find(CmData *cm, const BdAddr *addr);
uint8_t cm_acl_count(const CmData *cm);
// 0x280D and 0x3004 with success; 0 when refused (every entry holds another link).
uint8_t cm_dm_acl_opened(CmData *cm, const DM_ACL_OPENED_IND_T *ind);
void cm_dm_acl_closed(CmData *cm, const DM_ACL_CLOSED_IND_T *ind);
// Link policy of a device in its usual form; owner 255 keeps the operation's owner.
void cm_write_link_policy(CmData *cm, const BdAddr *addr, uint8_t owner);

// DM-side operation with cached parameters; 0 when the cache does not know
// the address (nothing sent).
uint8_t cm_dm_op_start(CmData *cm, const BdAddr *addr, uint8_t owner, uint8_t code);
// After an operation: the DM's cache of the device is refreshed or cleared.
void cm_dm_cache_refresh(CmData *cm, const BdAddr *addr);
// An ACL open towards the address of a name request at the DM failed.
void cm_dm_remote_name_link_failed(CmData *cm, const BdAddr *addr);

// Inquiry
void cm_inquiry_start(CmData *cm);

// Scan enable, connectability, class of device
void cm_scan_enable_run(CmData *cm, uint8_t owner);

// Link modes
void cm_post_mode_change_internal(uint8_t mode, uint8_t kind, uint8_t index);
// A connection of the device went: when the link's mode is no longer the
// one its remaining connections want, the change is asked for.
void cm_mode_reevaluate(CmData *cm, const BdAddr *addr);
// 0x080F after the ACL entry took the new mode.
void cm_dm_mode_changed(CmData *cm, const BdAddr *addr, uint8_t status, uint8_t mode, uint16_t interval);

// Device-under-test answer and its end.
void cm_dut_answer(CmData *cm, uint8_t result, uint8_t step);

// BNEP
void cm_bnep_free_record(CmData *cm, CmBnepConnection *r);
void cm_bnep_send_connect_ind(CmData *cm, uint16_t id, uint8_t result, const BdAddr *addr);
void cm_bnep_cache_params_written(CmData *cm);
void cm_bnep_scan_enable_done(CmData *cm, uint8_t status);
void cm_bnep_link_ready(CmData *cm, CmBnepConnection *r);
// The security controller's answer to the pairing repair of the connect:
// the connect is asked of the BNEP task again, or fails for the missing key.
void cm_bnep_repair_result(CmData *cm, uint8_t repaired);
void cm_bnep_link_lost(CmData *cm, const BdAddr *addr, uint8_t reason);

// SSP-repair timer
void cm_ssp_repair_start(CmData *cm, const BdAddr *addr);
void cm_ssp_repair_stop(CmData *cm);
uint8_t cm_ssp_repair_due(const CmData *cm);
void cm_ssp_repair_clear(CmData *cm);

// Posts a request to the CM's own queue.
void cm_post_self(void *request);

// ---- handlers of the request and DM upstream rows ----
void cm_read_remote_name_req(CmData *cm);
void cm_cancel_read_remote_name_req(CmData *cm);
void cm_cache_params_internal_req(CmData *cm);
void cm_cache_refresh_internal_req(CmData *cm);
void cm_inquiry_req(CmData *cm);
void cm_cancel_inquiry_req(CmData *cm);
void cm_write_scan_enable_req(CmData *cm);
void cm_connectable_req(CmData *cm);
void cm_connectable_update_req(CmData *cm);
void cm_write_cod_req(CmData *cm);
void cm_write_iac_req(CmData *cm);
void cm_register_acl_ind_req(CmData *cm);
void cm_acl_detach_req(CmData *cm);
void cm_mode_change_req(CmData *cm);
void cm_mode_change_internal_req(CmData *cm);

// Row lists of the handler files, gathered by cmDmSideDmUpRows and
// cmDmSideRequestRows.
extern const CmHandlerRow cm_inquiry_dm_rows[];
extern const uint32_t cm_inquiry_dm_row_count;
extern const CmHandlerRow cm_cache_params_dm_rows[];
extern const uint32_t cm_cache_params_dm_row_count;
extern const CmHandlerRow cm_connectable_dm_rows[];
extern const uint32_t cm_connectable_dm_row_count;
extern const CmHandlerRow cm_requests_dm_rows[];
extern const uint32_t cm_requests_dm_row_count;
extern const CmHandlerRow cm_requests_rows[];
extern const uint32_t cm_requests_row_count;
extern const CmHandlerRow cm_bnep_connect_rows[];
extern const uint32_t cm_bnep_connect_row_count;
extern const CmHandlerRow cm_bnep_disconnect_rows[];
extern const uint32_t cm_bnep_disconnect_row_count;
void cm_bnep_connect_cfm(CmData *cm);
void cm_bnep_connect_ind(CmData *cm);

#ifdef __cplusplus
}
#endif
