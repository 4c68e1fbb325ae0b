#pragma once
// State and helpers shared by the ACL manager's files.
#include <stdint.h>

#include "dm_acl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParamCacheEntry {
    struct ParamCacheEntry *next;
    BdAddr addr;
    uint8_t page_scan_mode;
    uint8_t page_scan_repetition_mode;
    uint16_t clock_offset;
    uint8_t role_flag;  // 1: local master (or no link) when the offset was stored
} ParamCacheEntry;

typedef struct AclState {
    AclLink *links;
    ParamCacheEntry *cache;
    QueueId user_queue;  // L2CAP's DM-upstream queue
    uint8_t ind_mode;
    uint16_t lp_default_in;
    uint16_t lp_default_out;
    TimerId time_base_timer;
    uint32_t time_wraps;
    uint32_t time_last;
    uint8_t time_started;
} AclState;

extern AclState acl_state;

// Upstream primitives: to the ACL user (freed when none is registered).
void *acl_up_alloc(uint16_t type, uint32_t size);
void acl_send_to_user(void *prim);
void acl_tell_l2cap_open(const AclLink *link, uint8_t status);
void acl_tell_cm_open(const AclLink *link, uint8_t success);

// Connection machine.
void acl_start_next(void);
void acl_send_disconnect(AclLink *link);
void acl_free_link(AclLink *link);

// Power machine.
void acl_run_mode_machine(AclLink *link);
void acl_power_reset(AclLink *link);
void acl_power_init(AclLink *link);
void acl_write_link_policy(AclLink *link, uint16_t settings);
void acl_time_base_stop(void);
// Mode Change and Role Change events (0 always: nothing is taken).
uint8_t acl_power_event(const void *event);
// Link power table request (0x7900): installs or frees the entries, answers.
void acl_power_table(DM_LINK_POWER_TABLE_REQ_T *request);
// A mode or role command refused or lost with its link.
void acl_power_command_failed(uint16_t opcode, uint8_t status, const void *record);

// Parameter cache: 1 with the values when the address has an entry.
uint8_t acl_cache_lookup(const BdAddr *addr, uint8_t *repetition_mode, uint8_t *scan_mode,
                         uint16_t *clock_offset);
void acl_cache_write_page_mode(const BdAddr *addr, uint8_t scan_mode, uint8_t repetition_mode);
void acl_cache_write_clock_offset(const BdAddr *addr, uint16_t clock_offset);
uint8_t acl_cache_clear(const BdAddr *addr);
void acl_cache_free_all(void);

#ifdef __cplusplus
}
#endif
