/*
 * Runs lane detection over successive bird's-eye frames through a handshake of two atomic flags:
 * startlineFrameWanted stays 1 for the whole run, while startlineFrameReady is polled and cleared
 * after each frame is used. Results live in the lane arrays of the shared parameter block and are
 * touched under AvmLaneMutex, which is let go between frames. Once the loop ends, the stripes are
 * evened out, drawn and written as pictures. AvmStartlineDetect is the guarded way in;
 * StartlineDetect checks neither the block pointer nor the running flag.
 */
#include "AvmStartline.h"

#include "AvmBirdFrame.h"
#include "AvmFiles.h"
#include "AvmLaneRound.h"
#include "ViewParam.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Counts loop passes, not time: with no frame at all, 750 sleeps of 40 ms give up after about 30
// seconds, and a pass that handles a frame uses up budget without sleeping.
constexpr int kPollBudget = 750;
constexpr int kFailureLimit = 90;
constexpr uint32_t kPollMs = 40;

void wallSleep(uint32_t ms) {
    usleep(ms * 1000u);
}

void (*pollSleep)(uint32_t) = wallSleep;
std::atomic<bool> running{false};

bool stopTest(const ViewParam& p) {
    for (int j : {0, 2, 4, 6}) {
        if (p.laneEdgeFound[j] == 0 || !(p.laneEdges[j][3] - p.laneEdges[j][1] > (float)p.laneShortLengthPx)) {
            return false;
        }
    }
    for (int j : {8, 10}) {
        if (p.laneEdgeFound[j] == 0 || !(p.laneEdges[j][3] - p.laneEdges[j][1] > (float)p.laneLongLengthPx)) {
            return false;
        }
    }
    return true;
}

void writeNumbered(const char* pattern, int n, const cv::Mat& picture) {
    char name[64];
    snprintf(name, sizeof(name), pattern, n);
    cv::imwrite(AvmDevicePath(name), picture);
}

// Mean stripe width over the found lane lines of one side.
float sideWidth(const ViewParam& p, int firstLine, int& found) {
    float sum = 0;
    found = 0;
    for (int k = firstLine; k <= 6; k += 2) {
        // Line k keeps its left edge at index 2 * (k - 1), so a start of 1 visits edges 0, 4 and
        // 8. The count test keeps the division away from zero.
        if (p.laneEdgeFound[2 * (k - 1)] == 1 && p.laneWidthCount[k - 1] > 0) {
            sum += p.laneWidthSum[k - 1] / (float)p.laneWidthCount[k - 1];
            found++;
        }
    }
    return found > 0 ? sum / (float)found : 0.0f;
}

}  // namespace

void AvmSetStartlineSleep(void (*sleepMs)(uint32_t ms)) {
    pollSleep = sleepMs != nullptr ? sleepMs : wallSleep;
}

bool AvmStartlineRunning() {
    return running.load(std::memory_order_acquire);
}

int32_t AvmStartlineDetect() {
    bool idle = false;
    if (pViewParam == nullptr || !running.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        AVM_LOGE("---------AvmStartlineDetect: a detection is running, request refused");
        return 0;
    }
    StartlineDetect();
    int32_t r;
    {
        std::lock_guard<std::mutex> lock(AvmLaneMutex);
        r = pViewParam->laneEdgeFound[0] != 0 && pViewParam->laneEdgeFound[2] != 0 ? 1 : 0;
    }
    // Released after the result is read, so that a following detection cannot clear the edges
    // first.
    running.store(false, std::memory_order_release);
    return r;
}

