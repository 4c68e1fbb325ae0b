#pragma once
// Service-record lists: one node per record of a service search, each
// holding the record's buffer (fields in host order):
//   u16 length of the rest, u16 marker 0x0100, u16 result, u16 result
//   supplier, u16 result detail, u32 record handle, u16 attribute count,
//   u16 UUID kind (2: 4-byte UUID, 4: 16-byte UUID), the UUID,
// then the attributes, each: u16 length of the rest, u16 marker 0x0101,
// u16 attribute ID, the result triple, and the bytes the SDP attribute
// answer carries (ID element and value element; none until read).
// Every reader checks the buffer it walks: a malformed record reads as none.

#include <stdbool.h>
#include <stdint.h>

#include "cm_list.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CMN_SDR_UUID_32 = 2,
    CMN_SDR_UUID_128 = 4,
    CMN_SDR_RECORD_MARKER = 0x0100,
    CMN_SDR_ATTRIBUTE_MARKER = 0x0101,
    CMN_SDR_NOT_FOUND = 0x16,
    CMN_SDR_ATTRIBUTE_HEADER = 12,
};

// Appends an empty record (result "not found", no handle, no attribute):
// kind 2 reads a uint32_t at uuid, kind 4 sixteen bytes. FALSE for another
// kind, or one that differs from the list's first record.
bool cmnSdrCreateEmptySdrData(CmnListNode **list, uint16_t uuidKind, const void *uuid);
bool cmnSdrCreateUuid16SdrData(CmnListNode **list, uint32_t uuid);
// A free-standing attribute buffer with the given bytes; *size its length.
uint8_t *cmnSdrCreateAttributeData(uint16_t attributeId, const uint8_t *data, uint16_t length, uint16_t *size);
// Appends an attribute without bytes to record N.
bool cmnSdrAddAttribute(CmnListNode *list, uint16_t record, uint16_t attributeId);

// Readers of record N; FALSE (or 0) when there is no such well-formed record.
uint16_t cmnSdrGetUuidKind(CmnListNode *list, uint16_t record);
bool cmnSdrGetUuid32(CmnListNode *list, uint16_t record, uint32_t *uuid);
bool cmnSdrGetUuid128(CmnListNode *list, uint16_t record, uint8_t uuid[16]);
bool cmnSdrGetHandle(CmnListNode *list, uint16_t record, uint32_t *handle);
bool cmnSdrGetResult(CmnListNode *list, uint16_t record, uint16_t *result);
uint16_t cmnSdrGetNumOfAttributes(CmnListNode *list, uint16_t record);
// The low 16 bits of a kind-2 UUID.
bool cmnSdrGetServiceUuid16(CmnListNode *list, uint16_t record, uint16_t *uuid16);
// Attribute M of record N: its buffer (header included) and length.
const uint8_t *cmnSdrGetAttribute(CmnListNode *list, uint16_t record, uint16_t attribute, uint16_t *length);
bool cmnSdrGetAttributeId(CmnListNode *list, uint16_t record, uint16_t attribute, uint16_t *id);
// The first record of that UUID (128-bit UUIDs compared on their first four bytes).
bool cmnSdrFindRecordByUuid32(CmnListNode *list, uint32_t uuid, uint16_t *record);
bool cmnSdrFindRecordByUuid128(CmnListNode *list, const uint8_t uuid[16], uint16_t *record);

// Writers used by the service search: the handle marks the record found;
// the bytes replace attribute M's (the record is rebuilt).
bool cmnSdrSetHandle(CmnListNode *list, uint16_t record, uint32_t handle);
bool cmnSdrSetAttributeBytes(CmnListNode *list, uint16_t record, uint16_t attribute, const uint8_t *data,
                             uint16_t length);
// A copy of record N: same UUID and attribute IDs, no bytes, "not found".
bool cmnSdrAppendEmptyCopy(CmnListNode **list, uint16_t record);

// The attribute with that ID in record N, whose bytes begin with the same
// ID as an unsigned element: the unsigned integer after it (sequence
// headers stepped over). size: the integer element's bytes.
bool cmnSdrFindAttributeUint(CmnListNode *list, uint16_t record, uint16_t attributeId, uint32_t *value);
bool cmnSdrFindAttributeUintEx(CmnListNode *list, uint16_t record, uint16_t attributeId, uint32_t *value,
                               uint8_t *size);
void cmnSdrSetDefaultAttrSize(uint16_t *size);

#ifdef __cplusplus
}
#endif
