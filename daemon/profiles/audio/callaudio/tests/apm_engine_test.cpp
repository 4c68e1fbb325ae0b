// The call-audio engine driven directly: SCO payloads in and out on the test
// thread standing for the scheduler, captured and played frames for the
// audio threads.
#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <random>

#include "call_audio_rig.h"
#include "hfp_api.h"
#include "hu_commands.h"

namespace {

// Fixture for driving the engine without audio threads: the hook table only records starts and
// stops, so a test calls audio_in and audio_out itself and moves the clock by hand.
class Engine : public CallAudioRig {
protected:
    RecordingHooks hooks;
    // One captured frame: 80 samples, 10 ms at 8 kHz.
    std::vector<int16_t> silence = std::vector<int16_t>(80, 0);

    std::vector<uint8_t> bytes_of(const int16_t *s, size_t n) {
        const auto *b = reinterpret_cast<const uint8_t *>(s);
        // The count is in samples, so 24 samples give the 48 bytes of one packet.
        return {b, b + 2 * n};
    }
};

TEST_F(Engine, downlink_is_not_queued_and_uplink_is_ff_until_the_first_captured_frame) {
    // With echo cancelling off the samples pass unchanged, which lets the test compare exact
    // bytes.
    set_property("persist.hn.noaec", "1");
    ASSERT_EQ(0, apm_start(&hooks.table));
    std::vector<uint8_t> payload(48, 0x11);
    // The refused packet is overwritten in place with 0xFF, and this first packet is also what
    // runs the start hook.
    EXPECT_EQ(-1, apm_farend(payload.data(), 48));
    EXPECT_EQ(std::vector<uint8_t>(48, 0xFF), payload);
    EXPECT_EQ(1, RecordingHooks::starts);
    EXPECT_EQ(48u, apm_nearend(payload.data(), 48));
    EXPECT_EQ(std::vector<uint8_t>(48, 0xFF), payload);
    alignas(int16_t) uint8_t frame[160];
    EXPECT_EQ(0, audio_out(frame, 160));
    EXPECT_EQ(0xFF, frame[0]);

    // The capture thread's first frame opens both ways.
    auto near = tone(80, 1000, 8000);
    audio_in(near.data(), silence.data(), 160);
    auto down = tone(240, 1000, 3000);
    // Ten packets of 48 bytes are 480 bytes, or three frames of 160; the check below reads the
    // first of them.
    for (int p = 0; p < 10; ++p) {
        std::vector<uint8_t> in(reinterpret_cast<uint8_t *>(down.data()) + p * 48,
                                reinterpret_cast<uint8_t *>(down.data()) + p * 48 + 48);
        EXPECT_EQ(0, apm_farend(in.data(), 48));
    }
    ASSERT_EQ(1, audio_out(frame, 160));
    EXPECT_EQ(bytes_of(down.data(), 80), std::vector<uint8_t>(frame, frame + 160));
    EXPECT_EQ(48u, apm_nearend(payload.data(), 48));
    EXPECT_EQ(bytes_of(near.data(), 24), payload);
    EXPECT_EQ(1, RecordingHooks::starts);
}

TEST_F(Engine, failed_start_entry_refuses_packets_until_the_retry_a_second_later) {
    // Set before the first packet, since apm_farend and not apm_start calls the hook.
    RecordingHooks::start_result = -1;
    apm_start(&hooks.table);
    std::vector<uint8_t> payload(48, 0);
    EXPECT_EQ(-1, apm_farend(payload.data(), 48));
    EXPECT_EQ(-1, apm_farend(payload.data(), 48));
    EXPECT_EQ(1, RecordingHooks::starts);
    EXPECT_EQ(1, log_count("apm_farend  apm_hk_start error"));
    RecordingHooks::start_result = 0;
    // One millisecond short of the retry; the 1000 us added further down complete the second.
    advance_clock_us(999000);
    EXPECT_EQ(-1, apm_farend(payload.data(), 48));
    EXPECT_EQ(1, RecordingHooks::starts);
    advance_clock_us(1000);
    // The result is not checked: the start succeeds now, but the downlink opens only with the
    // captured frame below.
    apm_farend(payload.data(), 48);
    EXPECT_EQ(2, RecordingHooks::starts);
    audio_in(silence.data(), silence.data(), 160);
    EXPECT_EQ(0, apm_farend(payload.data(), 48));
    apm_stop();
    EXPECT_EQ(1, RecordingHooks::stops);
}

struct MixerRow {
    uint32_t mic_level;
    int value;
    const char *line;
};

TEST_F(Engine, mixer_gains_follow_the_mic_level_a_second_after_playback_and_are_restored_at_stop) {
    // The log lines carry the old value, then the new one: LOW takes the mic from 3 to 5.
    const MixerRow rows[] = {
        {0, 5, "######################LOW mic(3)(5)"},
        {1, 6, "######################NORMAL mic(3)(6)"},
        {2, 7, "######################LARGE spk(4)(7)"},
        {3, 7, "######################MAX spk(4)(7)"},
    };
    for (const MixerRow &row : rows) {
        SCOPED_TRACE(row.line);
        trelk_apply_gains(row.mic_level, 1);
        // The two controls start at different values, neither of them a target, so a swapped or
        // skipped restore would show.
        mixer.of(191) = {3, 3};
        mixer.of(192) = {4, 4};
        apm_start(&hooks.table);
        // No playback thread runs under the recording hooks, so the test sets the mute itself. The
        // packet a second later must find it set to apply the gains and clear it.
        std::atomic_ref<uint32_t>(g_sco_mute).store(1);  // as the playback thread's start
        std::vector<uint8_t> payload(48, 0);
        apm_farend(payload.data(), 48);
        // The first packet starts the second of waiting and must not touch the mixer yet.
        EXPECT_EQ(3, mixer.of(191)[0]);
        advance_clock_us(1000000);
        apm_farend(payload.data(), 48);
        EXPECT_EQ(0u, g_sco_mute);
        EXPECT_EQ((std::vector<int>{row.value, row.value}), mixer.of(191));
        EXPECT_EQ((std::vector<int>{row.value, row.value}), mixer.of(192));
        EXPECT_EQ(1, log_count(row.line));
        apm_stop();
        // Stopping writes back what the controls held before the call, 3 and 4.
        EXPECT_EQ((std::vector<int>{3, 3}), mixer.of(191));
        EXPECT_EQ((std::vector<int>{4, 4}), mixer.of(192));
    }
}

TEST_F(Engine, each_second_of_downlink_clears_the_link_supervision_flag) {
    apm_start(&hooks.table);
    std::vector<uint8_t> payload(48, 0);
    apm_farend(payload.data(), 48);
    for (int second = 0; second < 3; ++second) {
        // Raised again in each round, so that three rounds prove a repeating clear rather than a
        // single one at the start of the call.
        hfp_link_supervision = 1;
        advance_clock_us(500000);
        apm_farend(payload.data(), 48);
        EXPECT_EQ(1, hfp_link_supervision) << "half a second " << second;
        advance_clock_us(500000);
        apm_farend(payload.data(), 48);
        EXPECT_EQ(0, hfp_link_supervision) << "a second " << second;
    }
    apm_stop();
}

TEST_F(Engine, mixer_already_at_the_level_is_left_alone) {
    // 6 is what the NORMAL level asks for in the table above, so there is nothing to write at the
    // unmute and nothing to restore at the stop.
    mixer.of(191) = {6, 6};
    mixer.of(192) = {6, 6};
    apm_start(&hooks.table);
    std::atomic_ref<uint32_t>(g_sco_mute).store(1);
    std::vector<uint8_t> payload(48, 0);
    apm_farend(payload.data(), 48);
    advance_clock_us(1000000);
    apm_farend(payload.data(), 48);
    apm_stop();
    EXPECT_TRUE(mixer.writes.empty());
    EXPECT_EQ(1, log_count("######################NORMAL mic(6) same"));
    EXPECT_EQ(1, log_count("######################NORMAL spk(6) same"));
}

TEST_F(Engine, mixer_without_the_controls_logs_and_the_call_goes_on) {
    // The controls in use are 191 and 192, beyond the 100 left here, so both lookups fail.
    mixer.controls = 100;
    apm_start(&hooks.table);
    std::atomic_ref<uint32_t>(g_sco_mute).store(1);
    std::vector<uint8_t> payload(48, 0);
    apm_farend(payload.data(), 48);
    // Without a captured frame the packet below would be refused for that reason and prove nothing
    // about the mixer.
    audio_in(silence.data(), silence.data(), 160);
    advance_clock_us(1000000);
    EXPECT_EQ(0, apm_farend(payload.data(), 48));
    EXPECT_EQ(0u, g_sco_mute);
    EXPECT_GE(log_count("Get mixer controls"), 2);
    apm_stop();
    EXPECT_TRUE(mixer.writes.empty());
}

TEST_F(Engine, speaker_factor_by_level_and_an_unknown_level_keeps_it) {
    // The order matters: level 4 is unknown and must keep the 2.8 that level 3 left behind.
    const std::pair<uint32_t, float> rows[] = {{0, 0.8f}, {1, 1.0f}, {2, 2.4f}, {3, 2.8f}, {4, 2.8f}};
    for (auto [level, factor] : rows) {
        // The level is turned into a factor by apm_start, so it has to be set before it.
        g_spk_gain_level = level;
        apm_start(&hooks.table);
        EXPECT_FLOAT_EQ(factor, g_spk_gain_factor) << level;
        apm_stop();
    }
}

TEST_F(Engine, gain_rounds_toward_zero_and_saturates) {
    int16_t s[80] = {};
    // At 1.5 the inputs give 1.5, -1.5, 4.5 and -4.5, cut to 1, -1, 4 and -4. 22000 gives 33000,
    // which saturates at 32767, and -22000 gives -33000, which stops at -32768.
    const int16_t in[] = {1, -1, 3, -3, 22000, -22000, 32767, -32768};
    memcpy(s, in, sizeof in);
    apm_apply_gain(s, 1.5f);
    const int16_t want[] = {1, -1, 4, -4, 32767, -32768, 32767, -32768};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(want[i], s[i]) << i;
    memcpy(s, in, sizeof in);
    apm_apply_gain(s, 1.0f);
    EXPECT_EQ(0, memcmp(s, in, sizeof in));
}

TEST_F(Engine, echo_canceller_is_recreated_every_180_seconds_of_capture) {
    apm_start(&hooks.table);
    auto near = tone(80, 300, 2000);
    // 100 frames of 10 ms make a second, so this is 361 s of capture: it passes 180 s and 360 s,
    // hence two resets.
    for (int frame = 0; frame < 100 * 361; ++frame) {
        advance_clock_us(10000);
        audio_in(near.data(), silence.data(), 160);
        // Just past 179 s, a reset would be too early.
        if (frame == 100 * 179) EXPECT_EQ(0, log_count("############################aec_reset start"));
    }
    EXPECT_EQ(2, log_count("############################aec_reset start"));
    EXPECT_EQ(2, log_count("############################aec_reset end"));
}

// Speech-like far end: noise through a formant filter, syllables of 200 ms.
std::vector<int16_t> speech_like(size_t n, unsigned seed) {
    // A fixed seed gives the same signal on each run, so the measured cancellation does not
    // wander.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> v(n);
    double y1 = 0, y2 = 0;
    for (size_t i = 0; i < n; ++i) {
        // A 2.5 Hz envelope between 0 and 1: the period is 3200 samples, 400 ms, with a loud and a
        // quiet half of 200 ms each.
        double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 2.5 * static_cast<double>(i) / 8000.0);
        // A two-pole resonator. The poles have radius sqrt(0.8), about 0.89, so it rings near 590
        // Hz and stays stable; a last coefficient of 1 or more in size would let it grow without
        // bound.
        double y = noise(rng) + 1.6 * y1 - 0.8 * y2;
        y2 = y1;
        y1 = y;
        // Clamped before the cast, because converting a double outside the range of int16_t is
        // undefined.
        v[i] = static_cast<int16_t>(std::clamp(y * env * 1500.0, -32768.0, 32767.0));
    }
    return v;
}

