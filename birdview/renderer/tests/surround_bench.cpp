// The surround view on llvmpipe at 1920x720: the frame time of the
// four-camera bowl against one full-screen camera picture (the reference),
// the bowl's build time, and the corrected-view grid read from its cache
// against computing it anew.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <lua.hpp>

#include "AdjustUtilities.h"
#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MeshWork.h"
#include "RenderFrame.h"
#include "VideoTexture.h"
#include "platform/render_pbuffer_context.h"
#include "ui/GraphicBuffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 720;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Returns the calibration as Lua text. The four cameras share one lens and sensor and face +x, +z,
// -x and -z in turn. Their 1280 x 720 pictures lie two by two in a 2560 x 1440 image, so the
// offset 0.5 stands for 1280 columns or 720 rows.
std::string Calibration()
{
    // Both arguments are pasted into the text unchanged, so they must be complete Lua tables with
    // their braces.
    auto camera = [](const char* pos, const char* look) {
        return std::string("{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = 1000, "
                           "DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
                           "  External = { CameraPos = ") + pos + ", LookatPos = " + look + ", CameraUp = { 0, 1, 0 } } },\n";
    };
    return "CalibInfos = { ImageSize = { 2560, 1440 }, BlankArea = { 2000, 4800 },\n"
           "  CameraOffsets = { { 0, 0 }, { 0.5, 0 }, { 0, 0.5 }, { 0.5, 0.5 } }, Cameras = {\n" +
           camera("{ 2400, 800, 0 }", "{ 3400, 0, 0 }") + camera("{ 0, 1000, 1000 }", "{ 0, 0, 1800 }") +
           camera("{ -2400, 800, 0 }", "{ -3400, 0, 0 }") + camera("{ 0, 1000, -1000 }", "{ 0, 0, -1800 }") + "} }\n";
}

// Draws once before the clock starts, so that work done only on the first draw stays out of the
// average. The result is the total time divided by frames, which must not be zero.
template <typename Draw>
double FrameMs(Draw draw, int frames)
{
    draw();
    GlContext::Finish();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        draw();
        // GL may queue commands and return at once. Waiting here makes each round include the
        // rendering itself and not just the submission of the calls.
        GlContext::Finish();
    }
    return Ms(start) / frames;
}

}  // namespace

