// The device search task's records: the cache of devices seen, the known
// devices of the link-key database as the security controller reports
// them, name look-ups and device lists from both.
#include <string.h>

#include "dm_lib.h"
#include "sd_core.h"
#include "sc_prim.h"

namespace {

void copy_sc_record(SdDeviceRecord *dst, const BdAddr *addr, const char *name, uint32_t cod,
                    const uint32_t services[4], uint8_t trusted) {
    memset(dst, 0, sizeof *dst);
    bd_addr_copy(&dst->addr, addr);
    sd_copy_name(dst->name, name, SD_NAME_MAX);
    dst->cod = cod;
    memcpy(dst->services, services, sizeof dst->services);
    dst->trusted = trusted;
}

// A free known-device slot, adding a page (and the clients' marks) when all are used.
SdDeviceRecord *known_free_slot(uint32_t *index) {
    uint32_t i = 0;
    // link trails the walk and ends on the last page's next field, so a new page goes at the tail
    // and existing slot indices hold.
    SdKnownPage **link = &g_sd->known;
    for (SdKnownPage *page = g_sd->known; page != nullptr; page = page->next) {
        for (uint32_t s = 0; s < SD_KNOWN_PAGE; s++, i++) {
            if (cmnBdAddrIsZero(&page->records[s].addr)) {
                *index = i;
                return &page->records[s];
            }
        }
        link = &page->next;
    }
    auto *page = static_cast<SdKnownPage *>(sched_zalloc(sizeof(SdKnownPage)));
    *link = page;
    // The clients' marks are indexed like the slots, so they grow before the new index is handed
    // out: from 10 to 20 entries for a second page.
    sd_clients_grow_known(g_sd->known_pages * SD_KNOWN_PAGE, (g_sd->known_pages + 1) * SD_KNOWN_PAGE);
    g_sd->known_pages++;
    *index = i;
    return &page->records[0];
}

void known_add_batch(const ScDeviceRecord *records, uint32_t count) {
    for (uint32_t i = 0; records != nullptr && i < count; i++) {
        const ScDeviceRecord &r = records[i];
        sd_known_add(&r.bd_addr, r.name, r.cod, r.known_services, r.trusted);
    }
}

// Gives back the tail page once all its slots are free. At most one page goes per call, and an
// empty page in the middle stays for known_free_slot to refill.
void drop_empty_pages() {
    SdKnownPage **link = &g_sd->known;
    while (*link != nullptr) {
        SdKnownPage *page = *link;
        bool used = false;
        for (const SdDeviceRecord &r : page->records) used = used || !cmnBdAddrIsZero(&r.addr);
        // Only the last page goes, so the slot indices of the others stay.
        if (!used && page->next == nullptr) {
            *link = nullptr;
            pfree(page);
            g_sd->known_pages--;
            break;
        }
        link = &page->next;
    }
}

// Makes a bonded device known. A cached record moves over whole, because it may hold the name,
// class and services, and is then sent to the security controller.
void bond_ind(const SC_BOND_CFM_T *ind) {
    uint32_t known_index = 0, slot = 0;
    SdDeviceRecord *known = sd_known_find(&ind->bd_addr, &known_index);
    if (known == nullptr) known = known_free_slot(&known_index);
    SdDeviceRecord *cached = sd_cache_find(&ind->bd_addr, &slot);
    if (cached != nullptr) {
        *known = *cached;
        known->trusted = static_cast<uint8_t>(ind->flag != 0);
        sd_send_update(known);
        // The marks move with the record from cache slot to known slot, so a client keeps what was
        // already noted for this device.
        for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
            c->known_marks[known_index] = c->cache_marks[slot];
            c->cache_marks[slot] = 0;
        }
        // A zero address frees the slot. Without this the device would sit in both tables and be
        // listed twice by sd_read_device_list.
        memset(cached, 0, sizeof *cached);
    } else {
        memset(known, 0, sizeof *known);
        bd_addr_copy(&known->addr, &ind->bd_addr);
        known->trusted = static_cast<uint8_t>(ind->flag != 0);
    }
}

