// OBEX header finders and builders, the PBAP application parameters and the
// MIME type table.
#include "obex_packet.h"

#include <string.h>

#include "obex_text.h"
#include "scheduler.h"

// Reads and writes the headers inside OBEX packets held in flat byte buffers. The finders share
// one walk, ObexFindHeader, which trusts the packet's own length field and returns offsets; the
// application-parameter readers run a second walk over the triples inside one header. The builders
// do no bounds checks: a caller adds up the sizes, allocates, then chains the calls, passing the
// returned position to the next one. Application parameters need ObexPutAppParamsStart first,
// because later triples add to the length it writes.
extern "C" const uint8_t kObexPbapUuid[OBEX_UUID_BYTES] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                                          0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

namespace {

// A CONNECT response begins with a status code, as other responses do, so its four extra bytes
// cannot be recognised from the packet; the caller has to pass OBEX_KIND_CONNECT. For requests the
// opcode is enough: headers start at 7 for CONNECT, 5 for SETPATH and 3 otherwise.
uint16_t first_header(uint8_t kind, const uint8_t *packet) {
    if (kind == OBEX_KIND_CONNECT) return OBEX_CONNECT_HEADERS;
    if (kind == OBEX_KIND_RESPONSE) return 3;
    if (packet[0] == OBEX_CONNECT) return OBEX_CONNECT_HEADERS;
    if (packet[0] == OBEX_SETPATH) return OBEX_SETPATH_HEADERS;
    return 3;
}

uint8_t *put16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
    return at + 2;
}

uint8_t *put32(uint8_t *at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    return put16(at + 2, static_cast<uint16_t>(v));
}

// The length field counts the id and itself, so 16 bytes of value give 00 13. bytes may be null
// when n is 0, which yields the bare three-byte header.
uint8_t *put_bytes_header(uint8_t *at, uint8_t id, const void *bytes, uint16_t n) {
    at[0] = id;
    put16(at + 1, static_cast<uint16_t>(n + 3));
    if (n != 0) memcpy(at + 3, bytes, n);
    return at + 3 + n;
}

// Adds a triple to the application parameters at params.
uint8_t *put_triple(uint8_t *params, uint8_t *at, uint8_t tag, const uint8_t *value, uint8_t n) {
    at[0] = tag;
    at[1] = n;
    if (n != 0) memcpy(at + 2, value, n);
    // Just the low length byte grows, so the whole header must stay within 255 bytes. After the
    // start value 3, a one-byte triple makes it 6 and a two-byte triple then makes it 10.
    params[2] = static_cast<uint8_t>(params[2] + n + 2);
    return at + 2 + n;
}

// The value of the first triple with the tag in the first Application
// Parameters header, bounded by that header's end; null when absent.
const uint8_t *find_triple(const uint8_t *packet, uint8_t tag, uint8_t *length) {
    uint16_t header_length = 0;
    uint16_t at = ObexFindHeader(OBEX_KIND_BY_OPCODE, packet, OBEX_HDR_APP_PARAMS, &header_length);
    if (at == 0 || header_length < 4) return nullptr;
    const uint32_t end = static_cast<uint32_t>(at) + header_length;
    // The first test makes sure tag and length byte are inside the header, the second that the
    // value is too. For a header at 8 of length 10, end is 18: a one-byte triple at 11 leads to
    // pos 14, where a two-byte value ends exactly at 18 and is still accepted.
    for (uint32_t pos = at + 3u; pos + 2 <= end;) {
        uint8_t n = packet[pos + 1];
        if (pos + 2 + n > end) return nullptr;
        if (packet[pos] == tag) {
            *length = n;
            return packet + pos + 2;
        }
        pos += 2u + n;
    }
    return nullptr;
}

// Checking the size here lets the readers index the value without tests of their own. A first
// triple of the wrong size hides a later one with the same tag.
const uint8_t *fixed_triple(const uint8_t *packet, uint8_t tag, uint8_t size) {
    uint8_t n = 0;
    const uint8_t *value = find_triple(packet, tag, &n);
    return value != nullptr && n == size ? value : nullptr;
}

struct MimeRow {
    const char *text;
    uint8_t index;
};

