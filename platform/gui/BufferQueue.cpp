/*
 * Passes picture buffers from a producer to a consumer through a fixed set of slots. One core
 * object implements both ends; a slot goes from FREE to DEQUEUED, QUEUED, ACQUIRED and back to
 * FREE, under the core's mutex. Surface is the producer side: it takes a buffer, has it filled and
 * queues it, which calls the consumer's listener on the same thread. The consumer acquires the
 * newest frame and releases its slot when done. Until a consumer connects, dequeuing fails. The
 * ANativeWindow functions at the end forward to the window object.
 */
#include "gui/BufferQueue.h"

#include <vector>

#include "gui/BufferItemConsumer.h"
#include "gui/Surface.h"

namespace android {

const sp<Fence> Fence::NO_FENCE;

namespace {

// Buffers a producer may have in the queue at once: the consumer's
// acquired ones plus two.
constexpr int kExtraBuffers = 2;

// Listeners are called only after m_mutex is released, so a listener may call straight back into
// the queue, for example to acquire the frame it was just told about.
class BufferQueueCore : public IGraphicBufferProducer, public IGraphicBufferConsumer {
public:
    // Hands out a free slot without waiting: when none is free it returns WOULD_BLOCK. A zero
    // width or height selects the default for both, and format 0 the default format. On failure
    // *slot is not written.
    status_t dequeueBuffer(int* slot, uint32_t width, uint32_t height, PixelFormat format,
                           uint64_t usage) override
    {
        // Keeps a replaced buffer alive until the listener has been told about it, after the lock
        // is gone.
        std::vector<sp<GraphicBuffer>> freed;
        sp<ConsumerListener> listener;
        status_t result = OK;
        {
            Mutex::Autolock lock(m_mutex);
            if (!m_consumerConnected) return NO_INIT;
            if (width == 0 || height == 0) {
                width = m_defaultWidth;
                height = m_defaultHeight;
            }
            if (format == 0) format = m_defaultFormat;
            // With one acquirable buffer the limit is 3: one held by the consumer, and two to be
            // filled or waiting in the queue.
            int limit = m_maxAcquired + kExtraBuffers;
            int found = -1;
            // Free slots that already hold a buffer come first, which saves an allocation; the
            // second pass takes an empty one.
            for (int i = 0; i < limit && found < 0; ++i)
                if (m_slots[i].state == FREE && m_slots[i].buffer) found = i;
            for (int i = 0; i < limit && found < 0; ++i)
                if (m_slots[i].state == FREE) found = i;
            if (found < 0) return WOULD_BLOCK;
            Slot& s = m_slots[found];
            // A buffer of another size or format cannot be reused. It leaves the slot here, and
            // the block below allocates its successor.
            if (s.buffer && (s.buffer->getWidth() != width || s.buffer->getHeight() != height ||
                             s.buffer->getPixelFormat() != format)) {
                freed.push_back(s.buffer);
                s.buffer.clear();
            }
            if (!s.buffer) {
                sp<GraphicBuffer> buffer(new GraphicBuffer(width, height, format, 1, usage | m_consumerUsage));
                // When allocation fails the slot stays FREE and empty, so a later dequeue can try
                // it again.
                if (buffer->initCheck() != OK) result = NO_MEMORY;
                else s.buffer = buffer;
            }
            if (result == OK) {
                s.state = DEQUEUED;
                *slot = found;
            }
            listener = m_listener.promote();
        }
        if (listener)
            for (auto& b : freed) listener->onBufferFreed(-1, b);
        return result;
    }

    // Valid only between dequeue and queue or cancel, while the producer owns the slot.
    status_t requestBuffer(int slot, sp<GraphicBuffer>* buffer) override
    {
        Mutex::Autolock lock(m_mutex);
        if (!valid(slot) || m_slots[slot].state != DEQUEUED) return BAD_VALUE;
        *buffer = m_slots[slot].buffer;
        return OK;
    }

