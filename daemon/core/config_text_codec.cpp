/*
 * Converts between the text forms used on AT lines and in the settings and the binary forms the
 * daemon works with: addresses, hex, UCS-2, UTF-8 and base64. The functions keep no state and
 * write into buffers the caller owns. Strict converters check digits through hex_value, while
 * hex_to_uint accepts whatever it is given and relies on its caller. UCS-2 output is laid out low
 * byte first. The AT helpers search a bounded line without changing it.
 */
#include "config_text_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config_log.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Nothing is written to out unless all twelve characters are hex digits, so a caller keeps its old
// address on failure. "0123456789AB" gives NAP 0x0123, UAP 0x45 and LAP 0x6789AB.
extern "C" int str_to_addr(BdAddr *out, const char *text) {
    if (out == nullptr) {
        CFG_LOGE("%s error: addr==NULL\n", "str_to_addr");
        return FALSE;
    }
    if (text == nullptr) {
        CFG_LOGE("%s error: str==NULL\n", "str_to_addr");
        return FALSE;
    }
    size_t n = std::strlen(text);
    bool ok = n == 12;
    for (size_t i = 0; ok && i < n; ++i) ok = hex_value(text[i]) >= 0;
    if (!ok) {
        CFG_LOGE("%s error: str:%s invalid\n", "str_to_addr", text);
        return FALSE;
    }
    out->nap = static_cast<uint16_t>(hex_to_uint(text, 4));
    out->uap = static_cast<uint8_t>(hex_to_uint(text + 4, 2));
    out->lap = hex_to_uint(text + 6, 6);
    return TRUE;
}

extern "C" int addr_to_str(char *out, const BdAddr *addr) {
    if (out == nullptr) {
        CFG_LOGE("%s error: str==NULL\n", "addr_to_str");
        return FALSE;
    }
    if (addr == nullptr) {
        CFG_LOGE("%s error: addr==NULL\n", "addr_to_str");
        return FALSE;
    }
    // The fixed widths 4, 2 and 6 plus the terminator make exactly 13 bytes. Masking the LAP to 24
    // bits keeps stray high bits from widening the last field and cutting off its end.
    std::snprintf(out, 13, "%04X%02X%06X", addr->nap, addr->uap, addr->lap & 0xFFFFFFu);
    return TRUE;
}

