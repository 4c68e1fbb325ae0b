// Frame encoding and decoding of the link, checked against independent code.

#include <stdio.h>

#include <string>

#include "h5_fixture.h"
#include "h5_frame.h"

namespace {

// Two lower-case digits per byte without separators, the form Python's bytes.fromhex() reads in
// the CRC test and a readable one in failure messages.
std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "%02x", v);
        s += b;
    }
    return s;
}

// Checks h5_crc_block() against two sources that share no code with it: crcmod run in a Python
// process, and a reset frame written out byte by byte.
TEST(H5Crc, matches_crcmod_reference_and_fixed_reset_frame)
{
    const std::vector<std::vector<uint8_t>> vectors = {
        {0xF7, 0x31, 0x00, 0xD7, 0x03, 0x0C, 0x00},
        {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
        {0x00},
        {0xC0, 0xDB, 0x11, 0x13, 0xFF, 0x7E},
    };
    std::string args;
    for (const auto &v : vectors)
        args += " " + hex(v);
    // Reflected CRC-CCITT from crcmod, bit-reversed for the wire.
    std::string cmd = std::string(CRC_REFERENCE_PYTHON) +
                      " -c \"import sys,crcmod; f=crcmod.mkCrcFun(0x11021,initCrc=0xFFFF,rev=True,xorOut=0);"
                      "[print(int('{:016b}'.format(f(bytes.fromhex(a)))[::-1],2)) for a in sys.argv[1:]]\"" +
                      args;
    // Python prints one decimal number per argument in argument order, so the loop below can pair
    // each answer with its vector.
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (const auto &v : vectors) {
        unsigned want = 0;
        // Stops at the first missing answer, since later comparisons would only repeat the same
        // failure.
        ASSERT_EQ(fscanf(p, "%u", &want), 1) << "crcmod reference did not answer";
        EXPECT_EQ(h5_crc_block(v.data(), (uint32_t)v.size()), want) << hex(v);
    }
    EXPECT_EQ(pclose(p), 0);

    // Header by hand: F7 is reliable, CRC present, ack 6, seq 7; 31 is length 3 on channel 1; D7
    // makes the four header bytes add up to FF modulo 256. The CRC 0590 follows the payload, high
    // byte first.
    const std::vector<uint8_t> reset = {0xC0, 0xF7, 0x31, 0x00, 0xD7, 0x03, 0x0C, 0x00, 0x05, 0x90, 0xC0};
    EXPECT_EQ(hex(test_frame(true, 7, 6, 1, {0x03, 0x0C, 0x00})), hex(reset));
    // Skips the opening delimiter and covers the four header bytes and three payload bytes, which
    // is the range the CRC protects.
    EXPECT_EQ(h5_crc_block(reset.data() + 1, 7), 0x0590);
}

// One row of decoder_table: bytes to feed and the outcome. The event is read only when delivered
// is false, so H5_EVT_INIT_DONE in the delivered rows is mere filler.
struct DecodeCase {
    const char *name;
    std::vector<uint8_t> wire;
    bool delivered;
    std::vector<uint8_t> payload;
    H5Event event;  // expected discard event when not delivered
};

std::vector<uint8_t> with_header_sum_broken(std::vector<uint8_t> pkt)
{
    // Byte 3 is the header checksum. The CRC was computed over the old value and no longer matches
    // either, yet the table expects the checksum event to be reported.
    pkt[3] ^= 0x01;
    return test_slip(pkt);
}

std::vector<uint8_t> with_crc_broken(std::vector<uint8_t> pkt)
{
    // Changes the low CRC byte before escaping, so the frame stays well formed as SLIP and only
    // the CRC comparison can reject it.
    pkt.back() ^= 0x01;
    return test_slip(pkt);
}

// Needed because test_slip() produces only DB DC and DB DD; the other escapes and the invalid one
// have to be placed on the wire by hand.
std::vector<uint8_t> escaped_payload_frame(const std::vector<uint8_t> &escaped_payload, const std::vector<uint8_t> &raw)
{
    // Header and CRC for the raw bytes, the payload as given on the wire.
    std::vector<uint8_t> pkt = test_packet(false, 0, 0, 4, raw);
    std::vector<uint8_t> wire = {0xC0};
    // The header goes out unescaped, which works only while it holds no C0 or DB. For two payload
    // bytes on channel 4 it is 40 24 00 9B.
    wire.insert(wire.end(), pkt.begin(), pkt.begin() + 4);
    wire.insert(wire.end(), escaped_payload.begin(), escaped_payload.end());
    std::vector<uint8_t> crc = test_slip({pkt[pkt.size() - 2], pkt[pkt.size() - 1]});
    // test_slip() put a delimiter on both sides of the CRC; the first is skipped and the last one
    // closes the whole frame.
    wire.insert(wire.end(), crc.begin() + 1, crc.end());
    return wire;
}

// Feeds each row to the same link, then a good frame, so a decoder left in a bad state by one row
// is caught at that row.
TEST_F(H5Link, decoder_table)
{
    make_active();
    const std::vector<uint8_t> evt = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    const std::vector<uint8_t> largest(H5_MAX_PAYLOAD, 0x5A);
    const std::vector<uint8_t> too_large(H5_MAX_PAYLOAD + 1, 0x5A);
    std::vector<uint8_t> largest_frame = test_frame(false, 0, 0, 4, largest);
    // One payload byte more than the header announces pushes past 2044 bytes.
    std::vector<uint8_t> overlong = test_packet(false, 0, 0, 4, largest);
    // Position 4 is just after the header, so the announced length and the CRC bytes stay as they
    // were while the body grows by one.
    overlong.insert(overlong.begin() + 4, 0x5A);
    // Clears the CRC bit in the header as well as omitting the two bytes, so this is a valid frame
    // and must be delivered.
    std::vector<uint8_t> no_crc = test_packet(false, 0, 0, 4, evt, false);
    std::vector<uint8_t> short_len = test_packet(false, 0, 0, 4, evt);
    // Removes the second payload byte: the header still says 6 while 5 remain before the CRC.
    short_len.erase(short_len.begin() + 5);

    const DecodeCase cases[] = {
        {"plain event", test_frame(false, 0, 0, 4, evt), true, evt, H5_EVT_INIT_DONE},
        {"DB DC and DB DD", escaped_payload_frame({0xDB, 0xDC, 0xDB, 0xDD}, {0xC0, 0xDB}), true, {0xC0, 0xDB}, H5_EVT_INIT_DONE},
        {"DB DE and DB DF", escaped_payload_frame({0xDB, 0xDE, 0xDB, 0xDF}, {0x11, 0x13}), true, {0x11, 0x13}, H5_EVT_INIT_DONE},
        {"DB then other byte", escaped_payload_frame({0xDB, 0x01}, {0x01}), false, {}, H5_EVT_SLIP_ERROR},
        {"largest payload", largest_frame, true, largest, H5_EVT_INIT_DONE},
        {"one byte over the largest", test_slip(overlong), false, {}, H5_EVT_OVERSIZE_DISCARD},
        {"length field over the largest", test_frame(false, 0, 0, 4, too_large), false, {}, H5_EVT_OVERSIZE_DISCARD},
        {"bad header checksum", with_header_sum_broken(test_packet(false, 0, 0, 4, evt)), false, {}, H5_EVT_CHECKSUM},
        {"bad crc", with_crc_broken(test_packet(false, 0, 0, 4, evt)), false, {}, H5_EVT_CRC_ERROR},
        {"three bytes", {0xC0, 0x01, 0x02, 0x03, 0xC0}, false, {}, H5_EVT_SHORT_PAYLOAD},
        {"frame shorter than its header says", test_slip(short_len), false, {}, H5_EVT_OVERSIZE_DISCARD},
        {"no crc present", test_slip(no_crc), true, evt, H5_EVT_INIT_DONE},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row with empty records, so neither a packet nor an event of an earlier row
        // can satisfy its checks.
        fake_hci_rx.clear();
        h5_seen_events.clear();
        feed(c.wire);
        if (c.delivered) {
            ASSERT_EQ(fake_hci_rx.size(), 1u);
            EXPECT_EQ(fake_hci_rx[0].channel, 4u);
            EXPECT_EQ(fake_hci_rx[0].payload, c.payload);
        } else {
            EXPECT_TRUE(fake_hci_rx.empty());
            EXPECT_TRUE(saw(c.event));
        }
        // The receiver resynchronises: the next good frame gets through.
        fake_hci_rx.clear();
        feed(test_frame(false, 0, 0, 4, evt));
        ASSERT_EQ(fake_hci_rx.size(), 1u);
    }
}

TEST_F(H5Link, decoder_gives_same_packets_for_any_split_of_the_input)
{
    make_active();
    std::vector<uint8_t> stream;
    for (uint8_t seq = 0; seq < 6; seq++) {
        // Each payload holds both bytes that need escaping, so small chunks cut escape pairs in
        // two as well as headers and CRCs.
        auto f = test_frame(true, seq, 0, 2, {0xC0, seq, 0xDB, 0x11, 0x13});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (uint32_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(chunk);
        // Sets the expected sequence back to 0. After one pass the link expects 6, and replaying
        // frames 0 to 5 would otherwise be discarded as out of sequence.
        h5_link.link_flags &= (uint16_t)~H5_FLAG_RX_SEQ_MASK;
        fake_hci_rx.clear();
        for (size_t i = 0; i < stream.size(); i += chunk)
            feed({stream.begin() + (long)i, stream.begin() + (long)std::min(stream.size(), i + chunk)});
        ASSERT_EQ(fake_hci_rx.size(), 6u);
        EXPECT_EQ(fake_hci_rx[5].payload, (std::vector<uint8_t>{0xC0, 5, 0xDB, 0x11, 0x13}));
    }
}

TEST_F(H5Link, encoder_escapes_delimiters_and_frames_header_and_crc)
{
    make_active();
    const std::vector<uint8_t> payload = {0x01, 0xC0, 0xDB, 0x11, 0x13, 0x02};
    send(2, true, payload);
    const uint8_t escaped_delim[2] = {0xDB, 0xDC}, escaped_esc[2] = {0xDB, 0xDD};
    // Looks at the raw bytes before take_wire() empties them. The test parser also undoes DB DE
    // and DB DF, so the parsed payload alone would not show which escapes were used.
    EXPECT_NE(std::search(fake_wire.begin(), fake_wire.end(), escaped_delim, escaped_delim + 2), fake_wire.end());
    EXPECT_NE(std::search(fake_wire.begin(), fake_wire.end(), escaped_esc, escaped_esc + 2), fake_wire.end());
    // 0x11 and 0x13 stay as they are: out-of-frame flow control is off.
    for (size_t i = 0; i + 1 < fake_wire.size(); i++)
        EXPECT_FALSE(fake_wire[i] == 0xDB && (fake_wire[i + 1] == 0xDE || fake_wire[i + 1] == 0xDF));
    auto frames = take_wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].crc_ok);
    EXPECT_TRUE(frames[0].reliable);
    EXPECT_EQ(frames[0].seq, 0);
    EXPECT_EQ(frames[0].channel, 2);
    EXPECT_EQ(frames[0].payload, payload);
}

