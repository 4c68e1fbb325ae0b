// The fixed checkerboard pattern: its layout, and its major fits on
// generated cars against the cars' truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "PatternManager.h"
#include "VelkoCheckerFix.h"
#include "pattern_car_fixture_test.h"

using fisheye_gen::Layout;

namespace {

// Every test works on the one pattern object PatternManager hands out, the same one
// AutoCalibrateCameras fits. That is why p->External(k) can be read after a run, and why parsed
// params, poses and the turned flag stay behind for the next test. A test has to parse its own
// params or run a calibration before it relies on them. The static_cast does not check the type.
VelkoCheckerFix* Pattern()
{
    return static_cast<VelkoCheckerFix*>(PatternManager::GetInstance()->GetPattern("VelkoCheckerFix"));
}

// Runs each camera through the automatic flow: its board and its
// rectangles beside the car are found and fitted; the worst error of the
// fitted poses.
PoseError FitCameras(Car& car, int first, int cameras)
{
    VelkoCheckerFix* p = Pattern();
    PoseError worst;
    // `cameras` is the end of the range, not a count: first 4 with cameras 6 would run cameras 4
    // and 5.
    for (int k = first; k < cameras; ++k) {
        SCOPED_TRACE("camera " + std::to_string(k));
        // The mask holds a single bit, so the return code belongs to camera k alone. As an EXPECT
        // it lets the remaining cameras run after one fails.
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 1u << k), 0);
        PoseError e = CameraError(car, k, p->External(k));
        // Position error is a fraction, so 0.01 is the one per cent of the test names; the
        // printout multiplies by 100. Angles are in degrees.
        EXPECT_LT(e.position, 0.01);
        EXPECT_LT(e.angle, 0.3);
        std::printf("  camera %d: position %.3f %%, angle %.3f deg\n", k, 100.0 * e.position, e.angle);
        worst.position = std::max(worst.position, e.position);
        worst.angle = std::max(worst.angle, e.angle);
    }
    return worst;
}

}  // namespace

// Pins the layout for round numbers: square 100, front offset 300, blank area 4000 by 2000, side
// offset 500. Points are (x, 0, z) about the middle of the blank area, so its edges lie at x =
// +-2000 and z = +-1000.
TEST(FixedChecker, layout_of_boards_rectangles_and_blank_area)
{
    VelkoCheckerFix* p = Pattern();
    ASSERT_NE(p, nullptr);
    float params[5] = {100, 300, 4000, 2000, 500};
    p->ParseParams(params);
    Vector3f m[24];
    p->FillMajorPatternPos(m, 0);
    // Points 0 and 23 are opposite corners of the grid. They differ by 2450 - 2150 = 300 in x,
    // three squares, and by 500 in z, five squares: four rows of six points.
    EXPECT_EQ(m[0], Vector3f(2450, 0, -250));
    EXPECT_EQ(m[23], Vector3f(2150, 0, 250));
    p->FillMajorPatternPos(m, 1);
    // On the side the six-point rows run along the car: 1350 - 850 = 500 in x, and 1450 - 1150 =
    // 300 in z.
    EXPECT_EQ(m[0], Vector3f(1350, 0, 1450));
    EXPECT_EQ(m[23], Vector3f(850, 0, 1150));
    p->FillMajorPatternPos(m, 3);
    // The numbering turns with the camera. Camera 3 starts at the rear end of its board, x = 850,
    // where camera 1 starts at the front end, x = 1350. A plain mirror image of camera 1 would
    // fail here.
    EXPECT_EQ(m[0], Vector3f(850, 0, -1450));
    EXPECT_EQ(m[23], Vector3f(1350, 0, -1150));
    Vector3f n[8];
    p->FillMinorPatternPos(n, 0);
    // The eight minor points are two rectangles of four, here one on each side of the car's middle
    // line.
    EXPECT_EQ(n[0], Vector3f(2350, 0, -950));
    EXPECT_EQ(n[7], Vector3f(2150, 0, 950));
    p->FillMinorPatternPos(n, 1);
    EXPECT_EQ(n[0], Vector3f(2350, 0, 950));
    EXPECT_EQ(n[3], Vector3f(2150, 0, 650));
    // Points 4 to 7 of a side camera belong to the rear rectangle, hence the negative x; points 0
    // to 3 are the front one.
    EXPECT_EQ(n[5], Vector3f(-2350, 0, 950));
    // Camera 4 has one rectangle only, so callers must take the count from GetMinorPointCount and
    // not assume eight.
    ASSERT_EQ(p->GetMinorPointCount(4), 4);
    p->FillMinorPatternPos(n, 4);
    EXPECT_EQ(n[0], Vector3f(-2150, 0, 950));
    EXPECT_EQ(p->GetBlankRectSize(), Vector3f(4000, 0, 2000));
    EXPECT_EQ(p->GetFrontPosition(), 2000.0f - 300.0f);
    int quad[4];
    p->GetMainQuad(0, quad);
    // With six points to a row, 5 ends the first row, 18 = 3 * 6 starts the last one and 23 ends
    // it.
    EXPECT_EQ(std::vector<int>(quad, quad + 4), (std::vector<int>{0, 5, 18, 23}));
}

