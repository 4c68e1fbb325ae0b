// Common helpers: tables of cases per helper family.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn.h"

namespace {

TEST(CmnAddress, three_word_form_round_trips_and_fields_compare_one_by_one) {
    // The words run from the top of the 48-bit address down: the nap 0x9ABC, then the uap 0x78
    // joined with the lap's top byte 0x12, then the lap's lower half 0x3456.
    const BdAddr addr = {0x123456, 0x78, 0x9ABC};
    uint16_t words[3];
    cmnBdAddrToWords(words, &addr);
    EXPECT_EQ(words[0], 0x9ABC);
    EXPECT_EQ(words[1], 0x7812);
    EXPECT_EQ(words[2], 0x3456);

    BdAddr back;
    cmnWordsToBdAddr(&back, words);
    EXPECT_TRUE(cmnBdAddrEq(&back, &addr));

    BdAddr copy;
    cmnBdAddrCopy(&copy, &addr);
    EXPECT_TRUE(cmnBdAddrEq(&copy, &addr));
    // Each address differs from addr in exactly one field, so a comparison that left a field out
    // would fail here.
    for (BdAddr differs : {BdAddr{0x123457, 0x78, 0x9ABC}, BdAddr{0x123456, 0x79, 0x9ABC},
                           BdAddr{0x123456, 0x78, 0x9ABD}}) {
        EXPECT_FALSE(cmnBdAddrEq(&differs, &addr));
        EXPECT_FALSE(cmnBdAddrIsZero(&differs));
    }
    cmnBdAddrZero(&copy);
    EXPECT_TRUE(cmnBdAddrIsZero(&copy));
}

TEST(CmnMemory, copy_runs_from_the_last_byte_so_an_upward_move_keeps_the_data) {
    char buf[] = "abcdef__";
    // Source and target overlap by four bytes. Copying from the first byte upward would read
    // positions already overwritten and leave "abababab".
    EXPECT_EQ(cmnMemCpy(buf + 2, buf, 6), buf + 2);
    EXPECT_EQ(std::string(buf, 8), "ababcdef");

    uint8_t fill[4] = {1, 2, 3, 4};
    cmnMemSet(fill, 0xEE, 3);
    EXPECT_EQ(fill[2], 0xEE);
    EXPECT_EQ(fill[3], 4);
}

struct MemCmpCase {
    const char *a;
    const char *b;
    int32_t n;
    int expected;
};

// The results are exactly -1, 0 or 1, not a byte difference. The 0x90 row tells the signedness: as
// signed bytes it would be -112 against 16 and give -1. A negative length compares nothing and
// counts as equal.
TEST(CmnMemory, compare_is_unsigned_and_ignores_negative_lengths) {
    const MemCmpCase cases[] = {
        {"abc", "abc", 3, 0},
        {"abd", "abc", 3, 1},
        {"abc", "abd", 3, -1},
        {"\x90", "\x10", 1, 1},  // bytes compare unsigned
        {"abX", "abY", 2, 0},
        {"a", "b", -5, 0},
    };
    for (const MemCmpCase &c : cases) {
        EXPECT_EQ(cmnMemCmp(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
    }
}

struct CopyCase {
    const char *from;
    uint32_t n;
    const char *expected;  // all eight bytes of the target, '#' untouched
};

TEST(CmnStrings, bounded_copies_pad_with_nul_and_zero_variant_terminates) {
    // Short text is filled with NUL up to n, but text of n characters or more gets no terminator,
    // as the second row shows.
    const CopyCase ncpy[] = {
        {"abc", 6, "abc\0\0\0##"},
        {"abcdefgh", 4, "abcd####"},
        {"", 2, "\0\0######"},
    };
    for (const CopyCase &c : ncpy) {
        char to[8];
        memset(to, '#', sizeof to);
        cmnStrNCpy(to, c.from, c.n);
        // Building strings of a fixed length compares all eight bytes; a C string comparison would
        // stop at the first NUL and miss a write past n.
        EXPECT_EQ(std::string(to, 8), std::string(c.expected, 8)) << c.from << " n=" << c.n;
    }
    // Here n includes the terminator: 4 leaves room for three characters, 1 only for the NUL, and
    // 0 writes nothing at all.
    const CopyCase zero[] = {
        {"abc", 6, "abc\0\0\0##"},
        {"abcdefgh", 4, "abc\0####"},
        {"abc", 1, "\0#######"},
        {"abc", 0, "########"},
    };
    for (const CopyCase &c : zero) {
        char to[8];
        memset(to, '#', sizeof to);
        cmnStrNCpyZero(to, c.from, c.n);
        EXPECT_EQ(std::string(to, 8), std::string(c.expected, 8)) << c.from << " n=" << c.n;
    }
    char to[8];
    EXPECT_EQ(cmnStrCpy(to, "hello"), to);
    EXPECT_STREQ(to, "hello");
}

TEST(CmnStrings, length_search_and_duplicate_handle_null_and_terminator) {
    const char *text = "a=b";
    EXPECT_EQ(cmnStrLen(text), 3u);
    EXPECT_EQ(cmnStrLen(nullptr), 0u);
    EXPECT_EQ(cmnStrChr(text, '='), text + 1);
    EXPECT_EQ(cmnStrChr(text, 0), text + 3);
    EXPECT_EQ(cmnStrChr(text, 'z'), nullptr);
    EXPECT_EQ(cmnStrChr(nullptr, 'a'), nullptr);

    char *dup = cmnStrDup(text);
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup, text);
    EXPECT_STREQ(dup, text);
    // The duplicate belongs to the caller and goes back through pfree.
    pfree(dup);
    EXPECT_EQ(cmnStrDup(nullptr), nullptr);

    // The length counts 16-bit units, not characters: the surrogate pair D83D DE00 adds two, which
    // makes three with the letter.
    const uint16_t utf16[] = {0x48, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(cmnUtf16Len(utf16), 3u);
    EXPECT_EQ(cmnUtf16Len(nullptr), 0u);
}

TEST(CmnStrings, space_is_tab_lf_ff_cr_and_blank_only) {
    // Starts at -1, the usual EOF value. Vertical tab is not in the list, unlike in the standard
    // isspace.
    for (int c = -1; c < 256; ++c) {
        bool expected = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
        EXPECT_EQ(cmnIsSpace(c), expected) << "c=" << c;
    }
}

TEST(CmnArithmetic, power_wraps_in_32_bits) {
    const struct {
        // The large results are taken modulo 2 to the 32nd: 3^21 is 10460353203, and subtracting 2
        // * 4294967296 leaves 1870418611.
        uint32_t base, exponent, expected;
    } cases[] = {{7, 0, 1}, {0, 0, 1}, {2, 10, 1024}, {10, 9, 1000000000u}, {2, 32, 0}, {3, 21, 1870418611u},
                 {16, 7, 0x10000000u}, {10, 10, 1410065408u}};
    for (const auto &c : cases) {
        EXPECT_EQ(cmnPow(c.base, c.exponent), c.expected) << c.base << "^" << c.exponent;
    }
}

// One row checks both directions on the same input bits. The 0xFF rows are the sum of the single
// bits: for role 0, unmapping gives 0x04 + 0x01 + 0x10 + 0x20 = 0x35. Mapping with role 0 has 0x08
// set even when no input bit is.
struct ModemCase {
    uint8_t bits;
    uint8_t role;
    uint8_t mapped;
    uint8_t unmapped;
};

TEST(CmnRfcomm, modem_status_moves_each_bit_to_its_place_per_role) {
    const ModemCase cases[] = {
        {0x00, 1, 0x00, 0x00},
        {0x01, 1, 0x02, 0x08},
        {0x02, 1, 0x00, 0x02},
        {0x04, 1, 0x01, 0x00},
        {0x10, 1, 0x04, 0x00},
        {0x20, 1, 0x08, 0x00},
        {0xFF, 1, 0x0F, 0x0A},
        {0x00, 0, 0x08, 0x00},
        {0x01, 0, 0x08, 0x04},
        {0x02, 0, 0x0A, 0x01},
        {0x04, 0, 0x08, 0x10},
        {0x08, 2, 0x09, 0x20},
        {0xFF, 0, 0x0B, 0x35},
    };
    for (const ModemCase &c : cases) {
        EXPECT_EQ(cmnModemStatusMap(c.bits, c.role), c.mapped)
            << "map bits=" << int(c.bits) << " role=" << int(c.role);
        EXPECT_EQ(cmnModemStatusUnmap(c.bits, c.role), c.unmapped)
            << "unmap bits=" << int(c.bits) << " role=" << int(c.role);
    }
}

TEST(CmnRfcomm, default_port_parameters_are_115200_8n1_with_full_mask) {
    RfcPortParams p;
    // The fill makes a field that the defaults leave unset stand out.
    memset(&p, 0xAB, sizeof p);
    cmnPortParDefault(&p);
    const uint8_t expected[8] = {7, 3, 0, 1, 2, 4, 0x11, 0x13};
    // The fields are gathered one by one, so the check does not depend on the struct's layout.
    const uint8_t actual[8] = {p.baud_rate, p.data_bits, p.stop_bits, p.parity,
                               p.parity_type, p.flow_control, p.xon, p.xoff};
    EXPECT_EQ(memcmp(actual, expected, 8), 0);
    EXPECT_EQ(p.parameter_mask, 0x3FFF);
}

}  // namespace
