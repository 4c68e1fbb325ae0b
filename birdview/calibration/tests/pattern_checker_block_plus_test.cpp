// The checker pattern with corner blocks: its block layout against the
// generator's table, the minor image geometry, the tallest-quad rule, the
// blocks offered when none is found, and automatic calibration of generated
// cars, one with a focal length off the lens table's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "CheckerBlockPlus.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

CheckerBlockPlus* Parsed(const fisheye_gen::CheckerLayout& l)
{
    float params[16] = {float(l.square), float(l.frontOffset), float(l.length), float(l.width), float(l.sideOffset)};
    CheckerBlockPlus* p = CheckerBlockPlus::GetInstance();
    p->ParseParams(params);
    return p;
}

TEST(CheckerBlockPlus, BlocksMatchTheGeneratorsTable)
{
    for (double square : {150.0, 155.0}) {
        fisheye_gen::CarSpec spec;
        spec.layout = Layout::CheckerBlockPlus;
        spec.checker.square = square;
        fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
        CheckerBlockPlus* p = Parsed(spec.checker);
        for (int c = 0; c < 5; ++c) {
            std::vector<fisheye_gen::Vec3> truth = fisheye_gen::BlockCorners(rig, c);
            Vector3f world[8] = {};
            p->FillMinorPatternPos(world, c);
            if (c == 4) {
                for (const Vector3f& w : world) EXPECT_EQ(w.Length(), 0.0f);
                continue;
            }
            ASSERT_EQ(truth.size(), 8u);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(world[i].x, float(truth[i].x)) << "camera " << c << " point " << i;
                EXPECT_EQ(world[i].z, float(truth[i].z)) << "camera " << c << " point " << i;
            }
        }
    }
    fisheye_gen::CheckerLayout l;
    CheckerBlockPlus* p = Parsed(l);
    struct Size {
        int camera, width, height, strip;
    };
    const int side = static_cast<int>((l.length + 17 * l.square) / (l.square / 20) + 0.5);
    for (const Size& s : {Size{0, 540, 180, 200}, Size{2, 540, 180, 200}, Size{1, side, 180, 280}}) {
        int w = 0, h = 0, left = 0, right = 0;
        Vector3f o, ax, ay;
        ASSERT_TRUE(p->GenerateMinorParams(s.camera, w, h, left, right, o, ax, ay));
        EXPECT_EQ(w, s.width) << s.camera;
        EXPECT_EQ(h, s.height) << s.camera;
        EXPECT_EQ(left, s.strip) << s.camera;
        EXPECT_EQ(right, s.strip) << s.camera;
    }
}

TEST(CheckerBlockPlus, TallestQuadWinsByMoreThanTheKeptInteger)
{
    auto quad = [](float top, float height, float x) {
        return std::vector<Vector2f>{{x, top}, {x + 40, top}, {x, top + height}, {x + 40, top + height}};
    };
    struct Case {
        float first, second;
        bool firstKept;
    };
    for (const Case& c : {Case{50.7f, 50.3f, false}, Case{50.7f, 50.0f, true}, Case{40.0f, 40.0f, true}}) {
        std::vector<Vector2f> points = quad(10, c.first, 0);
        std::vector<Vector2f> b = quad(12, c.second, 100);
        points.insert(points.end(), b.begin(), b.end());
        KeepTallestQuad(points.data(), 8);
        EXPECT_EQ(points[0].x, c.firstKept ? 0.0f : 100.0f) << c.first << " then " << c.second;
        EXPECT_FLOAT_EQ(points[2].y - points[0].y, c.firstKept ? c.first : c.second) << c.first << " then " << c.second;
    }
}