// The fit tests judge the pattern by the generator's truth, so both must describe the same ground.
// A disagreement here would show up there as a pose error with no visible cause.
TEST(FixedChecker, generated_boards_match_the_pattern_world_points)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::FixedChecker;
    spec.cameras = 6;
    fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
    VelkoCheckerFix* p = Pattern();
    const fisheye_gen::CheckerLayout& l = spec.checker;
    // ParseParams reads the numbers by position: square, front offset, length, width, side offset.
    float params[5] = {float(l.square), float(l.frontOffset), float(l.length), float(l.width), float(l.sideOffset)};
    p->ParseParams(params);
    for (int k = 0; k < 6; ++k) {
        std::vector<fisheye_gen::Vec3> truth = fisheye_gen::ClothCorners(rig, k);
        ASSERT_EQ(truth.size(), 24u);
        Vector3f m[24];
        p->FillMajorPatternPos(m, k);
        // Compared index by index: the numbering must agree as well as the places, since a fit
        // pairs each world point with the image point of the same index.
        for (int i = 0; i < 24; ++i) EXPECT_EQ(m[i], ToVec(truth[size_t(i)])) << k << ":" << i;
        std::vector<fisheye_gen::Vec3> marks = fisheye_gen::MarkCorners(rig, k);
        // Asserted because the loop below reads marks.size() entries of m, and only the pattern's
        // own count of them has been filled for this camera.
        ASSERT_EQ(int(marks.size()), p->GetMinorPointCount(k));
        p->FillMinorPatternPos(m, k);
        for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(m[i], ToVec(marks[i])) << k << ":" << i;
    }
}

// Runs each car case twice, first with clean pictures and then with blur and noise, and holds both
// to the same limits. The limits are checked in FitCameras; `worst` only feeds the summary line.
TEST(FixedChecker, four_cameras_fit_within_one_percent_and_three_tenths_of_a_degree)
{
    fisheye_gen::Effects rough;
    rough.blurSigma = 0.6;
    rough.noiseSigma = 2.0;
    PoseError worst[2];
    for (int pass = 0; pass < 2; ++pass) {
        for (const CarCase& c : kCarCases) {
            SCOPED_TRACE(std::string(c.name) + (pass ? " blurred" : ""));
            Car car;
            // The effects are the only difference between the passes, so the two columns of the
            // summary can be compared directly.
            MakeCar(car, c, pass ? rough : fisheye_gen::Effects{}, 4, Layout::FixedChecker);
            PoseError e = FitCameras(car, 0, 4);
            worst[pass].position = std::max(worst[pass].position, e.position);
            worst[pass].angle = std::max(worst[pass].angle, e.angle);
        }
    }
    std::printf("fixed checker, worst major fit: position %.3f %% clean, %.3f %% blurred and noisy; "
                "angle %.3f deg clean, %.3f deg blurred and noisy\n",
                100.0 * worst[0].position, 100.0 * worst[1].position, worst[0].angle, worst[1].angle);
}

