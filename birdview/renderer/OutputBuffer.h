#pragma once
// Named off-screen outputs: other native modules get YUV or RGB copies of
// the rendered picture through gOutputBufferInterface. The client side
// (the table's functions) owns each output's consumer; the module renders
// into its producer surface on the render thread.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstdint>

#include "Matrix4x4.h"
#include "gui/Surface.h"
#include "ui/GraphicBuffer.h"

struct OutputBufferInterface {
    void (*SetupOutputBuffer)(const char* name, int cameraIndex, int width, int height, int format);
    void (*UpdateOutputRegion)(const char* name, float x, float y, float w, float h);
    void (*ReleaseOutputBuffer)(const char* name);
    void (*ActivateOutput)(const char* name, int interval);
    unsigned char* (*LockOutputBuffer)(const char* name);
    void (*UnlockOutputBuffer)(const char* name);
    void (*ProcessResult)(const char* name, void* objects, int count);
    void (*ChangeCameraIndex)(const char* name, int cameraIndex);
    // Pixels a row of the frame LockOutputBuffer handed out; 0 when none is locked.
    int (*GetLockedStride)(const char* name);
};

extern OutputBufferInterface gOutputBufferInterface;

namespace android {

class BirdviewModule;

// The largest output: the shared intermediate texture's side.
constexpr int kOutputTextureSize = 2048;
constexpr int kOutputSlots = 16;

struct OutputBuffer {
    int64_t cameraIndex = -1;
    EGLImageKHR images[kOutputSlots] = {};
    sp<GraphicBuffer> buffers[kOutputSlots];
    sp<Surface> surface;
    int32_t format = 0;
    int32_t width = 0, height = 0;
    Matrix4x4 region;
    int32_t interval = 0;
    int32_t frameCounter = 0;
    GLuint textures[kOutputSlots] = {};
};

}  // namespace android

// Keeps the module and fills the table; its address.
OutputBufferInterface* InitializeOutputBuffer(const android::sp<android::BirdviewModule>& module);
// Drops the module and every client-side output (the display bridge's stop).
void ReleaseOutputBufferInterface();

// A ring of count fixed-size elements (no locking).
class RingBuffer {
public:
    RingBuffer(int size, int count);
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    char* GetEmpty(int);
    void PutFull(char* element);
    char* GetFull(int);
    void PutEmpty(char* element);
    int GetPendingCount() const;
    int GetBufferSize() const { return m_count; }
    void Clear();

private:
    int32_t m_size;
    int32_t m_count;
    char* m_storage;
    int32_t m_read = 0;
    int32_t m_write = 0;
};
