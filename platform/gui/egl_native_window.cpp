/*
 * Stands in for window surfaces and native-buffer images on an EGL that is asked for pbuffers and
 * GL textures instead. Windows become pbuffers of the same size, and platform_egl_read_into_buffer
 * carries a drawn frame from there to a buffer as a pending picture. In the other direction, an
 * image is a texture filled from a buffer's bytes, recorded in gImages and uploaded again by
 * platform_egl_refresh_native_image when the buffer's generation has moved. Creating, refreshing
 * and reading need a current GL context on the calling thread.
 */
#include "platform/egl_native_window.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "ui/GraphicBuffer.h"

using android::BufferMemory;
using android::GraphicBuffer;
using android::sp;

namespace {

// One record per live EGL image. The strong buffer reference keeps the bytes available for later
// uploads, and generation is the buffer's write count as of the last upload.
struct Image {
    EGLDisplay display;
    GLuint texture;
    sp<GraphicBuffer> buffer;
    uint64_t generation;
};

std::mutex gImagesLock;
// Guarded by gImagesLock. Map nodes don't move when other entries come or go, which lets the
// refresh keep a pointer to its entry after letting go of the lock.
std::map<EGLImageKHR, Image> gImages;

// Copies key and value pairs up to EGL_NONE; a null list gives just the terminator. In a surface
// type the window bit is swapped for the pbuffer bit, so 4 (window) becomes 1 (pbuffer) and other
// bits stay.
std::vector<EGLint> PbufferRequest(const EGLint* attribs, bool withSamples)
{
    std::vector<EGLint> out;
    for (const EGLint* a = attribs; a && *a != EGL_NONE; a += 2) {
        EGLint key = a[0], value = a[1];
        if (key == EGL_SURFACE_TYPE) value = (value & ~EGL_WINDOW_BIT) | EGL_PBUFFER_BIT;
        if (!withSamples && (key == EGL_SAMPLE_BUFFERS || key == EGL_SAMPLES)) continue;
        out.push_back(key);
        out.push_back(value);
    }
    out.push_back(EGL_NONE);
    return out;
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Full-range BT.601, as the camera buffers' data space says.
void StoreYuv(uint8_t* out, int y, int u, int v)
{
    // The factors are scaled by 65536, so 91881 is 1.402, and the shift takes the scale off again.
    // With y = 128, u = 128, v = 255, e is 127: red is 128 + 178 = 306, clamped to 255, green is
    // 128 - 90 = 38 and blue stays 128. With u and v both 128 the result is grey.
    int d = u - 128, e = v - 128;
    out[0] = Clamp(y + ((91881 * e) >> 16));
    out[1] = Clamp(y - ((22554 * d + 46802 * e) >> 16));
    out[2] = Clamp(y + ((116130 * d) >> 16));
    out[3] = 255;
}

// The picture of a buffer as RGBA rows, top row first.
bool ToRgba(const ANativeWindowBuffer& b, const uint8_t* bytes, std::vector<uint8_t>& rgba)
{
    const int w = b.width, h = b.height;
    rgba.resize(size_t(w) * h * 4);
    const size_t luma = size_t(w) * h;
    switch (b.format) {
    case HAL_PIXEL_FORMAT_RGBA_8888:
    case HAL_PIXEL_FORMAT_RGBX_8888:
        std::copy(bytes, bytes + luma * 4, rgba.begin());
        return true;
    case HAL_PIXEL_FORMAT_YV12:
    case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED: {
        const uint8_t* vPlane = bytes + luma;
        const uint8_t* uPlane = vPlane + luma / 4;
        for (int row = 0; row < h; ++row) {
            const uint8_t* y = bytes + size_t(row) * w;
            const uint8_t* v = vPlane + size_t(row / 2) * (w / 2);
            // Halving row and x makes each 2x2 block of pixels share one chroma sample: rows 2 and
            // 3 both read chroma row 1.
            const uint8_t* u = uPlane + size_t(row / 2) * (w / 2);
            uint8_t* out = rgba.data() + size_t(row) * w * 4;
            for (int x = 0; x < w; ++x) StoreYuv(out + 4 * x, y[x], u[x / 2], v[x / 2]);
        }
        return true;
    }
    case HAL_PIXEL_FORMAT_YCrCb_420_SP: {
        const uint8_t* vu = bytes + luma;
        for (int row = 0; row < h; ++row) {
            const uint8_t* y = bytes + size_t(row) * w;
            const uint8_t* c = vu + size_t(row / 2) * w;
            uint8_t* out = rgba.data() + size_t(row) * w * 4;
            // Clearing the low bit finds the start of the V, U pair: x = 4 and x = 5 both take V
            // from c[4] and U from c[5]. A chroma row holds w / 2 pairs, hence w bytes.
            for (int x = 0; x < w; ++x) StoreYuv(out + 4 * x, y[x], c[(x & ~1) + 1], c[x & ~1]);
        }
        return true;
    }
    default:
        return false;
    }
}

// Uploads the buffer's picture into texture, leaving the caller's binding.
bool Upload(Image& image, bool create)
{
    const BufferMemory* memory = android::BufferMemoryOf(image.buffer->handle);
    if (!memory) return false;
    // Read before the pixels are copied. If a write finishes during the copy, the recorded number
    // is already old and the next refresh uploads again; read afterwards, it could hide that
    // write.
    uint64_t generation = memory->generation.load();
    std::vector<uint8_t> rgba;
    if (!ToRgba(*image.buffer, memory->bytes.data(), rgba)) return false;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, image.texture);
    if (create) {
        // GL's default minifying filter expects mipmaps. Only level 0 is filled here, so without
        // this the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.buffer->width, image.buffer->height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba.data());
    } else {
        // Replaces the pixels within the existing storage. A new glTexImage2D would give the
        // texture fresh storage and cut it off from the EGL image made from it.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.buffer->width, image.buffer->height, GL_RGBA,
                        GL_UNSIGNED_BYTE, rgba.data());
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    image.generation = generation;
    return true;
}

}  // namespace

