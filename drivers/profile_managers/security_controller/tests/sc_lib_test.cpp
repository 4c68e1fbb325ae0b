/*
 * Checks the security controller's library functions by calling them directly, without a scheduler
 * or a database. One table runs the level derivation in both directions, and the builder tests
 * look at what happens to input at and beyond its size limit. Messages from the builders belong to
 * the caller, who frees them with pfree.
 */
#include <gtest/gtest.h>

#include "sc_prim.h"

namespace {

TEST(ScLevels, derived_words_follow_the_setting_mode) {
    struct Case {
        uint8_t setting, mandatory, default_level;
        uint16_t in_word, out_word;
        uint8_t result;
    } cases[] = {
        {0x01, 0x10, 0x20, 0x102, 0x810, 0},     // default level
        {0x02, 0x10, 0x20, 0x101, 0x808, 0},     // mandatory level
        {0x34, 0x10, 0x00, 0x103, 0x818, 0},     // own bits hold the mandatory ones
        {0x24, 0x10, 0x00, 0x101, 0x808, 0x3E},  // a mandatory bit missing
        {0x03, 0x10, 0x20, 0x101, 0x808, 0x3E},  // no such mode
        {0x84, 0x00, 0x00, 0x300, 0x1800, 0},    // bit 7
    };
    for (const Case &c : cases) {
        // Zeroed for each row, so a word the function fails to write shows up as a mismatch.
        uint16_t in = 0, out = 0;
        EXPECT_EQ(scDeriveSecInLevel(&in, c.setting, c.mandatory, c.default_level), c.result) << int(c.setting);
        EXPECT_EQ(scDeriveSecOutLevel(&out, c.setting, c.mandatory, c.default_level), c.result);
        // The words are checked on refusals too: both 0x3E rows still yield 0x101 and 0x808, the
        // same as the mandatory level.
        EXPECT_EQ(in, c.in_word) << int(c.setting);
        EXPECT_EQ(out, c.out_word) << int(c.setting);
    }
}

TEST(ScBuilders, passkey_answer_with_a_pin_over_16_bytes_is_a_refusal) {
    const BdAddr a{1, 2, 3};
    const uint8_t pin[17] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7'};
    SC_PASSKEY_RES_T *ok = ScPasskeyResBuild(1, &a, 1, 1, 16, pin);
    EXPECT_EQ(ok->accept, 1);
    EXPECT_EQ(ok->pin_length, 16);
    EXPECT_EQ(ok->pin[15], '6');
    // One byte too many is not cut to 16: the message keeps its type but carries accept 0 and no
    // PIN.
    SC_PASSKEY_RES_T *over = ScPasskeyResBuild(1, &a, 1, 1, 17, pin);
    EXPECT_EQ(over->type, SC_PASSKEY_RES);
    EXPECT_EQ(over->accept, 0);
    EXPECT_EQ(over->pin_length, 0);
    pfree(ok);
    pfree(over);
}

TEST(ScBuilders, device_records_and_updates_keep_their_sizes) {
    EXPECT_EQ(sizeof(ScDeviceRecord), 76u);
    const uint32_t services[4] = {1, 2, 3, 4};
    SC_UPDATE_DEVICE_REQ_T *u =
        ScUpdateDeviceReqBuild(7, nullptr, "a name longer than forty characters, cut short here", 0x5A020C, services, 1);
    EXPECT_EQ(strlen(u->name), 40u);
    // The last of the four words shows that the whole array was taken over.
    EXPECT_EQ(u->known_services[3], 4u);
    pfree(u);
}

}  // namespace
