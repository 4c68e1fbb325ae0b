#pragma once
// The host's GL thread: on the device the Java host owns a GLES context and
// calls the library on its thread. Here a surfaceless EGL display (Mesa)
// gives the calling thread a current GLES 2 context.

#include <EGL/egl.h>

class GlHostContext {
public:
    GlHostContext();
    ~GlHostContext();
    GlHostContext(const GlHostContext&) = delete;
    GlHostContext& operator=(const GlHostContext&) = delete;

    // true when a context is current on this thread
    bool ok() const { return context_ != EGL_NO_CONTEXT; }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};
