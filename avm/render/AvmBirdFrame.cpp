/*
 * Passes pictures to two consumers, each through a slot for one picture with its own ready flag.
 * An offer fills the slot only while the flag is 0, then sets it to 1. Taking the picture empties
 * the slot but leaves the flag alone, so the consumer must reset it to 0 before the next offer can
 * succeed.
 */
#include "AvmBirdFrame.h"

#include "AvmGlobals.h"
#include "ViewParam.h"

std::mutex AvmLaneMutex;

namespace {

cv::Mat consumerFrame[2];

std::atomic<int32_t>& readyFlag(ViewParam& p, BirdConsumer c) {
    return c == kBirdLane ? p.ldwFrameReady : p.startlineFrameReady;
}

bool wanted(ViewParam& p, BirdConsumer c) {
    if (c == kBirdStartline && p.startlineFrameWanted.load(std::memory_order_acquire) != 1) {
        return false;
    }
    return readyFlag(p, c).load(std::memory_order_acquire) == 0;
}

}  // namespace

bool AvmOfferBirdFrame(BirdConsumer consumer, const std::function<cv::Mat()>& read) {
    ViewParam* p = pViewParam;
    if (p == nullptr || !wanted(*p, consumer)) {
        return false;
    }
    // a round in progress holds the lock: skip this read-back rather than
    // stall the frame, the consumer polls again
    std::unique_lock<std::mutex> lock(AvmLaneMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    cv::Mat picture = read();
    // Assigning a cv::Mat shares its pixels, so bev_img and the consumer's frame are one buffer,
    // and drawing into either changes both.
    bev_img = picture;
    consumerFrame[consumer] = picture;
    readyFlag(*p, consumer).store(1, std::memory_order_release);
    return true;
}

cv::Mat AvmTakenBirdFrame(BirdConsumer consumer) {
    cv::Mat frame = consumerFrame[consumer];
    consumerFrame[consumer].release();
    return frame;
}
