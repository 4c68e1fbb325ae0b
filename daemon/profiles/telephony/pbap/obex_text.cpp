// 16-bit OBEX texts and their conversion from UTF-8.
#include "obex_text.h"

#include <string.h>

#include "pac_api.h"
#include "scheduler.h"

namespace {

constexpr uint16_t kReplacement = 0xFFFD;

// Units lie high byte first whatever the host's byte order: on a little-endian machine the letter
// A is stored as 00 41 and reads as 0x4100 through the pointer. Code that needs a character's
// value therefore goes through bytes; plain unit reads serve for tests against zero and for
// equality.
uint8_t high(const uint16_t *unit) { return reinterpret_cast<const uint8_t *>(unit)[0]; }
uint8_t low(const uint16_t *unit) { return reinterpret_cast<const uint8_t *>(unit)[1]; }

void put(uint16_t *unit, uint16_t value) {
    auto *b = reinterpret_cast<uint8_t *>(unit);
    b[0] = static_cast<uint8_t>(value >> 8);
    b[1] = static_cast<uint8_t>(value);
}

uint8_t fold(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool same_unit(const uint16_t *a, const uint16_t *b) {
    if (*a == *b) return true;
    // Folding needs both high bytes to be 0 and covers a to z: 00 61 matches 00 41, but 01 61 does
    // not, and 00 E9 differs from 00 C9.
    return high(a) == 0 && high(b) == 0 && fold(low(a)) == fold(low(b));
}

bool continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// One character from UTF-8 at text; *used is how many bytes it took. A lead
// byte whose continuation bytes are missing or malformed takes one byte and
// gives U+FFFD, so a cut text never reads past its terminator.
uint16_t decode(const uint8_t *text, uint32_t *used) {
    uint8_t lead = text[0];
    if (lead < 0x80) {
        *used = 1;
        return lead;
    }
    if (lead >= 0xE0) {
        // The test stops at the first byte that fails, so text[2] is not read when text[1] is the
        // terminator. E2 82 AC gives 2 << 12 | 2 << 6 | 0x2C = 0x20AC.
        if (continuation(text[1]) && continuation(text[2])) {
            *used = 3;
            return static_cast<uint16_t>((lead & 0x0F) << 12 | (text[1] & 0x3F) << 6 | (text[2] & 0x3F));
        }
    } else if (lead >= 0xC0 && continuation(text[1])) {
        *used = 2;
        return static_cast<uint16_t>((lead & 0x1F) << 6 | (text[1] & 0x3F));
    }
    *used = 1;
    // A stray continuation byte such as 0x80 ends here too; taking one byte keeps the caller's
    // loop moving.
    return kReplacement;
}

}  // namespace

extern "C" uint32_t utf16_strlen(const uint16_t *text) {
    if (text == nullptr) return 0;
    uint32_t n = 0;
    while (text[n] != 0) n++;
    return n;
}

extern "C" uint32_t obexUtf16ByteLen(const uint16_t *text) { return utf16_strlen(text) * 2; }

extern "C" uint32_t obexAsciiToUtf16(uint16_t *out, const char *text) {
    uint32_t n = text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0;
    // Byte stores: out may sit at any offset of a packet.
    for (uint32_t i = 0; i < n; i++) put(&out[i], static_cast<uint8_t>(text[i]));
    put(&out[n], 0);
    return (n + 1) * 2;
}

extern "C" uint16_t *obexUtf16Copy(uint16_t *to, const uint16_t *from) {
    // from must not be null: its length would count as 0, but the terminator is still read. The
    // two areas must not overlap.
    memcpy(to, from, (utf16_strlen(from) + 1) * 2);
    return to;
}

extern "C" uint16_t *obexUtf16Append(uint16_t *to, const uint16_t *from) {
    obexUtf16Copy(to + utf16_strlen(to), from);
    return to;
}

extern "C" const uint16_t *obexUtf16FindLast(const uint16_t *text, const uint16_t *needle) {
    uint32_t n = utf16_strlen(text), k = utf16_strlen(needle);
    if (text == nullptr || k == 0 || k > n) return nullptr;
    // Starts at the last place where needle fits: with n = 5 and k = 2 it tries 3, 2, 1 and 0.
    for (uint32_t at = n - k + 1; at-- > 0;) {
        if (memcmp(text + at, needle, k * 2) == 0) return text + at;
    }
    return nullptr;
}

extern "C" uint8_t obexUtf16EqualN(const uint16_t *a, const uint16_t *b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        // The zero tests come first, since two terminators would compare equal and let the loop
        // run past both texts.
        if (a[i] == 0 || b[i] == 0 || !same_unit(&a[i], &b[i])) return FALSE;
    }
    return TRUE;
}

extern "C" uint8_t obexUtf16Equal(const uint16_t *a, const uint16_t *b) {
    uint32_t n = utf16_strlen(a);
    return n == utf16_strlen(b) && (n == 0 || obexUtf16EqualN(a, b, n)) ? TRUE : FALSE;
}

extern "C" uint16_t *obexUtf16Join(const uint16_t *prefix, const uint16_t *text) {
    uint32_t p = utf16_strlen(prefix), t = utf16_strlen(text);
    auto *out = static_cast<uint16_t *>(sched_alloc((p + t + 1) * 2));
    // A null part counts 0 units and is skipped, because memcpy must not be given a null pointer.
    if (p != 0) memcpy(out, prefix, p * 2);
    if (t != 0) memcpy(out + p, text, t * 2);
    out[p + t] = 0;
    return out;
}

extern "C" uint16_t *PacUtf8ToUnicode(const char *text) {
    if (text == nullptr) return nullptr;
    const auto *bytes = reinterpret_cast<const uint8_t *>(text);
    uint32_t units = 0, used = 0;
    // This pass counts the units for the allocation; the second one writes them through the same
    // decode, so both agree on the number.
    for (uint32_t at = 0; bytes[at] != 0; at += used) {
        decode(bytes + at, &used);
        units++;
    }
    auto *out = static_cast<uint16_t *>(sched_alloc((units + 1) * 2));
    uint32_t i = 0;
    for (uint32_t at = 0; bytes[at] != 0; at += used) put(&out[i++], decode(bytes + at, &used));
    out[i] = 0;
    return out;
}
