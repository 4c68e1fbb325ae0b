// The scripts' camera queries: the lens centre in picture coordinates, the
// ground point on the optical axis, and no value for camera numbers
// outside 1..4.
#include <gtest/gtest.h>

#include <cmath>

#include "AdjustUtilities.h"
#include "ConfigInstance.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// The frame, its Lua state and the calibration are singletons that outlive a test, so SetUp loads
// the calibration again for each one; the temporary directory is new each time.
class CameraScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        const std::string fixtures = CALIBRATION_FIXTURES;
        ASSERT_EQ(AdjustUtilities::Initialize((fixtures + "/lenses.lua").c_str(), (fixtures + "/sensors.lua").c_str()), 0);
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        // Camera 1 looks forward and down onto (3400, 0, 0) with its lens
        // centre in the middle of a 1280 x 720 picture.
        WriteText(m_dir.File("calib.lua"),
                  "CalibInfos = { BlankArea = { 2000, 4800 }, Cameras = {\n"
                  "{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = 1000,\n"
                  "  DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
                  "  External = { CameraPos = { 2400, 800, 0 }, LookatPos = { 3400, 0, 0 }, CameraUp = { 0, 1, 0 } } } } }\n");
        ConfigInstance::GetInstance()->Update(m_dir.File("calib.lua").c_str());
    }
    // ASSERT_TRUE returns from this helper only: a script error is recorded, but the calling test
    // goes on.
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // NAN is the fallback. It is neither equal nor near to anything, so a global without a number
    // fails its comparison.
    double Number(const char* global) { return m_lua->GetNumber(global, 0, NAN); }

    TempDir m_dir;
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

}  // namespace

TEST_F(CameraScript, queries_answer_from_the_calibration)
{
    Run("module = Camera_CreateModule(1, 2, 3)\n"
        "cu, cv = Camera_GetCameraCenter(1)\n"
        "wx, wy, wz = Camera_PixelToWorld(0.5, 0.5, 1)\n"
        "angle = Camera_GetPixelAngle(1, 0.5, 0.5)\n"
        "off = Camera_GetPixelAngle(1, 0.9, 0.5)\n");
    // 640 / 1280 and 360 / 720 both give 0.5.
    EXPECT_DOUBLE_EQ(Number("cu"), 0.5);
    EXPECT_DOUBLE_EQ(Number("cv"), 0.5);
    // The axis from (2400, 800, 0) towards (3400, 0, 0) meets the ground, y = 0, at the look-at
    // point itself.
    EXPECT_NEAR(Number("wx"), 3400, 1);
    EXPECT_NEAR(Number("wy"), 0, 1e-3);
    EXPECT_NEAR(Number("wz"), 0, 10);
    EXPECT_NEAR(Number("angle"), 0, 0.5);
    // In degrees, of camera id 0 at the pixel of (0.9, 0.5).
    const ConfigInstance* config = ConfigInstance::GetInstance();
    const float radians = config->CameraPixelToAngle(config->CameraCoordToCameraPixel(Vector2f(0.9f, 0.5f), 0), 0);
    // With an angle near 0 the next comparison would also accept a function that answers 0.
    ASSERT_GT(std::fabs(radians), 0.1f);
    // 57.295776 is 180 / pi: 0.1 radians are 5.73 degrees.
    EXPECT_NEAR(Number("off"), radians * 57.295776, 1e-3);
}

TEST_F(CameraScript, camera_numbers_outside_one_to_four_give_no_value)
{
    // select('#', ...) counts the returned values, so even a returned nil would count as 1.
    for (const char* camera : {"0", "5", "-1", "nil", "'x'", "0.5"}) {
        const std::string c = camera;
        Run("n1 = select('#', Camera_PixelToWorld(0.5, 0.5, " + c + "))\n"
            "n2 = select('#', Camera_GetPixelAngle(" + c + ", 0.5, 0.5))\n"
            "n3 = select('#', Camera_GetCameraCenter(" + c + "))\n");
        // Counts are not negative, so the sum is 0 only if all three are.
        EXPECT_EQ(Number("n1") + Number("n2") + Number("n3"), 0) << "camera " << c;
    }
    // The calibration lists one camera, yet number 4 is in range and gives its two values.
    Run("n = select('#', Camera_GetCameraCenter(4))");
    EXPECT_EQ(Number("n"), 2);
}