// Covers the search for a grid that appears turned in the picture, and the flag the pattern keeps
// about it. The small angle and position errors make the true poses differ from the nominal ones,
// so the fit has something to correct.
TEST(FixedChecker, rear_side_cameras_turned_a_quarter_are_found_as_turned_grids_and_fit)
{
    Car car;
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::FixedChecker;
    spec.cameras = 6;
    // side boards moved back, so that a turned camera's shorter side spans
    // its board and the rear rectangle
    spec.checker.sideOffset = 2000;
    spec.turnedRearSides = true;
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    spec.seed = 2;
    MakeCarFrom(car, spec);
    VelkoCheckerFix* p = Pattern();
    // Cameras 4 and 5 are the rear side cameras, the ones turnedRearSides applies to.
    for (int k = 4; k < 6; ++k) {
        // each run starts from the tree, unturned
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 1u << k), 0);
        // Rotated() tells about the latest run only, so it is read before the next camera is
        // calibrated.
        EXPECT_TRUE(p->Rotated()) << k;
        PoseError e = CameraError(car, k, p->External(k));
        EXPECT_LT(e.position, 0.01) << k;
        EXPECT_LT(e.angle, 0.3) << k;
        std::printf("turned camera %d: position %.3f %%, angle %.3f deg\n", k, 100.0 * e.position, e.angle);
    }
    // the next calibration looks for the upright grid again
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 1u << 0), 0);
    // A flag left set would make the next car's upright boards be treated as turned ones.
    EXPECT_FALSE(p->Rotated());
}

// A camera whose board is not found gives its index minus 64: -64 for camera 0, -63 for camera 1.
// The code thus names both the step and the camera.
TEST(FixedChecker, pictures_without_the_board_or_of_the_wrong_size_give_error_codes)
{
    Car car;
    MakeCar(car, kCarCases[0], {}, 4, Layout::FixedChecker);
    const int W = car.rig.spec.width, H = car.rig.spec.height;
    // One even grey has no edges at all, so there is no corner to find.
    std::vector<unsigned char> blank(size_t(W) * H, 128);
    const unsigned char* views[4] = {blank.data(), blank.data(), blank.data(), blank.data()};
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 64);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x2), 1 - 64);
    // half of the front board hidden under a grey sheet
    std::vector<unsigned char> half(car.pictures[0].pixels);
    // Everything right of the middle column becomes grey. The corners still visible on the left
    // must not be taken for a whole board.
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x) half[size_t(y) * W + x] = 128;
    views[0] = half.data();
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 64);
    // Here the pictures are good but the row length given is half the picture width, which must be
    // refused as a bad value and not reported as a missing board.
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, W / 2, car.Ctx(), 0x1), ADJUST_ERR_BAD_VALUE);
}

