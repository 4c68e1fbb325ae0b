// Bad input to the camera model: missing and malformed table files, wrong
// types, absurd values and oversized tables give error codes and defaults,
// never a crash, an overrun or a non-finite result.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <string>

#include <unistd.h>

#include <LuaSettingInterface.h>

#include "AdjustUtilities.h"
#include "FisheyeCamera.h"
#include "LensTable.h"
#include "SensorTable.h"

#include "model_fixture_test.h"

namespace {


// The two overloads tell whether a result holds no NaN and no infinity, the least that is asked of
// the camera model on bad input. The tests push bad files, values and sizes through the table
// loaders, then through the calibration tree, and check the error code, what is still loaded
// afterwards, and that values which must not change keep their marks.
bool Finite(const Vector2f& v) { return std::isfinite(v.x) && std::isfinite(v.y); }
bool Finite(const Vector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

class ModelSanitize : public testing::Test {
protected:
    // Loads the fixture tables before each test and not once per suite, because the tests replace
    // them: after the sparse-table test, for instance, WideLens is gone.
    void SetUp() override
    {
        ASSERT_EQ(AdjustUtilities::Initialize((kFixtures + "/lenses.lua").c_str(),
                                              (kFixtures + "/sensors.lua").c_str()),
                  ADJUST_OK);
    }
};

TEST_F(ModelSanitize, unusable_table_files_keep_the_loaded_tables)
{
    struct Case {
        const char* name;
        const char* text;  // null: the file does not exist
    } cases[] = {
        {"missing", nullptr},
        {"syntax error", "Lens = { WideLens = { FocalLength = }\nSensor = {"},
        {"run-time error", "Lens = {} Sensor = {} error('broken')"},
        {"not a table", "Lens = 5 Sensor = 'HD720'"},
        {"empty", ""},
        {"binary", "\x1bLua\x54\x00 garbage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.text != nullptr ? WriteTemp("bad_table.lua", c.text)
                                             : testing::TempDir() + "/" + std::to_string(getpid()) + "_no_such_table.lua";
        // An earlier process with the same id may have left a file of this name.
        if (c.text == nullptr) std::remove(path.c_str());
        // The script with the run-time error has already assigned empty Lens and Sensor tables
        // when it fails. The old tables must survive that too, so new contents may take effect
        // only once the whole script has run.
        EXPECT_EQ(CameraLens::LoadLensTables(path.c_str()), ADJUST_ERR_BAD_FILE);
        EXPECT_EQ(CameraSensor::LoadSensorTables(path.c_str()), ADJUST_ERR_BAD_FILE);
        EXPECT_EQ(AdjustUtilities::Initialize(path.c_str(), path.c_str()), ADJUST_ERR_BAD_FILE);
        EXPECT_TRUE(CameraLens::CheckLens("WideLens"));
        EXPECT_NE(CameraSensor::CheckSensor("HD720"), nullptr);
    }
    EXPECT_EQ(CameraLens::LoadLensTables(nullptr), ADJUST_ERR_BAD_FILE);
    EXPECT_EQ(CameraSensor::LoadSensorTables(nullptr), ADJUST_ERR_BAD_FILE);
}

TEST_F(ModelSanitize, unusable_table_values_refuse_their_entry_with_a_line_naming_key_and_value)
{
    struct Case {
        const char* name;
        bool lens;
        const char* entry;  // the value of the table's entry "Bad"
        const char* line;   // what the log line says after the entry's name
    };
    // Indices in the expected lines count from 1 as in Lua: the 1/0 in { -120, 1/0, 0, 0 } is
    // DistortionParam[2]. NaN is expected as -nan because 0/0 sets the sign bit on x86 and printf
    // shows it.
    const Case cases[] = {
        {"NaN focal length", true, "{ FocalLength = 0/0 }", "FocalLength = -nan refused"},
        {"zero focal length", true, "{ FocalLength = 0 }", "FocalLength = 0 refused"},
        {"focal length past float", true, "{ FocalLength = 1e300 }", "FocalLength = 1e+300 refused"},
        {"focal length in words", true, "{ FocalLength = 'long' }", "FocalLength = \"long\" refused"},
        {"infinite parameter", true, "{ DistortionParam = { -120, 1/0, 0, 0 } }",
         "DistortionParam[2] = inf refused"},
        {"parameter of a table", true, "{ DistortionParam = { {}, 0, 0, 0 } }",
         "DistortionParam[1] = a value of Lua type 5 refused"},
        {"NaN height in a row", true, "{ DistortionTable = { { 0, 0, 0, 0 }, { 10, 0/0, 0, 0 } } }",
         "DistortionTable[2][2] = -nan refused"},
        {"0 x 0 sensor", false, "{ 0, 0, 3.0, 3.0 }", "cols = 0 refused"},
        {"negative pitch", false, "{ 1280, 720, -3.0, 3.0 }", "pitchX = -3 refused"},
        {"262144 columns", false, "{ 262144, 720, 3.0, 3.0 }", "cols = 262144 refused"},
        {"part of a cell", false, "{ 1280, 720.5, 3.0, 3.0 }", "rows = 720.5 refused"},
        {"NaN pitch", false, "{ 1280, 720, 3.0, 0/0 }", "pitchY = -nan refused"},
        {"missing pitch", false, "{ 1280, 720, 3.0 }", "pitchY = missing refused"},
        {"cells in words", false, "{ '1280', '720', '3', '3' }", "cols = \"1280\" refused"},
        {"no table", false, "7", "is no table of four values, refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Good stands beside the bad entry to show that one refusal does not cost the others. The
        // lens file also holds a number in place of a table and an entry with a numeric key; both
        // must be missing from the count of 1, and without a log line.
        const std::string text = c.lens
            ? std::string("Lens = { Good = { FocalLength = 900 }, Bad = ") + c.entry +
                  ", NotALens = 42, [7] = { FocalLength = 5 } }\n"
            : std::string("Sensor = { Good = { 1280, 720, 3.0, 3.0 }, Bad = ") + c.entry + " }\n";
        const std::string path = WriteTemp("bad_values.lua", text);
        // The loaders report on standard output. The capture is ended before the first assert,
        // since leaving the test early would otherwise keep it running into the next one.
        testing::internal::CaptureStdout();
        const int loaded = c.lens ? CameraLens::LoadLensTables(path.c_str())
                                  : CameraSensor::LoadSensorTables(path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        // the file loads; the bad entry alone is left out
        ASSERT_EQ(loaded, ADJUST_OK);
        if (c.lens) {
            EXPECT_EQ(CameraLens::GetLensCount(), 1);
            EXPECT_FALSE(CameraLens::CheckLens("Bad"));
            EXPECT_FLOAT_EQ(CameraLens::GetLensFocal("Good"), 900.0f);
        } else {
            EXPECT_EQ(CameraSensor::GetSensorCount(), 1);
            EXPECT_EQ(CameraSensor::CheckSensor("Bad"), nullptr);
            EXPECT_NE(CameraSensor::CheckSensor("Good"), nullptr);
        }
        // The whole output is compared, so a second line or a repeated one fails as well.
        EXPECT_EQ(out, std::string(c.lens ? "lens" : "sensor") + " table " + path + ": Bad " + c.line + "\n");
    }
}

TEST_F(ModelSanitize, table_scripts_that_loop_or_grow_without_end_fail_their_load)
{
    struct Case {
        const char* name;
        const char* text;
    };
    // The scripts put their table assignments after the part that must be stopped. return f() is a
    // tail call, which Lua runs without growing the stack, so no stack overflow ends that loop and
    // a limit has to.
    const Case cases[] = {
        {"endless loop", "while true do end\nLens = {} Sensor = {}\n"},
        {"loop in a function", "local function f() return f() end\nf()\nLens = {} Sensor = {}\n"},
        // 64 MiB of text in 26 steps, far below the instruction limit
        {"growing text", "local s = 'x'\nfor i = 1, 26 do s = s .. s end\nLens = {} Sensor = {}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTemp("endless_table.lua", c.text);
        EXPECT_EQ(CameraLens::LoadLensTables(path.c_str()), ADJUST_ERR_BAD_FILE);
        EXPECT_EQ(CameraSensor::LoadSensorTables(path.c_str()), ADJUST_ERR_BAD_FILE);
        EXPECT_TRUE(CameraLens::CheckLens("WideLens"));
        EXPECT_NE(CameraSensor::CheckSensor("HD720"), nullptr);
    }
    // a long table that is only data stays well inside both limits
    std::string big = "Lens = {\n";
    for (int i = 0; i < 100; ++i) {
        big += "  L" + std::to_string(i) + " = { FocalLength = 1000, DistortionTable = {\n";
        // 91 rows per lens, 0 to 90 degrees, make 9100 rows in all. The factor turns degrees into
        // radians, so the last row holds 1.570797.
        for (int a = 0; a <= 90; ++a)
            big += "    { " + std::to_string(a) + ", " + std::to_string(0.0174533 * a) + ", 0, 0 },\n";
        big += "  } },\n";
    }
    ASSERT_EQ(CameraLens::LoadLensTables(WriteTemp("big_lenses.lua", big + "}\n").c_str()), ADJUST_OK);
    // Exactly 100, because the fixture lenses are replaced and not kept beside the new ones.
    // LENS_TABLE_MAX must be at least 100 for this to hold.
    EXPECT_EQ(CameraLens::GetLensCount(), 100);
}

TEST_F(ModelSanitize, tables_longer_than_their_arrays_are_cut_at_the_limit)
{
    std::string longName(300, 'L');
    std::string lenses = "Lens = {\n";
    std::string sensors = "Sensor = {\n";
    for (int i = 0; i < 200; ++i) {
        char name[16];
        // Three digits with leading zeros make the order of the names as text the same as their
        // order as numbers, which the checks on N000 and N199 rely on.
        std::snprintf(name, sizeof(name), "N%03d", i);
        lenses += std::string("  ") + name + " = { FocalLength = " + std::to_string(500 + i) + " },\n";
        sensors += std::string("  ") + name + " = { 1280, 720, 3, 3 },\n";
    }
    // Written last in the file but first by name, so its survival shows that the cut follows the
    // sorted names and not the file order.
    lenses += "  [\"A" + longName + "\"] = { FocalLength = 321 },\n}\n";
    sensors += "  [\"A" + longName + "\"] = { 640, 480, 2, 2 },\n}\n";
    ASSERT_EQ(CameraLens::LoadLensTables(WriteTemp("many_lenses.lua", lenses).c_str()), ADJUST_OK);
    ASSERT_EQ(CameraSensor::LoadSensorTables(WriteTemp("many_sensors.lua", sensors).c_str()), ADJUST_OK);
    // 201 entries were offered; the count must stop at the array size.
    EXPECT_EQ(CameraLens::GetLensCount(), LENS_TABLE_MAX);
    EXPECT_EQ(CameraSensor::GetSensorCount(), SENSOR_TABLE_MAX);

    // the long name sorts first and is kept cut to its field
    std::string lensName = ("A" + longName).substr(0, LENS_NAME_SIZE - 1);
    EXPECT_FLOAT_EQ(CameraLens::GetLensFocal(lensName.c_str()), 321.0f);
    std::string sensorName = ("A" + longName).substr(0, SENSOR_NAME_SIZE - 1);
    EXPECT_NE(CameraSensor::CheckSensor(sensorName.c_str()), nullptr);
    EXPECT_TRUE(CameraLens::CheckLens("N000"));
    // The highest name falls past the limit and is dropped.
    EXPECT_FALSE(CameraLens::CheckLens("N199"));

    LuaSettingInterface tree;
    std::string cameras = "CalibInfos = { Cameras = {";
    for (int i = 0; i < 40; ++i) cameras += " {},";
    ASSERT_TRUE(tree.LoadString((cameras + " } }").c_str()));
    // One element more than the limit, filled with -7: the extra one must keep that mark, which
    // shows that nothing was written past the last allowed id.
    std::array<int, ADJUST_MAX_CAMERAS + 1> ids;
    ids.fill(-7);
    EXPECT_EQ(AdjustUtilities::GetCameraCount(tree.GetImplement(), ids.data()), ADJUST_MAX_CAMERAS);
    // Camera ids count from 0, so the last one stored is one below the limit.
    EXPECT_EQ(ids[ADJUST_MAX_CAMERAS - 1], ADJUST_MAX_CAMERAS - 1);
    EXPECT_EQ(ids[ADJUST_MAX_CAMERAS], -7);
}

// A few dozen sparse keys (1..5, 8, 9, then every power of two) make Lua
// report a border of 2^30 for the table.
const char* kSparseRows =
    "local function sparse(row)\n"
    "  local t = {}\n"
    "  for k = 1, 5 do t[k] = row(k) end\n"
    "  t[8], t[9] = row(8), row(9)\n"
    "  for i = 4, 30 do t[(2 ^ i) // 1] = row(i) end\n"
    "  return t\n"
    "end\n";

TEST_F(ModelSanitize, sparse_tables_claiming_a_huge_length_are_read_by_their_entries)
{
    std::string lenses = WriteTemp("sparse_lenses.lua", std::string(kSparseRows) +
        "Lens = { Sparse = { FocalLength = 1000,\n"
        "  DistortionTable = sparse(function(k) return { 5 * k, 0.09 * k, 0, 0 } end) } }\n");
    // The table has 34 rows, yet its reported length is 2^30. A loader counting up to that length
    // would run for a very long time.
    ASSERT_EQ(CameraLens::LoadLensTables(lenses.c_str()), ADJUST_OK);
    ASSERT_TRUE(CameraLens::CheckLens("Sparse"));
    float k[4];
    CameraLens::GetLensDistFactor("Sparse", k);
    // Whatever factors come out of rows with such gaps, they have to be finite.
    for (float v : k) EXPECT_TRUE(std::isfinite(v));

    LuaSettingInterface tree;
    ASSERT_TRUE(tree.LoadString((std::string(kSparseRows) +
        "CalibInfos = { ImageSize = { 1280, 720 }, Cameras = { {\n"
        "  Internal = { PixelSize = { 640, 360 } },\n"
        "  MajorPattern = sparse(function(k) return { 10, 20 } end) } } }\n").c_str()));
    LuaContext* ctx = tree.GetImplement();
    // Makes sure that Lua really reports the huge length here; with a small one the checks below
    // would prove nothing.
    ASSERT_TRUE(ctx->DoString("assert(#CalibInfos.Cameras[1].MajorPattern >= 2 ^ 30)"));
    EXPECT_TRUE(AdjustUtilities::AdjustImageSize(ctx, 2560, 1440));
    // Both sides of the frame double, so 10 in row 1 becomes 20 and 20 in row 9 becomes 40. Row 9
    // lies behind the gap at 6 and 7, so a walk that stops at the first missing key would leave it
    // unscaled.
    ASSERT_TRUE(ctx->DoString("P = CalibInfos.Cameras[1].MajorPattern P1, P9 = P[1][1], P[9][2]"));
    EXPECT_EQ(ctx->GetNumber("P1", 0, 0.0), 20.0);
    EXPECT_EQ(ctx->GetNumber("P9", 0, 0.0), 40.0);
    // Depth 0 means that each table entered during the walk was left again, so later lookups start
    // from the top.
    EXPECT_EQ(ctx->GetTableDepth(), 0);
}

TEST_F(ModelSanitize, zero_sizes_pitches_and_focal_lengths_never_give_infinities)
{
    // The load succeeds although an entry with 0 columns is refused, so camera 0 names a sensor
    // that the table does not hold.
    ASSERT_EQ(CameraSensor::LoadSensorTables(WriteTemp("zero_sensors.lua",
        "Sensor = { Zero = { 0, 0, 0, 0 }, NoPitch = { 1280, 720, 0, 3 }, Good = { 1280, 720, 3, 3 } }").c_str()), ADJUST_OK);

    LuaSettingInterface tree;
    ASSERT_TRUE(tree.LoadString(R"(
CalibInfos = { ImageSize = { 1280, 720 }, Cameras = {
  { Internal = { Sensor = "Zero", PixelSize = { 1280, 720 }, Focal = 500 } },
  { Internal = { Sensor = "NoPitch", PixelSize = { 1280, 720 }, Focal = 500 } },
  { Internal = { Sensor = "Good", PixelSize = { 0, 0 }, Focal = 500, Center = { 0, 0 } } },
  { Internal = { Sensor = "Good", PixelSize = { -640, 1e12 }, Focal = 0/0, Scale = 1/0,
                 Center = { "a", {} }, DistorParam = { 0/0, 1/0, "x" } } },
  { Internal = { Sensor = "Good", PixelSize = { 1280, 720 }, Focal = 0 } },
  { Internal = { Sensor = "Good", PixelSize = { 1280, 720 }, Focal = -500 } },
  { Internal = { Lens = "NoSuchLens", Sensor = "Good", PixelSize = { 1280, 720 }, Scale = 1 } },
  { Internal = { Sensor = "Good", PixelSize = { 1280, 720 }, Focal = 1e300, DistorParam = { 1e300 } } },
} }
)"));
    LuaContext* ctx = tree.GetImplement();
    CameraExternal ex{{0, 1000, 0}, {1000, 0, 0}, {0, 1, 0}};
    // Camera ids 0 to 7 stand for the Lua entries 1 to 8 above.
    for (int camera = 0; camera < 8; ++camera) {
        SCOPED_TRACE(camera);
        CameraInternal in = AdjustUtilities::GetCameraInternal(camera, ctx, false);
        // Camera 7 is the subtle case: 1e300 is finite as a double but infinite as a float, so
        // testing the value only before narrowing would let it through.
        for (float v : {in.centerX, in.centerY, in.focal, in.maxAngle, in.maxHeight, in.distorParam[0],
                        in.distorParam[1], in.distorParam[2], in.distorParam[3]})
            EXPECT_TRUE(std::isfinite(v));
        // Starts as true, so the call has to clear it; leaving it untouched fails the check.
        bool valid = true;
        Vector2f px = AdjustUtilities::GetCameraPixel(&in, &ex, {800, 0, 300}, &valid);
        EXPECT_TRUE(Finite(px));
        EXPECT_FALSE(valid);
        EXPECT_TRUE(Finite(AdjustUtilities::GetPosition(&in, &ex, {640, 500}, 0.0f)));
        EXPECT_TRUE(Finite(AdjustUtilities::GetProject(&in, {640, 500})));
        EXPECT_TRUE(Finite(AdjustUtilities::GetProject(&in, &ex, {800, 0, 300})));
        EXPECT_TRUE(Finite(AdjustUtilities::GetCameraPixel(&in, {10, 10}, &valid)));
        EXPECT_TRUE(Finite(AdjustUtilities::GetMappedPixel(&in, {640, 500}, {1, 0, 0}, {0, 0, 1}, &valid)));
        EXPECT_TRUE(Finite(AdjustUtilities::GetUnmappedPixel(&in, {640, 500}, {1, 0, 0}, {0, 0, 1}, &valid)));
        EXPECT_TRUE(Finite(AdjustUtilities::GetLongedPixel(&in, {640, 500}, &valid)));
        EXPECT_FALSE(valid);
        EXPECT_TRUE(Finite(AdjustUtilities::GetUnlongedPixel(&in, {640, 500}, &valid)));
    }
    // Entry 4 asks for a size of -640 by 1e12. The fields are 16 bits wide, where -640 would wrap
    // to 64896, so values out of range have to become 0.
    CameraInternal absurd = AdjustUtilities::GetCameraInternal(3, ctx, false);
    EXPECT_EQ(absurd.width, 0);
    EXPECT_EQ(absurd.height, 0);
    EXPECT_EQ(absurd.focal, 0.0f);

    // a lens the table lacks has no focal length to divide the scale by
    CameraInternal noLens = AdjustUtilities::GetCameraInternal(6, ctx, false);
    // Gives the camera a usable focal length, so that the unknown lens alone can cause the
    // refusal.
    noLens.focal = 600.0f;
    EXPECT_EQ(AdjustUtilities::SetCameraInternal(&noLens, 6, ctx), ADJUST_ERR_BAD_VALUE);
    // The error return must leave the tables it entered as well.
    EXPECT_EQ(ctx->GetTableDepth(), 0);

    float px = 1.0f;
    float py = 1.0f;
    EXPECT_FALSE(CameraSensor::PositionToPixel(px, py, 3, 3, 0, 0, false, 1280, 720, "Zero", true));
    // The sensor is good here, but a frame 0 pixels wide gives no scale between cells and pixels.
    EXPECT_FALSE(CameraSensor::PositionToPixel(px, py, 3, 3, 0, 0, false, 0, 720, "Good", true));
    EXPECT_EQ(px, 1.0f);
    float sx = 2.0f;
    float sy = 2.0f;
    // The opposite direction returns nothing to check, so the untouched marks of 2 show that a 0 x
    // 0 frame was turned down.
    CameraSensor::PixelToPosition(sx, sy, 5, 5, 0, 0, true, 0, 0, "Good");
    EXPECT_EQ(sx, 2.0f);
    EXPECT_EQ(sy, 2.0f);
}

TEST_F(ModelSanitize, absurd_frame_sizes_leave_the_tree_alone)
{
    LuaSettingInterface tree;
    ASSERT_TRUE(tree.LoadString(
        "CalibInfos = { ImageSize = { 'wide', {} }, Cameras = { { Internal = { PixelSize = { 0, 0 },"
        " Center = { 'x', 5 } }, MajorPattern = { 3, { 'a', 2 } } } } }"));
    LuaContext* ctx = tree.GetImplement();
    // Neither 'wide' nor a table is a number, so there is no old size to scale from.
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(ctx, 1920, 1080));
    // Runs in the same Lua state and replaces only ImageSize; the cameras of the first string stay
    // as they were.
    ASSERT_TRUE(tree.LoadString("CalibInfos.ImageSize = { 1280, 720 }"));
    EXPECT_TRUE(AdjustUtilities::AdjustImageSize(ctx, 1920, 1080));  // non-numbers stay as they are
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(ctx, 1, 1920, 1080));  // PixelSize 0: no old size
    ASSERT_TRUE(ctx->DoString("Check = CalibInfos.Cameras[1].Internal.Center[1] .. "
                              "CalibInfos.Cameras[1].Internal.Center[2] .. CalibInfos.Cameras[1].MajorPattern[2][2]"));
    // Both sides grow by 1.5. The centre's 'x' stays text, 5 becomes 7.5 and the pattern's 2
    // becomes 3.0, which Lua writes with its decimal; joined without separators they read x7.53.0.
    EXPECT_STREQ(ctx->GetString("Check", 0, ""), "x7.53.0");
    EXPECT_EQ(ctx->GetTableDepth(), 0);
}

TEST_F(ModelSanitize, null_arguments_give_empty_results)
{
    EXPECT_EQ(AdjustUtilities::GetCameraCount(nullptr, nullptr), 0);
    CameraInternal in = AdjustUtilities::GetCameraInternal(0, nullptr, true);
    EXPECT_EQ(in.focal, 0.0f);
    EXPECT_EQ(AdjustUtilities::GetCameraExternal(0, nullptr).CameraPos, Vector3f());
    // With neither a camera nor a tree there is nothing to write, and that counts as success, not
    // as an error.
    EXPECT_EQ(AdjustUtilities::SetCameraInternal(nullptr, 0, nullptr), ADJUST_OK);
    AdjustUtilities::SetCameraExternal(nullptr, 0, nullptr);
    EXPECT_FALSE(AdjustUtilities::AdjustImageSize(nullptr, 1920, 1080));
    bool valid = true;
    EXPECT_TRUE(Finite(AdjustUtilities::GetCameraPixel(nullptr, nullptr, {1, 2, 3}, &valid)));
    EXPECT_FALSE(valid);
    // The validity pointer is optional, so null must be accepted there along with a null camera.
    EXPECT_TRUE(Finite(AdjustUtilities::GetLongedPixel(nullptr, {1, 2}, nullptr)));

    LuaSettingInterface tree;
    ASSERT_TRUE(tree.LoadString("CalibInfos = { Cameras = { { Internal = { Sensor = 'HD720' } } } }"));
    // A negative id gives an empty camera and must not reach the first entry, which the next line
    // reads as id 0.
    EXPECT_EQ(AdjustUtilities::GetCameraInternal(-1, tree.GetImplement(), false).sensor[0], '\0');
    EXPECT_STREQ(AdjustUtilities::GetCameraInternal(0, tree.GetImplement(), false).sensor, "HD720");
}

}  // namespace
