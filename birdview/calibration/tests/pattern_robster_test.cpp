// The zig-zag pattern: its layout against the generator's own table, the
// corner merge and order, automatic calibration and the operator's wizard on
// generated cars, and pictures, picks and trees it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "RobsterPattern.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

const int kPatternCameras[] = {0, 1, 3, 4, 5};

fisheye_gen::CarSpec RobsterSpec(uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::Robster;
    spec.seed = seed;
    return spec;
}

// Pictures a little soft, as a lens gives them.
fisheye_gen::Effects Soft(double sigma = 0.5)
{
    fisheye_gen::Effects fx;
    fx.blurSigma = sigma;
    return fx;
}

RobsterPattern* Pattern(const fisheye_gen::RobsterLayout& l)
{
    RobsterPattern* p = RobsterPattern::GetInstance();
    float params[16] = {float(l.block),    float(l.frontMargin), float(l.blankWidth),
                        float(l.frontGap), float(l.checkerGap),  float(l.chelaGap)};
    p->ParseParams(params);
    return p;
}

void ExpectCalibrated(Car& car, int camera, double position = 0.01, double angle = 0.3)
{
    PoseError e = CameraError(car, camera, AdjustUtilities::GetCameraExternal(camera, car.Ctx()));
    EXPECT_LT(e.position, position) << "camera " << camera;
    EXPECT_LT(e.angle, angle) << "camera " << camera;
}

TEST(Robster, LayoutMatchesTheGeneratorsTable)
{
    fisheye_gen::RobsterLayout odd;
    odd.block = 350;
    odd.blankWidth = 1801;
    odd.frontGap = 650;
    odd.checkerGap = 1250;
    odd.chelaGap = 901;
    for (const fisheye_gen::RobsterLayout& l : {fisheye_gen::RobsterLayout{}, odd}) {
        RobsterPattern* p = Pattern(l);
        for (int c = 0; c < 6; ++c) {
            std::vector<fisheye_gen::Vec3> major = fisheye_gen::RobsterMajor(l, c);
            std::vector<fisheye_gen::Vec3> minor = fisheye_gen::RobsterMinor(l, c);
            ASSERT_EQ(p->GetMajorPointCount(c), int(major.size())) << "camera " << c;
            EXPECT_EQ(p->GetMinorPointCount(c), 26);
            Vector3f world[64];
            p->FillMajorPatternPos(world, c);
            for (size_t i = 0; i < major.size(); ++i) {
                EXPECT_EQ(world[i].x, float(major[i].x)) << "camera " << c << " major " << i;
                EXPECT_EQ(world[i].z, float(major[i].z)) << "camera " << c << " major " << i;
            }
            if (c == 2) continue;
            ASSERT_EQ(minor.size(), 26u);
            p->FillMinorPatternPos(world, c);
            for (size_t i = 0; i < minor.size(); ++i) {
                EXPECT_EQ(world[i].x, float(minor[i].x)) << "camera " << c << " minor " << i;
                EXPECT_EQ(world[i].z, float(minor[i].z)) << "camera " << c << " minor " << i;
            }
        }
    }
    // the blank area and its front edge, and the half width of odd and
    // negative widths
    fisheye_gen::RobsterLayout small{100, 200, 1800, 300, 400, 500};
    RobsterPattern* p = Pattern(small);
    EXPECT_EQ(p->GetFrontPosition(), 1600.0f);
    Vector3f blank = p->GetBlankRectSize();
    EXPECT_EQ(blank.x, 3200.0f);
    EXPECT_EQ(blank.z, 1800.0f);
    Vector3f part[13];
    for (float width : {1801.0f, -1801.0f}) {
        float params[16] = {100, 200, width, 300, 400, 500};
        p->ParseParams(params);
        p->FillPatternPartPos(part, 0, 1);
        EXPECT_EQ(part[2].z, width > 0 ? 900.0f : -900.0f);
    }
    // the minor image: 50 pixels to a square, 7 squares high
    p = Pattern(fisheye_gen::RobsterLayout{});
    int w = 0, h = 0, lw = 0, rw = 0;
    float length = 0.0f;
    Vector3f origin, ax, ay;
    ASSERT_TRUE(p->GenerateMinorParams(4, w, h, lw, rw, length, origin, ax, ay));
    EXPECT_EQ(h, 350);
    EXPECT_EQ(w, 500);  // chela gap 800 + 8 squares, at 8 mm a pixel
    EXPECT_EQ(lw + rw, w);
    EXPECT_FALSE(p->GenerateMinorParams(2, w, h, lw, rw, length, origin, ax, ay));
}

