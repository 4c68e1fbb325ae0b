// A call on real ALSA through its file plugin: the downlink reaches the
// playback file whole, in 10 ms stereo frames, on both channels at the
// volume of the unmute.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "alsa_file_device.h"
#include "call_audio_rig.h"

namespace {

class CallAlsa : public CallAudioRig {};

TEST_F(CallAlsa, downlink_is_written_whole_in_stereo_frames_after_the_unmute) {
    AlsaFileDevice dev("call");
    dev.set_input(std::vector<int16_t>(2 * 8000 * 4, 0));
    set_property("persist.hn.noaec", "1");
    apm_start(apm_hooks_init(0));
    std::vector<uint8_t> silent(48, 0);
    apm_farend(silent.data(), 48);
    // The capture's first frame opens the downlink; the playback thread mutes its start.
    for (int i = 0; i < 200 && log_count("playThread audioTrack g_sco_mute 1 s") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    advance_clock_us(1000000);
    apm_farend(silent.data(), 48);
    ASSERT_EQ(1, log_count("hfp_audio_vol : 1.000000"));

    // A 1 kHz tone swelling from soft to loud: no stretch of it repeats.
    auto t = tone(24 * 300, 1000, 12000, 1);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<int16_t>(t[i] * (0.2 + 0.8 * static_cast<double>(i) / t.size()));
    for (size_t p = 0; p < 300; ++p) apm_farend(reinterpret_cast<uint8_t *>(t.data() + 24 * p), 48);
    for (int p = 0; p < 10; ++p) apm_farend(silent.data(), 48);
    // 0.95 s of queued audio at the device's pace.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        auto out = dev.output();
        std::vector<int16_t> tail_stereo;
        for (auto it = t.end() - 40; it != t.end(); ++it) tail_stereo.insert(tail_stereo.end(), {*it, *it});
        if (std::search(out.begin(), out.end(), tail_stereo.begin(), tail_stereo.end()) != out.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    apm_stop();

    auto out = dev.output();
    ASSERT_EQ(0u, out.size() % (2 * 80)) << "whole 10 ms stereo frames";
    std::vector<int16_t> left, right;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        left.push_back(out[i]);
        right.push_back(out[i + 1]);
    }
    EXPECT_EQ(left, right);
    auto at = std::search(left.begin(), left.end(), t.begin(), t.end());
    ASSERT_NE(left.end(), at) << "the tone, every sample, at full volume";
}

}  // namespace
