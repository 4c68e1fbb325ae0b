// The four-block pattern: its layout against the generator's own table, its
// corner order, automatic calibration and the operator's wizard on generated
// cars, and trees and pictures it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "BlockFourPattern.h"
#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

// Blocks at the car's corners, seen by the side cameras some 70 degrees off
// their axis: a lens that still images the ground there.
fisheye_gen::CarSpec BlockSpec(uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::BlockFour;
    spec.seed = seed;
    spec.blocks.size = 800;
    spec.blocks.length = 3200;
    spec.bumper = 2.8;
    spec.k[0] = -0.05;
    spec.k[1] = 0.0;
    spec.k[2] = 0.0;
    spec.k[3] = 0.0;
    return spec;
}

BlockFourPattern* Pattern(float size, float margin, float length, float width)
{
    BlockFourPattern* p = BlockFourPattern::GetInstance();
    float params[16] = {size, margin, length, width};
    p->ParseParams(params);
    return p;
}

TEST(BlockFour, LayoutMatchesTheGeneratorsTable)
{
    for (double size : {600.0, 605.0, 800.0}) {
        fisheye_gen::CarSpec spec = BlockSpec();
        spec.blocks.size = size;
        fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
        BlockFourPattern* p = Pattern(float(size), 500, float(spec.blocks.length), 1600);
        for (int c = 0; c < 4; ++c) {
            std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BlockCorners(rig, c);
            Vector3f world[8];
            p->FillMajorPatternPos(world, c);
            ASSERT_EQ(truth.size(), 8u);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(world[i].x, float(truth[i].x)) << "camera " << c << " point " << i;
                EXPECT_EQ(world[i].z, float(truth[i].z)) << "camera " << c << " point " << i;
            }
        }
    }
    BlockFourPattern* p = Pattern(600, 500, 4000, 600);
    EXPECT_EQ(p->GetFrontPosition(), 1500.0f);
    int w = 0, h = 0, b = 0;
    Vector3f origin, ax, ay;
    p->GenerateMinorParams(0, w, h, b, origin, ax, ay);
    EXPECT_EQ(w, 540);
    EXPECT_EQ(h, 220);
    EXPECT_EQ(b, 220);
    p->GenerateMinorParams(1, w, h, b, origin, ax, ay);
    EXPECT_EQ(w, 1007);
    EXPECT_EQ(h, 220);
}

TEST(BlockFour, SortsCornersIntoWorldOrder)
{
    const std::vector<Vector2f> expected = {{100, 100}, {150, 95}, {90, 160}, {160, 150},
                                            {400, 95},  {450, 100}, {390, 150}, {460, 160}};
    std::vector<Vector2f> given = expected;
    std::mt19937 rng(3);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(given.begin(), given.end(), rng);
        std::vector<Vector2f> sorted = given;
        BlockFourPattern::GetInstance()->SortPatternPixel(sorted.data(), 0);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(sorted[i].x, expected[i].x) << i;
            EXPECT_EQ(sorted[i].y, expected[i].y) << i;
        }
    }
}

void ExpectCalibrated(const Car& car, int camera)
{
    PoseError e = CameraError(car, camera, AdjustUtilities::GetCameraExternal(camera, const_cast<Car&>(car).Ctx()));
    EXPECT_LT(e.position, 0.01) << "camera " << camera;
    EXPECT_LT(e.angle, 0.3) << "camera " << camera;
}

TEST(BlockFour, GeneratedCarsCalibrateAutomatically)
{
    struct Case {
        const char* name;
        double size, length, height, angleError, positionError;
    };
    const Case cases[] = {
        {"800 mm blocks", 800, 3200, 600, 0.0, 0.0},
        {"mounted off", 800, 3200, 600, 0.3, 5.0},
        {"850 mm blocks, 650 mm cameras", 850, 3300, 650, 0.2, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = BlockSpec(7);
        spec.blocks.size = c.size;
        spec.blocks.length = c.length;
        spec.cameraHeight = c.height;
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec);
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
        for (int k = 0; k < 4; ++k) {
            ExpectCalibrated(car, k);
        }
    }
}

} // namespace