// Forgets a known device. One with a name goes back to the cache without its trust, so its name
// can still be looked up; a nameless one is dropped.
void debond_cfm(const SC_RESULT_ADDR_T *cfm) {
    uint32_t index = 0;
    SdDeviceRecord *known = sd_known_find(&cfm->bd_addr, &index);
    if (known == nullptr) return;
    if (known->name[0] != '\0') {
        uint32_t slot = 0;
        // This must come before the record is cleared, as address and contents are read from it.
        // Taking a slot can push out another cached device.
        SdDeviceRecord *cached = sd_cache_take(&known->addr, &slot);
        *cached = *known;
        cached->trusted = 0;
    }
    memset(known, 0, sizeof *known);
    // Slot indices are reused, so a leftover mark would pass to the next device placed here.
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) c->known_marks[index] = 0;
    drop_empty_pages();
}

// The entry carries the info block as a separate allocation, null with length 0 for a record with
// neither name nor services.
SdDeviceListEntry *fill_entry(SdDeviceListEntry *e, const SdDeviceRecord *r, bool known) {
    bd_addr_copy(&e->bd_addr, &r->addr);
    e->class_of_device = r->cod;
    uint32_t length = 0;
    e->info = sd_info_block_build(r, &length);
    e->info_length = static_cast<uint16_t>(length);
    e->result_flags = sd_result_flags(r, known);
    return e;
}

}  // namespace

// The index runs on across pages, so slot 3 of the second page is 13; the clients' known_marks use
// the same number. Free slots are skipped, so a zero address is never found.
SdDeviceRecord *sd_known_find(const BdAddr *addr, uint32_t *index) {
    uint32_t i = 0;
    for (SdKnownPage *page = g_sd->known; page != nullptr; page = page->next) {
        for (uint32_t s = 0; s < SD_KNOWN_PAGE; s++, i++) {
            SdDeviceRecord *r = &page->records[s];
            if (!cmnBdAddrIsZero(&r->addr) && bd_addr_eq(&r->addr, addr)) {
                if (index) *index = i;
                return r;
            }
        }
    }
    return nullptr;
}

// Index 23 passes two pages and gives slot 3 of the third. Past the last page the result is null,
// but a free slot is returned like a used one.
SdDeviceRecord *sd_known_at(uint32_t index) {
    SdKnownPage *page = g_sd->known;
    for (uint32_t p = index / SD_KNOWN_PAGE; page != nullptr && p > 0; p--) page = page->next;
    return page ? &page->records[index % SD_KNOWN_PAGE] : nullptr;
}

SdDeviceRecord *sd_cache_find(const BdAddr *addr, uint32_t *slot) {
    for (uint32_t i = 0; i < g_sd->cache_capacity; i++) {
        SdDeviceRecord *r = &g_sd->cache[i];
        if (!cmnBdAddrIsZero(&r->addr) && bd_addr_eq(&r->addr, addr)) {
            if (slot) *slot = i;
            return r;
        }
    }
    return nullptr;
}

// Replacement goes round by cache_next: with 25 slots, slot 24 is followed by slot 0. Finding a
// record again does not change its turn. slot must not be null, as the path for a new address
// writes through it.
SdDeviceRecord *sd_cache_take(const BdAddr *addr, uint32_t *slot) {
    SdDeviceRecord *r = sd_cache_find(addr, slot);
    if (r != nullptr) return r;
    uint32_t i = g_sd->cache_next;
    g_sd->cache_next = (i + 1) % g_sd->cache_capacity;
    r = &g_sd->cache[i];
    memset(r, 0, sizeof *r);
    bd_addr_copy(&r->addr, addr);
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) c->cache_marks[i] = 0;
    *slot = i;
    return r;
}

