// Lens and sensor tables: loading from their Lua files, lookups, the lens
// fit of a distortion table and the maximum view angle.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "AdjustCommon.h"
#include "FisheyeCamera.h"
#include "LensTable.h"
#include "SensorTable.h"

#include "model_fixture_test.h"

namespace {


// Loads lens and sensor tables from Lua files and checks lookups, the four-parameter fit and the
// angle search against known curves. The loaded tables belong to CameraLens and CameraSensor as a
// whole, not to an object, so a table loaded by one test is still there in the next. This fixture
// therefore loads its lens file before each test, and the tests outside it load what they need
// themselves. The fit and angle tests call the functions with their own numbers and need no table.
class ModelLensTable : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CameraLens::LoadLensTables((kFixtures + "/lenses.lua").c_str()), ADJUST_OK);
    }
};

// One lens with its expected numbers. The name is a lookup key in the table test but only a label
// for failure messages in the angle test.
struct LensCase {
    const char* name;
    float focal;
    float k[4];
};

TEST_F(ModelLensTable, reads_focal_length_and_parameters_by_exact_name)
{
    const LensCase cases[] = {
        {"WideLens", 1000.0f, {-120.0f, 4.0f, -0.8f, 0.05f}},
        {"SideLens", 1200.0f, {-150.0f, -2.0f, 0.3f, 0.0f}},
        {"FocalOnly", 800.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"Bare", 1000.0f, {0.0f, 0.0f, 0.0f, 0.0f}},  // missing FocalLength reads as 1000
    };
    // Counts every lens in the fixture file, including those not listed above, so adding a lens
    // there changes this number.
    EXPECT_EQ(CameraLens::GetLensCount(), 6);
    for (const LensCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(CameraLens::CheckLens(c.name));
        EXPECT_FLOAT_EQ(CameraLens::GetLensFocal(c.name), c.focal);
        // Starts from a value no lens has. A known lens without parameters must overwrite it with
        // zeros, not leave it alone.
        float k[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        CameraLens::GetLensDistFactor(c.name, k);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(k[i], c.k[i]);
    }
}

TEST_F(ModelLensTable, unknown_or_differently_cased_name_is_not_found)
{
    // Covers wrong case, a trailing blank, a mere prefix, an empty name and an unknown one; none
    // may match by similarity.
    for (const char* name : {"widelens", "WideLens ", "Wide", "", "Nothing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CameraLens::CheckLens(name));
        EXPECT_EQ(CameraLens::GetLensFocal(name), 0.0f);
        // For an unknown name the caller's array stays untouched, so callers must set it
        // beforehand or check the lens first.
        float k[4] = {7.0f, 7.0f, 7.0f, 7.0f};
        CameraLens::GetLensDistFactor(name, k);
        for (float v : k) EXPECT_EQ(v, 7.0f);
    }
    EXPECT_FALSE(CameraLens::CheckLens(nullptr));
}

TEST_F(ModelLensTable, distortion_table_fits_back_to_the_parameters_it_came_from)
{
    // heights in the fixture were generated from these; the table wins over
    // the entry's DistortionParam
    const float focal = 1100.0f;
    const float truth[4] = {-95.0f, -3.0f, 0.9f, -0.06f};
    float k[4];
    CameraLens::GetLensDistFactor("TableLens", k);
    EXPECT_NEAR(k[0], truth[0], 0.01f);
    EXPECT_NEAR(k[1], truth[1], 0.01f);
    EXPECT_NEAR(k[2], truth[2], 0.002f);
    EXPECT_NEAR(k[3], truth[3], 2e-4f);
    // Comparing the curve is stricter than comparing the parameters. An error of 0.01 in k[0]
    // alone, which multiplies the cube of the angle, would move the height at 1.9 rad by about
    // 0.07.
    for (float t = 0.0f; t <= 1.9f; t += 0.05f) {
        EXPECT_NEAR(GetRealHeight(t, focal, k), GetRealHeight(t, focal, truth), 0.01f) << t;
    }
}

TEST(ModelLensFit, rows_from_known_parameters_reproduce_them)
{
    const float focal = 1000.0f;
    const float truth[4] = {-120.0f, 4.0f, -0.8f, 0.05f};
    DistortionItem rows[20];
    for (int i = 0; i < 20; ++i) {
        // Angles are in radians and run from 0 to 0.09 * 19 = 1.71. The first row is all zeros, as
        // angle 0 has height 0.
        float t = 0.09f * static_cast<float>(i);
        rows[i] = {t, GetRealHeight(t, focal, truth), 0.0f, 0.0f};
    }
    float k[4];
    CalucateFishParam(focal, rows, 20, k);
    // The tolerance is a thousandth of the value plus a small fixed part: about 0.12 for -120 but
    // only 0.00015 for 0.05.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(k[i], truth[i], std::fabs(truth[i]) * 1e-3f + 1e-4f) << i;

    // Preset to 5 to show that the function writes zeros when it cannot fit, rather than leaving
    // the array as it was.
    float few[4] = {5.0f, 5.0f, 5.0f, 5.0f};
    CalucateFishParam(focal, rows, 3, few);  // too few rows: nothing fitted
    for (float v : few) EXPECT_EQ(v, 0.0f);
}

TEST(ModelLensReload, second_file_replaces_first_and_file_without_lens_keeps_it)
{
    // Loading the first file here makes the later check for WideLens meaningful: the lens was
    // present and must be gone after the second load.
    ASSERT_EQ(CameraLens::LoadLensTables((kFixtures + "/lenses.lua").c_str()), ADJUST_OK);
    std::string other = WriteTemp("other_lenses.lua",
                                  "Lens = { Other = { FocalLength = 500, DistortionParam = {1, 2, 3, 4} } }\n");
    ASSERT_EQ(CameraLens::LoadLensTables(other.c_str()), ADJUST_OK);
    EXPECT_EQ(CameraLens::GetLensCount(), 1);
    EXPECT_FALSE(CameraLens::CheckLens("WideLens"));
    EXPECT_FLOAT_EQ(CameraLens::GetLensFocal("Other"), 500.0f);

    std::string none = WriteTemp("no_lenses.lua", "Sensor = { X = {1, 1, 1, 1} }\n");
    // The new file has no Lens table, so the load fails, and the previous table must survive it. A
    // loader that cleared the old table first would lose "Other".
    EXPECT_EQ(CameraLens::LoadLensTables(none.c_str()), ADJUST_ERR_BAD_FILE);
    EXPECT_TRUE(CameraLens::CheckLens("Other"));
}

TEST(ModelLensReload, table_files_run_without_the_standard_library)
{
    ASSERT_EQ(CameraLens::LoadLensTables((kFixtures + "/lenses.lua").c_str()), ADJUST_OK);
    const std::string marker = testing::TempDir() + "/" + std::to_string(getpid()) + "_table_file_ran";
    // A marker left by an earlier run would look like a file created by this one.
    std::remove(marker.c_str());
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text calls a library function before it defines Lens, so the load must stop with an
    // error on the first line. The last case leaves no marker: if dofile existed, it would run an
    // empty file and the lens Evil would be loaded, which the return value and CheckLens would
    // show.
    const Case cases[] = {
        {"command", "os.execute('touch " + marker + "')\nLens = { Evil = { FocalLength = 1 } }\n"},
        {"file", "io.open('" + marker + "', 'w')\nLens = { Evil = { FocalLength = 1 } }\n"},
        {"loader", "dofile('/dev/null')\nLens = { Evil = { FocalLength = 1 } }\n"},
    };
    for (const Case& c : cases) {
        std::string path = WriteTemp("evil_lenses.lua", c.text);
        EXPECT_EQ(CameraLens::LoadLensTables(path.c_str()), ADJUST_ERR_BAD_FILE) << c.name;
        EXPECT_EQ(CameraSensor::LoadSensorTables(path.c_str()), ADJUST_ERR_BAD_FILE) << c.name;
        EXPECT_FALSE(CameraLens::CheckLens("Evil")) << c.name;
        EXPECT_TRUE(CameraLens::CheckLens("WideLens")) << c.name;
    }
    // A nonzero result means the marker does not exist, so neither the command nor the file open
    // took effect in any case.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// Reference search for the angle with the greatest height between 1 and 2 rad. A curve that only
// falls there returns 1, one that rises throughout returns 2, and of equal heights the first wins.
float DenseScanPeak(float focal, const float* k)
{
    float best = 1.0f;
    float bestHeight = GetRealHeight(best, focal, k);
    for (int i = 1; i <= 100000; ++i) {
        // Computed from the counter, as adding 1e-5 a hundred thousand times would build up
        // rounding error.
        float t = 1.0f + static_cast<float>(i) * 1e-5f;
        float h = GetRealHeight(t, focal, k);
        if (h > bestHeight) {
            bestHeight = h;
            best = t;
        }
    }
    return best;
}

TEST(ModelLensMaxAngle, matches_a_dense_scan_of_the_height_curve)
{
    const LensCase cases[] = {
        {"peak inside", 1000.0f, {-120.0f, 4.0f, -0.8f, 0.05f}},
        {"early peak", 1000.0f, {-213.0f, 0.0f, 0.0f, 0.0f}},
        {"side lens", 1200.0f, {-150.0f, -2.0f, 0.3f, 0.0f}},
        {"rising to the bound", 1000.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"peak below the bound", 1000.0f, {-400.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const LensCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The curve is flat around its peak. Near a height of 834, floats are about 0.00006 apart,
        // so angles a few 1e-4 apart can give the same height, and a tighter tolerance would test
        // rounding instead of the search.
        EXPECT_NEAR(CameraLens::GetMaxAngle(c.focal, c.k), DenseScanPeak(c.focal, c.k), 1e-3f);
    }
    const float flat[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The scan comparison would accept 1.9995; a curve without distortion must end on the bound
    // itself.
    EXPECT_FLOAT_EQ(CameraLens::GetMaxAngle(1000.0f, flat), 2.0f);
}

TEST(ModelLensMaxAngle, height_to_angle_follows_each_lens_in_turn)
{
    // the early-peak lens stops at its peak (1.25 rad); the plain one runs on
    // to 1.5 rad: a peak kept from the other lens would show in both
    const float early[4] = {-213.0f, 0.0f, 0.0f, 0.0f};
    const float plain[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The early curve is h = 1000t - 213t^3, which peaks near 834. A height of 900 is never
    // reached, so the answer depends entirely on the maximum angle passed in.
    const float earlyAngle = IterateAngle(1000.0f, early, 900.0f, CameraLens::GetMaxAngle(1000.0f, early));
    // The second round calls the early lens right after the plain one, the order in which a peak
    // remembered from the plain lens would let the angle run past 1.25.
    for (int round = 0; round < 2; ++round) {
        float angle = 0.0f;
        CameraLens::GetAngleByRealHeight(angle, 900.0f, 1000.0f, early);
        EXPECT_FLOAT_EQ(angle, earlyAngle) << round;
        CameraLens::GetAngleByRealHeight(angle, 1500.0f, 1000.0f, plain);
        EXPECT_NEAR(angle, 1.5f, 1e-3f) << round;
        float ref = 0.0f;
        CameraLens::GetRefHeightByRealHeight(ref, 900.0f, 1000.0f, early);
        // The reference height is that of an undistorted image, the tangent of the angle times the
        // focal length.
        EXPECT_FLOAT_EQ(ref, std::tan(earlyAngle) * 1000.0f) << round;
    }
}

TEST(ModelSensorTable, looks_up_grid_and_size_by_exact_name)
{
    ASSERT_EQ(CameraSensor::LoadSensorTables((kFixtures + "/sensors.lua").c_str()), ADJUST_OK);
    EXPECT_EQ(CameraSensor::GetSensorCount(), 3);
    const SensorParam* fhd = CameraSensor::CheckSensor("FHD");
    ASSERT_NE(fhd, nullptr);
    EXPECT_EQ(fhd->cols, 1920);
    EXPECT_EQ(fhd->rows, 1080);
    float w = 0.0f;
    float h = 0.0f;
    EXPECT_NE(CameraSensor::GetSensorSize("FHD", w, h), nullptr);
    // The size is the grid times the pixel size, here 3 each way: 1920 * 3 = 5760 and 1080 * 3 =
    // 3240.
    EXPECT_FLOAT_EQ(w, 5760.0f);
    EXPECT_FLOAT_EQ(h, 3240.0f);
    EXPECT_NE(CameraSensor::GetSensorSize("Tall", w, h), nullptr);
    EXPECT_FLOAT_EQ(h, 3000.0f);

    // A size cannot be negative, so -1 shows that a failed lookup leaves both outputs alone.
    w = h = -1.0f;
    EXPECT_EQ(CameraSensor::GetSensorSize("fhd", w, h), nullptr);
    EXPECT_EQ(w, -1.0f);
    EXPECT_EQ(h, -1.0f);
    EXPECT_EQ(CameraSensor::CheckSensor(nullptr), nullptr);

    // an entry that is no table is no sensor
    ASSERT_EQ(CameraSensor::LoadSensorTables(
                  WriteTemp("odd_sensors.lua", "Sensor = { Odd = 5, Good = { 1280, 720, 3, 3 } }").c_str()),
              ADJUST_OK);
    // The odd entry is skipped without failing the load and takes no place in the count.
    EXPECT_EQ(CameraSensor::GetSensorCount(), 1);
    EXPECT_EQ(CameraSensor::CheckSensor("Odd"), nullptr);
    EXPECT_NE(CameraSensor::CheckSensor("Good"), nullptr);
}

TEST(ModelLensFit, a_row_that_is_no_table_counts_as_a_row_of_zeros)
{
    // three measured rows: only with the odd row counted are there enough
    // rows (4) for the four parameters
    const std::string rows = "{ 20, 0.37, 0, 0 }, { 40, 0.67, 0, 0 }, { 60, 0.88, 0, 0 }";
    ASSERT_EQ(CameraLens::LoadLensTables(WriteTemp("odd_rows.lua",
        "Lens = { Odd = { FocalLength = 1000, DistortionTable = { 7, " + rows + " } },\n"
        "         Zero = { FocalLength = 1000, DistortionTable = { { 0, 0, 0, 0 }, " + rows + " } } }").c_str()),
              ADJUST_OK);
    // The presets differ on purpose: if neither lens were filled in, the comparison below would
    // fail instead of passing on equal leftovers.
    float odd[4] = {}, zero[4] = {1, 1, 1, 1};
    CameraLens::GetLensDistFactor("Odd", odd);
    CameraLens::GetLensDistFactor("Zero", zero);
    // With too few rows the fit returns zeros for both lenses, and they would agree without
    // proving anything. A nonzero parameter shows that four rows were counted.
    EXPECT_NE(zero[0], 0.0f);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(odd[k], zero[k]) << k;
}

}  // namespace
