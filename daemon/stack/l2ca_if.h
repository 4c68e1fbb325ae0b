#pragma once
// L2CAP interface task: the registry of which user queue owns which PSM and
// channel; requests go on to the core, upstream primitives back to the owner.
// Scheduler thread only.
#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define L2CA_IF_PSM_ENTRIES 32u
#define L2CA_IF_CID_ENTRIES 32u

typedef struct L2CA_IF_PSM_ENTRY_T {
    uint8_t free;
    uint16_t queue;
    uint16_t psm;
} L2CA_IF_PSM_ENTRY_T;

typedef struct L2CA_IF_CID_ENTRY_T {
    uint8_t free;
    uint8_t disc_requested;
    uint16_t cid;
    uint16_t queue;
} L2CA_IF_CID_ENTRY_T;

typedef struct L2CA_IF_REGISTRY_T {
    L2CA_IF_PSM_ENTRY_T psm[L2CA_IF_PSM_ENTRIES];
    L2CA_IF_CID_ENTRY_T cid[L2CA_IF_CID_ENTRIES];
} L2CA_IF_REGISTRY_T;

// The registry of the running task; null outside init and deinit.
L2CA_IF_REGISTRY_T *l2ca_if_registry(void);

void l2ca_if_add_psm(L2CA_IF_REGISTRY_T *r, uint16_t psm, QueueId queue);
QueueId l2ca_if_psm_queue(const L2CA_IF_REGISTRY_T *r, uint16_t psm);
QueueId l2ca_if_cid_queue(const L2CA_IF_REGISTRY_T *r, uint16_t cid);
void l2ca_if_add_cid(L2CA_IF_REGISTRY_T *r, uint16_t psm, uint16_t cid);
void l2ca_if_free_cid(L2CA_IF_REGISTRY_T *r, uint16_t cid);
void l2ca_if_set_disc_flag(L2CA_IF_REGISTRY_T *r, uint16_t cid);
uint8_t l2ca_if_get_disc_flag(const L2CA_IF_REGISTRY_T *r, uint16_t cid);
void l2ca_if_route_by_psm(L2CA_IF_REGISTRY_T *r, uint16_t psm, void *prim);
void l2ca_if_route_by_cid(L2CA_IF_REGISTRY_T *r, uint16_t cid, void *prim);
void l2ca_if_send_disconnect_cfm(L2CA_IF_REGISTRY_T *r, uint16_t cid);
// Entries in use, for the bad-input tests.
uint32_t l2ca_if_cids_in_use(const L2CA_IF_REGISTRY_T *r);

#ifdef __cplusplus
}
#endif
