// The frame pump on a stand-in of the renderer's output table, with the
// IPC client against the box simulator and the pump's clock driven.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoxServer.h"
#include "ClientContext.h"
#include "IpcTiming.h"
#include "OutputBuffer.h"
#include "TuviloLive.h"

namespace {

// The link's fixed ports kept apart from other processes where the machine allows it.
const bool kPrivateLoopback = box_sim::TakePrivateLoopback();

// One call the pump made on the table. The defaulted comparison covers all three fields, so tests
// can compare whole call sequences; a holds the camera for "setup" and "camera", and the on flag
// for "activate".
struct TableCall {
    std::string what, name;
    int a = 0;
    bool operator==(const TableCall&) const = default;
};

std::mutex g_lock;
std::vector<TableCall> g_calls;
std::atomic<bool> g_frames{true};
// Counts successful locks over the whole process and is not reset between tests, so only
// differences mean something.
std::atomic<int> g_locks{0};
// An output renders only while active: the pump's drain ends.
std::atomic<bool> g_active[2];
// The first letter is enough to tell AVM_LIVE (0) from CAM_LIVE (1).
int Slot(const char* name) { return name[0] == 'A' ? 0 : 1; }
std::vector<unsigned char> g_frame(768 * 1280 * 3 / 2);
// Pixels a row of the locked frame; 0 reads as not known.
std::atomic<int> g_stride{0};

// Reached from pump threads and from the test thread, hence the lock.
void Record(const char* what, const char* name, int a) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back({what, name, a});
}

// Returns a copy, so a test can compare or walk the list while a pump goes on recording.
std::vector<TableCall> Calls() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

int Count(const TableCall& call) {
    int n = 0;
    for (const TableCall& c : Calls()) n += c == call;
    return n;
}

// Time moves only when a test moves it, which makes the second at which a pump stops exact.
std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

// Counts the process's live threads, one directory entry each, skipping "." and "..". Gives 0 if
// the directory cannot be opened.
int Threads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Polls about every millisecond and gives up after 30 seconds. The predicate is tried at least
// once, before the deadline is looked at.
template <typename Pred>
bool Eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// The process's output table, as the renderer would export it.
OutputBufferInterface gOutputBufferInterface = {
    [](const char* name, int camera, int, int, int) { Record("setup", name, camera); },
    nullptr,
    nullptr,
    [](const char* name, int on) {
        // Set before the call is recorded: a test that sees the deactivation knows that new locks
        // already return null.
        g_active[Slot(name)] = on != 0;
        Record("activate", name, on);
    },
    [](const char* name) -> unsigned char* {
        usleep(500);  // the renderer's pace, roughly
        // The null for an inactive output is what ends the pump's final drain, which unlocks until
        // no buffer is left.
        if (!g_frames || !g_active[Slot(name)]) return nullptr;
        g_locks++;
        return g_frame.data();
    },
    [](const char*) {},
    nullptr,
    [](const char* name, int camera) { Record("camera", name, camera); },
    [](const char*) { return g_stride.load(); },
};

namespace {

// Camera 1 gets no index, and the mask given in SetUp leaves it out too.
constexpr int kAvmIndex = 1, kCam0Index = 10, kCam2Index = 12;

class FramePump : public ::testing::Test {
protected:
    // The order matters: the box must know the indices and the client must be connected before the
    // connect status makes the pump look them up, and nativeInitialize must come before that
    // because its mask 0b101 picks cameras 0 and 2.
    void SetUp() override {
        IpcTiming& t = ipc_timing();
        t.receive_wait_ms = 20;
        t.handshake_pause_ms = 1;
        t.reconnect_pause_ms = 20;
        t.read_idle_ms = 2;
        t.queue_pause_ms = 1;
        t.index_poll_ms = 2;
        t.media_retry_ms = 10;
        t.media_idle_ms = 2;
        // In milliseconds, so the pump starts out at second 1000.
        g_now = 1'000'000;
        gTuviloLiveClock = Now;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
        }
        g_frames = true;
        box.SetDataIndex("com.velko.avm360_AVM", kAvmIndex);
        box.SetDataIndex("com.velko.avm360_CAM0", kCam0Index);
        box.SetDataIndex("com.velko.avm360_CAM2", kCam2Index);
        ASSERT_EQ(0, tuvilo_ipc_client_init());
        ASSERT_TRUE(Eventually([] { return pClientContext->connected != 0; }));
        TuviloLive_nativeInitialize(nullptr, nullptr, reinterpret_cast<jlong>(&gOutputBufferInterface), 0b101, 17, 21);
        TuviloLive_nativeOnConnectStatus(nullptr, nullptr, 1);
    }
    void TearDown() override {
        // The streams are process-wide and would outlive the fixture. Each stop joins its pump, so
        // no pump is pushing frames when the client is shut down. Camera 0's index stops the
        // camera stream whichever camera it carries.
        TuviloLive_nativeOnServerCmd(nullptr, nullptr, 4, kAvmIndex, 0);
        TuviloLive_nativeOnServerCmd(nullptr, nullptr, 4, kCam0Index, 0);
        tuvilo_ipc_client_uninit();
        gTuviloLiveClock = nullptr;
    }
    void Cmd(int cmd, int index, int64_t time) { TuviloLive_nativeOnServerCmd(nullptr, nullptr, cmd, index, time); }
    // Waits until the pump has taken more frames at the clock's time.
    bool MoreFrames(int n = 3) {
        // Three further locks guarantee at least one full pass since the call, with its clock read
        // and stop check, so a pump due to end would not get that far.
        int start = g_locks;
        return Eventually([&] { return g_locks >= start + n; });
    }
    box_sim::ControlServer box{42767};
};