// Stops at count digits or at NUL. Characters are not checked, so callers that need strict input
// must do so first, as str_to_addr does. With more than eight digits, only the last eight remain
// in the result.
extern "C" uint32_t hex_to_uint(const char *digits, int32_t count) {
    uint32_t v = 0;
    if (digits == nullptr) return 0;
    for (int32_t i = 0; i < count && digits[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(digits[i]);
        // Digits carry their value in the low four bits; letters of either case start at 1 there,
        // hence the 9. For "1F", '1' gives 1, 'F' (0x46) gives 6 + 9 = 15, and the result is 0x1F.
        v = (v << 4) | ((c < 'A' ? (c & 0xF) : (c & 0xF) + 9) & 0xF);
    }
    return v;
}

extern "C" int config_format(char *out, uint32_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A result of size or more means the text was cut. With size 0 nothing is written and only the
    // length is computed.
    int n = std::vsnprintf(size ? out : nullptr, size, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" void log_hex(const char *label, const uint8_t *bytes, uint32_t count) {
    std::string line;
    if (label != nullptr) line.append(label).append(": ");
    char hex[4];
    for (uint32_t i = 0; bytes != nullptr && i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        line.append(hex);
    }
    CFG_LOGE("%s", line.c_str());
}

extern "C" void log_at_line(const char *label, const char *line, uint32_t length) {
    if (line == nullptr) return;
    size_t n = strnlen(line, length);
    // A line break or 'A' at the start is taken as readable AT text and printed up to the first
    // NUL. Other data is dumped as hex over the full length, including bytes after a NUL.
    if (n > 0 && (line[0] == '\n' || line[0] == '\r' || line[0] == 'A')) {
        if (label != nullptr)
            CFG_LOGD("#########%s:%.*s", label, static_cast<int>(n), line);
        else
            CFG_LOGD("#########%.*s", static_cast<int>(n), line);
        return;
    }
    log_hex(label, reinterpret_cast<const uint8_t *>(line), length);
}

extern "C" uint32_t cod_to_device_type(uint32_t cod) {
    // The major device class sits in bits 8 to 12. 0x240404 shifts to 0x2404 and masks to 4, so
    // the type is 4. Classes 1 to 8 map to themselves, 31 becomes 9, and the rest become 0.
    uint32_t major = (cod >> 8) & 0x1F;
    if (major >= 1 && major <= 8) return major;
    return major == 31 ? 9 : 0;
}

// Turns big-endian hex text into low-byte-first units and returns the byte count, without a
// terminator. A bad digit gives 0, though earlier bytes may already be in out; a single digit left
// over at length is ignored.
extern "C" uint32_t hexstr_to_ucs2(const char *hex, uint32_t length, uint8_t *out, uint32_t capacity) {
    if (hex == nullptr || out == nullptr) return 0;
    uint32_t k = 0;
    // Byte k goes to k ^ 1: both places of a pair must fit.
    for (uint32_t i = 0; i + 1 < length && hex[i] != '\0' && (k | 1u) < capacity; i += 2, ++k) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        // Flipping the lowest bit of k swaps the bytes in each pair: "0041" puts 00 at out[1] and
        // 41 at out[0].
        out[k ^ 1u] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return k;
}

// Stops at NUL, a double quote, or a sequence it cannot decode, including four-byte ones, and
// keeps what came before. The returned byte count leaves out the zero unit, for which the loop
// reserves one place.
extern "C" uint32_t utf8_to_ucs2(const char *text, uint32_t length, uint8_t *out, uint32_t capacity) {
    if (text == nullptr || out == nullptr || capacity == 0) return 0;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    uint32_t i = 0, units = 0;
    while (i < length && in[i] != '\0' && in[i] != '"' && units + 1 < capacity) {
        unsigned char c = in[i];
        uint32_t unit;
        if (c < 0x80) {
            unit = c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < length && utf8_continuation(in[i + 1])) {
            unit = (c & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu);
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < length && utf8_continuation(in[i + 1]) &&
                   utf8_continuation(in[i + 2])) {
            // The lead byte gives four bits and each continuation byte six: E4 BD A0 becomes
            // 0x4000 | 0x0F40 | 0x20 = 0x4F60, stored as 60 4F.
            unit = (c & 0x0Fu) << 12 | (in[i + 1] & 0x3Fu) << 6 | (in[i + 2] & 0x3Fu);
            i += 3;
        } else {
            break;
        }
        out[2 * units] = static_cast<uint8_t>(unit & 0xFF);
        out[2 * units + 1] = static_cast<uint8_t>(unit >> 8);
        ++units;
    }
    out[2 * units] = 0;
    out[2 * units + 1] = 0;
    return units * 2;
}

// The input must end with a zero unit, as no length is passed. Room for the whole character is
// checked before its first byte is written, so the output never ends in a partial sequence. For
// example, 0x00E9 needs two bytes and becomes C3 A9.
extern "C" int32_t ucs2_to_utf8(const uint16_t *text, uint8_t *out, uint32_t capacity) {
    if (text == nullptr || out == nullptr) return -1;
    uint32_t n = 0;
    for (const uint16_t *p = text; *p != 0; ++p) {
        uint16_t u = *p;
        uint32_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (n + need > capacity) break;
        if (need == 1) {
            out[n++] = static_cast<uint8_t>(u);
        } else if (need == 2) {
            out[n++] = static_cast<uint8_t>(0xC0 | u >> 6);
            out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        } else {
            out[n++] = static_cast<uint8_t>(0xE0 | u >> 12);
            out[n++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        }
    }
    return static_cast<int32_t>(n);
}

extern "C" int hexstr_to_bytes(uint8_t *out, uint32_t capacity, const char *hex, uint32_t length) {
    if (out == nullptr || hex == nullptr || length % 2 != 0 || length / 2 > capacity) return FALSE;
    // All digits are checked before the first write, so out is unchanged whenever FALSE is
    // returned.
    for (uint32_t i = 0; i < length; ++i) {
        if (hex_value(hex[i]) < 0) return FALSE;
    }
    for (uint32_t i = 0; i < length; i += 2)
        out[i / 2] = static_cast<uint8_t>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
    return TRUE;
}

// Returns the rest of text after the prefix, which is an empty string, not null, when both are
// equal. An empty prefix counts as no match.
extern "C" const char *text_starts_with(const char *text, const char *prefix) {
    if (text == nullptr || prefix == nullptr || prefix[0] == '\0') return nullptr;
    size_t n = std::strlen(prefix);
    return std::strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

extern "C" int at_contains(const char *line, const char *text, int32_t limit) {
    if (line == nullptr || text == nullptr || text[0] == '\0' || limit <= 0) return FALSE;
    // The line's data ends at NUL, CR, '"' or after limit bytes; nothing past
    // limit is read, as the caller's buffer may end there.
    int32_t end = 0;
    while (end < limit && line[end] != '\0' && line[end] != '\r' && line[end] != '"') ++end;
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(end)) return FALSE;
    // Only the tail of the data is compared, so text must stand directly before the end found
    // above. In "+CSCS: UCS2" followed by CR, end is 11 and "UCS2" is compared from offset 7.
    return std::memcmp(line + end - n, text, n) == 0 ? TRUE : FALSE;
}

// Uses the first occurrence of key. For +CSCS: "UCS2" and the key +CSCS, the search resumes at 5,
// skips the colon, blank and quote to 8, and ends at 12, giving length 4 and position 8. An empty
// value also returns 0, but with a position above 0, unlike an absent key.
extern "C" uint32_t at_find_value(const char *line, const char *key, uint32_t length, uint32_t *position) {
    if (position != nullptr) *position = 0;
    if (line == nullptr || key == nullptr || key[0] == '\0') return 0;
    const uint32_t n = static_cast<uint32_t>(strnlen(line, length));
    const uint32_t key_len = static_cast<uint32_t>(strlen(key));
    uint32_t at = 0;
    while (at + key_len <= n && std::memcmp(line + at, key, key_len) != 0) ++at;
    if (at + key_len > n) return 0;
    at += key_len;
    while (at < n && (line[at] == ' ' || line[at] == '\t' || line[at] == ':' || line[at] == '"')) ++at;
    uint32_t end = at;
    while (end < n && line[end] != '\r' && line[end] != '\n' && line[end] != '"') ++end;
    if (position != nullptr) *position = at;
    return end - at;
}

// Decoding ends at NUL, '=' or the first character outside the alphabet, such as a line break, and
// keeps the bytes made so far. Leftover bits that do not fill a byte are dropped.
extern "C" uint32_t base64_decode(const char *text, uint8_t *out, uint32_t capacity) {
    if (text == nullptr || out == nullptr) return 0;
    uint32_t n = 0, bits = 0, acc = 0;
    for (const char *p = text; *p != '\0' && *p != '='; ++p) {
        int v = base64_value(*p);
        if (v < 0) break;
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n == capacity) break;
            // The cast drops bits already delivered. For "TW", the values 19 and 22 make acc 1238
            // with 12 bits; shifting by the 4 left over gives 77, the letter M.
            out[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    return n;
}
