// The turtle block patterns: layouts against the generator's own tables,
// their minor images and default squares, and automatic calibration of
// generated four- and six-camera cars.
#include <gtest/gtest.h>

#include <vector>

#include "CalibrationInterface.h"
#include "TurtleBlocks.h"
#include "PatternDetect.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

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
            for (int c = 0; c < spec.cameras + 1; ++c) {
                std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BlockCorners(rig, c);
                Vector3f world[8] = {};
                p->FillMajorPatternPos(world, c);
                if (c == spec.cameras) {
                    // no blocks for a camera the layout does not have
                    EXPECT_TRUE(truth.empty());
                    for (const Vector3f& w : world) EXPECT_EQ(w.Length(), 0.0f);
                    continue;
                }
                ASSERT_EQ(truth.size(), 8u);
                for (int i = 0; i < 8; ++i) {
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
    EXPECT_EQ(w[2].x, 2500.0f);
    EXPECT_EQ(w[0].x, 3500.0f);
    EXPECT_EQ(w[0].z, -1525.0f);
    EXPECT_EQ(w[1].z, -1025.0f);
    struct Size {
        int camera, width, height, strip;
    };
    for (const Size& s : {Size{0, 810, 600, 300}, Size{2, 810, 600, 300}, Size{1, 1600, 300, 600}}) {
        int width = 0, height = 0, strip = 0;
        Vector3f o, ax, ay;
        p->GenerateMinorParams(s.camera, width, height, strip, o, ax, ay);
        EXPECT_EQ(width, s.width) << s.camera;
        EXPECT_EQ(height, s.height) << s.camera;
        EXPECT_EQ(strip, s.strip) << s.camera;
        // the image's middle shows the middle between the camera's blocks
        Vector3f mid = o + ax * (width / 2.0f) - ay * (height / 2.0f);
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
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x1), 0);
    std::vector<unsigned char> blank(size_t(spec.width) * spec.height, 140);
    Vector2f out[BlockFourPattern::kDetectPoints] = {};
    std::vector<unsigned char> image(810 * 600);
    int width = 0, height = 0;
    ValidTurtle* t = ValidTurtle::GetInstance();
    t->ClearMajorPatternPixel(0);
    EXPECT_EQ(t->DetectMinorPattern(blank.data(), spec.width, 0, out, image.data(), width, height), 0);
    ASSERT_EQ(width, 810);
    for (int k = 0; k < 2; ++k) {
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
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F), 0);
        for (int k = 0; k < spec.cameras; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
    }
}

} // namespace