EGLBoolean platform_egl_choose_config(EGLDisplay display, const EGLint* attribs, EGLConfig* configs,
                                      EGLint size, EGLint* count)
{
    std::vector<EGLint> request = PbufferRequest(attribs, true);
    EGLBoolean ok = eglChooseConfig(display, request.data(), configs, size, count);
    // A driver without multisampled pbuffers may match nothing, so an error or an empty result
    // leads to a second try without the sample keys.
    if (ok && *count > 0) return ok;
    request = PbufferRequest(attribs, false);
    return eglChooseConfig(display, request.data(), configs, size, count);
}

EGLConfig platform_egl_select_config_for_format(EGLDisplay display, const EGLint* attribs, int format)
{
    if (format != HAL_PIXEL_FORMAT_RGBA_8888 && format != HAL_PIXEL_FORMAT_RGBX_8888) return nullptr;
    EGLConfig configs[64];
    EGLint count = 0;
    if (!platform_egl_choose_config(display, attribs, configs, 64, &count)) return nullptr;
    for (EGLint i = 0; i < count; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0;
        eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        // eglChooseConfig treats colour sizes as minimums, so a request for 8 bits can also return
        // deeper configs. The exact test drops those, and for RGBX it also passes over configs
        // with 8 alpha bits.
        if (r == 8 && g == 8 && b == 8 && a == (format == HAL_PIXEL_FORMAT_RGBA_8888 ? 8 : 0)) return configs[i];
    }
    return nullptr;
}

// The window supplies just its size, read once here; a pbuffer keeps that size, so a resized
// window needs a new surface. The caller's surface attributes are not used.
EGLSurface platform_egl_create_window_surface(EGLDisplay display, EGLConfig config, ANativeWindow* window,
                                              const EGLint*)
{
    int width = window ? ANativeWindow_getWidth(window) : 0;
    int height = window ? ANativeWindow_getHeight(window) : 0;
    if (width <= 0 || height <= 0) {
        // what EGL answers for a missing or dead window
        return EGL_NO_SURFACE;
    }
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    return eglCreatePbufferSurface(display, config, size);
}

