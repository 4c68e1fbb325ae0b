/*
 * Declares the entry points that the table in tasks.cpp ties to queues. A function listed here has
 * no effect until a row names it, and tasks without an init or deinit have null in that place. The
 * scheduler's first pass runs the inits in row order; after that a handler is called while its
 * queue holds a message, and is expected to take one with sched_fetch. The three functions of a
 * task share state through the instance pointer whose address they receive.
 */
#pragma once
// Init, deinit and handler functions of the daemon's 31 tasks. Each layer
// defines its own; every definition must see this header (C linkage).

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Device manager
void dm_init(void **instance);
void dm_deinit(void **instance);
void dm_handler(void **instance);
// The HCI-upstream and ACL tasks have no init, so nothing of their own has run before their first
// handler call.
void dm_hci_up_deinit(void **instance);
void dm_hci_up_handler(void **instance);
void dm_acl_deinit(void **instance);
void dm_acl_handler(void **instance);

// L2CAP
void l2cap_init(void **instance);
void l2cap_deinit(void **instance);
void l2cap_handler(void **instance);
void l2ca_if_init(void **instance);
void l2ca_if_deinit(void **instance);
void l2ca_if_handler(void **instance);
void l2cap_dm_deinit(void **instance);
void l2cap_dm_handler(void **instance);

// RFCOMM
void rfc_init(void **instance);
void rfc_deinit(void **instance);
void rfc_handler(void **instance);
void rfc_if_init(void **instance);
void rfc_if_deinit(void **instance);
void rfc_if_handler(void **instance);
// The two L2CAP-facing RFCOMM tasks have a handler alone; their rows hold null for both init and
// deinit.
void rfc_l2ca_handler(void **instance);
void rfc_l2ca_cfm_handler(void **instance);

// HCI relay
void hci_relay_init(void **instance);
void hci_relay_deinit(void **instance);
void hci_relay_handler(void **instance);

// BNEP
void bnep_init(void **instance);
void bnep_deinit(void **instance);
void bnep_handler(void **instance);

// SDP server and client
void sdp_server_deinit(void **instance);
void sdp_server_handler(void **instance);
// Runs as the init of the client task on SDC_QUEUE; the server task, registered one row earlier,
// has none.
void sdp_init(void **instance);
void sdc_deinit(void **instance);
void sdc_handler(void **instance);

// Connection manager and security controller
void cmInit(void **instance);
void cmDeinit(void **instance);
void cmHandler(void **instance);
void scInit(void **instance);
void scDeinit(void **instance);
void scHandler(void **instance);

// Device search
void sd_init(void **instance);
void sd_deinit(void **instance);
void sd_handler(void **instance);

// Profiles
void HfInit(void **instance);
void HfDeinit(void **instance);
void HfHandler(void **instance);
void PbapServerInit(void **instance);
void PbapServerDeinit(void **instance);
void PbapServerHandler(void **instance);
void PacInit(void **instance);
void PacDeinit(void **instance);
void PacHandler(void **instance);
void avInit(void **instance);
void avDeinit(void **instance);
void avHandler(void **instance);
void AvrcpInit(void **instance);
void AvrcpDeinit(void **instance);
void AvrcpHandler(void **instance);

// Applications
void ScAppInit(void **instance);
void ScAppDeinit(void **instance);
void ScAppHandler(void **instance);
void QuevHfpInit(void **instance);
void QuevHfpDeinit(void **instance);
void QuevHfpHandler(void **instance);
void QuevPbapInit(void **instance);
void QuevPbapDeinit(void **instance);
void QuevPbapHandler(void **instance);
void QuevA2dpInit(void **instance);
void QuevA2dpDeinit(void **instance);
void QuevA2dpHandler(void **instance);

// Serial port manager (four instances) and application
void SppInit(void **instance);
// Called once for each of the four rows, with a different instance address each time, so
// per-instance state belongs behind that pointer.
void SppDeinit(void **instance);
void SppHandler(void **instance);
void spp_app_init(void **instance);
void spp_app_deinit(void **instance);
void spp_app_handler(void **instance);

#ifdef __cplusplus
}
#endif
