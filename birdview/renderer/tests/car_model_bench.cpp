// The fixture car on llvmpipe: load times of its VMD, RVM and enciphered
// RVM files (GL upload included) against reading the same bytes (the
// reference), and the frame time of the car on a 1920x720 top view, lit
// and from its cached top-view picture, against one full-screen textured
// quad (the reference).

#include <chrono>
#include <cstdio>
#include <string>

#include <lua.hpp>

#include "EncryptedFileReader.h"
#include "FileBytes.h"
#include "GLUtil.h"
#include "GeometryWork.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "RvmModel.h"
#include "VmdModel.h"
#include "car_model_writer.h"
#include "platform/render_pbuffer_context.h"
#include "renderer_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
// Size of the pbuffer, the screen, the viewport and the scissor box alike, so the car and the
// reference quad are drawn over the same pixels.
constexpr int kWidth = 1920, kHeight = 720;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Mean time of one call. With 50 rounds the work runs 51 times and 50 are timed; rounds must be
// above 0, as it is the divisor.
template <typename Work>
double AverageMs(Work work, int rounds)
{
    // Untimed first call: whatever is set up once, such as a warm file cache or a cached picture,
    // stays out of the mean.
    work();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) work();
    return Ms(start) / rounds;
}

// Each round builds, loads and destroys its own model, so the destructor is timed too. A failed
// load is only printed, and its round still counts in the mean.
template <typename Model>
double LoadMs(const std::string& path, int rounds)
{
    return AverageMs(
        [&] {
            Model model;
            if (!model.Load(path.c_str())) std::printf("car_model_bench: %s did not load\n", path.c_str());
            // GL may queue the uploads; waiting for them keeps their cost inside the round that
            // caused it.
            GlContext::Finish();
        },
        rounds);
}

// The clear and the wait for GL are part of each frame, for the car and for the quad, so both
// sides of the ratio carry them.
template <typename Draw>
double FrameMs(Draw draw, int frames)
{
    return AverageMs(
        [&] {
            GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            draw();
            GlContext::Finish();
        },
        frames);
}

}  // namespace

int main()
{
    RenderPbufferContext context(kWidth, kHeight);
    if (!context.IsCurrent()) {
        std::printf("car_model_bench: no GLES 3 context\n");
        return 1;
    }
    GlContext::InitGlContext();
    TempDir dir;
    FixtureModel car = FixtureCar();
    car.textures[0].bytes = ReadBytes(FixturePath("palette.png"));
    const std::vector<uint8_t> rvm = WriteRvm(car);
    WriteBytes(dir.File("car.vmd"), WriteVmd(car));
    WriteBytes(dir.File("car.rvm"), rvm);
    WriteBytes(dir.File("secret.rvm"), EncipherDataFile(rvm));
    // The keys have to be in place before secret.rvm is loaded further down.
    if (!EncryptedFileReader::LoadDataFileKeys(FixturePath("test_data_keys.txt").c_str())) return 1;

    const int rounds = 50;
    const double read = AverageMs(
        [&] {
            std::string bytes;
            ReadWholeFile(dir.File("car.rvm").c_str(), bytes);
        },
        rounds);
    const double vmd = LoadMs<VmdModel>(dir.File("car.vmd"), rounds);
    const double plain = LoadMs<RvmModel>(dir.File("car.rvm"), rounds);
    const double secret = LoadMs<RvmModel>(dir.File("secret.rvm"), rounds);
    std::printf("fixture car: %zu triangles, RVM %zu bytes\n", car.triangles.size(), rvm.size());
    std::printf("read the RVM's bytes (reference): %.3f ms\n", read);
    std::printf("load VMD: %.3f ms, ratio %.1f\n", vmd, vmd / read);
    std::printf("load RVM: %.3f ms, ratio %.1f\n", plain, plain / read);
    // The last figure is the factor deciphering adds: 3 ms against 2 ms would print 1.50.
    std::printf("load enciphered RVM: %.3f ms, ratio %.1f (%.2f of the plain RVM)\n", secret, secret / read,
                secret / plain);

    RenderFrame* frame = RenderFrame::GetInstance();
    frame->SetScreenSize(kWidth, kHeight);
    lua_State* L = RenderFrame::GetLuaContext()->GetState();
    Matrix4x4 projection, view;
    // The half width is 3.2 * 1920 / 720 = 8.53, which gives 112.5 pixels a unit both ways. The
    // product starts with a float; kWidth / kHeight alone would be cut to 2.
    projection.Ortho(-3.2f * kWidth / kHeight, 3.2f * kWidth / kHeight, -3.2f, 3.2f, 1, 40);
    // The view runs straight down the y axis, so up has to be another axis, here +x.
    view.LookAt(Vector3f(0, 20, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0));
    *MathWork::PushMatrix(L) = projection;
    // PushMatrix left the new user data on the stack; storing it as a global pops it.
    lua_setglobal(L, "projection");
    *MathWork::PushMatrix(L) = view;
    lua_setglobal(L, "view");
    const std::string setup = "car = Model_LoadModel('" + dir.File("car.rvm") + "')\n"
                              "Model_SetShader(car, Model_LoadShader('" + ShaderFixtureDir() + "'))\n"
                              "Model_SetLightParam(car, { LightPos = { 0.4, 0.6, 1.5 } })\n"
                              "geometry = Geometry_CreateGeometryModule('" + ShaderFixtureDir() + "')\n";
    if (!frame->LoadScriptString(setup.c_str())) return 1;
    GlContext::Viewport(0, 0, kWidth, kHeight);
    GlContext::Scissor(0, 0, kWidth, kHeight);
    GlContext::DepthFunc(GL_LEQUAL);

    const int frames = 40;
    // The script text is run anew for every frame, so its cost is part of both car times; the quad
    // below is called directly from C++.
    const double lit = FrameMs(
        [&] { frame->LoadScriptString("Model_RenderModel(car, projection, view, {}, { WheelAngle = 20 })"); }, frames);
    // The untimed first call draws the cached picture, and the 40 timed frames reuse it.
    const double cached = FrameMs(
        [&] { frame->LoadScriptString("Model_RenderModel(car, projection, view, {}, { Prerender = true })"); }, frames);

    lua_getglobal(L, "geometry");
    // The user data holds a pointer to the object. The global still refers to it after the pop, so
    // the pointer stays good until the script clears it at the end.
    GeometryWork* geometry = *static_cast<GeometryWork**>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    const GLuint texture = GLUtil::LoadTextureFromFile(FixturePath("palette.png").c_str()).texture;
    // Corners in strip order. Under a default matrix -1..1 in x and y spans the whole viewport.
    static const float kQuad[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
    static const float kTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    static const float kWhite[] = {1, 1, 1, 1};
    const double quad = FrameMs(
        [&] {
            geometry->RenderMemoryGeo(GL_TRIANGLE_STRIP, 4, Matrix4x4(), kQuad, kTexcoords, nullptr, kWhite, texture,
                                      nullptr);
        },
        frames);
    std::printf("full-screen textured quad %dx%d (reference): %.3f ms/frame\n", kWidth, kHeight, quad);
    std::printf("car on the top view, lit: %.3f ms/frame, ratio %.2f\n", lit, lit / quad);
    std::printf("car on the top view from its cached picture: %.3f ms/frame, ratio %.2f\n", cached, cached / quad);
    GlContext::DeleteTextures(1, &texture);
    // Dropping the globals and collecting here runs their finalizers while the context, a local of
    // main, still exists.
    frame->LoadScriptString("car = nil; geometry = nil; collectgarbage()");
    return 0;
}
