// The call's audio threads on devices that inject faults, with the engine
// between them and the SCO side (the test thread).
#include <dirent.h>
#include <string.h>

#include <chrono>
#include <fstream>

#include "call_audio_rig.h"
#include "fake_audio_devices.h"

namespace {

// The call's audio threads still in the process, by their names.
int thread_count() {
    // Linux lists the threads of the process here, one directory per thread, with the name in its
    // comm file.
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the listing and this open; the name then stays empty and is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Adds 0 or 1. Linux cuts thread names at 15 characters, and both of these fit.
        n += name == "playThread" || name == "recordThread";
    }
    closedir(d);
    return n;
}

std::vector<int16_t> stereo(const std::vector<int16_t> &left, const std::vector<int16_t> &right) {
    // The left channel sets the length, so the right one must be at least as long. The result runs
    // left 0, right 0, left 1, right 1.
    std::vector<int16_t> v(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        v[2 * i] = left[i];
        v[2 * i + 1] = right[i];
    }
    return v;
}

// Fixture for calls with real threads on fake devices. The tests use the threads' own log lines as
// the signal that a state is reached, since the threads run at their own pace.
class Threads : public CallAudioRig {
protected:
    FakeAudioDevices dev;
    int threads_before = 0;

    void SetUp() override {
        CallAudioRig::SetUp();
        set_property("persist.hn.noaec", "1");
        // Taken as a baseline, so that a thread left over from an earlier test in the same process
        // does not count against this one.
        threads_before = thread_count();
    }
    // Starts the session and its threads with the first downlink packet.
    void start_call() {
        // The hook table here is the one that starts the real threads, and they start with the
        // packet below rather than in apm_start.
        apm_start(apm_hooks_init(0));
        std::vector<uint8_t> payload(48, 0);
        apm_farend(payload.data(), 48);
    }
    bool wait_log(const std::string &needle, int count = 1, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Polls in real time, apart from the clock that tests move by hand. The count is a
        // minimum, so exact counts are checked separately.
        while (log_count(needle) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // A joined thread can stay listed for a moment after the join returns.
    void stop_call_and_expect_no_thread_left() {
        // Read before the stop, because an earlier call in the same test may have given up threads
        // already; only new ones fail the check.
        const int left_before = log_count("left to end");
        apm_stop();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (thread_count() != threads_before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(threads_before, thread_count());
        EXPECT_EQ(left_before, log_count("left to end"));
    }
};

TEST_F(Threads, call_streams_both_ways_through_the_devices_and_stops_every_thread) {
    auto near = tone(800, 1000, 9000);
    // Ten frames, with the microphone on the left and a constant on the right, so that mixed-up
    // channels would show in the uplink.
    dev.queue_capture(stereo(near, std::vector<int16_t>(800, 1234)));
    start_call();
    ASSERT_TRUE(wait_log("playThread start"));
    ASSERT_TRUE(wait_log("recordThread start"));
    EXPECT_EQ(8000u, dev.play.rate);
    EXPECT_EQ(2u, dev.play.channels);
    EXPECT_EQ(8000u, dev.capture.rate);
    EXPECT_EQ(2u, dev.capture.channels);
    EXPECT_EQ(1u, std::atomic_ref<uint32_t>(g_sco_mute).load());
    EXPECT_EQ(1, log_count("playThread audioTrack g_sco_mute 1 s"));

    // The first captured frame is the uplink's first.
    std::vector<uint8_t> up(48);
    // Once the device has handed out all it was given, the first frame has had its way to the
    // engine.
    ASSERT_TRUE(dev.wait_for([&] { return dev.to_capture.empty(); }));
    apm_nearend(up.data(), 48);
    EXPECT_EQ(0, memcmp(up.data(), near.data(), 48));

    // The track starts muted; the engine's unmute a second on stands here.
    float full = 1.0f;
    hfp_audio_vol(&full);
    auto down = tone(480, 1000, 5000);
    const auto want = stereo(down, down);
    // Marked before the packets go in, so the search skips what was played up to now.
    size_t mark = dev.played_samples();
    // 20 packets of 48 bytes are exactly the 480 samples of the tone.
    for (int p = 0; p < 20; ++p) apm_farend(reinterpret_cast<uint8_t *>(down.data()) + 48 * p, 48);
    // The playback doubles each sample into both channels.
    ASSERT_TRUE(dev.wait_for([&] {
        // 320 interleaved samples are 160 per channel, two full frames in a row with both channels
        // equal.
        auto it = std::search(dev.played.begin() + static_cast<std::ptrdiff_t>(mark), dev.played.end(),
                              want.begin(), want.begin() + 320);
        return it != dev.played.end();
    }));
    stop_call_and_expect_no_thread_left();
    EXPECT_EQ(1, log_count("playThread stoped"));
    EXPECT_EQ(1, log_count("recordThread stoped"));
    EXPECT_GE(dev.play.stops, 1);
    EXPECT_GE(dev.capture.stops, 1);
}

TEST_F(Threads, a_second_start_while_running_starts_nothing) {
    start_call();
    ASSERT_TRUE(wait_log("playThread start"));
    // A repeated start returns 0, not an error, so the log line is what tells it from a real one.
    EXPECT_EQ(0, hfp_audio_track());
    EXPECT_EQ(1, log_count("hfp_audio_track error: Already start"));
    stop_call_and_expect_no_thread_left();
}

struct FaultRow {
    const char *name;
    // A plain function pointer is enough, since the lambdas in the rows capture nothing.
    void (*inject)(FakeAudioDevices &);
    const char *line;
    int count;
};

TEST_F(Threads, device_faults_are_logged_and_the_call_goes_on) {
    const FaultRow rows[] = {
        {"capture refuses to open", [](FakeAudioDevices &d) { d.capture.refuse_opens = 2; },
         "recordThread error: audioRecord.initCheck error:-19", 2},
        {"playback refuses to open", [](FakeAudioDevices &d) { d.play.refuse_opens = 1; },
         "playThread error: audioTrack init error:-19", 1},
        {"capture start refused past its retries", [](FakeAudioDevices &d) { d.capture.refuse_starts = 12; },
         "recordThread error: audioRecord->start() err(", 1},
        {"capture start invalid at once", [](FakeAudioDevices &d) {
             // INVALID_OPERATION is the -38 in the expected line. One refusal with it gives up at
             // once, where the row before needs twelve to get past the retries.
             d.capture.refuse_starts = 1;
             d.capture.start_status = android::INVALID_OPERATION;
         },
         "recordThread error: audioRecord->start() err(-38)", 1},
        {"short reads", [](FakeAudioDevices &d) { d.capture.short_transfers = 3; },
         "recordThread recordlen(160) != IN_SIMPLE_FRAMES_STEREOSIZE(320)", 3},
    };
    for (const FaultRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Back to the defaults, so that one row's fault does not reach the next.
        dev.play = {};
        dev.capture = {};
        row.inject(dev);
        start_call();
        ASSERT_TRUE(wait_log(row.line, row.count));
        // The call goes on: captured frames reach the uplink.
        ASSERT_TRUE(wait_log("recordThread start"));
        ASSERT_TRUE(wait_log("playThread start"));
        stop_call_and_expect_no_thread_left();
        // Checked again after the stop, because the wait above would also accept more lines than
        // the row expects.
        EXPECT_EQ(row.count, log_count(row.line));
        // Without this the next row would reuse the kept track, and a fault in opening the
        // playback would never be met.
        audio_threads_release();
        ASSERT_TRUE(root.leave(false));
        ASSERT_TRUE(root.make("call_audio"));
        set_property("persist.hn.noaec", "1");
    }
}

TEST_F(Threads, capture_start_refused_retries_every_10_ms_then_every_500_ms) {
    dev.capture.refuse_starts = 13;
    start_call();
    ASSERT_TRUE(wait_log("recordThread start"));
    // 13 refusals and the start that succeeds, spread over two records.
    EXPECT_EQ(14, dev.capture.starts);
    EXPECT_EQ(2, dev.capture.opens);  // a new record after the pause
    stop_call_and_expect_no_thread_left();
}

TEST_F(Threads, a_track_that_will_not_stop_is_given_up_after_a_second_and_still_joined) {
    start_call();
    ASSERT_TRUE(wait_log("playThread start"));
    // More failures than the stop will try, so the track never stops and the thread has to give up
    // by itself; the count of 12 below shows where it ended.
    dev.play.failing_stops = 20;
    auto t0 = std::chrono::steady_clock::now();
    stop_call_and_expect_no_thread_left();
    // A little under the second, to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(1, log_count("playThread error: audioTrack->stopped error return"));
    EXPECT_EQ(1, log_count("hfp_audio_stop pthread_join playthread"));
    EXPECT_EQ(12, dev.play.stops);
}

TEST_F(Threads, a_stalled_capture_device_is_unblocked_and_its_thread_ends_before_the_session_is_freed) {
    start_call();
    ASSERT_TRUE(wait_log("recordThread start"));
    {
        // The capture thread is running and reads this field, so it is changed under the device's
        // lock.
        std::lock_guard<std::mutex> g(dev.lock);
        dev.capture.stall = true;
    }
    auto t0 = std::chrono::steady_clock::now();
    stop_call_and_expect_no_thread_left();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    // Stopped under it within its second, the thread ends and is joined.
    EXPECT_EQ(1, log_count("recordThread stoped"));
    // The stop under the blocked read must have worked, so the thread was joined and not left
    // behind.
    EXPECT_EQ(0, log_count("thread blocked in its device"));
    EXPECT_EQ(1, log_count("harnel7862_android12_apm_stop E"));
}

TEST_F(Threads, hung_devices_are_given_up_within_a_second_each_and_the_next_call_plays_on_its_own_track) {
    start_call();
    ASSERT_TRUE(wait_log("playThread start"));
    ASSERT_TRUE(wait_log("recordThread start"));
    {
        // The stop under each thread fails too: both stay in their devices.
        std::lock_guard<std::mutex> g(dev.lock);
        // Holds only the open that is current now: with one open so far this is 1, and the next
        // call's device, number 2, runs freely.
        dev.play.stalled_open = dev.play.opens;
        dev.capture.stalled_open = dev.capture.opens;
        // The single stop meant to free the blocked thread fails, which leaves giving up as the
        // only way out.
        dev.play.failing_stops = 1;
        dev.capture.failing_stops = 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    // Called directly, because the helper would expect no thread left and here two stay behind.
    apm_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_EQ(2, log_count("hfp_audio_stop error: thread blocked in its device, left to end"));

    start_call();
    // Two, since the line of the first call is still in the log.
    ASSERT_TRUE(wait_log("playThread start", 2));
    EXPECT_EQ(2, dev.play.opens);
    {
        std::lock_guard<std::mutex> g(dev.lock);
        // No open has the number 0, so this frees both threads; the notify wakes those waiting
        // inside the devices.
        dev.play.stalled_open = 0;
        dev.capture.stalled_open = 0;
        dev.changed.notify_all();
    }
    // The given-up threads end on their own, each stopping only its own device.
    ASSERT_TRUE(dev.wait_for([&] { return thread_count() == threads_before + 2; }));
    const size_t mark = dev.played_samples();
    // Taken after the old threads ended: 3200 more samples, 200 ms of stereo, show that their late
    // stops did not touch the new track.
    EXPECT_TRUE(dev.wait_for([&] { return dev.played.size() > mark + 3200; }));
    stop_call_and_expect_no_thread_left();
}

TEST_F(Threads, a_restarted_media_server_gets_a_new_track_and_the_same_server_reuses_it) {
    // Builds a process list with one media server under the given pid. The old list is removed
    // first, so the former server is gone as after a restart.
    auto server = [&](int pid) {
        ASSERT_EQ(0, system(("rm -rf " + root.path() + "/proc && mkdir -p " + root.path() + "/proc/" +
                             std::to_string(pid) + " " + root.path() + "/proc/1").c_str()));
        std::ofstream(root.path() + "/proc/1/status") << "Name:\tinit\n";
        std::ofstream(root.path() + "/proc/" + std::to_string(pid) + "/status") << "Name:\tmediaserver\nState:\tS\n";
    };
    server(321);
    EXPECT_EQ(321, find_pid_by_name("mediaserver"));
    // A name that is not running gives 0.
    EXPECT_EQ(0, find_pid_by_name("surfaceflinger"));
    for (int call = 0; call < 3; ++call) {
        // Calls 0 and 1 see server 321 and share a track; call 2 sees 654 and needs a new one,
        // which makes the two playback opens below.
        if (call == 2) server(654);
        start_call();
        ASSERT_TRUE(wait_log("playThread start", call + 1));
        stop_call_and_expect_no_thread_left();
    }
    EXPECT_EQ(2, dev.play.opens);
    EXPECT_EQ(3, dev.capture.opens);  // a record per call
    EXPECT_EQ(1, log_count("hfp_audio_record new mediaserver:654"));
}

}  // namespace
