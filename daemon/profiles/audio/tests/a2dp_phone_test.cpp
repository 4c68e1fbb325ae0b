// Music from the scripted phone's audio source to the head unit's sockets:
// the format line, then the play line, on the control socket, and on the
// data socket the PCM libsbc decodes from the frames the phone sent.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>

#include "a2dp_media.h"
#include "a2dp_phone.h"
#include "a2dp_rig.h"

namespace {

constexpr double kMinSnrDb = 60.0;  // the codec's own decode threshold against libsbc
constexpr size_t kFrameLength = 77;  // 44.1 kHz joint stereo, 16 blocks, 8 subbands, bit pool 32
constexpr size_t kPcmPerFrame = 16 * 8 * 2 * 2;

TEST(A2dpPhone, ten_seconds_of_music_reach_the_data_socket_as_libsbc_decodes_them) {
    A2dpPhone rig;
    ASSERT_TRUE(rig.up(::testing::TempDir() + "a2dp_phone_root"));
    rig.play(A2dpPhone::streaming_script(10.0));
    EXPECT_TRUE(rig.phone->finished()) << rig.phone->summary();
    EXPECT_TRUE(rig.phone->problems().empty()) << rig.phone->summary();

    ASSERT_EQ(rig.media_sent.size(), A2dpPhone::packets_for(10.0));
    const std::vector<Bytes> frames = a2dp_frames_of(rig.media_sent, kFrameLength);
    ASSERT_EQ(frames.size(), rig.media_sent.size() * 4);
    const Bytes reference = sbc_reference_decode(frames);
    ASSERT_EQ(reference.size(), frames.size() * kPcmPerFrame);
    ASSERT_TRUE(rig.client.wait_for_pcm(reference.size(), 30000)) << rig.client.pcm_bytes();
    const Bytes pcm = rig.client.pcm();
    EXPECT_EQ(pcm.size(), reference.size());
    const double snr = pcm_snr_db(reference, pcm);
    printf("PCM %zu bytes (%.2f s), SNR against libsbc's decode of the same frames %.1f dB\n", pcm.size(),
           pcm.size() / 4.0 / 44100, snr);
    EXPECT_GE(snr, kMinSnrDb);

    ASSERT_TRUE(rig.client.wait_for_line("play", 2000)) << rig.client.lines().size();
    const std::vector<std::string> lines = rig.client.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "open0000ac440000000200000010");
    EXPECT_EQ(lines.back(), "play0000ac440000000200000010");
    for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i], lines.front()) << "format lines before play";

    // The head-unit events: connected, then playing with the AV state.
    const auto at = [](const std::string &e) {
        return std::find(a2dp_rig.calls.begin(), a2dp_rig.calls.end(), e) - a2dp_rig.calls.begin();
    };
    EXPECT_LT(at("MA"), at("MB"));
    EXPECT_LT(at("MB"), at("MU"));
    EXPECT_LT(at("MU"), static_cast<long>(a2dp_rig.calls.size()));
}

}  // namespace
