/*
 * Declares the consumer end of a buffer queue in two forms over a shared base. ConsumerBase holds
 * the queue interface and receives the queue's events. On top of it, BufferItemConsumer pairs
 * acquireBuffer with releaseBuffer, while CpuConsumer pairs lockNextBuffer with unlockBuffer and
 * exposes pixels as a plain pointer.
 */
#pragma once
// Consumers on a buffer queue: BufferItemConsumer hands out buffer items,
// CpuConsumer locks them for reading.

#include "gui/BufferQueue.h"

namespace android {

// The object is itself the queue's listener, and consumerConnect takes it as a weak pointer.
// Someone else must hold a strong reference for as long as events are wanted.
class ConsumerBase : public ConsumerListener {
public:
    class FrameAvailableListener : public virtual RefBase {
    public:
        virtual void onFrameAvailable(const BufferItem& item) = 0;
    };
    void setFrameAvailableListener(const wp<FrameAvailableListener>& listener);
    void abandon();
    void onFrameAvailable(const BufferItem& item) override;
    void onBufferFreed(int slot, const sp<GraphicBuffer>& buffer) override;

protected:
    ConsumerBase(const sp<IGraphicBufferConsumer>& consumer, bool controlledByApp);
    void connect();
    // Empty by default. BufferItemConsumer overrides it; CpuConsumer keeps the empty version.
    virtual void freed(const sp<GraphicBuffer>&) {}

    Mutex m_mutex;
    sp<IGraphicBufferConsumer> m_consumer;
    // Weak, so setting a listener doesn't keep it alive; its owner must.
    wp<FrameAvailableListener> m_frameListener;
    bool m_controlledByApp;
};

class BufferItemConsumer : public ConsumerBase {
public:
    class BufferFreedListener : public virtual RefBase {
    public:
        // The buffer comes as a weak pointer, so a listener has to promote it and check for null
        // before use.
        virtual void onBufferFreed(const wp<GraphicBuffer>& buffer) = 0;
    };
    BufferItemConsumer(const sp<IGraphicBufferConsumer>& consumer, uint64_t usage, int maxAcquired,
                       bool controlledByApp = false);
    void setName(const String8& name);
    void setBufferFreedListener(const wp<BufferFreedListener>& listener);
    status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen, bool waitForFence = true);
    status_t releaseBuffer(const BufferItem& item, const sp<Fence>& fence = Fence::NO_FENCE);
    status_t setDefaultBufferSize(uint32_t width, uint32_t height);
    status_t setDefaultBufferFormat(PixelFormat format);
    status_t setDefaultBufferDataSpace(uint32_t dataSpace);

private:
    void freed(const sp<GraphicBuffer>& buffer) override;
    wp<BufferFreedListener> m_freedListener;
};

class CpuConsumer : public ConsumerBase {
public:
    // Holds no reference to the buffer, so copying this struct doesn't extend the life of what
    // data points to.
    struct LockedBuffer {
        uint8_t* data = nullptr;
        uint32_t width = 0, height = 0, stride = 0;
        PixelFormat format = 0;
        int64_t timestamp = 0;
        uint64_t frameNumber = 0;
    };
    CpuConsumer(const sp<IGraphicBufferConsumer>& consumer, int maxLocked, bool controlledByApp = false);
    void setName(const String8& name);
    status_t setDefaultBufferSize(uint32_t width, uint32_t height);
    status_t setDefaultBufferFormat(PixelFormat format);
    status_t lockNextBuffer(LockedBuffer* buffer);
    status_t unlockBuffer(const LockedBuffer& buffer);

private:
    // The item's strong reference keeps the graphics buffer alive while the entry is in m_held. It
    // also carries the slot and frame number that the queue's releaseBuffer asks for.
    struct Held {
        BufferItem item;
        uint8_t* data;
    };
    std::deque<Held> m_held;
};

}  // namespace android
