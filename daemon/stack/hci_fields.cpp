// Format-driven conversion between packed HCI parameters and aligned records.
#include "hci_fields.h"

#include <string.h>

namespace {

using hci_fields::Field;
using hci_fields::align_up;
using hci_fields::next_field;

// Converts HCI parameters between packed little-endian bytes and aligned records by walking a
// format string one field at a time with next_field. The walkers keep a record offset, aligned
// before each field that has room in the record, and the two converters also keep a packed
// position. They must all apply the same alignment rule, or a field written by one would be read
// from the wrong place by another. The start offset leaves room for a header that the format does
// not describe.
uint32_t get_le(const uint8_t *src, uint32_t src_len, uint32_t pos, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) {
        uint32_t b = pos + i < src_len ? src[pos + i] : 0;
        v |= b << (8 * i);
    }
    return v;
}

// Bits above the requested width are lost: 0x5A020C written as 3 bytes gives 0C 02 5A.
void put_le(uint8_t *dst, uint32_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) {
        dst[i] = (uint8_t)(v >> (8 * i));
    }
}

// Reads in host byte order, unlike get_le. memcpy avoids typed access through a byte pointer.
// Sizes other than 1 and 2 read four bytes, so arrays, addresses and pointers must not come
// through here.
uint32_t rec_get(const uint8_t *rec, uint32_t size) {
    switch (size) {
    case 1: return rec[0];
    case 2: { uint16_t v; memcpy(&v, rec, 2); return v; }
    default: { uint32_t v; memcpy(&v, rec, 4); return v; }
    }
}

void rec_put(uint8_t *rec, uint32_t size, uint32_t v) {
    switch (size) {
    case 1: rec[0] = (uint8_t)v; break;
    case 2: { uint16_t x = (uint16_t)v; memcpy(rec, &x, 2); break; }
    default: memcpy(rec, &v, 4); break;
    }
}

}  // namespace

// The result is an end offset, not a size, and has no trailing padding. "bwb" from offset 2 puts
// its fields at 2, 4 and 6 and returns 7, though a matching struct may take 8 bytes.
extern "C" uint32_t hci_fields_record_end(const char *format, uint32_t start) {
    uint32_t off = start;
    Field f;
    for (const char *p = format; next_field(&p, &f);) {
        if (f.rec_size == 0) {
            continue;
        }
        off = align_up(off, f.align) + f.rec_size;
    }
    return off;
}

// Fields that live only in the record add nothing: "bwAbb" gives 1 + 2 + 6 + 1 + 1 = 11.
extern "C" uint32_t hci_fields_packed_size(const char *format) {
    uint32_t n = 0;
    Field f;
    for (const char *p = format; next_field(&p, &f);) {
        n += f.packed;
    }
    return n;
}

// With "bwb", start 2 and source 00 2A 00 13, byte 2 gets 0, the u16 at 4 gets 0x002A, byte 6 gets
// 0x13 and the result is 4. The position advances by the format even past the end of a short
// source, so the result can exceed src_len. Padding bytes are not written.
extern "C" uint32_t hci_fields_unpack(const char *format, const uint8_t *src, uint32_t src_len,
                                      uint8_t *record, uint32_t start) {
    uint32_t off = start;
    uint32_t pos = 0;
    Field f;
    for (const char *p = format; next_field(&p, &f);) {
        if (f.rec_size != 0) {
            off = align_up(off, f.align);
        }
        uint8_t *r = record + off;
        switch (f.kind) {
        case 'b': case 'w': case 't': case 'l':
            rec_put(r, f.rec_size, get_le(src, src_len, pos, f.packed));
            break;
        // The address travels lowest part first: bytes 56 34 12 9A CD AB become lap 0x123456, uap
        // 0x9A and nap 0xABCD.
        case 'A': {
            BdAddr a;
            a.lap = get_le(src, src_len, pos, 3);
            a.uap = (uint8_t)get_le(src, src_len, pos + 3, 1);
            a.nap = (uint16_t)get_le(src, src_len, pos + 4, 2);
            memcpy(r, &a, sizeof a);
            break;
        }
        case 'a': memset(r, 0, sizeof(BdAddr)); break;
        case 'n': r[0] = 0; break;
        case 'P': memset(r, 0, sizeof(void *)); break;
        case 'y':
            for (uint32_t i = 0; i < f.count; i++) {
                r[i] = (uint8_t)get_le(src, src_len, pos + i, 1);
            }
            break;
        default: break;
        }
        off += f.rec_size;
        pos += f.packed;
    }
    return pos;
}

