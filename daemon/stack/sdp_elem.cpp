/*
 * Reads and writes SDP data elements in raw big-endian buffers. sdp_elem_read is the base: it
 * splits a type byte into type, header size and content size, and checks both sizes against the
 * bytes available. The well-formedness checks step through a buffer with it, and the UUID
 * expansion uses it on a single element. Nothing here allocates or keeps state.
 */
#include "sdp_elem.h"

#include <string.h>

extern "C" const uint8_t kSdpBaseUuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

extern "C" uint16_t sdp_get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

extern "C" uint32_t sdp_get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

extern "C" void sdp_put_u16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

extern "C" void sdp_put_u32(uint8_t *out, uint32_t value) {
    sdp_put_u16(out, static_cast<uint16_t>(value >> 16));
    sdp_put_u16(out + 2, static_cast<uint16_t>(value));
}

extern "C" uint8_t sdp_elem_read(const uint8_t *p, uint32_t avail, SdpElem *elem) {
    static constexpr uint8_t kFixed[5] = {1, 2, 4, 8, 16};
    if (avail < 1) return 0;
    elem->type = p[0] >> 3;
    uint8_t index = p[0] & 7;
    if (index < 5) {
        elem->header = 1;
        // A size index of 0 means one content byte for other types, but nil has none.
        elem->size = (elem->type == SDP_DE_NIL) ? 0 : kFixed[index];
    } else {
        // Indexes 5, 6 and 7 put 1, 2 or 4 length bytes after the type byte, giving headers of 2,
        // 3 and 5 bytes.
        elem->header = static_cast<uint8_t>(1 + (1 << (index - 5)));
        if (avail < elem->header) return 0;
        elem->size = index == 5 ? p[1] : index == 6 ? sdp_get_u16(p + 1) : sdp_get_u32(p + 1);
    }
    // Compared as a difference so a 32-bit length cannot wrap the sum.
    return elem->header <= avail && elem->size <= avail - elem->header;
}

extern "C" uint8_t sdp_elems_wellformed(const uint8_t *p, uint32_t length, uint8_t depth) {
    uint32_t at = 0;
    while (at < length) {
        SdpElem e;
        // sdp_elem_read accepts any type number, so reserved types are refused here.
        if (p[at] > SDP_DE_LAST_TYPE_BYTE || !sdp_elem_read(p + at, length - at, &e)) return 0;
        if ((e.type == SDP_DE_SEQ || e.type == SDP_DE_ALT) && depth > 0 &&
            !sdp_elems_wellformed(p + at + e.header, e.size, static_cast<uint8_t>(depth - 1)))
            return 0;
        at += e.header + e.size;
    }
    return 1;
}

extern "C" uint8_t sdp_record_wellformed(const uint8_t *p, uint32_t length) {
    if (length == 0) return 0;
    uint32_t at = 0;
    while (at < length) {
        // Each pair needs the three-byte ID element (0x09 and two ID bytes) plus at least the
        // value's type byte.
        if (length - at < 4 || p[at] != 0x09) return 0;
        at += 3;
        SdpElem e;
        if (p[at] > SDP_DE_LAST_TYPE_BYTE || !sdp_elem_read(p + at, length - at, &e)) return 0;
        // Depth 1 checks the elements in the value and in sequences directly inside it; anything
        // deeper only has its outer size checked.
        if ((e.type == SDP_DE_SEQ || e.type == SDP_DE_ALT) &&
            !sdp_elems_wellformed(p + at + e.header, e.size, 1))
            return 0;
        at += e.header + e.size;
    }
    return 1;
}

extern "C" uint8_t sdp_uuid128(const uint8_t *p, uint32_t avail, uint8_t out[16]) {
    SdpElem e;
    if (!sdp_elem_read(p, avail, &e) || e.type != SDP_DE_UUID || e.header != 1) return 0;
    if (e.size == 16) {
        memcpy(out, p + 1, 16);
        return 1;
    }
    if (e.size != 2 && e.size != 4) return 0;
    memcpy(out, kSdpBaseUuid, 16);
    // Short UUIDs end at byte 4 of the base: two bytes 11 0B land at offsets 2 and 3, giving
    // 0000110B, while four bytes start at offset 0.
    memcpy(out + 4 - e.size, p + 1, e.size);
    return 1;
}

// Writes up to three bytes, which out must have room for. A content of 300 gives 36 01 2C.
extern "C" uint8_t sdp_put_seq_header(uint8_t *out, uint16_t content) {
    if (content < 256) {
        out[0] = 0x35;
        out[1] = static_cast<uint8_t>(content);
        return 2;
    }
    out[0] = 0x36;
    sdp_put_u16(out + 1, content);
    return 3;
}
