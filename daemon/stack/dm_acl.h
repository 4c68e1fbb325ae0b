#pragma once
// ACL manager: one record per remote device with an ACL link made or being
// made, its users (connection manager, L2CAP, bonding), the page-parameter
// cache, the link power machine and the ACL manager task that serves L2CAP.
// Scheduler thread only. What the device manager core calls of it is in
// dm_sub.h.
#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- primitives between L2CAP and the ACL manager (class DM_PRIM) ----

enum DmAclPrimType {
    DM_ACL_REGISTER_REQ = 0x2001,       // L2CAP -> ACL task
    DM_ACL_READY_IND = 0x2002,          // -> ACL user
    DM_ACL_CONNECT_REQ = 0x2003,        // L2CAP -> ACL task
    DM_ACL_CONNECT_CFM = 0x2004,        // -> ACL user
    DM_ACL_INCOMING_IND = 0x2005,       // -> l2cap_incoming_acl
    DM_ACL_DISCONNECT_REQ = 0x2006,     // L2CAP -> ACL task
    DM_ACL_DISCONNECT_IND = 0x2007,     // -> ACL user
    DM_ACL_BUFFER_SIZE_IND = 0x2008,    // -> ACL user
    // 0x2009 completed packets: DM_ACL_COMPLETED_PACKETS_IND_T (dm_prim.h)
    DM_ACL_FLOW_CONTROL_IND = 0x280B,   // -> ACL user
    DM_ACL_HOST_COMPLETED_REQ = 0x0C35, // L2CAP -> ACL task, sent on unchanged
    DM_ACL_CHANGE_PACKET_TYPE_REQ = 0x040F,  // L2CAP -> ACL task, sent on unchanged

    // Answers and indications to the DM user.
    DM_WRITE_CACHED_PAGE_MODE_CFM = 0x2808,
    DM_WRITE_CACHED_CLOCK_OFFSET_CFM = 0x2809,
    DM_CLEAR_PARAM_CACHE_CFM = 0x280A,
    DM_ACL_OPEN_CFM = 0x280C,
    DM_ACL_OPENED_IND = 0x280D,
    DM_ACL_CLOSED_IND = 0x280E,
    DM_SET_ACL_IND_MODE_CFM = 0x3001,
    DM_GET_ACL_IND_MODE_REQ = 0x3002,
    DM_GET_ACL_IND_MODE_CFM = 0x3003,
    DM_ACL_OPENED_STATUS_IND = 0x3004,
    DM_ACL_CLOSED_STATUS_IND = 0x3005,
    DM_DEFAULT_LINK_POLICY_REQ = 0x2804,
    DM_LINK_POWER_TABLE_CFM = 0x7901,
};

typedef struct DM_ACL_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
} DM_ACL_REGISTER_REQ_T;

typedef struct DM_ACL_CONNECT_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint16_t packet_types;  // not used: the controller's packet types apply
    uint32_t protocol_id;   // 0: L2CAP
    uint32_t channel;       // PSM that needs the link; 0 for echo and information
} DM_ACL_CONNECT_REQ_T;

typedef struct DM_ACL_CONNECT_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
    uint16_t handle;  // 0xFFFF on failure
    BdAddr bd_addr;
    uint8_t encrypted;
} DM_ACL_CONNECT_CFM_T;

// Also the record the ACL manager hands to l2cap_incoming_acl (it stays the
// caller's) when a peer starts sending on a link L2CAP does not use yet.
typedef struct DM_ACL_INCOMING_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t handle;
    BdAddr bd_addr;
    uint8_t zero;
} DM_ACL_INCOMING_IND_T;

typedef struct DM_ACL_DISCONNECT_REQ_T {
    uint16_t type;
    uint16_t handle;
    uint8_t reason;
} DM_ACL_DISCONNECT_REQ_T;

typedef struct DM_ACL_DISCONNECT_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t zero;
    uint16_t handle;
    uint8_t reason;
} DM_ACL_DISCONNECT_IND_T;

typedef struct DM_ACL_BUFFER_SIZE_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t acl_length;
    uint16_t acl_packets;
} DM_ACL_BUFFER_SIZE_IND_T;

typedef struct DM_ACL_FLOW_CONTROL_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t host_flow;
} DM_ACL_FLOW_CONTROL_IND_T;

