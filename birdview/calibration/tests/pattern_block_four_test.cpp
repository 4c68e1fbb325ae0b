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
    // Fields not set here keep the generator's defaults. The tests change size, length, mounting
    // errors or absent camera on the returned copy.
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

// Loads the layout into the shared pattern instance, so the values hold until the next parse. The
// order is size, margin, length, width; the twelve entries left over are zero.
BlockFourPattern* Pattern(float size, float margin, float length, float width)
{
    BlockFourPattern* p = BlockFourPattern::GetInstance();
    float params[16] = {size, margin, length, width};
    p->ParseParams(params);
    return p;
}

// Builds the same car twice, once by the generator and once by the pattern, and compares the
// corners. Equality is exact, so both sides must arrive at the same float, even for a size such as
// 605 that is not a round number.
TEST(BlockFour, LayoutMatchesTheGeneratorsTable)
{
    for (double size : {600.0, 605.0, 800.0}) {
        fisheye_gen::CarSpec spec = BlockSpec();
        spec.blocks.size = size;
        fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
        // BlockSpec sets neither margin nor width, so 500 and 1600 are literals standing beside
        // the generator's own defaults.
        BlockFourPattern* p = Pattern(float(size), 500, float(spec.blocks.length), 1600);
        for (int c = 0; c < 4; ++c) {
            std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BlockCorners(rig, c);
            Vector3f world[8];
            p->FillMajorPatternPos(world, c);
            // Must hold before the loop below indexes truth up to 7.
            ASSERT_EQ(truth.size(), 8u);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(world[i].x, float(truth[i].x)) << "camera " << c << " point " << i;
                EXPECT_EQ(world[i].z, float(truth[i].z)) << "camera " << c << " point " << i;
            }
        }
    }
    BlockFourPattern* p = Pattern(600, 500, 4000, 600);
    // Agrees with half the length less the margin: 4000 / 2 - 500 = 1500.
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
    // Block by block from left to right, and in each block the upper pair before the lower pair,
    // left before right. The corners are crooked on purpose: (150, 95) is higher than (100, 100)
    // yet comes second, so a plain sort by row or by column gives a wrong order.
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

// Reads the pose that calibration left in the car's tree and compares it with the true one. The
// defaults suit corners detected in the picture; hand-picked points need the wider limits passed
// by the wizard test. EXPECT lets the remaining cameras report too.
void ExpectCalibrated(Car& car, int camera, double position = 0.01, double angle = 0.3)
{
    PoseError e = CameraError(car, camera, AdjustUtilities::GetCameraExternal(camera, car.Ctx()));
    EXPECT_LT(e.position, position) << "camera " << camera;
    EXPECT_LT(e.angle, angle) << "camera " << camera;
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
        // Stops the test on a failure, since the poses read below would then not come from a
        // completed calibration.
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
        for (int k = 0; k < 4; ++k) {
            ExpectCalibrated(car, k);
        }
    }
}

// The minor-image pixel at which a ground corner shows: the picture is
// rendered through the camera's current fit, so the corner appears where
// that fit puts the ground point its true pixel sees.
Vector2f MinorPixel(int camera, const Vector2f& pixel)
{
    // Internal and External return the fit held in the shared pattern, so this works only after
    // the camera's major step has been applied, as the wizard loop does by calling it on odd
    // steps.
    BlockFourPattern* p = BlockFourPattern::GetInstance();
    int w = 0, h = 0, b = 0;
    Vector3f origin, ax, ay;
    p->GenerateMinorParams(camera, w, h, b, origin, ax, ay);
    CameraInternal in = p->Internal(camera);
    CameraExternal ex = p->External(camera);
    Vector3f g = AdjustUtilities::GetPosition(&in, &ex, pixel, 0.0f);
    // Projects the ground offset on each image axis and divides by the axis's squared length,
    // which yields pixels: with ax = (10, 0, 0), an offset of 250 in x gives 2500 / 100 = 25. The
    // minus sign is there because rows count against the direction of ay.
    return Vector2f((g - origin).Dot(ax) / ax.Dot(ax), -(g - origin).Dot(ay) / ay.Dot(ay));
}