double energy(const std::vector<int16_t> &v, size_t from, size_t to) {
    double e = 0;
    // Summed in double: 16000 squares of up to 2^30 would overflow 32 bits. The range leaves out
    // the end index.
    for (size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
    return e;
}

// Runs a 4 s call: the microphone hears the far end delayed by 8 ms and
// filtered, the reference channel carries the far end.
std::vector<int16_t> run_echo_call(const std::vector<int16_t> &far, std::vector<int16_t> *mic) {
    // 64 samples are 8 ms at 8 kHz.
    const size_t delay = 64;
    mic->assign(far.size(), 0);
    // The filter reaches back delay + 2 samples, so the loop starts there and the earlier ones
    // stay zero. The weights add up to 0.85 in size, so the sum fits int16_t.
    for (size_t i = delay + 2; i < far.size(); ++i)
        (*mic)[i] = static_cast<int16_t>(0.5 * far[i - delay] + 0.25 * far[i - delay - 1] - 0.1 * far[i - delay - 2]);
    std::vector<int16_t> out;
    // One frame goes in and one comes out per round, which keeps the output aligned with the
    // microphone; a remainder under 80 samples is dropped.
    for (size_t f = 0; f + 80 <= far.size(); f += 80) {
        audio_in(mic->data() + f, far.data() + f, 160);
        alignas(int16_t) uint8_t up[160];
        apm_nearend(up, 160);
        const auto *s = reinterpret_cast<const int16_t *>(up);
        out.insert(out.end(), s, s + 80);
    }
    return out;
}

TEST_F(Engine, echo_of_the_far_end_is_cancelled_by_10_db_after_two_seconds) {
    g_trelk_aecdelay = 10;
    apm_start(&hooks.table);
    std::vector<int16_t> mic;
    auto far = speech_like(8000 * 4, 7);
    auto out = run_echo_call(far, &mic);
    // Measures samples 16000 to 31999, the last two of the four seconds, after the canceller has
    // had time to adapt. 10 dB means a tenth of the energy is left. The floor of 1.0 avoids a
    // division by zero when the output is silent.
    double erle = 10.0 * std::log10(energy(mic, 16000, 32000) / std::max(1.0, energy(out, 16000, 32000)));
    EXPECT_GE(erle, 10.0);
    RecordProperty("erle_db", std::to_string(erle));
    // The delay is a global and would carry over to later tests; the EXPECT above does not return
    // on failure, so this line is still reached.
    g_trelk_aecdelay = 0;
}

TEST_F(Engine, aec_property_turns_processing_off_and_keeps_the_mic_factor) {
    set_property("persist.hn.noaec", "1");
    trelk_apply_gains(3, 1);  // factor 2.2
    apm_start(&hooks.table);
    std::vector<int16_t> mic;
    auto far = speech_like(8000 * 3, 9);
    auto out = run_echo_call(far, &mic);
    for (size_t i = 0; i < out.size(); ++i) {
        // Computed in float and cut toward zero to match sample for sample: a microphone value of
        // 20000 gives 44000 and is held at 32767.
        ASSERT_EQ(static_cast<int16_t>(std::clamp(static_cast<float>(mic[i]) * 2.2f, -32768.0f, 32767.0f)), out[i])
            << i;
    }
}

TEST_F(Engine, debug_recordings_are_owner_only_and_hold_the_four_streams) {
    // Switched on before apm_start, so the recording covers the whole session.
    g_neighbours.btdebug = 1;
    apm_start(&hooks.table);
    auto near = tone(80, 500, 4000);
    auto ref = tone(80, 700, 5000);
    // Captured first, since the downlink is refused until a frame has come in. One frame each way
    // then puts 160 bytes in all four files.
    audio_in(near.data(), ref.data(), 160);
    std::vector<uint8_t> payload(160, 0x22);
    apm_farend(payload.data(), 160);
    alignas(int16_t) uint8_t frame[160];
    audio_out(frame, 160);
    apm_stop();
    std::string dir = root.path() + "/data/media/0/trelkdebug";
    struct stat st {};
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // The mask 07777 also covers the set-id and sticky bits, so a stray one fails the check.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    const char *files[] = {"trelk_record.pcm", "trelk_play.pcm", "trelk_aec_record.pcm", "trelk_aec_play.pcm"};
    for (const char *f : files) {
        ASSERT_EQ(0, stat((dir + "/" + f).c_str(), &st)) << f;
        EXPECT_EQ(0600u, st.st_mode & 07777) << f;
        EXPECT_EQ(160, st.st_size) << f;
    }
    std::ifstream raw(dir + "/trelk_aec_record.pcm", std::ios::binary);
    std::vector<int16_t> got(80);
    raw.read(reinterpret_cast<char *>(got.data()), 160);
    // Equal to the input although echo cancelling is on here, which shows the stream is taken
    // before processing.
    EXPECT_EQ(near, got);
}

TEST_F(Engine, stop_before_the_session_started_waits_200_ms_and_tears_down) {
    apm_start(&hooks.table);
    // No packet has come, so the start hook never ran; the stop still waits 20 rounds of 10 ms and
    // then calls the stop hook.
    apm_stop();
    EXPECT_EQ(20, log_count("apm_stop Because start false, wait ("));
    EXPECT_EQ(1, RecordingHooks::stops);
    EXPECT_EQ(1, log_count("stop end"));
    // With the session gone, a second stop only logs and returns.
    apm_stop();
    EXPECT_EQ(1, log_count("apm_stop false == started error && NULL == apm"));
}

}  // namespace
