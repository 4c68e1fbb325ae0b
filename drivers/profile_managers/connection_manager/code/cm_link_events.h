#pragma once
// Link events: tasks subscribe with an event mask and options and are told
// of ACL, synchronous-link, role, mode, supervision and readiness events.
#include <stdint.h>

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CM_EVENT_READY = 0x01,
    CM_EVENT_ACL = 0x02,
    CM_EVENT_SYNC = 0x04,
    CM_EVENT_ROLE = 0x08,
    CM_EVENT_MODE = 0x10,
    CM_EVENT_SUPERV = 0x20,
    CM_EVENT_ALL = 0x3F,
};
#define CM_EVENT_OPTIONS_FAILURES 0xEFFFFFFFu  // every bit but bit 28

typedef struct CM_ACL_CONNECT_EVENT_IND_T {  // 0x806C
    uint16_t type;
    BdAddr bd_addr;
    uint8_t status;
    uint8_t peer_opened;
    uint32_t link_flags;
} CM_ACL_CONNECT_EVENT_IND_T;

typedef struct CM_ACL_DISCONNECT_EVENT_IND_T {  // 0x806D
    uint16_t type;
    BdAddr bd_addr;
    uint8_t reason;
} CM_ACL_DISCONNECT_EVENT_IND_T;

typedef struct CM_SYNC_CONNECT_EVENT_IND_T {  // 0x8069
    uint16_t type;
    BdAddr bd_addr;
    uint8_t dm_status;
    uint8_t status;
    uint16_t handle;
    uint8_t link_type;
    uint8_t tx_interval;
    uint8_t wesco;
    uint16_t rx_packet_length;
    uint16_t tx_packet_length;
    uint8_t air_mode;
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint8_t retx_effort;
    uint16_t voice_settings;
} CM_SYNC_CONNECT_EVENT_IND_T;

typedef struct CM_SYNC_DISCONNECT_EVENT_IND_T {  // 0x806A
    uint16_t type;
    BdAddr bd_addr;
    uint8_t status;
    uint16_t handle;
    uint8_t reason;
} CM_SYNC_DISCONNECT_EVENT_IND_T;

typedef struct CM_MODE_CHANGE_EVENT_IND_T {  // 0x806F
    uint16_t type;
    BdAddr bd_addr;
    uint8_t status;
    uint8_t mode;
    uint16_t interval;
} CM_MODE_CHANGE_EVENT_IND_T;

typedef struct CM_ROLE_CHANGE_EVENT_IND_T {  // 0x8070
    uint16_t type;
    BdAddr bd_addr;
    uint8_t status;
    uint8_t role;
} CM_ROLE_CHANGE_EVENT_IND_T;

typedef struct CM_LINK_SUPERV_TIMEOUT_EVENT_IND_T {  // 0x8071
    uint16_t type;
    BdAddr bd_addr;
    uint16_t timeout;
} CM_LINK_SUPERV_TIMEOUT_EVENT_IND_T;

typedef struct CM_SNIFF_SUBRATING_EVENT_IND_T {  // 0x806E
    uint16_t type;
    BdAddr bd_addr;
    uint8_t status;
    uint16_t values[4];
} CM_SNIFF_SUBRATING_EVENT_IND_T;

// Posts a copy of the record (size bytes) to every subscriber of the event
// bit whose options take the status, most recent subscriber first.
void cm_link_event_send(CmEventSubscriber *list, uint32_t bit, uint8_t status, const void *record,
                        uint32_t size);
void cm_link_event_acl_connect(CmEventSubscriber *list, const BdAddr *addr, uint8_t status,
                               uint8_t peer_opened, uint32_t link_flags);
void cm_link_event_acl_disconnect(CmEventSubscriber *list, const BdAddr *addr, uint8_t reason);
void cm_link_event_mode(CmEventSubscriber *list, const BdAddr *addr, uint8_t status, uint8_t mode,
                        uint16_t interval);
void cm_link_event_role(CmEventSubscriber *list, const BdAddr *addr, uint8_t status, uint8_t role);
void cm_link_event_superv(CmEventSubscriber *list, const BdAddr *addr, uint16_t timeout);
void cm_link_event_subrating(CmEventSubscriber *list, const BdAddr *addr, uint8_t status,
                             const uint16_t values[4]);
void cm_link_event_ready(CmEventSubscriber *list);

// What a new subscription replays besides the ACL table: synchronous links
// of the connection records (filled by their owners; may be null).
typedef void (*CmSyncReplayFn)(uint16_t queue);

// CM_SET_EVENT_MASK_REQ: creates, updates or removes the subscription,
// answers 0x8068 and replays the current situation for newly set bits.
void cm_link_event_subscribe(CmEventSubscriber **list, const CM_SET_EVENT_MASK_REQ_T *req,
                             uint8_t ready, const CmAclEntry table[CM_ACL_ENTRIES],
                             CmSyncReplayFn sync_replay);
// CM_SET_EVENT_MASK_REQ (154, direct) on the running instance.
void cm_set_event_mask_req(CmData *cm);
void cm_link_event_free(CmEventSubscriber **list);

#ifdef __cplusplus
}
#endif
