// The circled-rectangle stripe pattern of a long vehicle: its layout, and
// its calibration of generated six-camera vehicles (camera 2 absent).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "CircledRectangleStripe.h"
#include "PatternDetect.h"
#include "PatternManager.h"
#include "pattern_car_fixture_test.h"

using fisheye_gen::Layout;

namespace {

// Hands out the shared pattern object, as its counterpart for the full pattern does. The layout
// test asserts that it is not null, the others use it directly.
CircledRectangleStripe* Pattern()
{
    return static_cast<CircledRectangleStripe*>(PatternManager::GetInstance()->GetPattern("CircledRectangleStripe"));
}

// Camera indices are kept as they are on the vehicle, with a hole at 2, so loops go over this list
// and not from 0 to 4. As a mask the five cameras are 0x3b.
const int kStripeCameras[] = {0, 1, 3, 4, 5};

// With the defaults the cameras sit exactly at their design poses. Nonzero angle and shift mount
// them off it, and the seed then decides how.
fisheye_gen::CarSpec StripeSpec(uint32_t seed = 1, double angle = 0.0, double shift = 0.0)
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::Stripe;
    spec.cameras = 6;
    spec.absent = 2;
    spec.seed = seed;
    spec.angleError = angle;
    spec.positionError = shift;
    return spec;
}

}  // namespace

TEST(Stripe, layout_of_front_blocks_side_columns_and_blank_area)
{
    CircledRectangleStripe* p = Pattern();
    ASSERT_NE(p, nullptr);
    // In order: square, vehicle length, vehicle width. Half the length gives the front position of
    // 2000 checked below.
    float params[3] = {100, 4000, 2000};
    p->ParseParams(params);
    Vector3f m[24];
    p->FillMajorPatternPos(m, 0);
    // Corners 0 to 8 form the block at negative z and 9 to 17 the one at positive z. Each is 200
    // wide, two squares of 100, and starts at 1050, which is 50 outside half the width of 2000.
    EXPECT_EQ(m[0], Vector3f(4000, 0, -1250));
    EXPECT_EQ(m[8], Vector3f(2400, 0, -1050));
    EXPECT_EQ(m[9], Vector3f(4000, 0, 1050));
    EXPECT_EQ(m[17], Vector3f(2400, 0, 1250));
    p->FillMinorPatternPos(m, 1);
    EXPECT_EQ(m[0], Vector3f(4000, 0, 1250));
    const float side[4] = {-1000, -2200, -3600, -5300};
    // After the nine points of the front block come columns of three, so column c starts at 9 + 3
    // * c. The fourth starts at 18 and ends at 20, which makes the 21 minor points expected for
    // cameras 1 and 3.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m[9 + 3 * c], Vector3f(side[c], 0, 1250)) << c;
    EXPECT_EQ(p->GetMajorPointCount(0), 18);
    EXPECT_EQ(p->GetMajorPointCount(1), 9);
    // The absent camera 2 has no points. Camera 0 has the same number in both phases, as its two
    // blocks serve for both.
    const int minor[6] = {18, 21, 0, 21, 12, 12};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(p->GetMinorPointCount(k), minor[k]) << k;
    EXPECT_EQ(p->GetBlankRectSize(), Vector3f(4000, 0, 2000));
    EXPECT_EQ(p->GetFrontPosition(), 2000.0f);
    int quad[4];
    p->GetMainQuad(0, quad);
    // With rows of three, 2 and 8 end the first and last row of one block, and 9 and 15 start
    // those of the other. The main quad of camera 0 is therefore the area between the two blocks,
    // not one of the grids.
    EXPECT_EQ(std::vector<int>(quad, quad + 4), (std::vector<int>{2, 9, 8, 15}));
}