namespace {

// A fixed seed makes runs repeatable. The generator is shared and moves on with each pick, so a
// test run alone can get other jitter than in the full run; the limits must not depend on one
// lucky draw.
std::mt19937 gJitter(21);

// The same in the minor image the operator is shown: the ground point the
// camera's current pose puts under that pixel, in minor pixels.
Vector2f SeenInMinor(const Car& car, VelkoCheckerFix* p, int camera, const Vector3f& ground)
{
    // The result depends on the pose the pattern holds now, so this is only meaningful once the
    // camera's major step has been fitted.
    Vector2f px = TruePixel(car, camera, ground, &gJitter);
    Vector3f g = AdjustUtilities::GetPosition(&p->Internal(camera), &p->External(camera), px, 0.0f);
    int w, h, lw, rw;
    Vector3f origin, ax, ay;
    p->GenerateMinorParams(camera, w, h, lw, rw, origin, ax, ay);
    Vector3f d = g - origin;
    // ax and ay are the ground steps for one minor pixel, so dividing by their squared length
    // gives a count of pixels. With ax 10 long and d reaching 300 along it, that is 3000 / 100 =
    // 30. The y sign flips because image rows count against ay.
    return Vector2f(d.Dot(ax) / ax.Dot(ax), -d.Dot(ay) / ay.Dot(ay));
}

// The picks for the wizard's step: the main quad's corners, or the
// rectangles' corners, in random order.
std::vector<Vector2f> Picks(const Car& car, VelkoCheckerFix* p, int camera, int phase)
{
    std::vector<Vector2f> picks;
    Vector3f world[24];
    if (phase == 0) {
        p->FillMajorPatternPos(world, camera);
        int quad[4];
        p->GetMainQuad(camera, quad);
        // The quad holds indices into the major points, not positions.
        for (int q : quad) picks.push_back(TruePixel(car, camera, world[q], &gJitter));
    } else {
        p->FillMinorPatternPos(world, camera);
        for (int i = 0; i < p->GetMinorPointCount(camera); ++i) picks.push_back(SeenInMinor(car, p, camera, world[i]));
    }
    // The pattern gets no hint which pick is which corner and has to match them itself.
    std::shuffle(picks.begin(), picks.end(), gJitter);
    return picks;
}

}  // namespace

// The same car is calibrated twice, by the automatic flow and by the manual wizard, and the poses
// are compared with the truth and with each other.
TEST(FixedChecker, wizard_with_picks_in_random_order_ends_at_zero_close_to_the_automatic_poses)
{
    Car car;
    MakeCar(car, kCarCases[1], {}, 4, Layout::FixedChecker);
    VelkoCheckerFix* p = Pattern();
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xf), 0);
    CameraExternal automatic[4];
    // Copied out, because the wizard run below overwrites the poses in the shared pattern.
    for (int k = 0; k < 4; ++k) automatic[k] = p->External(k);

    // A second car built from the same case: the automatic run has written its results into the
    // first one's tree, and the wizard must start from the nominal poses.
    Car fresh;
    MakeCar(fresh, kCarCases[1], {}, 4, Layout::FixedChecker);
    WizardRun wz(fresh);
    // Starts as "more steps" so that the loop is entered; any other code ends it early.
    int result = ADJUST_ERR_MORE_STEPS;
    for (int step = 0; step < 8 && result == ADJUST_ERR_MORE_STEPS; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_EQ(wz.Show(step == 0), 0);
        // Asserted, since the picks below are made for `step` and would be meaningless if the
        // wizard stood elsewhere.
        ASSERT_EQ(p->ManualStep(), step);
        // Two steps per camera, board first and rectangles second: step 5 is camera 2, phase 1.
        const int camera = step / 2, phase = step % 2;
        EXPECT_EQ(wz.count, phase == 0 ? 4 : 8);
        result = wz.Apply(Picks(fresh, p, camera, phase));
        EXPECT_EQ(result, step < 7 ? ADJUST_ERR_MORE_STEPS : 0);
    }
    EXPECT_EQ(result, 0);
    for (int k = 0; k < 4; ++k) {
        PoseError e = CameraError(fresh, k, p->External(k));
        PoseError a = CameraError(car, k, automatic[k]);
        // Two poses can each be within one per cent of the truth and still lie on opposite sides
        // of it, so their distance, in mm, gets its own limit.
        float apart = (p->External(k).CameraPos - automatic[k].CameraPos).Length();
        std::printf("wizard camera %d: position %.3f %%, angle %.3f deg (automatic %.3f %%, %.3f deg; %.1f mm apart)\n",
                    k, 100.0 * e.position, e.angle, 100.0 * a.position, a.angle, apart);
        EXPECT_LT(e.position, 0.01) << k;
        EXPECT_LT(e.angle, 0.3) << k;
        EXPECT_LT(apart, 15.0f) << k;
    }
}

