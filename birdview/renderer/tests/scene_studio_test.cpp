// The scene studio's calibration loading: the calibration file reaches the
// calibration configuration and comes back to the script as CalibInfo, the
// script's CameraCorrect table sets the camera corrections, and the banner
// follows its picture and its minute.
#include <gtest/gtest.h>

#include <cmath>

#include "ConfigInstance.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "SceneStudio.h"
#include "renderer_test_support.h"

namespace {

const std::string kCalibTree = std::string(CALIBRATION_FIXTURES) + "/calib_tree.lua";

// The frame and its Lua state are shared singletons that the fixture only points to. SetUp clears
// the two globals so that no test reads tables left by an earlier one.
class SceneCalib : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_lua->SetNil("CalibInfo", 0);
        m_lua->SetNil("CameraCorrect", 0);
    }
    // A number of the script's tables along the path of keys and indexes.
    double Number(std::initializer_list<const char*> keys, int index = 0)
    {
        LuaContext lua(m_lua->GetState());
        for (const char* key : keys) {
            if (!lua.BeginTable(key, 0, false)) return NAN;
        }
        return index > 0 ? lua.GetNumber(nullptr, index, NAN) : NAN;
    }
    // A missing table or field gives NAN, which equals nothing, so the check fails instead of
    // passing on a default such as 0.
    double Field(const char* table, const char* key)
    {
        LuaContext lua(m_lua->GetState());
        return lua.BeginTable(table, 0, false) ? lua.GetNumber(key, 0, NAN) : NAN;
    }
    // CalibInfo.Cameras[camera].part[element]
    double CameraValue(int camera, const char* part, int element)
    {
        // A null key steps in by index, counting from 1 as Lua does: element 1 is the
        // configuration's camera 0.
        LuaContext lua(m_lua->GetState());
        if (!lua.BeginTable("CalibInfo", 0) || !lua.BeginTable("Cameras", 0) || !lua.BeginTable(nullptr, camera) ||
            !lua.BeginTable(part, 0))
            return NAN;
        return lua.GetNumber(nullptr, element, NAN);
    }
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

}  // namespace

TEST_F(SceneCalib, the_calibration_file_comes_back_as_calib_info)
{
    // The script stores the result in a global because that is where the C++ side can read it
    // back.
    ASSERT_TRUE(m_frame->LoadScriptString(("Loaded = Scene_LoadCalib('" + kCalibTree + "')").c_str()));
    EXPECT_TRUE(m_lua->GetBoolean("Loaded", 0, false));
    // BlankArea {2000, 4800}: rounded to tens; 4800 is a length unit of 1.0
    EXPECT_EQ(Field("CalibInfo", "CalibRectWidth"), 2000);
    EXPECT_EQ(Field("CalibInfo", "CalibRectLength"), 4800);
    EXPECT_EQ(Field("CalibInfo", "CalibLengthUnit"), 1000);
    EXPECT_EQ(Field("CalibInfo", "CalibFrontPosition"), 2300);
    // The expected directions have unit length: (1000, -500) has the squared length 1250000, which
    // gives about (0.894, -0.447). Elements 4 and 32 must be present with zeros, as a missing
    // entry would read as NAN and fail.
    const struct {
        int element;
        const char* part;
        double x, y, z;
    } cameras[] = {
        {1, "Position", 2300, 800, 0},
        {1, "Direction", 1000 / std::sqrt(1250000.0), -500 / std::sqrt(1250000.0), 0},
        {1, "UpVector", 0.447, 0.894, 0},
        {2, "Position", 0, 950, 900},
        {5, "Position", 1000, 900, 950},  // a sub camera
        {4, "Position", 0, 0, 0},  // listed without a pose
        {32, "Position", 0, 0, 0},
    };
    for (const auto& c : cameras) {
        SCOPED_TRACE(std::to_string(c.element) + " " + c.part);
        EXPECT_NEAR(CameraValue(c.element, c.part, 1), c.x, 1e-4);
        EXPECT_NEAR(CameraValue(c.element, c.part, 2), c.y, 1e-4);
        EXPECT_NEAR(CameraValue(c.element, c.part, 3), c.z, 1e-4);
    }
    ConfigInstance* config = ConfigInstance::GetInstance();
    int width = 0, height = 0;
    config->GetFullImageSize(width, height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    // Counts from 0, so cameras 0 to 3 are elements 1 to 4 of the script's table, and camera 4 is
    // the sub camera at element 5.
    EXPECT_TRUE(config->IsMainCamera(3));
    EXPECT_FALSE(config->IsMainCamera(4));
    // the main cameras' average position
    EXPECT_NEAR(config->GetCameraPos(-1).x, (2300 + 0 - 2400 + 0) / 4.0, 1e-3);

    // without a path only the date is refreshed
    m_lua->SetNil("CalibInfo", 0);
    // CalibInfo was cleared just before, so finding it still nil afterwards shows that this call
    // doesn't rebuild it. Loaded is overwritten by the new result, so the earlier true can't stand
    // in for it.
    ASSERT_TRUE(m_frame->LoadScriptString("Loaded = Scene_LoadCalib()"));
    EXPECT_TRUE(m_lua->GetBoolean("Loaded", 0, false));
    EXPECT_EQ(m_lua->GetType("CalibInfo", 0), LUA_TNIL);
    EXPECT_EQ(m_lua->GetType("Scene_CurrentDate", 0), LUA_TSTRING);
}

TEST_F(SceneCalib, camera_correct_sets_and_clears_the_long_distortion_mode)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    // The nil holds the second place so that LongDisto lands at element 3. The table has to be set
    // before the load, which is when the corrections are taken over.
    ASSERT_TRUE(m_frame->LoadScriptString("CameraCorrect = { { Direction = { 1, 0, 0 } }, nil, { LongDisto = true } }"));
    ASSERT_TRUE(m_frame->LoadScriptString(("Scene_LoadCalib('" + kCalibTree + "')").c_str()));
    EXPECT_TRUE(config->IsSideLongtitude(2));  // element 3 is camera 2
    EXPECT_FALSE(config->IsSideLongtitude(0));
    // Changing the table alone isn't what is tested: the file is loaded again, and that load has
    // to drop the mode set before.
    ASSERT_TRUE(m_frame->LoadScriptString("CameraCorrect = {}"));
    ASSERT_TRUE(m_frame->LoadScriptString(("Scene_LoadCalib('" + kCalibTree + "')").c_str()));
    EXPECT_FALSE(config->IsSideLongtitude(2));
}

