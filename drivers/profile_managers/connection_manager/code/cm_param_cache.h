#pragma once
// Paging parameters learnt from inquiry results and clock-offset reads: a
// chain of at most 10 blocks of 10 entries in the DM side of cmData, each
// entry stamped with a sequence number (1 to 0xFFFF, then 1 again) so the
// oldest can be found.
#include <stdint.h>

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CM_PARAM_CACHE_RESET_US 25000000u
#define CM_PAGE_SCAN_REP_MODE_DEFAULT 2u

// First entry of the address, or null.
CmCacheEntry *cm_param_cache_find(CmDmVar *dm, const BdAddr *addr);
// Writes the address's entry with a new sequence number: its own entry, else
// a free one, else a new block, else the oldest entry.
CmCacheEntry *cm_param_cache_store(CmDmVar *dm, const BdAddr *addr, uint16_t clock_offset,
                                   uint8_t page_scan_mode, uint8_t page_scan_rep_mode);
// New clock offset for the address (new sequence number); a known entry keeps
// its page modes.
void cm_param_cache_store_clock(CmDmVar *dm, const BdAddr *addr, uint16_t clock_offset);
// (Re)arms the 25 s timer after which every entry's page modes are reset.
void cm_param_cache_arm_reset(CmDmVar *dm);
void cm_param_cache_stop_reset(CmDmVar *dm);

#ifdef __cplusplus
}
#endif