// A refusal must leave both the step and the pose alone, so that the operator can simply pick
// again.
TEST(FixedChecker, a_refused_pick_keeps_the_wizard_on_its_step_and_says_why)
{
    Car car;
    MakeCar(car, kCarCases[0], {}, 4, Layout::FixedChecker);
    VelkoCheckerFix* p = Pattern();
    WizardRun wz(car);
    ASSERT_EQ(wz.Show(true), 0);
    std::vector<Vector2f> good = Picks(car, p, 0, 0);
    // A copy of the pose before any pick; each refusal is checked against it.
    const CameraExternal before = p->External(0);
    struct Bad {
        const char* what;
        std::vector<Vector2f> picks;
        int code;
    };
    std::vector<Vector2f> far = good, outside = good, absurd = good;
    far[2].x += 150.0f;
    // Only x is out of range, by three pixels; y stays valid, so the x limit alone must catch it.
    outside[1] = Vector2f(float(car.rig.spec.width) + 3.0f, good[1].y);
    // Comparisons with NaN are false, so a test for "too small or too large" would let it pass; it
    // needs this case of its own.
    absurd[3] = Vector2f(NAN, 10.0f);
    const Bad cases[] = {
        {"a pick far from any corner", far, ADJUST_ERR_NOT_CONVERGED},
        {"a pick outside the picture", outside, ADJUST_ERR_BAD_VALUE},
        {"a pick that is no number", absurd, ADJUST_ERR_BAD_VALUE},
        {"three picks", {good[0], good[1], good[2]}, ADJUST_ERR_BAD_VALUE},
        {"no picks", {}, ADJUST_ERR_BAD_VALUE},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(wz.Apply(b.picks), b.code);
        EXPECT_EQ(p->ManualStep(), 0);
        EXPECT_EQ(p->External(0).CameraPos, before.CameraPos);
    }
    // Called directly, because Apply takes a vector and this case needs a null pointer with a
    // count of 4.
    EXPECT_EQ(CalibrationInterface::ManualAdjustCamera(car.views, car.rig.spec.width, car.Ctx(), nullptr, 4),
              ADJUST_ERR_BAD_VALUE);
    // After all the refusals the untouched picks must still be accepted, which shows that nothing
    // of the bad ones was kept.
    EXPECT_EQ(wz.Apply(good), ADJUST_ERR_MORE_STEPS);
    EXPECT_EQ(p->ManualStep(), 1);
    // rectangle picks outside the minor image
    ASSERT_EQ(wz.Show(false), 0);
    // Made after the board step was accepted, as the minor positions follow from the pose it left.
    std::vector<Vector2f> minor = Picks(car, p, 0, 1);
    minor[5].y = float(wz.height) + 1.0f;
    EXPECT_EQ(wz.Apply(minor), ADJUST_ERR_BAD_VALUE);
    EXPECT_EQ(p->ManualStep(), 1);
}

// Tuning handles one camera by itself in two rounds: four board corners, which answer "more
// steps", then eight rectangle corners, which answer 0.
TEST(FixedChecker, tuning_a_side_camera_goes_from_its_board_to_its_rectangles)
{
    Car car;
    MakeCar(car, kCarCases[3], {}, 4, Layout::FixedChecker);
    VelkoCheckerFix* p = Pattern();
    const int W = car.rig.spec.width;
    std::vector<unsigned char> image(size_t(W) * car.rig.spec.height);
    int w = 0, h = 0, count = 0;
    Vector2f offered[16];
    for (int phase = 0; phase < 2; ++phase) {
        // The last argument is true on the first round only; the second call has to carry on with
        // the rectangles from the pose just fitted.
        ASSERT_EQ(CalibrationInterface::GenerateTuningImage(car.views[1], W, car.Ctx(), 1, image.data(), w, h, offered,
                                                            count, phase == 0),
                  0);
        EXPECT_EQ(count, phase == 0 ? 4 : 8);
        // The picks come from the car's truth, not from the points offered, so the fit cannot pass
        // by being handed its own guesses.
        std::vector<Vector2f> picks = Picks(car, p, 1, phase);
        EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(car.views[1], W, car.Ctx(), 1, picks.data(), count),
                  phase == 0 ? ADJUST_ERR_MORE_STEPS : 0);
    }
    PoseError e = CameraError(car, 1, p->External(1));
    std::printf("tuned camera 1: position %.3f %%, angle %.3f deg\n", 100.0 * e.position, e.angle);
    EXPECT_LT(e.position, 0.01);
    EXPECT_LT(e.angle, 0.3);
}

