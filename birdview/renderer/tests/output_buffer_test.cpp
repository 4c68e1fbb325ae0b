// Named outputs on a headless context: YUV copies of the scene locked by a
// client, their rate, the limits a client is held to, and the ring buffer.
#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <cmath>

#include "BirdviewModule.h"
#include "FileBytes.h"
#include "FrameSource.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "OutputBuffer.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

using namespace android;

// The sanitizer runtimes look these hooks up by their unmangled names, hence extern "C". Each
// returns suppression lines that drop reports involving Mesa's software rasterizer, so a finding
// inside the driver does not fail the tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\n"; }
extern "C" const char* __tsan_default_suppressions() { return "race:swrast_dri.so\n"; }

namespace {

const std::string kScene = std::string(BIRDVIEW_DEMO_DIR) + "/cameras.lua";
// The composite's scene clears to this colour.
constexpr float kClear[3] = {0.8f, 0.4f, 0.2f};

// Stands in for drawing: it clears whatever framebuffer is bound to the three colour arguments, so
// each pixel of an output has a value that can be computed beforehand. It returns 0 because it
// pushes no results for Lua.
int TestClear(lua_State* state)
{
    LuaContext lua(state);
    GlContext::ClearColor(float(lua.GetStackNumber(1)), float(lua.GetStackNumber(2)), float(lua.GetStackNumber(3)), 1);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    return 0;
}
// What the scene's Mesh_RenderSide was given.
int gSideCamera = 0;
bool gSideMatrix = false;
// Records its arguments in the two globals above for the test to check after a pass. The second
// argument counts only if MathWork::GetMatrix accepts it.
int TestSide(lua_State* state)
{
    gSideCamera = int(lua_tointeger(state, 1));
    gSideMatrix = MathWork::GetMatrix(state, 2) != nullptr;
    return 0;
}
// The initialiser of this constant does the registration, so both functions are known to the host
// before a fixture creates a module.
const int kClearIndex = RenderFrame::RegistModule([](LuaContext* c) {
    c->RegisterFunction("Test_Clear", TestClear);
    c->RegisterFunction("Test_Side", TestSide);
});

// Time advances only through SleepMs, by exactly the amount asked for, so passes neither wait in
// real time nor depend on the machine's speed.
struct StillClock : RenderClock {
    uint32_t NowMs() override { return now; }
    void SleepMs(unsigned ms) override { now += ms; }
    uint32_t now = 100000;
};

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so the directory is made once and shared by all tests of this fixture.
        static TempDir dir;
        setenv("HEADUNIT_LOG", dir.File("outputs.log").c_str(), 1);
        const std::string scene = dir.File("scene.lua");
        std::string text;
        ASSERT_TRUE(ReadWholeFile(kScene.c_str(), text));
        // Lua keeps the last definition of a name, so the appended functions replace any the demo
        // scene defines. The composite and the side view clear to different colours, which lets a
        // locked frame show which of them drew it.
        WriteText(scene, text + "\nfunction SceneStudio.RenderSimpleScene(n) Test_Clear(0.8, 0.4, 0.2) end\n" +
                             "function Mesh_RenderSide(c, m, b) Test_Side(c, m) Test_Clear(0.2, 0.8, 0.4) end\n");
        module = new BirdviewModule(4);
        module->SetClock(&clock);
        module->initialize(scene.c_str());
        camera = module->getCameraSurface(0, 64, 32);
        ASSERT_TRUE(module->threadLoop());  // initialises
        outputs = InitializeOutputBuffer(module);
    }
    void TearDown() override
    {
        // The output interface goes first, while the module it was created from still exists. The
        // tests drive the loop by hand, so stopThread is followed by one more pass on this thread
        // before the surface and the module are dropped.
        ReleaseOutputBufferInterface();
        module->stopThread();
        module->threadLoop();
        module->releaseCameraSurface();
        module.clear();
    }
    // One camera frame and one turn of the loop. The rising counter gives each frame a new number.
    // A failed ASSERT here leaves only this helper, not the calling test.
    void Pass()
    {
        ASSERT_TRUE(WriteSyntheticFrame(camera.get(), 0, counter++));
        ASSERT_TRUE(module->threadLoop());
    }

    // Declared before the module, which is given its address, so it is destroyed later.
    StillClock clock;
    sp<BirdviewModule> module;
    sp<Surface> camera;
    OutputBufferInterface* outputs = nullptr;
    uint32_t counter = 0;
};

