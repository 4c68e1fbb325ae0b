// The four-board pattern: its local layouts, automatic calibration of
// generated cars with the merge into the car's frame, the functions offered
// before and after the export, the wizard, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "VelkoCheckerQuad.h"
#include "pattern_car_fixture_test.h"

namespace {

using fisheye_gen::Layout;

fisheye_gen::CarSpec QuadSpec(uint32_t seed = 1)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CheckerQuad;
    spec.seed = seed;
    return spec;
}

fisheye_gen::Effects Soft()
{
    fisheye_gen::Effects fx;
    fx.blurSigma = 0.5;
    return fx;
}

// The pattern is a single shared instance, so the sizes parsed here stay on it until others are
// parsed. Only the first four of the sixteen parameters are given; aggregate initialisation makes
// the rest zero.
VelkoCheckerQuad* Pattern(float square, float sideWidth)
{
    VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
    float params[16] = {square, 100, sideWidth, sideWidth};
    p->ParseParams(params);
    return p;
}

TEST(CheckerQuad, LocalLayoutsAndTheirMinorImages)
{
    VelkoCheckerQuad* p = Pattern(100, 2000);
    Vector3f board[24], minor[8];
    p->FillMajorPatternPos(board, 0);
    // Corners are stored row by row, six to a row, with the farthest row first. With a square of
    // 100, index 0 lies three squares out and 2.5 squares to one side, at (300, -250). Index 23 is
    // row 3, column 5, at (0, 250).
    EXPECT_EQ(board[0].x, 300.0f);
    EXPECT_EQ(board[0].z, -250.0f);
    EXPECT_EQ(board[23].x, 0.0f);
    EXPECT_EQ(board[23].z, 250.0f);
    p->FillMinorPatternPos(minor, 2);
    // Corners 0 and 3 of camera 2 lie 300 apart in z, while corners 0 and 1 of camera 1 below lie
    // 200 apart. In both layouts corner 5 has the z of corner 0 with its sign turned.
    EXPECT_EQ(minor[0].z, -950.0f);
    EXPECT_EQ(minor[3].z, -650.0f);
    EXPECT_EQ(minor[5].z, 950.0f);
    EXPECT_EQ(minor[0].x, 200.0f);
    p->FillMinorPatternPos(minor, 1);
    EXPECT_EQ(minor[0].z, -1000.0f);
    EXPECT_EQ(minor[1].z, -800.0f);
    EXPECT_EQ(minor[5].z, 1000.0f);
    EXPECT_EQ(minor[0].x, 300.0f);
    // Room for two indices per pair and one closing -1. Camera 3 has 13 pairs, which fill entries
    // 0 to 25, so the end mark must be at entry 26.
    int pairs[2 * VelkoCheckerQuad::kMaxPairs + 1];
    EXPECT_EQ(p->FillMinorPatternOrder(pairs, 0), 14);
    EXPECT_EQ(p->FillMinorPatternOrder(pairs, 3), 13);
    EXPECT_EQ(pairs[26], -1);
    int w = 0, h = 0, half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    ASSERT_TRUE(p->GenerateMinorParams(0, w, h, half, top, length, origin, ax, ay));
    EXPECT_EQ(w, 500);
    EXPECT_EQ(h, 220);
    EXPECT_EQ(half, 90);
    EXPECT_EQ(top, 50.0f);
    ASSERT_TRUE(p->GenerateMinorParams(1, w, h, half, top, length, origin, ax, ay));
    EXPECT_EQ(length, 2750.0f);
}

// Heading of a camera's viewing direction on the ground (degrees).
double Heading(const Vector3f& from, const Vector3f& to)
{
    // Height is left out. Looking along +x gives 0 and along +z gives 90. The result lies between
    // -180 and 180, so a difference of two headings can be a full turn off and must be wrapped by
    // the caller.
    return std::atan2(to.z - from.z, to.x - from.x) * 57.29577951;
}