TEST(CheckerBlockPlus, GeneratedCarsCalibrateAutomatically)
{
    struct Case {
        const char* name;
        double angleError, positionError, scale;
        double height = 800, blur = 0.0;
        uint32_t seed = 3;
    };
    const Case cases[] = {
        {"as designed", 0.0, 0.0, 1.0},
        {"mounted off", 0.3, 5.0, 1.0},
        // blur rounds the solid blocks' corners: found near the corners
        // alone they sat inside the blocks and tilted a side camera by 0.36
        // to 0.54 degrees
        {"soft picture", 0.0, 0.0, 1.0, 800, 0.5},
        {"600 mm cameras, soft picture, mounted off", 0.3, 5.0, 1.0, 600, 0.5, 5},
        // a block at the rim of a side camera's picture: its outer corners
        // were found 12 px out and the refinement refused to move them so
        // far, a side camera 2.9 % and 0.6 degrees off
        {"700 mm cameras, blurred, mounted off", 0.5, 10.0, 1.0, 700, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec;
        spec.layout = Layout::CheckerBlockPlus;
        // cameras high enough to see the corner blocks clear of the boards
        spec.cameraHeight = c.height;
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        spec.scale = c.scale;
        spec.seed = c.seed;
        fisheye_gen::Effects fx;
        fx.blurSigma = c.blur;
        Car car;
        MakeCarFrom(car, spec, fx);
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 0xF), 0);
        for (int k = 0; k < 4; ++k) {
            PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
    }
}

TEST(CheckerBlockPlus, ALoneBlockTooLargeScalesTheFocalLengthByTheFourthRootOfItsSize)
{
    // camera 0 sees only its left block, printed larger than the layout
    // says: within a tenth it is taken as it is, a fifth larger scales the
    // lens once by 1.2^(1/4); one block of two still fails the camera
    struct Print {
        double grow, focal;
    };
    for (const Print& pr : {Print{1.05, 1.0}, Print{1.2, std::pow(1.2, 0.25)}}) {
        SCOPED_TRACE("printed " + std::to_string(pr.grow));
        fisheye_gen::CarSpec spec;
        spec.layout = Layout::CheckerBlockPlus;
        spec.cameraHeight = 800;
        Car car;
        MakeCarFrom(car, spec);
        fisheye_gen::CarRig rig = car.rig;
        // the blocks are the last four patches: front left, front right, ...
        const size_t fl = rig.cloth.size() - 4;
        fisheye_gen::Patch& b = rig.cloth[fl];
        const double mx = 0.5 * (b.x0 + b.x1), mz = 0.5 * (b.z0 + b.z1), half = 0.5 * pr.grow * (b.x1 - b.x0);
        b = {mx - half, mz - half, mx + half, mz + half, b.shade};
        rig.cloth.erase(rig.cloth.begin() + static_cast<long>(fl) + 1);
        fisheye_gen::Image one = fisheye_gen::Render(fisheye_gen::CameraScene(rig, 0), {});
        const unsigned char* views[4] = {one.pixels.data(), car.views[1], car.views[2], car.views[3]};
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, spec.width, car.Ctx(), 1u << 0), 0 - 96);
        const double focal = CheckerBlockPlus::GetInstance()->Internal(0).focal / (spec.focalPx * spec.pitch);
        // the board fit moves the focal length by a few thousandths itself
        EXPECT_NEAR(focal, pr.focal, 0.005);
    }
}

TEST(CheckerBlockPlus, NoBlockFoundOffersDefaultSquares)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CheckerBlockPlus;
    Car car;
    MakeCarFrom(car, spec);
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 0x1), 0);
    CheckerBlockPlus* p = CheckerBlockPlus::GetInstance();
    p->ClearMinorPatternPixel(0);
    std::vector<unsigned char> blank(size_t(spec.width) * spec.height, 140);
    // the automatic flow's buffer: the detector's lists never reach past it
    Vector2f out[BasePattern::kMaxPoints] = {};
    std::vector<unsigned char> image(size_t(spec.width) * spec.height);
    int w = 0, h = 0;
    EXPECT_EQ(p->DetectMinorPattern(blank.data(), spec.width, 0, out, image.data(), w, h), 0);
    ASSERT_EQ(w, 540);
    ASSERT_EQ(h, 180);
    // side 60, the left one centred on a 100-pixel block in its 200 strip
    EXPECT_FLOAT_EQ(out[0].x, 50.0f);
    EXPECT_FLOAT_EQ(out[0].y, 40.0f);
    EXPECT_FLOAT_EQ(out[3].x - out[0].x, 60.0f);
    EXPECT_FLOAT_EQ(out[5].x, 490.0f);
    EXPECT_FLOAT_EQ(out[4].x, 430.0f);
}

