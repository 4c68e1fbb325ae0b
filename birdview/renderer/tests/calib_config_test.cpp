// The calibration configuration: its pixel and coordinate conversions, the
// corrected views' centres, the main cameras' average, and calibration
// files that try to run code or hold absurd tables.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "AdjustUtilities.h"
#include "ConfigInstance.h"
#include "renderer_test_support.h"

namespace {

const std::string kFixtures = CALIBRATION_FIXTURES;

// One camera of the fixture's lens (1280 x 720, centre in the middle)
// looking ahead and down, in a 2560 x 1440 tiled picture at (0.5, 0.5).
std::string OneCamera(const std::string& extra = "")
{
    // extra goes inside the CalibInfos table after the camera list, so it must consist of table
    // fields.
    return "CalibInfos = { ImageSize = { 2560, 1440 }, BlankArea = { 2000, 4800 },\n"
           "  CameraOffsets = { { 0.5, 0.5 } },\n"
           "  Cameras = { { Internal = { Lens = 'WideLens', Sensor = 'HD720', PixelSize = { 1280, 720 },\n"
           "    Scale = 1, Center = { 640, 360 } },\n"
           "    External = { CameraPos = { 2000, 800, 0 }, LookatPos = { 3000, 0, 0 }, CameraUp = { 0, 1, 0 } } } },\n" +
           extra + "}\n";
}

class CalibConversions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(AdjustUtilities::Initialize((kFixtures + "/lenses.lua").c_str(), (kFixtures + "/sensors.lua").c_str()), 0);
        // GetInstance hands out one shared object, so settings made by an earlier test would still
        // apply. The loop clears the longitude flag and the correction of each camera id.
        m_config = ConfigInstance::GetInstance();
        for (int camera = 0; camera < ConfigInstance::kMaxCameras; ++camera) {
            m_config->SetSideLongtitude(camera, false);
            m_config->SetSideRemapped(camera, Vector3f(), Vector2f());
        }
    }
    // Update takes a path, so the text goes through a file, which is overwritten on each call. No
    // result is checked here; tests judge a load by the values it leaves behind.
    void Load(const std::string& text)
    {
        WriteText(m_dir.File("calib.lua"), text);
        m_config->Update(m_dir.File("calib.lua").c_str());
    }
    TempDir m_dir;
    ConfigInstance* m_config = nullptr;
};

}  // namespace

TEST_F(CalibConversions, pixels_coordinates_and_texture_coordinates)
{
    Load(OneCamera());
    // Coordinates refer to pixel centres: (0 + 0.5) / 1280 = 0.000390625 and (0 + 0.5) / 720 =
    // 0.000694444.
    const Vector2f coord = m_config->CameraPixelToCameraCoord(Vector2f(0, 0), 0);
    EXPECT_NEAR(coord.x, 0.000390625, 1e-9);
    EXPECT_NEAR(coord.y, 0.000694444, 1e-9);
    // The way back gives a whole pixel: 0.5 * 1280 = 640, not the 639.5 that undoing the
    // half-pixel shift would give.
    const Vector2f pixel = m_config->CameraCoordToCameraPixel(Vector2f(0.5f, 0.5f), 0);
    EXPECT_EQ(pixel.x, 640);
    EXPECT_EQ(pixel.y, 360);
    // the tile at (0.5, 0.5) of 2560 x 1440 starts at (1280, 720)
    const Vector2f tiled = m_config->CameraPixelToPixel(Vector2f(10, 20), 0);
    EXPECT_EQ(tiled.x, 1290);
    EXPECT_EQ(tiled.y, 740);
    // Adds the tile's start and the half pixel, then divides by the full picture: (1280 + 10 +
    // 0.5) / 2560 across and (720 + 20 + 0.5) / 1440 down.
    const Vector2f tex = m_config->CameraPixelToTexcoord(Vector2f(10, 20), 0);
    EXPECT_NEAR(tex.x, 1290.5 / 2560, 1e-6);
    EXPECT_NEAR(tex.y, 740.5 / 1440, 1e-6);
    // ground point to pixel and back
    bool ok = false;
    const Vector2f seen = m_config->WorldToCameraPixel(Vector3f(3500, 0, 400), 0, &ok);
    ASSERT_TRUE(ok);
    const Vector3f back = m_config->CameraPixelToWorld(seen, 0, 0);
    EXPECT_NEAR(back.x, 3500, 2);
    EXPECT_NEAR(back.z, 400, 2);
    // The dome is a sphere around the camera, so the point must lie 100 from the camera's position
    // (2000, 800, 0), whichever pixel is used.
    const Vector3f dome = m_config->CameraPixelToDome(seen, 100, 0);
    EXPECT_NEAR((dome - Vector3f(2000, 800, 0)).Length(), 100, 1e-3);
    // a camera without a correction maps pixels to themselves both ways
    const Vector2f mapped = m_config->CameraPixelToMappedPixel(Vector2f(100, 200), 0, &ok);
    EXPECT_EQ(mapped.x, 100);
    EXPECT_EQ(mapped.y, 200);
    const Vector2f unmapped = m_config->MappedPixelToCameraPixel(Vector2f(100, 200), 0, &ok);
    EXPECT_EQ(unmapped.x, 100);
    EXPECT_EQ(unmapped.y, 200);
}