EGLImageKHR platform_egl_create_image(EGLDisplay display, EGLContext, EGLenum target, EGLClientBuffer client,
                                      const EGLint*)
{
    static auto create = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto* native = reinterpret_cast<ANativeWindowBuffer*>(client);
    // The texture is made in, and the image created from, the context current on this thread; the
    // context argument is ignored. Without a current context there is nowhere to put the texture.
    if (target != EGL_NATIVE_BUFFER_ANDROID || !native || !create || !android::BufferMemoryOf(native->handle) ||
        eglGetCurrentContext() == EGL_NO_CONTEXT)
        return EGL_NO_IMAGE_KHR;
    Image image{display, 0, sp<GraphicBuffer>(GraphicBuffer::from(native)), 0};
    glGenTextures(1, &image.texture);
    // From here on, each failure must delete the texture, as no record of it exists until the
    // image reaches gImages.
    if (!Upload(image, true)) {
        glDeleteTextures(1, &image.texture);
        return EGL_NO_IMAGE_KHR;
    }
    const EGLint attribs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR result = create(display, eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
                                reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(image.texture)), attribs);
    if (result == EGL_NO_IMAGE_KHR) {
        glDeleteTextures(1, &image.texture);
        return EGL_NO_IMAGE_KHR;
    }
    std::lock_guard<std::mutex> lock(gImagesLock);
    gImages.emplace(result, image);
    return result;
}

EGLBoolean platform_egl_destroy_image(EGLDisplay display, EGLImageKHR image)
{
    static auto destroy = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    // Declared outside the locked block, so the copied buffer reference is dropped at return,
    // after gImagesLock is released. Taking the entry out first also makes a second destroy of the
    // same handle return EGL_FALSE.
    Image record{};
    {
        std::lock_guard<std::mutex> lock(gImagesLock);
        auto it = gImages.find(image);
        if (it == gImages.end()) return EGL_FALSE;
        record = it->second;
        gImages.erase(it);
    }
    if (eglGetCurrentContext() != EGL_NO_CONTEXT) glDeleteTextures(1, &record.texture);
    return destroy ? destroy(display, image) : EGL_FALSE;
}

// True means new pixels were uploaded. False covers an unknown handle and a failed upload as well
// as an unchanged buffer, so it is not an error by itself.
bool platform_egl_refresh_native_image(EGLImageKHR handle)
{
    Image* image = nullptr;
    {
        std::lock_guard<std::mutex> lock(gImagesLock);
        auto it = gImages.find(handle);
        if (it == gImages.end()) return false;
        image = &it->second;  // render thread only: the entry stays until destroyed there
    }
    const BufferMemory* memory = android::BufferMemoryOf(image->buffer->handle);
    if (!memory || memory->generation.load() == image->generation) return false;
    return Upload(*image, false);
}

// Releases the context and this thread's EGL state. The display connection stays initialised,
// because eglTerminate isn't called.
EGLBoolean platform_egl_terminate(EGLDisplay display)
{
    if (display == EGL_NO_DISPLAY) return EGL_FALSE;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return eglReleaseThread();
}

bool platform_egl_read_into_buffer(ANativeWindowBuffer* buffer)
{
    const BufferMemory* memory = buffer ? android::BufferMemoryOf(buffer->handle) : nullptr;
    // Size comes from the memory block rather than the window buffer, so the stored picture has
    // the size ConvertPendingPicture checks for.
    if (!memory || memory->width == 0 || memory->height == 0) return false;
    const size_t row = size_t{memory->width} * 4;
    std::vector<uint8_t> picture(row * memory->height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(memory->width), static_cast<GLsizei>(memory->height), GL_RGBA,
                 GL_UNSIGNED_BYTE, picture.data());
    // GL's first row is the bottom one; the buffer's is the top one
    std::lock_guard<std::mutex> lock(memory->pictureLock);
    // Replaces an earlier picture that was never converted; the newest frame wins. The pixels were
    // read from GL before taking the lock, which therefore covers just this copy.
    memory->pendingPicture.resize(picture.size());
    // With a height of 3, buffer rows 0, 1 and 2 take GL rows 2, 1 and 0.
    for (uint32_t y = 0; y < memory->height; ++y)
        std::copy_n(&picture[row * (memory->height - 1 - y)], row, &memory->pendingPicture[row * y]);
    return true;
}
