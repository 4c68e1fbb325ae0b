// Frame time of a textured full-screen draw at 1920x720 through the GL state
// wrapper next to the same draw with raw GL calls, and the GL calls per
// frame the wrapper saves on a scene that sets its state before every draw.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "GlContext.h"
#include "GlShaderProgram.h"
#include "gl_call_counter.h"
#include "platform/render_pbuffer_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920;
constexpr int kHeight = 720;

// Four x, y, z, w corners in clip space, in strip order: bottom left, bottom right, top left, top
// right. With kIdentity as the matrix they fill the viewport exactly.
const GLfloat kQuad[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
// One pair per corner of kQuad, in the same order, so the two arrays have to be reordered
// together.
const GLfloat kTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
const GLfloat kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The state in which one draw differs from another. DrawWrapped and DrawRaw take the same record,
// so they differ only in the path their calls take. main also fills it by position, so the field
// order matters.
struct Draw {
    GLuint program;
    GLuint texture;
    bool depth;
    bool blend;
    // Uniform locations belong to program; records may share them only when they share the
    // program, as the panels and the car in main do.
    GLint mvp, colour, sampler;
};

// What drawing code does before each draw: it sets all of its state.
void DrawWrapped(const Draw& d, int x, int w)
{
    GlContext::Viewport(x, 0, w, kHeight);
    GlContext::Disable(GL_SCISSOR_TEST);
    GlContext::Disable(GL_CULL_FACE);
    if (d.depth) GlContext::Enable(GL_DEPTH_TEST);
    else GlContext::Disable(GL_DEPTH_TEST);
    // The flag also decides depth writes: a draw without the depth test leaves the depth buffer
    // alone.
    GlContext::DepthMask(d.depth);
    if (d.blend) GlContext::Enable(GL_BLEND);
    else GlContext::Disable(GL_BLEND);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Has to come before the uniforms, because glUniform calls write to the program in use.
    GlContext::UseProgram(d.program);
    GlContext::UniformMatrix4fv(d.mvp, 1, GL_FALSE, kIdentity);
    GlContext::Uniform4f(d.colour, 1, 1, 1, 1);
    GlContext::Uniform1i(d.sampler, 0);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, d.texture);
    // With no buffer bound, the pointers below are addresses in client memory. With one still
    // bound, GL would take them as offsets into it.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kQuad);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Has to stay call for call the same as DrawWrapped, or the time ratio and the call counts compare
// different work. Equal calls also leave GL in the state a wrapped draw would leave, so main can
// alternate the two.
void DrawRaw(const Draw& d, int x, int w)
{
    glViewport(x, 0, w, kHeight);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    if (d.depth) glEnable(GL_DEPTH_TEST);
    else glDisable(GL_DEPTH_TEST);
    glDepthMask(d.depth);
    if (d.blend) glEnable(GL_BLEND);
    else glDisable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(d.program);
    glUniformMatrix4fv(d.mvp, 1, GL_FALSE, kIdentity);
    glUniform4f(d.colour, 1, 1, 1, 1);
    glUniform1i(d.sampler, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, d.texture);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kQuad);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Milliseconds of one finished frame.
double FrameMs(const std::function<void()>& frame)
{
    // Drains work queued earlier so that it isn't charged to this frame. The second glFinish holds
    // the clock until the frame is really drawn, since draw calls may return before that.
    glFinish();
    auto start = Clock::now();
    frame();
    glFinish();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy because nth_element reorders it. The list must not be empty. For an even
// count it gives the upper middle value: of 300 frames, index 150, the 151st smallest.
double Median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The file and attribute lists end with nullptr. The draws feed positions at index 0 and texture
// coordinates at index 1, the order of the attribute names here. A program of 0 means the build
// failed, which main tests on the first record.
Draw MakeDraw(const char* fragmentHeader, GLuint texture, bool depth, bool blend)
{
    const char* const vertex[] = {"mvp.vert", "texcoord2d.vert", "main_pos_tex.vert", nullptr};
    const char* const fragment[] = {fragmentHeader, "main_tex_ucolor.frag", nullptr};
    const char* const attributes[] = {"a_position", "a_texcoord", nullptr};
    Draw d{};
    d.program = GlShaderProgram::GetInstance().CreateProgramByFile(vertex, fragment, attributes);
    d.texture = texture;
    d.depth = depth;
    d.blend = blend;
    d.mvp = GlContext::GetUniformLocation(d.program, "mvp_matrix");
    d.colour = GlContext::GetUniformLocation(d.program, "base_color");
    d.sampler = GlContext::GetUniformLocation(d.program, "texture0");
    return d;
}

GLuint MakeTexture(int side, uint8_t seed)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * side * 4);
    // The sum wraps at 256: seed 1 gives 1, 8, 15 and so on, and byte 37 is 260, stored as 4.
    // Different seeds give different pictures.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + seed);
    GLuint texture = 0;
    GlContext::GenTextures(1, &texture);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    // GL's default minifying filter reads mipmaps. Only level 0 is uploaded here, so without this
    // the texture would be incomplete.
    GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    GlContext::TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return texture;
}

}  // namespace