    // Moves the slot to the consumer's side and tells the listener before returning. Frame numbers
    // start at 1 and rise by one with each queued buffer.
    status_t queueBuffer(int slot, int64_t timestamp) override
    {
        BufferItem item;
        sp<ConsumerListener> listener;
        {
            Mutex::Autolock lock(m_mutex);
            if (!valid(slot) || m_slots[slot].state != DEQUEUED) return BAD_VALUE;
            m_slots[slot].state = QUEUED;
            item.mGraphicBuffer = m_slots[slot].buffer;
            item.mSlot = slot;
            item.mTimestamp = timestamp;
            item.mFrameNumber = ++m_frameCounter;
            item.mDataSpace = m_dataSpace;
            m_queue.push_back(item);
            listener = m_listener.promote();
        }
        if (listener) listener->onFrameAvailable(item);
        return OK;
    }

    status_t cancelBuffer(int slot) override
    {
        Mutex::Autolock lock(m_mutex);
        if (!valid(slot) || m_slots[slot].state != DEQUEUED) return BAD_VALUE;
        m_slots[slot].state = FREE;
        return OK;
    }

    status_t queryDefaultSize(uint32_t* width, uint32_t* height, PixelFormat* format) override
    {
        Mutex::Autolock lock(m_mutex);
        *width = m_defaultWidth;
        *height = m_defaultHeight;
        *format = m_defaultFormat;
        return OK;
    }

    // Drops frames that were queued but not acquired. Slots in the DEQUEUED or ACQUIRED state keep
    // it and still need their cancel or release.
    status_t disconnect() override
    {
        Mutex::Autolock lock(m_mutex);
        for (auto& item : m_queue) m_slots[item.mSlot].state = FREE;
        m_queue.clear();
        return OK;
    }

    // Gives out the newest queued frame and frees the older ones: with frames 4, 5 and 6 waiting,
    // 4 and 5 go back to FREE and 6 is returned. The time argument has no effect.
    status_t acquireBuffer(BufferItem* item, nsecs_t) override
    {
        Mutex::Autolock lock(m_mutex);
        if (m_queue.empty()) return NO_BUFFER_AVAILABLE;
        int acquired = 0;
        for (auto& s : m_slots) acquired += s.state == ACQUIRED;
        // Checked before any frame is dropped, so a consumer that already holds its maximum leaves
        // the queue as it was.
        if (acquired >= m_maxAcquired) return INVALID_OPERATION;
        while (m_queue.size() > 1) {  // only the newest frame is shown
            m_slots[m_queue.front().mSlot].state = FREE;
            m_queue.pop_front();
        }
        *item = m_queue.front();
        m_queue.pop_front();
        m_slots[item->mSlot].state = ACQUIRED;
        return OK;
    }

    // The slot's state alone decides; the frame number is ignored. A second release of the same
    // slot gets BAD_VALUE.
    status_t releaseBuffer(int slot, uint64_t) override
    {
        Mutex::Autolock lock(m_mutex);
        if (!valid(slot) || m_slots[slot].state != ACQUIRED) return BAD_VALUE;
        m_slots[slot].state = FREE;
        return OK;
    }

    status_t consumerConnect(const wp<ConsumerListener>& listener, bool) override
    {
        Mutex::Autolock lock(m_mutex);
        m_listener = listener;
        m_consumerConnected = true;
        return OK;
    }

    // Empties every slot whatever its state, so a later queue, cancel or release of an old slot
    // number gets BAD_VALUE, and dequeue returns NO_INIT until a consumer connects again.
    status_t consumerDisconnect() override
    {
        std::vector<sp<GraphicBuffer>> freed;
        sp<ConsumerListener> listener;
        {
            Mutex::Autolock lock(m_mutex);
            m_consumerConnected = false;
            for (auto& s : m_slots) {
                if (s.buffer) freed.push_back(s.buffer);
                s = Slot();
            }
            m_queue.clear();
            // Promoted before m_listener is cleared, as the freed buffers are still to be reported
            // to it.
            listener = m_listener.promote();
            m_listener.clear();
        }
        if (listener)
            for (auto& b : freed) listener->onBufferFreed(-1, b);
        return OK;
    }

