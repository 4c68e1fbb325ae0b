/*
 * Builds the EGL display, config, pbuffer and context in the constructor, each step needing the
 * ones before, and takes them down in reverse in the destructor. A failed step returns early with
 * m_current still false, and whatever was made by then stays in the members for the destructor to
 * release.
 */
#include "platform/render_pbuffer_context.h"

#include <cstdio>
#include <cstdlib>

RenderPbufferContext::RenderPbufferContext(int width, int height)
    : m_width(width), m_height(height)
{
    // Mesa picks its platform from the environment; a caller's own choice stays.
    setenv("EGL_PLATFORM", "surfaceless", 0);
    m_display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (m_display == EGL_NO_DISPLAY || !eglInitialize(m_display, nullptr, nullptr)) {
        std::fprintf(stderr, "RenderPbufferContext: no EGL display (0x%x)\n", eglGetError());
        // Makes the destructor return at once, since there is no initialized display to terminate.
        m_display = EGL_NO_DISPLAY;
        return;
    }
    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
        EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // EGL reports success even when no config matches, so the count is tested too.
    if (!eglChooseConfig(m_display, configAttribs, &config, 1, &count) || count < 1) {
        std::fprintf(stderr, "RenderPbufferContext: no GLES 3 pbuffer config\n");
        return;
    }
    const EGLint surfaceAttribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    m_surface = eglCreatePbufferSurface(m_display, config, surfaceAttribs);
    // eglCreateContext makes a context for the API bound on the calling thread, so this has to
    // come first.
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    m_context = eglCreateContext(m_display, config, EGL_NO_CONTEXT, contextAttribs);
    if (m_surface == EGL_NO_SURFACE || m_context == EGL_NO_CONTEXT) {
        std::fprintf(stderr, "RenderPbufferContext: cannot create surface or context (0x%x)\n",
                     eglGetError());
        return;
    }
    m_current = eglMakeCurrent(m_display, m_surface, m_surface, m_context) == EGL_TRUE;
}

RenderPbufferContext::~RenderPbufferContext()
{
    if (m_display == EGL_NO_DISPLAY) return;
    // Unbound first, because EGL puts off destroying a context or surface that is still current.
    eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (m_context != EGL_NO_CONTEXT) eglDestroyContext(m_display, m_context);
    if (m_surface != EGL_NO_SURFACE) eglDestroySurface(m_display, m_surface);
    eglTerminate(m_display);
}