TEST_F(H5Link, frames_that_overflow_the_output_buffer_continue_in_the_next)
{
    make_active();
    // Every byte escapes: four of these exceed one 2038-byte output buffer
    // and split escape pairs at buffer edges.
    for (int i = 0; i < 4; i++)
        send(2, true, std::vector<uint8_t>(H5_MAX_TX_MESSAGE, (uint8_t)(i % 2 ? 0xC0 : 0xDB)));
    // No acknowledgement is fed: four frames are just what the reliable window lets out, and
    // send() has already run the scheduler until idle.
    auto frames = take_wire();
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(frames[i].crc_ok);
        EXPECT_EQ(frames[i].seq, i);
        EXPECT_EQ(frames[i].payload, std::vector<uint8_t>(H5_MAX_TX_MESSAGE, (uint8_t)(i % 2 ? 0xC0 : 0xDB)));
    }
}

TEST_F(H5Link, outgoing_message_over_1026_bytes_is_fatal)
{
    make_active();
    // One byte more than the size the previous test sends successfully. The send runs in a child
    // process that ends with status 0, so the message on stderr is what identifies the fatal path.
    EXPECT_EXIT(send(2, true, std::vector<uint8_t>(H5_MAX_TX_MESSAGE + 1, 0x00)), ::testing::ExitedWithCode(0),
                "primitive is oversize \\(19\\)");
}

}  // namespace
