// The output copy of one 1280x768 NV21 frame: the extra time a pass takes
// with "AVM_LIVE" active plus the client's lock and unlock, next to a plain
// glReadPixels of the same frame and its conversion (ratio).

#include <GLES3/gl3.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "BirdviewModule.h"
#include "FrameSource.h"
#include "OutputBuffer.h"

namespace {

using Steady = std::chrono::steady_clock;
// Each measurement runs 45 frames and averages the last 40, keeping first-use costs out of the
// result.
constexpr int kWidth = 1280, kHeight = 768, kWarmUp = 5, kFrames = 40;

double Ms(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

// Sleeping returns at once, so waits requested through the clock add nothing to the measured
// passes.
struct BenchClock : RenderClock {
    void SleepMs(unsigned) override {}
};

// Adding 0.5 before the cast rounds to nearest, so 126.68 becomes 127; values outside 0 to 255 are
// cut to the ends.
uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

// The reference: read the frame back and convert it to NV21 in one loop.
double PlainCopy()
{
    // No context is created here: the GL calls need the one made current by the module, so main
    // calls this only after the module has started.
    GLuint texture, framebuffer;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4), nv21(size_t(kWidth) * kHeight * 3 / 2);
    double total = 0;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(0.8f, 0.4f, 0.2f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // The clock starts after the clear is issued, but glReadPixels into client memory has to
        // wait for pending drawing, so some of that work may be counted too.
        Steady::time_point start = Steady::now();
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
                nv21[size_t(y) * kWidth + x] = Clamp(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
                // Only pixels with even x and y supply chroma, taken from the block's top left
                // pixel without averaging. An even x is also the byte offset of the V, U pair:
                // pixel (2, 2) writes at 983040 + 1280 + 2.
                if ((x | y) & 1) continue;
                uint8_t* c = &nv21[size_t(kWidth) * kHeight + size_t(y / 2) * kWidth + x];
                c[0] = Clamp(128 + 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2]);
                c[1] = Clamp(128 - 0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2]);
            }
        if (frame >= kWarmUp) total += Ms(start);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    return total / kFrames;
}

}  // namespace

int main()
{
    // Declared before the module so that it outlives it.
    BenchClock clock;
    android::sp<android::BirdviewModule> module(new android::BirdviewModule(4));
    module->SetClock(&clock);
    module->initialize(BIRDVIEW_DEMO_DIR "/cameras.lua");
    android::sp<android::Surface> camera = module->getCameraSurface(0, 64, 32);
    // The first pass does the initialisation; the measured passes and the output interface come
    // after it.
    if (!module->threadLoop()) {
        std::printf("module did not start\n");
        return 1;
    }
    OutputBufferInterface* outputs = InitializeOutputBuffer(module);
    uint32_t counter = 0;
    auto passes = [&](bool withOutput) {
        double total = 0;
        for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
            // The camera frame is written before the timer starts, so only the pass and the
            // client's lock and unlock are measured. The counter carries on across both runs.
            WriteSyntheticFrame(camera.get(), 0, counter++);
            Steady::time_point start = Steady::now();
            module->threadLoop();
            if (withOutput && outputs->LockOutputBuffer("AVM_LIVE")) outputs->UnlockOutputBuffer("AVM_LIVE");
            if (frame >= kWarmUp) total += Ms(start);
        }
        return total / kFrames;
    };
    // Measured before the output is set up, so this baseline carries none of its cost.
    double bare = passes(false);
    outputs->SetupOutputBuffer("AVM_LIVE", -1, kWidth, kHeight, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->ActivateOutput("AVM_LIVE", 1);
    double with = passes(true);
    double plain = PlainCopy();
    // A difference of two averages, so timing noise can shift it and even make it negative on a
    // fast copy.
    double copy = with - bare;
    std::printf("output copy of a %dx%d NV21 frame: %.2f ms (pass %.2f ms with it, %.2f ms without)\n", kWidth, kHeight,
                copy, with, bare);
    std::printf("plain glReadPixels + conversion: %.2f ms; ratio %.2f\n", plain, plain > 0 ? copy / plain : 0.0);
    // The interface is released before the module stops, and the final pass follows stopThread
    // because main itself runs the loop.
    ReleaseOutputBufferInterface();
    module->stopThread();
    module->threadLoop();
    module->releaseCameraSurface();
    return 0;
}
