// The graphics client layer: references, the buffer queue's slot rules and
// the producer surface's CPU path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gui/BufferItemConsumer.h"
#include "gui/Surface.h"
#include "gui/SurfaceComposerClient.h"

using namespace android;

namespace {

// Sets the caller's flag when it is destroyed; the flag must outlive the probe.
struct Probe : RefBase {
    explicit Probe(bool* gone) : gone(gone) {}
    ~Probe() override { *gone = true; }
    bool* gone;
};

// Counts callbacks. The tests read the counts right after the call that causes them, so the
// callbacks have to arrive before that call returns.
struct Listener : ConsumerBase::FrameAvailableListener, BufferItemConsumer::BufferFreedListener {
    void onFrameAvailable(const BufferItem&) override { ++frames; }
    void onBufferFreed(const wp<GraphicBuffer>&) override { ++freed; }
    int frames = 0, freed = 0;
};

// Joins a producer surface and its consumer by one buffer queue with 64x32 YV12 buffers.
// maxAcquired is how many buffers the consumer may hold at once. The listener is declared last,
// yet its initialiser runs before the constructor's body, so it exists when it is registered.
struct Queue {
    Queue(int maxAcquired = 2)
    {
        sp<IGraphicBufferConsumer> end;
        BufferQueue::createBufferQueue(&producer, &end);
        consumer = new BufferItemConsumer(end, GRALLOC_USAGE_HW_TEXTURE, maxAcquired, true);
        consumer->setFrameAvailableListener(listener);
        consumer->setBufferFreedListener(listener);
        consumer->setDefaultBufferSize(64, 32);
        surface = new Surface(producer, true);
        surface->setBuffersFormat(HAL_PIXEL_FORMAT_YV12);
    }
    // Writes value into every byte of the next buffer and queues it.
    status_t Post(uint8_t value)
    {
        ANativeWindow_Buffer out;
        status_t r = surface->lock(&out, nullptr);
        if (r != OK) return r;
        // The size follows the buffer that was locked, so it stays right after a change of
        // dimensions: 64x32 YV12 is 2048 luma and 2 x 512 chroma bytes, 3072 in all.
        std::memset(out.bits, value, GraphicBuffer::ByteSize(out.format, out.width, out.height));
        return surface->unlockAndPost();
    }
    sp<IGraphicBufferProducer> producer;
    sp<BufferItemConsumer> consumer;
    sp<Surface> surface;
    sp<Listener> listener{new Listener};
};

// Post fills the whole buffer with one value, so the first byte is enough to identify the frame.
uint8_t FirstByte(const BufferItem& item)
{
    void* bits = nullptr;
    item.mGraphicBuffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &bits);
    uint8_t v = *static_cast<uint8_t*>(bits);
    item.mGraphicBuffer->unlock();
    return v;
}

}  // namespace

TEST(References, WeakPromotionEndsWithTheObject)
{
    bool gone = false;
    sp<Probe> strong(new Probe(&gone));
    wp<Probe> weak(strong);
    // The promoted sp is a temporary that dies with this statement, so strong is the sole owner
    // again when it is cleared.
    EXPECT_TRUE(weak.promote() != nullptr);
    strong.clear();
    EXPECT_TRUE(gone);
    // The weak reference keeps the control block, so the zero count can still be read and the
    // promotion refused.
    EXPECT_TRUE(weak.promote() == nullptr);
}

TEST(BufferQueue, AcquireTakesTheNewestAndHonoursTheAcquiredLimit)
{
    Queue q(2);
    BufferItem item;
    EXPECT_EQ(IGraphicBufferConsumer::NO_BUFFER_AVAILABLE, q.consumer->acquireBuffer(&item, 0, false));
    ASSERT_EQ(OK, q.Post(1));
    ASSERT_EQ(OK, q.Post(2));
    EXPECT_EQ(2, q.listener->frames);
    ASSERT_EQ(OK, q.consumer->acquireBuffer(&item, 0, false));
    EXPECT_EQ(2, FirstByte(item));  // the older frame was dropped
    EXPECT_EQ(64u, item.mGraphicBuffer->getWidth());
    EXPECT_EQ(HAL_PIXEL_FORMAT_YV12, item.mGraphicBuffer->getPixelFormat());

    BufferItem second, third;
    // With item still held, acquiring frame 3 brings the consumer to its limit of two. Frame 4 is
    // then refused but stays queued, and releasing item makes room for it.
    ASSERT_EQ(OK, q.Post(3));
    ASSERT_EQ(OK, q.consumer->acquireBuffer(&second, 0, false));
    ASSERT_EQ(OK, q.Post(4));
    EXPECT_EQ(INVALID_OPERATION, q.consumer->acquireBuffer(&third, 0, false));
    EXPECT_EQ(OK, q.consumer->releaseBuffer(item));
    EXPECT_EQ(OK, q.consumer->acquireBuffer(&third, 0, false));
    EXPECT_EQ(4, FirstByte(third));
}

