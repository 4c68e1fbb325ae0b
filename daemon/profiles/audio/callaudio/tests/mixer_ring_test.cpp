// The codec mixer kept open between calls, and the ring tone's player calls
// and fade on the driven clock.
#include <filesystem>

#include "call_audio_rig.h"
#include "fake_audio_devices.h"

namespace {

class MixerControl : public CallAudioRig {};

TEST_F(MixerControl, opened_once_and_kept_every_value_set) {
    mixer.of(191) = {1, 1, 1};
    EXPECT_EQ(0, mixerSetValue(0, 191, 6));
    EXPECT_EQ(6, mixerGetValue(0, 191));
    // All three values of the control are written, although mixerGetValue reports just the first.
    EXPECT_EQ((std::vector<int>{6, 6, 6}), mixer.of(191));
    EXPECT_EQ(1, mixer.opens);
}

TEST_F(MixerControl, failures_log_and_close_so_the_next_call_opens_again) {
    // With 150 controls id 191 is out of range, so the open succeeds and the control lookup fails.
    mixer.controls = 150;
    EXPECT_EQ(-1, mixerGetValue(0, 191));
    EXPECT_EQ(1, mixer.closes);
    EXPECT_EQ(1, log_count("mixerGetValue error: Exception : mixer_get_ctl(mic_mixer,id)"));
    EXPECT_EQ(1, log_count("[mixerGetValue] Get mixer controls err("));
    mixer.refuse[100] = -EIO;
    EXPECT_EQ(-1, mixerSetValue(0, 100, 6));
    // The failed get closed the mixer, hence a second open; id 100 is below 150, so this time the
    // refused write is what fails.
    EXPECT_EQ(2, mixer.opens);
    EXPECT_EQ(1, log_count("[mixerSetValue] Mixer controler set value err(Input/output error)"));
    mixer_release();
    mixer.present = false;
    EXPECT_EQ(-1, mixerSetValue(0, 191, 6));
    EXPECT_EQ(1, log_count("mixerSetValue error: Exception : mixer_open(card)"));
    EXPECT_EQ(1, log_count("[mixerSetValue] Open mixer err("));
}

class Ring : public CallAudioRig {
protected:
    FakeAudioDevices dev;
    void SetUp() override {
        // The base creates the temporary root that the ring file is copied into, so it has to run
        // first.
        CallAudioRig::SetUp();
        std::filesystem::create_directories(root.path() + "/system/etc/kvt");
        std::filesystem::copy_file(HEADUNIT_RING_FIXTURE, root.path() + "/system/etc/kvt/ring.mp3");
    }
    void TearDown() override {
        // Stops the ring while the scheduler is still running, since the base TearDown stops it.
        ring_stop();
        CallAudioRig::TearDown();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(dev.lock);
        return dev.player_calls;
    }
    void advance_steps(int n) { advance_ms(20 * static_cast<uint64_t>(n)); }
    int volume_steps() {
        int n = 0;
        // rfind at position 0 is a prefix test; the 0.00 calls are left out because they mute and
        // are not fade steps.
        for (const std::string &c : calls()) n += c.rfind("setVolume", 0) == 0 && c != "setVolume 0.00 0.00";
        return n;
    }
};

TEST_F(Ring, player_is_set_up_in_order_and_fades_in_over_exactly_100_steps_of_20_ms) {
    ring_start();
    const std::vector<std::string> want = {
        "reset", "setAudioStreamType 0", "setVolume 0.00 0.00", "setDataSource 0 576460752303423487",
        "setLooping 1", "prepare", "start", "setVolume 0.01 0.01",
    };
    EXPECT_EQ(want, calls());
    advance_steps(49);
    // ring_start already made step one without the clock moving, so 49 more give 50 steps and
    // volume 0.50.
    EXPECT_EQ(50, volume_steps());
    EXPECT_EQ("setVolume 0.50 0.50", calls().back());
    advance_steps(50);
    EXPECT_EQ(100, volume_steps());
    EXPECT_EQ("setVolume 1.00 1.00", calls().back());
    EXPECT_EQ(1, log_count("set_vol_process ring_vol set 1.0"));
    // Another 200 ms must add no step, which shows that the timer ended at full volume.
    advance_steps(10);
    EXPECT_EQ(100, volume_steps());
}

TEST_F(Ring, stop_during_the_fade_mutes_stops_and_ends_the_steps) {
    ring_start();
    advance_steps(9);
    ring_stop();
    auto c = calls();
    // Without two entries, c.size() - 2 below would wrap around.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ("setVolume 0.00 0.00", c[c.size() - 2]);
    EXPECT_EQ("stop", c.back());
    // A fade timer left running would add setVolume calls during these 500 ms.
    advance_steps(25);
    EXPECT_EQ(c, calls());
    // A new ring starts the fade from silence again.
    ring_start();
    // The stopped fade had reached step 10, so a kept level would give 0.11 here.
    EXPECT_EQ("setVolume 0.01 0.01", calls().back());
}

TEST_F(Ring, missing_ring_file_leaves_the_ring_silent) {
    std::filesystem::remove(root.path() + "/system/etc/kvt/ring.mp3");
    ring_start();
    // The missing file is noticed before the player gets even its reset.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(1, log_count("ring_start error: not find "));
}

}  // namespace