// Texts must be lower case, since ObexMimeIndex folds just the packet's side. The indexes have
// gaps and are not row positions; 0 is kept for no match.
constexpr MimeRow kMimeTypes[] = {
    {"text/x-vcard", 1},          {"text/x-vcalendar", 3},      {"text/x-vnote", 5},
    {"text/x-vmessage", 6},       {"x-obex/folder-listing", 7}, {"x-bt/img-capabilities", 8},
    {"x-bt/img-img", 9},          {"x-bt/img-thm", 10},         {"x-bt/img-attachment", 11},
    {"x-bt/img-listing", 12},     {"x-bt/img-properties", 13},  {"x-bt/img-archive", 14},
    {"x-bt/img-status", 15},      {"x-bt/img-monitoring", 16},  {"x-bt/phonebook", 18},
    {"x-bt/vcard-listing", 19},   {"x-bt/vcard", 20},
};

uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" uint16_t obexGet16(const uint8_t *at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

extern "C" uint32_t obexGet32(const uint8_t *at) {
    // The cast comes before the shift: a 16-bit value promoted to int could overflow when moved up
    // by 16.
    return static_cast<uint32_t>(obexGet16(at)) << 16 | obexGet16(at + 2);
}

extern "C" uint16_t obexPacketLength(const uint8_t *packet) { return obexGet16(packet + 1); }

// The top two bits of an id give the header's form: 0x80 is a one-byte value, 0xC0 a four-byte
// value, the rest carry a length. In a CONNECT of 26 bytes, a Target at 7 with length 19 ends at
// 26 and is found. A header that does not fit ends the search with 0, even if the id would follow
// later. Offsets start at 3 or more, so 0 cannot be a real position.
extern "C" uint16_t ObexFindHeader(uint8_t kind, const uint8_t *packet, uint8_t id, uint16_t *length) {
    const uint32_t total = obexPacketLength(packet);
    for (uint32_t at = first_header(kind, packet); at < total;) {
        uint32_t size;
        switch (packet[at] & 0xC0) {
        case 0x80: size = 2; break;
        case 0xC0: size = 5; break;
        default:
            if (at + 3 > total) return 0;
            size = obexGet16(packet + at + 1);
            if (size < 3) return 0;  // would not advance
            break;
        }
        // Tested before the id is compared, so a returned header lies wholly inside the packet and
        // callers may read its value.
        if (at + size > total) return 0;
        if (packet[at] == id) {
            if (length != nullptr) *length = static_cast<uint16_t>(size);
            return static_cast<uint16_t>(at);
        }
        at += size;
    }
    return 0;
}

// Unlike in ObexFindHeader, length must not be null. It is left untouched when neither header is
// present.
extern "C" uint16_t ObexFindBody(uint8_t kind, const uint8_t *packet, uint16_t *length) {
    uint16_t body_length = 0, end_length = 0;
    uint16_t body = ObexFindHeader(kind, packet, OBEX_HDR_BODY, &body_length);
    uint16_t end = ObexFindHeader(kind, packet, OBEX_HDR_END_OF_BODY, &end_length);
    if (body != 0 && (end == 0 || body < end)) {
        *length = body_length;
        return body;
    }
    if (end != 0) *length = end_length;
    return end;
}

#define OBEX_FINDER(name, id)                                                             \
    extern "C" uint16_t name(uint8_t kind, const uint8_t *packet, uint16_t *length) {    \
        return ObexFindHeader(kind, packet, id, length);                                  \
    }
OBEX_FINDER(ObexFindName, OBEX_HDR_NAME)
OBEX_FINDER(ObexFindDescription, OBEX_HDR_DESCRIPTION)
OBEX_FINDER(ObexFindTarget, OBEX_HDR_TARGET)
OBEX_FINDER(ObexFindWho, OBEX_HDR_WHO)
OBEX_FINDER(ObexFindType, OBEX_HDR_TYPE)
OBEX_FINDER(ObexFindAuthChallenge, OBEX_HDR_AUTH_CHALLENGE)
OBEX_FINDER(ObexFindAuthResponse, OBEX_HDR_AUTH_RESPONSE)
#undef OBEX_FINDER

extern "C" uint16_t ObexFindConnectionId(uint8_t kind, const uint8_t *packet, uint32_t *id) {
    uint16_t at = ObexFindHeader(kind, packet, OBEX_HDR_CONNECTION_ID, nullptr);
    if (at != 0 && id != nullptr) *id = obexGet32(packet + at + 1);
    return at;
}

extern "C" uint8_t ObexWhoMatches(uint8_t kind, const uint8_t *packet, const uint8_t *bytes, uint16_t n) {
    uint16_t length = 0;
    uint16_t at = ObexFindWho(kind, packet, &length);
    // The length is compared first, which keeps memcmp within the header; for a 16-byte value it
    // must be 19.
    return at != 0 && length == n + 3 && memcmp(packet + at + 3, bytes, n) == 0 ? TRUE : FALSE;
}

