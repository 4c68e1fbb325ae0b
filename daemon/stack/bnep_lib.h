#pragma once
// BNEP request library: builders that allocate and fill a request and return
// it (the caller posts it to BNEP_QUEUE with class BNEP_PRIM), the release of
// any BNEP primitive with the frame it carries, and the MAC-word helpers
// (cmnBdAddrToWords makes MAC words of a BdAddr).

#include <stdint.h>

#include "bnep_prim.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

BNEP_REGISTER_REQ_T *bnep_register_req(uint8_t no_user_delivery, uint8_t no_local_listeners,
                                       uint8_t no_bridging, QueueId queue, const BdAddr *local_addr);
// rem_addr: three MAC words; null or BNEP_NO_ADDRESS first for accept mode.
BNEP_CONNECT_REQ_T *bnep_connect_req(uint32_t flags, const uint16_t *rem_addr);
// frame: an MBLK_T chain of length bytes, handed over.
BNEP_DATA_REQ_T *bnep_data_req(uint16_t ether_type, uint16_t id, uint16_t length, MBLK_T *frame,
                               const uint16_t *dst_addr, const uint16_t *src_addr);
BNEP_EXTENDED_DATA_REQ_T *bnep_extended_data_req(uint16_t ether_type, uint16_t id, uint16_t length,
                                                 MBLK_T *frame, const uint16_t *dst_addr,
                                                 const uint16_t *src_addr);
BNEP_DISCONNECT_REQ_T *bnep_disconnect_req(uint16_t flags, uint16_t id);

// Frees a BNEP primitive of any type and the frame it carries.
void bnep_free_prim(void *prim);

// Six received bytes (network order) as MAC words.
void bnep_eth_addr_swap(uint16_t eth[3], const uint8_t *bytes);
uint8_t bnep_eth_eq(const uint16_t a[3], const uint16_t b[3]);
// A group (multicast or broadcast) address: bit 0 of the first byte.
uint8_t bnep_eth_is_group(const uint16_t eth[3]);

#ifdef __cplusplus
}
#endif