TEST_F(FramePump, a_padded_frame_goes_as_wide_as_its_stride) {
    box_sim::MediaServer media(32767);
    media.KeepBytesOfFirst(1);
    ASSERT_TRUE(Eventually([] { return g_TuviloIPCServiceContext.mediaSocket.connected != 0; }));
    // Resizing may move the bytes the pump reads, so it is done only while no pump runs: here
    // before the start, and at the end after the stop has joined it.
    g_frame.assign(800 * 1280 * 3 / 2, 0);
    // 800 is no multiple of 253, so neighbouring rows differ and a row sent at the wrong width
    // shows up in the comparison.
    for (size_t i = 0; i < g_frame.size(); i++) g_frame[i] = static_cast<unsigned char>(i % 253);
    // Wider than the stream's 768, so the pump sends 800 as the width and 800 * 1280 * 3 / 2 =
    // 1536000 bytes.
    g_stride = 800;
    Cmd(1, kAvmIndex, 10);
    ASSERT_TRUE(media.WaitFrames(1));
    box_sim::MediaFrame first = media.Frames()[0];
    Cmd(4, kAvmIndex, 0);
    g_stride = 0;
    EXPECT_EQ((std::vector<int32_t>{800, 1280, 1536000}), (std::vector<int32_t>{first.width, first.height, first.size}));
    EXPECT_TRUE(first.bytes == g_frame);
    g_frame.assign(768 * 1280 * 3 / 2, 0);
}

TEST_F(FramePump, second_start_extends_the_one_pump_to_fifteen_seconds) {
    Cmd(1, kAvmIndex, 10);
    ASSERT_TRUE(MoreFrames());
    g_now += 5000;
    // The first start set the stop to second 1010. This one, at second 1005, moves it to 1015.
    Cmd(1, kAvmIndex, 10);
    g_now += 9999;  // 14.999 s after the first start
    ASSERT_TRUE(MoreFrames());
    EXPECT_EQ(0, Count({"activate", "AVM_LIVE", 0}));
    // From 1014999 ms, still second 1014, to 1015000 ms: the next frame reaches the stop second
    // and the pump ends.
    g_now += 1;
    ASSERT_TRUE(Eventually([] { return Count({"activate", "AVM_LIVE", 0}) == 1; }));
    // A single setup and activation show that the second start reused the running pump. No
    // "camera" call appears because the AVM stream starts with camera -1.
    EXPECT_EQ((std::vector<TableCall>{{"setup", "AVM_LIVE", -1}, {"activate", "AVM_LIVE", 1}, {"activate", "AVM_LIVE", 0}}),
              Calls());
}