TEST(Robster, MergesTheCornersSquaresShare)
{
    // two 10-pixel squares touching at (10, 10), the shared corner found
    // half a pixel apart
    std::vector<Vector2f> p = {{10.5f, 10.5f}, {20, 10}, {10, 20}, {20, 20}, {0, 0}, {10, 0}, {0, 10}, {10, 10}};
    EXPECT_EQ(MergeNearPoints(p.data(), 8), 7);
    const Vector2f shared(10.25f, 10.25f);
    EXPECT_EQ(std::count_if(p.begin(), p.begin() + 7,
                            [&](const Vector2f& q) { return (q - shared).Length() < 1e-4f; }),
              1);
    // apart, nothing merges; fewer than a quad is left as it is
    std::vector<Vector2f> apart = {{0, 0}, {10, 0}, {0, 10}, {10, 10}, {30, 0}, {40, 0}, {30, 10}, {40, 10}};
    EXPECT_EQ(MergeNearPoints(apart.data(), 8), 8);
    std::vector<Vector2f> few = {{0, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(MergeNearPoints(few.data(), 3), 3);
}

// Where a ground point shows in a camera's minor image.
Vector2f MinorPixelOfGround(RobsterPattern* p, int camera, const Vector3f& g)
{
    int w = 0, h = 0, lw = 0, rw = 0;
    float length = 0.0f;
    Vector3f origin, ax, ay;
    p->GenerateMinorParams(camera, w, h, lw, rw, length, origin, ax, ay);
    return Vector2f((g - origin).Dot(ax) / ax.Dot(ax), -(g - origin).Dot(ay) / ay.Dot(ay));
}

TEST(Robster, SortsShuffledCornersIntoWorldOrder)
{
    // camera 0 in its own picture, the others in their minor images
    Car car;
    MakeCarFrom(car, RobsterSpec());
    RobsterPattern* p = Pattern(car.rig.spec.robster);
    std::mt19937 rng(4);
    for (int camera : kPatternCameras) {
        SCOPED_TRACE(camera);
        std::vector<Vector2f> expected;
        for (const auto& g : fisheye_gen::RobsterMinor(car.rig.spec.robster, camera)) {
            expected.push_back(camera == 0 ? TruePixel(car, 0, ToVec(g)) : MinorPixelOfGround(p, camera, ToVec(g)));
        }
        ASSERT_EQ(expected.size(), 26u);
        for (int round = 0; round < 3; ++round) {
            std::vector<Vector2f> given = expected;
            std::shuffle(given.begin(), given.begin() + 13, rng);
            std::shuffle(given.begin() + 13, given.end(), rng);
            p->SortPatternPixel(given.data(), 26, camera);
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(given[i].x, expected[i].x) << i;
                EXPECT_EQ(given[i].y, expected[i].y) << i;
            }
        }
    }
    std::vector<Vector2f> few = {{5, 1}, {1, 5}, {3, 3}};
    few.resize(25, Vector2f(2, 2));
    std::vector<Vector2f> kept = few;
    p->SortPatternPixel(kept.data(), 25, 0);
    EXPECT_EQ(kept[0].x, few[0].x);
    EXPECT_EQ(kept[1].x, few[1].x);
}

TEST(Robster, GeneratedCarsCalibrateAutomatically)
{
    struct Case {
        const char* name;
        double height, angleError, positionError, blur;
        uint32_t seed;
    };
    const Case cases[] = {
        {"600 mm cameras", 600, 0.0, 0.0, 0.5, 1},
        {"650 mm cameras, mounted off", 650, 0.3, 5.0, 0.5, 3},
        // a chela corner the quad finder puts 3 to 4 pixels off
        {"650 mm cameras, mounted off another way", 650, 0.3, 5.0, 0.5, 7},
        // a chela in camera 1's minor image whose lengthened edges reach
        // across the next square
        {"650 mm cameras, mounted off a third way", 650, 0.3, 5.0, 0.5, 4},
        // outer chela corners that a small refinement window pulls inwards
        {"650 mm cameras, mounted off a fourth way", 650, 0.3, 5.0, 0.5, 11},
        // the side checkers' main quad is no rectangle: the pose it starts
        // from leaves camera 3 in a false minimum or below the ground
        {"600 mm cameras, mounted further off", 600, 0.5, 10.0, 0.5, 4},
        {"650 mm cameras, mounted off, softer pictures", 650, 0.3, 5.0, 1.0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = RobsterSpec(c.seed);
        spec.cameraHeight = c.height;
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec, Soft(c.blur));
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F), 0);
        for (int k : kPatternCameras) {
            ExpectCalibrated(car, k);
        }
    }
}

