// Automatic calibration of generated four-camera cars through the
// calibration interface, against the cars' truth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

namespace {

// Renders generated cars, calibrates them automatically and compares the poses left in the
// settings tree with the truth the pictures were made from. CalibrateCases does this for the whole
// case table and gathers the largest errors in a Worst, whose position and angle are separate
// maxima and may come from different cameras. The other tests take one car each, to check the
// saved file and a car with six cameras.
struct Worst {
    PoseError error;
    void Add(const PoseError& e)
    {
        error.position = std::max(error.position, e.position);
        error.angle = std::max(error.angle, e.angle);
    }
};

// Calibrates every case with the given effects and checks every camera.
Worst CalibrateCases(const fisheye_gen::Effects& fx)
{
    Worst worst;
    for (const CarCase& c : kCarCases) {
        SCOPED_TRACE(c.name);
        Car car;
        MakeCar(car, c, fx);
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A
        // failing car is reported and the next one still runs.
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
        for (int k = 0; k < 4; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            // Position error is a fraction, so 0.01 is one percent, and the angle is in degrees.
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
            worst.Add(e);
        }
    }
    return worst;
}

}  // namespace

TEST(CarCalibration, four_cameras_land_within_one_percent_and_three_tenths_of_a_degree)
{
    Worst clean = CalibrateCases(fisheye_gen::Effects{});
    fisheye_gen::Effects rough;
    rough.blurSigma = 0.6;
    rough.noiseSigma = 2.0;
    rough.gradient = 0.3;
    // The same cars and seeds as the first round, so a difference between the two results comes
    // from the picture effects alone.
    Worst degraded = CalibrateCases(rough);
    // Only a report: the limits were already checked camera by camera in CalibrateCases.
    std::printf("worst over %zu cars: position %.3f %% clean, %.3f %% with blur, noise and gradient; "
                "angle %.3f deg clean, %.3f deg with blur, noise and gradient\n",
                std::size(kCarCases), 100.0 * clean.error.position, 100.0 * degraded.error.position,
                clean.error.angle, degraded.error.angle);
}

TEST(CarCalibration, tree_holds_the_new_values_and_a_stock_interpreter_reads_the_saved_file)
{
    Car car;
    // This case has mounting errors, so the true poses differ from the nominal ones, and 500 mm
    // squares, which the numbers in the script below repeat.
    MakeCar(car, kCarCases[1]);
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
    std::string path = CarTemp("calibrated.lua");
    ASSERT_TRUE(car.tree.SaveFile(path.c_str()));

    // A second interface, so that the values come from the file and not from the tree in memory.
    LuaSettingInterface reread;
    ASSERT_TRUE(reread.LoadFile(path.c_str()));
    for (int k = 0; k < 4; ++k) {
        CameraExternal saved = AdjustUtilities::GetCameraExternal(k, reread.GetImplement());
        EXPECT_LT(CameraError(car, k, saved).position, 0.01) << k;
        // the nominal pose the tree started from is replaced
        EXPECT_FALSE(saved.CameraPos == ToVec(car.rig.nominal[size_t(k)].position)) << k;
    }
    // the stock interpreter: pattern pixels, frame values and a fitted scale
    std::string script = CarTemp("check.lua");
    // Lua counts from 1, so c[2] is camera 1 and c[4] is camera 3. With 500 mm squares the blank
    // area must be 1500 by 4000 and the front edge 1900.
    std::ofstream(script) << "dofile('" << path << "')\n"
                          << "local c = CalibInfos.Cameras\n"
                          << "assert(#c == 4 and #c[2].MajorPattern == 12 and #c[2].MinorPattern == 38)\n"
                          << "assert(CalibInfos.BlankArea[1] == 3 * 500 and CalibInfos.BlankArea[2] == 8 * 500)\n"
                          << "assert(CalibInfos.FrontEdge == 4 * 500 - 100)\n"
                          << "assert(math.abs(c[1].Internal.Scale - 1) < 0.1)\n"
                          << "assert(c[4].External.CameraPos[3] < 0)\n";
    // A failed Lua assert ends the interpreter with a non-zero status. The test needs lua5.4 on
    // the search path.
    EXPECT_EQ(std::system(("lua5.4 " + script).c_str()), 0);
}

TEST(CarCalibration, six_camera_car_calibrates_the_four_cameras_the_pattern_uses)
{
    Car car;
    MakeCar(car, kCarCases[1], {}, 6);
    ASSERT_EQ(car.rig.cameras.size(), 6u);
    // Bits 0 to 5 ask for all six cameras, and the call must still report success although the
    // pattern serves only four.
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F), 0);
    for (int k = 0; k < 4; ++k)
        EXPECT_LT(CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx())).position, 0.01) << k;
    // the two rear side cameras see no grid of this pattern: their records stay
    for (int k = 4; k < 6; ++k)
        EXPECT_EQ(AdjustUtilities::GetCameraExternal(k, car.Ctx()).CameraPos,
                  ToVec(car.rig.nominal[size_t(k)].position)) << k;
}