TEST_F(FramePump, restart_after_the_end_joins_the_old_pump_first) {
    Cmd(1, kAvmIndex, 2);
    ASSERT_TRUE(MoreFrames());
    Cmd(4, kAvmIndex, 0);  // returns once the pump has wound down
    EXPECT_EQ(1, Count({"activate", "AVM_LIVE", 0}));
    Cmd(4, kAvmIndex, 0);  // not running: nothing
    Cmd(1, kAvmIndex, 2);
    ASSERT_TRUE(MoreFrames());
    // The restart at second 1000 set the stop to 1002, which the clock now reaches.
    g_now += 2000;
    ASSERT_TRUE(Eventually([] { return Count({"activate", "AVM_LIVE", 0}) == 2; }));
    // Ended by itself, then started again at once, while the ended pump
    // still winds down: it is joined first, so one pump thread is left.
    int before = Threads();
    // The old thread was still in its 100 ms wind-down when counted. Joining it and starting one
    // new thread leaves the count unchanged; without the join there would be one more.
    Cmd(1, kAvmIndex, 2);
    EXPECT_EQ(before, Threads());
    ASSERT_TRUE(MoreFrames());
    std::vector<int> activations;
    for (const TableCall& c : Calls()) {
        if (c.what == "activate") activations.push_back(c.a);
    }
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0, 1}), activations);
}

TEST_F(FramePump, camera_start_while_running_switches_the_camera_and_keeps_the_pump) {
    // Commands 1, 2 and 3 all start a capture; this test uses the other two.
    Cmd(2, kCam0Index, 10);
    ASSERT_TRUE(MoreFrames());
    Cmd(3, kCam2Index, 10);
    // Both cameras share one stream, so the stop works with the index of either.
    Cmd(4, kCam2Index, 0);
    EXPECT_EQ((std::vector<TableCall>{{"setup", "CAM_LIVE", 0},
                                      {"camera", "CAM_LIVE", 0},
                                      {"activate", "CAM_LIVE", 1},
                                      {"camera", "CAM_LIVE", 2},
                                      {"activate", "CAM_LIVE", 0}}),
              Calls());
}

TEST_F(FramePump, other_commands_unknown_indices_and_foreign_tables_start_nothing) {
    // 0 and 5 are neither start nor stop, while 256 and 0x2000 are dropped at once for being above
    // 255.
    for (int cmd : {0, 5, 256, 0x2000}) Cmd(cmd, kAvmIndex, 10);
    Cmd(1, 99, 10);
    Cmd(1, 11, 10);  // camera 1 is not in the mask
    // The copy has the same functions but another address. The lookup compares the handle with the
    // address of the exported table, so this one is refused and the start finds no table.
    static OutputBufferInterface foreign = gOutputBufferInterface;
    TuviloLive_nativeInitialize(nullptr, nullptr, reinterpret_cast<jlong>(&foreign), 0b101, 17, 21);
    Cmd(1, kAvmIndex, 10);
    TuviloLive_nativeInitialize(nullptr, nullptr, 12345, 0b101, 17, 21);
    Cmd(1, kAvmIndex, 10);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(FramePump, frames_reach_the_box_and_a_disconnect_only_deactivates) {
    box_sim::MediaServer media(32767);
    media.KeepBytesOfFirst(1);
    ASSERT_TRUE(Eventually([] { return g_TuviloIPCServiceContext.mediaSocket.connected != 0; }));
    for (size_t i = 0; i < g_frame.size(); i++) g_frame[i] = static_cast<unsigned char>(i % 251);
    Cmd(1, kAvmIndex, 10);
    ASSERT_TRUE(media.WaitFrames(2));
    box_sim::MediaFrame first = media.Frames()[0];
    EXPECT_EQ((std::vector<int32_t>{kAvmIndex, 21, 768, 1280, 1474560}),
              (std::vector<int32_t>{first.dataIndex, first.fmt, first.width, first.height, first.size}));
    EXPECT_TRUE(first.bytes == g_frame);
    // Both outputs are switched off from this thread, but the pump's stop time is untouched: it
    // keeps polling an output that yields no frames.
    TuviloLive_nativeOnConnectStatus(nullptr, nullptr, 0);
    EXPECT_EQ(1, Count({"activate", "AVM_LIVE", 0}));
    EXPECT_EQ(1, Count({"activate", "CAM_LIVE", 0}));
    Cmd(4, kAvmIndex, 0);  // the index is forgotten: no match
    g_now += 60000;        // and without frames the stop time never comes
    // Still running: the stop after the next connect winds it down.
    TuviloLive_nativeOnConnectStatus(nullptr, nullptr, 1);
    // The index is known again, so the stop matches and joins the pump. The second deactivation is
    // the pump's own, made as it ends.
    Cmd(4, kAvmIndex, 0);
    EXPECT_EQ(2, Count({"activate", "AVM_LIVE", 0}));
}

}  // namespace