TEST_F(CalibConversions, a_correction_bias_moves_the_corrected_centre)
{
    // A small bias is a fraction of the full picture's width, 0.25 * 2560 = 640, while 40 is taken
    // as pixels directly.
    const struct {
        float bias;
        float shift;
    } cases[] = {{0.25f, 640}, {40, 40}, {0, 0}};
    Load(OneCamera());
    bool ok = false;
    // Finds the pixel the corrected view should be centred on, by projecting a point 1000 units
    // from the camera along the view direction. It is taken before any correction is set, as the
    // reference for all three cases.
    const Vector2f aim = m_config->WorldToCameraPixel(Vector3f(2000, 800, 0) + Vector3f(1, -0.5f, 0.3f).Normalized() * 1000, 0, &ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bias);
        // The correction is set first and the file loaded again after it, so the centre is worked
        // out with the new values.
        m_config->SetSideRemapped(0, Vector3f(1, -0.5f, 0.3f), Vector2f(c.bias, 0));
        Load(OneCamera());
        const Vector2f centre = m_config->GetRemappedCenter(0);
        EXPECT_NEAR(centre.x, aim.x + c.shift, 1e-3);
        EXPECT_NEAR(centre.y, aim.y, 1e-3);
    }
    // cleared again: no correction, pixels unchanged
    m_config->SetSideRemapped(0, Vector3f(), Vector2f());
    Load(OneCamera());
    EXPECT_EQ(m_config->GetRemappedCenter(0).Length(), 0);
}

TEST_F(CalibConversions, the_main_cameras_average_needs_a_main_camera)
{
    Load("CalibInfos = { Cameras = { { External = { CameraPos = { 0, 0, 0 } } },"
         " { External = { CameraPos = { 2, 4, 6 } } } } }");
    bool ok = false;
    // Camera id -1 asks for the average over the main cameras, here (0 + 2) / 2 = 1, (0 + 4) / 2 =
    // 2 and (0 + 6) / 2 = 3.
    Vector3f average = m_config->GetCameraPos(-1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(average.x, 1);
    EXPECT_EQ(average.y, 2);
    EXPECT_EQ(average.z, 3);
    Load("CalibInfos = { }");
    average = m_config->GetCameraPos(-1, &ok);
    EXPECT_FALSE(ok);
    // With no main camera the sum must not be divided by zero: ok turns false, but the returned
    // position is still a finite number.
    EXPECT_TRUE(std::isfinite(average.x));
    // Ids run from 0 to 31, so 32 is the first one out of range.
    m_config->GetCameraPos(32, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(CalibConversions, zero_sizes_are_not_scaled_from)
{
    // Changing a size rescales the centre by new size over old. An old size of zero would make
    // that a division by zero, which the isfinite checks would show.
    Load("CalibInfos = { ImageSize = { 0, 0 }, Cameras = { { Internal = { Center = { 320, 180 } } } } }");
    EXPECT_TRUE(m_config->UpdateCameraSize(0, 1280, 720));
    EXPECT_TRUE(std::isfinite(m_config->GetCameraCenter(0).x));
    // The result says whether the size changed, so the same size a second time gives false. A size
    // with a zero side is refused with false as well.
    EXPECT_FALSE(m_config->UpdateCameraSize(0, 1280, 720));
    EXPECT_FALSE(m_config->UpdateFullImageSize(0, 720));
    EXPECT_TRUE(m_config->UpdateFullImageSize(2560, 1440));
    EXPECT_TRUE(std::isfinite(m_config->GetCameraCenter(0).x));
}

// Each hostile file tries one thing; BlankArea's width says whether it got
// through (1110) or not (2220).
TEST_F(CalibConversions, a_calibration_file_runs_no_code_and_stops_at_absurd_tables)
{
    // A path that does not exist yet. Several attempts name it, and it must still be missing after
    // each one.
    const std::string marker = m_dir.File("written");
    const char* attempts[] = {
        "os.time()",
        "io.open([[MARKER]], 'w')",
        "load('return 1')()",
        "dofile([[MARKER]])",
        "require('io')",
        "loadfile([[MARKER]])",
    };
    for (const char* attempt : attempts) {
        std::string code = attempt;
        if (code.find("MARKER") != std::string::npos) code.replace(code.find("MARKER"), 6, marker);
        SCOPED_TRACE(code);
        // pcall turns an error into ok = false, so the file itself still loads and reports through
        // BlankArea. Reading 2220 therefore shows both that the call failed and that the rest of
        // the file was used.
        Load("local ok = pcall(function() return " + code + " end)\n"
             "CalibInfos = { BlankArea = { ok and 1110 or 2220, 4800 } }");
        EXPECT_EQ(m_config->GetCalibRectSize().x, 2220);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    // a file that never ends is stopped
    Load("CalibInfos = { BlankArea = { 1110, 4800 } } while true do end");
    // sub cameras past the 32 ids, a huge key, a sparse camera table
    Load("CalibInfos = { BlankArea = { 2220, 4800 }, Cameras = { [2] = { External = { CameraPos = { 1, 2, 3 } } } },\n"
         "  SubCameras = { [3] = { External = { CameraPos = { 7, 8, 9 } } }, [40] = { }, [2000000000] = { } } }");
    // The value comes from the second file, so it also shows that the endless one was stopped and
    // that loading still works afterwards.
    EXPECT_EQ(m_config->GetCalibRectSize().x, 2220);
    // Lua counts from 1 and camera ids from 0, so Cameras[2] is id 1 and SubCameras[3] is id 2.
    // The missing Cameras[1] does not end the reading, and the keys 40 and 2000000000 lie past the
    // last id.
    EXPECT_EQ(m_config->GetCameraPos(1).z, 3);
    EXPECT_EQ(m_config->GetCameraPos(2).z, 9);
    EXPECT_TRUE(m_config->IsMainCamera(1));
    EXPECT_FALSE(m_config->IsMainCamera(2));
}