// Returns 1 when there is no context or the first program fails to build. The 1.05 goal is only
// printed and doesn't change the exit code.
int main()
{
    // Mesa's rasteriser threads compete with whatever else the machine runs
    // and make the two figures wander; on the calling thread they compare.
    setenv("LP_NUM_THREADS", "0", 0);
    RenderPbufferContext context(kWidth, kHeight);
    if (!context.IsCurrent()) {
        std::printf("render_wrapper_bench: no GLES 3 context\n");
        return 1;
    }
    GlContext::InitGlContext();
    // Must precede MakeDraw, which names its shader files without a folder.
    GlShaderProgram::GetInstance().SetShaderPath(RENDERER_SHADERS);

    const GLuint picture = MakeTexture(1024, 1);
    const Draw fullScreen = MakeDraw("texture_bgra.frag", picture, false, false);
    if (!fullScreen.program) {
        std::printf("render_wrapper_bench: program did not build\n");
        return 1;
    }
    // Frames alternate so that both see the same machine (shared with other
    // work); the median frame of each stands for it.
    constexpr int kFrames = 300;
    std::vector<double> wrappedMs, rawMs;
    for (int i = 0; i < kFrames; ++i) {
        wrappedMs.push_back(FrameMs([&] { DrawWrapped(fullScreen, 0, kWidth); }));
        rawMs.push_back(FrameMs([&] { DrawRaw(fullScreen, 0, kWidth); }));
    }
    const double wrapped = Median(wrappedMs), raw = Median(rawMs);
    std::printf("textured full-screen draw %dx%d through the wrapper: %.3f ms/frame\n", kWidth, kHeight, wrapped);
    std::printf("textured full-screen draw %dx%d with raw GL calls:   %.3f ms/frame\n", kWidth, kHeight, raw);
    std::printf("ratio wrapper / raw GL: %.3f (goal <= 1.05)\n", wrapped / raw);

    // A surround scene: four camera panels with one program, a car drawn
    // with depth, and three blended overlays with a second program.
    const GLuint cameras[4] = {MakeTexture(256, 2), MakeTexture(256, 3), MakeTexture(256, 4), MakeTexture(256, 5)};
    const Draw overlay = MakeDraw("texture_rgba.frag", picture, false, true);
    // Each entry pairs a draw with its slot, one of eight strips 240 pixels wide; slot 5, the
    // first overlay, starts at x = 1200.
    std::vector<std::pair<Draw, int>> scene;
    for (int i = 0; i < 4; ++i) scene.push_back({Draw{fullScreen.program, cameras[i], false, false, fullScreen.mvp, fullScreen.colour, fullScreen.sampler}, i});
    scene.push_back({Draw{fullScreen.program, picture, true, false, fullScreen.mvp, fullScreen.colour, fullScreen.sampler}, 4});
    for (int i = 0; i < 3; ++i) scene.push_back({overlay, 5 + i});
    auto frame = [&](void (*draw)(const Draw&, int, int)) {
        for (const auto& [d, slot] : scene) draw(d, slot * (kWidth / 8), kWidth / 8);
    };
    frame(DrawWrapped);  // the first frame sets what later frames repeat
    glcount::Reset();
    // DrawRaw issues 19 GL calls per draw, so this frame of eight draws issues 152.
    frame(DrawRaw);
    const int rawCalls = glcount::Total();
    // Left uncounted, so that the counted frame follows another wrapped frame and shows the steady
    // cost.
    frame(DrawWrapped);
    glcount::Reset();
    frame(DrawWrapped);
    const int wrappedCalls = glcount::Total();
    std::printf("typical scene (%zu draws): %d GL calls per frame raw, %d through the wrapper, %d saved (%.0f%%)\n",
                scene.size(), rawCalls, wrappedCalls, rawCalls - wrappedCalls,
                100.0 * (rawCalls - wrappedCalls) / rawCalls);
    return 0;
}
