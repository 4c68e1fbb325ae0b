#pragma once
// The renderer's GLES 3 context on this machine: Mesa's EGL on the
// surfaceless platform (EGL_PLATFORM=surfaceless) with a pbuffer of the
// screen's size standing in for the window surface of the device.

#include <EGL/egl.h>

class RenderPbufferContext {
public:
    // Creates the display, a pbuffer of width x height (RGBA 8888, depth 24,
    // stencil 8) and a GLES 3 context, and makes them current on the
    // calling thread. IsCurrent() tells whether all of it worked.
    RenderPbufferContext(int width, int height);
    ~RenderPbufferContext();
    RenderPbufferContext(const RenderPbufferContext&) = delete;
    RenderPbufferContext& operator=(const RenderPbufferContext&) = delete;

    bool IsCurrent() const { return m_current; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    EGLDisplay Display() const { return m_display; }

private:
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLSurface m_surface = EGL_NO_SURFACE;
    EGLContext m_context = EGL_NO_CONTEXT;
    int m_width;
    int m_height;
    bool m_current = false;
};
