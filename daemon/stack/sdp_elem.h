#pragma once
// SDP data elements: bounded header reading, well-formedness checks, UUID
// expansion and big-endian writers shared by the SDP server and client.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum SdpElemType {
    SDP_DE_NIL = 0,
    SDP_DE_UINT = 1,
    SDP_DE_INT = 2,
    SDP_DE_UUID = 3,
    SDP_DE_TEXT = 4,
    SDP_DE_BOOL = 5,
    SDP_DE_SEQ = 6,
    SDP_DE_ALT = 7,
    SDP_DE_URL = 8,
};

#define SDP_DE_LAST_TYPE_BYTE 0x47u  // URL with a 32-bit length

extern const uint8_t kSdpBaseUuid[16];

typedef struct SdpElem {
    uint8_t type;    // type byte >> 3
    uint8_t header;  // bytes before the content
    uint32_t size;   // content bytes
} SdpElem;

// 1 when the element at p has its header and content within avail bytes.
uint8_t sdp_elem_read(const uint8_t *p, uint32_t avail, SdpElem *elem);
// 1 when [p, p + length) is exactly a run of elements of types 0 to 8;
// sequences and alternatives are checked `depth` levels in.
uint8_t sdp_elems_wellformed(const uint8_t *p, uint32_t length, uint8_t depth);
// 1 when the record data is a nonempty run of {uint16 ID element, value} pairs.
uint8_t sdp_record_wellformed(const uint8_t *p, uint32_t length);
// The 128-bit form of a UUID element (16, 32 or 128 bits); 0 when it is none.
uint8_t sdp_uuid128(const uint8_t *p, uint32_t avail, uint8_t out[16]);

// Sequence header with an 8-bit (content < 256) or 16-bit length; returns its size.
uint8_t sdp_put_seq_header(uint8_t *out, uint16_t content);
void sdp_put_u16(uint8_t *out, uint16_t value);
void sdp_put_u32(uint8_t *out, uint32_t value);
uint16_t sdp_get_u16(const uint8_t *p);
uint32_t sdp_get_u32(const uint8_t *p);

#ifdef __cplusplus
}
#endif
