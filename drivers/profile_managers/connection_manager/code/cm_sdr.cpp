// Service-record lists of the shared service search.
#include "cm_sdr.h"

#include <string.h>

#include <vector>

#include "cm_sdp_element.h"
#include "scheduler.h"

namespace {

// Builds, reads and rewrites service-record buffers held as list nodes. Access to an existing
// record goes through record_at, which has parse check the whole buffer and return a Record view
// onto the node's data. Setting the handle keeps the size and is written in place; changes to
// attributes go through rebuild, which gives the node a new buffer, so a view or attribute pointer
// taken earlier must not be used afterwards. Records start empty and gain attribute IDs, a handle
// and attribute bytes by separate calls.
constexpr uint16_t kRecordHeader32 = 22;
constexpr uint16_t kRecordHeader128 = 34;
constexpr uint16_t kOffMarker = 2;
constexpr uint16_t kOffResult = 4;
constexpr uint16_t kOffHandle = 10;
constexpr uint16_t kOffAttrCount = 14;
constexpr uint16_t kOffKind = 16;
constexpr uint16_t kOffUuid = 18;
constexpr uint16_t kAttrOffId = 4;
constexpr uint16_t kAttrOffResult = 6;

// Copied with memcpy because an attribute with an odd number of bytes leaves the next one at an
// odd offset.
uint16_t rd16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void wr16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void put_triple(uint8_t *p, uint16_t result) {
    wr16(p, result);
    wr16(p + 2, 1);
    wr16(p + 4, result == 0 ? 0 : CMN_SDR_NOT_FOUND);
}

struct Attr {
    uint16_t offset;
    uint16_t size;  // header and bytes
};

// A checked view of one record buffer and its attributes.
struct Record {
    // Points into the list node, not at a copy; the cast in parse lets cmnSdrSetHandle write
    // through it.
    uint8_t *buf = nullptr;
    uint16_t len = 0;
    uint16_t kind = 0;
    uint16_t header = 0;
    std::vector<Attr> attrs;
};

// Accepts a buffer only if its length field, marker, kind and attribute chain agree with len to
// the byte. r is filled at the very end, so a refused buffer leaves it unchanged. A kind-2 record
// with one empty attribute is 22 + 12 = 34 bytes long and starts with the value 32.
bool parse(const uint8_t *buf, uint16_t len, Record *r) {
    if (buf == nullptr || len < kRecordHeader32 || rd16(buf) != len - 2 || rd16(buf + kOffMarker) != CMN_SDR_RECORD_MARKER) {
        return false;
    }
    const uint16_t kind = rd16(buf + kOffKind);
    const uint16_t header = kind == CMN_SDR_UUID_32 ? kRecordHeader32 : kind == CMN_SDR_UUID_128 ? kRecordHeader128 : 0;
    if (header == 0 || len < header) return false;
    const uint16_t count = rd16(buf + kOffAttrCount);
    std::vector<Attr> attrs;
    uint32_t at = header;
    for (uint16_t i = 0; i < count; i++) {
        if (at + CMN_SDR_ATTRIBUTE_HEADER > len) return false;
        // The stored length leaves out its own two bytes. The minimum checked below keeps each
        // entry at 12 bytes or more, which cmnSdrFindAttributeUintEx relies on when it subtracts
        // the header.
        const uint32_t size = (uint32_t)rd16(buf + at) + 2;
        if (size < CMN_SDR_ATTRIBUTE_HEADER || at + size > len || rd16(buf + at + 2) != CMN_SDR_ATTRIBUTE_MARKER) {
            return false;
        }
        attrs.push_back(Attr{(uint16_t)at, (uint16_t)size});
        at += size;
    }
    if (at != len) return false;
    r->buf = const_cast<uint8_t *>(buf);
    r->len = len;
    r->kind = kind;
    r->header = header;
    r->attrs = std::move(attrs);
    return true;
}

bool record_at(CmnListNode *list, uint16_t n, Record *r) {
    CmnListNode *node = cmnListGetNode(list, n);
    return node != nullptr && parse(static_cast<const uint8_t *>(node->data), node->length, r);
}

// The caller must have checked the kind, as a value other than CMN_SDR_UUID_32 is laid out as
// 128-bit. The zeroed allocation supplies the attribute count of 0.
uint8_t *new_record(uint16_t kind, const void *uuid, uint32_t handle, uint16_t *size) {
    const uint16_t header = kind == CMN_SDR_UUID_32 ? kRecordHeader32 : kRecordHeader128;
    auto *b = static_cast<uint8_t *>(sched_zalloc(header));
    wr16(b, header - 2);
    wr16(b + kOffMarker, CMN_SDR_RECORD_MARKER);
    put_triple(b + kOffResult, CMN_SDR_NOT_FOUND);
    wr32(b + kOffHandle, handle);
    wr16(b + kOffKind, kind);
    memcpy(b + kOffUuid, uuid, kind == CMN_SDR_UUID_32 ? 4 : 16);
    *size = header;
    return b;
}

void fill_attribute(uint8_t *p, uint16_t id, const uint8_t *data, uint16_t length) {
    wr16(p, (uint16_t)(CMN_SDR_ATTRIBUTE_HEADER - 2 + length));
    wr16(p + 2, CMN_SDR_ATTRIBUTE_MARKER);
    wr16(p + kAttrOffId, id);
    // An attribute without bytes counts as not found, so replacing its bytes with none also resets
    // the result.
    put_triple(p + kAttrOffResult, length > 0 ? 0 : CMN_SDR_NOT_FOUND);
    if (length > 0) memcpy(p + CMN_SDR_ATTRIBUTE_HEADER, data, length);
}

// Record N rebuilt with attribute M's bytes replaced (M == count appends).
bool rebuild(CmnListNode *list, uint16_t n, uint16_t m, uint16_t id, const uint8_t *data, uint16_t length) {
    Record r;
    if (!record_at(list, n, &r) || m > r.attrs.size()) return false;
    const uint32_t old_size = m < r.attrs.size() ? r.attrs[m].size : 0;
    const uint32_t total = (uint32_t)r.len - old_size + CMN_SDR_ATTRIBUTE_HEADER + length;
    if (total > 0xFFFF) return false;
    auto *b = static_cast<uint8_t *>(sched_alloc(total));
    const uint32_t at = m < r.attrs.size() ? r.attrs[m].offset : r.len;
    memcpy(b, r.buf, at);
    fill_attribute(b + at, id, data, length);
    const uint32_t rest = r.len - at - old_size;
    memcpy(b + at + CMN_SDR_ATTRIBUTE_HEADER + length, r.buf + at + old_size, rest);
    wr16(b, (uint16_t)(total - 2));
    if (m == r.attrs.size()) wr16(b + kOffAttrCount, (uint16_t)(r.attrs.size() + 1));
    // The node's buffer is replaced last, after data and r.buf have been read, so data may lie
    // inside the record being rebuilt.
    return cmnListSetData(list, n, b, (uint16_t)total);
}

uint16_t first_kind(CmnListNode *list) {
    Record r;
    return record_at(list, 0, &r) ? r.kind : 0;
}

}  // namespace

