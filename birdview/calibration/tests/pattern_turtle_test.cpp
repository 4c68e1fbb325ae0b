// The turtle block patterns: layouts against the generator's own tables,
// their minor images and default squares, and automatic calibration of
// generated four- and six-camera cars.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CalibrationInterface.h"
#include "TurtleBlocks.h"
#include "PatternDetect.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

// Builds the car that the tests here start from. The layout alone picks the camera count, six for
// HexTurtle and four otherwise, and each test then changes only the fields it is about.
fisheye_gen::CarSpec TurtleSpec(Layout layout, uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = layout;
    spec.seed = seed;
    spec.cameras = layout == Layout::HexTurtle ? 6 : 4;
    // cameras a metre up, the side ones looking steeply down over the car's
    // side; the six-camera vehicle is long, its side blocks midway
    spec.blocks.size = 500;
    spec.blocks.width = 1800;
    spec.blocks.length = layout == Layout::HexTurtle ? 6000 : 3200;
    spec.blocks.sideOffset = 2000;
    spec.cameraHeight = 1000;
    spec.bumper = layout == Layout::HexTurtle ? 5.4 : 2.6;
    spec.sideX = 0.0;
    spec.sideReach = 0.2;
    spec.k[0] = -0.05;
    spec.k[1] = spec.k[2] = spec.k[3] = 0.0;
    return spec;
}

// The slots of params are positional: size, front margin, length, width, side offset, with the
// other eleven zero. The pattern object is obtained through GetInstance, so parsing a new layout
// replaces the one an earlier caller set on it.
ValidTurtle* Parsed(Layout layout, const fisheye_gen::BlockLayout& b)
{
    float params[16] = {float(b.size), float(b.frontMargin), float(b.length), float(b.width), float(b.sideOffset)};
    ValidTurtle* p = layout == Layout::HexTurtle ? HexTurtle::GetInstance() : ValidTurtle::GetInstance();
    p->ParseParams(params);
    return p;
}

TEST(TurtleBlocks, LayoutsMatchTheGeneratorsTables)
{
    for (Layout layout : {Layout::ValidTurtle, Layout::HexTurtle}) {
        for (double size : {500.0, 605.0}) {
            fisheye_gen::CarSpec spec = TurtleSpec(layout);
            spec.blocks.size = size;
            fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
            BasePattern* p = Parsed(layout, spec.blocks);
            // Runs one index past the last camera, so that a camera outside the layout is covered
            // as well.
            for (int c = 0; c < spec.cameras + 1; ++c) {
                std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BlockCorners(rig, c);
                // The world array starts at zero for each camera. That makes a corner the pattern
                // did not fill show up as zero instead of keeping the previous camera's value.
                Vector3f world[8] = {};
                p->FillMajorPatternPos(world, c);
                if (c == spec.cameras) {
                    // no blocks for a camera the layout does not have
                    EXPECT_TRUE(truth.empty());
                    for (const Vector3f& w : world) EXPECT_EQ(w.Length(), 0.0f);
                    continue;
                }
                // This has to stop the test, because the loop below indexes truth up to 7.
                ASSERT_EQ(truth.size(), 8u);
                for (int i = 0; i < 8; ++i) {
                    // The comparison is exact once the generator's doubles are narrowed to float,
                    // so the pattern's arithmetic has to land on the same float and not merely
                    // near it.
                    EXPECT_EQ(world[i].x, float(truth[i].x)) << int(layout) << " camera " << c << " point " << i;
                    EXPECT_EQ(world[i].z, float(truth[i].z)) << int(layout) << " camera " << c << " point " << i;
                }
            }
        }
    }
}

