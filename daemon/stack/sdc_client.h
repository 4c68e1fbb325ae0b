#pragma once
// SDP client: one search at a time on the client's L2CAP channel. The
// server task hands over the upstream primitives of that channel.

#include <stdint.h>

#include "l2cap_prim.h"
#include "sdp_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

void sdc_reset(void);
void sdc_release(void);
void sdc_request(void *prim);  // client request types; takes over their buffers
uint8_t sdc_owns_cid(uint16_t cid);
void sdc_connect_cfm(const L2CA_CONNECT_CFM_T *cfm);
void sdc_config_ind(const L2CA_CONFIG_IND_T *ind);
void sdc_config_cfm(const L2CA_CONFIG_CFM_T *cfm);
void sdc_write_cfm(const L2CA_DATAWRITE_CFM_T *cfm);
void sdc_data_ind(uint8_t *data, uint16_t length);  // takes over data
void sdc_disconnect_ind(const L2CA_DISCONNECT_IND_T *ind);
void sdc_disconnect_cfm(const L2CA_CID_RESULT_T *cfm);

#ifdef __cplusplus
}
#endif
