/*
 * Checks the RFCOMM frame and control command codecs against fixed byte sequences. Valid cases are
 * built, compared byte by byte and parsed back, so an error made alike in both directions still
 * shows against the expected bytes. Malformed cases go to the parsers alone, and for frames the
 * exact refusal code matters. The tests share no state and need no scheduler.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rfcomm_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 8 spare bytes cover the largest overhead, which is 6: address, control, two length bytes,
// credits and FCS. The result is then cut to the length the builder reports.
Bytes build(uint8_t dlci, uint8_t cr, uint8_t control, int credits, const Bytes &info) {
    Bytes out(info.size() + 8);
    const uint16_t n = rfc_build_frame(out.data(), static_cast<uint16_t>(out.size()), dlci, cr, control, credits,
                                       info.data(), static_cast<uint16_t>(info.size()));
    out.resize(n);
    return out;
}

// credits is -1 when the frame has no credit byte; wire is the whole frame, FCS included.
struct Encoded {
    const char *what;
    uint8_t dlci, cr, control;
    int credits;
    Bytes info;
    Bytes wire;
};

TEST(RfcommFrame, builds_the_exact_bytes_and_reads_them_back) {
    // In the data case the address is 2 << 2 | 1 << 1 | 1 = 0x0B and the length 2 << 1 | 1 = 0x05.
    // The credit-only case keeps length 0x01, since the credit byte is not counted as information.
    const Encoded cases[] = {
        {"SABM on DLCI 0 from the initiator", 0, 1, RFC_CTL_SABM, -1, {}, {0x03, 0x3F, 0x01, 0x1C}},
        {"UA on DLCI 0 from the responder", 0, 1, RFC_CTL_UA, -1, {}, {0x03, 0x73, 0x01, 0xD7}},
        {"DM on DLCI 2", 2, 0, RFC_CTL_DM, -1, {}, {0x09, 0x1F, 0x01, 0x12}},
        {"DISC on DLCI 0", 0, 1, RFC_CTL_DISC, -1, {}, {0x03, 0x53, 0x01, 0xFD}},
        {"credit-only UIH", 2, 1, RFC_CTL_UIH_CREDIT, 3, {}, {0x0B, 0xFF, 0x01, 0x03, 0x86}},
        {"UIH data", 2, 1, RFC_CTL_UIH, -1, {'h', 'i'}, {0x0B, 0xEF, 0x05, 'h', 'i', 0x9A}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes wire = build(c.dlci, c.cr, c.control, c.credits, c.info);
        EXPECT_EQ(wire, c.wire);
        RfcFrame f{};
        ASSERT_EQ(rfc_parse_frame(wire.data(), static_cast<uint16_t>(wire.size()), &f), RFC_FRAME_OK);
        EXPECT_EQ(f.dlci, c.dlci);
        EXPECT_EQ(f.cr, c.cr);
        EXPECT_EQ(f.has_credits, c.credits >= 0);
        // Without a credit byte the flag must be clear and the count 0.
        EXPECT_EQ(f.credits, c.credits >= 0 ? c.credits : 0);
        EXPECT_EQ(Bytes(wire.begin() + f.info_offset, wire.begin() + f.info_offset + f.info_length), c.info);
    }
}

TEST(RfcommFrame, long_information_takes_a_two_byte_length_and_round_trips) {
    const Bytes info(300, 0x5A);
    const Bytes wire = build(4, 0, RFC_CTL_UIH, -1, info);
    // The 5 extra bytes are address, control, two length bytes and FCS. One length byte reaches
    // 127, so 300 splits into 300 & 0x7F = 44, sent as 0x58, and 300 >> 7 = 2; 2 * 128 + 44 gives
    // 300 again.
    ASSERT_EQ(wire.size(), 300u + 5);
    EXPECT_EQ(wire[2], (300 & 0x7F) << 1); // EA clear: a second byte follows
    EXPECT_EQ(wire[3], 300 >> 7);
    RfcFrame f{};
    ASSERT_EQ(rfc_parse_frame(wire.data(), static_cast<uint16_t>(wire.size()), &f), RFC_FRAME_OK);
    EXPECT_EQ(f.info_offset, 4);
    EXPECT_EQ(f.info_length, 300);
}

struct Bad {
    const char *what;
    Bytes wire;
    RfcFrameCheck check;
};

TEST(RfcommFrame, refuses_what_a_peer_may_get_wrong) {
    // The lengths are off on purpose: 0x0B claims 5 bytes and 0x03 claims 1 where 2 are present.
    // The last case expects an FCS error although it also carries information, which fixes the
    // order of those two checks.
    const Bad cases[] = {
        {"too short", {0x03, 0x3F, 0x01}, RFC_FRAME_SHORT},
        {"address EA clear", {0x02, 0x3F, 0x01, 0x1C}, RFC_FRAME_ADDRESS},
        {"DLCI 62", {0xFB, 0x3F, 0x01, 0x00}, RFC_FRAME_ADDRESS},
        {"unknown control", {0x03, 0x11, 0x01, 0x00}, RFC_FRAME_CONTROL},
        {"bad FCS", {0x03, 0x3F, 0x01, 0x1D}, RFC_FRAME_FCS},
        {"length longer than the block", {0x0B, 0xEF, 0x0B, 'h', 'i', 0x9A}, RFC_FRAME_LENGTH},
        {"length shorter than the block", {0x0B, 0xEF, 0x03, 'h', 'i', 0x9A}, RFC_FRAME_LENGTH},
        {"two-byte length past the block", {0x0B, 0xEF, 0x00, 0xFF, 0x9A}, RFC_FRAME_LENGTH},
        {"credit byte missing", {0x0B, 0xFF, 0x01, 0x86}, RFC_FRAME_LENGTH},
        {"SABM with information", {0x03, 0x3F, 0x03, 0x41, 0x00}, RFC_FRAME_FCS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RfcFrame f{};
        EXPECT_EQ(rfc_parse_frame(c.wire.data(), static_cast<uint16_t>(c.wire.size()), &f), c.check);
    }
    // A SABM with a valid FCS over a non-zero length still carries no data.
    Bytes sabm = {0x03, 0x3F, 0x03, 0x41, 0x00};
    // For a SABM the FCS covers address, control and length but not the information byte, hence 3.
    // With it correct, the parser gets as far as the information check.
    sabm[4] = rfc_fcs(sabm.data(), 3);
    RfcFrame f{};
    EXPECT_EQ(rfc_parse_frame(sabm.data(), 5, &f), RFC_FRAME_INFO);
}

TEST(RfcommCommand, builds_and_parses_control_channel_commands) {
    RfcPnValues pn{4, 0xF0, 7, 127, 7};
    uint8_t values[RFC_PN_LENGTH];
    rfc_pn_encode(pn, values);
    uint8_t out[16];
    // Ten bytes are the type, the length 8 << 1 | 1 = 0x11 and eight values; the frame size 127
    // travels low byte first as 0x7F 0x00.
    ASSERT_EQ(rfc_build_command(out, sizeof out, RFC_CMD_PN, 1, values, RFC_PN_LENGTH), 10);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0x83, 0x11, 0x04, 0xF0, 0x07, 0x00, 0x7F, 0x00, 0x00, 0x07}));
    RfcCommand cmd{};
    ASSERT_TRUE(rfc_parse_command(out, 10, &cmd));
    EXPECT_EQ(cmd.type, RFC_CMD_PN);
    EXPECT_EQ(cmd.cr, 1);
    RfcPnValues back{};
    ASSERT_TRUE(rfc_pn_decode(out + cmd.value_offset, cmd.value_length, &back));
    EXPECT_EQ(back.dlci, 4);
    EXPECT_EQ(back.cl, 0xF0);
    EXPECT_EQ(back.n1, 127);
    EXPECT_EQ(back.k, 7);

    // The command/response flag is worth 2 in the type byte: MSC is 0xE3 with it and 0xE1 without.
    const struct {
        uint8_t type, cr, byte;
    } types[] = {{RFC_CMD_MSC, 1, 0xE3}, {RFC_CMD_MSC, 0, 0xE1}, {RFC_CMD_RPN, 1, 0x93}, {RFC_CMD_RLS, 0, 0x51},
                 {RFC_CMD_TEST, 1, 0x23}, {RFC_CMD_FCON, 1, 0xA3}, {RFC_CMD_FCOFF, 0, 0x61}, {RFC_CMD_NSC, 0, 0x11}};
    for (const auto &t : types) {
        // With no values a command is just its type and length bytes, so null is allowed here.
        ASSERT_EQ(rfc_build_command(out, sizeof out, t.type, t.cr, nullptr, 0), 2);
        EXPECT_EQ(out[0], t.byte);
    }
}

TEST(RfcommCommand, refuses_values_that_run_past_the_frame) {
    const Bytes cases[] = {
        {0x83},                   // no length byte
        {0x83, 0x11, 0x04},       // PN claiming 8 values with 1
        {0x82, 0x01},             // type byte EA clear
        {0x23, 0x00},             // length EA clear, no second byte
        {0x23, 0x00, 0x00},       // three length bytes
    };
    for (const auto &c : cases) {
        RfcCommand cmd{};
        // The vector's exact size is passed, so a claimed length beyond it has to be refused
        // rather than read.
        EXPECT_FALSE(rfc_parse_command(c.data(), static_cast<uint16_t>(c.size()), &cmd));
    }
    RfcPnValues pn{};
    // One byte short of the eight a PN command carries.
    const uint8_t short_pn[7] = {};
    EXPECT_FALSE(rfc_pn_decode(short_pn, 7, &pn));
}

} // namespace