extern "C" uint8_t *ObexPutLengthPrefix(uint8_t *at, uint8_t code, uint16_t length) {
    at[0] = code;
    return put16(at + 1, length);
}

extern "C" uint8_t *ObexPutConnectFields(uint8_t *at, uint16_t max_packet) {
    at[0] = 0x10;
    at[1] = 0x00;
    return put16(at + 2, max_packet);
}

extern "C" uint8_t *ObexPutSetpathFields(uint8_t *at, uint8_t flags) {
    at[0] = flags;
    at[1] = 0x00;
    return at + 2;
}

extern "C" uint8_t *ObexPutConnectionId(uint8_t *at, uint32_t id) {
    at[0] = OBEX_HDR_CONNECTION_ID;
    return put32(at + 1, id);
}

extern "C" uint8_t *ObexPutTarget(uint8_t *at) {
    return put_bytes_header(at, OBEX_HDR_TARGET, kObexPbapUuid, OBEX_UUID_BYTES);
}

extern "C" uint8_t *ObexPutWho(uint8_t *at, const uint8_t *bytes, uint16_t n) {
    return put_bytes_header(at, OBEX_HDR_WHO, bytes, n);
}

// The terminator is part of the value: the 14 characters of "x-bt/phonebook" give a header of 18
// bytes, as ObexTypeSize computes. An empty text is written like null, without a terminator.
extern "C" uint8_t *ObexPutType(uint8_t *at, const char *type) {
    if (type == nullptr || type[0] == '\0') return put_bytes_header(at, OBEX_HDR_TYPE, nullptr, 0);
    return put_bytes_header(at, OBEX_HDR_TYPE, type, static_cast<uint16_t>(strlen(type) + 1));
}

extern "C" uint8_t *ObexPutName(uint8_t *at, const uint16_t *name) {
    if (name == nullptr) return put_bytes_header(at, OBEX_HDR_NAME, nullptr, 0);
    // The units are copied as they lie in memory, so name must already be in wire byte order. The
    // 2 added bytes are its terminator; an empty name therefore takes 5 bytes, a null one 3.
    return put_bytes_header(at, OBEX_HDR_NAME, name, static_cast<uint16_t>(obexUtf16ByteLen(name) + 2));
}

extern "C" uint8_t *ObexPutDescription(uint8_t *at, const char *text) {
    if (text == nullptr) return put_bytes_header(at, OBEX_HDR_DESCRIPTION, nullptr, 0);
    // The text is converted straight into its final place, and the byte count that comes back then
    // fills the length field. The buffer must have room for ObexDescriptionSize(text) bytes.
    uint16_t n = static_cast<uint16_t>(obexAsciiToUtf16(reinterpret_cast<uint16_t *>(at + 3), text));
    at[0] = OBEX_HDR_DESCRIPTION;
    put16(at + 1, static_cast<uint16_t>(n + 3));
    return at + 3 + n;
}

extern "C" uint8_t *ObexPutBody(uint8_t *at, uint8_t final, const uint8_t *data, uint16_t n) {
    return put_bytes_header(at, final ? OBEX_HDR_END_OF_BODY : OBEX_HDR_BODY, data, n);
}

extern "C" uint8_t *ObexPutAuthChallenge(uint8_t *at, const uint8_t nonce[OBEX_NONCE_BYTES], uint8_t with_options,
                                         uint8_t options, const uint8_t *realm, uint8_t realm_length) {
    at[0] = OBEX_HDR_AUTH_CHALLENGE;
    // The length is written before the triples, so the size function has to mirror the branches
    // below. Options and a 4-byte realm give 21 + 3 + 6 = 30.
    put16(at + 1, ObexAuthChallengeSize(with_options, realm != nullptr ? realm_length : 0));
    at += 3;
    *at++ = 0;
    *at++ = OBEX_NONCE_BYTES;
    memcpy(at, nonce, OBEX_NONCE_BYTES);
    at += OBEX_NONCE_BYTES;
    if (with_options) {
        *at++ = 1;
        *at++ = 1;
        *at++ = options;
    }
    if (realm != nullptr) {
        *at++ = 2;
        *at++ = realm_length;
        memcpy(at, realm, realm_length);
        at += realm_length;
    }
    return at;
}