TEST(FixedChecker, a_lens_longer_than_its_table_is_corrected_by_the_one_rectangle_found)
{
    // 14 % over the table: the board fit stops at 10 %, the side camera
    // then finds its front rectangle only, a few per cent too large
    Car car;
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::FixedChecker;
    spec.scale = 1.14;
    MakeCarFrom(car, spec);
    VelkoCheckerFix* p = Pattern();
    // Focal length in the sensor's unit, pixels times pitch, as Internal().focal holds it.
    const float table = float(spec.focalPx * spec.pitch);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 1u << 1), 0);
    // The board fit alone can reach 1.10 of the table at most, so anything above 1.12 shows that
    // the rectangle step lengthened the lens further.
    EXPECT_GT(p->Internal(1).focal, 1.12f * table);
    PoseError e = CameraError(car, 1, p->External(1));
    std::printf("camera 1 of a lens 14 %% long: focal %.3f of the table, position %.3f %%, angle %.3f deg\n",
                p->Internal(1).focal / table, 100.0 * e.position, e.angle);
    EXPECT_LT(e.position, 0.01);
    EXPECT_LT(e.angle, 0.3);
}

TEST(FixedChecker, a_lone_rectangle_too_large_scales_the_focal_length_by_the_fourth_root_of_its_size)
{
    // camera 0 sees only its left rectangle, printed larger than the layout
    // says: within a tenth it is taken as it is, a fifth larger scales the
    // lens once by 1.2^(1/4), after which the rectangle measures within
    // bounds; one rectangle of two still fails the camera
    VelkoCheckerFix* p = Pattern();
    struct Print {
        // How many times larger the rectangle is printed, and the focal length expected, as a
        // multiple of the table's.
        double grow;
        double focal;
    } const prints[] = {{1.08, 1.0}, {1.2, std::pow(1.2, 0.25)}};
    for (const Print& pr : prints) {
        SCOPED_TRACE("printed " + std::to_string(pr.grow));
        Car car;
        fisheye_gen::CarSpec spec;
        spec.layout = Layout::FixedChecker;
        MakeCarFrom(car, spec);
        // A copy, so that car.rig and the settings tree keep the size the layout gives; only the
        // picture shows the larger print.
        fisheye_gen::CarRig rig = car.rig;
        // The first nine patches make up one rectangle; the second one is dropped.
        rig.marks[0].resize(9);
        const fisheye_gen::Patch centre = rig.marks[0][4];
        // The middle is worked out before the loop, which also changes patch 4. Growing about it
        // keeps the rectangle in place: an edge 100 away moves to 120 at 1.2.
        const double mx = 0.5 * (centre.x0 + centre.x1), mz = 0.5 * (centre.z0 + centre.z1);
        for (fisheye_gen::Patch& q : rig.marks[0]) {
            q.x0 = mx + pr.grow * (q.x0 - mx);
            q.x1 = mx + pr.grow * (q.x1 - mx);
            q.z0 = mz + pr.grow * (q.z0 - mz);
            q.z1 = mz + pr.grow * (q.z1 - mz);
        }
        fisheye_gen::Image one = fisheye_gen::Render(fisheye_gen::CameraScene(rig, 0), {});
        const unsigned char* views[4] = {one.pixels.data(), car.views[1], car.views[2], car.views[3]};
        // Index minus 96 is the code for the rectangle step. The camera fails, yet the pattern
        // keeps the focal length it reached, which is read next.
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, spec.width, car.Ctx(), 1u << 0), 0 - 96);
        const double focal = p->Internal(0).focal / (spec.focalPx * spec.pitch);
        std::printf("camera 0, its rectangle printed %.2f times: focal %.4f of the table\n", pr.grow, focal);
        // 1.2^(1/4) is about 1.047, so a tolerance of 0.002 tells one scaling from none and from
        // two.
        EXPECT_NEAR(focal, pr.focal, 0.002);
    }
}