TEST(BufferQueue, ProducerRunsOutOfBuffersInsteadOfBlocking)
{
    Queue q(1);
    BufferItem held;
    ASSERT_EQ(OK, q.Post(1));
    ASSERT_EQ(OK, q.consumer->acquireBuffer(&held, 0, false));
    ANativeWindowBuffer* a = nullptr;
    ANativeWindowBuffer* b = nullptr;
    ANativeWindowBuffer* c = nullptr;
    ASSERT_EQ(OK, q.surface->dequeueBuffer(&a, nullptr));
    ASSERT_EQ(OK, q.surface->dequeueBuffer(&b, nullptr));
    // The consumer holds one buffer and two are dequeued, so the third request finds none free and
    // returns at once.
    EXPECT_EQ(WOULD_BLOCK, q.surface->dequeueBuffer(&c, nullptr));
}

TEST(BufferQueue, ReallocatedAndAbandonedBuffersAreReportedFreed)
{
    Queue q;
    BufferItem item;
    ASSERT_EQ(OK, q.Post(1));
    ASSERT_EQ(OK, q.consumer->acquireBuffer(&item, 0, false));
    // The release frees the slot, so the next post can reuse it and has to replace its 64x32
    // buffer.
    ASSERT_EQ(OK, q.consumer->releaseBuffer(item));
    q.surface->setBuffersDimensions(32, 16);  // the slot's buffer no longer fits
    ASSERT_EQ(OK, q.Post(2));
    EXPECT_EQ(1, q.listener->freed);
    q.consumer->abandon();
    EXPECT_EQ(2, q.listener->freed);
}

TEST(Composer, TransactionsChangeLayersAndAreRecorded)
{
    sp<SurfaceComposerClient> client(new SurfaceComposerClient);
    sp<SurfaceControl> layer = client->createSurface(String8("probe"), 320, 240, HAL_PIXEL_FORMAT_RGBA_8888);
    ASSERT_TRUE(layer != nullptr);
    EXPECT_EQ(320, ANativeWindow_getWidth(layer->getSurface().get()));
    SurfaceComposerClient::Transaction().hide(layer).setLayer(layer, 5).apply();
    auto shown = WithComposer([&](ComposerState& s) {
        // Gives 1 for shown, 0 for hidden and -1 when no layer has the id, so a missing layer
        // cannot pass as hidden.
        for (auto& l : s.layers)
            if (l.id == layer->id()) return l.shown ? 1 : 0;
        return -1;
    });
    EXPECT_EQ(0, shown);
    std::string last = WithComposer([](ComposerState& s) { return s.transactions.back(); });
    // The changes of one apply() form one record in call order; with id 7 it reads "hide 7; layer
    // 7", without the value 5.
    EXPECT_EQ("hide " + std::to_string(layer->id()) + "; layer " + std::to_string(layer->id()), last);
}

TEST(Composer, OlderPlatformFormsNameLayersByTheirHandles)
{
    sp<SurfaceComposerClient> client(new SurfaceComposerClient);
    // The cast gives the null argument a type, so overload resolution sees a SurfaceControl
    // pointer.
    sp<SurfaceControl> below = client->createSurface(String8("below"), 64, 32, HAL_PIXEL_FORMAT_RGBA_8888, 0,
                                                     static_cast<SurfaceControl*>(nullptr));
    sp<SurfaceControl> layer = client->createSurface(String8("probe"), 64, 32, HAL_PIXEL_FORMAT_RGBA_8888);
    ASSERT_TRUE(below != nullptr && layer != nullptr);
    SurfaceComposerClient::Transaction().setRelativeLayer(layer, below->getHandle(), 2).apply();
    // A binder that belongs to no layer: the request naming it must leave the earlier relation and
    // its z of 2 in place.
    sp<IBinder> foreign(new IBinder);
    SurfaceComposerClient::Transaction().setRelativeLayer(layer, foreign, 9).apply();  // names no layer
    auto relative = WithComposer([&](ComposerState& s) {
        for (auto& l : s.layers)
            if (l.id == layer->id()) return std::make_pair(l.relativeTo, l.z);
        return std::make_pair(-2, 0);
    });
    EXPECT_EQ(std::make_pair(below->id(), 2), relative);
    DisplayInfo info;
    ASSERT_EQ(OK, SurfaceComposerClient::getDisplayInfo(SurfaceComposerClient::getInternalDisplayToken(), &info));
    EXPECT_EQ(1920u, info.w);
    EXPECT_EQ(720u, info.h);
}