bool cmnSdrCreateEmptySdrData(CmnListNode **list, uint16_t uuidKind, const void *uuid) {
    if (list == nullptr || uuid == nullptr || (uuidKind != CMN_SDR_UUID_32 && uuidKind != CMN_SDR_UUID_128)) {
        return false;
    }
    // A list holds one kind of UUID. first_kind gives 0 for an unreadable first record, which
    // equals neither kind, so nothing is added to such a list.
    if (*list != nullptr && first_kind(*list) != uuidKind) return false;
    uint16_t size;
    uint8_t *b = new_record(uuidKind, uuid, 0, &size);
    *list = cmnListAppend(*list, b, size);
    return true;
}

bool cmnSdrCreateUuid16SdrData(CmnListNode **list, uint32_t uuid) {
    // The value is stored as four bytes in host order, so 0x110A becomes 0x0000110A and
    // cmnSdrFindRecordByUuid32 can find it.
    return cmnSdrCreateEmptySdrData(list, CMN_SDR_UUID_32, &uuid);
}

uint8_t *cmnSdrCreateAttributeData(uint16_t attributeId, const uint8_t *data, uint16_t length, uint16_t *size) {
    if (data == nullptr) length = 0;
    // Header and bytes together must fit the 16-bit size, which caps the bytes at 65523.
    if (length > 0xFFFF - CMN_SDR_ATTRIBUTE_HEADER) return nullptr;
    auto *b = static_cast<uint8_t *>(sched_alloc(CMN_SDR_ATTRIBUTE_HEADER + length));
    fill_attribute(b, attributeId, data, length);
    if (size != nullptr) *size = (uint16_t)(CMN_SDR_ATTRIBUTE_HEADER + length);
    return b;
}