    status_t setConsumerName(const String8& name) override
    {
        Mutex::Autolock lock(m_mutex);
        m_name = name;
        return OK;
    }
    // Takes effect at the next dequeue that asks for the default size; a free buffer of the old
    // size is then replaced.
    status_t setDefaultBufferSize(uint32_t width, uint32_t height) override
    {
        Mutex::Autolock lock(m_mutex);
        if (width == 0 || height == 0) return BAD_VALUE;
        m_defaultWidth = width;
        m_defaultHeight = height;
        return OK;
    }
    status_t setDefaultBufferFormat(PixelFormat format) override
    {
        Mutex::Autolock lock(m_mutex);
        m_defaultFormat = format;
        return OK;
    }
    status_t setDefaultBufferDataSpace(uint32_t dataSpace) override
    {
        Mutex::Autolock lock(m_mutex);
        m_dataSpace = dataSpace;
        return OK;
    }
    // Added to the producer's usage when a buffer is allocated, so it is set before the consumer
    // connects, while no slot can hold a buffer.
    status_t setConsumerUsageBits(uint64_t usage) override
    {
        Mutex::Autolock lock(m_mutex);
        m_consumerUsage = usage;
        return OK;
    }
    status_t setMaxAcquiredBufferCount(int count) override
    {
        Mutex::Autolock lock(m_mutex);
        // Keeps the slot limit in dequeueBuffer within m_slots.
        if (count < 1 || count + kExtraBuffers > BufferQueue::NUM_BUFFER_SLOTS) return BAD_VALUE;
        m_maxAcquired = count;
        return OK;
    }

private:
    enum State { FREE, DEQUEUED, QUEUED, ACQUIRED };
    struct Slot {
        sp<GraphicBuffer> buffer;
        State state = FREE;
    };
    static bool valid(int slot) { return slot >= 0 && slot < BufferQueue::NUM_BUFFER_SLOTS; }

