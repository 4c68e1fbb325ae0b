// The fixed checkerboard pattern: its layout, and its major fits on
// generated cars against the cars' truth.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "PatternManager.h"
#include "VelkoCheckerFix.h"
#include "pattern_car_fixture_test.h"

using fisheye_gen::Layout;

namespace {

VelkoCheckerFix* Pattern()
{
    return static_cast<VelkoCheckerFix*>(PatternManager::GetInstance()->GetPattern("VelkoCheckerFix"));
}

// Runs each camera through the automatic flow: its board is found and
// fitted, its minor step fails (the rectangles beside the car are not
// searched yet); the worst error of the fitted poses.
PoseError FitMajor(Car& car, int cameras)
{
    VelkoCheckerFix* p = Pattern();
    PoseError worst;
    for (int k = 0; k < cameras; ++k) {
        SCOPED_TRACE("camera " + std::to_string(k));
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 1u << k),
                  k - 96);
        PoseError e = CameraError(car, k, p->External(k));
        EXPECT_LT(e.position, 0.01);
        EXPECT_LT(e.angle, 0.3);
        worst.position = std::max(worst.position, e.position);
        worst.angle = std::max(worst.angle, e.angle);
    }
    return worst;
}

}  // namespace

TEST(FixedChecker, layout_of_boards_rectangles_and_blank_area)
{
    VelkoCheckerFix* p = Pattern();
    ASSERT_NE(p, nullptr);
    float params[5] = {100, 300, 4000, 2000, 500};
    p->ParseParams(params);
    Vector3f m[24];
    p->FillMajorPatternPos(m, 0);
    EXPECT_EQ(m[0], Vector3f(2450, 0, -250));
    EXPECT_EQ(m[23], Vector3f(2150, 0, 250));
    p->FillMajorPatternPos(m, 1);
    EXPECT_EQ(m[0], Vector3f(1350, 0, 1450));
    EXPECT_EQ(m[23], Vector3f(850, 0, 1150));
    p->FillMajorPatternPos(m, 3);
    EXPECT_EQ(m[0], Vector3f(850, 0, -1450));
    EXPECT_EQ(m[23], Vector3f(1350, 0, -1150));
    Vector3f n[8];
    p->FillMinorPatternPos(n, 1);
    EXPECT_EQ(n[0], Vector3f(2350, 0, 950));
    EXPECT_EQ(n[3], Vector3f(2150, 0, 650));
    EXPECT_EQ(n[5], Vector3f(-2350, 0, 950));
    ASSERT_EQ(p->GetMinorPointCount(4), 4);
    p->FillMinorPatternPos(n, 4);
    EXPECT_EQ(n[0], Vector3f(-2150, 0, 950));
    EXPECT_EQ(p->GetBlankRectSize(), Vector3f(4000, 0, 2000));
    EXPECT_EQ(p->GetFrontPosition(), 2000.0f - 300.0f);
    int quad[4];
    p->GetMainQuad(0, quad);
    EXPECT_EQ(std::vector<int>(quad, quad + 4), (std::vector<int>{0, 5, 18, 23}));
}

TEST(FixedChecker, generated_boards_match_the_pattern_world_points)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::FixedChecker;
    spec.cameras = 6;
    fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
    VelkoCheckerFix* p = Pattern();
    const fisheye_gen::CheckerLayout& l = spec.checker;
    float params[5] = {float(l.square), float(l.frontOffset), float(l.length), float(l.width), float(l.sideOffset)};
    p->ParseParams(params);
    for (int k = 0; k < 6; ++k) {
        std::vector<fisheye_gen::Vec3> truth = fisheye_gen::ClothCorners(rig, k);
        ASSERT_EQ(truth.size(), 24u);
        Vector3f m[24];
        p->FillMajorPatternPos(m, k);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(m[i], ToVec(truth[size_t(i)])) << k << ":" << i;
    }
}

TEST(FixedChecker, four_cameras_fit_within_one_percent_and_three_tenths_of_a_degree)
{
    fisheye_gen::Effects rough;
    rough.blurSigma = 0.6;
    rough.noiseSigma = 2.0;
    PoseError worst[2];
    for (int pass = 0; pass < 2; ++pass) {
        for (const CarCase& c : kCarCases) {
            SCOPED_TRACE(std::string(c.name) + (pass ? " blurred" : ""));
            Car car;
            MakeCar(car, c, pass ? rough : fisheye_gen::Effects{}, 4, Layout::FixedChecker);
            PoseError e = FitMajor(car, 4);
            worst[pass].position = std::max(worst[pass].position, e.position);
            worst[pass].angle = std::max(worst[pass].angle, e.angle);
        }
    }
    std::printf("fixed checker, worst major fit: position %.3f %% clean, %.3f %% blurred and noisy; "
                "angle %.3f deg clean, %.3f deg blurred and noisy\n",
                100.0 * worst[0].position, 100.0 * worst[1].position, worst[0].angle, worst[1].angle);
}

TEST(FixedChecker, rear_side_cameras_turned_a_quarter_are_found_as_turned_grids_and_fit)
{
    Car car;
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::FixedChecker;
    spec.cameras = 6;
    spec.turnedRearSides = true;
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    spec.seed = 2;
    MakeCarFrom(car, spec);
    VelkoCheckerFix* p = Pattern();
    for (int k = 4; k < 6; ++k) {
        // each run starts from the tree, unturned
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 1u << k), k - 96);
        EXPECT_TRUE(p->Rotated()) << k;
        PoseError e = CameraError(car, k, p->External(k));
        EXPECT_LT(e.position, 0.01) << k;
        EXPECT_LT(e.angle, 0.3) << k;
        std::printf("turned camera %d: position %.3f %%, angle %.3f deg\n", k, 100.0 * e.position, e.angle);
    }
    // the next calibration looks for the upright grid again
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 1u << 0), 0 - 96);
    EXPECT_FALSE(p->Rotated());
}

TEST(FixedChecker, pictures_without_the_board_or_of_the_wrong_size_give_error_codes)
{
    Car car;
    MakeCar(car, kCarCases[0], {}, 4, Layout::FixedChecker);
    const int W = car.rig.spec.width, H = car.rig.spec.height;
    std::vector<unsigned char> blank(size_t(W) * H, 128);
    const unsigned char* views[4] = {blank.data(), blank.data(), blank.data(), blank.data()};
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 64);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x2), 1 - 64);
    // half of the front board hidden under a grey sheet
    std::vector<unsigned char> half(car.pictures[0].pixels);
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x) half[size_t(y) * W + x] = 128;
    views[0] = half.data();
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 64);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, W / 2, car.Ctx(), 0x1), ADJUST_ERR_BAD_VALUE);
}
