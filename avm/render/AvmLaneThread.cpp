#include "AvmLaneThread.h"

#include "AvmBirdFrame.h"
#include "AvmFiles.h"
#include "AvmLaneRound.h"
#include "ViewParam.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <opencv2/imgcodecs.hpp>

namespace {

std::atomic<int> frameCounter{0};
// 25 files a second for as long as view 60 is shown: for debugging only
std::atomic<bool> frameFiles{false};
// kept apart from the block's results, which the start-line calibration
// reads as they were found from the start lines
LaneLines laneThreadLines;
cv::Mat laneOutput;
pthread_t laneThread;
std::atomic<bool> processEnding{false};

// The thread would otherwise run on into the static destructors of the
// library and of OpenCV while the process ends.
void endLaneThread() {
    processEnding.store(true, std::memory_order_release);
    pthread_join(laneThread, nullptr);
}

void takeFrame(ViewParam& p) {
    std::lock_guard<std::mutex> lock(AvmLaneMutex);
    const cv::Mat frame = AvmTakenBirdFrame(kBirdLane);
    const int n = frameCounter.load(std::memory_order_relaxed);
    if (frameFiles.load(std::memory_order_relaxed) && !frame.empty()) {
        char name[64];
        snprintf(name, sizeof(name), "/sdcard/result_%d.bmp", n);
        cv::imwrite(AvmDevicePath(name), frame);
    }
    // the Hough parameters are 0 until a start-line detection sets them
    if (HoughLinesP1 > 0) {
        LdwDetection(frame, laneOutput, laneThreadLines.refs());
    }
    frameCounter.store(n + 1, std::memory_order_relaxed);
    p.ldwFrameReady.store(0, std::memory_order_release);
}

}  // namespace

void* th_fn(void*) {
    while (!processEnding.load(std::memory_order_acquire)) {
        AVM_LOGI("---------th_fn");
        ViewParam* p = pViewParam;
        if (p != nullptr && p->ldwFrameReady.load(std::memory_order_acquire) == 1) {
            takeFrame(*p);
        }
        usleep(40 * 1000);
    }
    return nullptr;
}

int startLDW() {
    static std::atomic<bool> created{false};
    if (created.load(std::memory_order_acquire)) {
        // one thread for the life of the process, also after a second start-up
        pViewParam->ldwThreadStarted.store(1, std::memory_order_relaxed);
        return 0;
    }
    const int r = pthread_create(&laneThread, nullptr, th_fn, reinterpret_cast<void*>(50));
    if (r == 0) {
        created.store(true, std::memory_order_release);
        atexit(endLaneThread);
        pViewParam->ldwThreadStarted.store(1, std::memory_order_relaxed);
    }
    return r;
}

int AvmLaneFrameCount() {
    return frameCounter.load(std::memory_order_relaxed);
}

void AvmSetLaneFrameFiles(bool on) {
    frameFiles.store(on, std::memory_order_relaxed);
}

void AvmLaneThreadResults(LaneLines& out) {
    std::lock_guard<std::mutex> lock(AvmLaneMutex);
    out = laneThreadLines;
}
