// SDP client.
#include "sdc_client.h"

#include "scheduler.h"
#include "sdp_lib.h"

extern "C" void sdc_reset(void) {}
extern "C" void sdc_release(void) {}
extern "C" void sdc_request(void *prim) { sdp_free_prim(prim); }
extern "C" uint8_t sdc_owns_cid(uint16_t) { return 0; }
extern "C" void sdc_connect_cfm(const L2CA_CONNECT_CFM_T *) {}
extern "C" void sdc_config_ind(const L2CA_CONFIG_IND_T *) {}
extern "C" void sdc_config_cfm(const L2CA_CONFIG_CFM_T *) {}
extern "C" void sdc_write_cfm(const L2CA_DATAWRITE_CFM_T *) {}
extern "C" void sdc_data_ind(uint8_t *data, uint16_t) { pfree(data); }
extern "C" void sdc_disconnect_ind(const L2CA_DISCONNECT_IND_T *) {}
extern "C" void sdc_disconnect_cfm(const L2CA_CID_RESULT_T *) {}
