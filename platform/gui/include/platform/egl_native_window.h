#pragma once
// EGL for native windows and native buffers on Mesa's surfaceless platform,
// which has pbuffers only:
// - a window surface is a pbuffer of the window's size (the composer
//   stand-in shows nothing, the picture is read back from the pbuffer);
// - a native-buffer image (EGL_NATIVE_BUFFER_ANDROID) is made from a 2-D
//   texture holding the buffer's picture as RGBA, so that it samples as an
//   external texture like a camera buffer does on the device. The device
//   reads the buffer memory directly; here the copy is refreshed by
//   platform_egl_refresh_native_image when the buffer was written since.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <system/window.h>

#ifndef EGL_NATIVE_BUFFER_ANDROID
#define EGL_NATIVE_BUFFER_ANDROID 0x3140
#endif

// eglChooseConfig with EGL_WINDOW_BIT read as EGL_PBUFFER_BIT; a request
// for multisampling that no configuration offers is dropped.
EGLBoolean platform_egl_choose_config(EGLDisplay display, const EGLint* attribs, EGLConfig* configs,
                                      EGLint size, EGLint* count);
// The configuration among those matching attribs whose colour sizes fit the
// window's pixel format, or null.
EGLConfig platform_egl_select_config_for_format(EGLDisplay display, const EGLint* attribs, int format);
EGLSurface platform_egl_create_window_surface(EGLDisplay display, EGLConfig config, ANativeWindow* window,
                                              const EGLint* attribs);
// target EGL_NATIVE_BUFFER_ANDROID with an ANativeWindowBuffer* (RGBA 8888,
// YV12 or NV21); the current context is used for the copy.
EGLImageKHR platform_egl_create_image(EGLDisplay display, EGLContext context, EGLenum target,
                                      EGLClientBuffer buffer, const EGLint* attribs);
EGLBoolean platform_egl_destroy_image(EGLDisplay display, EGLImageKHR image);
// Ends the calling thread's use of display. The display itself stays
// initialised for the process: Mesa loses memory when its driver is
// unloaded and loaded again, and eglInitialize on it is then a no-op.
EGLBoolean platform_egl_terminate(EGLDisplay display);
// Reads the bound framebuffer's (0, 0, width, height) into the buffer as a
// pending picture, for a GPU that cannot write the buffer's format itself; a
// CPU consumer converts it when it locks the buffer. False when the buffer
// has no memory here.
bool platform_egl_read_into_buffer(ANativeWindowBuffer* buffer);
// Copies the buffer's picture again when it was written since the last copy.
// Returns true when it copied.
bool platform_egl_refresh_native_image(EGLImageKHR image);