    Mutex m_mutex;
    Slot m_slots[BufferQueue::NUM_BUFFER_SLOTS];
    std::deque<BufferItem> m_queue;
    wp<ConsumerListener> m_listener;  // the consumer object owns the queue, not the other way
    bool m_consumerConnected = false;
    String8 m_name;
    uint32_t m_defaultWidth = 1, m_defaultHeight = 1;
    PixelFormat m_defaultFormat = HAL_PIXEL_FORMAT_RGBA_8888;
    uint32_t m_dataSpace = 0;
    uint64_t m_consumerUsage = 0;
    int m_maxAcquired = 1;
    uint64_t m_frameCounter = 0;
};

}  // namespace

// Both results point to the same object, which lives as long as either end is held.
void BufferQueue::createBufferQueue(sp<IGraphicBufferProducer>* producer, sp<IGraphicBufferConsumer>* consumer,
                                    bool)
{
    sp<BufferQueueCore> core(new BufferQueueCore);
    *producer = core;
    *consumer = core;
}

// ---- consumers ----

ConsumerBase::ConsumerBase(const sp<IGraphicBufferConsumer>& consumer, bool controlledByApp)
    : m_consumer(consumer), m_controlledByApp(controlledByApp)
{
}

// Puts this object into the core as a weak listener. The derived constructors call it last, once
// usage and buffer count are set, because it opens the queue to producers.
void ConsumerBase::connect()
{
    m_consumer->consumerConnect(this, m_controlledByApp);
}

// The buffers still in the slots are reported through onBufferFreed before this returns.
void ConsumerBase::abandon() { m_consumer->consumerDisconnect(); }

void ConsumerBase::setFrameAvailableListener(const wp<FrameAvailableListener>& listener)
{
    Mutex::Autolock lock(m_mutex);
    m_frameListener = listener;
}

// Runs on the thread that queues the buffer. The listener is promoted under the lock but called
// outside it, and one that has died is skipped.
void ConsumerBase::onFrameAvailable(const BufferItem& item)
{
    sp<FrameAvailableListener> listener;
    {
        Mutex::Autolock lock(m_mutex);
        listener = m_frameListener.promote();
    }
    if (listener) listener->onFrameAvailable(item);
}

void ConsumerBase::onBufferFreed(int, const sp<GraphicBuffer>& buffer) { freed(buffer); }

BufferItemConsumer::BufferItemConsumer(const sp<IGraphicBufferConsumer>& consumer, uint64_t usage,
                                       int maxAcquired, bool controlledByApp)
    : ConsumerBase(consumer, controlledByApp)
{
    m_consumer->setConsumerUsageBits(usage);
    m_consumer->setMaxAcquiredBufferCount(maxAcquired);
    connect();
}

void BufferItemConsumer::setName(const String8& name) { m_consumer->setConsumerName(name); }

void BufferItemConsumer::setBufferFreedListener(const wp<BufferFreedListener>& listener)
{
    Mutex::Autolock lock(m_mutex);
    m_freedListener = listener;
}

// The listener gets a weak pointer, so it must promote it before using the buffer.
void BufferItemConsumer::freed(const sp<GraphicBuffer>& buffer)
{
    sp<BufferFreedListener> listener;
    {
        Mutex::Autolock lock(m_mutex);
        listener = m_freedListener.promote();
    }
    if (listener) listener->onBufferFreed(wp<GraphicBuffer>(buffer));
}

status_t BufferItemConsumer::acquireBuffer(BufferItem* item, nsecs_t presentWhen, bool)
{
    return m_consumer->acquireBuffer(item, presentWhen);
}

status_t BufferItemConsumer::releaseBuffer(const BufferItem& item, const sp<Fence>&)
{
    return m_consumer->releaseBuffer(item.mSlot, item.mFrameNumber);
}

status_t BufferItemConsumer::setDefaultBufferSize(uint32_t w, uint32_t h) { return m_consumer->setDefaultBufferSize(w, h); }
status_t BufferItemConsumer::setDefaultBufferFormat(PixelFormat f) { return m_consumer->setDefaultBufferFormat(f); }
status_t BufferItemConsumer::setDefaultBufferDataSpace(uint32_t d) { return m_consumer->setDefaultBufferDataSpace(d); }

CpuConsumer::CpuConsumer(const sp<IGraphicBufferConsumer>& consumer, int maxLocked, bool controlledByApp)
    : ConsumerBase(consumer, controlledByApp)
{
    m_consumer->setConsumerUsageBits(GRALLOC_USAGE_SW_READ_OFTEN);
    m_consumer->setMaxAcquiredBufferCount(maxLocked);
    connect();
}

void CpuConsumer::setName(const String8& name) { m_consumer->setConsumerName(name); }
status_t CpuConsumer::setDefaultBufferSize(uint32_t w, uint32_t h) { return m_consumer->setDefaultBufferSize(w, h); }
status_t CpuConsumer::setDefaultBufferFormat(PixelFormat f) { return m_consumer->setDefaultBufferFormat(f); }

// Acquires the newest frame and maps it for reading by the CPU. Each success needs an unlockBuffer
// with the same data pointer, or the frame keeps counting against maxLocked.
status_t CpuConsumer::lockNextBuffer(LockedBuffer* out)
{
    if (!out) return BAD_VALUE;
    BufferItem item;
    status_t result = m_consumer->acquireBuffer(&item, 0);
    if (result != OK) return result;
    void* data = nullptr;
    if (item.mGraphicBuffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &data) != OK) {
        // Without this release the slot would stay ACQUIRED and use up one of the consumer's
        // frames for good.
        m_consumer->releaseBuffer(item.mSlot, item.mFrameNumber);
        return INVALID_OPERATION;
    }
    const GraphicBuffer& b = *item.mGraphicBuffer;
    if (const BufferMemory* memory = BufferMemoryOf(b.handle)) ConvertPendingPicture(*memory);
    *out = {static_cast<uint8_t*>(data), b.getWidth(), b.getHeight(), b.getStride(), b.getPixelFormat(),
            item.mTimestamp, item.mFrameNumber};
    Mutex::Autolock lock(m_mutex);
    m_held.push_back({item, out->data});
    return OK;
}

