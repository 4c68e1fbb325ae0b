// Extended inquiry response walk and the device information block: the
// name and service classes a nearby device sends, and the {length, tag,
// data} form in which the device search task hands them on.
#include <string.h>

#include "sd_core.h"

namespace {

// UUID16 ranges of the four service words: bit i of word w is base[w] + i.
constexpr uint32_t kServiceBase[4] = {0x1101, 0x1121, 0x1200, 0x1300};

void put_le16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void add_uuid(SdEirContent *out, uint32_t uuid) {
    uint32_t word = 0, bit = 0;
    if (sd_service_bit(uuid, &word, &bit)) {
        out->services[word] |= 1u << bit;
        out->any_service = 1;
    }
}

}  // namespace

// 0x1120 gives word 0 bit 31 and 0x1121 gives word 1 bit 0. The ranges do not overlap, and outside
// them the outputs stay untouched.
bool sd_service_bit(uint32_t uuid16, uint32_t *word, uint32_t *bit) {
    for (uint32_t w = 0; w < 4; w++) {
        if (uuid16 >= kServiceBase[w] && uuid16 < kServiceBase[w] + 32) {
            *word = w;
            *bit = uuid16 - kServiceBase[w];
            return true;
        }
    }
    return false;
}

// dst needs room for SD_NAME_MAX + 1 bytes. src may lack a terminator, since the limit is tested
// before each byte is read.
void sd_copy_name(char *dst, const char *src, uint32_t max) {
    uint32_t n = 0;
    while (n < max && n < SD_NAME_MAX && src[n] != '\0') n++;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The bytes 03 03 0B 11 have length 3 and type 3, leave n = 2 data bytes, yield UUID 0x110B and
// move the walk on by 4.
void sd_eir_parse(const uint8_t *eir, uint32_t length, SdEirContent *out) {
    memset(out, 0, sizeof *out);
    // A response is 240 bytes at most; a peer claiming more gets no further.
    if (length > SD_EIR_MAX_BYTES) length = SD_EIR_MAX_BYTES;
    uint32_t at = 0;
    while (eir != nullptr && at < length) {
        uint32_t len = eir[at];
        if (len == 0 || len > length - at - 1) break;  // end, or a structure cut off by the data's end
        uint8_t type = eir[at + 1];
        const uint8_t *data = eir + at + 2;
        uint32_t n = len - 1;
        switch (type) {
        case 2:
        case 3:
            // Types 2 and 4 are partial UUID lists, 3 and 5 complete ones.
            if (type == 2) out->incomplete = 1;
            for (uint32_t i = 0; i + 2 <= n; i += 2) add_uuid(out, data[i] | (data[i + 1] << 8));
            break;
        case 4:
        case 5:
            if (type == 4) out->incomplete = 1;
            // 32-bit values go through the same ranges, so 0x0000110B sets the same bit as the
            // 16-bit 0x110B.
            for (uint32_t i = 0; i + 4 <= n; i += 4) {
                uint32_t uuid = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) |
                                (static_cast<uint32_t>(data[i + 3]) << 24);
                add_uuid(out, uuid);
            }
            break;
        // Only a complete name counts; a shortened one, type 8, falls to the default case.
        case 9:
            sd_copy_name(out->name, reinterpret_cast<const char *>(data), n);
            out->has_name = 1;
            break;
        default:
            break;
        }
        at += len + 1;
    }
}

uint8_t *sd_info_block_build(const SdDeviceRecord *record, uint32_t *length) {
    uint32_t name_len = static_cast<uint32_t>(strnlen(record->name, SD_NAME_MAX));
    uint32_t uuids = 0;
    for (uint32_t w = 0; w < 4; w++) uuids += static_cast<uint32_t>(__builtin_popcount(record->services[w]));
    // Each part starts with a 2-byte length and a 2-byte tag: a 3-character name and two services
    // need 7 + 8 = 15 bytes.
    uint32_t size = (name_len ? 4 + name_len : 0) + (uuids ? 4 + 2 * uuids : 0);
    *length = size;
    if (size == 0) return nullptr;
    auto *block = static_cast<uint8_t *>(sched_alloc(size));
    uint8_t *p = block;
    if (name_len) {
        // The length field counts the tag and the data but not itself.
        put_le16(p, 2 + name_len);
        put_le16(p + 2, SD_TAG_NAME);
        memcpy(p + 4, record->name, name_len);
        p += 4 + name_len;
    }
    if (uuids) {
        put_le16(p, 2 + 2 * uuids);
        put_le16(p + 2, SD_TAG_SERVICES);
        p += 4;
        // UUIDs go out by bit first, then by word: 0x1101, 0x1121, 0x1200, 0x1300, then 0x1102.
        for (uint32_t bit = 0; bit < 32; bit++) {
            for (uint32_t w = 0; w < 4; w++) {
                if (record->services[w] & (1u << bit)) {
                    put_le16(p, kServiceBase[w] + bit);
                    p += 2;
                }
            }
        }
    }
    return block;
}

// The caller receives a heap copy. An empty name also returns 0, so only the pointer tells it from
// a missing one.
extern "C" uint32_t sd_eir_get_name(const uint8_t *block, uint32_t length, char **name) {
    *name = nullptr;
    uint32_t at = 0;
    while (block != nullptr && at + 4 <= length) {
        uint32_t len = block[at] | (block[at + 1] << 8);
        uint32_t tag = block[at + 2] | (block[at + 3] << 8);
        // The loop condition leaves at least 4 bytes, so the subtraction cannot wrap; a length
        // below 2 would not even cover the tag.
        if (len < 2 || len > length - at - 2) break;
        if (tag == SD_TAG_NAME) {
            uint32_t n = len - 2;
            if (n > SD_NAME_MAX) n = SD_NAME_MAX;
            char *copy = static_cast<char *>(sched_alloc(n + 1));
            memcpy(copy, block + at + 4, n);
            copy[n] = '\0';
            *name = copy;
            return n;
        }
        at += 2 + len;
    }
    return 0;
}
