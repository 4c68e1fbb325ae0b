// Frame time of the full-screen top view and of the orbit view at 1920 x 1080
// on the surfaceless GLES context (llvmpipe here), each next to a frame that
// only clears the screen; and the CPU time of the frame loop itself with no
// camera frame to draw, next to the 40 ms frame of the idle pacing.
#include "AvmViews.h"
#include "AvmInit.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 40;

// The clock stands still and sleeps return at once, so waiting asked for by the frame pacing adds
// nothing to the measured times.
uint32_t frozenNow() {
    return 0;
}
void noSleep(uint32_t) {}

GLuint externalComposite(EGLDisplay display) {
    // A board of 40-pixel squares: i / 4 is the pixel, and the parity of its column square plus
    // its row square picks the byte. Pixel 40 of row 0 lies in square 1 + 0, which is odd, so its
    // four bytes are 220; pixel 0 gets 30.
    std::vector<uint8_t> rgba(2560 * 1440 * 4);
    for (size_t i = 0; i < rgba.size(); i++) {
        rgba[i] = (uint8_t)((i / 4 % 2560 / 40 + i / 4 / 2560 / 40) % 2 ? 220 : 30);
    }
    GLuint plain;
    glGenTextures(1, &plain);
    glBindTexture(GL_TEXTURE_2D, plain);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2560, 1440, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    auto createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto target =
        reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    const EGLint attribs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    // The image is made from the plain texture, which has to be filled before this call and is not
    // deleted afterwards. The context that owns the texture must be current.
    EGLImageKHR image = createImage(display, eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
                                    reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(plain)), attribs);
    GLuint ext;
    glGenTextures(1, &ext);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, ext);
    target(GL_TEXTURE_EXTERNAL_OES, image);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    return ext;
}

template <class F>
double medianMs(F frame) {
    std::vector<double> ms;
    for (int i = 0; i < kFrames; i++) {
        auto t0 = std::chrono::steady_clock::now();
        frame();
        // GL queues its commands, so without waiting here the clock would cover their submission
        // and not the rendering.
        glFinish();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 40 samples this is index 20, the upper of the two middle values; a single slow frame
    // hardly moves it.
    return ms[ms.size() / 2];
}

// CPU time of the calling thread in microseconds: seconds times 1e6 plus nanoseconds over 1e3.
// Sleep and the work of other threads don't count.
double threadCpuUs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

}  // namespace

int main() {
    RenderPbufferContext gl(kWidth, kHeight);
    if (!gl.IsCurrent()) {
        std::printf("avm_frame_bench: no surfaceless EGL context\n");
        return 1;
    }
    AvmTestRoot root;
    if (AvmInit(kWidth, kHeight, 0, 0) != 1) {
        std::printf("avm_frame_bench: start-up failed\n");
        return 1;
    }
    const AvmFrameClock clock = {frozenNow, noSleep};
    AvmSetFrameClock(&clock);
    const GLuint camera = externalComposite(gl.Display());
    ViewParam& p = *pViewParam;

    const double clear = medianMs([] {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    });
    p.viewMode = 21;
    const double top = medianMs([camera] { AvmFrame((int32_t)camera); });
    p.viewMode = 5;
    const double orbit = medianMs([camera, &p] {
        // The target moves one position past the present one before the frame is drawn, so the
        // orbit is in motion while it is measured; after 191 it wraps to 0.
        p.models[1].rotationTarget = (p.models[1].rotationIndex + 1) % 192;
        AvmFrame((int32_t)camera);
    });
    std::printf("gl_clear_frame_1920x1080_ms %.2f\n", clear);
    std::printf("avm_top_view_frame_1920x1080_ms %.2f\n", top);
    std::printf("avm_top_view_vs_clear_ratio %.2f\n", top / clear);
    std::printf("avm_orbit_view_frame_1920x1080_ms %.2f\n", orbit);
    std::printf("avm_orbit_view_vs_clear_ratio %.2f\n", orbit / clear);

    // the loop without drawing: pacing, animations, bookkeeping
    const int loops = 20000;
    const double t0 = threadCpuUs();
    for (int i = 0; i < loops; i++) {
        // A changing target gives the rotation logic work to do, while -1 tells the frame that
        // there is no camera picture.
        p.models[1].rotationTarget = i % 192;
        AvmFrame(-1);
    }
    const double perFrame = (threadCpuUs() - t0) / loops;
    std::printf("avm_frame_cpu_outside_gl_us %.2f\n", perFrame);
    std::printf("avm_frame_cpu_outside_gl_vs_40ms_frame_ratio %.6f\n", perFrame / 40000.0);
    return 0;
}
