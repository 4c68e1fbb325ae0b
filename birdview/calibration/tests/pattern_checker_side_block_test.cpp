// The four-board pattern with solid 3 x 3 square blocks: its block table,
// automatic calibration of generated cars into the car's frame, the
// functions offered before and after the export, the wizard and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "CheckerSideBlock.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

fisheye_gen::CarSpec SideSpec(uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CheckerSideBlock;
    spec.seed = seed;
    // the end boards nearer the car than the four-board layout's, so that
    // the side cameras see the solid blocks at their corners from closer
    spec.quad.front = 1800;
    return spec;
}

fisheye_gen::Effects Soft()
{
    fisheye_gen::Effects fx;
    fx.blurSigma = 0.5;
    return fx;
}

CheckerSideBlock* Pattern(const fisheye_gen::QuadLayout& l)
{
    CheckerSideBlock* p = CheckerSideBlock::GetInstance();
    const float w = float(fisheye_gen::SideBlockWidth(l));
    float params[16] = {float(l.square), float(l.frontOffset), w, w};
    p->ParseParams(params);
    return p;
}

// A camera's point of its own frame in the car's, as the generator lays it.
fisheye_gen::Vec3 InCar(const fisheye_gen::QuadLayout& l, int camera, const Vector3f& local)
{
    // the board's near corners fix the frame: corner 18 lies at (0, -2.5 S)
    // and corner 23 at (0, 2.5 S)
    std::vector<fisheye_gen::Vec3> board = fisheye_gen::QuadMajor(l, camera);
    const fisheye_gen::Vec3 a = board[18], b = board[23], far = board[0];
    const double S = std::trunc(l.square);
    const fisheye_gen::Vec3 o{(a.x + b.x) / 2, 0.0, (a.z + b.z) / 2};
    const fisheye_gen::Vec3 ez{(b.x - a.x) / (5 * S), 0.0, (b.z - a.z) / (5 * S)};
    const fisheye_gen::Vec3 ex{(far.x - a.x) / (3 * S), 0.0, (far.z - a.z) / (3 * S)};
    return {o.x + ex.x * local.x + ez.x * local.z, 0.0, o.z + ex.z * local.x + ez.z * local.z};
}

TEST(CheckerSideBlock, BlocksThreeSquaresEachWayMatchTheGeneratorsTable)
{
    fisheye_gen::QuadLayout l;
    CheckerSideBlock* p = Pattern(l);
    EXPECT_STREQ(p->GetClassName(), "CheckerSideBlock");
    for (int camera = 0; camera < 4; ++camera) {
        SCOPED_TRACE(camera);
        Vector3f minor[8];
        p->FillMinorPatternPos(minor, camera);
        std::vector<fisheye_gen::Vec3> truth = fisheye_gen::SideBlockMinor(l, camera);
        ASSERT_EQ(truth.size(), 8u);
        for (int i = 0; i < 8; ++i) {
            fisheye_gen::Vec3 g = InCar(l, camera, minor[i]);
            EXPECT_NEAR(g.x, truth[size_t(i)].x, 1e-3) << i;
            EXPECT_NEAR(g.z, truth[size_t(i)].z, 1e-3) << i;
        }
        // square blocks of 3 S for every camera, the odd ones too
        EXPECT_EQ((minor[0] - minor[1]).Length(), 3.0f * float(l.square));
        EXPECT_EQ((minor[0] - minor[2]).Length(), 3.0f * float(l.square));
    }
}

TEST(CheckerSideBlock, GeneratedCarsCalibrateIntoTheCarsFrame)
{
    struct Case {
        const char* name;
        double height, angleError, positionError;
        uint32_t seed;
        double front = 1800;
    };
    const Case cases[] = {
        {"600 mm cameras", 600, 0.0, 0.0, 1},
        {"700 mm cameras", 700, 0.0, 0.0, 2},
        {"650 mm cameras, mounted off", 650, 0.3, 5.0, 3},
        {"625 mm cameras, mounted off", 625, 0.5, 10.0, 10},
        {"550 mm cameras, mounted off", 550, 0.25, 5.0, 7},
        // the end board's squares at the foot of a side camera's strip, their
        // edges in line with the block's: these mountings lost camera 1's and
        // camera 3's block, and with the end boards further out a row of
        // board squares passed for camera 3's block
        {"600 mm cameras, mounted off, end board under camera 1's block", 600, 0.3, 5.0, 5},
        {"600 mm cameras, mounted off, end board under camera 3's block", 600, 0.3, 5.0, 12},
        {"600 mm cameras, mounted off, end boards 2400 mm out", 600, 0.3, 5.0, 1, 2400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = SideSpec(c.seed);
        spec.quad.front = c.front;
        spec.cameraHeight = c.height;
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec, Soft());
        const int result = CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF);
        EXPECT_EQ(result, 0);
        if (result != 0) continue;
        for (int k = 0; k < 4; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
    }
}

