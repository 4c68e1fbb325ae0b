// The frame source against a consumer of its own (tools/frame_consumer).
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "FrameConsumer.h"
#include "ShareMemory.h"
#include "qmt_share_memory.h"

namespace {

// The socket names are fixed: a network namespace of its own keeps parallel
// test processes apart where the machine allows it.
const bool own_namespace = unshare(CLONE_NEWNET) == 0;

// Tests the condition before looking at the clock, so it runs at least once, then about every 2 ms
// until the limit.
bool eventually(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The pattern wraps modulo 256. Different seeds change every byte, so a frame read from the wrong
// slot cannot pass for the expected one.
std::vector<uint8_t> frame_of(int w, int h, uint8_t seed) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

// Each case on its own data index, so cases in parallel processes without
// a namespace of their own do not meet.
class FrameSource : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        (void)own_namespace;
        char tmpl[] = "/tmp/framesource_XXXXXX";
        root = mkdtemp(tmpl);
        // Points property lookups at this test's own directory, where set_property writes.
        setenv("HEADUNIT_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        // Releasing an index without a region does nothing and returns 0, so all 16 can be swept.
        // This joins the server threads and frees the socket names before the next case.
        for (int i = 0; i < QMT_DATASOURCE_COUNT; ++i) NativePutdataToShareMemory(i, 0, 0, 0, nullptr, 0);
        std::filesystem::remove_all(root);
        unsetenv("HEADUNIT_ROOT");
    }
    void set_property(const std::string& name, const std::string& value) {
        std::filesystem::create_directories(root + "/data/property");
        // The temporary stream closes at the end of the statement, so the value is in the file
        // before the next step.
        std::ofstream(root + "/data/property/" + name) << value;
    }
    int put(int index, const std::vector<uint8_t>& f, int w = 1280, int h = 720, int format = 17) {
        // The cast only satisfies the void* parameter; the frame is copied from, not written to.
        return NativePutdataToShareMemory(index, format, w, h, const_cast<uint8_t*>(f.data()),
                                          static_cast<int>(f.size()));
    }
};

TEST_F(FrameSource, first_frame_makes_a_region_with_its_header_and_a_beating_server) {
    auto f1 = frame_of(1280, 720, 1);
    ASSERT_EQ(0, put(0, f1));
    FrameConsumer c;
    ASSERT_TRUE(c.Connect(0));
    // 1280 * 720 * 3 + 48 = 2764848, rounded up to 676 pages of 4096 bytes.
    EXPECT_EQ(2768896u, c.mapped_size());
    auto h = c.header();
    EXPECT_EQ(48, h.headerSize);
    EXPECT_EQ(2768896, h.regionSize);
    EXPECT_EQ(1280, h.width);
    EXPECT_EQ(720, h.height);
    EXPECT_EQ(2, h.type);
    EXPECT_EQ(17, h.format0);
    EXPECT_EQ(17, h.format1);
    EXPECT_EQ(1, h.write);
    const int beat = h.heartbeat;
    // The server counts a beat after each wait of at most a second, so five seconds leave ample
    // room.
    EXPECT_TRUE(eventually([&] { return c.header().heartbeat > beat; }));
    std::vector<uint8_t> got;
    int format = 0;
    ASSERT_TRUE(c.Read(&got, &format));
    EXPECT_EQ(f1, got);
    // The read counter has caught up with the write counter at 1, so no frame is left.
    EXPECT_FALSE(c.Read(&got, &format));
}

TEST_F(FrameSource, producer_stays_at_most_two_frames_ahead_and_drops_the_rest) {
    auto f1 = frame_of(1280, 720, 1), f2 = frame_of(1280, 720, 2), f3 = frame_of(1280, 720, 3),
         f4 = frame_of(1280, 720, 4);
    // Differing formats show which slot each frame went to: 21 in slot 0, -2 in slot 1.
    ASSERT_EQ(0, put(1, f1, 1280, 720, 21));
    ASSERT_EQ(0, put(1, f2, 1280, 720, -2));
    // Write 2 minus read 0 exceeds 1, so neither the slots nor the counter change.
    EXPECT_EQ(0, put(1, f3));  // dropped, still 0
    FrameConsumer c;
    ASSERT_TRUE(c.Connect(1));
    auto h = c.header();
    EXPECT_EQ(2, h.write);
    EXPECT_EQ(21, h.format0);
    EXPECT_EQ(-2, h.format1);  // sign-extended from 16 bits
    std::vector<uint8_t> got;
    int format;
    ASSERT_TRUE(c.Read(&got, &format));
    EXPECT_EQ(f1, got);
    // One read leaves a difference of 1, and write count 2 selects slot 0, which the consumer has
    // finished with.
    EXPECT_EQ(0, put(1, f4, 1280, 720, 5));  // room again: slot 0
    ASSERT_TRUE(c.Read(&got, &format));
    EXPECT_EQ(f2, got);
    EXPECT_EQ(-2, format);
    ASSERT_TRUE(c.Read(&got, &format));
    // The fourth frame follows the second, which proves the third was dropped and not queued.
    EXPECT_EQ(f4, got);
    EXPECT_EQ(5, format);
}

TEST_F(FrameSource, bad_indices_sizes_and_lengths_are_refused) {
    auto f = frame_of(1280, 720, 1);
    EXPECT_EQ(-2, put(16, f));
    EXPECT_EQ(-2, put(-1, f));
    auto odd = frame_of(1000, 720, 1);
    // 1000 is not a multiple of 16, so no region is made.
    EXPECT_EQ(-3, put(2, odd, 1000, 720));
    EXPECT_EQ(-3, qmtunixsocketconnect(2));  // nothing left bound
    EXPECT_EQ(-3, put(2, f, 1280, 0));
    EXPECT_EQ(-3, put(2, f, 65536, 65536));  // region beyond an int
    ASSERT_EQ(0, put(2, f));
    // The region expects 1382400 bytes, while 640x480 gives 460800; the new width and height do
    // not resize it.
    EXPECT_EQ(-7, put(2, frame_of(640, 480, 1), 640, 480));
    EXPECT_EQ(-7, NativePutdataToShareMemory(2, 0, 1280, 720, nullptr, static_cast<int>(f.size())));
    // Only a length of exactly 0 releases; a negative one is refused and the region stays.
    EXPECT_EQ(-7, NativePutdataToShareMemory(2, 0, 1280, 720, f.data(), -1));
    // Release: the socket goes away, and the next frame makes a new region.
    EXPECT_EQ(0, NativePutdataToShareMemory(2, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(-3, qmtunixsocketconnect(2));
    EXPECT_EQ(0, put(2, frame_of(640, 480, 1), 640, 480));
    FrameConsumer c;
    ASSERT_TRUE(c.Connect(2));
    EXPECT_EQ(640, c.header().width);
    EXPECT_EQ(-100, qmtunixsocketbind(16));
    EXPECT_EQ(-102, qmtunixsocketbind(2));  // already bound by the region
}

TEST_F(FrameSource, one_consumer_at_a_time_and_the_next_after_the_first_leaves) {
    ASSERT_EQ(0, put(3, frame_of(320, 240, 1), 320, 240));
    FrameConsumer first, second;
    ASSERT_TRUE(first.Connect(3));
    std::atomic<bool> served{false};
    // Connect runs on its own thread because it waits for the descriptor, which the server sends
    // only after the first consumer leaves.
    std::thread t([&] { served = second.Connect(3); });
    // The second waits in the backlog while the first is served.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(served.load());
    // The hang-up wakes the server's poll on the first consumer and ends its turn.
    first.Disconnect();
    EXPECT_TRUE(eventually([&] { return served.load(); }));
    t.join();
    EXPECT_EQ(320, second.header().width);
}

TEST_F(FrameSource, a_consumer_of_another_uid_gets_no_region) {
    // The uid next to this process's own is sure to differ from it. The server reads the setting
    // for each connection, so the later change needs no new region.
    set_property("persist.qmt.consumer.uid", std::to_string(getuid() + 1));
    ASSERT_EQ(0, put(4, frame_of(320, 240, 1), 320, 240));
    FrameConsumer stranger;
    // The server closes the connection without sending a descriptor, so there is nothing to map.
    EXPECT_FALSE(stranger.Connect(4));
    EXPECT_FALSE(stranger.mapped());
    stranger.Disconnect();
    // Served again once the setting names this uid.
    set_property("persist.qmt.consumer.uid", std::to_string(getuid()));
    FrameConsumer own;
    EXPECT_TRUE(own.Connect(4));
}

// The writer recreates the region that the main thread keeps releasing, so copying, unmapping and
// binding meet in many orders over 500 rounds.
TEST_F(FrameSource, release_while_another_thread_writes_is_safe) {
    auto f = frame_of(320, 240, 9);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        while (!stop.load()) {
            // -3 is expected when a release unmaps the region between the writer's lookup and its
            // lock on the region.
            int r = put(5, f, 320, 240);
            if (r != 0 && r != -3) ++bad;
        }
    });
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(0, NativePutdataToShareMemory(5, 0, 0, 0, nullptr, 0));
        std::this_thread::yield();
    }
    stop = true;
    // The writer must be joined before the count is read and before TearDown, or it could make a
    // fresh region after the sweep.
    writer.join();
    EXPECT_EQ(0, bad.load());
}