TEST(TurtleBlocks, MinorImagesAndDefaultSquaresSitInTheirStrips)
{
    fisheye_gen::BlockLayout b;
    b.size = 500;
    b.width = 1800;
    b.length = 4000;
    ValidTurtle* p = Parsed(Layout::ValidTurtle, b);
    Vector3f w[8];
    p->FillMajorPatternPos(w, 0);
    // With blocks of 500, corners 0 and 1 lie one block apart across the car (-1525 to -1025), and
    // corners 0 and 2 lie two blocks apart along it (3500 to 2500).
    EXPECT_EQ(w[2].x, 2500.0f);
    EXPECT_EQ(w[0].x, 3500.0f);
    EXPECT_EQ(w[0].z, -1525.0f);
    EXPECT_EQ(w[1].z, -1025.0f);
    struct Size {
        int camera, width, height, strip;
    };
    // For cameras 0 and 2 the strips take 300 columns at each end of an 810-wide image, so the
    // second one starts at 810 - 300 = 510. Camera 1's image is 1600 by 300 with strips of 600.
    for (const Size& s : {Size{0, 810, 600, 300}, Size{2, 810, 600, 300}, Size{1, 1600, 300, 600}}) {
        int width = 0, height = 0, strip = 0;
        Vector3f o, ax, ay;
        p->GenerateMinorParams(s.camera, width, height, strip, o, ax, ay);
        EXPECT_EQ(width, s.width) << s.camera;
        EXPECT_EQ(height, s.height) << s.camera;
        EXPECT_EQ(strip, s.strip) << s.camera;
        // the image's middle shows the middle between the camera's blocks
        Vector3f mid = o + ax * (width / 2.0f) - ay * (height / 2.0f);
        // w holds camera 0's corners, so this midpoint is only meaningful for camera 0, and the
        // check below is limited to it. The image's middle is reached by subtracting ay, since
        // rows run against that axis.
        Vector3f want = (w[0] + w[7]) * 0.5f;
        if (s.camera == 0) {
            EXPECT_LT((mid - want).Length(), 5.0f);
        }
    }
    // a blank picture and nothing stored: both squares lie inside their strips
    Car car;
    fisheye_gen::CarSpec spec = TurtleSpec(Layout::ValidTurtle);
    spec.blocks = b;
    MakeCarFrom(car, spec);
    // Mask 0x1 calibrates camera 0 alone. The real pictures give it a fit first, because the blank
    // picture used afterwards could not provide one.
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x1), 0);
    std::vector<unsigned char> blank(size_t(spec.width) * spec.height, 140);
    Vector2f out[BlockFourPattern::kDetectPoints] = {};
    std::vector<unsigned char> image(810 * 600);
    int width = 0, height = 0;
    ValidTurtle* t = ValidTurtle::GetInstance();
    // Drops the corners kept for camera 0, so that the squares checked below cannot come from the
    // calibration just run.
    t->ClearMajorPatternPixel(0);
    // A return of 0 means no corner was found, yet out is still filled with the default squares
    // that the loop below examines.
    EXPECT_EQ(t->DetectMinorPattern(blank.data(), spec.width, 0, out, image.data(), width, height), 0);
    // the automatic flow's form counts what was found, not what was filled in
    Vector2f pixels[BasePattern::kMaxPoints] = {};
    EXPECT_EQ(t->DetectMinorPattern(blank.data(), spec.width, 0, pixels), 0);
    ASSERT_EQ(width, 810);
    for (int k = 0; k < 2; ++k) {
        // The strip centres follow from these bounds: (0 + 300) / 2 = 150 for the first square and
        // (510 + 810) / 2 = 660 for the second. Both squares are centred on row 300, half of the
        // height of 600.
        const float lo = k == 0 ? 0.0f : 510.0f, hi = k == 0 ? 300.0f : 810.0f;
        for (int i = 4 * k; i < 4 * k + 4; ++i) {
            EXPECT_GT(out[i].x, lo) << i;
            EXPECT_LT(out[i].x, hi) << i;
            EXPECT_GT(out[i].y, 0.0f) << i;
            EXPECT_LT(out[i].y, 600.0f) << i;
        }
        // centred in the strip, one block wide
        EXPECT_FLOAT_EQ((out[4 * k].x + out[4 * k + 1].x) / 2.0f, (lo + hi) / 2.0f) << k;
        EXPECT_FLOAT_EQ((out[4 * k].y + out[4 * k + 2].y) / 2.0f, 300.0f) << k;
    }
}