void StartlineDetect() {
    ViewParam& p = *pViewParam;
    p.startlineFrameWanted.store(1, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(AvmLaneMutex);
        memset(p.laneEdgeFound, 0, sizeof(p.laneEdgeFound));
        memset(p.laneEdges, 0, sizeof(p.laneEdges));
        memset(p.laneWidthSum, 0, sizeof(p.laneWidthSum));
        memset(p.laneWidthCount, 0, sizeof(p.laneWidthCount));
        p.laneMinWidthPx = getPixcelWidth(10);
        p.laneMaxWidthPx = getPixcelWidth(40);
        p.laneShortLengthPx = getPixcelLength(50);
        p.laneLongLengthPx = getPixcelLength(300);
        p.laneMaxShiftPx = getPixcelWidth(20);
        HoughLinesP1 = getPixcelWidth(42.857143f);
        HoughLinesP2 = getPixcelWidth(35.714287f);
        HoughLinesP3 = getPixcelWidth(12.857142f);
    }
    AVM_LOGI("---------StartlineDetect:%d,%d,%d,%d", p.laneMinWidthPx, p.laneMaxWidthPx, p.laneShortLengthPx,
             p.laneLongLengthPx);
    cv::Mat upright, result;
    int failures = 0;
    for (int budget = kPollBudget; budget > 0; budget--) {
        if (p.startlineFrameReady.load(std::memory_order_acquire) != 1) {
            pollSleep(kPollMs);
            continue;
        }
        bool passed;
        {
            std::lock_guard<std::mutex> lock(AvmLaneMutex);
            const cv::Mat frame = AvmTakenBirdFrame(kBirdStartline);
            if (!frame.empty()) {
                // a picture of the detection's own: bev_img is left as read back
                cv::flip(frame, upright, 0);
                lineDetection(upright, result);
            }
            // Cleared while the lock is still held and after the frame was used; an empty frame is
            // cleared too and counts as a failure.
            p.startlineFrameReady.store(0, std::memory_order_release);
            passed = stopTest(p);
        }
        if (passed) {
            break;
        }
        // The increment comes before the test, so the 91st failed frame ends the loop. A passing
        // frame is not counted, and the total also numbers the picture files.
        if (++failures > kFailureLimit) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(AvmLaneMutex);
        fixLaneLine();
        static const cv::Scalar kColours[3] = {{0, 0, 255, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}};
        for (int j = 0; j < 12 && !result.empty(); j++) {
            if (p.laneEdgeFound[j] == 1) {
                const float* e = p.laneEdges[j];
                cv::line(result, cv::Point((int)e[0], (int)e[1]), cv::Point((int)e[2], (int)e[3]), kColours[j / 4], 1, 0,
                         0);
            }
        }
    }
    // without a frame there is nothing to show: no empty pictures
    if (!upright.empty()) {
        writeNumbered("/sdcard/ori_%d.bmp", failures, upright);
        writeNumbered("/sdcard/result_%d.bmp", failures, result);
    } else {
        AVM_LOGE("---------StartlineDetect: no frame");
    }
    p.startlineFrameWanted.store(0, std::memory_order_release);
}

void fixLaneLine() {
    ViewParam& p = *pViewParam;
    int nLeft, nRight;
    float a = sideWidth(p, 1, nLeft);
    float b = sideWidth(p, 2, nRight);
    // Sides within a ratio of 1.4 share their mean: 10 and 13 both become 11.5, while 10 and 15
    // stay apart.
    if (nLeft > 0 && nRight > 0 && !((double)(a / b) > 1.4) && !((double)(b / a) > 1.4)) {
        a = b = (a + b) * 0.5f;
    }
    AVM_LOGI("---------fixLaneLine,%f,%f", a, b);
    for (int j = 0; j < 12; j++) {
        if (p.laneEdgeFound[j] != 1) {
            continue;
        }
        float* J = p.laneEdges[j];
        const float* P = p.laneEdges[j % 2 == 0 ? j + 1 : j - 1];
        // A vertical edge has no finite slope, so its ends are stretched in y alone.
        if (J[0] == J[2]) {
            if (P[1] < J[1]) {
                J[1] = P[1];
            }
            if (P[3] > J[3]) {
                J[3] = P[3];
            }
            continue;
        }
        // The edge as y = s * x + c, used to stretch it to its partner's ends without bending it.
        // From (10, 20) to (20, 120), s is 10 and c is -80, so a partner starting at y 0 moves the
        // start to x 8.
        const float s = (J[3] - J[1]) / (J[2] - J[0]);
        const float c = J[1] + (J[3] - J[1]) * (-J[0]) / (J[2] - J[0]);
        if (P[1] < J[1]) {
            J[0] = (P[1] - c) / s;
            J[1] = P[1];
        }
        if (P[3] > J[3]) {
            J[2] = (P[3] - c) / s;
            J[3] = P[3];
        }
    }
    for (int k = 1; k <= 6; k++) {
        if (p.laneEdgeFound[2 * (k - 1)] != 1) {
            continue;
        }
        float* L = p.laneEdges[2 * (k - 1)];
        float* R = p.laneEdges[2 * (k - 1) + 1];
        const float target = k % 2 == 1 ? a : b;
        for (int x : {0, 2}) {
            const float w = R[x] - L[x];
            // Each edge takes half the difference, which keeps the stripe's middle in place: edges
            // at 100 and 112 with a target of 10 become 101 and 111.
            const float d = fabsf(w - target) * 0.5f;
            if (target < w) {
                L[x] += d, R[x] -= d;
            } else {
                L[x] -= d, R[x] += d;
            }
        }
    }
}
