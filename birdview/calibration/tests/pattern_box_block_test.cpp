// The box block pattern: its wall layout against the generator's own
// table, automatic calibration of cameras inside a generated box, and point
// tuning, whose few ground points cannot fix a face.
#include <gtest/gtest.h>

#include <vector>

#include "BoxBlockPattern.h"
#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

// Builds generated cars that stand inside a box and holds the box pattern and the calibration
// interface against the generator's truth. BoxSpec describes the car, and Parsed hands its layout
// to the pattern when a test skips calibration. The pattern is one shared instance, so each call
// reads the layout and poses that the last parse or calibration left there. The last test relies
// on this: it calibrates first, then takes the wall points, lens and pose of camera 0 from that
// instance.
fisheye_gen::CarSpec BoxSpec(uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::BoxBlock;
    spec.seed = seed;
    spec.k[0] = -0.05;
    spec.k[1] = spec.k[2] = spec.k[3] = 0.0;
    return spec;
}

// The order of the values is the contract with ParseParams: size, sizeZ, sizeX, rowGap, with the
// other twelve zero. A second call changes the layout under every pointer returned before.
BoxBlockPattern* Parsed(const fisheye_gen::BoxLayout& l)
{
    float params[16] = {float(l.size), float(l.sizeZ), float(l.sizeX), float(l.rowGap)};
    BoxBlockPattern* p = BoxBlockPattern::GetInstance();
    p->ParseParams(params);
    return p;
}

TEST(BoxBlock, WallLayoutMatchesTheGeneratorsTable)
{
    // The second size shows that the wall points follow the parameter instead of fixed numbers.
    for (double size : {400.0, 355.0}) {
        fisheye_gen::CarSpec spec = BoxSpec();
        spec.box.size = size;
        fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
        BoxBlockPattern* p = Parsed(spec.box);
        for (int c = 0; c < 5; ++c) {
            std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BoxCorners(rig, c);
            Vector3f world[16] = {};
            p->FillMajorPatternPos(world, c);
            // Index 4 lies past the four cameras with a wall, and its points must stay at zero
            // length.
            if (c == 4) {
                for (const Vector3f& w : world) EXPECT_EQ(w.Length(), 0.0f);
                continue;
            }
            ASSERT_EQ(truth.size(), 16u);
            for (int i = 0; i < 16; ++i) {
                // Exact equality is meant: the generator's double is rounded to float once, and
                // the pattern must arrive at that same float.
                EXPECT_EQ(world[i].x, float(truth[i].x)) << "camera " << c << " point " << i;
                EXPECT_EQ(world[i].y, float(truth[i].y)) << "camera " << c << " point " << i;
                EXPECT_EQ(world[i].z, float(truth[i].z)) << "camera " << c << " point " << i;
            }
        }
    }
    // the face is centred on y = 0 for an even row gap
    Vector3f w[16];
    // Parsed again because the loop above left the shared pattern at size 355.
    Parsed(BoxSpec().box)->FillMajorPatternPos(w, 0);
    EXPECT_EQ(w[0].y, -w[15].y);
}

TEST(BoxBlock, CamerasInsideAGeneratedBoxCalibrateAutomatically)
{
    struct Case {
        const char* name;
        double angleError, positionError;
    };
    for (const Case& c : {Case{"as designed", 0.0, 0.0}, Case{"mounted off", 0.5, 10.0}}) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = BoxSpec(5);
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec);
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
        for (int k = 0; k < 4; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
    }
}

TEST(BoxBlock, PointTuningRefusesPointsThatCannotFixAFace)
{
    Car car;
    MakeCarFrom(car, BoxSpec(5));
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
    const CameraExternal before = AdjustUtilities::GetCameraExternal(0, car.Ctx());
    Vector3f points[8] = {};
    int count = 0;
    ASSERT_EQ(CalibrationInterface::GenerateTuningPoint(car.Ctx(), 0, points, count), 0);
    ASSERT_GT(count, 0);
    // Both the full set of offered points and just four of them must be refused.
    for (int n : {count, 4}) {
        EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(car.Ctx(), 0, points, n), ADJUST_ERR_DEGENERATE) << n;
    }
    const CameraExternal after = AdjustUtilities::GetCameraExternal(0, car.Ctx());
    // A refused tuning must leave the stored position exactly as it was, hence zero and no
    // tolerance.
    EXPECT_EQ((after.CameraPos - before.CameraPos).Length(), 0.0f);
    // a face fit given its quad turns the camera back into the box's frame
    BoxBlockPattern* p = BoxBlockPattern::GetInstance();
    Vector3f world[16];
    p->FillMajorPatternPos(world, 0);
    Vector2f pixels[16];
    // Projected through the car's true camera without jitter, so any error left after the fit is
    // not picking noise.
    for (int i = 0; i < 16; ++i) pixels[i] = TruePixel(car, 0, world[i]);
    CameraInternal in = p->Internal(0);
    CameraExternal ex = p->External(0);
    int quad[4] = {0, 5, 10, 15};
    ASSERT_EQ(p->AdjustPattern(&in, &ex, pixels, world, 16, quad), 0);
    EXPECT_LT(CameraError(car, 0, ex).angle, 0.3);
}

} // namespace