// Plays the operator: each camera takes two steps, first picks in its own picture, then picks in
// the minor image made from that first fit. Noise and shuffling stand in for an unsteady hand that
// clicks in any order.
TEST(BlockFour, WizardTakesShuffledOperatorPicksOfEveryCamera)
{
    struct Case {
        const char* name;
        int absent;
        std::vector<int> cameras; // the wizard's cameras, in order
    };
    const Case cases[] = {
        {"four cameras", -1, {0, 1, 2, 3}},
        {"camera 2 left out", 2, {0, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = BlockSpec(11);
        spec.absent = c.absent;
        spec.angleError = 0.3;
        spec.positionError = 5.0;
        Car car;
        MakeCarFrom(car, spec);
        WizardRun run(car);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        int result = ADJUST_ERR_MORE_STEPS;
        size_t steps = 0;
        // The step limit ends the loop even if the wizard keeps asking for more, and the checks
        // after it then fail.
        while (result == ADJUST_ERR_MORE_STEPS && steps < 2 * c.cameras.size()) {
            run.Show(steps == 0);
            EXPECT_EQ(run.count, 8);
            // Two steps share a camera. With camera 2 left out, steps 4 and 5 give index 2, which
            // is camera 3.
            const int camera = c.cameras[steps / 2];
            std::vector<Vector2f> picks;
            for (const auto& g : fisheye_gen::BlockCorners(car.rig, camera)) {
                Vector2f px = TruePixel(car, camera, ToVec(g)) + Vector2f(noise(rng), noise(rng));
                // The noise is added before the mapping, so in the minor image it is up to one
                // camera pixel per axis carried over the ground, not one minor-image pixel.
                picks.push_back(steps % 2 == 0 ? px : MinorPixel(camera, px));
            }
            std::shuffle(picks.begin(), picks.end(), rng);
            result = run.Apply(picks);
            ++steps;
        }
        EXPECT_EQ(result, ADJUST_OK);
        // Finishing early would also give a wrong count, so a camera that was silently skipped is
        // noticed here.
        EXPECT_EQ(steps, 2 * c.cameras.size());
        // eight picks a pixel off fix a camera to a few tenths of a percent
        // per pixel; the detected corners of the automatic path do better
        for (int camera : c.cameras) {
            ExpectCalibrated(car, camera, 0.03, 2.0);
        }
    }
}

// Show is called once, so all the Apply calls below address the same first step of camera 0.
TEST(BlockFour, PicksOffThePictureAreRefusedAndTheStepStays)
{
    Car car;
    MakeCarFrom(car, BlockSpec(12));
    WizardRun run(car);
    run.Show(true);
    std::vector<Vector2f> picks;
    for (const auto& g : fisheye_gen::BlockCorners(car.rig, 0)) picks.push_back(TruePixel(car, 0, ToVec(g)));
    // One pick past the left border, one past the right and one past the bottom. The values 1280
    // and 720 sit exactly one past the last column and row of a 1280 by 720 picture.
    for (Vector2f off : {Vector2f(-5, 300), Vector2f(1280, 300), Vector2f(600, 720)}) {
        std::vector<Vector2f> bad = picks;
        // A single bad point among eight good ones must be enough to refuse the whole set.
        bad[3] = off;
        EXPECT_EQ(run.Apply(bad), ADJUST_ERR_BAD_VALUE);
    }
    // All twelve points lie in the picture, so it is their number that must cause the refusal.
    std::vector<Vector2f> many(12, picks[0]);
    EXPECT_EQ(run.Apply(many), ADJUST_ERR_BAD_VALUE);
    // the step stayed: the good picks fit camera 0 and move on
    EXPECT_EQ(run.Apply(picks), ADJUST_ERR_MORE_STEPS);
}

TEST(BlockFour, BlankPicturesAndForeignTreesFailWithoutOverrun)
{
    for (int shade : {0, 255}) {
        SCOPED_TRACE(shade);
        Car car;
        MakeCarFrom(car, BlockSpec(13));
        for (auto& p : car.pictures) std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(shade));
        // Every picture is blank, and the error has to name camera 0.
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF),
                  AdjustMajorPointsMissing(0));
    }
    // a tree another pattern left: 40 stored pixels per camera, searched
    // from (checked under the address sanitizer)
    Car car;
    MakeCarFrom(car, BlockSpec(14));
    std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
    // Spliced in ahead of each camera's External table. The text closes its own table and then
    // opens External again, because the replacement consumes that opening.
    std::string stored = "      MajorPattern = {";
    std::mt19937 rng(2);
    // stored pixels of another picture size reach past this one
    std::uniform_real_distribution<float> x(-500.0f, 2500.0f), y(-300.0f, 1500.0f);
    for (int i = 0; i < 40; ++i) stored += " { " + std::to_string(x(rng)) + ", " + std::to_string(y(rng)) + " },";
    stored += " },\n      External = {";
    for (size_t at = tree.find("      External = {"); at != std::string::npos;
         at = tree.find("      External = {", at + stored.size()))
        tree.replace(at, std::string("      External = {").size(), stored);
    const std::string flag = "DetectFromPrevious = false";
    // Here the search may resume in place, as the new text no longer contains the flag.
    for (size_t at = tree.find(flag); at != std::string::npos; at = tree.find(flag, at))
        tree.replace(at, flag.size(), "DetectFromPrevious = true");
    // Shows that the edited text still parses; otherwise the run below would not exercise the
    // stored pixels.
    ASSERT_TRUE(car.tree.LoadString(tree.c_str()));
    int r = CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF);
    // Random start points may or may not lead to the blocks, so success and missing points on one
    // of cameras 0 to 3 are both accepted. The range test relies on these codes rising with the
    // camera number.
    EXPECT_TRUE(r == ADJUST_OK || (r >= AdjustMajorPointsMissing(0) && r <= AdjustMajorPointsMissing(3))) << r;
}

} // namespace