TEST(TurtleBlocks, GeneratedCarsCalibrateAutomatically)
{
    struct Case {
        const char* name;
        Layout layout;
        double angleError, positionError;
    };
    const Case cases[] = {
        {"ValidTurtle", Layout::ValidTurtle, 0.0, 0.0},
        {"ValidTurtle mounted off", Layout::ValidTurtle, 0.3, 5.0},
        {"HexTurtle", Layout::HexTurtle, 0.0, 0.0},
        {"HexTurtle mounted off", Layout::HexTurtle, 0.3, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = TurtleSpec(c.layout, 21);
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec);
        // The same six-bit mask is passed for four-camera cars too, and the result must still be
        // 0. A failure ends the test here, before poses that were never computed are compared.
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F), 0);
        for (int k = 0; k < spec.cameras; ++k) {
            // The pose is read back through the car's settings context and not from the pattern
            // object, so the check also covers the result being stored there.
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
    }
}

// Where a camera pixel lies in the camera's minor image, through the
// pattern's current fit of the camera.
Vector2f MinorPixel(ValidTurtle* p, int camera, const Vector2f& pixel)
{
    int w = 0, h = 0, b = 0;
    Vector3f origin, ax, ay;
    // Origin and axes belong to the layout last parsed into p, and the fit read below changes with
    // each adjustment, so the result holds only for the moment of the call.
    p->GenerateMinorParams(camera, w, h, b, origin, ax, ay);
    CameraInternal in = p->Internal(camera);
    CameraExternal ex = p->External(camera);
    // Takes the pixel to the ground point it shows, on the plane at height 0.
    Vector3f g = AdjustUtilities::GetPosition(&in, &ex, pixel, 0.0f);
    // Each axis is the ground step of one pixel, so dividing the dot product by the squared length
    // gives pixels: with an axis of length 5 and an offset of 500 along it, 2500 / 25 = 100. The
    // second coordinate is negated because rows grow against ay.
    return Vector2f((g - origin).Dot(ax) / ax.Dot(ax), -(g - origin).Dot(ay) / ay.Dot(ay));
}

TEST(TurtleBlocks, WizardTakesOperatorPicksAPixelOffOfEveryCamera)
{
    for (Layout layout : {Layout::ValidTurtle, Layout::HexTurtle}) {
        SCOPED_TRACE(int(layout));
        fisheye_gen::CarSpec spec = TurtleSpec(layout, 11);
        spec.angleError = 0.3;
        spec.positionError = 5.0;
        Car car;
        MakeCarFrom(car, spec);
        ValidTurtle* p = layout == Layout::HexTurtle ? HexTurtle::GetInstance() : ValidTurtle::GetInstance();
        WizardRun run(car);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        int result = ADJUST_ERR_MORE_STEPS;
        int steps = 0;
        // Two steps per camera bound the loop, so a wizard that never finishes ends the test with
        // a failed check instead of hanging it.
        while (result == ADJUST_ERR_MORE_STEPS && steps < 2 * spec.cameras) {
            run.Show(steps == 0);
            EXPECT_EQ(run.count, 8);
            // Even steps pick in the camera picture and odd ones in the minor image. Step 5, for
            // example, is camera 2 in its minor image.
            const int camera = steps / 2;
            std::vector<Vector2f> picks;
            for (const auto& g : fisheye_gen::BlockCorners(car.rig, camera)) {
                Vector2f px = TruePixel(car, camera, ToVec(g)) + Vector2f(noise(rng), noise(rng));
                // The conversion must come after the previous Apply: the minor image is defined by
                // the camera's current fit, which the step before has just changed.
                picks.push_back(steps % 2 == 0 ? px : MinorPixel(p, camera, px));
            }
            // the turtle classes keep the picks' order (the grid order the
            // detector offers them in): the operator moves the offered points
            result = run.Apply(picks);
            ++steps;
        }
        // Both checks are needed together: the wizard must report success, and it must do so on
        // the very last step and not earlier.
        EXPECT_EQ(result, ADJUST_OK);
        EXPECT_EQ(steps, 2 * spec.cameras);
        // eight picks a pixel off fix a camera to a few tenths of a percent
        for (int k = 0; k < spec.cameras; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.03) << "camera " << k;
            EXPECT_LT(e.angle, 2.0) << "camera " << k;
        }
    }
}

} // namespace