// Host_Number_Of_Completed_Packets as L2CAP builds it: {handle, count}
// pairs, 16 a block; the blocks go with the record.
typedef struct DM_ACL_HOST_COMPLETED_REQ_T {
    uint16_t type;
    uint8_t num_handles;
    uint16_t *pairs[4];
} DM_ACL_HOST_COMPLETED_REQ_T;
// 0x040F travels as DM_HANDLE_ADDR_U16_T {type, handle, address (unused), packet types}.

// ---- indications and answers to the DM user ----

typedef struct DM_STATUS_IND_T {  // 0x2808, 0x2809, 0x280A
    uint16_t type;
    uint16_t phandle;
    uint8_t status;
} DM_STATUS_IND_T;

typedef struct DM_ACL_OPEN_CFM_T {
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint8_t success;
} DM_ACL_OPEN_CFM_T;

typedef struct DM_ACL_OPENED_IND_T {  // 0x280D; 0x3004 adds the status
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint8_t incoming;
    uint32_t class_of_device;
    uint8_t status;
} DM_ACL_OPENED_IND_T;

typedef struct DM_ACL_CLOSED_IND_T {  // 0x280E and 0x3005
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint8_t reason;
} DM_ACL_CLOSED_IND_T;

typedef struct DM_ACL_IND_MODE_CFM_T {  // 0x3001; 0x3003 adds the mask 7
    uint16_t type;
    uint16_t phandle;
    uint32_t mode;
    uint32_t mask;
} DM_ACL_IND_MODE_CFM_T;

typedef struct DM_DEFAULT_LINK_POLICY_REQ_T {
    uint16_t type;
    uint16_t incoming;
    uint16_t outgoing;
} DM_DEFAULT_LINK_POLICY_REQ_T;

// ---- link power table ----

enum { POWER_MODE_ACTIVE = 0, POWER_MODE_SNIFF = 1, POWER_MODE_PASSIVE = 255 };

typedef struct PowerTableEntry {
    uint8_t mode;
    uint16_t min_interval;
    uint16_t max_interval;
    uint16_t attempt;
    uint16_t timeout;
    uint16_t duration;  // seconds; 0: for ever (the last entry must be 0)
} PowerTableEntry;

typedef struct DM_LINK_POWER_TABLE_REQ_T {  // 0x7900; the entries go with it
    uint16_t type;
    BdAddr bd_addr;
    uint16_t count;
    PowerTableEntry *entries;
} DM_LINK_POWER_TABLE_REQ_T;

typedef struct DM_LINK_POWER_TABLE_CFM_T {
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint8_t result;  // 0 installed, 1 bad mode, 2 no link, 3 last duration not 0, 4 no table
} DM_LINK_POWER_TABLE_CFM_T;

// ---- the link record ----

enum {
    ACL_USER_CM = 0x01,
    ACL_USER_L2CAP = 0x02,
    ACL_USER_BONDING = 0x04,
};

enum {
    ACL_FLAG_SLAVE = 0x0001,
    ACL_FLAG_INCOMING = 0x0002,
    ACL_FLAG_PEER_SNIFF = 0x0004,
    ACL_FLAG_SSP_KNOWN = 0x0008,
    ACL_FLAG_PEER_SSP = 0x0010,
    ACL_FLAG_ENCRYPTED = 0x0020,
    ACL_FLAG_MODE_CMD = 0x0040,
    ACL_FLAG_SYNC_WAITING = 0x0080,
    ACL_FLAG_REFUSE_KEY = 0x0100,
    ACL_FLAG_KEY_REFRESH = 0x0200,
    ACL_FLAG_PEER_PAIRING = 0x0400,
};

// Connection states: the low 5 bits are the phase.
enum {
    ACL_ST_WAITING = 0x00,
    ACL_ST_WAITING_AUTH = 0x40,
    ACL_ST_PAGING = 0x82,
    ACL_ST_AUTH_ON_SENT = 0xC1,
    ACL_ST_AUTH_ON_CANCELLED = 0x81,
    ACL_ST_PAGING_AUTH = 0xC2,
    ACL_ST_CONNECTED = 0x03,
    ACL_ST_SETUP_21 = 0x23,
    ACL_ST_AUTH_OFF_AFTER = 0xE3,
    ACL_ST_RECONNECT_AUTH = 0x43,
    ACL_ST_DISCONNECTING = 0x84,
    ACL_ST_DISCONNECTING_AUTH = 0xC4,
    ACL_ST_AUTH_OFF_FAILED = 0xC5,
    ACL_ST_AUTH_OFF_RETRY = 0xC6,
};
#define ACL_PHASE(state) ((state) & 0x1F)
#define ACL_STEP_RUNNING 0x80u  // a page or authentication-enable step