TEST(CheckerQuad, GeneratedCarsCalibrateIntoTheCarsFrame)
{
    struct Case {
        const char* name;
        double height, angleError, positionError;
        uint32_t seed;
    };
    // The first row has the cameras exactly where the settings say; the other two add angle and
    // position errors, which the calibration has to recover from the pictures.
    const Case cases[] = {
        {"600 mm cameras", 600, 0.0, 0.0, 1},
        {"mounted off", 600, 0.3, 5.0, 2},
        {"650 mm cameras, mounted off", 650, 0.3, 5.0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye_gen::CarSpec spec = QuadSpec(c.seed);
        spec.cameraHeight = c.height;
        spec.angleError = c.angleError;
        spec.positionError = c.positionError;
        Car car;
        MakeCarFrom(car, spec, Soft());
        VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
        // An assertion, not an expectation: the poses read below mean something only after a
        // successful run.
        ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
        CameraExternal ex[4];
        for (int k = 0; k < 4; ++k) {
            ex[k] = AdjustUtilities::GetCameraExternal(k, car.Ctx());
            PoseError e = CameraError(car, k, ex[k]);
            EXPECT_LT(e.position, 0.01) << "camera " << k;
            EXPECT_LT(e.angle, 0.3) << "camera " << k;
        }
        // neighbours agree with each other closer still: in heading, and in
        // where one sits from the other
        const double S = car.rig.spec.quad.square;
        // The four cameras form a ring, so camera 3 is compared with camera 0.
        for (int k = 0; k < 4; ++k) {
            const int n = (k + 1) % 4;
            const fisheye_gen::Camera& a = car.rig.cameras[size_t(k)];
            const fisheye_gen::Camera& b = car.rig.cameras[size_t(n)];
            double fitted = Heading(ex[k].CameraPos, ex[k].LookatPos) - Heading(ex[n].CameraPos, ex[n].LookatPos);
            double truth = Heading(ToVec(a.position), ToVec(a.lookAt)) - Heading(ToVec(b.position), ToVec(b.lookAt));
            // Wraps the difference into -180 to 180 degrees. A raw difference of 359.9, for
            // example, becomes -0.1 and passes, as it should.
            double d = std::remainder(fitted - truth, 360.0);
            EXPECT_LT(std::fabs(d), 0.2) << "cameras " << k << " and " << n;
            // Subtracting the neighbour's position cancels any displacement both cameras share,
            // leaving only their disagreement. The limit comes to a tenth of a square: 10 for a
            // square of 100.
            Vector3f rel = (ex[k].CameraPos - ex[n].CameraPos) - (ToVec(a.position) - ToVec(b.position));
            EXPECT_LT(rel.Length(), 0.01 * 10 * S) << "cameras " << k << " and " << n;
        }
        // the front position is the front board's reference point less the offset
        Vector3f front;
        ASSERT_TRUE(p->ReferencePoint(0, p->Internal(0), p->External(0), front));
        EXPECT_GT(front.x, 0.0f);
        EXPECT_NEAR(front.z, 0.0f, 1e-2f);
        // The position is cut to a whole number, which is why exact equality holds. A reference
        // point at 2500.7 would give 2400.
        EXPECT_EQ(p->GetFrontPosition(), float(int(front.x - 100.0f)));
    }
}

TEST(CheckerQuad, TuningComesWithTheExport)
{
    Car car;
    MakeCarFrom(car, QuadSpec(4), Soft());
    VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
    // 7 is binary 0111 and 15 is 1111, so the export adds one flag and keeps the other three. As
    // the instance is shared with tests that export before this one, the 7 also shows that setting
    // up a new car withdraws that flag.
    EXPECT_EQ(p->GetSupportedFuction(), 7);
    Vector2f points[8] = {};
    EXPECT_EQ(p->TuningAdjust(car.views[0], 1280, 0, points, 4), ADJUST_ERR_UNSUPPORTED);
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF), 0);
    EXPECT_EQ(p->GetSupportedFuction(), 15);
    // after the export the board's corners are offered and taken back
    std::vector<unsigned char> image(1280 * 720);
    int w = 0, h = 0, count = 0;
    // The call fills the first four points, and they go back unchanged to the same TuningAdjust
    // call that was refused above. Only the export in between differs.
    ASSERT_EQ(CalibrationInterface::GenerateTuningImage(car.views[0], 1280, car.Ctx(), 0, image.data(), w, h, points,
                                                         count, true),
              0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(p->TuningAdjust(car.views[0], 1280, 0, points, 4), ADJUST_ERR_MORE_STEPS);
}

