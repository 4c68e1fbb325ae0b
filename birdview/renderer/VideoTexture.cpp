/*
 * Keeps a texture and an EGL image per camera slot and remembers which slot each camera showed
 * last. UpdateVideoIndex fills a slot on first use and refreshes it afterwards, and the Bind
 * methods choose a slot for drawing. UpdateTexture handles the picture in memory: it records size
 * and pointer and drops textures when the size changes. The texel lookups read that picture
 * through the recorded pointer and do not touch GL.
 */
#include "VideoTexture.h"

#include <GLES2/gl2ext.h>

#include <cmath>
#include <cstring>

#include <android/log.h>

#include "GlContext.h"
#include "platform/egl_native_window.h"

namespace {
const char kTag[] = "VideoTexture420SPAndroid";

// The function belongs to an extension, so it is looked up at run time, once; without it the bound
// texture gets no image.
void AttachImage(EGLImageKHR image)
{
    static auto target = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (target) target(GL_TEXTURE_EXTERNAL_OES, image);
}
}  // namespace

VideoTexture::VideoTexture(const char* fragmentHeader, bool tiledInput) : m_tiledInput(tiledInput)
{
    std::snprintf(m_fragmentHeader, sizeof m_fragmentHeader, "%s", fragmentHeader ? fragmentHeader : "");
}

VideoTexture420SPAndroidExt::VideoTexture420SPAndroidExt() : VideoTexture("texture_external_oes.frag", true)
{
    // -1 marks a camera without a picture; 0 would name camera 0's first slot.
    for (int& index : m_cameraIndex) index = -1;
}

VideoTexture420SPAndroidExt::~VideoTexture420SPAndroidExt() = default;

VideoTexture420SPAndroidExt* VideoTextureManager::GetInstance()
{
    static VideoTexture420SPAndroidExt instance;
    return &instance;
}

void VideoTexture420SPAndroidExt::UpdateTexture(int index, const uint8_t* data, unsigned width, unsigned height)
{
    if (index >= 0 && index < kCameras) {
        // One camera's picture: only its own textures depend on its size,
        // so cameras of different sizes do not release each other's.
        if (width != m_cameraWidth[index] || height != m_cameraHeight[index]) {
            for (int slot = 0; slot < kSlotsPerCamera; ++slot) {
                Entry& entry = m_entries[IndexOf(index, slot)];
                if (entry.texture) Drop(entry);
            }
            m_cameraWidth[index] = width;
            m_cameraHeight[index] = height;
        }
        // GetDataPos computes with this size whichever camera it came from, so lookups refer to
        // the picture updated last.
        m_width = width;
        m_height = height;
        // Only the pointer is kept, so the memory must stay valid for later lookups; null keeps
        // the previous picture.
        if (data) m_lastVideo = data;
        return;
    }
    if (width != m_width || height != m_height) {
        // Release also forgets the last picture, so after a size change with null data no lookup
        // applies the new size to the old picture.
        Release();
        m_width = width;
        m_height = height;
    }
    if (data) m_lastVideo = data;
}

void VideoTexture420SPAndroidExt::UpdateVideoIndex(const android::sp<android::GraphicBuffer>& buffer, int index)
{
    if (index < 0 || index >= kIndices || !buffer) return;
    m_currentIndex = index;
    // Index 35 is slot 3 of camera 2, as 35 / 16 = 2.
    m_cameraIndex[index / kSlotsPerCamera] = index;
    Entry& entry = m_entries[index];
    // A filled slot keeps its image and buffer is not compared with it, so a different buffer
    // under this index shows only after the slot was dropped.
    if (entry.texture) {
        platform_egl_refresh_native_image(entry.image);
        return;
    }
    EGLDisplay display = eglGetCurrentDisplay();
    android::sp<android::GraphicBuffer> source = buffer;
    if (buffer->getPixelFormat() != m_pixelFormat) {
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "Buffer Format Unmatched, Creating GraphhicBuffer To Wrap Format...");
        // The same handle under another format, without copying pixels; the entry holds the
        // wrapper so that it outlives this call.
        entry.wrap = new android::GraphicBuffer(buffer->handle, android::GraphicBuffer::WRAP_HANDLE,
                                                buffer->getWidth(), buffer->getHeight(), m_pixelFormat,
                                                buffer->getLayerCount(), buffer->getUsage(), buffer->getStride());
        source = entry.wrap;
    }
    EGLImageKHR image = platform_egl_create_image(display, EGL_NO_CONTEXT, EGL_NATIVE_BUFFER_ANDROID,
                                                  reinterpret_cast<EGLClientBuffer>(source->getNativeBuffer()),
                                                  nullptr);
    if (image == EGL_NO_IMAGE_KHR) return;  // tried again on the next binding
    GLuint texture = 0;
    GlContext::GenTextures(1, &texture);
    GlContext::BindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
    AttachImage(image);
    GlContext::TexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    GlContext::TexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    GlContext::TexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    GlContext::TexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Stored last: a nonzero texture tells the other methods that the image was made too.
    entry.texture = texture;
    entry.image = image;
    entry.display = display;
}

