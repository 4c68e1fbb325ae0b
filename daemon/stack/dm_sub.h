#pragma once
// What the device manager core asks of its three sub-managers: ACL links,
// security and synchronous links. Scheduler thread only.
#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- ACL manager ----
// Every ACL record reported closed with reason to the ACL user and freed;
// the parameter cache emptied.
void dm_acl_reset_all(uint8_t reason);
void dm_acl_deinit_all(void);
// 1 with the handle when the address has a connected ACL.
uint8_t dm_acl_handle_of(const BdAddr *addr, uint16_t *handle);
// 1 with the address when the handle is a known ACL; else a zero address.
uint8_t dm_acl_addr_of(uint16_t handle, BdAddr *addr);
void dm_acl_traffic(uint16_t handle);
void dm_acl_cache_fill_remote_name(void *record);
void dm_acl_cache_update(const BdAddr *addr, uint8_t repetition_mode, uint8_t scan_mode,
                         uint16_t clock_offset);
void dm_acl_cache_update_clock(const BdAddr *addr, uint16_t clock_offset);
// Link policy requests 0x0803-0x0806, 0x080B, 0x080D: 1 taken, 0 not sent.
uint8_t dm_acl_link_policy_request(void *record);
// 0x2800 and 0x3000 groups and the link power table; the caller frees.
void dm_acl_request(void *record);
// Events for the ACL manager; for 0x23 returns 1 when it took the event.
uint8_t dm_acl_event(const void *event);
void dm_acl_command_failed(uint16_t opcode, uint8_t status, const void *record);
uint8_t dm_acl_is_connecting(const BdAddr *addr);
void dm_acl_flow_control_changed(uint8_t setting);
void dm_acl_completed_packets(void *event);
void dm_acl_ready(uint16_t acl_length, uint16_t acl_packets, uint8_t first);
void dm_acl_local_features(const uint8_t features[8]);
void dm_acl_set_bt_version(uint8_t level);

// ---- security manager ----
void dm_sm_request(void *record);  // the caller frees
void dm_sm_event(const void *event);
void dm_sm_command_complete(uint16_t opcode, uint8_t status, const void *ret, const void *record);
void dm_sm_command_failed(uint16_t opcode, uint8_t status, const void *record);
// 1 when a delete-stored-key of the security manager is outstanding (taken).
uint8_t dm_sm_take_delete_key(void);
void dm_sm_deinit_all(void);
// What the ACL manager asks of the security manager: the authentication
// wanted while an outgoing link to addr is set up for a service (0 none;
// protocol and channel 0 for none in particular), whether a
// connection that failed for a missing key is tried again (1), and the
// link's coming up and going away.
uint8_t dm_sm_outgoing_auth_level(const BdAddr *addr, uint32_t protocol_id, uint32_t channel);
uint8_t dm_sm_connect_retry(const BdAddr *addr, uint8_t status);
uint8_t dm_sm_mode_changing(void);
void dm_sm_acl_up(const BdAddr *addr);
void dm_sm_acl_gone(const BdAddr *addr);
// A link record is about to be freed: its queued requests are answered as
// failed and its security data and timers go with it.
struct AclLink;
void dm_sm_link_freed(struct AclLink *link);

// ---- synchronous links ----
void dm_sync_request(void *record);  // the caller frees
void dm_sync_event(const void *event);
uint8_t dm_sync_is_sync_handle(uint16_t handle);
void dm_sync_command_failed(uint16_t opcode, uint8_t status, const void *record);
void dm_sync_reset_all(void);
// Records and registrations freed without reports.
void dm_sync_deinit_all(void);
void dm_sync_set_limit(uint8_t limit);
// The link is active and held so: the waiting synchronous set-up goes out.
void dm_sync_link_active(const BdAddr *addr);

#ifdef __cplusplus
}
#endif
