#pragma once
// L2CAP request library (users post to the interface task) and the
// configuration-option helpers shared by L2CAP and its users.
#include <stdint.h>

#include "l2cap_prim.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define L2CA_OPTIONS_MAX 32u  // MTU, flush timeout and QoS options

void l2ca_put_prim(void *prim);
void l2ca_register_req(uint16_t psm, QueueId queue);
void l2ca_connect_req(const BdAddr *device, uint16_t local_psm, uint16_t remote_psm);
void l2ca_connect_rsp(uint16_t cid, uint16_t identifier, uint16_t result);
void l2ca_config_req(uint16_t cid, uint16_t mask, uint16_t mtu, const L2capFlowSpec *flow_spec,
                     uint16_t flush_timeout, uint8_t continuation);
void l2ca_config_rsp(uint16_t cid, uint16_t identifier, uint16_t options_length, uint8_t *options,
                     uint16_t result, uint16_t flags);
// length 0: data is an MBLK_T chain (or null); otherwise one plain buffer.
void l2ca_datawrite_req(uint16_t cid, uint16_t length, void *data);
void l2ca_disconnect_req(uint16_t cid);
void l2ca_disconnect_rsp(uint16_t identifier, uint16_t cid);
void l2ca_enable_clt_req(uint16_t psm, QueueId queue);
void l2ca_disable_clt_req(uint16_t psm, QueueId queue);

// Options {u8 type, u8 length, value}, little-endian. Parse returns the bytes
// not understood: skipped options and a truncated tail.
uint16_t l2ca_parse_config_options(const uint8_t *options, uint16_t length, uint16_t *present,
                                   uint16_t *mtu, L2capFlowSpec *qos, uint16_t *flush_timeout);
uint16_t l2ca_build_config_options(uint8_t *buffer, uint16_t present, uint16_t mtu,
                                   const L2capFlowSpec *qos, uint16_t flush_timeout);
// 1 when the list is consumed exactly; pointers to the values found.
uint8_t l2ca_check_config_options(const uint8_t *options, uint16_t length, const uint8_t **mtu,
                                  const uint8_t **flush_timeout, const uint8_t **qos,
                                  uint8_t *unknown);
void l2ca_default_flow_spec(L2capFlowSpec *flow);

#ifdef __cplusplus
}
#endif
