#pragma once
// Service search and service records of the connection manager: the search
// cache and what the other handler families ask of it.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Remote RFCOMM channel of a record found by an earlier search of queue for
// the device: the first stored result with that handle; 255 when none.
uint8_t cmSdcCachedChannel(const CmData *cm, uint16_t queue, const BdAddr *addr, uint32_t handle);
// Frees an entry of the cache with its lists and result sets.
void cmSdcRemoveEntry(CmData *cm, CmSdcSearchEntry *entry);
// The ACL link of the device closed: no entry holds it any more.
void cmSdcAclClosed(CmData *cm, const BdAddr *addr);
// The device manager answered the ACL open of a closing channel search;
// false when no close waits for that device.
bool cmSdcKeepAclDone(CmData *cm, const BdAddr *addr, uint8_t success);
// The link of a search being prepared is ready: the SDP connection opens.
void cmSdcLinkReady(CmData *cm);
// Class SDP_PRIM messages on the CM queue.
void cmSdpUpstreamHandler(CmData *cm);
// Frees the cache and the late registration answers.
void cmSdcDeinit(CmData *cm);

// SDP client result to the CM result of the confirms (0 stays 0).
uint8_t cmSdcResultFromSdp(uint16_t sdp_result);

// ---- within the search and record handlers ----
void cm_sds_register_cfm(CmData *cm);
void cm_sds_unregister_cfm(CmData *cm);
extern const CmHandlerRow cm_sds_rows[];
extern const uint32_t cm_sds_row_count;

#ifdef __cplusplus
}
#endif
