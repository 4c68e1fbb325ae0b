#pragma once
// Field layouts shared by the command packer, the event unpacker and the
// device manager: one format string describes both the packed HCI bytes and
// the naturally aligned record that carries them.
//
//   b  u8            w  u16           t  3 bytes <-> u32     l  u32
//   A  address: 6 bytes <-> BdAddr    a  BdAddr in the record only (zero on unpack)
//   x  one packed byte with no field  P  pointer slot in the record only (null)
//   n  u8 in the record only
//   <n>y  n bytes <-> u8[n]           <n>z  n packed bytes with no field
#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

// One field as read from a record; bytes points into the record for arrays.
typedef struct HciFieldValue {
    char kind;
    uint32_t value;
    BdAddr addr;
    const uint8_t *bytes;
    uint32_t count;
} HciFieldValue;

#define HCI_FIELDS_MAX 24u

// Record bytes from offset start on that the format needs (end offset).
uint32_t hci_fields_record_end(const char *format, uint32_t start);
// Packed bytes of the format.
uint32_t hci_fields_packed_size(const char *format);
// Packed -> record. Reads stop at src_len: missing bytes read as zero.
// Returns the packed bytes consumed.
uint32_t hci_fields_unpack(const char *format, const uint8_t *src, uint32_t src_len, uint8_t *record,
                           uint32_t start);
// Record -> packed; dst holds at least hci_fields_packed_size bytes.
uint32_t hci_fields_pack(const char *format, const uint8_t *record, uint32_t start, uint8_t *dst);
// Record -> values (every field, 'a' and 'P' included). Returns the count.
uint32_t hci_fields_read(const char *format, const uint8_t *record, uint32_t start,
                         HciFieldValue *values, uint32_t max);
// Values -> record, in format order; extra format fields stay as they are.
void hci_fields_write(const char *format, uint8_t *record, uint32_t start,
                      const HciFieldValue *values, uint32_t count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Record offset of the first field of this kind, or -1.
int32_t hci_fields_offset_of(const char *format, uint32_t start, char kind);
#ifdef __cplusplus
}

// The layout rules themselves, usable at compile time so that the record
// structs read by name can be checked against the formats they mirror.
namespace hci_fields {

struct Field {
    char kind;
    uint32_t count;  // array length for 'y' and 'z'
    uint32_t align;
    uint32_t rec_size;
    uint32_t packed;
};

// Parses the field at *p and advances past it; false at the end.
constexpr bool next_field(const char **p, Field *f) {
    uint32_t n = 0;
    while (**p >= '0' && **p <= '9') {
        n = n * 10 + (uint32_t)(**p - '0');
        (*p)++;
    }
    char k = **p;
    if (k == '\0') {
        return false;
    }
    (*p)++;
    switch (k) {
    case 'b': *f = {k, 0, 1, 1, 1}; break;
    case 'w': *f = {k, 0, 2, 2, 2}; break;
    case 't': *f = {k, 0, 4, 4, 3}; break;
    case 'l': *f = {k, 0, 4, 4, 4}; break;
    case 'A': *f = {k, 0, 4, sizeof(BdAddr), 6}; break;
    case 'a': *f = {k, 0, 4, sizeof(BdAddr), 0}; break;
    case 'x': *f = {k, 0, 1, 0, 1}; break;
    case 'n': *f = {k, 0, 1, 1, 0}; break;
    case 'P': *f = {k, 0, alignof(void *), sizeof(void *), 0}; break;
    case 'y': *f = {k, n, 1, n, n}; break;
    case 'z': *f = {k, n, 1, 0, n}; break;
    default: *f = {k, 0, 1, 0, 0}; break;
    }
    return true;
}

constexpr uint32_t align_up(uint32_t off, uint32_t align) { return (off + align - 1) & ~(align - 1); }

// Record offset of the field numbered index (counting only fields with room
// in the record), or 0xFFFFFFFF past the end.
constexpr uint32_t field_offset(const char *format, uint32_t start, uint32_t index) {
    uint32_t off = start;
    uint32_t i = 0;
    Field f{};
    for (const char *p = format; next_field(&p, &f);) {
        if (f.rec_size == 0) {
            continue;
        }
        off = align_up(off, f.align);
        if (i++ == index) {
            return off;
        }
        off += f.rec_size;
    }
    return 0xFFFFFFFFu;
}

}  // namespace hci_fields
#endif
