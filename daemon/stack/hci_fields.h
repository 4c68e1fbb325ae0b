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
#endif