int main()
{
    RenderPbufferContext context(kWidth, kHeight);
    if (!context.IsCurrent()) {
        std::printf("surround_bench: no GLES 3 context\n");
        return 1;
    }
    GlContext::InitGlContext();
    const std::string fixtures = CALIBRATION_FIXTURES;
    AdjustUtilities::Initialize((fixtures + "/lenses.lua").c_str(), (fixtures + "/sensors.lua").c_str());
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "surround_bench";
    std::filesystem::create_directories(dir);
    { std::ofstream((dir / "calib.lua").string()) << Calibration(); }
    // The same direction as in the CameraCorrect table set further down, so the single-camera view
    // and the timed grid use one setting.
    ConfigInstance::GetInstance()->SetSideRemapped(0, Vector3f(1, -0.3f, 0), Vector2f());
    // Reads the file by its path. The temporary stream above is destroyed at the end of its
    // statement, which flushes and closes the file before this call.
    ConfigInstance::GetInstance()->Update((dir / "calib.lua").c_str());

    android::sp<android::GraphicBuffer> picture =
        new android::GraphicBuffer(2560, 1440, HAL_PIXEL_FORMAT_YV12, 1, android::GraphicBuffer::USAGE_SW_WRITE_OFTEN);
    void* memory = nullptr;
    picture->lock(android::GraphicBuffer::USAGE_SW_WRITE_OFTEN, &memory);
    // YV12 takes 12 bits per pixel, so the picture has 2560 * 1440 * 3 / 2 = 5,529,600 bytes. The
    // pattern wraps at 256 and gives the textures varying content without an image file.
    for (size_t i = 0; i < size_t(2560) * 1440 * 3 / 2; ++i) static_cast<uint8_t*>(memory)[i] = uint8_t(i * 7);
    picture->unlock();
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    video->SetPixelFormat(HAL_PIXEL_FORMAT_YV12);
    video->UpdateTexture(255, static_cast<const uint8_t*>(memory), 2560, 1440);
    video->UpdateVideoIndex(picture, VideoTexture420SPAndroidExt::IndexOf(0, 0));

    MeshWork work(RENDERER_SHADERS);
    BowlParams p;
    p.groundLength = p.groundWidth = 6000;
    p.blendAngle = 20;
    p.singleAngle = 2;
    p.frontAngle = p.rearAngle = 100;
    p.divideLevel = 16;
    p.lengthSmooth = 0.3f;
    p.heightSmooth = 0.5f;
    MeshBuild build;
    Clock::time_point start = Clock::now();
    const int builds = 5;
    for (int i = 0; i < builds; ++i) {
        // A fresh build each round, so that no round works on the data of the one before. The last
        // one stays and is the mesh that is drawn and counted below.
        build = MeshBuild{};
        BuildCircle(p, build);
    }
    const double buildMs = Ms(start) / builds;
    lua_State* L = RenderFrame::GetLuaContext()->GetState();
    MeshInst* mesh = MeshWork::PushMesh(L, build);

    Matrix4x4 mvp;
    // The view spans 12000 units each way, twice the ground size of 6000. The turn by 90 degrees
    // about x exchanges the height axis with the depth axis, so the ground plane faces the viewer.
    mvp.Ortho(-6000, 6000, -6000, 6000, -20000, 20000);
    mvp.Rotate(90, Vector3f(1, 0, 0));
    GlContext::Viewport(0, 0, kWidth, kHeight);
    const int frames = 30;
    const double bowl = FrameMs([&] { work.RenderMesh(*mesh, mvp); }, frames);
    const double single = FrameMs([&] { work.RenderSideView(0, Matrix4x4()); }, frames);
    std::printf("surround bowl %dx%d (%u vertices): %.2f ms/frame\n", kWidth, kHeight, build.VertexCount(), bowl);
    std::printf("one camera picture %dx%d (reference): %.2f ms/frame\n", kWidth, kHeight, single);
    // A bowl frame of 12 ms against 4 ms for the single picture would print 3.00. The ratio
    // depends less on the machine's speed than the two times do.
    std::printf("ratio bowl / one picture: %.2f\n", bowl / single);
    std::printf("bowl build (four cameras, %u vertices): %.2f ms\n", build.VertexCount(), buildMs);

    LuaContext lua(L);
    // The long brackets take the path literally, so a backslash or a quote in it needs no
    // escaping.
    lua.DoString(("CameraCorrect = { PrebuildPath = [[" + dir.string() + "]], { Direction = { 1, -0.3, 0 } } }").c_str());
    // This must be the file that UpdateMappedSide writes for the first camera. With another name
    // the removal below would do nothing, and the later rounds would time cache hits as rebuilds.
    const std::string cache = (dir / "MappedCamera1.bin").string();
    double rebuild = 0, hit = 0;
    const int rounds = 3;
    for (int i = 0; i < rounds; ++i) {
        // Removing a file that does not exist is no error, so the first round needs no special
        // case. The first update then has to compute the grid, and the second finds the file just
        // written.
        std::filesystem::remove(cache);
        start = Clock::now();
        work.UpdateMappedSide(lua);
        rebuild += Ms(start) / rounds;
        start = Clock::now();
        work.UpdateMappedSide(lua);
        hit += Ms(start) / rounds;
    }
    std::printf("corrected-view grid rebuilt: %.2f ms, read from its cache: %.2f ms\n", rebuild, hit);
    std::printf("ratio cache hit / rebuild: %.3f\n", hit / rebuild);
    // Drops the setting before its directory is deleted, so the Lua state does not keep a path to
    // a folder that is gone.
    lua.DoString("CameraCorrect = nil");
    std::filesystem::remove_all(dir);
    return 0;
}
