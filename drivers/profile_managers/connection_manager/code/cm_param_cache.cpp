// Parameter cache of the connection manager.
#include "cm_param_cache.h"

#include <string.h>

namespace {

// Remembers clock offsets and page scan modes per device address. A store lets slot_for pick the
// entry, then stamps it from dm->cache_sequence, which holds the number the next write will get. A
// zero address marks an unused entry, so lookup and store refuse that address. A separate timer
// puts the page modes back to their defaults but leaves addresses, clock offsets and stamps alone.
bool entry_free(const CmCacheEntry &e) { return cmnBdAddrIsZero(&e.bd_addr); }

uint16_t next_sequence(CmDmVar *dm) {
    const uint16_t s = dm->cache_sequence;
    dm->cache_sequence = s == 0xFFFF ? 1 : (uint16_t)(s + 1);
    return s;
}

// How many writes ago the entry was stamped; the numbers run 1 to 0xFFFF, so
// the distance is taken over a period of 0xFFFF and survives the wrap.
uint32_t age(const CmDmVar *dm, const CmCacheEntry &e) {
    // With the next number at 2, an entry stamped 0xFFFE gives (2 + 65535 - 65534) % 65535 = 3:
    // the writes 0xFFFE, 0xFFFF and 1 came since. Adding 0xFFFF first keeps the unsigned
    // difference from going below zero.
    return ((uint32_t)dm->cache_sequence + 0xFFFFu - e.sequence) % 0xFFFFu;
}

CmCacheBlock *new_block() {
    auto *b = static_cast<CmCacheBlock *>(sched_zalloc(sizeof(CmCacheBlock)));
    b->count = CM_CACHE_ENTRIES_PER_BLOCK;
    for (CmCacheEntry &e : b->entries) e.page_scan_repetition_mode = CM_PAGE_SCAN_REP_MODE_DEFAULT;
    return b;
}

CmCacheEntry *slot_for(CmDmVar *dm, const BdAddr *addr) {
    CmCacheEntry *known = cm_param_cache_find(dm, addr);
    if (known != nullptr) return known;
    CmCacheBlock **tail = &dm->cache;
    for (CmCacheBlock *b = dm->cache; b != nullptr; b = b->next) {
        for (CmCacheEntry &e : b->entries) {
            if (entry_free(e)) return &e;
        }
        // Ends on the last block's next field, or stays on dm->cache for an empty chain, so one
        // assignment links a new block in both cases.
        tail = &b->next;
    }
    if (dm->cache_blocks < CM_CACHE_MAX_BLOCKS) {
        *tail = new_block();
        dm->cache_blocks++;
        return &(*tail)->entries[0];
    }
    // Full: the oldest entry goes (wherever the counter stands).
    CmCacheEntry *oldest = nullptr;
    for (CmCacheBlock *b = dm->cache; b != nullptr; b = b->next) {
        for (CmCacheEntry &e : b->entries) {
            if (oldest == nullptr || age(dm, e) > age(dm, *oldest)) oldest = &e;
        }
    }
    return oldest;
}

void reset_modes(uint16_t, void *) {
    if (cmData == nullptr) return;
    CmDmVar *dm = &cmData->dmVar;
    // The timer has fired, so its id is forgotten; a later stop would otherwise cancel an id that
    // is no longer pending.
    dm->inquiry_cache_timer = 0;
    uint32_t n = 0;
    for (CmCacheBlock *b = dm->cache; b != nullptr && n < CM_CACHE_MAX_BLOCKS; b = b->next, n++) {
        for (CmCacheEntry &e : b->entries) {
            e.page_scan_mode = 0;
            e.page_scan_repetition_mode = CM_PAGE_SCAN_REP_MODE_DEFAULT;
        }
    }
}

}  // namespace

extern "C" CmCacheEntry *cm_param_cache_find(CmDmVar *dm, const BdAddr *addr) {
    // Without the zero check, a zero address would match the first unused entry.
    if (addr == nullptr || cmnBdAddrIsZero(addr)) return nullptr;
    for (CmCacheBlock *b = dm->cache; b != nullptr; b = b->next) {
        for (CmCacheEntry &e : b->entries) {
            if (cmnBdAddrEq(&e.bd_addr, addr)) return &e;
        }
    }
    return nullptr;
}

extern "C" CmCacheEntry *cm_param_cache_store(CmDmVar *dm, const BdAddr *addr, uint16_t clock_offset,
                                              uint8_t page_scan_mode, uint8_t page_scan_rep_mode) {
    if (addr == nullptr || cmnBdAddrIsZero(addr)) return nullptr;
    CmCacheEntry *e = slot_for(dm, addr);
    e->sequence = next_sequence(dm);
    e->bd_addr = *addr;
    e->clock_offset = clock_offset;
    e->page_scan_mode = page_scan_mode;
    e->page_scan_repetition_mode = page_scan_rep_mode;
    return e;
}

extern "C" void cm_param_cache_store_clock(CmDmVar *dm, const BdAddr *addr, uint16_t clock_offset) {
    const CmCacheEntry *known = cm_param_cache_find(dm, addr);
    // Read before the store, which overwrites every field of the entry. An unknown address gets
    // mode 0 and the default repetition mode.
    const uint8_t mode = known != nullptr ? known->page_scan_mode : 0;
    const uint8_t rep = known != nullptr ? known->page_scan_repetition_mode : CM_PAGE_SCAN_REP_MODE_DEFAULT;
    cm_param_cache_store(dm, addr, clock_offset, mode, rep);
}

extern "C" void cm_param_cache_arm_reset(CmDmVar *dm) {
    // Stopping first leaves at most one timer pending, and each call starts the full period again.
    cm_param_cache_stop_reset(dm);
    dm->inquiry_cache_timer = sched_timer_add(CM_PARAM_CACHE_RESET_US, reset_modes, 0, nullptr);
}

extern "C" void cm_param_cache_stop_reset(CmDmVar *dm) {
    if (dm->inquiry_cache_timer != 0) sched_timer_cancel(dm->inquiry_cache_timer, nullptr, nullptr);
    dm->inquiry_cache_timer = 0;
}