TEST(Robster, AFrontBlockOfAnotherCornerCountIsRefused)
{
    // a fifth square continues the left front block's chain past its far
    // end: 16 corners there and 13 on the right are not the 26 of the layout
    Car car;
    MakeCarFrom(car, RobsterSpec(), Soft());
    const fisheye_gen::RobsterLayout& l = car.rig.spec.robster;
    const double b = l.block, hw = l.blankWidth / 2.0;
    const double F = l.frontGap + l.checkerGap + l.chelaGap + 10.0 * b;
    fisheye_gen::Patch extra{F, -hw - b, F + b, -hw, 25};
    car.rig.cloth.insert(car.rig.cloth.begin(), extra);
    car.pictures[0] = fisheye_gen::Render(fisheye_gen::CameraScene(car.rig, 0), Soft());
    car.views[0] = car.pictures[0].pixels.data();
    RobsterPattern* p = RobsterPattern::GetInstance();
    Vector2f out[128];
    EXPECT_EQ(p->DetectFrontBlocks(car.views[0], 1280, 102, 180, 1075, 468, out), 13);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F),
              AdjustMajorPointsMissing(0));
}

// Picks of one wizard step from the truth: the corners the step asks for,
// in the camera picture (phase 0) or in the minor image rendered through
// the camera's current fit (phase 1). A side camera's fit to its one
// checker moves with a tenth of a pixel, so the picks are exact unless a
// jitter is given.
std::vector<Vector2f> TruePicks(Car& car, int camera, int phase, std::mt19937* rng = nullptr)
{
    RobsterPattern* p = RobsterPattern::GetInstance();
    int indexes[8];
    const int k = p->GetManualIndex(camera, phase, indexes);
    std::vector<fisheye_gen::Vec3> world = phase == 0 ? fisheye_gen::RobsterMajor(car.rig.spec.robster, camera)
                                                      : fisheye_gen::RobsterMinor(car.rig.spec.robster, camera);
    std::vector<Vector2f> picks;
    for (int i = 0; i < k; ++i) {
        Vector2f px = TruePixel(car, camera, ToVec(world[size_t(indexes[i])]), rng);
        if (phase != 0) {
            CameraInternal in = p->Internal(camera);
            CameraExternal ex = p->External(camera);
            px = MinorPixelOfGround(p, camera, AdjustUtilities::GetPosition(&in, &ex, px, 0.0f));
        }
        picks.push_back(px);
    }
    return picks;
}

