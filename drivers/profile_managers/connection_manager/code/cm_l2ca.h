#pragma once
// The connection manager's L2CAP side: the channel records, PSM
// registration, outgoing and incoming channels with their configuration,
// data, disconnects, connectionless reception and SCO on a channel's link;
// what the task and the device-manager side call of it, and what its files
// call of each other.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rows of the CM requests and of the L2CAP upstream types (class
// L2CAP_PRIM) this side handles; the request rows also hand the policy side
// the continuation of a written link-settings request.
CmHandlerRows cmL2caRequestRows(void);
CmHandlerRows cmL2caUpRows(void);

// ---- called by the device-manager side ----

// The cached page values of an L2CAP connect are at the device manager.
void cmL2caCacheParamsWritten(CmData *cm);
// Scan enable recomputed for an L2CAP accept, its cancel or its final step;
// TRUE when this side gives the two gates back itself.
uint8_t cmL2caScanEnableDone(CmData *cm, uint8_t status);
// CM_MODE_CHANGE_INTERNAL_REQ for an L2CAP record (DM gate).
void cmL2caModeChangeInternal(CmData *cm, uint8_t index, uint8_t mode);
// The device's link left sniff or park for a waiting L2CAP record.
void cmL2caLinkActive(CmData *cm, const BdAddr *addr);
// The ACL link to the device closed with reason.
void cmL2caLinkLost(CmData *cm, const BdAddr *addr, uint8_t reason);
// The security controller's answer to a pairing repair of the connect.
void cmL2caRepairResult(CmData *cm, uint8_t repaired);

// ---- within the L2CAP side ----

#define CM_L2CA_FREE_CID 1u
#define CM_L2CA_LISTEN_CID 0u
#define CM_L2CA_NO_PSM 0xFFFFu
#define CM_L2CA_CONNECTIONLESS_CID 2u
#define CM_L2CA_CONFIG_BYTES_MAX 256u  // options gathered across continuations
#define CM_RESULT_L2CA_KEY_MISSING 49u
#define CM_RESULT_L2CA_WRITE_FAILED 29u

// Lookups over the 16 records (null when none).
CmL2caConnection *cm_l2ca_free_record(CmData *cm);
CmL2caConnection *cm_l2ca_listening(CmData *cm, uint16_t psm);
CmL2caConnection *cm_l2ca_by_cid(CmData *cm, uint16_t cid);
uint8_t cm_l2ca_index(const CmData *cm, const CmL2caConnection *r);
uint32_t cm_l2ca_listen_count(const CmData *cm, uint16_t psm);
uint32_t cm_l2ca_outgoing_count(const CmData *cm, uint16_t psm, const BdAddr *addr);
// The device's connections other than r that are connected.
uint8_t cm_l2ca_device_connected_besides(const CmData *cm, const BdAddr *addr, const CmL2caConnection *r);

// Records
void cm_l2ca_clear_record(CmData *cm, CmL2caConnection *r);
void cm_l2ca_return_to_listening(CmData *cm, CmL2caConnection *r);
void cm_l2ca_take_settings(const CmData *cm, CmL2caConnection *r);

// Early data: kept per channel, delivered after the channel's connect or
// accept, dropped with its record.
void cm_l2ca_deliver_early_data(CmData *cm, uint16_t cid);
void cm_l2ca_drop_early_data(CmData *cm, uint16_t cid);

// Security registrations
void cm_l2ca_sc_register(const CmL2caConnection *r);
void cm_l2ca_sc_unregister(uint16_t psm);

// Messages saved behind a restored one run next: the gate is held until the
// release posted here is handled.
void cm_l2ca_continue_saved(CmData *cm);

// Writes the device's link settings and continues r when they are written.
void cm_l2ca_write_link_policy(CmData *cm, CmL2caConnection *r);
void cm_l2ca_post_connectable_update(void);

// Connect side
void cm_l2ca_start_connect(CmData *cm, CmL2caConnection *r);
void cm_l2ca_configure(CmData *cm, const CmL2caConnection *r);
void cm_l2ca_config_done_one_way(CmData *cm, CmL2caConnection *r);
void cm_l2ca_fail_or_finish(CmData *cm, CmL2caConnection *r);
void cm_l2ca_report_connect(CmData *cm, CmL2caConnection *r, uint8_t result);
void cm_l2ca_finish_accept(CmData *cm, CmL2caConnection *r, uint8_t result);
void cm_l2ca_connect_failed_log(CmData *cm, CmL2caConnection *r, const char *who, int line);

// Disconnect side
void cm_l2ca_report_disconnect(CmData *cm, CmL2caConnection *r, uint8_t result);
void cm_l2ca_release_finished(CmData *cm, CmL2caConnection *r, uint8_t result, uint8_t flush_update);
void cm_l2ca_update_flush_timeout(CmData *cm, const BdAddr *addr);
void cm_l2ca_release_start(CmData *cm, CmL2caConnection *r);

// Link-settings continuation by the record's state.
void cm_l2ca_link_policy_written(CmData *cm, CmL2caConnection *r);

// Handlers of the rows
void cm_l2ca_register_req(CmData *cm);
void cm_l2ca_connect_req(CmData *cm);
void cm_l2ca_connect_accept_req(CmData *cm);
void cm_l2ca_cancel_connect_accept_req(CmData *cm);
void cm_l2ca_cancel_connect_req(CmData *cm);
void cm_l2ca_disconnect_req(CmData *cm);
void cm_l2ca_data_req(CmData *cm);
void cm_l2ca_enable_connectionless_req(CmData *cm);
void cm_l2ca_disable_connectionless_req(CmData *cm);
void cm_l2ca_register_cfm(CmData *cm);
void cm_l2ca_connect_ind(CmData *cm);
void cm_l2ca_connect_cfm(CmData *cm);
void cm_l2ca_config_ind(CmData *cm);
void cm_l2ca_config_cfm(CmData *cm);
void cm_l2ca_datawrite_cfm(CmData *cm);
void cm_l2ca_dataread_ind(CmData *cm);
void cm_l2ca_disconnect_ind(CmData *cm);
void cm_l2ca_disconnect_cfm(CmData *cm);
void cm_l2ca_timeout_ind(CmData *cm);
void cm_l2ca_clt_cfm(CmData *cm);
void cm_l2ca_sco_connect_req(CmData *cm);
void cm_l2ca_sco_renegotiate_req(CmData *cm);
void cm_l2ca_sco_disconnect_req(CmData *cm);
void cm_l2ca_sco_accept_connect_req(CmData *cm);
void cm_l2ca_sco_cancel_accept_connect_req(CmData *cm);

#ifdef __cplusplus
}
#endif