TEST_F(OutputTest, LockedNv21FrameHoldsTheSceneInFullRangeYuv)
{
    const int W = 768, H = 1280;
    outputs->SetupOutputBuffer("AVM_LIVE", -1, W, H, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->ActivateOutput("AVM_LIVE", 1);
    EXPECT_EQ(nullptr, outputs->LockOutputBuffer("AVM_LIVE"));  // nothing rendered yet
    Pass();
    const unsigned char* frame = outputs->LockOutputBuffer("AVM_LIVE");
    ASSERT_NE(nullptr, frame);
    // The clear colour becomes the bytes 204, 102, 51, which give Y about 126.7, V about 183.1 and
    // U about 85.3.
    double r = std::round(kClear[0] * 255), g = std::round(kClear[1] * 255), b = std::round(kClear[2] * 255);
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double v = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    const double u = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
    int badLuma = 0, badChroma = 0;
    for (int i = 0; i < W * H; ++i) badLuma += std::fabs(frame[i] - y) > 2;
    // The chroma plane follows the W * H luma bytes and holds one V, U pair for each 2x2 block, V
    // first. Both loops allow a difference of 2 and count misses, so a bad frame gives one failure
    // instead of thousands.
    for (int i = 0; i < W * H / 4; ++i)
        badChroma += std::fabs(frame[W * H + 2 * i] - v) > 2 || std::fabs(frame[W * H + 2 * i + 1] - u) > 2;
    EXPECT_EQ(0, badLuma) << "luma " << int(frame[0]) << " want " << y;
    EXPECT_EQ(0, badChroma) << "V " << int(frame[W * H]) << " U " << int(frame[W * H + 1]);
    // The loops above index rows without padding, which is right only while the stride equals the
    // width.
    EXPECT_EQ(W, outputs->GetLockedStride("AVM_LIVE"));
    outputs->UnlockOutputBuffer("AVM_LIVE");
    EXPECT_EQ(0, outputs->GetLockedStride("AVM_LIVE"));  // nothing locked
}

TEST_F(OutputTest, CameraOutputDrawsTheSideViewThroughARegionMatrix)
{
    outputs->SetupOutputBuffer("CAM_LIVE", 2, 64, 32, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->ActivateOutput("CAM_LIVE", 1);
    Pass();
    // Camera index 2 reaches the script as 3, since Lua counts cameras from one.
    EXPECT_EQ(3, gSideCamera);
    EXPECT_TRUE(gSideMatrix);  // a matrix the mesh module takes, not light user data
    const unsigned char* frame = outputs->LockOutputBuffer("CAM_LIVE");
    ASSERT_NE(nullptr, frame);
    // The side view's colour as bytes is 51, 204, 102, so Y is about 146.6. The composite's 126.7
    // lies far outside the tolerance of 2.
    const double y = 0.299 * 51 + 0.587 * 204 + 0.114 * 102;
    EXPECT_NEAR(y, frame[0], 2);
    outputs->UnlockOutputBuffer("CAM_LIVE");
}

TEST_F(OutputTest, IntervalThreeRendersEveryThirdPass)
{
    outputs->SetupOutputBuffer("AVM_LIVE", -1, 64, 32, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->ActivateOutput("AVM_LIVE", 3);
    std::vector<int> rendered;
    for (int pass = 1; pass <= 9; ++pass) {
        Pass();
        // A lock succeeds only if a frame is waiting. Unlocking at once uses that frame up, so the
        // next success means a newly rendered one.
        if (outputs->LockOutputBuffer("AVM_LIVE")) {
            rendered.push_back(pass);
            outputs->UnlockOutputBuffer("AVM_LIVE");
        }
    }
    EXPECT_EQ((std::vector<int>{3, 6, 9}), rendered);
    outputs->ActivateOutput("AVM_LIVE", 0);
    // Three passes, because the old interval of 3 would have produced a frame within them.
    Pass();
    Pass();
    Pass();
    EXPECT_EQ(nullptr, outputs->LockOutputBuffer("AVM_LIVE"));
}

TEST_F(OutputTest, ClientsAreHeldToTheOutputsLimits)
{
    // larger than the intermediate texture, unknown names: nothing happens
    outputs->SetupOutputBuffer("BIG", -1, 64, 2050, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->ActivateOutput("BIG", 1);
    outputs->SetupOutputBuffer("AVM_LIVE", -1, 64, 32, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->SetupOutputBuffer("AVM_LIVE", -1, 128, 64, HAL_PIXEL_FORMAT_YCrCb_420_SP);  // known: unchanged
    outputs->ActivateOutput("AVM_LIVE", 1);
    Pass();
    EXPECT_EQ(nullptr, outputs->LockOutputBuffer("BIG"));
    EXPECT_EQ(nullptr, outputs->LockOutputBuffer("NONE"));
    outputs->UnlockOutputBuffer("NONE");
    // one locked frame per output: a second lock is refused, an unlock
    // without a lock changes nothing, and frames keep coming
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Pass();
        ASSERT_NE(nullptr, outputs->LockOutputBuffer("AVM_LIVE"));
        Pass();  // a newer frame waits
        EXPECT_EQ(nullptr, outputs->LockOutputBuffer("AVM_LIVE"));
        outputs->UnlockOutputBuffer("AVM_LIVE");
        outputs->UnlockOutputBuffer("AVM_LIVE");
    }
    outputs->ReleaseOutputBuffer("AVM_LIVE");
    Pass();
    EXPECT_EQ(nullptr, outputs->LockOutputBuffer("AVM_LIVE"));
}

TEST(RingBuffer, FillsToOneShortOfItsCountAndDrainsInOrder)
{
    // With a count of 3 the ring holds two full elements.
    RingBuffer ring(4, 3);
    char* a = ring.GetEmpty(0);
    ring.PutFull(a);
    char* b = ring.GetEmpty(0);
    ring.PutFull(b);
    EXPECT_EQ(nullptr, ring.GetEmpty(0));  // full at count - 1
    EXPECT_EQ(2, ring.GetPendingCount());
    ring.PutEmpty(b);  // not the read element: ignored
    // GetFull leaves the element in place; only PutEmpty with that same element moves reading on
    // to b.
    EXPECT_EQ(a, ring.GetFull(0));
    ring.PutEmpty(a);
    EXPECT_EQ(b, ring.GetFull(0));
    ring.PutEmpty(nullptr);
    EXPECT_EQ(1, ring.GetPendingCount());
    ring.Clear();
    EXPECT_EQ(nullptr, ring.GetFull(0));
    // A count of 0 still gives a buffer size of 2 here.
    EXPECT_EQ(2, RingBuffer(1, 0).GetBufferSize());
}

}  // namespace