TEST(CheckerQuad, MergePointsTurnTheFirstRectangleToTheNeighboursOrder)
{
    Car car;
    MakeCarFrom(car, QuadSpec(5), Soft());
    WizardRun run(car);
    run.Show(true);
    VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
    std::vector<Vector2f> pixels;
    // Both coordinates differ from pixel to pixel, so a wrongly ordered index lands on another
    // ground point. Pixel 2, for instance, is (380, 514).
    for (int i = 0; i < 8; ++i) pixels.push_back(Vector2f(300.0f + 40.0f * i, 500.0f + 7.0f * i));
    p->UpdateMinorPatternPixel(1, pixels.data(), 8);
    Vector3f merged[8];
    p->FillMergePoints(1, merged);
    CameraInternal in = p->Internal(1);
    CameraExternal ex = p->External(1);
    // Entry i names the pixel that merged point i must come from: merged point 0 is pixel 2 and
    // merged point 1 is pixel 0. The second rectangle, 4 to 7, keeps its order.
    const int order[8] = {2, 0, 3, 1, 4, 5, 6, 7};
    for (int i = 0; i < 8; ++i) {
        Vector3f g = AdjustUtilities::GetPosition(&in, &ex, pixels[size_t(order[i])], 0.0f);
        EXPECT_NEAR((merged[i] - g).Length(), 0.0f, 1e-3f) << i;
    }
}

// The board corners of the main quad and the rectangles' corners in the
// minor image, from the truth through the camera's current fit.
std::vector<Vector2f> QuadPicks(Car& car, int camera, int phase)
{
    // Phase 0 returns four picks in camera picture pixels, phase 1 eight picks in minor image
    // pixels. Phase 1 reads the camera's fitted pose, so that camera's phase 0 picks must have
    // been applied first.
    VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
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
    for (const auto& g : fisheye_gen::QuadMinor(car.rig.spec.quad, camera)) {
        // The true pixel is carried to the ground through the fitted pose, not the true one, so
        // the picks contain the error of the first fit just as picks made by hand on the minor
        // image would.
        Vector3f local = AdjustUtilities::GetPosition(&in, &ex, TruePixel(car, camera, ToVec(g)), 0.0f);
        // Inverts ground = origin + u * ax - v * ay for perpendicular axes. Dividing by the
        // squared length turns a ground offset into pixels: with ax 10 long, an offset of 50 along
        // it gives 500 / 100 = 5. The second term is negated because image rows count downwards.
        picks.push_back(Vector2f((local - origin).Dot(ax) / ax.Dot(ax), -(local - origin).Dot(ay) / ay.Dot(ay)));
    }
    return picks;
}

