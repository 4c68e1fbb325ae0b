/*
 * Exercises the text conversions that config.h declares: device addresses, hex, UCS-2, UTF-8 and
 * base64, plus the helpers for AT lines. Tables pair an input and its limits with the expected
 * result. Capacity cases write into a Guarded buffer whose tail is checked afterwards, so a write
 * past the stated capacity fails the test just as a wrong result does. The tests share no mutable
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"

namespace {

constexpr uint8_t kCanary = 0xA5;

// The digits come out in upper case, so expected strings in the tables must be upper case too.
std::string hex(const uint8_t* bytes, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// Output buffer with canary bytes behind the capacity.
struct Guarded {
    // The eight canary bytes lie inside the vector, so a small overrun lands in memory the test
    // owns and intact() can find it. With cap 0, data() still points at the canary, so
    // zero-capacity cases pass a real pointer.
    explicit Guarded(size_t cap) : cap(cap), buf(cap + 8, kCanary) {}
    bool intact() const {
        for (size_t i = cap; i < buf.size(); ++i)
            if (buf[i] != kCanary) return false;
        return true;
    }
    size_t cap;
    std::vector<uint8_t> buf;
};

}  // namespace

TEST(ConfigTextCodec, addresses_convert_both_ways) {
    struct Case {
        const char* text;
        int ok;
        uint16_t nap;
        uint8_t uap;
        uint32_t lap;
    } cases[] = {
        {"0022580A1B2C", 1, 0x0022, 0x58, 0x0A1B2C}, {"ffeeddccbbaa", 1, 0xFFEE, 0xDD, 0xCCBBAA},
        {"0022580A1B2", 0, 0, 0, 0},                  {"0022580A1B2C0", 0, 0, 0, 0},
        {"0022580A1B2G", 0, 0, 0, 0},                 {"", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        BdAddr a{};
        EXPECT_EQ(str_to_addr(&a, c.text), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.nap, c.nap);
        EXPECT_EQ(a.uap, c.uap);
        EXPECT_EQ(a.lap, c.lap);
        char back[13];
        EXPECT_TRUE(addr_to_str(back, &a));
        // One input is in lower case; the round trip has to keep the value, not the letter case.
        EXPECT_STRCASEEQ(back, c.text);
    }
    // The first field, lap, is 32 bits wide but gets six digits in the text. Printed in full, the
    // address would need 4 + 2 + 8 digits and overrun out, so the top byte has to be dropped.
    BdAddr a{0xFFFFFFFF, 0xFF, 0xFFFF};
    char out[13];
    EXPECT_TRUE(addr_to_str(out, &a));
    EXPECT_STREQ(out, "FFFFFFFFFFFF");
    EXPECT_FALSE(str_to_addr(nullptr, "0022580A1B2C"));
    EXPECT_FALSE(str_to_addr(&a, nullptr));
    EXPECT_FALSE(addr_to_str(nullptr, &a));
    EXPECT_FALSE(addr_to_str(out, nullptr));
    EXPECT_EQ(hex_to_uint("aF09", 4), 0xAF09u);
    // The count is an upper limit: the terminator ends the number after two digits.
    EXPECT_EQ(hex_to_uint("12", 8), 0x12u);
}

// Four digits form one unit, high byte first, and are stored low byte first: 0041 becomes 41 00.
// Capacity counts bytes, and a pair that does not fit is left out whole.
TEST(ConfigTextCodec, hexstr_to_ucs2_swaps_pairs_within_capacity) {
    struct Case {
        const char* in;
        uint32_t length, cap, want_n;
        const char* want;  // bytes written, in hex
    } cases[] = {
        {"00410042", 8, 8, 4, "41004200"},
        {"00410042", 8, 4, 4, "41004200"},
        {"00410042", 8, 3, 2, "4100"},  // the second pair would need place 3
        {"00410042", 8, 0, 0, ""},
        {"004100", 6, 8, 3, ""},  // odd byte count: only the whole pair is checked below
        {"00Z1", 4, 8, 0, ""},
        {"0041", 100, 8, 2, "4100"},  // stops at NUL
    };
    for (const Case& c : cases) {
        Guarded g(c.cap);
        uint32_t n = hexstr_to_ucs2(c.in, c.length, g.buf.data(), c.cap);
        EXPECT_EQ(n, c.want_n) << c.in << " cap " << c.cap;
        // An empty want leaves just the count and the canary to check.
        if (c.want[0]) {
            EXPECT_EQ(hex(g.buf.data(), std::strlen(c.want) / 2), c.want);
        }
        EXPECT_TRUE(g.intact()) << c.in << " cap " << c.cap;
    }
}

// Capacity counts units of two bytes, while the result counts bytes and leaves out the closing
// zero unit. With three units, Abc becomes A, b and zero, and the result is 4. A double quote ends
// the input, a semicolon does not.
TEST(ConfigTextCodec, utf8_to_ucs2_bounded_by_units) {
    struct Case {
        const char* in;
        uint32_t cap_units, want_bytes;
        const char* want;  // units written plus the zero unit, in hex
    } cases[] = {
        {"Ab", 8, 4, "410062000000"},
        {"\xC3\xA9\xE4\xB8\xAD", 8, 4, "E9002D4E0000"},
        {"Abc", 3, 4, "410062000000"},  // room for two units and the zero
        {"Abc", 1, 0, "0000"},
        {"Ab\"c", 8, 4, "410062000000"},
        {"A\xC3", 8, 2, "41000000"},      // cut sequence
        {"A\xF0\x9F\x98\x80", 8, 2, "41000000"},  // four-byte form is not taken
        {"a;b", 8, 6, "61003B0062000000"},
    };
    for (const Case& c : cases) {
        Guarded g(c.cap_units * 2);
        EXPECT_EQ(utf8_to_ucs2(c.in, std::strlen(c.in), g.buf.data(), c.cap_units), c.want_bytes) << c.in;
        EXPECT_EQ(hex(g.buf.data(), std::strlen(c.want) / 2), c.want) << c.in;
        EXPECT_TRUE(g.intact()) << c.in;
    }
    // With no room even for the zero unit, nothing may be written.
    Guarded none(0);
    EXPECT_EQ(utf8_to_ucs2("A", 1, none.buf.data(), 0), 0u);
    EXPECT_TRUE(none.intact());
    uint8_t out[8];
    EXPECT_EQ(utf8_to_ucs2("ABCD", 2, out, 4), 4u);  // input length bounds too
}

// The characters take 1, 2 and 3 bytes, so 6 bytes hold the text without a terminator. At capacity
// 5 the last one does not fit and the result is 1 + 2 = 3.
TEST(ConfigTextCodec, ucs2_to_utf8_stops_before_a_character_that_does_not_fit) {
    const uint16_t text[] = {0x41, 0xE9, 0x4E2D, 0};
    struct Case {
        uint32_t cap;
        int32_t want;
    } cases[] = {{16, 6}, {6, 6}, {5, 3}, {2, 1}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        Guarded g(c.cap);
        EXPECT_EQ(ucs2_to_utf8(text, g.buf.data(), c.cap), c.want) << c.cap;
        EXPECT_TRUE(g.intact()) << c.cap;
    }
    uint8_t out[8];
    ASSERT_EQ(ucs2_to_utf8(text, out, sizeof out), 6);
    EXPECT_EQ(hex(out, 6), "41C3A9E4B8AD");
    // Null pointers give -1, which tells them apart from the 0 for a buffer without room.
    EXPECT_EQ(ucs2_to_utf8(nullptr, out, sizeof out), -1);
    EXPECT_EQ(ucs2_to_utf8(text, nullptr, 8), -1);
}

// Decoding ends at a character outside the alphabet but keeps the bytes already complete: in TW*u
// the first two characters carry 12 bits, enough for the single byte 4D.
TEST(ConfigTextCodec, base64_and_hex_bytes_stay_in_capacity) {
    struct Case {
        const char* in;
        uint32_t cap, want_n;
        const char* want;
    } cases[] = {
        {"SGVsbG8=", 16, 5, "48656C6C6F"}, {"SGVsbG8=", 5, 5, "48656C6C6F"}, {"SGVsbG8=", 3, 3, "48656C"},
        {"TWFu", 3, 3, "4D616E"},          {"QQ==", 4, 1, "41"},             {"", 4, 0, ""},
        {"TW*u", 4, 1, "4D"},
    };
    for (const Case& c : cases) {
        Guarded g(c.cap);
        EXPECT_EQ(base64_decode(c.in, g.buf.data(), c.cap), c.want_n) << c.in << " cap " << c.cap;
        EXPECT_EQ(hex(g.buf.data(), c.want_n), c.want) << c.in;
        EXPECT_TRUE(g.intact()) << c.in;
    }
    Guarded g(2);
    EXPECT_TRUE(hexstr_to_bytes(g.buf.data(), 2, "A1b2", 4));
    EXPECT_EQ(hex(g.buf.data(), 2), "A1B2");
    EXPECT_FALSE(hexstr_to_bytes(g.buf.data(), 2, "A1B2C3", 6));
    EXPECT_FALSE(hexstr_to_bytes(g.buf.data(), 2, "A1B", 3));
    EXPECT_FALSE(hexstr_to_bytes(g.buf.data(), 2, "A1G2", 4));
    EXPECT_TRUE(g.intact());
}

TEST(ConfigTextCodec, line_helpers) {
    const char* line = "+CPBR: 1,\"123\"";
    EXPECT_EQ(text_starts_with(line, "+CPBR: "), line + 7);
    EXPECT_EQ(text_starts_with(line, "+CIND"), nullptr);
    EXPECT_EQ(text_starts_with(line, ""), nullptr);
    // The text must be followed by an end: CR, a double quote, the terminator or the limit. CHUPX
    // therefore fails, and so does AT+CHUP with limit 4, where just AT+C is visible.
    struct Case {
        const char* line;
        const char* text;
        int32_t limit;
        int want;
    } cases[] = {
        {"AT+CHUP\r\n", "CHUP", 20, 1}, {"OK", "OK", 2, 1},        {"BUSY\"x", "BUSY", 20, 1},
        {"CHUPX\r", "CHUP", 20, 0},     {"AT+CHUP\r", "CHUP", 4, 0}, {"OK", "", 5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(at_contains(c.line, c.text, c.limit), c.want) << c.line;
    // A received line of exactly limit bytes without a terminator: its end is the limit.
    std::vector<char> unterminated = {'C', 'H', 'U', 'P'};
    EXPECT_EQ(at_contains(unterminated.data(), "CHUP", 4), 1);
    EXPECT_EQ(at_contains(unterminated.data(), "CH", 4), 0);
    // The length counts from the start of the line: with length 10 and the value at position 8,
    // two digits remain.
    struct ValueCase {
        const char* line;
        uint32_t length, want_length, want_position;
    } values[] = {
        {"+CLIP: \"5551234\",129\r", 40, 7, 8}, {"\r\n+CLIP:+49 30\r\n", 40, 6, 8},
        {"+CLIP: \"\",128", 40, 4, 9},           {"+CLIP \"5551234\"", 40, 0, 0},
        {"+CLIP: \"5551234\"", 10, 2, 8},        {"+CLIP", 40, 0, 0},
    };
    for (const ValueCase& c : values) {
        // Starts at a value no case expects, so a search without a match has to set it to 0
        // itself.
        uint32_t position = 99;
        EXPECT_EQ(at_find_value(c.line, "+CLIP:", c.length, &position), c.want_length) << c.line;
        EXPECT_EQ(position, c.want_position) << c.line;
    }
    // The type comes from bits 8 to 12 of the class of device: 0x5A020C has 2 there. A value of
    // 0x1F maps to 9, and a 9 in those bits gives 0.
    struct CodCase {
        uint32_t cod, type;
    } cods[] = {{0x5A020C, 2}, {0x240404, 4}, {0x000100, 1}, {0x000800, 8}, {0x001F00, 9}, {0x000900, 0}, {0, 0}};
    for (const CodCase& c : cods) EXPECT_EQ(cod_to_device_type(c.cod), c.type) << std::hex << c.cod;
    char small[6];
    // The result is the length of the full text, abcdef-42, while the buffer keeps five characters
    // and a terminator.
    EXPECT_EQ(config_format(small, sizeof small, "%s-%d", "abcdef", 42), 9);
    EXPECT_STREQ(small, "abcde");
    // The log helpers return nothing to compare here; they just have to cope with unprintable
    // bytes and a null label.
    log_hex("bytes", reinterpret_cast<const uint8_t*>("\x01\xff"), 2);
    log_at_line("rx", "\r\nOK\r\n", 6);
    log_at_line(nullptr, "\x02\x03", 2);
}