TEST(CheckerBlockPlus, ManyQuadsInAStripStayOutOfTheCallersEightPoints)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CheckerBlockPlus;
    spec.cameraHeight = 800;
    Car car;
    MakeCarFrom(car, spec);
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 0x1), 0);
    // four small squares where camera 0's left block lies: its strip holds
    // four quads (checked under the address sanitizer)
    fisheye_gen::CarRig rig = car.rig;
    const size_t fl = rig.cloth.size() - 4;
    const double s = spec.checker.square, end = std::trunc(spec.checker.length / 2.0);
    rig.cloth.erase(rig.cloth.begin() + static_cast<long>(fl));
    // staggered, so that no two share an edge line
    const double at[4][2] = {{0.8, -11.2}, {3.6, -10.4}, {1.6, -7.9}, {4.3, -6.8}};
    for (const auto& a : at) {
        const double x0 = end + a[0] * s, z0 = a[1] * s;
        rig.cloth.push_back({x0, z0, x0 + 1.3 * s, z0 + 1.3 * s, 25});
    }
    fisheye_gen::Image strewn = fisheye_gen::Render(fisheye_gen::CameraScene(rig, 0), {});
    std::vector<Vector2f> out(8);
    int w = 0, h = 0;
    const int n = CheckerBlockPlus::GetInstance()->DetectMinorPattern(strewn.pixels.data(), spec.width, 0, out.data(),
                                                                      nullptr, w, h);
    EXPECT_TRUE(n == 0 || n == 4 || n == 8) << n;
}

// The operator's picks of one wizard step, a pixel off and in random order:
// the board's main quad in the camera picture, or the blocks' corners in
// the minor image (through the pattern's current fit of the camera).
std::vector<Vector2f> Picks(Car& car, CheckerBlockPlus* p, int camera, int phase, std::mt19937& rng)
{
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<Vector2f> picks;
    Vector3f world[64];
    if (phase == 0) {
        p->FillMajorPatternPos(world, camera);
        int quad[4];
        p->GetMainQuad(camera, quad);
        for (int q : quad) picks.push_back(TruePixel(car, camera, world[q]) + Vector2f(noise(rng), noise(rng)));
    } else {
        int w, h, l, r;
        Vector3f o, ax, ay;
        p->GenerateMinorParams(camera, w, h, l, r, o, ax, ay);
        p->FillMinorPatternPos(world, camera);
        CameraInternal in = p->Internal(camera);
        CameraExternal ex = p->External(camera);
        for (int i = 0; i < 8; ++i) {
            Vector2f px = TruePixel(car, camera, world[i]) + Vector2f(noise(rng), noise(rng));
            Vector3f g = AdjustUtilities::GetPosition(&in, &ex, px, 0.0f);
            picks.push_back(Vector2f((g - o).Dot(ax) / ax.Dot(ax), -(g - o).Dot(ay) / ay.Dot(ay)));
        }
    }
    std::shuffle(picks.begin(), picks.end(), rng);
    return picks;
}

TEST(CheckerBlockPlus, WizardTakesShuffledOperatorPicksOfEveryCamera)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CheckerBlockPlus;
    spec.cameraHeight = 800;
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    spec.seed = 4;
    Car car;
    MakeCarFrom(car, spec);
    CheckerBlockPlus* p = CheckerBlockPlus::GetInstance();
    WizardRun run(car);
    std::mt19937 rng(9);
    int result = ADJUST_ERR_MORE_STEPS;
    for (int step = 0; step < 8 && result == ADJUST_ERR_MORE_STEPS; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_EQ(run.Show(step == 0), 0);
        EXPECT_EQ(run.count, step % 2 == 0 ? 4 : 8);
        result = run.Apply(Picks(car, p, step / 2, step % 2, rng));
        EXPECT_EQ(result, step < 7 ? ADJUST_ERR_MORE_STEPS : 0);
    }
    EXPECT_EQ(result, 0);
    for (int k = 0; k < 4; ++k) {
        PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
        EXPECT_LT(e.position, 0.03) << "camera " << k;
        EXPECT_LT(e.angle, 2.0) << "camera " << k;
    }
}

} // namespace
