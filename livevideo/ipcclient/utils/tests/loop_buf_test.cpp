#include <gtest/gtest.h>

#include <string>

#include "tuvilo_ipc_utils.h"

TEST(LoopBuf, wraps_peeks_discards_and_empties_back_to_the_start) {
    LoopBuf b{};
    ASSERT_EQ(0, InitLoopBuf(&b, 6));
    EXPECT_EQ(8u, GetBufLen(&b));  // rounded up to a power of two
    EXPECT_EQ(5u, PutData(&b, "abcde", 5));
    char out[16] = {};
    EXPECT_EQ(3u, GetData(&b, out, 3, 0));
    EXPECT_EQ("abc", std::string(out, 3));
    EXPECT_EQ(6u, PutData(&b, "fghijkl", 7));  // only what fits: 8 - 2 stored
    EXPECT_EQ(0u, GetIdleBufLen(&b));
    EXPECT_EQ(4u, GetData(&b, out, 4, 1));  // peek leaves them
    EXPECT_EQ("defg", std::string(out, 4));
    EXPECT_EQ(8u, GetDataLen(&b));
    EXPECT_EQ(2u, DiscardSomeData(&b, 2));
    EXPECT_EQ(6u, GetData(&b, out, 16, 0));  // across the wrap
    EXPECT_EQ("fghijk", std::string(out, 6));
    EXPECT_EQ(0u, b.written);  // read out: totals back to 0
    EXPECT_EQ(0u, b.read);
    PutData(&b, "xy", 2);
    ResetLoopBuf(&b);
    EXPECT_EQ(0u, GetDataLen(&b));
    UninitLoopBuf(&b);
    EXPECT_EQ(0u, PutData(&b, "a", 1));
    EXPECT_EQ(1, InitLoopBuf(&b, 0));
    EXPECT_EQ(1, InitLoopBuf(nullptr, 8));
}