void sd_clear_reported_marks() {
    for (uint32_t i = 0; i < g_sd->cache_capacity; i++) g_sd->cache[i].reported = 0;
    for (SdKnownPage *page = g_sd->known; page != nullptr; page = page->next) {
        for (SdDeviceRecord &r : page->records) r.reported = 0;
    }
}

uint32_t sd_result_flags(const SdDeviceRecord *record, bool known) {
    return (record->trusted ? SD_RESULT_TRUSTED : 0u) | (known ? SD_RESULT_KNOWN : 0u);
}

void sd_send_update(const SdDeviceRecord *r) {
    sched_post(SC_QUEUE, SC_PRIM, ScUpdateDeviceReqBuild(SD_QUEUE, &r->addr, r->name, r->cod, r->services, r->trusted));
}

void sd_known_add(const BdAddr *addr, const char *name, uint32_t cod, const uint32_t services[4],
                  uint8_t trusted) {
    uint32_t index = 0;
    SdDeviceRecord *slot = sd_known_find(addr, &index);
    if (slot == nullptr) slot = known_free_slot(&index);
    copy_sc_record(slot, addr, name, cod, services, trusted);
}

// The record arrays are separate allocations, freed here even when the list is not used; the
// primitive itself is not freed here. Bond and debond messages take effect only outside loading.
void sd_handle_sc(uint16_t type, void *primitive) {
    switch (type) {
    case SC_DEVICE_LIST_IND: {
        auto *ind = static_cast<SC_DEVICE_LIST_IND_T *>(primitive);
        if (g_sd->state == SD_ST_LOADING) known_add_batch(ind->records, ind->count);
        pfree(ind->records);
        break;
    }
    case SC_DEVICE_LIST_CFM: {
        auto *cfm = static_cast<SC_DEVICE_LIST_CFM_T *>(primitive);
        bool loading = g_sd->state == SD_ST_LOADING;
        if (loading) known_add_batch(cfm->records, cfm->count);
        pfree(cfm->records);
        // Runs after the last batch is stored, since the look-ups it serves search these records.
        if (loading) sd_loading_done();
        break;
    }
    case SC_BOND_IND:
        if (g_sd->state != SD_ST_LOADING) bond_ind(static_cast<SC_BOND_CFM_T *>(primitive));
        break;
    case SC_DEBOND_CFM:
        if (g_sd->state != SD_ST_LOADING) debond_cfm(static_cast<SC_RESULT_ADDR_T *>(primitive));
        break;
    case SC_TRUST_UPDATE_IND: {
        auto *ind = static_cast<SC_ADDR_U32_T *>(primitive);
        SdDeviceRecord *known = sd_known_find(&ind->bd_addr, nullptr);
        if (known != nullptr) known->trusted = static_cast<uint8_t>(ind->value != 0);
        break;
    }
    default:
        break;
    }
}

void sd_set_cache_size(const SD_SET_CACHE_SIZE_REQ_T *req) {
    // At least one slot is kept, because the ring position is taken modulo the capacity.
    uint32_t capacity = req->capacity ? req->capacity : 1;
    auto *cache = static_cast<SdDeviceRecord *>(sched_zalloc(capacity * sizeof(SdDeviceRecord)));
    uint32_t used = 0;
    // Used records are packed to the front in slot order. When the cache shrinks, those that no
    // longer fit are dropped.
    for (uint32_t i = 0; i < g_sd->cache_capacity && used < capacity; i++) {
        if (!cmnBdAddrIsZero(&g_sd->cache[i].addr)) cache[used++] = g_sd->cache[i];
    }
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        auto *marks = static_cast<uint8_t *>(sched_zalloc(capacity));
        memcpy(marks, c->cache_marks, capacity < g_sd->cache_capacity ? capacity : g_sd->cache_capacity);
        pfree(c->cache_marks);
        c->cache_marks = marks;
    }
    pfree(g_sd->cache);
    g_sd->cache = cache;
    g_sd->cache_capacity = capacity;
    // The next slot taken is the first free one: 10 records in 25 slots give 10, while a full
    // cache wraps to 0.
    g_sd->cache_next = used % capacity;
}

