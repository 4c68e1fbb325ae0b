// HexBlock and ValidBlock: their layouts against the generator's own
// tables, HexBlock's order for blocks one above the other, and automatic
// calibration of generated ValidBlock cars.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "BlockVariants.h"
#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

// Only the camera count depends on the layout, six for HexBlock and four otherwise. The
// calibration test replaces the length and bumper for HexBlock afterwards.
fisheye_gen::CarSpec VariantSpec(Layout layout, uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = layout;
    spec.seed = seed;
    spec.cameras = layout == Layout::HexBlock ? 6 : 4;
    spec.blocks.size = 800;
    spec.blocks.length = 3200;
    spec.blocks.width = 1800;
    spec.bumper = 2.8;
    spec.k[0] = -0.05;
    spec.k[1] = spec.k[2] = spec.k[3] = 0.0;
    return spec;
}

// The fifth parameter differs by class: HexBlock reads the side offset there, ValidBlock the gap.
// The returned pointer is the shared instance, so parsing the same layout again changes what an
// earlier pointer sees.
BasePattern* Parsed(Layout layout, const fisheye_gen::BlockLayout& b)
{
    float params[16] = {float(b.size), float(b.frontMargin), float(b.length), float(b.width),
                        float(layout == Layout::HexBlock ? b.sideOffset : b.gap)};
    // Both branches are cast to the base because the conditional operator needs one common type.
    BasePattern* p = layout == Layout::HexBlock ? static_cast<BasePattern*>(HexBlock::GetInstance())
                                                : static_cast<BasePattern*>(ValidBlock::GetInstance());
    p->ParseParams(params);
    return p;
}

// First compares each camera's corners exactly with the generator's, then pins a few hand-worked
// numbers, which would also catch an error that generator and pattern have in common.
TEST(BlockVariants, LayoutsMatchTheGeneratorsTables)
{
    for (Layout layout : {Layout::HexBlock, Layout::ValidBlock}) {
        for (double size : {800.0, 1000.0}) {
            fisheye_gen::CarSpec spec = VariantSpec(layout);
            spec.blocks.size = size;
            fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
            BasePattern* p = Parsed(layout, spec.blocks);
            for (int c = 0; c < spec.cameras; ++c) {
                std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BlockCorners(rig, c);
                Vector3f world[8];
                p->FillMajorPatternPos(world, c);
                ASSERT_EQ(truth.size(), 8u);
                for (int i = 0; i < 8; ++i) {
                    EXPECT_EQ(world[i].x, float(truth[i].x)) << int(layout) << " camera " << c << " point " << i;
                    EXPECT_EQ(world[i].z, float(truth[i].z)) << int(layout) << " camera " << c << " point " << i;
                }
            }
        }
    }
    // HexBlock camera 1 with B 1000, L 4000, D 500
    fisheye_gen::BlockLayout hex;
    hex.size = 1000;
    hex.length = 4000;
    hex.sideOffset = 500;
    Vector3f w[8];
    // Width is not set for this layout and keeps its default. The z values of the first and last
    // point, 2100 and 1100, lie one block size of 1000 apart.
    Parsed(Layout::HexBlock, hex)->FillMajorPatternPos(w, 1);
    EXPECT_EQ(w[0].x, 3100.0f);
    EXPECT_EQ(w[0].z, 2100.0f);
    EXPECT_EQ(w[7].x, 400.0f);
    EXPECT_EQ(w[7].z, 1100.0f);
    // ValidBlock's minor images
    fisheye_gen::BlockLayout valid;
    valid.size = 800;
    valid.width = 1800;
    valid.length = 4400;
    valid.gap = 300;
    // The downcast holds because Parsed returns the ValidBlock instance for this layout.
    ValidBlock* v = static_cast<ValidBlock*>(Parsed(Layout::ValidBlock, valid));
    v->FillMajorPatternPos(w, 0);
    // Agrees with half the length plus gap plus size, 2200 + 300 + 800 = 3300; the z below
    // likewise with half the width, -(900 + 300 + 800) = -2000.
    EXPECT_EQ(w[0].x, 3300.0f);
    EXPECT_EQ(w[0].z, -2000.0f);
    int width = 0, height = 0, band = 0, width1 = 0, width3 = 0;
    Vector3f o, ax, ay;
    v->GenerateMinorParams(0, width, height, band, o, ax, ay);
    EXPECT_EQ(width, 508);
    EXPECT_EQ(height, 208);
    EXPECT_EQ(band, 208);
    v->GenerateMinorParams(1, width1, height, band, o, ax, ay);
    v->GenerateMinorParams(3, width3, height, band, o, ax, ay);
    // The images of the two side cameras are not equally wide, so one may not be sized from the
    // other.
    EXPECT_EQ(width1 - width3, 40);
}

