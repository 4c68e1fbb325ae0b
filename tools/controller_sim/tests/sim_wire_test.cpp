// The simulator's own framing against known frames of the transport, and
// what its capture keeps of resent packets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sim_controller.h"
#include "sim_wire.h"

namespace {

// Fixes the byte layout from both sides: the wrapped packet must equal the literal bytes, and
// those same bytes must decode to the same fields.
TEST(SimWire, builds_the_known_reset_frame_and_reads_it_back)
{
    sim::Packet p;
    p.reliable = true;
    p.seq = 7;
    p.ack = 6;
    p.type = sim::TYPE_HCI_COMMAND;
    p.payload = {0x03, 0x0C, 0x00};
    // The first header byte is 0xF7: seq 7, ack 6 shifted left by 3 (0x30), and the CRC and
    // reliable bits (0xC0). The second, 0x31, holds payload length 3 above type 1. The header
    // checksum 0xD7 is the complement of the low byte of 0xF7 + 0x31 + 0x00.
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
    // The last byte belongs to the CRC, so the header still passes and only the CRC check can
    // fail.
    bad_crc.back() ^= 1;
    EXPECT_EQ(sim::parse_packet(bad_crc, &out), sim::ParseResult::bad_crc);
    std::vector<uint8_t> bad_sum = raw;
    bad_sum[3] ^= 1;
    EXPECT_EQ(sim::parse_packet(bad_sum, &out), sim::ParseResult::bad_header_checksum);
    // The intact header still announces three payload bytes, so the lost byte must be reported as
    // a length error.
    raw.pop_back();
    EXPECT_EQ(sim::parse_packet(raw, &out), sim::ParseResult::bad_length);

    sim::SlipReader reader;
    std::vector<std::vector<uint8_t>> frames;
    // 0xDB 0x01 is no valid escape, so the first frame is dropped and counted. The adjacent 0xC0
    // pair yields no empty frame, and 0xDB 0xDC decodes to 0xC0.
    const std::vector<uint8_t> wire = {0xC0, 0x01, 0xDB, 0x01, 0x02, 0xC0, 0xC0, 0x05, 0xDB, 0xDC, 0xC0};
    reader.feed(wire.data(), wire.size(), &frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x05, 0xC0}));
    EXPECT_EQ(reader.escape_errors(), 1u);
}

}  // namespace

namespace {

// A host that establishes the link and then never acknowledges.
TEST(SimCapture, a_reliable_packet_resent_for_want_of_an_ack_is_captured_once)
{
    // mkdtemp writes the final name into this array, so it must be writable.
    char dir[] = "/tmp/sim_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/tty", cap = std::string(dir) + "/sim.cap";
    sim::ControllerSim controller;
    ASSERT_TRUE(controller.open(link));
    ASSERT_TRUE(controller.open_btsnoop(cap));
    int host = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    for (std::vector<uint8_t> msg : {std::vector<uint8_t>{0x01, 0x7E}, std::vector<uint8_t>{0x03, 0xFC, 0x14}}) {
        sim::Packet p;
        p.type = sim::TYPE_LINK_CONTROL;
        p.payload = msg;
        std::vector<uint8_t> wire = sim::slip_wrap(sim::build_packet(p));
        ASSERT_EQ(write(host, wire.data(), wire.size()), (ssize_t)wire.size());
        for (int i = 0; i < 5; i++) controller.poll_once(10);
    }
    ASSERT_TRUE(controller.active());
    controller.send_reliable(sim::TYPE_HCI_EVENT, {0x0E, 0x01, 0x01});
    double end = sim::sim_now_s() + 0.6;
    uint8_t drain[512];
    while (sim::sim_now_s() < end) {
        controller.poll_once(10);
        // The host discards what it reads and writes nothing back, so the event stays
        // unacknowledged.
        while (read(host, drain, sizeof drain) > 0) {
        }
    }
    unsigned resent = 0;
    for (const auto &e : controller.log()) resent += !e.from_host && e.verdict == "resent";
    // Without a resend in the window, the single capture record below would prove nothing.
    EXPECT_GE(resent, 1u);
    EXPECT_EQ(controller.snoop_records(), 1u);
    close(host);
    // rmdir needs an empty directory, so both entries go first.
    unlink(cap.c_str());
    unlink(link.c_str());
    rmdir(dir);
}

}  // namespace