bool cmnSdrAddAttribute(CmnListNode *list, uint16_t record, uint16_t attributeId) {
    Record r;
    if (!record_at(list, record, &r)) return false;
    return rebuild(list, record, (uint16_t)r.attrs.size(), attributeId, nullptr, 0);
}

uint16_t cmnSdrGetUuidKind(CmnListNode *list, uint16_t record) {
    Record r;
    return record_at(list, record, &r) ? r.kind : 0;
}

bool cmnSdrGetUuid32(CmnListNode *list, uint16_t record, uint32_t *uuid) {
    Record r;
    if (!record_at(list, record, &r) || r.kind != CMN_SDR_UUID_32) return false;
    *uuid = rd32(r.buf + kOffUuid);
    return true;
}

bool cmnSdrGetUuid128(CmnListNode *list, uint16_t record, uint8_t uuid[16]) {
    Record r;
    if (!record_at(list, record, &r) || r.kind != CMN_SDR_UUID_128) return false;
    memcpy(uuid, r.buf + kOffUuid, 16);
    return true;
}

bool cmnSdrGetHandle(CmnListNode *list, uint16_t record, uint32_t *handle) {
    Record r;
    if (!record_at(list, record, &r)) return false;
    *handle = rd32(r.buf + kOffHandle);
    return true;
}

bool cmnSdrGetResult(CmnListNode *list, uint16_t record, uint16_t *result) {
    Record r;
    if (!record_at(list, record, &r)) return false;
    *result = rd16(r.buf + kOffResult);
    return true;
}

uint16_t cmnSdrGetNumOfAttributes(CmnListNode *list, uint16_t record) {
    Record r;
    return record_at(list, record, &r) ? (uint16_t)r.attrs.size() : 0;
}

bool cmnSdrGetServiceUuid16(CmnListNode *list, uint16_t record, uint16_t *uuid16) {
    uint32_t uuid;
    if (!cmnSdrGetUuid32(list, record, &uuid)) return false;
    *uuid16 = (uint16_t)uuid;
    return true;
}

const uint8_t *cmnSdrGetAttribute(CmnListNode *list, uint16_t record, uint16_t attribute, uint16_t *length) {
    Record r;
    if (!record_at(list, record, &r) || attribute >= r.attrs.size()) return nullptr;
    // The length includes the 12-byte header, so 12 means an attribute without bytes.
    if (length != nullptr) *length = r.attrs[attribute].size;
    return r.buf + r.attrs[attribute].offset;
}

bool cmnSdrGetAttributeId(CmnListNode *list, uint16_t record, uint16_t attribute, uint16_t *id) {
    uint16_t length;
    const uint8_t *a = cmnSdrGetAttribute(list, record, attribute, &length);
    if (a == nullptr) return false;
    *id = rd16(a + kAttrOffId);
    return true;
}

bool cmnSdrFindRecordByUuid32(CmnListNode *list, uint32_t uuid, uint16_t *record) {
    const uint16_t n = cmnListCount(list);
    for (uint16_t i = 0; i < n; i++) {
        uint32_t u;
        // A malformed record fails the read and is passed over, so it doesn't end the search.
        if (cmnSdrGetUuid32(list, i, &u) && u == uuid) {
            *record = i;
            return true;
        }
    }
    return false;
}

