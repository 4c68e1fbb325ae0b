// SDP data-element readers.
#include "cm_sdp_element.h"

#include <string.h>

namespace {

// Decodes SDP data elements in a byte buffer and looks up service classes, RFCOMM channels and
// service names in attribute lists. The walks rest on cmnSdpNextElement, which decodes one element
// header and checks that the contents fit. cmnSdpWalkSequence uses it to locate an attribute's
// value, attribute_value turns that into bounds, and find_uuid searches between them with a match
// supplied by the caller. No state is kept between calls, and offsets and text pointers refer to
// the caller's own buffer.
constexpr uint8_t kSizeBytes[8] = {1, 2, 4, 8, 16, 1, 2, 4};
constexpr uint8_t kBaseUuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                       0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint16_t kAttrServiceClassIdList = 0x0001;
constexpr uint16_t kAttrProtocolDescriptorList = 0x0004;
constexpr uint16_t kAttrAdditionalProtocolLists = 0x000D;
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kUuidRfcomm = 0x0003;

// Builds the value most significant byte first: 0x11 0x0A becomes 0x110A. The caller must have
// checked that n bytes exist, and n may be at most 4, or the leading bytes shift out of the
// result.
uint32_t read_be(const uint8_t *p, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

bool is_container(uint8_t type) { return type == SDP_TYPE_SEQUENCE || type == SDP_TYPE_ALTERNATIVE; }

// Low 16 bits of a 2- or 4-byte UUID element at offset.
bool uuid16_at(const uint8_t *buf, uint32_t offset, uint32_t size, uint16_t *value) {
    if (size != 2 && size != 4) {
        return false;
    }
    *value = (uint16_t)read_be(buf + offset + 1 + size - 2, 2);
    return true;
}

// Walks [from, end) flat: containers are entered, other elements skipped.
// Returns the offset of the first UUID element for which match is true.
template <typename Match>
bool find_uuid(const uint8_t *buf, uint32_t from, uint32_t end, Match match, uint32_t *found) {
    uint32_t at = from;
    while (at < end) {
        uint8_t type;
        uint32_t size;
        uint32_t header;
        // Bounding by end rather than by the whole buffer refuses a nested element that overruns
        // the searched value.
        if (!cmnSdpNextElement(end, buf, at, &type, &size, &header)) {
            return false;
        }
        if (type == SDP_TYPE_UUID && match(at, size)) {
            *found = at;
            return true;
        }
        // Stepping over just the header of a container makes its first child the next element, so
        // nesting needs no stack. A header is at least one byte, so the loop advances even over an
        // empty sequence.
        at += is_container(type) ? header : header + size;
    }
    return false;
}

// The bounds of an attribute's value inside an attribute list.
bool attribute_value(uint32_t len, const uint8_t *buf, uint16_t id, uint32_t *from, uint32_t *end) {
    uint8_t type;
    uint32_t size;
    uint32_t offset;
    if (!cmnSdpWalkSequence(len, buf, id, &type, &size, &offset)) {
        return false;
    }
    uint32_t header;
    // The walk has already decoded this element with the same bounds, so the call can't fail; it
    // is repeated for the header size, which the walk doesn't return.
    cmnSdpNextElement(len, buf, offset, &type, &size, &header);
    *from = offset;
    *end = offset + header + size;
    return true;
}

// Takes the first RFCOMM UUID in the attribute's value and reads the channel from the element
// right behind it. In 35 0C 35 03 19 01 00 35 05 19 00 03 08 05 the UUID 0x0003 is at byte 9, the
// next element at 12 has descriptor 0x08, and the result is 5. A missing attribute, UUID or
// channel gives 0xFF.
uint8_t rfcomm_channel_in(uint32_t len, const uint8_t *buf, uint16_t id) {
    uint32_t from;
    uint32_t end;
    if (buf == nullptr || !attribute_value(len, buf, id, &from, &end)) {
        return 0xFF;
    }
    uint32_t at;
    auto is_rfcomm = [buf](uint32_t offset, uint32_t size) {
        uint16_t v;
        return uuid16_at(buf, offset, size, &v) && v == kUuidRfcomm;
    };
    if (!find_uuid(buf, from, end, is_rfcomm, &at)) {
        return 0xFF;
    }
    uint8_t type;
    uint32_t size;
    uint32_t header;
    cmnSdpNextElement(end, buf, at, &type, &size, &header);
    at += header + size;
    if (at + 2 > end || buf[at] != 0x08) {
        return 0xFF;
    }
    return buf[at + 1];
}

}  // namespace

// For size indexes 5 to 7 the result is the width of the length field, not the size of the
// contents.
uint8_t cmnSdpElementSizeBytes(uint8_t descriptor) { return kSizeBytes[descriptor & 0x07]; }

bool cmnSdpNextElement(uint32_t len, const uint8_t *buf, uint32_t offset, uint8_t *type,
                       uint32_t *size, uint32_t *headerSize) {
    if (buf == nullptr || offset >= len) {
        return false;
    }
    uint8_t descriptor = buf[offset];
    uint8_t index = descriptor & 0x07;
    uint32_t header = 1;
    uint32_t contents;
    // Indexes 5 to 7 put the contents' size in a field of 1, 2 or 4 bytes after the descriptor:
    // 0x36 0x01 0x00 means 256 bytes of contents and a header of 3.
    if (index >= 5) {
        uint32_t field = kSizeBytes[index];
        if (field > len - offset - 1) {
            return false;
        }
        contents = read_be(buf + offset + 1, field);
        header += field;
    } else {
        contents = (descriptor & 0xF8) == SDP_TYPE_NIL ? 0 : kSizeBytes[index];
    }
    // Comparing with the space left, instead of adding to offset, keeps a huge length field from
    // wrapping past the check. The outputs are written only after it, so a refusal leaves them
    // unchanged.
    if (contents > len - offset - header) {
        return false;
    }
    *type = descriptor & 0xF8;
    *size = contents;
    *headerSize = header;
    return true;
}

bool cmnSdpReadElementValue(uint32_t len, const uint8_t *buf, uint32_t offset, uint32_t *value) {
    uint8_t type;
    uint32_t size;
    uint32_t header;
    if (!cmnSdpNextElement(len, buf, offset, &type, &size, &header)) {
        return false;
    }
    switch (type) {
    case SDP_TYPE_NIL:
        *value = 0;
        return true;
    case SDP_TYPE_UINT:
    case SDP_TYPE_INT:
        if (size != 1 && size != 2 && size != 4) {
            return false;
        }
        *value = read_be(buf + offset + 1, size);
        return true;
    case SDP_TYPE_UUID:
        return size == 2 || size == 4 || size == 16;
    case SDP_TYPE_BOOL:
        if (size != 1) {
            return false;
        }
        *value = 1;
        return true;
    case SDP_TYPE_TEXT:
    case SDP_TYPE_SEQUENCE:
    case SDP_TYPE_ALTERNATIVE:
    case SDP_TYPE_URL:
        if (header == 1) {
            return false;  // these always carry a length field
        }
        *value = size;
        return true;
    default:
        return false;
    }
}

// Expects pairs of ID and value, and enters a sequence standing where an ID belongs, so sequences
// wrapped around the list or around several records are opened and the first match wins. In 35 08
// 09 00 01 35 03 19 11 0A the ID 0x0001 is read at byte 2 and offset becomes 5.
bool cmnSdpWalkSequence(uint32_t len, const uint8_t *buf, uint16_t attributeId, uint8_t *type,
                        uint32_t *size, uint32_t *offset) {
    uint32_t at = 0;
    while (at < len) {
        uint8_t t;
        uint32_t s;
        uint32_t header;
        if (!cmnSdpNextElement(len, buf, at, &t, &s, &header)) {
            return false;
        }
        if (t == SDP_TYPE_SEQUENCE) {
            at += header;
            continue;
        }
        if (buf[at] != 0x09) {
            return false;
        }
        uint16_t id = (uint16_t)read_be(buf + at + 1, 2);
        at += 3;
        if (!cmnSdpNextElement(len, buf, at, &t, &s, &header)) {
            return false;
        }
        if (id == attributeId) {
            *type = t;
            *size = s;
            *offset = at;
            return true;
        }
        // The value is jumped whole, so a two-byte integer inside it isn't taken for an ID.
        at += header + s;
    }
    return false;
}

int32_t cmnSdpFindServiceClassUuid16(uint32_t len, const uint8_t *buf, uint16_t uuid16) {
    uint32_t from;
    uint32_t end;
    if (buf == nullptr || !attribute_value(len, buf, kAttrServiceClassIdList, &from, &end)) {
        return -1;
    }
    uint32_t at;
    auto equal = [buf, uuid16](uint32_t offset, uint32_t size) {
        uint16_t v;
        return uuid16_at(buf, offset, size, &v) && v == uuid16;
    };
    return find_uuid(buf, from, end, equal, &at) ? (int32_t)at : -1;
}

bool cmnSdpMatchServiceClass128(uint32_t len, const uint8_t *buf, const uint8_t uuid128[16]) {
    uint32_t from;
    uint32_t end;
    if (buf == nullptr || uuid128 == nullptr ||
        !attribute_value(len, buf, kAttrServiceClassIdList, &from, &end)) {
        return false;
    }
    uint32_t at;
    // Accepts the first UUID of whatever size, so just the head of the class list is compared, not
    // the classes after it.
    auto any = [](uint32_t, uint32_t) { return true; };
    if (!find_uuid(buf, from, end, any, &at)) {
        return false;
    }
    uint8_t type;
    uint32_t size;
    uint32_t header;
    cmnSdpNextElement(end, buf, at, &type, &size, &header);
    if (size == 16) {
        return memcmp(buf + at + 1, uuid128, 16) == 0;
    }
    if (size != 2 && size != 4) {
        return false;
    }
    // A short UUID stands for base-UUID + value: its value must be the
    // leading four bytes too, not only the tail.
    uint32_t short_value = read_be(buf + at + 1, size);
    return short_value == read_be(uuid128, 4) && memcmp(uuid128 + 4, kBaseUuidTail, 12) == 0;
}

uint8_t cmnSdpGetRfcommChannel(uint32_t len, const uint8_t *buf) {
    return rfcomm_channel_in(len, buf, kAttrProtocolDescriptorList);
}

uint8_t cmnSdpGetAdditionalRfcommChannel(uint32_t len, const uint8_t *buf) {
    return rfcomm_channel_in(len, buf, kAttrAdditionalProtocolLists);
}

// Starts at byte 0 and ignores attribute boundaries, so a protocol UUID matches as well as a
// service class.
bool cmnSdpFindUuid16(uint32_t len, const uint8_t *buf, uint16_t uuid16, uint32_t *offset) {
    if (buf == nullptr) {
        return false;
    }
    auto equal = [buf, uuid16](uint32_t at, uint32_t size) {
        uint16_t v;
        return uuid16_at(buf, at, size, &v) && v == uuid16;
    };
    return find_uuid(buf, 0, len, equal, offset);
}

bool cmnSdpGetServiceName(char *name, uint16_t maxLen, uint32_t len, const uint8_t *buf) {
    if (name == nullptr || maxLen == 0) {
        return false;
    }
    // Set before any parsing, so a failed read leaves an empty string instead of old contents.
    name[0] = '\0';
    uint8_t type;
    uint32_t size;
    uint32_t offset;
    if (buf == nullptr || !cmnSdpWalkSequence(len, buf, kAttrServiceName, &type, &size, &offset) ||
        type != SDP_TYPE_TEXT) {
        return false;
    }
    const uint8_t *text;
    uint16_t text_len;
    uint16_t element_size;
    if (!cmnSdrGetTextElement(buf + offset, len - offset, &text, &text_len, &element_size)) {
        return false;
    }
    // One byte stays reserved for the terminator: with maxLen 8 a 12-byte text is cut to 7 bytes.
    uint16_t n = text_len < maxLen - 1 ? text_len : (uint16_t)(maxLen - 1);
    memcpy(name, text, n);
    name[n] = '\0';
    return true;
}

bool cmnSdrGetTextElement(const uint8_t *buf, uint32_t len, const uint8_t **data, uint16_t *textLen,
                          uint16_t *elementSize) {
    if (buf == nullptr || len == 0) {
        return false;
    }
    uint8_t descriptor = buf[0];
    uint8_t type;
    uint32_t size;
    uint32_t header;
    // Text and URL elements with a one- or two-byte length field pass; the four-byte form is
    // refused, which lets the length fit textLen.
    if ((descriptor != 0x25 && descriptor != 0x26 && descriptor != 0x45 && descriptor != 0x46) ||
        !cmnSdpNextElement(len, buf, 0, &type, &size, &header)) {
        return false;
    }
    *data = buf + header;
    *textLen = (uint16_t)size;
    *elementSize = (uint16_t)(header + size);
    return true;
}

bool cmnSdrGetSequenceHeader(const uint8_t *buf, uint32_t len, uint32_t *seqLen, uint8_t *headerSize) {
    if (buf == nullptr || len == 0) {
        return false;
    }
    uint8_t type;
    uint32_t size;
    uint32_t header;
    if (buf[0] < 0x35 || buf[0] > 0x37 || !cmnSdpNextElement(len, buf, 0, &type, &size, &header)) {
        return false;
    }
    *seqLen = size;
    *headerSize = (uint8_t)header;
    return true;
}

bool cmnSdrGetUintElement(const uint8_t *buf, uint32_t len, uint32_t *value, uint8_t *size,
                          uint8_t skipSequences) {
    if (buf == nullptr) {
        return false;
    }
    uint32_t at = 0;
    if (skipSequences == 1) {
        uint32_t seq_len;
        uint8_t header;
        // Steps into nested sequences until something else comes: 35 03 19 11 0A gives at 2, value
        // 0x110A and size 3, the skipped header not counted.
        while (at < len && cmnSdrGetSequenceHeader(buf + at, len - at, &seq_len, &header)) {
            at += header;
        }
    }
    if (at >= len) {
        return false;
    }
    uint32_t n;
    // Booleans and short UUIDs are read like unsigned integers; signed integers and values wider
    // than four bytes are refused.
    switch (buf[at]) {
    case 0x08: case 0x18: case 0x28: n = 1; break;
    case 0x09: case 0x19: n = 2; break;
    case 0x0A: case 0x1A: n = 4; break;
    default: return false;
    }
    if (n > len - at - 1) {
        return false;
    }
    *value = read_be(buf + at + 1, n);
    *size = (uint8_t)(1 + n);
    return true;
}