TEST(Robster, WizardWalksTheTenStepsOfItsCamerasAndAdvancesOnlyOnSuccess)
{
    struct Case {
        const char* name;
        int absent;
    };
    for (const Case& c : {Case{"six cameras", -1}, Case{"no rear camera", 2}}) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = RobsterSpec(9);
        spec.absent = c.absent;
        spec.angleError = 0.3;
        spec.positionError = 5.0;
        Car car;
        MakeCarFrom(car, spec, Soft());
        WizardRun run(car);
        RobsterPattern* p = RobsterPattern::GetInstance();
        int result = ADJUST_ERR_MORE_STEPS;
        int steps = 0;
        bool restart = true;
        for (int camera : kPatternCameras) {
            for (int phase = 0; phase < 2; ++phase) {
                run.Show(restart);
                restart = false;
                ASSERT_EQ(p->ManualStep(), 2 * camera + phase);
                std::vector<Vector2f> picks = TruePicks(car, camera, phase);
                EXPECT_EQ(run.count, int(picks.size()));
                // picks off the picture and a wrong count leave the step
                std::vector<Vector2f> off = picks;
                off[1] = Vector2f(-3.0f, 10.0f);
                EXPECT_EQ(run.Apply(off), ADJUST_ERR_BAD_VALUE);
                std::vector<Vector2f> more = picks;
                more.push_back(picks[0]);
                EXPECT_EQ(run.Apply(more), ADJUST_ERR_BAD_VALUE);
                EXPECT_EQ(p->ManualStep(), 2 * camera + phase);
                result = run.Apply(picks);
                ++steps;
                if (steps < 10) {
                    EXPECT_EQ(result, ADJUST_ERR_MORE_STEPS) << "camera " << camera << " phase " << phase;
                }
            }
        }
        EXPECT_EQ(result, ADJUST_OK);
        EXPECT_EQ(p->ManualStep(), RobsterPattern::kManualSteps);
        // after the last step there is no picture to offer
        run.count = -1;
        run.Show(false);
        EXPECT_EQ(run.count, -1);
        for (int camera : kPatternCameras) {
            ExpectCalibrated(car, camera, 0.03, 1.0);
        }
    }
}

TEST(Robster, FourPicksWithoutStoredPixelsFitFromTheirOwnQuad)
{
    // a fresh tree holds no stored corners: the side camera is fitted to
    // its four picks alone (checked under the address sanitizer: the picks
    // are all the fit may read)
    Car car;
    MakeCarFrom(car, RobsterSpec(10), Soft());
    WizardRun run(car);
    run.Show(true);
    RobsterPattern* p = RobsterPattern::GetInstance();
    std::mt19937 rng(7);
    for (int camera : {1, 4}) {
        SCOPED_TRACE(camera);
        std::vector<Vector2f> picks = TruePicks(car, camera, 0, &rng);
        ASSERT_EQ(picks.size(), 4u);
        std::unique_ptr<Vector2f[]> exact(new Vector2f[4]);
        std::copy(picks.begin(), picks.end(), exact.get());
        EXPECT_EQ(p->PickingAdjust(nullptr, 1280, camera, 0, exact.get(), 4), ADJUST_OK);
        PoseError e = CameraError(car, camera, p->External(camera));
        EXPECT_LT(e.angle, 3.0);
    }
}

