/*
 * Declares the abstract window a producer draws into and the plain data it passes around. A
 * producer sets format, size and usage, takes a buffer with dequeueBuffer, and hands it back with
 * queueBuffer to present it or cancelBuffer to return it undrawn. The free functions reach a
 * window through a plain pointer, in the C style of the platform's API.
 */
#pragma once
// Native windows and their buffers: what a producer surface offers to EGL
// and to a CPU writer.

#include <cstdint>

struct native_handle;
typedef const native_handle* buffer_handle_t;

enum {
    HAL_PIXEL_FORMAT_RGBA_8888 = 1,
    HAL_PIXEL_FORMAT_RGBX_8888 = 2,
    HAL_PIXEL_FORMAT_RGB_888 = 3,
    HAL_PIXEL_FORMAT_YCrCb_420_SP = 17,  // NV21
    HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED = 34,
    HAL_PIXEL_FORMAT_YV12 = 0x32315659,
};

// The values share no bits, so they combine with | in the usage word: CPU reading and writing
// together give 0x33.
enum {
    GRALLOC_USAGE_SW_READ_OFTEN = 0x3,
    GRALLOC_USAGE_SW_WRITE_OFTEN = 0x30,
    GRALLOC_USAGE_HW_TEXTURE = 0x100,
    GRALLOC_USAGE_HW_RENDER = 0x200,
};

enum {
    NATIVE_WINDOW_WIDTH = 0,
    NATIVE_WINDOW_HEIGHT = 1,
    NATIVE_WINDOW_FORMAT = 2,
};

struct ANativeWindowBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    int format = 0;
    uint64_t usage = 0;
    uint32_t layerCount = 1;
    buffer_handle_t handle = nullptr;

protected:
    // Protected and not virtual, so a buffer cannot be deleted through this base; the derived type
    // decides how its lifetime ends.
    ~ANativeWindowBuffer() = default;
};

struct ANativeWindow_Buffer {
    int32_t width, height, stride, format;
    void* bits;
};

struct ANativeWindow {
    virtual int query(int what, int* value) const = 0;
    virtual int setSwapInterval(int interval) = 0;
    virtual int dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) = 0;
    virtual int queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) = 0;
    virtual int cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) = 0;
    virtual int setBuffersFormat(int format) = 0;
    virtual int setBuffersDimensions(int width, int height) = 0;
    virtual int setUsage(uint64_t usage) = 0;

protected:
    virtual ~ANativeWindow() = default;
};

int32_t ANativeWindow_getWidth(ANativeWindow* window);
int32_t ANativeWindow_getHeight(ANativeWindow* window);
int32_t ANativeWindow_getFormat(ANativeWindow* window);
int native_window_set_buffers_format(ANativeWindow* window, int format);
int native_window_set_buffers_dimensions(ANativeWindow* window, int width, int height);
int native_window_set_usage(ANativeWindow* window, uint64_t usage);
