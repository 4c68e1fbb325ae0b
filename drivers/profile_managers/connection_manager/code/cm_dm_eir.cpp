// Extended inquiry response of the connection manager.
#include "cm_dm_eir.h"

#include <string.h>

#include "cmn.h"
#include "scheduler.h"
#include "sdp_elem.h"

namespace {

// Keeps the service UUIDs of registered SDP records and builds the extended inquiry response from
// them, the local name and the extra data. cm_eir_take_record_uuids parses a record into a pending
// list, which cm_eir_record_registered then files under the record's handle, so they must be
// called in that order. cm_eir_record_removed takes the entry out again. cm_eir_build only reads
// this state and packs what fits.
constexpr uint16_t kServiceClassIdList = 0x0001;
// Field types for 2-, 4- and 16-byte UUIDs when some had to be left out; the type for a complete
// list is one higher.
constexpr uint8_t kEirTypeIncomplete[3] = {0x02, 0x04, 0x06};
constexpr uint8_t kUuidSizes[3] = {2, 4, 16};
constexpr uint8_t kNameShort = 0x08, kNameComplete = 0x09, kManufacturer = 0xFF;

uint16_t get_u16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

uint32_t get_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void list_reserve(CmEirState *eir, uint32_t more) {
    uint32_t need = (uint32_t)eir->uuid_list_length + more;
    if (need <= eir->uuid_list_capacity) return;
    uint32_t cap = eir->uuid_list_capacity;
    while (cap < need) cap += CM_EIR_LIST_STEP;
    auto *grown = static_cast<uint8_t *>(sched_alloc(cap));
    // The old contents must be copied before the old block is freed.
    if (eir->uuid_list_length != 0) memcpy(grown, eir->uuid_list, eir->uuid_list_length);
    pfree(eir->uuid_list);
    eir->uuid_list = grown;
    eir->uuid_list_capacity = (uint16_t)cap;
}

// Calls fn(uuid bytes, size) for every UUID of every record in the list.
template <typename Fn>
void for_each_listed(const CmEirState *eir, Fn fn) {
    uint32_t at = 0;
    // An entry is a 2-byte length, a 4-byte handle, then UUIDs each preceded by its size. The
    // length does not count itself: one 16-bit UUID gives 4 + 3 = 7, and the entry takes 9 bytes.
    while (at + 6 <= eir->uuid_list_length) {
        const uint32_t end = at + 2 + get_u16(eir->uuid_list + at);
        for (uint32_t p = at + 6; p < end && p < eir->uuid_list_length;) {
            const uint8_t n = eir->uuid_list[p];
            fn(eir->uuid_list + p + 1, n);
            p += 1u + n;
        }
        at = end;
    }
}

bool listed(const CmEirState *eir, const uint8_t *uuid, uint8_t size) {
    bool found = false;
    for_each_listed(eir, [&](const uint8_t *u, uint8_t n) {
        // Sizes must match too, so a 16-bit UUID is not recognised in its 128-bit form.
        if (n == size && memcmp(u, uuid, size) == 0) found = true;
    });
    return found;
}

void pending_add(CmEirState *eir, const uint8_t *uuid, uint8_t size) {
    auto *grown = static_cast<uint8_t *>(sched_alloc((uint32_t)eir->pending_uuids_length + 1u + size));
    if (eir->pending_uuids_length != 0) memcpy(grown, eir->pending_uuids, eir->pending_uuids_length);
    // The same size-then-bytes layout as in the main list, so registration can copy the pending
    // bytes unchanged.
    grown[eir->pending_uuids_length] = size;
    memcpy(grown + eir->pending_uuids_length + 1, uuid, size);
    pfree(eir->pending_uuids);
    eir->pending_uuids = grown;
    eir->pending_uuids_length = (uint16_t)(eir->pending_uuids_length + 1u + size);
}

void pending_clear(CmEirState *eir) {
    pfree(eir->pending_uuids);
    eir->pending_uuids = nullptr;
    eir->pending_uuids_length = 0;
}

// Collects the UUID elements of the service class list (a sequence).
void take_class_list(CmEirState *eir, const uint8_t *p, uint32_t avail) {
    SdpElem seq;
    if (!sdp_elem_read(p, avail, &seq) || seq.type != SDP_DE_SEQ) return;
    const uint8_t *q = p + seq.header;
    const uint8_t *end = q + seq.size;
    while (q < end) {
        SdpElem e;
        // An unreadable element ends the walk, but UUIDs collected before it stay pending.
        if (!sdp_elem_read(q, (uint32_t)(end - q), &e)) return;
        if (e.type == SDP_DE_UUID && (e.size == 2 || e.size == 4 || e.size == 16)) {
            const uint8_t *u = q + e.header;
            // SDP data is big-endian, so 00 00 11 01 is kept as 11 01 and compares equal to the
            // 16-bit form.
            if (e.size == 4 && u[0] == 0 && u[1] == 0) {
                pending_add(eir, u + 2, 2);  // a 32-bit UUID with a zero upper half is a 16-bit one
            } else {
                pending_add(eir, u, (uint8_t)e.size);
            }
        }
        q += e.header + e.size;
    }
}

// Appends fields to a buffer of CM_EIR_BYTES. A field that does not fit is left out whole, and a
// shorter one may still be added after it.
struct Writer {
    uint8_t *out;
    uint16_t used;
    uint16_t room() const { return (uint16_t)(CM_EIR_BYTES - used); }
    // Adds {length, type, data} when it fits.
    bool field(uint8_t type, const uint8_t *data, uint16_t n) {
        if (2u + n > room()) return false;
        // The length byte counts the type but not itself: 4 bytes of data give 5, and the field
        // takes 6 bytes.
        out[used] = (uint8_t)(n + 1);
        out[used + 1] = type;
        if (n != 0) memcpy(out + used + 2, data, n);
        used = (uint16_t)(used + 2 + n);
        return true;
    }
};

void put_uuids(const CmEirState *eir, Writer *w, uint8_t kind) {
    const uint8_t size = kUuidSizes[kind];
    uint8_t field[CM_EIR_BYTES];
    uint16_t n = 0, total = 0;
    bool complete = true;
    for_each_listed(eir, [&](const uint8_t *u, uint8_t len) {
        if (len != size) return;
        // Several records can list the same UUID, so it is sent once. The comparison runs
        // backwards because the field already holds reversed bytes.
        for (uint16_t i = 0; i < n; i += size) {
            bool same = true;
            for (uint8_t b = 0; b < size; b++) same = same && field[i + b] == u[size - 1 - b];
            if (same) return;
        }
        total++;
        // The 2 covers the field's length and type. With 10 bytes of room, four 16-bit UUIDs fit
        // (2 + 6 + 2 = 10), and a fifth marks the list incomplete.
        if (w->room() < 2u + n + size) {
            complete = false;
            return;
        }
        for (uint8_t b = 0; b < size; b++) field[n + b] = u[size - 1 - b];  // little-endian on air
        n = (uint16_t)(n + size);
    });
    if (total == 0 || n == 0) return;
    w->field((uint8_t)(kEirTypeIncomplete[kind] + (complete ? 1 : 0)), field, n);
}

}  // namespace