TEST(Robster, BlankAndForeignPicturesAndTreesFailWithoutOverrun)
{
    for (int shade : {0, 255}) {
        SCOPED_TRACE(shade);
        Car car;
        MakeCarFrom(car, RobsterSpec(13));
        for (auto& pic : car.pictures) std::fill(pic.pixels.begin(), pic.pixels.end(), uint8_t(shade));
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F),
                  AdjustMajorPointsMissing(0));
    }
    {
        // the right front block half under a cover of the ground's shade:
        // its chain is short of its corners
        Car car;
        MakeCarFrom(car, RobsterSpec(17), Soft());
        const fisheye_gen::RobsterLayout& l = car.rig.spec.robster;
        const double b = l.block, hw = l.blankWidth / 2.0;
        const double F = l.frontGap + l.checkerGap + l.chelaGap + 10.0 * b;
        car.rig.cloth.insert(car.rig.cloth.begin(), fisheye_gen::Patch{F - 2.0 * b, hw - 10.0, F + 10.0, hw + 3.0 * b,
                                                                        car.rig.ground});
        car.pictures[0] = fisheye_gen::Render(fisheye_gen::CameraScene(car.rig, 0), Soft());
        car.views[0] = car.pictures[0].pixels.data();
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F),
                  AdjustMajorPointsMissing(0));
    }
    {
        // pictures of the four-block layout under this pattern's tree
        Car blocks;
        fisheye_gen::CarSpec spec;
        spec.layout = Layout::BlockFour;
        spec.cameras = 6;
        MakeCarFrom(blocks, spec);
        Car car;
        MakeCarFrom(car, RobsterSpec(14));
        int r = CalibrationInterface::AutoCalibrateCameras(blocks.views, 1280, car.Ctx(), 0x3F);
        EXPECT_TRUE(r >= AdjustMajorPointsMissing(0) && r <= AdjustMinorPointsMissing(5) + 64 && r != 0) << r;
    }
    // a tree another pattern left: 40 stored pixels per camera reaching
    // past the picture; the wizard's first step neither uses nor overruns
    // them
    Car car;
    MakeCarFrom(car, RobsterSpec(15), Soft());
    std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
    std::string stored = "      MajorPattern = {";
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> x(-500.0f, 2500.0f), y(-300.0f, 1500.0f);
    for (int i = 0; i < 40; ++i) stored += " { " + std::to_string(x(rng)) + ", " + std::to_string(y(rng)) + " },";
    stored += " },\n      External = {";
    for (size_t at = tree.find("      External = {"); at != std::string::npos;
         at = tree.find("      External = {", at + stored.size()))
        tree.replace(at, std::string("      External = {").size(), stored);
    ASSERT_TRUE(car.tree.LoadString(tree.c_str()));
    WizardRun run(car);
    run.Show(true);
    std::mt19937 jitter(3);
    EXPECT_EQ(run.Apply(TruePicks(car, 0, 0, &jitter)), ADJUST_ERR_MORE_STEPS);
    ExpectCalibrated(car, 0, 0.03, 1.0);
}

TEST(Robster, AMinorImageFullOfSquaresStaysInItsBuffers)
{
    // a checker cloth under camera 1: each band finds the most quads the
    // finder returns (checked under the address sanitizer)
    Car car;
    MakeCarFrom(car, RobsterSpec(16), Soft());
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x2), 0);
    std::vector<fisheye_gen::Patch> cloth;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 12; ++j)
            if ((i + j) % 2 == 0) cloth.push_back({-2000.0 + 200.0 * i, 600.0 + 200.0 * j, -1800.0 + 200.0 * i, 800.0 + 200.0 * j, 25});
    car.rig.cloth = cloth;
    car.pictures[1] = fisheye_gen::Render(fisheye_gen::CameraScene(car.rig, 1), Soft());
    car.views[1] = car.pictures[1].pixels.data();
    RobsterPattern* p = RobsterPattern::GetInstance();
    std::vector<unsigned char> image(1280 * 720);
    Vector2f points[16];
    int w = 0, h = 0, count = 0;
    p->GeneratePickingImage(car.views[1], 1280, 1, 1, image.data(), w, h, points, count);
    EXPECT_EQ(count, 8);
    EXPECT_GT(w, 0);
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(points[i].x >= 0.0f && points[i].x < float(w) && points[i].y >= 0.0f && points[i].y < float(h));
    }
    Vector2f out[128];
    EXPECT_LT(p->DetectMinorPattern(car.views[1], 1280, 1, out), 26);
}

TEST(Robster, HasNoTuningAndSupportsTheRectangleFunctions)
{
    RobsterPattern* p = RobsterPattern::GetInstance();
    EXPECT_EQ(p->GetSupportedFuction(), 0x1f);
    Vector2f points[8] = {};
    EXPECT_EQ(p->TuningAdjust(nullptr, 0, 1, points, 8), ADJUST_OK);
    EXPECT_STREQ(p->GetClassName(), "RobsterPattern");
}

} // namespace
