// Command 93 from two host threads, 94, the render thread's read-backs and
// the lane thread at once: one detection runs, the others are refused, and the
// frames and results change hands only under the hand-shakes and the lock.
#include "AvmBirdFrame.h"
#include "AvmCalibration.h"
#include "AvmLaneThread.h"
#include "AvmStartline.h"
#include "avm_lane_fixture.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <opencv2/imgproc.hpp>

// GDAL's own mutexes, taken inside OpenCV's picture writer, are not ours.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n";
}

namespace {

// A poll's sleep lasts until the render thread has handed a frame over.
void frameSleep(uint32_t) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pViewParam->startlineFrameReady.load() != 1 && std::chrono::steady_clock::now() < end) {
        sched_yield();
    }
}

TEST(AvmLanesConcurrency, start_lines_lane_thread_and_read_backs_run_together) {
    // OpenCV's worker pool synchronises in code the sanitizer cannot see;
    // the library's own threads are what this test is about
    cv::setNumThreads(0);
    AvmTestRoot root;
    ViewParam& p = *pViewParam;
    AvmLaneSetUp(p);
    AvmSetStartlineSleep(frameSleep);
    cv::Mat back;
    cv::flip(AvmStripePicture(AvmStartStripes()), back, 0);

    std::atomic<bool> stop{false}, refused{false};
    std::atomic<int> laneFrames{0};
    // Draw's side: a start-line frame only once the second request was
    // refused, so that the two requests overlap
    std::thread render([&] {
        while (!stop.load()) {
            if (refused.load()) {
                AvmOfferBirdFrame(kBirdStartline, [&back] { return back.clone(); });
            }
            if (AvmOfferBirdFrame(kBirdLane, [&back] { return back.clone(); })) {
                laneFrames++;
            }
            sched_yield();
        }
    });
    ASSERT_EQ(startLDW(), 0);
    int32_t results[2] = {-1, -1};
    std::thread first([&] { results[0] = AvmStartlineDetect(); });
    std::thread second([&] {
        while (!AvmStartlineRunning()) {
            sched_yield();
        }
        results[1] = AvmStartlineDetect();
        // command 94 while the first detection still waits for frames
        AvmDebugLL();
        refused.store(true);
    });
    first.join();
    second.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);
    EXPECT_FALSE(root.exists("/sdcard/avm/params.bin")) << "94 refused during 93";
    // a second detection after the first, with the lane thread still taking frames
    const int before = laneFrames.load();
    EXPECT_EQ(AvmStartlineDetect(), 1);
    while (laneFrames.load() < before + 3) {
        sched_yield();
    }
    stop.store(true);
    render.join();
    AvmSetStartlineSleep(nullptr);
    LaneLines own{};
    AvmLaneThreadResults(own);
    EXPECT_EQ(p.laneEdgeFound[0], 1);
}

}  // namespace