TEST(BlockVariants, HexBlockOrdersStackedBlocksOfItsRearSideCameras)
{
    // two blocks one above the other, each listed upper pair then lower pair
    const std::vector<Vector2f> upper = {{300, 200}, {420, 205}, {290, 280}, {430, 285}};
    const std::vector<Vector2f> lower = {{280, 400}, {440, 405}, {270, 500}, {450, 505}};
    std::vector<Vector2f> rows = upper;
    rows.insert(rows.end(), lower.begin(), lower.end());
    // Entry i is the index in rows of the corner expected at place i; 0 to 3 are the upper block,
    // 4 to 7 the lower. Camera 4 starts with rows[6] = (270, 500), then rows[4] = (280, 400):
    // lower block first, left column from the bottom up, then the right column.
    const int k4[8] = {6, 4, 7, 5, 2, 0, 3, 1};
    // Each entry is 7 minus the one for camera 4, the same order turned by half a turn: camera 5
    // starts at the upper block's right column and reads downward.
    const int k5[8] = {1, 3, 0, 2, 5, 7, 4, 6};
    std::mt19937 rng(4);
    for (int camera : {4, 5}) {
        std::vector<Vector2f> given = rows;
        std::shuffle(given.begin(), given.end(), rng);
        HexBlock::GetInstance()->SortPatternPixel(given.data(), camera);
        for (int i = 0; i < 8; ++i) {
            const Vector2f& want = rows[static_cast<size_t>((camera == 4 ? k4 : k5)[i])];
            EXPECT_EQ(given[i].x, want.x) << "camera " << camera << " point " << i;
            EXPECT_EQ(given[i].y, want.y) << "camera " << camera << " point " << i;
        }
    }
    // side by side the base's order holds for them too
    std::vector<Vector2f> side = {{100, 100}, {150, 95}, {90, 160}, {160, 150},
                                  {400, 95},  {450, 100}, {390, 150}, {460, 160}};
    std::vector<Vector2f> given = side;
    std::shuffle(given.begin(), given.end(), rng);
    // The same camera must recognise from the points alone whether the blocks stand side by side
    // or stacked.
    HexBlock::GetInstance()->SortPatternPixel(given.data(), 4);
    for (int i = 0; i < 8; ++i) {
        // The eight x values all differ, so comparing x is enough to identify each corner.
        EXPECT_EQ(given[i].x, side[static_cast<size_t>(i)].x) << i;
    }
}

// Runs both classes with exact mounting and with small mounting errors, and holds all four cases
// to the same limits.
TEST(BlockVariants, GeneratedCarsCalibrateAutomatically)
{
    struct Case {
        const char* name;
        Layout layout;
        double angleError, positionError;
    };
    const Case cases[] = {
        {"ValidBlock", Layout::ValidBlock, 0.0, 0.0},
        {"ValidBlock mounted off", Layout::ValidBlock, 0.3, 5.0},
        {"HexBlock", Layout::HexBlock, 0.0, 0.0},
        {"HexBlock mounted off", Layout::HexBlock, 0.3, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = VariantSpec(c.layout, 21);
        if (c.layout == Layout::HexBlock) {
            // a long vehicle, its side blocks midway along it; the generator
            // mounts each side camera across from the middle between the
            // two blocks it sees
            spec.blocks.length = 6000;
            spec.blocks.sideOffset = 2520;
            spec.bumper = 5.6;
        }
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec);
        // 0x3F covers six cameras and is passed for the four-camera cars as well. A failure ends
        // the test here, before poses of an unfinished calibration are compared.
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F), 0);
        // Bounded by the car's own camera count, so cameras 4 and 5 are checked for HexBlock only.
        for (int k = 0; k < spec.cameras; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
    }
}

} // namespace
