// The birdview module's frame at 1920x720 with four 1280x720 YV12 cameras on
// llvmpipe: frames per second, the time per frame split into acquire,
// upload, draw and read back, and the CPU time per frame, next to a raw
// GLES frame that uploads and draws the same four pictures (ratio).

#include <GLES3/gl3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "BirdviewModule.h"
#include "CameraPanels.h"
#include "FrameSource.h"
#include "GlContext.h"
#include "RenderFrame.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 720, kCameraWidth = 1280, kCameraHeight = 720;
// Both loops run 45 frames, but the first five are left out of the sums, so the averages divide by
// kFrames alone.
constexpr int kWarmUp = 5, kFrames = 40;

double Ms(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

// CLOCK_PROCESS_CPUTIME_ID adds up the time of every thread in the process. A frame drawn by
// several rasteriser threads can therefore show more CPU time than wall time.
double CpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Real time, but the module's waits return at once: every pass has frames.
struct BenchClock : RenderClock {
    // Only the sleep is replaced. A real sleep inside a pass would be counted in the module's
    // frame time and spoil the ratio.
    void SleepMs(unsigned) override {}
};

// The fields hold sums of milliseconds while a loop runs and become averages per frame when it
// ends.
struct Figures {
    double frame = 0, readback = 0, cpu = 0;
};

GLuint Compile(GLenum type, const char* source)
{
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    return shader;
}

// The reference: four RGBA textures filled with glTexSubImage2D and drawn as
// four quads with a plain sampler, then read back.
Figures RawFrames(std::vector<uint8_t>& pixels)
{
    // The quad needs no vertex buffer: ids 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1)
    // from their two low bits, in triangle strip order. box holds the lower left corner and the
    // size in clip space. The texture's y is turned over because the first row uploaded is the top
    // of the picture.
    const char* vs = "#version 300 es\nuniform vec4 box; out vec2 t;\n"
                     "void main(){ vec2 c = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));\n"
                     "t = vec2(c.x, 1.0 - c.y); gl_Position = vec4(box.xy + c * box.zw, 0.0, 1.0); }";
    const char* fs = "#version 300 es\nprecision mediump float; uniform sampler2D s; in vec2 t; out vec4 o;\n"
                     "void main(){ o = texture(s, t); }";
    GLuint program = glCreateProgram();
    glAttachShader(program, Compile(GL_VERTEX_SHADER, vs));
    glAttachShader(program, Compile(GL_FRAGMENT_SHADER, fs));
    glLinkProgram(program);
    GLuint textures[4];
    glGenTextures(4, textures);
    std::vector<std::vector<uint8_t>> pictures(4);
    for (int i = 0; i < 4; ++i) {
        const SyntheticColour& c = SyntheticCameraColour(i);
        pictures[i].resize(size_t(kCameraWidth) * kCameraHeight * 4);
        for (size_t p = 0; p < pictures[i].size(); p += 4)
            pictures[i][p] = c.r, pictures[i][p + 1] = c.g, pictures[i][p + 2] = c.b, pictures[i][p + 3] = 255;
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        // The default minifying filter reads mipmaps. Only level 0 is filled here, so without this
        // line the texture would be incomplete and would not sample its picture.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        // Storage is allocated once with no data, so the timed loop pays for refilling the texture
        // but not for creating it.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kCameraWidth, kCameraHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glUseProgram(program);
    GLint box = glGetUniformLocation(program, "box");
    Figures f;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        Steady::time_point start = Steady::now();
        double cpu = CpuMs();
        glViewport(0, 0, kWidth, kHeight);
        glClear(GL_COLOR_BUFFER_BIT);
        for (int i = 0; i < 4; ++i) {
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kCameraWidth, kCameraHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                            pictures[i].data());
            // The lower left corners for i = 0 to 3 are (-1,0), (0,0), (-1,-1) and (0,-1): two
            // pictures in the top half, then two below, each covering a quarter of the frame.
            glUniform4f(box, (i % 2) - 1.f, -(i / 2) * 1.f, 1.f, 1.f);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        Steady::time_point readback = Steady::now();
        // The read has to wait until all drawing queued before it is done, so the read back figure
        // can include drawing that had not finished yet.
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        // The skip comes after the read back, so a warm-up frame does the same work as a counted
        // one.
        if (frame < kWarmUp) continue;
        f.readback += Ms(readback);
        f.frame += Ms(start);
        f.cpu += CpuMs() - cpu;
    }
    glDeleteTextures(4, textures);
    glDeleteProgram(program);
    f.frame /= kFrames, f.readback /= kFrames, f.cpu /= kFrames;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* scene = argc > 1 ? argv[1] : BIRDVIEW_DEMO_DIR "/cameras.lua";
    CameraPanels::Register();
    BenchClock clock;
    PassTimes times;
    // clock and times are handed to the module by address. They are declared before it, so they
    // are destroyed after this reference to it.
    android::sp<android::BirdviewModule> module(new android::BirdviewModule(4));
    module->SetClock(&clock);
    module->initialize(scene);
    std::vector<android::sp<android::Surface>> cameras(4);
    // Camera 0 comes last because asking for its surface is what wakes the module's render loop.
    for (int camera : {1, 2, 3, 0}) cameras[camera] = module->getCameraSurface(camera, kCameraWidth, kCameraHeight);
    // The thread is never started. Passes run on the main thread, which leaves the GL context
    // current here for glReadPixels and for RawFrames.
    if (!module->threadLoop()) {
        std::printf("module did not start\n");
        return 1;
    }
    module->setBvState(1);
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    Figures m;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        // The camera pictures are written before the timer starts, so producing them is not
        // charged to the module.
        for (int i = 0; i < 4; ++i) WriteSyntheticFrame(cameras[i].get(), i, uint32_t(frame));
        // Clearing the totals at frame 5 makes the acquire, upload and draw sums cover the same 40
        // frames as m.
        if (frame == kWarmUp) times = PassTimes();
        Steady::time_point start = Steady::now();
        double cpu = CpuMs();
        module->SetPassTimes(&times);
        module->threadLoop();
        Steady::time_point readback = Steady::now();
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        if (frame < kWarmUp) continue;
        m.readback += Ms(readback);
        m.frame += Ms(start);
        m.cpu += CpuMs() - cpu;
    }
    m.frame /= kFrames, m.readback /= kFrames, m.cpu /= kFrames;
    // Guards the divisions below when no pass was recorded.
    unsigned passes = times.passes ? times.passes : 1;
    // This has to run before the module is stopped, as it draws in the context the module made.
    Figures raw = RawFrames(pixels);
    // With no thread running, the pass after stopThread is the one that releases the module's
    // resources, so it is called by hand before the surfaces are given up.
    module->stopThread();
    module->threadLoop();
    module->releaseCameraSurface();

    std::printf("birdview module, %dx%d, four %dx%d YV12 cameras, %d frames (llvmpipe)\n", kWidth, kHeight,
                kCameraWidth, kCameraHeight, kFrames);
    std::printf("module: %.1f fps, %.2f ms per frame: acquire %.2f, upload %.2f, draw %.2f, read back %.2f; "
                "CPU %.2f ms per frame\n",
                1000.0 / m.frame, m.frame, times.acquire / passes, times.upload / passes, times.draw / passes,
                m.readback, m.cpu);
    std::printf("raw GLES (upload + draw of the same four pictures): %.1f fps, %.2f ms per frame, read back %.2f; "
                "CPU %.2f ms per frame\n",
                1000.0 / raw.frame, raw.frame, raw.readback, raw.cpu);
    // Above 1 the module is slower than plain GLES: 30 ms against 20 ms prints 1.50.
    std::printf("ratio module / raw GLES frame time: %.2f\n", m.frame / raw.frame);
    return 0;
}
