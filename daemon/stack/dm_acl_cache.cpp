// ACL manager: the page-parameter cache (page scan modes and clock offset
// per device) used when paging and when asking for a remote name.
#include "dm_acl_priv.h"
#include "dm_lib.h"
#include "dm_sub.h"

namespace {

ParamCacheEntry *find(const BdAddr *addr) {
    for (ParamCacheEntry *e = acl_state.cache; e != nullptr; e = e->next) {
        if (bd_addr_eq(&e->addr, addr)) return e;
    }
    return nullptr;
}

// A new entry comes zeroed with repetition mode 2, the value send_create_connection also uses for
// a device without an entry. So an entry made only to hold a clock offset still pages with the
// usual defaults.
ParamCacheEntry *find_or_add(const BdAddr *addr) {
    ParamCacheEntry *e = find(addr);
    if (e == nullptr) {
        e = static_cast<ParamCacheEntry *>(sched_zalloc(sizeof(ParamCacheEntry)));
        e->addr = *addr;
        e->page_scan_repetition_mode = 2;
        e->next = acl_state.cache;
        acl_state.cache = e;
    }
    return e;
}

// The offset was measured from our clock only while we were master (or
// there was no link); the role flag keeps which side it counts from.
uint8_t role_flag(const BdAddr *addr) {
    AclLink *l = dm_acl_find(addr, ACL_FIND_WITH_HANDLE);
    // 1 without a link or while we are master, 0 while we are slave. The functions that store an
    // offset take the flag in the same call, because the offset's sign depends on the role at that
    // moment.
    return l == nullptr || (l->flags & ACL_FLAG_SLAVE) == 0;
}

}  // namespace

// On a miss the outputs stay untouched, so the caller's preset defaults remain in force.
extern "C" uint8_t acl_cache_lookup(const BdAddr *addr, uint8_t *repetition_mode, uint8_t *scan_mode,
                                    uint16_t *clock_offset) {
    const ParamCacheEntry *e = find(addr);
    if (e == nullptr) return 0;
    *repetition_mode = e->page_scan_repetition_mode;
    *scan_mode = e->page_scan_mode;
    // An offset taken while we were slave is negated to count from the other side. Stored 0x0010
    // with role_flag 0 becomes 0xFFF0, and the mask leaves 0x7FF0. Bit 15 has to be clear here
    // because send_create_connection uses it to mark the offset as valid.
    uint16_t offset = e->role_flag ? e->clock_offset : (uint16_t)-e->clock_offset;
    *clock_offset = offset & 0x7FFF;
    return 1;
}

extern "C" void acl_cache_write_page_mode(const BdAddr *addr, uint8_t scan_mode, uint8_t repetition_mode) {
    ParamCacheEntry *e = find_or_add(addr);
    e->page_scan_mode = scan_mode;
    e->page_scan_repetition_mode = repetition_mode;
    e->role_flag = role_flag(addr);
}

extern "C" void acl_cache_write_clock_offset(const BdAddr *addr, uint16_t clock_offset) {
    ParamCacheEntry *e = find_or_add(addr);
    e->clock_offset = clock_offset;
    e->role_flag = role_flag(addr);
}

extern "C" uint8_t acl_cache_clear(const BdAddr *addr) {
    // p points at the pointer that leads to the entry, so the head and a middle entry are unlinked
    // in the same way.
    for (ParamCacheEntry **p = &acl_state.cache; *p != nullptr; p = &(*p)->next) {
        if (bd_addr_eq(&(*p)->addr, addr)) {
            ParamCacheEntry *e = *p;
            *p = e->next;
            pfree(e);
            return 1;
        }
    }
    return 0;
}

extern "C" void acl_cache_free_all(void) {
    while (acl_state.cache != nullptr) {
        ParamCacheEntry *e = acl_state.cache;
        acl_state.cache = e->next;
        pfree(e);
    }
}

extern "C" uint32_t dm_acl_cache_count(void) {
    uint32_t n = 0;
    for (ParamCacheEntry *e = acl_state.cache; e != nullptr; e = e->next) n++;
    return n;
}

// Refreshes a known device only. Unlike the acl_cache_write functions it adds no entry, so the
// cache does not grow with each device that is reported.
extern "C" void dm_acl_cache_update(const BdAddr *addr, uint8_t repetition_mode, uint8_t scan_mode,
                                    uint16_t clock_offset) {
    ParamCacheEntry *e = find(addr);
    if (e == nullptr) return;
    e->page_scan_repetition_mode = repetition_mode;
    e->page_scan_mode = scan_mode;
    e->clock_offset = clock_offset;
    e->role_flag = role_flag(addr);
}

extern "C" void dm_acl_cache_update_clock(const BdAddr *addr, uint16_t clock_offset) {
    ParamCacheEntry *e = find(addr);
    if (e == nullptr) return;
    e->clock_offset = clock_offset;
    e->role_flag = role_flag(addr);
}