// Answers from the stored records alone, without asking the remote device. The cache is searched
// first, the known list only when that fails.
void sd_read_remote_name(const SD_READ_REMOTE_NAME_REQ_T *req) {
    auto *cfm = static_cast<SD_READ_REMOTE_NAME_CFM_T *>(sd_up(sizeof(SD_READ_REMOTE_NAME_CFM_T),
                                                               SD_READ_REMOTE_NAME_CFM));
    bd_addr_copy(&cfm->bd_addr, &req->bd_addr);
    bool known = false;
    const SdDeviceRecord *r = sd_cache_find(&req->bd_addr, nullptr);
    if (r == nullptr) {
        r = sd_known_find(&req->bd_addr, nullptr);
        known = r != nullptr;
    }
    if (r == nullptr) {
        cfm->status = SD_STATUS_NOT_FOUND;
    } else {
        cfm->class_of_device = r->cod;
        cfm->info = sd_info_block_build(r, &cfm->info_length);
        cfm->result_flags = sd_result_flags(r, known);
    }
    sd_post(req->queue, cfm);
}

// Sends full batches as indications and the rest with the confirmation. With 3 entries to a batch,
// 7 devices give two indications of 3 and a confirmation with 1; 6 devices leave the confirmation
// with count 0 and null entries.
void sd_read_device_list(const SD_READ_DEVICE_LIST_REQ_T *req) {
    uint32_t per_batch = req->batch_bytes / SD_DEVICE_LIST_ENTRY_UNIT;
    // A batch size below one entry would otherwise give an array with no room for the first
    // record.
    if (per_batch == 0) per_batch = 1;
    SdDeviceListEntry *batch = nullptr;
    uint32_t count = 0, total = 0;
    auto add = [&](const SdDeviceRecord *r, bool known) {
        if (batch == nullptr) batch = static_cast<SdDeviceListEntry *>(sched_zalloc(per_batch * sizeof *batch));
        fill_entry(&batch[count++], r, known);
        total++;
        if (count == per_batch) {
            auto *ind = static_cast<SD_DEVICE_LIST_IND_T *>(sd_up(sizeof(SD_DEVICE_LIST_IND_T), SD_DEVICE_LIST_IND));
            ind->count = count;
            ind->entries = batch;
            sd_post(req->queue, ind);
            batch = nullptr;
            count = 0;
        }
    };
    // Bit 1 leaves out the known devices, bit 0 the cached ones; with both set, only an empty
    // confirmation goes out.
    if (!(req->flags & 2u)) {
        for (SdKnownPage *page = g_sd->known; page != nullptr; page = page->next) {
            for (const SdDeviceRecord &r : page->records) {
                if (!cmnBdAddrIsZero(&r.addr)) add(&r, true);
            }
        }
    }
    if (!(req->flags & 1u)) {
        for (uint32_t i = 0; i < g_sd->cache_capacity; i++) {
            if (!cmnBdAddrIsZero(&g_sd->cache[i].addr)) add(&g_sd->cache[i], false);
        }
    }
    auto *cfm = static_cast<SD_DEVICE_LIST_CFM_T *>(sd_up(sizeof(SD_DEVICE_LIST_CFM_T), SD_DEVICE_LIST_CFM));
    cfm->total = total;
    cfm->count = count;
    cfm->entries = batch;
    sd_post(req->queue, cfm);
}

// Look-ups must not run after this, since cache_capacity keeps its value while cache is null.
void sd_free_records() {
    pfree(g_sd->cache);
    g_sd->cache = nullptr;
    while (g_sd->known != nullptr) {
        SdKnownPage *next = g_sd->known->next;
        pfree(g_sd->known);
        g_sd->known = next;
    }
    pfree(g_sd->results);
    g_sd->results = nullptr;
}