// Finds the frame by its data pointer. The entry is removed under the lock, so a second unlock of
// the same picture finds nothing and gets BAD_VALUE.
status_t CpuConsumer::unlockBuffer(const LockedBuffer& buffer)
{
    BufferItem item;
    {
        Mutex::Autolock lock(m_mutex);
        auto it = m_held.begin();
        while (it != m_held.end() && it->data != buffer.data) ++it;
        if (it == m_held.end()) return BAD_VALUE;
        item = it->item;
        m_held.erase(it);
    }
    // Unmapped before release, since a released slot can go to the producer at once.
    item.mGraphicBuffer->unlock();
    return m_consumer->releaseBuffer(item.mSlot, item.mFrameNumber);
}

// ---- Surface ----

Surface::Surface(const sp<IGraphicBufferProducer>& producer, bool) : m_producer(producer) {}

// A value set on the surface wins; 0 means not set and falls back to the queue's default, which is
// 1 by 1 in RGBA_8888 until the consumer changes it.
int Surface::query(int what, int* value) const
{
    if (!value) return BAD_VALUE;
    uint32_t w = 0, h = 0;
    PixelFormat f = 0;
    m_producer->queryDefaultSize(&w, &h, &f);
    Mutex::Autolock lock(m_mutex);
    switch (what) {
    case NATIVE_WINDOW_WIDTH: *value = m_width ? m_width : static_cast<int>(w); return OK;
    case NATIVE_WINDOW_HEIGHT: *value = m_height ? m_height : static_cast<int>(h); return OK;
    case NATIVE_WINDOW_FORMAT: *value = m_format ? m_format : f; return OK;
    default: return BAD_VALUE;
    }
}

int Surface::setSwapInterval(int interval)
{
    Mutex::Autolock lock(m_mutex);
    m_swapInterval = interval;
    return OK;
}

// Asks the queue for a slot with the surface's own settings, where 0 leaves the choice to the
// queue. The fence is set to -1, as there is nothing to wait for.
int Surface::dequeueBuffer(ANativeWindowBuffer** out, int* fenceFd)
{
    int slot = -1;
    int w, h, f;
    uint64_t u;
    {
        Mutex::Autolock lock(m_mutex);
        w = m_width, h = m_height, f = m_format, u = m_usage;
    }
    status_t result = m_producer->dequeueBuffer(&slot, static_cast<uint32_t>(w), static_cast<uint32_t>(h), f, u);
    if (result != OK) return result;
    sp<GraphicBuffer> buffer;
    m_producer->requestBuffer(slot, &buffer);
    Mutex::Autolock lock(m_mutex);
    // Entries stay after queue or cancel. The queue's state check refuses a buffer that is not
    // dequeued, and a new buffer at an old address overwrites the entry here.
    m_slots[buffer.get()] = slot;
    *out = buffer.get();  // the queue's slot keeps it alive while dequeued
    if (fenceFd) *fenceFd = -1;
    return OK;
}

int Surface::queueBuffer(ANativeWindowBuffer* buffer, int)
{
    int slot;
    {
        Mutex::Autolock lock(m_mutex);
        auto it = m_slots.find(buffer);
        if (it == m_slots.end()) return BAD_VALUE;
        slot = it->second;
    }
    return m_producer->queueBuffer(slot, 0);
}