TEST(CheckerSideBlock, TuningComesWithTheExport)
{
    Car car;
    MakeCarFrom(car, SideSpec(4), Soft());
    CheckerSideBlock* p = CheckerSideBlock::GetInstance();
    EXPECT_EQ(p->GetSupportedFuction(), 7);
    Vector2f points[8] = {};
    EXPECT_EQ(p->TuningAdjust(car.views[0], 1280, 0, points, 4), ADJUST_ERR_UNSUPPORTED);
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
    EXPECT_EQ(p->GetSupportedFuction(), 15);
}

// The board corners of the main quad and the blocks' corners in the minor
// image, from the truth through the camera's current fit.
std::vector<Vector2f> SidePicks(Car& car, int camera, int phase)
{
    CheckerSideBlock* p = CheckerSideBlock::GetInstance();
    std::vector<Vector2f> picks;
    if (phase == 0) {
        std::vector<fisheye_gen::Vec3> board = fisheye_gen::QuadMajor(car.rig.spec.quad, camera);
        for (int i : {0, 5, 18, 23}) picks.push_back(TruePixel(car, camera, ToVec(board[size_t(i)])));
        return picks;
    }
    int w = 0, h = 0, half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    p->GenerateMinorParams(camera, w, h, half, top, length, origin, ax, ay);
    CameraInternal in = p->Internal(camera);
    CameraExternal ex = p->External(camera);
    for (const auto& g : fisheye_gen::SideBlockMinor(car.rig.spec.quad, camera)) {
        Vector3f local = AdjustUtilities::GetPosition(&in, &ex, TruePixel(car, camera, ToVec(g)), 0.0f);
        picks.push_back(Vector2f((local - origin).Dot(ax) / ax.Dot(ax), -(local - origin).Dot(ay) / ay.Dot(ay)));
    }
    return picks;
}

TEST(CheckerSideBlock, WizardTakesEightStepsAndRefusesPicksOutsideThePicture)
{
    Car car;
    MakeCarFrom(car, SideSpec(6), Soft());
    WizardRun run(car);
    CheckerSideBlock* p = CheckerSideBlock::GetInstance();
    int result = 0;
    for (int s = 0; s < 8; ++s) {
        run.Show(s == 0);
        ASSERT_EQ(p->ManualStep(), s);
        std::vector<Vector2f> picks = SidePicks(car, s / 2, s % 2);
        EXPECT_EQ(run.count, int(picks.size()));
        std::vector<Vector2f> off = picks;
        off[0] = Vector2f(-1.0f, 5.0f);
        EXPECT_EQ(run.Apply(off), ADJUST_ERR_BAD_VALUE);
        EXPECT_EQ(p->ManualStep(), s);
        result = run.Apply(picks);
        EXPECT_EQ(result, s < 7 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK) << "step " << s;
    }
    EXPECT_EQ(result, ADJUST_OK);
    for (int k = 0; k < 4; ++k) {
        PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
        EXPECT_LT(e.position, 0.03) << "camera " << k;
        EXPECT_LT(e.angle, 1.0) << "camera " << k;
    }
}

TEST(CheckerSideBlock, WrongPicturesAndCoveredBlocksAreRefused)
{
    Car car;
    MakeCarFrom(car, SideSpec(7));
    std::vector<fisheye_gen::Image> kept = car.pictures;
    // pictures of the cloth of squares: no board before any camera
    fisheye_gen::CarSpec other;
    other.seed = 7;
    Car wrong;
    MakeCarFrom(wrong, other);
    for (size_t k = 0; k < kept.size(); ++k) car.views[k] = wrong.views[k];
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF),
              AdjustMajorPointsMissing(0));
    // camera 1's right block under a cover: its minor corners are missing
    for (size_t k = 0; k < kept.size(); ++k) car.views[k] = car.pictures[k].pixels.data();
    fisheye_gen::CarRig covered = car.rig;
    std::vector<fisheye_gen::Vec3> block = fisheye_gen::SideBlockMinor(car.rig.spec.quad, 1);
    const double x0 = std::min(block[4].x, block[7].x), x1 = std::max(block[4].x, block[7].x);
    const double z0 = std::min(block[4].z, block[7].z), z1 = std::max(block[4].z, block[7].z);
    covered.cloth.insert(covered.cloth.begin(),
                         fisheye_gen::Patch{x0 - 100, z0 - 100, x1 + 100, z1 + 100, covered.ground});
    car.pictures[1] = fisheye_gen::Render(fisheye_gen::CameraScene(covered, 1), Soft());
    car.views[1] = car.pictures[1].pixels.data();
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF),
              AdjustMinorPointsMissing(1));
}

} // namespace