TEST(CheckerQuad, WizardTakesEightStepsAndKeepsAStepWhoseFitFails)
{
    Car car;
    MakeCarFrom(car, QuadSpec(6), Soft());
    WizardRun run(car);
    VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
    int result = 0;
    // Each camera takes two steps in a row, board first and rectangles second: step 5 is camera 2,
    // phase 1.
    for (int s = 0; s < 8; ++s) {
        run.Show(s == 0);
        ASSERT_EQ(p->ManualStep(), s);
        std::vector<Vector2f> picks = QuadPicks(car, s / 2, s % 2);
        EXPECT_EQ(run.count, int(picks.size()));
        if (s % 2 == 1) {
            // eight picks on one spot fix nothing
            std::vector<Vector2f> heap(8, picks[0]);
            EXPECT_EQ(run.Apply(heap), ADJUST_ERR_DEGENERATE);
            // a camera without its lens: the fit's refusal comes back and
            // the step stays
            CameraInternal& in = const_cast<CameraInternal&>(p->Internal(s / 2));
            // The reference reaches into the pattern's own state, so the saved copy has to be put
            // back before the good picks are applied at the end of this step.
            const CameraInternal saved = in;
            in.lens[0] = '\0';
            EXPECT_EQ(run.Apply(picks), ADJUST_ERR_NO_LENS);
            in = saved;
            EXPECT_EQ(p->ManualStep(), s);
        }
        std::vector<Vector2f> off = picks;
        // One pick left of the picture is enough to refuse the whole set, though the others are
        // good.
        off[0] = Vector2f(-1.0f, 5.0f);
        EXPECT_EQ(run.Apply(off), ADJUST_ERR_BAD_VALUE);
        result = run.Apply(picks);
        EXPECT_EQ(result, s < 7 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK) << "step " << s;
    }
    EXPECT_EQ(result, ADJUST_OK);
    // after the last step there is no picture and the outputs stay
    run.count = -1;
    // The count of -1 is a mark no real picture would leave; finding it unchanged shows that
    // nothing was offered.
    run.Show(false);
    EXPECT_EQ(run.count, -1);
    for (int k = 0; k < 4; ++k) {
        PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, car.Ctx()));
        // The limits are wider than for the automatic calibration, 0.03 against 0.01 and 1.0
        // against 0.3 degrees.
        EXPECT_LT(e.position, 0.03) << "camera " << k;
        EXPECT_LT(e.angle, 1.0) << "camera " << k;
    }
}

TEST(CheckerQuad, BlankPicturesAndTreesWithoutLensesAreRefused)
{
    Car car;
    MakeCarFrom(car, QuadSpec(7));
    std::vector<fisheye_gen::Image> kept = car.pictures;
    // The pixels are overwritten in place, so the view pointers stay valid. All four pictures are
    // blank, yet the error names camera 0, the first one.
    for (auto& pic : car.pictures) std::fill(pic.pixels.begin(), pic.pixels.end(), uint8_t(0));
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF),
              AdjustMajorPointsMissing(0));
    // the rectangles of camera 1 covered: its minor corners are missing
    car.pictures = kept;
    // Assigning the pictures may move their pixel buffers, so the views are pointed at them again;
    // the same goes for camera 1 after it is rendered anew below.
    for (size_t k = 0; k < kept.size(); ++k) car.views[k] = car.pictures[k].pixels.data();
    fisheye_gen::CarRig covered = car.rig;
    // The cover goes into a copy of the rig and only camera 1 is rendered from it. Its board must
    // stay visible, otherwise the major error would be returned instead of the minor one.
    covered.cloth.insert(covered.cloth.begin(), fisheye_gen::Patch{-4000, 1000, -2000, 3000, covered.ground});
    car.pictures[1] = fisheye_gen::Render(fisheye_gen::CameraScene(covered, 1), Soft());
    car.views[1] = car.pictures[1].pixels.data();
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF),
              AdjustMinorPointsMissing(1));
    // without a lens the distance fit has nothing to scale
    VelkoCheckerQuad* p = VelkoCheckerQuad::GetInstance();
    Vector2f pixels[8] = {};
    const_cast<CameraInternal&>(p->Internal(2)).lens[0] = '\0';
    // The eight pixels also coincide, but the missing lens is what gets reported.
    EXPECT_EQ(p->AdjustMinorPattern(2, pixels, 8), ADJUST_ERR_NO_LENS);
}

} // namespace
