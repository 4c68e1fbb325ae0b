// The head unit's sink end point as acceptor through the whole stack (the
// connection manager, L2CAP, the SDP server, the device manager and HCI)
// against the scripted phone's audio source on the driven clock: the phone
// pages the unit, opens PSM 25, discovers, configures, opens the media
// channel, starts and streams SBC, then ends the stream in each of its
// ways (hostile signalling and a broken media packet among them, refused
// with their codes or dropped); every record, channel and timer is back to
// its count at the start, and tshark decodes the signalling and the media
// with nothing malformed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "avdtp_stack_phone.h"
#include "sim_run_command.h"

namespace {

using sim::Script;
using sim::Step;

constexpr size_t kFrameLength = 77;  // 44.1 kHz joint stereo, 16 blocks, 8 subbands, bit pool 32
constexpr size_t kRtpAndPayloadHeader = 13;

Script cat(std::initializer_list<Script> parts) {
    Script out;
    for (const Script &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One command of the phone on stream end point 2 and the unit's accept.
Script command(uint8_t signal) {
    return {{Step::send, "avdtp_command", {{"signal", signal}}, {2 << 2}},
            {Step::expect, "avdtp_response", {{"signal", signal}}, {}}};
}

// Paged, signalling open, configured, opened, started, three media packets.
Script streaming() { return cat({avdtp_stack_signalling_open(), sim::a2dp_source_signalling(avdtp_stack_media_open())}); }

std::string temp_capture(const char *name) {
    const char *dir = getenv("TEST_TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid()) + ".cap";
}

std::string tshark_fields(const std::string &cap, const std::string &filter, const std::string &fields) {
    return sim_run_command("tshark -r " + cap + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
}

void expect_all_released(const AvdtpStackPhone &rig) {
    const AV_INSTANCE_T *av = rig.av();
    ASSERT_NE(av, nullptr);
    for (const AV_STREAM_T &s : av->streams) EXPECT_EQ(s.state, AV_STREAM_IDLE);
    for (const AV_SIGNAL_CONN_T &c : av->connections) EXPECT_EQ(c.state, AV_CONN_FREE);
    EXPECT_TRUE(av->accept_outstanding) << "listening again";
    EXPECT_EQ(rig.blocks_since_up(), 0);
    EXPECT_EQ(rig.timers_since_up(), 0);
}

// The media as the sink application heard them: three packets of four
// whole frames each, numbered from 1.
void expect_three_media_packets() {
    ASSERT_EQ(avdtp_stack_app.stream_data.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const Bytes &p = avdtp_stack_app.stream_data[i];
        ASSERT_EQ(p.size(), kRtpAndPayloadHeader + 4 * kFrameLength);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[3], i + 1) << "sequence number";
        EXPECT_EQ(p[12], 4) << "frame count";
        for (size_t f = 0; f < 4; f++) EXPECT_EQ(p[kRtpAndPayloadHeader + f * kFrameLength], 0x9C) << "sync word";
    }
}

TEST(AvdtpStackPhone, source_streams_suspends_closes_and_drops_with_everything_released) {
    const std::string cap = temp_capture("avdtp_stack");
    AvdtpStackPhone rig;
    ASSERT_TRUE(rig.up(cap));
    rig.stack.play(cat({streaming(), command(9), command(8), avdtp_stack_channel_close(0x0042),
                        avdtp_stack_channel_close(0x0041), {{Step::send, "disconnection", {}, {}}}}));
    EXPECT_TRUE(rig.run(100)) << rig.stack.wire->phone->summary() << rig.stack.wire->host_frames_text();
    EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
    expect_three_media_packets();
    expect_all_released(rig);

    const std::string signals = tshark_fields(cap, "btavdtp.signal_id", "-e btavdtp.message_type -e btavdtp.signal_id");
    EXPECT_EQ(line_count(signals), 14u) << signals;
    for (const char *accept : {"0x02\t0x01\n", "0x02\t0x02\n", "0x02\t0x03\n", "0x02\t0x06\n", "0x02\t0x07\n",
                               "0x02\t0x09\n", "0x02\t0x08\n"})
        EXPECT_NE(signals.find(accept), std::string::npos) << accept << signals;
    EXPECT_EQ(line_count(tshark_fields(cap, "sbc", "-e frame.number")), 3u) << "media decoded as SBC";
    EXPECT_EQ(tshark_matching(cap, "_ws.malformed || _ws.expert.severity == error"), "");
    if (!::testing::Test::HasFailure()) remove(cap.c_str());
}

// The other ways the phone ends a stream: every one leaves nothing behind.
struct Ending {
    const char *name;
    Script steps;
};

TEST(AvdtpStackPhone, each_way_the_source_ends_the_stream_leaves_nothing_behind) {
    const Script drop = {{Step::send, "disconnection", {}, {}}};
    const Ending endings[] = {
        {"abort, media channel closed, link dropped", cat({command(10), avdtp_stack_channel_close(0x0042), drop})},
        {"link dropped while streaming", drop},
        {"suspend, then both channels closed", cat({command(9), avdtp_stack_channel_close(0x0042),
                                                   avdtp_stack_channel_close(0x0041), drop})},
        // Refused with their codes or dropped; the stream goes on.
        {"hostile signalling and a broken media packet, then link dropped",
         cat({{{Step::send, "avdtp_command", {{"signal", 4}}, {5 << 2}},
               {Step::expect, "avdtp_response", {{"signal", 4}, {"reject", 1}, {"error", 0x12}}, {}},
               {Step::send, "avdtp_command", {{"signal", 3}}, {2 << 2}},
               {Step::expect, "avdtp_response", {{"signal", 3}, {"reject", 1}, {"error", 0x11}}, {}},
               {Step::send, "frame", {{"cid", kAvdtpStackMediaCid}}, {0x80, 0x60, 0x00}},
               {Step::send, "avdtp_command", {{"signal", 9}}, {2 << 2}},
               {Step::expect, "avdtp_response", {{"signal", 9}}, {}}},
              drop})},
        // The unit closes the media channel the stream leaves behind.
        {"signalling closed under the open media channel",
         cat({avdtp_stack_channel_close(0x0041),
              {{Step::expect, "l2cap_disconnect_req", {}, {}},
               {Step::send, "l2cap_disconnect_rsp", {{"dcid", 0x0042}, {"scid", kAvdtpStackMediaCid}}, {}}},
              drop})},
    };
    for (const Ending &e : endings) {
        SCOPED_TRACE(e.name);
        AvdtpStackPhone rig;
        ASSERT_TRUE(rig.up());
        rig.stack.play(cat({streaming(), e.steps}));
        EXPECT_TRUE(rig.run(100)) << rig.stack.wire->phone->summary() << rig.stack.wire->host_frames_text();
        EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
        expect_three_media_packets();
        expect_all_released(rig);
    }
}

}  // namespace