extern "C" void cm_eir_take_record_uuids(CmEirState *eir, const uint8_t *record, uint16_t length) {
    // Cleared first, so an unreadable or null record cannot leave an earlier record's UUIDs to be
    // registered.
    pending_clear(eir);
    if (record == nullptr) return;
    SdpElem outer;
    const uint8_t *p = record;
    const uint8_t *end = record + length;
    // A record is a sequence of attribute id / value pairs; a bare run is taken too.
    if (sdp_elem_read(p, length, &outer) && outer.type == SDP_DE_SEQ && outer.header + outer.size == length) {
        p += outer.header;
    }
    while (p < end) {
        SdpElem id, value;
        // The walk depends on strict id and value pairs; anything else in an id's place ends it.
        if (!sdp_elem_read(p, (uint32_t)(end - p), &id) || id.type != SDP_DE_UINT || id.size != 2) return;
        const uint8_t *v = p + id.header + id.size;
        if (!sdp_elem_read(v, (uint32_t)(end - v), &value)) return;
        if (sdp_get_u16(p + id.header) == kServiceClassIdList) {
            take_class_list(eir, v, (uint32_t)(end - v));
            return;
        }
        p = v + value.header + value.size;
    }
}

extern "C" uint8_t cm_eir_record_registered(CmEirState *eir, uint32_t handle) {
    if (eir->pending_uuids_length == 0) return 0;
    uint8_t fresh = 0;
    // Must run before the append, or each UUID would be found in its own entry. A record with only
    // known UUIDs is still stored, so they survive the removal of another record.
    for (uint32_t p = 0; p < eir->pending_uuids_length; p += 1u + eir->pending_uuids[p]) {
        if (!listed(eir, eir->pending_uuids + p + 1, eir->pending_uuids[p])) fresh = 1;
    }
    list_reserve(eir, 6u + eir->pending_uuids_length);
    uint8_t *at = eir->uuid_list + eir->uuid_list_length;
    const uint16_t bytes = (uint16_t)(4u + eir->pending_uuids_length);
    memcpy(at, &bytes, 2);
    memcpy(at + 2, &handle, 4);
    memcpy(at + 6, eir->pending_uuids, eir->pending_uuids_length);
    eir->uuid_list_length = (uint16_t)(eir->uuid_list_length + 2u + bytes);
    pending_clear(eir);
    // OR keeps an earlier change that has not been handled yet.
    eir->uuid_list_changed |= fresh;
    return fresh;
}