TEST(Stripe, generated_marks_match_the_pattern_world_points)
{
    fisheye_gen::CarSpec spec = StripeSpec();
    fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
    CircledRectangleStripe* p = Pattern();
    float params[3] = {float(spec.stripe.square), float(spec.stripe.length), float(spec.stripe.width)};
    p->ParseParams(params);
    for (int k : kStripeCameras) {
        std::vector<fisheye_gen::Vec3> major = fisheye_gen::StripeMajor(rig, k), minor = fisheye_gen::StripeMinor(rig, k);
        // Both counts are asserted before the loops index by them. The largest is 21, which fits
        // the 24 entries of m.
        ASSERT_EQ(int(major.size()), p->GetMajorPointCount(k)) << k;
        ASSERT_EQ(int(minor.size()), p->GetMinorPointCount(k)) << k;
        Vector3f m[24];
        p->FillMajorPatternPos(m, k);
        for (size_t i = 0; i < major.size(); ++i) EXPECT_EQ(m[i], ToVec(major[i])) << k << ":" << i;
        // Reuses m, so the major corners have to be compared before this call overwrites them.
        p->FillMinorPatternPos(m, k);
        for (size_t i = 0; i < minor.size(); ++i) EXPECT_EQ(m[i], ToVec(minor[i])) << k << ":" << i;
    }
}

namespace {

// Each present camera through the automatic flow, its errors printed; the
// worst of them.
PoseError Calibrate(Car& car, const std::vector<int>& cameras, const char* what)
{
    CircledRectangleStripe* p = Pattern();
    PoseError worst;
    for (int k : cameras) {
        SCOPED_TRACE(std::string(what) + ", camera " + std::to_string(k));
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 1u << k), 0);
        PoseError e = CameraError(car, k, p->External(k));
        std::printf("stripe %s camera %d: position %.3f %%, angle %.3f deg\n", what, k, 100.0 * e.position, e.angle);
        EXPECT_LT(e.position, 0.01);
        EXPECT_LT(e.angle, 0.3);
        // The two maxima are taken separately and may come from different cameras.
        worst.position = std::max(worst.position, e.position);
        worst.angle = std::max(worst.angle, e.angle);
    }
    return worst;
}

fisheye_gen::Effects Rough()
{
    fisheye_gen::Effects fx;
    fx.blurSigma = 0.6;
    fx.noiseSigma = 2.0;
    return fx;
}

}  // namespace

// Each pass builds a new vehicle, clean first and then blurred and noisy, and fits the cameras one
// by one. The joint run that follows is judged by its return value alone; its mask 0x3f includes
// the bit of the absent camera.
TEST(Stripe, five_cameras_of_a_long_vehicle_fit_within_one_percent_and_three_tenths_of_a_degree)
{
    const std::vector<int> all(std::begin(kStripeCameras), std::end(kStripeCameras));
    PoseError worst[2];
    for (int pass = 0; pass < 2; ++pass) {
        Car car;
        MakeCarFrom(car, StripeSpec(), pass ? Rough() : fisheye_gen::Effects{});
        worst[pass] = Calibrate(car, all, pass ? "blurred and noisy" : "clean");
        // all of them in one run; the absent camera is no camera of the tree
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3f), 0);
    }
    std::printf("stripe, worst fit: position %.3f %% clean, %.3f %% blurred and noisy; angle %.3f deg clean, "
                "%.3f deg blurred and noisy\n",
                100.0 * worst[0].position, 100.0 * worst[1].position, worst[0].angle, worst[1].angle);
}

TEST(Stripe, cameras_mounted_off_their_design_fit_as_well)
{
    // the side grids of cameras 1 and 3 lie beside the side columns, whose
    // squares once filled the detector's quad count before the grid's own
    struct Mounting {
        // Passed to StripeSpec; equal seeds give the same mounting, so the two entries with seed 3
        // compare clean and blurred pictures of one vehicle.
        uint32_t seed;
        bool rough;
        // The cameras checked for this mounting; the others on the vehicle are not run, so a
        // listed set says nothing about them.
        std::vector<int> cameras;
    } const mountings[] = {
        {4, false, {0, 4, 5}},
        {5, true, {0, 1, 3, 4, 5}},
        {3, false, {1, 3}},
        {3, true, {1, 3}},
    };
    for (const Mounting& m : mountings) {
        Car car;
        // Angle error 0.3 and position error 5.0 for all entries; these are mounting errors of the
        // generated cameras, not the limits of the fit.
        MakeCarFrom(car, StripeSpec(m.seed, 0.3, 5.0), m.rough ? Rough() : fisheye_gen::Effects{});
        // The returned worst error is not needed, because the limits are checked inside for each
        // camera.
        Calibrate(car, m.cameras, m.rough ? "mounted off, blurred" : "mounted off");
    }
}

