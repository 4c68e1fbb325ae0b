// The simulator's own framing against known frames of the transport.

#include <gtest/gtest.h>

#include "sim_wire.h"

namespace {

TEST(SimWire, builds_the_known_reset_frame_and_reads_it_back)
{
    sim::Packet p;
    p.reliable = true;
    p.seq = 7;
    p.ack = 6;
    p.type = sim::TYPE_HCI_COMMAND;
    p.payload = {0x03, 0x0C, 0x00};
    const std::vector<uint8_t> wire = {0xC0, 0xF7, 0x31, 0x00, 0xD7, 0x03, 0x0C, 0x00, 0x05, 0x90, 0xC0};
    EXPECT_EQ(sim::slip_wrap(sim::build_packet(p)), wire);

    sim::SlipReader reader;
    std::vector<std::vector<uint8_t>> frames;
    reader.feed(wire.data(), wire.size(), &frames);
    ASSERT_EQ(frames.size(), 1u);
    sim::Packet back;
    ASSERT_EQ(sim::parse_packet(frames[0], &back), sim::ParseResult::ok);
    EXPECT_EQ(back.payload, p.payload);
    EXPECT_EQ(back.seq, 7);
    EXPECT_EQ(back.ack, 6);
}

TEST(SimWire, rejects_broken_frames)
{
    sim::Packet p;
    p.type = sim::TYPE_HCI_EVENT;
    p.payload = {0xC0, 0xDB, 0x01};
    std::vector<uint8_t> raw = sim::build_packet(p);
    sim::Packet out;
    std::vector<uint8_t> bad_crc = raw;
    bad_crc.back() ^= 1;
    EXPECT_EQ(sim::parse_packet(bad_crc, &out), sim::ParseResult::bad_crc);
    std::vector<uint8_t> bad_sum = raw;
    bad_sum[3] ^= 1;
    EXPECT_EQ(sim::parse_packet(bad_sum, &out), sim::ParseResult::bad_header_checksum);
    raw.pop_back();
    EXPECT_EQ(sim::parse_packet(raw, &out), sim::ParseResult::bad_length);

    sim::SlipReader reader;
    std::vector<std::vector<uint8_t>> frames;
    const std::vector<uint8_t> wire = {0xC0, 0x01, 0xDB, 0x01, 0x02, 0xC0, 0xC0, 0x05, 0xDB, 0xDC, 0xC0};
    reader.feed(wire.data(), wire.size(), &frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x05, 0xC0}));
    EXPECT_EQ(reader.escape_errors(), 1u);
}

}  // namespace
