// Settings tree: camera count, camera records, writing them back, and the
// rescaling to a new frame size; checked against the fixture tree and, for
// what is written, by a stock Lua interpreter reading the saved file.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "FisheyeCamera.h"
#include "LensTable.h"
#include "model_fixture_test.h"

namespace {

// Drives AdjustUtilities against a Lua settings tree and compares what comes back with worked-out
// numbers. Camera ids are zero-based on the C++ side, while the tree keys start at 1, so id 0 is
// Cameras[1] and id 4 is found in SubCameras[5]. Reads are checked directly. Writes are checked by
// saving the tree and letting a separate interpreter load it. Rescaling is checked by copying the
// tree first, changing it, and then walking both copies in Lua. The helpers work on the context
// they are given, so a snapshot must be taken before the change it is meant to judge.
class ModelSettings : public CalibTreeTest {
protected:
    // Reading a nested entry moves a cursor down into tables. A call that returns early without
    // climbing back would make the next lookup start in the wrong place, so the depth must be 0
    // again after each test.
    void TearDown() override { EXPECT_EQ(Ctx()->GetTableDepth(), 0) << "cursor left inside the tree"; }
};

std::vector<int> CameraIds(LuaContext* ctx)
{
    // GetCameraCount gets no length, so the array needs room for ADJUST_MAX_CAMERAS ids. Only the
    // first n entries are meaningful; the rest keep their initial zeros and would look like camera
    // 0.
    std::array<int, ADJUST_MAX_CAMERAS> ids{};
    int n = AdjustUtilities::GetCameraCount(ctx, ids.data());
    return std::vector<int>(ids.begin(), ids.begin() + n);
}

TEST_F(ModelSettings, counts_table_entries_of_cameras_skipping_gaps)
{
    // The camera with id 4 lives in SubCameras and is not part of the count, although
    // GetCameraInternal can read it.
    EXPECT_EQ(CameraIds(Ctx()), (std::vector<int>{0, 1, 2, 3}));

    // An id is the table key minus one, and gaps stay gaps: keys 1, 2 and 4 give ids 0, 1 and 3,
    // not 0, 1 and 2. Keys below 1 give no id.
    struct Case {
        const char* tree;
        std::vector<int> ids;
    } cases[] = {
        {"CalibInfos = { Cameras = { [1] = {}, [2] = {}, [4] = {} } }", {0, 1, 3}},
        // a value that is no table is no camera (and must not stall the count)
        {"CalibInfos = { Cameras = { {}, 5, {}, 'x' } }", {0, 2}},
        {"CalibInfos = { Cameras = { [0] = {}, [-3] = {}, [2] = {} } }", {1}},
        {"CalibInfos = { }", {}},
        {"Other = { Cameras = { {} } }", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        // A new tree for each case, so no camera from an earlier case can be counted.
        LuaSettingInterface tree;
        ASSERT_TRUE(tree.LoadString(c.tree));
        EXPECT_EQ(CameraIds(tree.GetImplement()), c.ids);
    }
}

TEST_F(ModelSettings, reads_calibrated_intrinsics_per_camera)
{
    // The lens table holds parameters for the unscaled lens. Cameras 0 and 2 have a scale of 0.5,
    // so both the focal length (1000 * 0.5 = 500) and each of the four parameters are expected at
    // half their table value.
    float wide[4];
    CameraLens::GetLensDistFactor("WideLens", wide);
    struct Case {
        int camera;
        int width, height;
        // Where a camera has no Center the expected value is half the frame size, kept as a
        // fraction: camera 2 is 641 x 361, which gives 320.5 and 180.5.
        float cx, cy;
        bool mirror;
        const char* lens;
        const char* sensor;
        float focal;
        std::array<float, 4> k;
        float sensorWidth;
    } cases[] = {
        {0, 640, 360, 321.5f, 179.25f, false, "WideLens", "HD720", 500.0f,
         {wide[0] * 0.5f, wide[1] * 0.5f, wide[2] * 0.5f, wide[3] * 0.5f}, 3840.0f},
        {1, 640, 360, 320.0f, 180.0f, true, "", "HD720", 500.0f, {-60.0f, 2.0f, -0.4f, 0.025f}, 3840.0f},
        {2, 641, 361, 320.5f, 180.5f, true, "WideLens", "HD720", 500.0f,
         {wide[0] * 0.5f, wide[1] * 0.5f, wide[2] * 0.5f, wide[3] * 0.5f}, 3840.0f},
        {3, 640, 360, 320.0f, 180.0f, true, "", "HD720", 0.0f, {0, 0, 0, 0}, 3840.0f},
        {4, 960, 540, 480.0f, 270.0f, true, "", "FHD", 700.0f, {0, 0, 0, 0}, 5760.0f},  // SubCameras only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        CameraInternal in = AdjustUtilities::GetCameraInternal(c.camera, Ctx(), false);
        EXPECT_EQ(in.width, c.width);
        EXPECT_EQ(in.height, c.height);
        EXPECT_FLOAT_EQ(in.centerX, c.cx);
        EXPECT_FLOAT_EQ(in.centerY, c.cy);
        // Compared as a truth value, so any nonzero mirror field counts as mirrored.
        EXPECT_EQ(in.mirror != 0, c.mirror);
        EXPECT_STREQ(in.lens, c.lens);
        EXPECT_STREQ(in.sensor, c.sensor);
        EXPECT_FLOAT_EQ(in.focal, c.focal);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(in.distorParam[i], c.k[i]);
        EXPECT_FLOAT_EQ(in.sensorWidth, c.sensorWidth);
        // Angle and height limits follow from the focal length and the scaled parameters, so they
        // are recomputed here from the fields just read. With focal length 0 there is no curve to
        // search, and both must stay 0.
        if (c.focal > 0.0f) {
            EXPECT_FLOAT_EQ(in.maxAngle, CameraLens::GetMaxAngle(in.focal, in.distorParam));
            EXPECT_FLOAT_EQ(in.maxHeight, GetRealHeight(in.maxAngle, in.focal, in.distorParam));
        } else {
            EXPECT_EQ(in.maxAngle, 0.0f);
            EXPECT_EQ(in.maxHeight, 0.0f);
        }
    }
}

TEST_F(ModelSettings, defaults_give_the_starting_values)
{
    // The last argument selects the starting values instead of the calibrated ones. For this
    // camera that means a scale of 0.52 on the lens focal length of 1000 and a centre of 320, 180
    // in place of the calibrated 321.5, 179.25.
    CameraInternal front = AdjustUtilities::GetCameraInternal(0, Ctx(), true);
    EXPECT_FLOAT_EQ(front.focal, 0.52f * 1000.0f);
    EXPECT_FLOAT_EQ(front.centerX, 320.0f);
    EXPECT_FLOAT_EQ(front.centerY, 180.0f);

    CameraInternal right = AdjustUtilities::GetCameraInternal(1, Ctx(), true);
    EXPECT_FLOAT_EQ(right.focal, 520.0f);
    // Camera 1 has calibrated distortion (-60, 2, -0.4, 0.025). Starting values must not carry it
    // over, or a new calibration would begin from the old result.
    for (float k : right.distorParam) EXPECT_EQ(k, 0.0f);
    EXPECT_FLOAT_EQ(right.centerX, 320.0f);  // no DefaultCenter: Center

    CameraInternal left = AdjustUtilities::GetCameraInternal(3, Ctx(), true);
    EXPECT_FLOAT_EQ(left.focal, 1400.0f);
    EXPECT_FLOAT_EQ(left.maxAngle, 2.0f);  // no distortion: h rises to the bound
}

TEST_F(ModelSettings, missing_entries_read_as_zero_or_defaults)
{
    // The first camera has only External and the second only Internal, so each reader meets an
    // entry in which its own part is absent.
    LuaSettingInterface tree;
    ASSERT_TRUE(tree.LoadString(
        "CalibInfos = { Cameras = { { External = { CameraPos = { 1, 2, 3 } } },"
        "  { Internal = { Lens = 'WideLens', Sensor = 'HD720', PixelSize = { 1280, 720 } } } },"
        "  SubCameras = { { Internal = { Sensor = 'HD720', PixelSize = { 64, 32 } } } } }"));
    LuaContext* ctx = tree.GetImplement();

    // an entry without Internal stops the search: SubCameras[1] is not used
    CameraInternal none = AdjustUtilities::GetCameraInternal(0, ctx, true);
    EXPECT_EQ(none.width, 0);
    // Mirror is 0 here because no Internal was found at all. An Internal that merely lacks the
    // mirror setting reads as 1, as the next camera shows.
    EXPECT_EQ(none.mirror, 0);
    EXPECT_EQ(none.centerX, 0.0f);
    EXPECT_EQ(none.sensor[0], '\0');

    // a lens without Scale is scaled by 0; the centre is half the size
    CameraInternal lens = AdjustUtilities::GetCameraInternal(1, ctx, false);
    EXPECT_EQ(lens.focal, 0.0f);
    EXPECT_EQ(lens.maxAngle, 0.0f);
    EXPECT_FLOAT_EQ(lens.centerX, 640.0f);
    EXPECT_FLOAT_EQ(lens.centerY, 360.0f);
    EXPECT_EQ(lens.mirror, 1);

    CameraExternal ex = AdjustUtilities::GetCameraExternal(0, ctx);
    EXPECT_EQ(ex.CameraPos, Vector3f(1, 2, 3));
    EXPECT_EQ(ex.LookatPos, Vector3f());
    // Id 7 has no entry in either list and reads as zero vectors, the same result as an entry with
    // missing positions.
    EXPECT_EQ(AdjustUtilities::GetCameraExternal(7, ctx).CameraPos, Vector3f());
    // TearDown looks only at the fixture's own context, so this separate tree needs its own depth
    // check.
    EXPECT_EQ(ctx->GetTableDepth(), 0);
}

// Runs a script in a separate Lua process and returns everything it printed. An empty string means
// the process could not be started or printed nothing.
std::string RunLua(const std::string& script)
{
    std::string path = testing::TempDir() + "/" + std::to_string(getpid()) + "_model_settings_check.lua";
    // The stream is a temporary, destroyed at the semicolon. That flushes and closes the file
    // before the interpreter opens it; a named stream would still be holding the text.
    std::ofstream(path) << script;
    std::string out;
    // Error output is merged into the result, so a Lua error appears in the failure message of the
    // comparison.
    FILE* p = popen(("lua5.4 " + path + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
    return out;
}

TEST_F(ModelSettings, written_records_read_back_with_a_stock_interpreter)
{
    // This camera takes its focal length from a lens, so 510 is stored as Scale = 510 / 1000 =
    // 0.51 and no Focal entry is created. Camera 3 has no lens, and its 450 goes into Focal
    // directly.
    CameraInternal front = AdjustUtilities::GetCameraInternal(0, Ctx(), false);
    front.focal = 510.0f;
    front.centerX = 330.25f;
    front.centerY = 170.5f;
    EXPECT_EQ(AdjustUtilities::SetCameraInternal(&front, 0, Ctx()), ADJUST_OK);

    CameraInternal rear = AdjustUtilities::GetCameraInternal(2, Ctx(), false);
    rear.focal = 400.0f;
    rear.centerX = 1.0f;  // rear has no Center: not created
    EXPECT_EQ(AdjustUtilities::SetCameraInternal(&rear, 2, Ctx()), ADJUST_OK);

    CameraInternal left = AdjustUtilities::GetCameraInternal(3, Ctx(), false);
    left.focal = 450.0f;
    // These values are exact in binary, so they survive the way from float to Lua number to text
    // and can be compared as strings.
    const float k[4] = {-50.0f, 1.5f, -0.25f, 0.125f};
    std::copy(k, k + 4, left.distorParam);
    EXPECT_EQ(AdjustUtilities::SetCameraInternal(&left, 3, Ctx()), ADJUST_OK);

    // The order is CameraPos, LookatPos, CameraUp. All components differ except the 1 used twice,
    // so a swapped vector shows in the printed line.
    CameraExternal ex{{1, 2, 3}, {4, 5, 6}, {0, 1, 0.5f}};
    AdjustUtilities::SetCameraExternal(&ex, 2, Ctx());  // rear has no CameraUp: not created
    AdjustUtilities::SetCameraExternal(&ex, 4, Ctx());  // the sub camera

    std::string saved = testing::TempDir() + "/" + std::to_string(getpid()) + "_model_settings_saved.lua";
    ASSERT_TRUE(mTree.SaveFile(saved.c_str()));
    std::string out = RunLua(
        "dofile('" + saved + "')\n"
        "local c, s = CalibInfos.Cameras, CalibInfos.SubCameras\n"
        "local function g(v) return string.format('%.6g', v) end\n"
        "print(g(c[1].Internal.Scale), c[1].Internal.Center[1], c[1].Internal.Center[2], c[1].Internal.Focal)\n"
        "print(g(c[3].Internal.Scale), c[3].Internal.Center, c[3].External.CameraPos[3], c[3].External.CameraUp)\n"
        "local d = c[4].Internal.DistorParam\n"
        "print(c[4].Internal.Focal, d[1], d[2], d[3], d[4])\n"
        "print(s[5].External.LookatPos[1], s[5].External.CameraUp[3], c[2].Internal.Focal)\n");
    // Lines the script did not print leave their strings empty, and the comparison then fails with
    // the whole output attached.
    std::istringstream lines(out);
    std::string l1, l2, l3, l4;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    EXPECT_EQ(l1, "0.51\t330.25\t170.5\tnil") << out;
    EXPECT_EQ(l2, "0.4\tnil\t3.0\tnil") << out;
    EXPECT_EQ(l3, "450.0\t-50.0\t1.5\t-0.25\t0.125") << out;
    // Lua 5.4 prints floats with a decimal part and integers without. Written values therefore
    // read 4.0, while the untouched focal length of camera 1 is still the integer 500.
    EXPECT_EQ(l4, "4.0\t0.5\t500") << out;
}

TEST_F(ModelSettings, scale_of_a_lens_without_focal_length_is_not_written)
{
    // The chunk runs on top of the loaded tree and changes one field. A name absent from the lens
    // table has focal length 0, so no scale can be formed by dividing by it.
    ASSERT_TRUE(mTree.LoadString("CalibInfos.Cameras[1].Internal.Lens = 'Nowhere'"));
    CameraInternal front = AdjustUtilities::GetCameraInternal(0, Ctx(), false);
    front.focal = 510.0f;
    front.centerX = 111.0f;
    // The error does not mean that nothing was written: Scale keeps its 0.5, but the new centre is
    // stored all the same.
    EXPECT_EQ(AdjustUtilities::SetCameraInternal(&front, 0, Ctx()), ADJUST_ERR_BAD_VALUE);
    // The nested values are copied to globals so that they can be read by plain name. The fallback
    // of -1 would reveal a missing one.
    ASSERT_TRUE(Ctx()->DoString("ScaleNow = CalibInfos.Cameras[1].Internal.Scale "
                                "CenterNow = CalibInfos.Cameras[1].Internal.Center[1]"));
    EXPECT_EQ(Ctx()->GetNumber("ScaleNow", 0, -1.0), 0.5);
    EXPECT_EQ(Ctx()->GetNumber("CenterNow", 0, -1.0), 111.0);
}

// Compares the tree with the snapshot Before: the listed pixel values must be
// scaled, everything else unchanged.
const char* kCompareTrees = R"lua(
local sx, sy, w, h = ...
local scaled = {
  { "^/Cameras/%d+/Internal/[%a]*Center/1$", "x" }, { "^/Cameras/%d+/Internal/[%a]*Center/2$", "y" },
  { "^/Cameras/%d+/Internal/[%a]*Tangent/1$", "x" }, { "^/Cameras/%d+/Internal/[%a]*Tangent/2$", "y" },
  { "^/Cameras/%d+/Internal/PixelSize/1$", "rx" }, { "^/Cameras/%d+/Internal/PixelSize/2$", "ry" },
  { "^/Cameras/%d+/MajorPattern/%d+/1$", "x" }, { "^/Cameras/%d+/MajorPattern/%d+/2$", "y" },
  { "^/Cameras/%d+/MinorPattern/%d+/1$", "x" }, { "^/Cameras/%d+/MinorPattern/%d+/2$", "y" },
  { "^/ImageSize/1$", "w" }, { "^/ImageSize/2$", "h" },
}
local function expected(path, v)
  local p = path:gsub("^/SubCameras/", "/Cameras/")
  for _, rule in ipairs(scaled) do
    if p:match(rule[1]) then
      local r = rule[2]
      if r == "x" then return v * sx elseif r == "y" then return v * sy
      elseif r == "rx" then return math.floor(v * sx + 0.5) elseif r == "ry" then return math.floor(v * sy + 0.5)
      elseif r == "w" then return w else return h end
    end
  end
  return v
end
local problems = {}
local function walk(path, b, a)
  if type(b) ~= type(a) then problems[#problems + 1] = path .. " changed type"; return end
  if type(b) == "table" then
    local keys = {}
    for k in pairs(b) do keys[k] = true end
    for k in pairs(a) do keys[k] = true end
    for k in pairs(keys) do walk(path .. "/" .. tostring(k), b[k], a[k]) end
  else
    local want = expected(path, b)
    if type(want) == "number" and math.abs(want - a) > 1e-9 * math.max(1, math.abs(want)) or
       type(want) ~= "number" and want ~= a then
      problems[#problems + 1] = path .. ": " .. tostring(a) .. " instead of " .. tostring(want)
    end
  end
end
walk("", Before, CalibInfos)
Problems = table.concat(problems, "; ")
)lua";

// Returns an empty string when the trees agree, otherwise the list of differences. The checker is
// wrapped in a function so that its "..." receives the four numbers. They are written with six
// decimals, so use factors that are exact in that form: 1.5 is, but one third would be off by more
// than the checker's 1e-9 tolerance.
std::string CompareWithSnapshot(LuaContext* ctx, double sx, double sy, int w, int h)
{
    std::string script = "return (function(...) " + std::string(kCompareTrees) + " end)(" +
                         std::to_string(sx) + ", " + std::to_string(sy) + ", " + std::to_string(w) +
                         ", " + std::to_string(h) + ")";
    if (!ctx->DoString(script.c_str())) return "checker failed";
    return ctx->GetString("Problems", 0, "no result");
}

// Copies the tree by writing it out as Lua text and running that text under another name.
// Assigning the table to Before would only share it, and each change would then appear on both
// sides.
void TakeSnapshot(LuaContext* ctx)
{
    std::string text;
    ASSERT_TRUE(LuaSettingInterface::Serialize(*ctx, "CalibInfos", text));
    // The text starts with the name of the table, so replacing that many leading characters
    // renames the assignment and touches nothing inside.
    text.replace(0, std::string("CalibInfos").size(), "Before");
    ASSERT_TRUE(ctx->DoString(text.c_str()));
}

TEST_F(ModelSettings, new_frame_size_scales_pixel_values_and_nothing_else)
{
    TakeSnapshot(Ctx());
    EXPECT_TRUE(AdjustUtilities::AdjustImageSize(Ctx(), 1920, 1080));
    // The factor is new size over old size, 1920 / 1280 = 1.5, while ImageSize itself must hold
    // exactly the new numbers.
    EXPECT_EQ(CompareWithSnapshot(Ctx(), 1.5, 1.5, 1920, 1080), "");

    CameraInternal rear = AdjustUtilities::GetCameraInternal(2, Ctx(), false);
    EXPECT_EQ(rear.width, 962);  // 961.5 rounds up
    EXPECT_EQ(rear.height, 542);

    // A fresh snapshot is needed because the first one still holds the unscaled values. The second
    // call finds the size already in place, returns false and must not scale again.
    TakeSnapshot(Ctx());
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(Ctx(), 1920, 1080));
    EXPECT_EQ(CompareWithSnapshot(Ctx(), 1.0, 1.0, 1920, 1080), "");
}

TEST_F(ModelSettings, frame_size_without_a_known_old_size_changes_nothing)
{
    const char* trees[] = {
        "CalibInfos.ImageSize = nil",
        "CalibInfos.ImageSize = { 0, 720 }",
        "CalibInfos.ImageSize = { 1280 }",
    };
    for (const char* change : trees) {
        SCOPED_TRACE(change);
        // Each change edits the tree for good, so the fixture is loaded again before the next one.
        ASSERT_TRUE(mTree.LoadFile((kFixtures + "/calib_tree.lua").c_str()));
        ASSERT_TRUE(mTree.LoadString(change));
        TakeSnapshot(Ctx());
        EXPECT_FALSE(AdjustUtilities::AdjustImageSize(Ctx(), 1920, 1080));
        std::string problems = CompareWithSnapshot(Ctx(), 1.0, 1.0, 0, 0);
        // ImageSize itself is compared against 0 by the checker: only it may differ
        EXPECT_EQ(problems.find("/Cameras"), std::string::npos) << problems;
        // A separate search is needed: "/SubCameras" does not contain "/Cameras", because the
        // slash comes before "Sub".
        EXPECT_EQ(problems.find("/SubCameras"), std::string::npos) << problems;
    }
    ASSERT_TRUE(mTree.LoadFile((kFixtures + "/calib_tree.lua").c_str()));
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(Ctx(), 0, 1080));
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(Ctx(), -1920, 1080));

    LuaSettingInterface empty;
    // A tree without CalibInfos gives true, unlike one that has CalibInfos but no usable
    // ImageSize.
    EXPECT_TRUE(AdjustUtilities::AdjustImageSize(empty.GetImplement(), 1920, 1080));
}

TEST_F(ModelSettings, one_camera_frame_size_scales_that_entry_only)
{
    TakeSnapshot(Ctx());
    // The camera number of this overload is the table key, starting at 1, so camera 1 here is id 0
    // in GetCameraInternal. Going from 640 to 1280 doubles the centre: 321.5 becomes 643 and
    // 179.25 becomes 358.5.
    EXPECT_TRUE(AdjustUtilities::AdjustImageSize(Ctx(), 1, 1280, 720));
    CameraInternal front = AdjustUtilities::GetCameraInternal(0, Ctx(), false);
    EXPECT_EQ(front.width, 1280);
    EXPECT_FLOAT_EQ(front.centerX, 643.0f);
    EXPECT_FLOAT_EQ(front.centerY, 358.5f);
    EXPECT_EQ(AdjustUtilities::GetCameraInternal(1, Ctx(), false).width, 640);
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(Ctx(), 1, 1280, 720));
    // Key 5 is looked up in SubCameras. Its width goes from 960 to 480, so the centre is halved
    // from 480 to 240.
    EXPECT_TRUE(AdjustUtilities::AdjustImageSize(Ctx(), 5, 480, 270));  // in SubCameras
    EXPECT_FLOAT_EQ(AdjustUtilities::GetCameraInternal(4, Ctx(), false).centerX, 240.0f);
}

}  // namespace