namespace {

// One generator for the tests below, and its state carries over from one to the next. The picks of
// a test therefore depend on which tests ran before it, and running it alone can give slightly
// different ones.
std::mt19937 gJitter(121);

// The corners a step picks, as the operator sees them, in random order.
std::vector<Vector2f> Picks(const Car& car, CircledRectangleStripe* p, int camera, int phase)
{
    // The outer corners of two grids of three by three: 0, 2, 6 and 8 of the first, and the same
    // plus 9 in the second.
    static const int front[8] = {0, 2, 6, 8, 9, 11, 15, 17};
    std::vector<Vector2f> picks;
    Vector3f world[24];
    int quad[4];
    p->GetMainQuad(camera, quad);
    if (phase == 0) {
        p->FillMajorPatternPos(world, camera);
        if (camera == 0)
            for (int i : front) picks.push_back(TruePixel(car, 0, world[i], &gJitter));
        else
            for (int q : quad) picks.push_back(TruePixel(car, camera, world[q], &gJitter));
    } else {
        p->FillMinorPatternPos(world, camera);
        const int m = p->GetMinorPointCount(camera);
        std::vector<int> corners;
        if (camera == 0) corners.assign(front, front + 8);
        // The camera test sits in the loop condition, so the loop does nothing for other cameras.
        // For camera 4 the quad is moved on by one column of three: corner 8 becomes 11, the last
        // of its 12 minor points.
        for (int i = 0; camera == 4 && i < 4; ++i) corners.push_back(quad[i] + 3);
        for (int i = 0; camera != 0 && camera != 4 && i < 4; ++i) corners.push_back(quad[i]);
        // For cameras 1 and 3 this adds a second group of four in the last nine points. With 21
        // points the offset is 12, so corner 8 becomes 20. Camera 5 keeps just the four quad
        // corners from the loop above.
        for (int i = 0; (camera == 1 || camera == 3) && i < 4; ++i) corners.push_back(quad[i] + m - 9);
        for (int i : corners) picks.push_back(TruePixel(car, camera, world[i], &gJitter));
        // where the operator sees them in the minor image
        p->ConvertCameraPixelToMinorPixel(camera, picks.data(), picks.data(), int(picks.size()));
    }
    // All picks are shuffled together, so corners of both blocks may be mixed and the pattern
    // itself has to work out which block a pick belongs to.
    std::shuffle(picks.begin(), picks.end(), gJitter);
    return picks;
}

}  // namespace

TEST(Stripe, wizard_with_picks_in_random_order_ends_at_zero_close_to_the_automatic_poses)
{
    Car car;
    MakeCarFrom(car, StripeSpec());
    CircledRectangleStripe* p = Pattern();
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3b), 0);
    // Copied before the wizard runs, since both runs leave their poses in the same pattern object.
    // Entry 2 is never filled or read.
    CameraExternal automatic[6];
    for (int k : kStripeCameras) automatic[k] = p->External(k);

    // Built from the same spec and seed, so it has the same marks and camera poses as the first
    // car and the two results can be compared directly.
    Car fresh;
    MakeCarFrom(fresh, StripeSpec());
    WizardRun wz(fresh);
    // camera 2 is absent: its two steps are skipped
    const int steps[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
    for (size_t i = 0; i < std::size(steps); ++i) {
        // Step numbers still count the absent camera: after step 3 comes step 6, which is the
        // major phase of camera 3.
        const int step = steps[i], camera = step / 2, phase = step % 2;
        SCOPED_TRACE("step " + std::to_string(step));
        // The picture must be shown before its picks are applied, and true on the first round
        // starts the wizard from the beginning.
        ASSERT_EQ(wz.Show(i == 0), 0);
        ASSERT_EQ(p->ManualStep(), step);
        // The comparison and the logical operators bind tighter than the question mark, so the
        // whole condition chooses between 8 and 4. Step 7 (camera 3, phase 1) expects 8, step 9
        // (camera 4, phase 1) expects 4.
        EXPECT_EQ(wz.count, camera == 0 || (phase == 1 && camera < 4) ? 8 : 4);
        EXPECT_EQ(wz.Apply(Picks(fresh, p, camera, phase)), i + 1 < std::size(steps) ? ADJUST_ERR_MORE_STEPS : 0);
    }
    for (int k : kStripeCameras) {
        PoseError e = CameraError(fresh, k, p->External(k));
        // A plain distance in world units, unlike e.position, which is a fraction.
        float apart = (p->External(k).CameraPos - automatic[k].CameraPos).Length();
        std::printf("stripe wizard camera %d: position %.3f %%, angle %.3f deg (%.1f mm from the automatic pose)\n", k,
                    100.0 * e.position, e.angle, apart);
        // a few picks, half a pixel off, on marks up to 7 m away: close to
        // the automatic fit, not as close to the truth
        EXPECT_LT(e.position, 0.015) << k;
        EXPECT_LT(e.angle, 1.0) << k;
        EXPECT_LT(apart, 50.0f) << k;
    }
}

