#pragma once
// Camera pictures as GL textures: the video texture manager binds camera
// buffers as external textures through EGL images and answers texel
// lookups in the latest picture. Render thread only.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstdint>

#include "ui/GraphicBuffer.h"

struct TexelPos {
    uint32_t y, u, v;
};
struct TexelData {
    uint32_t y, u, v;
};

class VideoTexture {
public:
    VideoTexture(const char* fragmentHeader, bool tiledInput);
    virtual void UpdateTexture(int index, const uint8_t* data, unsigned width, unsigned height) = 0;
    virtual bool BindTexture(int index) = 0;
    virtual void Release() {}
    virtual TexelPos GetDataPos(int index, float x, float y) = 0;
    virtual void GetYuvData(int index, TexelPos& pos, TexelData& out, const uint8_t* data) = 0;
    virtual uint8_t GetGrayData(int index, TexelPos& pos, const uint8_t* data) = 0;
    virtual const uint8_t* GetLastVideo(int index) = 0;
    virtual ~VideoTexture() = default;

    const char* GetFragmentHeader() const { return m_fragmentHeader; }
    bool IsTiledInput() const { return m_tiledInput; }
    uint32_t GetWidth() const { return m_width; }
    uint32_t GetHeight() const { return m_height; }

protected:
    char m_fragmentHeader[128];
    bool m_tiledInput;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

class VideoTexture420SPAndroidExt : public VideoTexture {
public:
    static constexpr int kCameras = 8;
    static constexpr int kSlotsPerCamera = 16;
    // Every camera's slots have indices of their own: with one index space
    // for all cameras, slot n of two cameras would share one texture and
    // each camera would show the other's frames.
    static constexpr int kIndices = kCameras * kSlotsPerCamera;
    static int IndexOf(int camera, int slot) { return camera * kSlotsPerCamera + slot; }

    VideoTexture420SPAndroidExt();
    ~VideoTexture420SPAndroidExt() override;

    void SetPixelFormat(int format) { m_pixelFormat = format; }
    // index 0 to 7: the picture of that camera alone; any other index: the
    // tiled picture of all cameras, whose new size releases every texture.
    int GetPixelFormat() const { return m_pixelFormat; }
    void UpdateTexture(int index, const uint8_t* data, unsigned width, unsigned height) override;
    // Binds buffer as the texture of index (created on first use) and makes
    // index current.
    void UpdateVideoIndex(const android::sp<android::GraphicBuffer>& buffer, int index);
    bool BindTexture(int index) override;
    // Binds the texture last made current for camera; false if it has none.
    bool BindCameraTexture(int camera);
    void Release() override;
    void ReleaseTexture(int index);
    TexelPos GetDataPos(int index, float x, float y) override;
    void GetYuvData(int index, TexelPos& pos, TexelData& out, const uint8_t* data) override;
    uint8_t GetGrayData(int index, TexelPos& pos, const uint8_t* data) override;
    const uint8_t* GetLastVideo(int) override { return m_lastVideo; }
    bool HasTexture(int index) const { return index >= 0 && index < kIndices && m_entries[index].texture; }

private:
    struct Entry {
        android::sp<android::GraphicBuffer> wrap;
        GLuint texture = 0;
        EGLImageKHR image = EGL_NO_IMAGE_KHR;
        EGLDisplay display = EGL_NO_DISPLAY;
    };
    void Drop(Entry& entry);

    Entry m_entries[kIndices];
    int m_cameraIndex[kCameras];
    unsigned m_cameraWidth[kCameras] = {};
    unsigned m_cameraHeight[kCameras] = {};
    const uint8_t* m_lastVideo = nullptr;
    int m_currentIndex = -1;
    int m_pixelFormat = 0;
};

class VideoTextureManager {
public:
    static VideoTexture420SPAndroidExt* GetInstance();
};
