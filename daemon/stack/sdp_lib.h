#pragma once
// SDP request library: builders posting to the SDP client queue, the
// release of any SDP primitive with what it carries, and UUID reduction.

#include <stdint.h>

#include "scheduler.h"
#include "sdp_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sdc_service_search_req(QueueId queue, const BdAddr *address, uint16_t length,
                                uint8_t *pattern, uint16_t max_records);
uint32_t sdc_service_attribute_req(QueueId queue, const BdAddr *address, uint32_t handle,
                                   uint16_t length, uint8_t *list, uint16_t max_bytes);
uint32_t sdc_open_search_req(QueueId queue, const BdAddr *address);
uint32_t sdc_close_search_req(QueueId queue);
uint32_t sdc_config_req(uint16_t mtu);
uint32_t sds_register_req(QueueId queue, uint8_t *record, uint16_t length);
uint32_t sds_unregister_req(QueueId queue, uint32_t handle);
uint32_t sds_config_req(uint16_t mtu);

// Frees an SDP primitive of any type and the buffers it carries.
void sdp_free_prim(void *prim);

// A big-endian UUID of 2, 4 or 16 bytes as 16 bits; 0 when it has no 16-bit form.
uint16_t sdp_uuid_to_uuid16(const uint8_t *bytes, uint8_t size);

#ifdef __cplusplus
}
#endif