// The record must have been laid out from the same format and start. dst is not bounds-checked, so
// the caller sizes it beforehand.
extern "C" uint32_t hci_fields_pack(const char *format, const uint8_t *record, uint32_t start,
                                    uint8_t *dst) {
    uint32_t off = start;
    uint32_t pos = 0;
    Field f;
    for (const char *p = format; next_field(&p, &f);) {
        if (f.rec_size != 0) {
            off = align_up(off, f.align);
        }
        const uint8_t *r = record + off;
        switch (f.kind) {
        case 'b': case 'w': case 't': case 'l':
            put_le(dst + pos, rec_get(r, f.rec_size), f.packed);
            break;
        case 'A': {
            BdAddr a;
            memcpy(&a, r, sizeof a);
            put_le(dst + pos, a.lap, 3);
            dst[pos + 3] = a.uap;
            put_le(dst + pos + 4, a.nap, 2);
            break;
        }
        case 'x': dst[pos] = 0; break;
        case 'y': memcpy(dst + pos, r, f.count); break;
        case 'z': memset(dst + pos, 0, f.count); break;
        // Record-only fields end up here: they write no bytes, but their size still moves the
        // record offset below.
        default: break;
        }
        off += f.rec_size;
        pos += f.packed;
    }
    return pos;
}

extern "C" uint32_t hci_fields_read(const char *format, const uint8_t *record, uint32_t start,
                                    HciFieldValue *values, uint32_t max) {
    uint32_t off = start;
    uint32_t n = 0;
    Field f;
    for (const char *p = format; next_field(&p, &f);) {
        if (f.rec_size == 0) {
            continue;
        }
        off = align_up(off, f.align);
        // Fields beyond max are skipped, so the result is the number stored, not the number in the
        // format.
        if (n < max) {
            HciFieldValue v = {};
            v.kind = f.kind;
            const uint8_t *r = record + off;
            switch (f.kind) {
            case 'A': case 'a': memcpy(&v.addr, r, sizeof v.addr); break;
            // Points into the record, so the value is valid only as long as the record is.
            case 'y': v.bytes = r; v.count = f.count; break;
            // Hands out the pointer stored in the slot, not the slot's address, and leaves count
            // at 0.
            case 'P': { void *ptr; memcpy(&ptr, r, sizeof ptr); v.bytes = (const uint8_t *)ptr; break; }
            default: v.value = rec_get(r, f.rec_size); break;
            }
            values[n++] = v;
        }
        off += f.rec_size;
    }
    return n;
}

extern "C" void hci_fields_write(const char *format, uint8_t *record, uint32_t start,
                                 const HciFieldValue *values, uint32_t count) {
    uint32_t off = start;
    uint32_t n = 0;
    Field f;
    // values holds entries only for fields with room in the record; packed-only fields use none
    // up, which matches the order hci_fields_read produces.
    for (const char *p = format; next_field(&p, &f) && n < count;) {
        if (f.rec_size == 0) {
            continue;
        }
        off = align_up(off, f.align);
        uint8_t *r = record + off;
        const HciFieldValue &v = values[n++];
        switch (f.kind) {
        case 'A': case 'a': memcpy(r, &v.addr, sizeof v.addr); break;
        case 'y':
            // Cleared first so that a short value leaves zeros behind it: 6 bytes for "16y" leave
            // 10 zero bytes. A longer value is cut to the field, and a null one leaves it all
            // zero.
            memset(r, 0, f.count);
            if (v.bytes != nullptr) {
                memcpy(r, v.bytes, v.count < f.count ? v.count : f.count);
            }
            break;
        // Stores the pointer itself; the block it refers to is not copied.
        case 'P': memcpy(r, &v.bytes, sizeof(void *)); break;
        default: rec_put(r, f.rec_size, v.value); break;
        }
        off += f.rec_size;
    }
}

// The offset is aligned before the comparison, so it is where the field really sits: 'w' in "bwb"
// from 2 gives 4. Packed-only kinds such as 'x' and 'z' have no offset and give -1.
extern "C" int32_t hci_fields_offset_of(const char *format, uint32_t start, char kind) {
    uint32_t off = start;
    Field f;
    for (const char *p = format; next_field(&p, &f);) {
        if (f.rec_size == 0) {
            continue;
        }
        off = align_up(off, f.align);
        if (f.kind == kind) {
            return (int32_t)off;
        }
        off += f.rec_size;
    }
    return -1;
}