enum { ACL_POWER_USERS = 0, ACL_POWER_TABLE = 254, ACL_POWER_RELEASING = 255 };
enum { ACL_MODE_ACTIVE = 0, ACL_MODE_HOLD = 1, ACL_MODE_SNIFF = 2, ACL_MODE_PARK = 3 };

#define ACL_NO_HANDLE 0xFFFFu
#define ACL_KEY_NONE 254u
#define ACL_MODE_RETRIES 3u

typedef struct AclLink {
    struct AclLink *next;  // newest first
    uint16_t handle;
    uint16_t packet_types;
    BdAddr addr;
    uint32_t class_of_device;
    uint8_t state;
    uint8_t users;
    uint16_t flags;
    uint8_t key_type;
    uint8_t offered_key_type;
    uint8_t sec_state;
    void *sec_requests;
    void *io_cap;
    uint16_t lp_wanted;
    uint16_t lp_current;
    uint8_t mode;
    TimerId guard_timer;
    uint8_t power_ctl;
    uint8_t power_ctl_prev;
    uint32_t step_start;
    uint8_t detach_reason;
    TimerId step_timer;
    PowerTableEntry *power_table;
    uint16_t power_table_count;
    void *pending_cmd;  // a role switch waiting for active mode
    uint8_t mode_retries;
    uint16_t sniff_params[4];  // max interval, min interval, attempt, timeout
} AclLink;

// Masks of dm_acl_find.
enum {
    ACL_FIND_NO_HANDLE = 0x01,
    ACL_FIND_WITH_HANDLE = 0x02,
    ACL_FIND_CONNECTED = 0x04,
    ACL_FIND_ANY = 0x03,
};

AclLink *dm_acl_links(void);
AclLink *dm_acl_find(const BdAddr *addr, uint8_t mask);
AclLink *dm_acl_find_handle(uint16_t handle);
uint16_t dm_acl_handle_of_addr(const BdAddr *addr);  // 0xFFFF none
// A user needs the link; auth_level is the authentication the security
// manager wants during set-up (0 none). Returns the record.
AclLink *dm_acl_user_request(const BdAddr *addr, uint8_t user, uint8_t auth_level);
// A user leaves; the link is released with reason when none is left.
void dm_acl_user_release(AclLink *link, uint8_t user, uint8_t reason);
// All users leave (forced detach).
void dm_acl_detach_all(AclLink *link, uint8_t reason);
// Write Authentication Enable answered with the value it wrote.
void dm_acl_auth_enable_written(uint8_t status, uint8_t value);
// The synchronous manager needs the link active for its set-up, and lets
// its mode change again when done.
void dm_acl_sync_wants_active(const BdAddr *addr);
void dm_acl_sync_done(const BdAddr *addr);
// 1 when the ACL indication mode has all bits of mask.
uint8_t dm_acl_ind_mode_has(uint32_t mask);
// 100 ms ticks of the time base.
uint32_t dm_acl_now_ticks(void);
// Records, cache entries and armed timers of the ACL manager (leak checks).
uint32_t dm_acl_record_count(void);
uint32_t dm_acl_cache_count(void);
uint32_t dm_acl_timer_count(void);

// ACL manager task (DM_ACL_QUEUE): dm_acl_handler, dm_acl_deinit (tasks.h).

// ---- L2CAP's entry points that the device manager calls (L2CAP defines them) ----
// Every reassembled ACL frame (HCI_ACL_FRAME_T); L2CAP frees the record.
void l2cap_receive_acl(void *record);
// A peer started sending on a link L2CAP does not use; the record stays the caller's.
void l2cap_incoming_acl(const DM_ACL_INCOMING_IND_T *record);

#ifdef __cplusplus
}
#endif