TEST(FrameSourceRing, ring_frames_wrap_and_positions_outside_the_ring_are_refused) {
    // A region of 48 + 16 bytes.
    std::vector<uint8_t> region(64, 0);
    // memcpy reads and writes the header fields without casting the byte buffer to an int pointer.
    auto set = [&](int offset, int32_t v) { memcpy(region.data() + offset, &v, 4); };
    auto get = [&](int offset) {
        int32_t v;
        memcpy(&v, region.data() + offset, 4);
        return v;
    };
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    set(kReadCounter, 12);
    set(kWriteCounter, 12);
    ASSERT_TRUE(CASHMEM::WriteRingFrame(region.data(), 64, bytes, 6));
    EXPECT_EQ(6, get(kWriteCounter));  // 10 bytes from 12 wrap at 16
    // The prefix is 6 + 4 = 10 and fills positions 12 to 15, low byte first on a little-endian
    // machine; the frame's bytes start over at position 0.
    EXPECT_EQ(10, region[48 + 12]);    // the length + 4, first byte
    EXPECT_EQ(1, region[48 + 0]);
    EXPECT_EQ(6, region[48 + 5]);
    // With read at 12 and write at 6, 6 bytes are free and 10 are needed.
    EXPECT_FALSE(CASHMEM::WriteRingFrame(region.data(), 64, bytes, 6));  // no room before the reader
    struct {
        int32_t read, write;
    } hostile[] = {{-1, 0}, {16, 0}, {0, 16}, {0, -5}, {1 << 30, 0}};
    for (auto h : hostile) {
        set(kReadCounter, h.read);
        set(kWriteCounter, h.write);
        // Comparing the whole region shows that a refusal changes neither the ring nor the header.
        std::vector<uint8_t> before = region;
        EXPECT_FALSE(CASHMEM::WriteRingFrame(region.data(), 64, bytes, 2)) << h.read << "," << h.write;
        EXPECT_EQ(before, region);
    }
}

}  // namespace