extern "C" uint8_t *ObexPutAuthResponse(uint8_t *at, const uint8_t digest[OBEX_DIGEST_BYTES], const uint8_t *user,
                                        uint8_t user_length, const uint8_t *nonce) {
    at[0] = OBEX_HDR_AUTH_RESPONSE;
    // 21 covers the header and the digest triple. A 20-byte user id adds 22 and a nonce 18, 61
    // together.
    put16(at + 1, ObexAuthResponseSize(nonce != nullptr, user_length));
    at += 3;
    *at++ = 0;
    *at++ = OBEX_DIGEST_BYTES;
    memcpy(at, digest, OBEX_DIGEST_BYTES);
    at += OBEX_DIGEST_BYTES;
    if (user_length != 0) {
        *at++ = 1;
        *at++ = user_length;
        memcpy(at, user, user_length);
        at += user_length;
    }
    if (nonce != nullptr) {
        *at++ = 2;
        *at++ = OBEX_NONCE_BYTES;
        memcpy(at, nonce, OBEX_NONCE_BYTES);
        at += OBEX_NONCE_BYTES;
    }
    return at;
}

extern "C" uint8_t *ObexPutAppParamsStart(uint8_t *at) {
    at[0] = OBEX_HDR_APP_PARAMS;
    at[1] = 0x00;
    at[2] = 0x03;
    return at + 3;
}

extern "C" uint8_t *ObexPutOrder(uint8_t *params, uint8_t *at, uint8_t order) {
    return put_triple(params, at, OBEX_AP_ORDER, &order, 1);
}

// text must not be null. Its terminator is counted in the triple, so "ann" has length 4 and adds 6
// bytes to the header.
extern "C" uint8_t *ObexPutSearchValue(uint8_t *params, uint8_t *at, const char *text) {
    return put_triple(params, at, OBEX_AP_SEARCH_VALUE, reinterpret_cast<const uint8_t *>(text),
                      static_cast<uint8_t>(strlen(text) + 1));
}

extern "C" uint8_t *ObexPutSearchAttribute(uint8_t *params, uint8_t *at, uint8_t attribute) {
    return put_triple(params, at, OBEX_AP_SEARCH_ATTRIBUTE, &attribute, 1);
}

extern "C" uint8_t *ObexPutMaxListCount(uint8_t *params, uint8_t *at, uint16_t count) {
    uint8_t v[2];
    put16(v, count);
    return put_triple(params, at, OBEX_AP_MAX_LIST_COUNT, v, 2);
}

extern "C" uint8_t *ObexPutListStartOffset(uint8_t *params, uint8_t *at, uint16_t offset) {
    uint8_t v[2];
    put16(v, offset);
    return put_triple(params, at, OBEX_AP_LIST_START_OFFSET, v, 2);
}

extern "C" uint8_t *ObexPutFilter(uint8_t *params, uint8_t *at, const uint8_t filter[8]) {
    uint8_t v[8];
    // Turns the least-significant-first array into big-endian wire order: filter[0] is sent last.
    // ObexGetFilter reverses it the same way, so a round trip gives back the same array.
    for (int i = 0; i < 8; i++) v[i] = filter[7 - i];
    return put_triple(params, at, OBEX_AP_FILTER, v, 8);
}

extern "C" uint8_t *ObexPutFormat(uint8_t *params, uint8_t *at, uint8_t format) {
    return put_triple(params, at, OBEX_AP_FORMAT, &format, 1);
}

extern "C" uint8_t *ObexPutPhonebookSize(uint8_t *params, uint8_t *at, uint16_t size) {
    uint8_t v[2];
    put16(v, size);
    return put_triple(params, at, OBEX_AP_PHONEBOOK_SIZE, v, 2);
}

extern "C" uint8_t *ObexPutNewMissedCalls(uint8_t *params, uint8_t *at, uint8_t count) {
    return put_triple(params, at, OBEX_AP_NEW_MISSED_CALLS, &count, 1);
}

extern "C" uint16_t ObexNameSize(const uint16_t *name) {
    return static_cast<uint16_t>(name != nullptr ? obexUtf16ByteLen(name) + 5 : 3);
}

extern "C" uint16_t ObexTypeSize(const char *type) {
    return static_cast<uint16_t>(type != nullptr && type[0] != '\0' ? strlen(type) + 4 : 3);
}

