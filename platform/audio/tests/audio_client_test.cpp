// The audio client classes on real ALSA through its file plugin.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include <binder/ProcessState.h>
#include <media/AudioRecord.h>
#include <media/AudioTrack.h>
#include <media/mediaplayer.h>

#include "alsa_file_device.h"

using namespace android;

namespace {

// A stereo track at 8000 Hz with the minimum buffer. It is returned even when the device refused
// to open, so tests check initCheck() themselves.
sp<AudioTrack> new_track() {
    size_t frames = 0;
    EXPECT_EQ(OK, AudioTrack::getMinFrameCount(&frames, AUDIO_STREAM_ALARM, 8000));
    return new AudioTrack(AUDIO_STREAM_ALARM, 8000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_STEREO, frames,
                          AUDIO_OUTPUT_FLAG_NONE, nullptr, nullptr, 80, AUDIO_SESSION_ALLOCATE,
                          AudioTrack::TRANSFER_DEFAULT, AttributionSourceState{}, nullptr, 1.0f);
}

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> v(n);
    // Each sample is 7 above the last, so a lost, repeated or swapped one shows up in a
    // comparison. The longest ramp here, 4800 samples, ends at 4799 * 7 - 20000 = 13593, within
    // int16_t.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i * 7 - 20000);
    return v;
}

}  // namespace

TEST(AlsaFilePlugin, track_writes_every_frame_to_the_device_in_order_and_paced) {
    AlsaFileDevice dev("track");
    // 30 blocks of 160 samples; each block is 80 stereo frames, 320 bytes or 10 ms.
    auto pcm = ramp(30 * 160);
    {
        // The inner scope drops the track, which closes the PCM before the output file is read.
        sp<AudioTrack> track = new_track();
        ASSERT_EQ(OK, track->initCheck());
        EXPECT_EQ(4u, track->frameSize());
        ASSERT_EQ(OK, track->start());
        auto t0 = std::chrono::steady_clock::now();
        for (size_t f = 0; f < 30; ++f) ASSERT_EQ(320, track->write(pcm.data() + f * 160, 320));
        auto took = std::chrono::steady_clock::now() - t0;
        // 300 ms of audio less the device buffer of 40 ms
        EXPECT_GE(took, std::chrono::milliseconds(240));
        track->stop();
        EXPECT_TRUE(track->stopped());
    }
    EXPECT_EQ(pcm, dev.output());
}

TEST(AlsaFilePlugin, track_volume_scales_each_channel) {
    AlsaFileDevice dev("volume");
    // One block of 80 stereo frames with the same value in both channels, so any difference in the
    // output comes from the volume.
    std::vector<int16_t> frame(160, 10000);
    {
        sp<AudioTrack> track = new_track();
        ASSERT_EQ(OK, track->start());
        track->setVolume(0.5f, 0.0f);
        track->write(frame.data(), 320);
        track->stop();
    }
    auto out = dev.output();
    ASSERT_EQ(160u, out.size());
    // Left is 10000 * 0.5 = 5000 and right is 10000 * 0.0 = 0.
    EXPECT_EQ(5000, out[0]);
    EXPECT_EQ(0, out[1]);
}

TEST(AlsaFilePlugin, record_reads_the_capture_file) {
    AlsaFileDevice dev("record");
    auto pcm = ramp(10 * 160);
    // The input has to be in the file before the record opens the PCM that reads it.
    dev.set_input(pcm);
    size_t frames = 0;
    ASSERT_EQ(OK, AudioRecord::getMinFrameCount(&frames, 8000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_IN_STEREO));
    sp<AudioRecord> rec = new AudioRecord(AUDIO_SOURCE_MIC, 8000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_IN_STEREO,
                                          AttributionSourceState{}, frames, nullptr);
    ASSERT_EQ(OK, rec->initCheck());
    ASSERT_EQ(OK, rec->start());
    std::vector<int16_t> got(pcm.size());
    // Ten reads of 320 bytes take in exactly the 1600 samples of the ramp.
    for (size_t f = 0; f < 10; ++f) ASSERT_EQ(320, rec->read(got.data() + f * 160, 320));
    rec->stop();
    EXPECT_EQ(pcm, got);
}

TEST(AlsaFilePlugin, unknown_device_fails_the_init_check) {
    AlsaFileDevice dev("missing");
    // Set after the AlsaFileDevice, whose constructor writes the same variable.
    setenv("HEADUNIT_AUDIO_DEVICE", "no_such_pcm", 1);
    sp<AudioTrack> track = new_track();
    EXPECT_NE(OK, track->initCheck());
    // With no stream behind it, the track must answer with an error rather than touch a null
    // pointer.
    EXPECT_NE(OK, track->start());
    EXPECT_LT(track->write("ab", 2), 0);
}

TEST(AlsaFilePlugin, media_player_decodes_the_mp3_and_loops_at_its_volume) {
    AlsaFileDevice dev("player");
    int fd = open(HEADUNIT_RING_FIXTURE, O_RDONLY);
    ASSERT_GE(fd, 0);
    sp<MediaPlayer> mp = new MediaPlayer();
    mp->reset();
    mp->setAudioStreamType(AUDIO_STREAM_VOICE_CALL);
    mp->setVolume(0.5f, 0.5f);
    ASSERT_EQ(OK, mp->setDataSource(fd, 0, 0x7FFFFFFFFFFFFFFLL));
    // Closed before prepare() to show that the player works from its own duplicate.
    close(fd);
    mp->setLooping(1);
    ASSERT_EQ(OK, mp->prepare());
    ASSERT_EQ(OK, mp->start());
    // The fixture holds 0.5 s: 0.8 s of play shows the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(mp->isPlaying());
    // Waits for the playing thread, which closes its stream as it ends, so the output is read only
    // after playback is over.
    mp->stop();
    EXPECT_FALSE(mp->isPlaying());
    auto out = dev.output();
    EXPECT_GT(out.size(), 4000u + 1000u);
    int peak = 0;
    // The samples are widened to int first, as the magnitude of -32768 does not fit in int16_t.
    for (int16_t s : out) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // 12000 at the source, half the volume
    EXPECT_NEAR(6000, peak, 900);
}

TEST(ProcessState, thread_pool_starts_once) {
    sp<ProcessState> ps = ProcessState::self();
    ps->startThreadPool();
    // The second call returns early because the first has set the started flag.
    ps->startThreadPool();
    EXPECT_TRUE(ProcessState::self()->threadPoolStarted());
    // Separate calls to self() must give the same object, not equal copies.
    EXPECT_EQ(ps.get(), ProcessState::self().get());
}