TEST(Stripe, refused_picks_keep_the_wizard_on_its_step_and_say_why)
{
    Car car;
    MakeCarFrom(car, StripeSpec());
    CircledRectangleStripe* p = Pattern();
    WizardRun wz(car);
    ASSERT_EQ(wz.Show(true), 0);
    std::vector<Vector2f> good = Picks(car, p, 0, 0);
    std::vector<Vector2f> far = good, outside = good, absurd = good;
    // A shift of 120 pixels in one pick of eight; the other seven stay good, so one wrong corner
    // has to spoil the whole step.
    far[5].y -= 120.0f;
    // One pixel left of the picture, with a y that is valid, so the x coordinate alone causes the
    // refusal.
    outside[2] = Vector2f(-1.0f, good[2].y);
    absurd[0] = Vector2f(INFINITY, 5.0f);
    struct Bad {
        const char* what;
        std::vector<Vector2f> picks;
        int code;
    } const cases[] = {
        {"a pick far from any corner", far, ADJUST_ERR_NOT_CONVERGED},
        {"a pick outside the picture", outside, ADJUST_ERR_BAD_VALUE},
        {"a pick that is no number", absurd, ADJUST_ERR_BAD_VALUE},
        {"four picks for two blocks", {good[0], good[1], good[2], good[3]}, ADJUST_ERR_BAD_VALUE},
        {"no picks", {}, ADJUST_ERR_BAD_VALUE},
    };
    // A copy, taken before the first refusal, to show that rejected picks do not leave a
    // half-fitted camera position behind.
    const CameraExternal before = p->External(0);
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(wz.Apply(b.picks), b.code);
        EXPECT_EQ(p->ManualStep(), 0);
        EXPECT_EQ(p->External(0).CameraPos, before.CameraPos);
    }
    // The same step then accepts the good picks without being shown again, so the five refusals
    // have not disturbed it.
    EXPECT_EQ(wz.Apply(good), ADJUST_ERR_MORE_STEPS);
    EXPECT_EQ(p->ManualStep(), 1);
}

// Camera 4 takes four picks in both phases, which is why the offered count can be passed on as the
// number of picks. The first answer asks for more steps and the second is zero.
TEST(Stripe, tuning_a_rear_side_camera_goes_from_its_grid_to_its_side_columns)
{
    Car car;
    MakeCarFrom(car, StripeSpec());
    CircledRectangleStripe* p = Pattern();
    const int W = car.rig.spec.width;
    std::vector<unsigned char> image(size_t(W) * car.rig.spec.height);
    int w = 0, h = 0, count = 0;
    Vector2f offered[16];
    for (int phase = 0; phase < 2; ++phase) {
        ASSERT_EQ(CalibrationInterface::GenerateTuningImage(car.views[4], W, car.Ctx(), 4, image.data(), w, h, offered,
                                                            count, phase == 0),
                  0);
        EXPECT_EQ(count, 4);
        std::vector<Vector2f> picks = Picks(car, p, 4, phase);
        EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(car.views[4], W, car.Ctx(), 4, picks.data(), count),
                  phase == 0 ? ADJUST_ERR_MORE_STEPS : 0);
    }
    PoseError e = CameraError(car, 4, p->External(4));
    std::printf("stripe tuned camera 4: position %.3f %%, angle %.3f deg\n", 100.0 * e.position, e.angle);
    // The same position and angle limits as in the wizard test, wider than those of the automatic
    // fit, since four jittered picks a phase carry less than a full detection.
    EXPECT_LT(e.position, 0.015);
    EXPECT_LT(e.angle, 1.0);
}

