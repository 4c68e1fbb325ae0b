#pragma once
// The producer end of a buffer queue as a native window: EGL draws into it
// (a pbuffer here, see platform/egl_native_window.h) and CPU writers lock,
// fill and post its buffers.

#include <map>

#include "gui/BufferQueue.h"

namespace android {

class Surface : public ANativeWindow, public RefBase {
public:
    explicit Surface(const sp<IGraphicBufferProducer>& producer, bool controlledByApp = false);

    int query(int what, int* value) const override;
    int setSwapInterval(int interval) override;
    int dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) override;
    int queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) override;
    int cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) override;
    int setBuffersFormat(int format) override;
    int setBuffersDimensions(int width, int height) override;
    int setUsage(uint64_t usage) override;

    // CPU drawing: the next buffer locked for writing, then queued.
    status_t lock(ANativeWindow_Buffer* out, Rect* dirty);
    status_t unlockAndPost();
    sp<IGraphicBufferProducer> getIGraphicBufferProducer() const { return m_producer; }
    void disconnect();

private:
    ~Surface() override = default;
    sp<IGraphicBufferProducer> m_producer;
    mutable Mutex m_mutex;
    std::map<const ANativeWindowBuffer*, int> m_slots;
    int m_format = 0;
    int m_width = 0, m_height = 0;
    uint64_t m_usage = 0;
    int m_swapInterval = 1;
    sp<GraphicBuffer> m_locked;
};

sp<Surface> ANativeWindow_toSurface(ANativeWindow* window);

}  // namespace android
