/*
 * Defines the two interfaces through which graphics buffers pass from producer to consumer, and
 * the records that travel with them. Both sides name a buffer by its slot number, and
 * createBufferQueue hands out the two ends as a pair. A ConsumerListener connected on the consumer
 * side hears of new frames and freed buffers.
 */
#pragma once
// A buffer queue between one producer (a Surface) and one consumer, in one
// process: slots of graphics buffers that move free -> dequeued -> queued
// -> acquired -> free.

#include <deque>

#include "ui/GraphicBuffer.h"
#include "utils/Mutex.h"
#include "utils/String8.h"

namespace android {

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Carries no state, so there is nothing to wait for. NO_FENCE is the shared instance used where an
// argument is required.
class Fence : public RefBase {
public:
    static const sp<Fence> NO_FENCE;
};

struct BufferItem {
    // Lies outside the slot range of 0 to 63, so a default item can't be mistaken for one that
    // holds slot 0.
    enum { INVALID_BUFFER_SLOT = -1 };
    sp<GraphicBuffer> mGraphicBuffer;
    sp<Fence> mFence;
    int64_t mTimestamp = 0;
    uint64_t mFrameNumber = 0;
    int mSlot = INVALID_BUFFER_SLOT;
    uint32_t mDataSpace = 0;
};

// Told by the queue on the producer's thread.
class ConsumerListener : public virtual RefBase {
public:
    virtual void onFrameAvailable(const BufferItem& item) = 0;
    virtual void onBufferFreed(int slot, const sp<GraphicBuffer>& buffer) = 0;
};

class IGraphicBufferProducer : public virtual RefBase {
public:
    // Gives out a slot number, not a buffer; requestBuffer turns the number into the buffer. The
    // slot then goes back through queueBuffer with its content, or cancelBuffer without.
    virtual status_t dequeueBuffer(int* slot, uint32_t width, uint32_t height, PixelFormat format,
                                   uint64_t usage) = 0;
    virtual status_t requestBuffer(int slot, sp<GraphicBuffer>* buffer) = 0;
    virtual status_t queueBuffer(int slot, int64_t timestamp) = 0;
    virtual status_t cancelBuffer(int slot) = 0;
    virtual status_t queryDefaultSize(uint32_t* width, uint32_t* height, PixelFormat* format) = 0;
    virtual status_t disconnect() = 0;
};

class IGraphicBufferConsumer : public virtual RefBase {
public:
    // Positive values, apart from OK, which is 0, and from the negative error codes. Test for OK
    // itself, as checking for negative results would miss them.
    enum { NO_BUFFER_AVAILABLE = 1, PRESENT_LATER = 2 };
    // Takes the newest queued buffer; older queued ones are dropped.
    virtual status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen) = 0;
    // Slots are reused, so the slot number alone doesn't tell one frame from a later one in the
    // same slot.
    virtual status_t releaseBuffer(int slot, uint64_t frameNumber) = 0;
    virtual status_t consumerConnect(const wp<ConsumerListener>& listener, bool controlledByApp) = 0;
    virtual status_t consumerDisconnect() = 0;
    virtual status_t setConsumerName(const String8& name) = 0;
    virtual status_t setDefaultBufferSize(uint32_t width, uint32_t height) = 0;
    virtual status_t setDefaultBufferFormat(PixelFormat format) = 0;
    virtual status_t setDefaultBufferDataSpace(uint32_t dataSpace) = 0;
    virtual status_t setConsumerUsageBits(uint64_t usage) = 0;
    virtual status_t setMaxAcquiredBufferCount(int count) = 0;
};

class BufferQueue {
public:
    enum { NUM_BUFFER_SLOTS = 64 };
    static void createBufferQueue(sp<IGraphicBufferProducer>* producer, sp<IGraphicBufferConsumer>* consumer,
                                  bool consumerIsSurfaceFlinger = false);
};

}  // namespace android
