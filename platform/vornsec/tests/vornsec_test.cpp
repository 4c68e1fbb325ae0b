/*
 * Pins down what the bounded memory and formatting functions do at and just past their limits.
 * Each test first makes a call that fits, then ones that must be refused, and looks at the
 * destination afterwards, because a refusal also has to clear it.
 */
#include <vornsec.h>

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(Vornsec, memset_s_refuses_count_past_destination_and_clears_it) {
    std::array<unsigned char, 8> buf;
    buf.fill(0x55);
    EXPECT_EQ(memset_s(buf.data(), buf.size(), 0xAA, 8), 0);
    EXPECT_EQ(buf[7], 0xAA);
    // The stated room of 4 counts, not the array's 8 bytes: five bytes are refused and only bytes
    // 0 to 3 are cleared.
    EXPECT_NE(memset_s(buf.data(), 4, 0x11, 5), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[4], 0xAA);  // nothing past destMax is touched
    EXPECT_NE(memset_s(nullptr, 4, 0, 1), 0);
}

TEST(Vornsec, memcpy_s_copies_within_bounds_and_refuses_the_rest) {
    const std::array<unsigned char, 4> src{1, 2, 3, 4};
    std::array<unsigned char, 6> dst{};
    EXPECT_EQ(memcpy_s(dst.data(), dst.size(), src.data(), src.size()), 0);
    EXPECT_EQ(dst[3], 4);

    struct Case { void* dest; size_t max; const void* src; size_t count; };
    const Case refused[] = {
        {dst.data(), 3, src.data(), 4},      // larger than the destination
        {dst.data(), 6, nullptr, 1},         // no source
        {nullptr, 6, src.data(), 1},         // no destination
        {dst.data(), 6, dst.data() + 1, 3},  // overlapping
    };
    for (const Case& c : refused) {
        // A refused call can clear the array, so each case starts from fresh contents.
        dst.fill(9);
        EXPECT_NE(memcpy_s(c.dest, c.max, c.src, c.count), 0) << c.max << " " << c.count;
    }
    dst.fill(9);
    memcpy_s(dst.data(), 3, src.data(), 4);
    EXPECT_EQ(dst[0], 0);  // a refused copy leaves no half-copied bytes
    EXPECT_EQ(dst[3], 9);
}

TEST(Vornsec, sprintf_s_formats_what_fits_and_leaves_nothing_of_what_does_not) {
    char out[8];
    EXPECT_EQ(sprintf_s(out, sizeof out, "%s-%d", "ab", 42), 5);
    EXPECT_STREQ(out, "ab-42");
    EXPECT_EQ(sprintf_s(out, sizeof out, "%s", "1234567"), 7);  // exactly the room with its NUL
    // Eight characters need nine bytes with the NUL, one more than there is.
    EXPECT_EQ(sprintf_s(out, sizeof out, "%s", "12345678"), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
}

}  // namespace
