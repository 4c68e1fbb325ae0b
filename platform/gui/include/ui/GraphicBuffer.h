#pragma once
// Graphics buffers in CPU memory: planes laid out tightly (stride = width),
// YV12 as Y, V, U; NV21 as Y, then V/U pairs. Wrapping a handle shares the
// memory under another declared format.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <system/window.h>

#include "utils/Errors.h"
#include "utils/RefBase.h"

namespace android {

using PixelFormat = int32_t;
struct BufferMemory;

struct android_ycbcr {
    void* y;
    void* cb;
    void* cr;
    size_t ystride;
    size_t cstride;
    size_t chroma_step;
};

class GraphicBuffer : public ANativeWindowBuffer, public RefBase {
public:
    enum HandleWrapMethod { WRAP_HANDLE, CLONE_HANDLE, TAKE_HANDLE, TAKE_UNREGISTERED_HANDLE };
    enum { USAGE_SW_READ_OFTEN = GRALLOC_USAGE_SW_READ_OFTEN, USAGE_SW_WRITE_OFTEN = GRALLOC_USAGE_SW_WRITE_OFTEN,
           USAGE_HW_TEXTURE = GRALLOC_USAGE_HW_TEXTURE };

    GraphicBuffer(uint32_t width, uint32_t height, PixelFormat format, uint32_t layerCount, uint64_t usage,
                  const char* requestorName = "");
    GraphicBuffer(buffer_handle_t handle, HandleWrapMethod method, uint32_t width, uint32_t height,
                  PixelFormat format, uint32_t layerCount, uint64_t usage, uint32_t stride);

    status_t initCheck() const { return handle ? OK : NO_MEMORY; }
    uint32_t getWidth() const { return static_cast<uint32_t>(width); }
    uint32_t getHeight() const { return static_cast<uint32_t>(height); }
    uint32_t getStride() const { return static_cast<uint32_t>(stride); }
    PixelFormat getPixelFormat() const { return format; }
    uint64_t getUsage() const { return usage; }
    uint32_t getLayerCount() const { return layerCount; }
    uint64_t getId() const;
    ANativeWindowBuffer* getNativeBuffer() { return this; }
    static GraphicBuffer* from(ANativeWindowBuffer* buffer) { return static_cast<GraphicBuffer*>(buffer); }

    status_t lock(uint32_t usage, void** vaddr);
    status_t lockYCbCr(uint32_t usage, android_ycbcr* ycbcr);
    status_t unlock();

    // Bytes of a buffer of this layout; 0 for formats without a CPU layout.
    static size_t ByteSize(PixelFormat format, uint32_t width, uint32_t height);

private:
    ~GraphicBuffer() override = default;
    std::shared_ptr<BufferMemory> m_memory;
    bool m_lockedForWrite = false;
};

// The memory behind a handle; generation counts the CPU writes unlocked so
// far, so that copies made of the contents know when they are stale.
struct BufferMemory : std::enable_shared_from_this<BufferMemory> {
    std::vector<uint8_t> bytes;
    PixelFormat format = 0;
    uint32_t width = 0, height = 0;
    uint64_t id = 0;
    std::atomic<uint64_t> generation{0};
    // A GPU picture read back for this buffer (RGBA rows, top first), not
    // yet in its format; a CPU consumer converts it when it locks.
    mutable std::mutex pictureLock;
    mutable std::vector<uint8_t> pendingPicture;
};
const BufferMemory* BufferMemoryOf(buffer_handle_t handle);
// Writes a pending picture into the buffer's own layout (YUV as BT.601 full
// range, chroma the mean of each 2x2 block) and drops it.
void ConvertPendingPicture(const BufferMemory& memory);

}  // namespace android