int Surface::cancelBuffer(ANativeWindowBuffer* buffer, int)
{
    int slot;
    {
        Mutex::Autolock lock(m_mutex);
        auto it = m_slots.find(buffer);
        if (it == m_slots.end()) return BAD_VALUE;
        slot = it->second;
    }
    return m_producer->cancelBuffer(slot);
}

int Surface::setBuffersFormat(int format)
{
    Mutex::Autolock lock(m_mutex);
    // Format 0 returns to the queue's default; any other must have a known byte size, probed with
    // a 2 by 2 picture.
    if (format != 0 && GraphicBuffer::ByteSize(format, 2, 2) == 0) return BAD_VALUE;
    m_format = format;
    return OK;
}

int Surface::setBuffersDimensions(int width, int height)
{
    if (width < 0 || height < 0) return BAD_VALUE;
    Mutex::Autolock lock(m_mutex);
    m_width = width;
    m_height = height;
    return OK;
}

int Surface::setUsage(uint64_t usage)
{
    Mutex::Autolock lock(m_mutex);
    m_usage = usage;
    return OK;
}

// Dequeues a buffer and maps it for writing by the CPU. The rectangle is ignored, so the caller
// gets the whole buffer and must finish with unlockAndPost.
status_t Surface::lock(ANativeWindow_Buffer* out, Rect*)
{
    if (!out) return BAD_VALUE;
    ANativeWindowBuffer* native = nullptr;
    status_t result = dequeueBuffer(&native, nullptr);
    if (result != OK) return result;
    sp<GraphicBuffer> buffer(GraphicBuffer::from(native));
    void* bits = nullptr;
    if (buffer->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &bits) != OK) {
        // Gives the slot back; otherwise three failures would use up all slots of a queue with one
        // acquirable buffer.
        cancelBuffer(native, -1);
        return INVALID_OPERATION;
    }
    *out = {buffer->width, buffer->height, buffer->stride, buffer->format, bits};
    Mutex::Autolock lock(m_mutex);
    m_locked = buffer;
    return OK;
}

// Taking m_locked out first makes a second call without a new lock return INVALID_OPERATION.
status_t Surface::unlockAndPost()
{
    sp<GraphicBuffer> buffer;
    {
        Mutex::Autolock lock(m_mutex);
        buffer = m_locked;
        m_locked.clear();
    }
    if (!buffer) return INVALID_OPERATION;
    // Must come before queueBuffer, whose listener may read the picture before that call returns.
    buffer->unlock();
    return queueBuffer(buffer.get(), -1);
}

void Surface::disconnect() { m_producer->disconnect(); }

// Gives null for a null window and for one that is not a Surface.
sp<Surface> ANativeWindow_toSurface(ANativeWindow* window) { return sp<Surface>(dynamic_cast<Surface*>(window)); }

}  // namespace android

// Returns -1 for a null window or a failed query, as do the two getters below.
int32_t ANativeWindow_getWidth(ANativeWindow* w)
{
    int v = -1;
    return w && w->query(NATIVE_WINDOW_WIDTH, &v) == 0 ? v : -1;
}
int32_t ANativeWindow_getHeight(ANativeWindow* w)
{
    int v = -1;
    return w && w->query(NATIVE_WINDOW_HEIGHT, &v) == 0 ? v : -1;
}
int32_t ANativeWindow_getFormat(ANativeWindow* w)
{
    int v = -1;
    return w && w->query(NATIVE_WINDOW_FORMAT, &v) == 0 ? v : -1;
}
int native_window_set_buffers_format(ANativeWindow* w, int f) { return w ? w->setBuffersFormat(f) : -EINVAL; }
int native_window_set_buffers_dimensions(ANativeWindow* w, int width, int height)
{
    return w ? w->setBuffersDimensions(width, height) : -EINVAL;
}
int native_window_set_usage(ANativeWindow* w, uint64_t u) { return w ? w->setUsage(u) : -EINVAL; }