extern "C" uint8_t cm_eir_record_removed(CmEirState *eir, uint32_t handle) {
    uint32_t at = 0;
    while (at + 6 <= eir->uuid_list_length) {
        const uint32_t size = 2u + get_u16(eir->uuid_list + at);
        if (get_u32(eir->uuid_list + at + 2) == handle) {
            // Bytes behind the entry, moved down over it; memmove is needed because the ranges can
            // overlap.
            const uint32_t tail = eir->uuid_list_length - at - size;
            memmove(eir->uuid_list + at, eir->uuid_list + at + size, tail);
            eir->uuid_list_length = (uint16_t)(eir->uuid_list_length - size);
            eir->uuid_list_changed = 1;
            return 1;
        }
        at += size;
    }
    return 0;
}

extern "C" void cm_eir_set_extra(CmEirState *eir, uint8_t control, uint8_t length, const uint8_t *data) {
    // The old data goes in any case, so a zero length or null data removes the field.
    pfree(eir->extra_data);
    eir->extra_data = nullptr;
    eir->extra_length = 0;
    eir->extra_control = control;
    if (length != 0 && data != nullptr) {
        eir->extra_data = static_cast<uint8_t *>(sched_alloc(length));
        memcpy(eir->extra_data, data, length);
        eir->extra_length = length;
    }
}

extern "C" void cm_eir_set_name(CmEirState *eir, const char *name) {
    pfree(eir->local_name);
    // A private copy, which the next call frees.
    eir->local_name = name != nullptr ? cmnStrDup(name) : nullptr;
}

extern "C" uint16_t cm_eir_build(const CmEirState *eir, uint8_t out[CM_EIR_BYTES]) {
    // Bytes beyond the returned length stay zero.
    memset(out, 0, CM_EIR_BYTES);
    Writer w{out, 0};
    const bool extra = eir->extra_length != 0 && eir->extra_data != nullptr;
    // The low two bits of the control value choose the place. Going first gives the extra data
    // priority for space over UUIDs and name.
    if (extra && (eir->extra_control & 3u) == CM_EIR_EXTRA_FIRST) {
        w.field(kManufacturer, eir->extra_data, eir->extra_length);
    }
    for (uint8_t kind = 0; kind < 3; kind++) put_uuids(eir, &w, kind);
    if (eir->local_name != nullptr && eir->local_name[0] != '\0') {
        const uint16_t n = (uint16_t)cmnStrLen(eir->local_name);
        // A name that does not fit is cut to the room left after the 2-byte header: with 12 bytes
        // left, a 20-character name keeps 10.
        if (!w.field(kNameComplete, reinterpret_cast<const uint8_t *>(eir->local_name), n) && w.room() > 2) {
            w.field(kNameShort, reinterpret_cast<const uint8_t *>(eir->local_name), (uint16_t)(w.room() - 2));
        }
    }
    // A shortened name has used up the buffer, in which case this field is dropped.
    if (extra && (eir->extra_control & 3u) == CM_EIR_EXTRA_AFTER) {
        w.field(kManufacturer, eir->extra_data, eir->extra_length);
    }
    return w.used;
}

extern "C" uint8_t cm_eir_fec_required(uint16_t length) {
    if (length == 0) return 0;
    // The ranges follow the payload limits of Bluetooth ACL packets: 17, 121 and 224 bytes with
    // error correction, 27 and 183 without. Correction is chosen where it costs no extra slots, so
    // 17 bytes give 1 and 20 give 0.
    return length < 18 || (length >= 28 && length <= 121) || (length >= 184 && length <= 224);
}