TEST(FixedChecker, hidden_rectangles_and_bad_trees_give_error_codes)
{
    Car car;
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::FixedChecker;
    MakeCarFrom(car, spec);
    // one of camera 0's rectangles, then both of camera 2's, under grey sheets
    fisheye_gen::CarRig hidden = car.rig;
    hidden.marks[0].resize(9);
    hidden.marks[2].clear();
    fisheye_gen::Image half = fisheye_gen::Render(fisheye_gen::CameraScene(hidden, 0), {});
    fisheye_gen::Image none = fisheye_gen::Render(fisheye_gen::CameraScene(hidden, 2), {});
    const unsigned char* views[4] = {half.pixels.data(), car.views[1], none.pixels.data(), car.views[3]};
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, spec.width, car.Ctx(), 1u << 0), 0 - 96);
    // Camera 2 gives 2 - 96 = -94, so the code tells which camera lacks its rectangles.
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, spec.width, car.Ctx(), 1u << 2), 2 - 96);

    // cameras whose calibration must fail (the others may fit the numbers
    // they were given)
    struct Tree {
        const char* what;
        const char* from;
        const char* to;
        // One bit per camera: 0xf is all four, 0xa is cameras 1 and 3, the side cameras.
        unsigned failing;
    };
    // Each `from` must match the generated Lua text to the letter, numbers included. Renaming the
    // key in the first case leaves valid Lua with no PatternParams in it.
    const Tree trees[] = {
        {"no pattern numbers", "PatternParams = {", "Unused = {", 0xf},
        {"an absurd square", "PatternParams = { 150,", "PatternParams = { 1e30,", 0xf},
        {"a tiny square", "PatternParams = { 150,", "PatternParams = { 0.5,", 0xf},
        {"a blank area of absurd length", "PatternParams = { 150, 100, 3400,", "PatternParams = { 150, 100, 1.9e9,", 0xa},
    };
    std::string lua = fisheye_gen::SettingsTreeLua(car.rig);
    for (const Tree& t : trees) {
        SCOPED_TRACE(t.what);
        std::string text = lua;
        size_t at = text.find(t.from);
        // Without a match nothing would be replaced and the case would quietly test a good tree;
        // changed defaults in the generator show up here.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::string(t.from).size(), t.to);
        LuaSettingInterface tree;
        ASSERT_TRUE(tree.LoadString(text.c_str()));
        for (int k = 0; k < 4; ++k) {
            int r = CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, tree.GetImplement(), 1u << k);
            // Success or an error code is allowed for every camera, but no positive result.
            EXPECT_LE(r, 0) << k;
            if (t.failing & (1u << k)) {
                EXPECT_NE(r, 0) << k;
            }
        }
        Vector2f offered[16];
        int w = 0, h = 0, count = 0;
        std::vector<unsigned char> image(size_t(spec.width) * spec.height);
        // Showing the tuning image must work even with these trees; only the fit on the picks may
        // fail.
        EXPECT_EQ(CalibrationInterface::GenerateTuningImage(car.views[1], spec.width, tree.GetImplement(), 1,
                                                            image.data(), w, h, offered, count, true),
                  0);
        Vector2f picks[4] = {{400, 400}, {500, 400}, {400, 500}, {500, 500}};
        EXPECT_LE(CalibrationInterface::TuningAdjustCamera(car.views[1], spec.width, tree.GetImplement(), 1, picks, 4), 0);
    }
}