TEST(CalibConfig, sizes_and_length_units_follow_their_rules)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    // A size with a zero side is refused.
    EXPECT_FALSE(config->UpdateFullImageSize(0, 720));
    TempDir dir;
    // Sizes are stored to the nearest ten: 2347 becomes 2350 and 494 becomes 490. The five lengths
    // each give another unit: 0.1 for 494, 0.15 for 500, 1 for 4761, 2 for 7499 and 3 for 12500.
    const struct {
        double width, length;
        int storedWidth, storedLength;
        float unit;
    } cases[] = {
        {2347, 4761, 2350, 4760, 1.0f}, {100, 500, 100, 500, 0.15f}, {100, 494, 100, 490, 0.1f},
        {100, 12500, 100, 12500, 3.0f}, {100, 7499, 100, 7500, 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Each case overwrites the same file. std::to_string writes 2347 as 2347.000000, which Lua
        // reads as the same number.
        WriteText(dir.File("calib.lua"), "CalibInfos = { BlankArea = { " + std::to_string(c.width) + ", " +
                                             std::to_string(c.length) + " } }");
        config->Update(dir.File("calib.lua").c_str());
        EXPECT_EQ(config->GetCalibRectSize().x, c.storedWidth);
        EXPECT_EQ(config->GetCalibRectSize().y, c.storedLength);
        EXPECT_EQ(config->GetLengthScalar(), c.unit);
    }
}

TEST(SceneBanner, the_banner_follows_its_picture_and_shows_on_its_minute_only)
{
    ASSERT_TRUE(EnsureGlContext());
    RenderFrame* frame = RenderFrame::GetInstance();
    const SceneStudio* studio = SceneStudio::GetInstance();
    // walk the picture: a lit run starts with a transparent vertex, every
    // lit dot is white, the dot after a run repeats the last one transparent
    const float* p = studio->BannerPositions();
    const float* c = studio->BannerColours();
    // v is the next vertex expected, with three floats per vertex in p and four in c. A run of
    // three lit dots takes five vertices, one transparent at each end. The checks are ASSERTs
    // because one wrong vertex would shift all that follow.
    int v = 0;
    bool lit = false;
    for (int row = 0; row < SceneStudio::kBannerRows; ++row) {
        for (int dot = 0; dot < SceneStudio::kBannerWords * 32; ++dot) {
            // Dots are stored lowest bit first, 32 to a word: dot 37 is bit 5 of word 1.
            const bool on = (SceneStudio::kBannerPicture[row][dot / 32] >> (dot % 32)) & 1u;
            // Dot 0 lies at x = 0.0027 and x grows to the right; rows go down from 0.5, so row 10
            // is at y = 0.473.
            const float x = 0.0027f * (dot + 1), y = 0.5f - 0.0027f * row;
            if (on && !lit) {
                ASSERT_EQ(c[4 * v + 3], 0.0f) << v;
                ASSERT_NEAR(p[3 * v], x, 1e-4) << v;
                ++v;
            }
            if (on) {
                ASSERT_EQ(c[4 * v], 1.0f) << v;
                ASSERT_EQ(c[4 * v + 3], 1.0f) << v;
                ASSERT_NEAR(p[3 * v], x, 1e-4) << v;
                ASSERT_NEAR(p[3 * v + 1], y, 1e-4) << v;
                ++v;
            } else if (lit) {
                ASSERT_EQ(c[4 * v + 3], 0.0f) << v;
                // The index 3 * v - 3 is the x of the vertex before, the last lit one of the run.
                ASSERT_EQ(p[3 * v], p[3 * v - 3]) << v;
                ++v;
            }
            lit = on;
        }
    }
    // An empty picture would pass the walk without a single check, so a minimum is asked for.
    ASSERT_GT(v, 1000);
    ASSERT_LE(v, SceneStudio::kBannerVertices);
    // Vertices the picture doesn't use must stay at zero up to the end of the array.
    for (int i = 3 * v; i < 3 * SceneStudio::kBannerVertices; ++i) ASSERT_EQ(p[i], 0.0f) << i;

    // the minute is read from the script's clock
    ASSERT_TRUE(frame->LoadScriptString("do local date = os.date\n"
                                        "os.date = function() return '2022-02-22 22:21:59' end\n"
                                        "Scene_LoadCalib()\n"
                                        "os.date = date end"));
    // 22:21:59 is one second before the minute. The script puts os.date back in the same chunk, so
    // later scripts see the real clock.
    EXPECT_FALSE(studio->BannerShown());
    ASSERT_TRUE(frame->LoadScriptString("do local date = os.date\n"
                                        "os.date = function() return '2022-02-22 22:22:41' end\n"
                                        "Scene_LoadCalib()\n"
                                        "os.date = date end"));
    // Any second will do: 41 seconds into 22:22 the banner is shown.
    EXPECT_TRUE(studio->BannerShown());
}