// Each character becomes two bytes, as does the terminator: 14 characters take 2 * 15 + 3 = 33.
extern "C" uint16_t ObexDescriptionSize(const char *text) {
    return static_cast<uint16_t>(text != nullptr ? 2 * (strlen(text) + 1) + 3 : 3);
}

extern "C" uint16_t ObexAuthChallengeSize(uint8_t with_options, uint8_t realm_length) {
    return static_cast<uint16_t>(21 + (with_options ? 3 : 0) + (realm_length != 0 ? realm_length + 2 : 0));
}

extern "C" uint16_t ObexAuthResponseSize(uint8_t with_nonce, uint8_t user_length) {
    return static_cast<uint16_t>(21 + (with_nonce ? 18 : 0) + (user_length != 0 ? user_length + 2 : 0));
}

extern "C" uint8_t ObexGetOrder(const uint8_t *packet, uint8_t *order) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_ORDER, 1);
    if (v == nullptr) return FALSE;
    *order = v[0];
    return TRUE;
}

// The length counts a terminator if the sender included one, but none is guaranteed, so the text
// must be read by length. For an empty value the offset may lie just past the packet's end.
extern "C" uint8_t ObexGetSearchValue(const uint8_t *packet, uint16_t *offset, uint8_t *length) {
    uint8_t n = 0;
    const uint8_t *v = find_triple(packet, OBEX_AP_SEARCH_VALUE, &n);
    if (v == nullptr) return FALSE;
    *offset = static_cast<uint16_t>(v - packet);
    *length = n;
    return TRUE;
}

extern "C" uint8_t ObexGetSearchAttribute(const uint8_t *packet, uint8_t *attribute) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_SEARCH_ATTRIBUTE, 1);
    if (v == nullptr) return FALSE;
    *attribute = v[0];
    return TRUE;
}

extern "C" uint8_t ObexGetMaxListCount(const uint8_t *packet, uint16_t *count) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_MAX_LIST_COUNT, 2);
    if (v == nullptr) return FALSE;
    *count = obexGet16(v);
    return TRUE;
}

extern "C" uint8_t ObexGetListStartOffset(const uint8_t *packet, uint16_t *offset) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_LIST_START_OFFSET, 2);
    if (v == nullptr) return FALSE;
    *offset = obexGet16(v);
    return TRUE;
}

extern "C" uint8_t ObexGetFilter(const uint8_t *packet, uint8_t filter[8]) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_FILTER, 8);
    if (v == nullptr) return FALSE;
    for (int i = 0; i < 8; i++) filter[i] = v[7 - i];
    return TRUE;
}

extern "C" uint8_t ObexGetFormat(const uint8_t *packet, uint8_t *format) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_FORMAT, 1);
    if (v == nullptr) return FALSE;
    *format = v[0];
    return TRUE;
}

extern "C" uint8_t ObexGetPhonebookSize(const uint8_t *packet, uint16_t *size) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_PHONEBOOK_SIZE, 2);
    if (v == nullptr) return FALSE;
    *size = obexGet16(v);
    return TRUE;
}

extern "C" uint8_t ObexGetNewMissedCalls(const uint8_t *packet, uint8_t *count) {
    const uint8_t *v = fixed_triple(packet, OBEX_AP_NEW_MISSED_CALLS, 1);
    if (v == nullptr) return FALSE;
    *count = v[0];
    return TRUE;
}

extern "C" uint8_t ObexMimeIndex(const uint8_t *text, uint16_t n) {
    for (const MimeRow &row : kMimeTypes) {
        // Comparing the terminator as well keeps "x-bt/vcard" from matching the start of
        // "x-bt/vcard-listing", so row order does not matter. Rows longer than n are skipped,
        // which keeps the loop within the given bytes; bytes after the terminator are ignored.
        size_t k = strlen(row.text) + 1;  // with the terminator
        if (n < k) continue;
        size_t i = 0;
        while (i < k && fold(text[i]) == static_cast<uint8_t>(row.text[i])) i++;
        if (i == k) return row.index;
    }
    return 0;
}

extern "C" uint8_t ObexTypeIndex(uint8_t kind, const uint8_t *packet) {
    uint16_t length = 0;
    uint16_t at = ObexFindType(kind, packet, &length);
    if (at == 0 || length < 4) return 0;
    // Passes the value without the three header bytes: a length of 18 leaves 15, just enough for
    // "x-bt/phonebook" and its terminator. A type sent without its terminator yields 0 when it
    // ends the header.
    return ObexMimeIndex(packet + at + 3, static_cast<uint16_t>(length - 3));
}