bool cmnSdrFindRecordByUuid128(CmnListNode *list, const uint8_t uuid[16], uint16_t *record) {
    const uint16_t n = cmnListCount(list);
    for (uint16_t i = 0; i < n; i++) {
        uint8_t u[16];
        if (cmnSdrGetUuid128(list, i, u) && memcmp(u, uuid, 4) == 0) {
            *record = i;
            return true;
        }
    }
    return false;
}

bool cmnSdrSetHandle(CmnListNode *list, uint16_t record, uint32_t handle) {
    Record r;
    if (!record_at(list, record, &r)) return false;
    // The handle and the result have a fixed size, so they are written into the node's buffer and
    // no rebuild is needed.
    wr32(r.buf + kOffHandle, handle);
    put_triple(r.buf + kOffResult, 0);
    return true;
}

bool cmnSdrSetAttributeBytes(CmnListNode *list, uint16_t record, uint16_t attribute, const uint8_t *data,
                             uint16_t length) {
    uint16_t id;
    // The ID is fetched first because rebuild writes a fresh attribute header and needs it.
    if (!cmnSdrGetAttributeId(list, record, attribute, &id)) return false;
    if (data == nullptr) length = 0;
    return rebuild(list, record, attribute, id, data, length);
}

bool cmnSdrAppendEmptyCopy(CmnListNode **list, uint16_t record) {
    Record r;
    if (list == nullptr || !record_at(*list, record, &r)) return false;
    uint16_t size;
    uint8_t *b = new_record(r.kind, r.buf + kOffUuid, 0, &size);
    const std::vector<Attr> attrs = r.attrs;
    const uint8_t *src = r.buf;
    std::vector<uint16_t> ids;
    // The IDs are collected before the list changes. Each cmnSdrAddAttribute below rebuilds the
    // new record, and the loop then depends on no view into the list.
    for (const Attr &a : attrs) ids.push_back(rd16(src + a.offset + kAttrOffId));
    *list = cmnListAppend(*list, b, size);
    const uint16_t last = (uint16_t)(cmnListCount(*list) - 1);
    for (uint16_t id : ids) {
        if (!cmnSdrAddAttribute(*list, last, id)) return false;
    }
    return true;
}

bool cmnSdrFindAttributeUintEx(CmnListNode *list, uint16_t record, uint16_t attributeId, uint32_t *value,
                               uint8_t *size) {
    Record r;
    if (!record_at(list, record, &r)) return false;
    for (const Attr &a : r.attrs) {
        const uint8_t *p = r.buf + a.offset;
        if (rd16(p + kAttrOffId) != attributeId) continue;
        const uint8_t *bytes = p + CMN_SDR_ATTRIBUTE_HEADER;
        const uint32_t n = a.size - CMN_SDR_ATTRIBUTE_HEADER;
        // The first attribute with the ID decides: if it has no bytes, or they don't start with
        // 0x09 and the same ID, the search fails instead of trying a later one.
        if (n < 3 || bytes[0] != 0x09 || (uint16_t)(bytes[1] << 8 | bytes[2]) != attributeId) return false;
        uint32_t v;
        uint8_t s;
        // With the bytes 09 00 09 35 03 19 11 0A the reader starts at the sequence header, skips
        // it and gives 0x110A with size 3.
        if (!cmnSdrGetUintElement(bytes + 3, n - 3, &v, &s, 1)) return false;
        *value = v;
        if (size != nullptr) *size = s;
        return true;
    }
    return false;
}

bool cmnSdrFindAttributeUint(CmnListNode *list, uint16_t record, uint16_t attributeId, uint32_t *value) {
    return cmnSdrFindAttributeUintEx(list, record, attributeId, value, nullptr);
}

void cmnSdrSetDefaultAttrSize(uint16_t *size) {
    if (size != nullptr) *size = CMN_SDR_ATTRIBUTE_HEADER;
}