TEST(Stripe, pictures_without_marks_half_hidden_marks_and_bad_trees_give_error_codes)
{
    Car car;
    MakeCarFrom(car, StripeSpec());
    const int W = car.rig.spec.width, H = car.rig.spec.height;
    std::vector<unsigned char> blank(size_t(W) * H, 128), half(car.pictures[0].pixels), rear(car.pictures[4].pixels);
    // the right front block, and the side columns of camera 4, under grey sheets
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x) half[size_t(y) * W + x] = 128;
    // Column 480 is chosen for this generated picture: the sheet hides the side columns of camera
    // 4 but leaves its major grid, as the minor-step code expected below requires.
    for (int y = 0; y < H; ++y)
        for (int x = 480; x < W; ++x) rear[size_t(y) * W + x] = 128;
    // Entry 2 is null because that camera is absent, and none of the masks below selects it.
    const unsigned char* views[6] = {blank.data(), blank.data(), nullptr, car.views[3], rear.data(), car.views[5]};
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 1u << 0), 0 - 64);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 1u << 1), 1 - 64);
    // Major failures are the camera index minus 64 and minor ones minus 96, so this is -92: the
    // grid was found and the side columns were not.
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 1u << 4), 4 - 96);
    views[0] = half.data();
    // Camera 0 needs both front blocks for its major step, so hiding one of them gives the same
    // code as a blank picture.
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 1u << 0), 0 - 64);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, W / 2, car.Ctx(), 1u << 0), ADJUST_ERR_BAD_VALUE);

    // cameras whose calibration must fail (the others may fit the numbers
    // they were given)
    struct Tree {
        const char* what;
        // Text to look for in the generated settings and, in the next field, its replacement.
        // Renaming the key to Unused makes the numbers unreachable under the name the pattern asks
        // for.
        const char* from;
        const char* to;
        // Bit k set means camera k must fail: 0x3b names the five present cameras, 0x1 camera 0
        // alone.
        unsigned failing;
    } const trees[] = {
        {"no pattern numbers", "PatternParams = {", "Unused = {", 0x3b},
        {"an absurd spacing", "PatternParams = { 600,", "PatternParams = { 1e30,", 0x3b},
        {"a spacing below one", "PatternParams = { 600,", "PatternParams = { 0.5,", 0x3b},
        {"an absurd width", "PatternParams = { 600, 4000, 2000", "PatternParams = { 600, 4000, -1.9e9", 0x1},
    };
    const std::string lua = fisheye_gen::SettingsTreeLua(car.rig);
    for (const Tree& t : trees) {
        SCOPED_TRACE(t.what);
        std::string text = lua;
        size_t at = text.find(t.from);
        // Ties the table to the generator's text. If the spacing, length or width it writes
        // changes, the search finds nothing and the test stops here instead of running on an
        // unaltered tree.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::string(t.from).size(), t.to);
        LuaSettingInterface tree;
        ASSERT_TRUE(tree.LoadString(text.c_str()));
        for (int k : kStripeCameras) {
            int r = CalibrationInterface::AutoCalibrateCameras(car.views, W, tree.GetImplement(), 1u << k);
            // No positive result is allowed from any tree. Zero passes here, and the mask then
            // decides whether it is acceptable for this camera.
            EXPECT_LE(r, 0) << k;
            if (t.failing & (1u << k)) {
                EXPECT_NE(r, 0) << k;
            }
        }
        std::vector<unsigned char> image(size_t(W) * H);
        Vector2f offered[16];
        int w = 0, h = 0, count = 0;
        for (int phase = 0; phase < 2; ++phase) {
            // Showing the picture must succeed even with numbers the pattern cannot use; refusal
            // is left to the adjustment.
            EXPECT_EQ(CalibrationInterface::GenerateTuningImage(car.views[1], W, tree.GetImplement(), 1, image.data(), w,
                                                                h, offered, count, phase == 0),
                      0);
            // Two invented rectangles of 100 by 50 pixels, not real corners. Phase 0 passes the
            // first four points and phase 1 all eight, the counts camera 1 expects, so a wrong
            // number of picks is not what gets refused.
            Vector2f picks[8] = {{400, 100}, {500, 100}, {400, 150}, {500, 150},
                                 {600, 100}, {700, 100}, {600, 150}, {700, 150}};
            EXPECT_LE(CalibrationInterface::TuningAdjustCamera(car.views[1], W, tree.GetImplement(), 1, picks, phase ? 8 : 4), 0);
        }
    }
}