bool VideoTexture420SPAndroidExt::BindTexture(int)
{
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_EXTERNAL_OES,
                           m_currentIndex >= 0 ? m_entries[m_currentIndex].texture : 0);
    return true;
}

bool VideoTexture420SPAndroidExt::BindCameraTexture(int camera)
{
    if (camera < 0 || camera >= kCameras) return false;
    int index = m_cameraIndex[camera];
    // The camera's index is set even when its image could not be made, hence the second test.
    if (index < 0 || !m_entries[index].texture) return false;
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_EXTERNAL_OES, m_entries[index].texture);
    return true;
}

void VideoTexture420SPAndroidExt::Drop(Entry& entry)
{
    GlContext::DeleteTextures(1, &entry.texture);
    platform_egl_destroy_image(entry.display, entry.image);
    entry.texture = 0;
    entry.image = EGL_NO_IMAGE_KHR;
}

void VideoTexture420SPAndroidExt::Release()
{
    for (int i = 0; i < kIndices; ++i) {
        if (!m_entries[i].texture) continue;
        __android_log_print(ANDROID_LOG_INFO, kTag, "Release Surface Texture %d", i);
        Drop(m_entries[i]);
    }
    m_lastVideo = nullptr;
}

void VideoTexture420SPAndroidExt::ReleaseTexture(int index)
{
    if (index >= 0 && index < kIndices && m_entries[index].texture) {
        Drop(m_entries[index]);
        m_entries[index].wrap.clear();
    }
    m_lastVideo = nullptr;
}

TexelPos VideoTexture420SPAndroidExt::GetDataPos(int, float x, float y)
{
    const uint32_t W = m_width, H = m_height;
    const uint32_t fx = static_cast<uint32_t>(std::floor(x));
    const uint32_t fy = static_cast<uint32_t>(std::floor(y));
    // Offsets into one contiguous picture. For 8 x 4 at (5, 3), y is 5 + 3 * 8 = 29; YV12 gives v
    // = 2 + 4 + 32 = 38 and u = 38 + 8 = 46, while YCrCb gives v = 4 + 8 * 5 = 44 and u = 45.
    TexelPos pos{static_cast<uint32_t>(std::floor(x) + std::floor(y) * W), 0, 0};
    if (m_pixelFormat == HAL_PIXEL_FORMAT_YV12) {
        pos.v = fx / 2 + (W / 2) * (fy / 2) + W * H;
        pos.u = pos.v + (W * H) / 4;
    } else if (m_pixelFormat == HAL_PIXEL_FORMAT_YCrCb_420_SP) {
        // whole chroma rows: half a row would land between two of them
        pos.v = (fx & ~1u) + W * (H + fy / 2);
        pos.u = pos.v + 1;
    }
    return pos;
}

void VideoTexture420SPAndroidExt::GetYuvData(int, TexelPos& pos, TexelData& out, const uint8_t* data)
{
    if (!data) data = m_lastVideo;
    // Without a picture, out keeps its old contents.
    if (!data) return;
    out = {data[pos.y], data[pos.u], data[pos.v]};
}

uint8_t VideoTexture420SPAndroidExt::GetGrayData(int, TexelPos& pos, const uint8_t* data)
{
    if (!data) data = m_lastVideo;
    return data ? data[pos.y] : 0;
}
