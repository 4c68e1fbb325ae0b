// The circled-rectangle pattern: its layout, automatic calibration of
// generated cars (first pass and column walk), the operator's picking wizard
// and tuning, and bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "CalibrationInterface.h"
#include "CircledRectangleFull.h"
#include "PatternManager.h"
#include "pattern_car_fixture_test.h"

using fisheye_gen::Layout;

namespace {

// The tests rely on this being the very object that CalibrationInterface works on: they run the
// interface, then read poses and the wizard step from here. What is set on it, such as parameters
// or the forced column walk, outlives a single test. The static_cast checks nothing at run time,
// so the name and the class have to agree.
CircledRectangleFull* Pattern()
{
    return static_cast<CircledRectangleFull*>(PatternManager::GetInstance()->GetPattern("CircledRectangleFull"));
}

// Keeps the two maxima apart, so the result may mix cameras: errors (0.004, 0.1) and (0.002, 0.2)
// give (0.004, 0.2), a pair that no single camera had.
struct Worst {
    PoseError e;
    void Add(const PoseError& p)
    {
        e.position = std::max(e.position, p.position);
        e.angle = std::max(e.angle, p.angle);
    }
};

// Scales the marks with the case: a unit of 100 gives squares of 60 and a middle gap of 120. The
// square must be set before the gap, which is computed from it. Layout fields not set here, such
// as the front offset, keep the generator's defaults.
void MakeCircledCar(Car& car, const CarCase& c, const fisheye_gen::Effects& fx = {})
{
    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CircledFull;
    spec.circled.square = c.unit * 0.6;
    spec.circled.middleGap = 2 * spec.circled.square;
    spec.cameraHeight = c.height;
    spec.angleError = c.angleError;
    spec.positionError = c.positionError;
    spec.seed = c.seed;
    MakeCarFrom(car, spec, fx);
}

// Every camera through the automatic flow; the worst pose error.
PoseError CalibrateAll(Car& car)
{
    CircledRectangleFull* p = Pattern();
    Worst w;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("camera " + std::to_string(k));
        // One mask bit per run, bit k for camera k, so a nonzero result belongs to the camera
        // named in the trace. The checks are EXPECT because gtest's ASSERT macros need a function
        // returning void; a failing camera therefore does not stop the ones after it.
        EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 1u << k), 0);
        PoseError e = CameraError(car, k, p->External(k));
        // Position error is a fraction, printed elsewhere times 100 as a percentage, so this limit
        // is one percent; the angle is in degrees.
        EXPECT_LT(e.position, 0.01);
        EXPECT_LT(e.angle, 0.3);
        w.Add(e);
    }
    return w.e;
}

}  // namespace

TEST(CircledFull, layout_matches_the_generated_marks)
{
    CircledRectangleFull* p = Pattern();
    ASSERT_NE(p, nullptr);
    // In order: square, front offset, middle gap, the same order as in the array built from the
    // generator's layout below. The remaining entries are zero.
    float params[16] = {100, 50, 200};
    p->ParseParams(params);
    Vector3f m[32];
    p->FillMajorPatternPos(m, 0);
    // The expected numbers hang together: half the blank length of 990 is 495, the front offset of
    // 50 makes 545 for corner 8, and two squares of 100 further out lie at 745 for corner 0.
    // Comparison is exact, which works because these are whole numbers that a float holds without
    // rounding.
    EXPECT_EQ(m[0], Vector3f(745, 0, -120));
    EXPECT_EQ(m[8], Vector3f(545, 0, 120));
    Vector3f n[32];
    p->FillMinorPatternPos(n, 1);
    EXPECT_EQ(n[9].x, -145.0f);
    EXPECT_EQ(n[12].x, -345.0f);
    int w, h, lw, rw, margin;
    Vector3f o, ax, ay;
    ASSERT_TRUE(p->GenerateMinorParams(0, w, h, lw, rw, margin, o, ax, ay));
    EXPECT_EQ(w, 620);
    EXPECT_EQ(h, 200);
    EXPECT_EQ(p->GetBlankRectSize(), Vector3f(990, 0, 420));
    EXPECT_EQ(p->GetFrontPosition(), 445.0f);

    fisheye_gen::CarSpec spec;
    spec.layout = Layout::CircledFull;
    fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
    const fisheye_gen::CircledLayout& l = spec.circled;
    // The second half of the test repeats the comparison with the generator's own dimensions, so
    // that the pictures used by the other tests carry marks exactly where the pattern expects
    // them.
    float real[16] = {float(l.square), float(l.frontOffset), float(l.middleGap)};
    p->ParseParams(real);
    for (int k = 0; k < 4; ++k) {
        std::vector<fisheye_gen::Vec3> truth = fisheye_gen::ClothCorners(rig, k);
        // The generator lists a camera's major corners first and its minor ones after them. Side
        // cameras, the odd ones, have 12 major corners and the others 9, so for camera 1 entry 12
        // of the truth is compared with minor corner 0.
        const size_t major = k % 2 ? 12 : 9;
        // Has to stop the test on a mismatch, since the loop below indexes both arrays by the
        // length of the truth.
        ASSERT_EQ(truth.size(), major + size_t(p->GetMinorPointCount(k)));
        Vector3f a[64], b[64];
        p->FillMajorPatternPos(a, k);
        p->FillMinorPatternPos(b, k);
        for (size_t i = 0; i < truth.size(); ++i)
            EXPECT_EQ(i < major ? a[i] : b[i - major], ToVec(truth[i])) << k << ":" << i;
    }
}

TEST(CircledFull, four_cameras_fit_through_the_first_pass_and_the_column_walk)
{
    fisheye_gen::Effects rough;
    rough.blurSigma = 0.6;
    rough.noiseSigma = 2.0;
    for (bool walk : {false, true}) {
        // The switch sits on the shared pattern and holds for all cars of this round. With it off,
        // the round is reported as the first pass.
        Pattern()->ForceColumnWalk(walk);
        Worst worst[2];
        // Pass 0 uses clean pictures and pass 1 the blurred, noisy ones; their worst errors are
        // kept apart for the printout.
        for (int pass = 0; pass < 2; ++pass) {
            for (const CarCase& c : kCarCases) {
                SCOPED_TRACE(std::string(c.name) + (pass ? " blurred" : "") + (walk ? " walked" : ""));
                Car car;
                MakeCircledCar(car, c, pass ? rough : fisheye_gen::Effects{});
                worst[pass].Add(CalibrateAll(car));
            }
        }
        std::printf("circled full, %s, worst fit of four cameras: position %.3f %% clean, "
                    "%.3f %% blurred and noisy; angle %.3f deg clean, %.3f deg blurred and noisy\n",
                    walk ? "column walk" : "first pass", 100.0 * worst[0].e.position,
                    100.0 * worst[1].e.position, worst[0].e.angle, worst[1].e.angle);
    }
    // Switched back because the pattern object lives on, and later tests in the same process would
    // otherwise run with the column walk forced.
    Pattern()->ForceColumnWalk(false);
}

namespace {

// The corners a step asks for, where the operator sees them, in random
// order and off by up to a third of a pixel.
std::vector<Vector2f> Picks(const Car& car, int camera, int phase, std::mt19937& rng)
{
    CircledRectangleFull* p = Pattern();
    int quad[4];
    p->GetMainQuad(camera, quad);
    Vector3f world[64] = {};
    std::vector<Vector2f> picks;
    if (phase == 0) {
        p->FillMajorPatternPos(world, camera);
        for (int i = 0; i < 4; ++i) picks.push_back(TruePixel(car, camera, world[quad[i]]));
    } else {
        p->FillMinorPatternPos(world, camera);
        const int m = p->GetMinorPointCount(camera);
        // The first four picks take the quad in the first nine minor points, the other four the
        // same quad in the last nine. With 18 points the offset would be 9, so quad corner 8 would
        // become point 17.
        for (int i = 0; i < 8; ++i) picks.push_back(TruePixel(car, camera, world[quad[i % 4] + (i < 4 ? 0 : m - 9)]));
        // Converts in place, and before the jitter, so the random offset is measured in pixels of
        // the picture in which the operator picks.
        p->ConvertCameraPixelToMinorPixel(camera, picks.data(), picks.data(), 8);
    }
    std::uniform_real_distribution<float> off(-0.3f, 0.3f);
    for (Vector2f& v : picks) v = v + Vector2f(off(rng), off(rng));
    // Each group of four is shuffled within itself: order inside a block is random, but the first
    // four picks still belong to the first block and the last four to the second.
    std::shuffle(picks.begin(), picks.begin() + 4, rng);
    if (picks.size() == 8) std::shuffle(picks.begin() + 4, picks.end(), rng);
    return picks;
}

}  // namespace

// Eight steps, two for each camera: step / 2 is the camera and step % 2 the phase, so step 5 is
// the minor phase of camera 2. Each round shows the picture, checks the step and applies picks.
// The poses are then compared with the truth and with an automatic run.
TEST(CircledFull, wizard_of_random_order_picks_ends_at_zero_near_the_truth)
{
    Car car;
    MakeCircledCar(car, kCarCases[1]);
    CircledRectangleFull* p = Pattern();
    const int W = car.rig.spec.width, H = car.rig.spec.height;
    std::vector<unsigned char> image(size_t(W) * H);
    std::mt19937 rng(7);
    int w = 0, h = 0, count = 0, result = 0;
    Vector2f offered[128];
    for (int step = 0; step < 8; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // The last argument is true on the first call alone and starts the wizard afresh, whatever
        // step an earlier test left on the shared pattern; the assertion after it checks this.
        ASSERT_EQ(CalibrationInterface::GenerateManualImage(car.views, W, car.Ctx(), image.data(), w, h, offered,
                                                            count, step == 0),
                  0);
        ASSERT_EQ(p->ManualStep(), step);
        ASSERT_EQ(count, step % 2 ? 8 : 4);
        std::vector<Vector2f> picks = Picks(car, step / 2, step % 2, rng);
        if (step == 0) {
            // a corner picked a hand's breadth off is refused and the step stays
            std::vector<Vector2f> bad = picks;
            // Moves one pick by about 69 pixels (60 across, 35 down) while the other three stay
            // good, so a single wrong corner must be enough for refusal.
            bad[1] = bad[1] + Vector2f(60.0f, 35.0f);
            EXPECT_EQ(CalibrationInterface::ManualAdjustCamera(car.views, W, car.Ctx(), bad.data(), 4),
                      ADJUST_ERR_NOT_CONVERGED);
            EXPECT_EQ(p->ManualStep(), step);
            // so is a pick outside the picture, or too few
            bad = picks;
            bad[0] = Vector2f(float(W) + 3.0f, 10.0f);
            EXPECT_EQ(CalibrationInterface::ManualAdjustCamera(car.views, W, car.Ctx(), bad.data(), 4),
                      ADJUST_ERR_BAD_VALUE);
            EXPECT_EQ(CalibrationInterface::ManualAdjustCamera(car.views, W, car.Ctx(), picks.data(), 3),
                      ADJUST_ERR_BAD_VALUE);
            EXPECT_EQ(CalibrationInterface::ManualAdjustCamera(car.views, W, car.Ctx(), nullptr, 4),
                      ADJUST_ERR_BAD_VALUE);
            EXPECT_EQ(p->ManualStep(), step);
            // and four picks on one spot or on one line, which fix no camera
            std::vector<Vector2f> spot(4, picks[0]), line;
            // Points at 0, 1/3, 2/3 and 1 of the way from pick 0 to pick 3: four distinct picks
            // that still lie on one line, unlike the four equal ones in spot.
            for (int i = 0; i < 4; ++i) line.push_back(picks[0] + (picks[3] - picks[0]) * (float(i) / 3.0f));
            for (const std::vector<Vector2f>* degenerate : {&spot, &line}) {
                EXPECT_EQ(CalibrationInterface::ManualAdjustCamera(car.views, W, car.Ctx(), degenerate->data(), 4),
                          ADJUST_ERR_DEGENERATE);
                EXPECT_EQ(p->ManualStep(), step);
            }
        }
        // In step 0 this follows six refused attempts without a new picture being generated, so it
        // also shows that a refusal leaves the step ready for good picks.
        result = CalibrationInterface::ManualAdjustCamera(car.views, W, car.Ctx(), picks.data(), int(picks.size()));
        EXPECT_EQ(result, step < 7 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK);
    }
    EXPECT_EQ(p->ManualStep(), 8);
    // the side cameras' picks include the far blocks, seen at a grazing
    // angle, where a third of a pixel weighs more
    Worst worst;
    // Copies of the wizard's poses, needed because the automatic run below overwrites the poses
    // held by the same pattern.
    CameraExternal picked[4];
    for (int k = 0; k < 4; ++k) {
        picked[k] = p->External(k);
        PoseError e = CameraError(car, k, picked[k]);
        EXPECT_LT(e.position, 0.01) << k;
        EXPECT_LT(e.angle, k % 2 ? 0.5 : 0.3) << k;
        worst.Add(e);
    }
    // after the last step nothing more is offered
    count = -1;
    // count was set to -1 beforehand, a value no step offers, so finding it unchanged proves the
    // call wrote no count although it returned 0.
    EXPECT_EQ(CalibrationInterface::GenerateManualImage(car.views, W, car.Ctx(), image.data(), w, h, offered, count,
                                                        false),
              0);
    EXPECT_EQ(count, -1);
    ASSERT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, W, car.Ctx(), 0xf), 0);
    double apart = 0.0;
    for (int k = 0; k < 4; ++k) {
        const Vector3f truth = ToVec(car.rig.cameras[size_t(k)].position);
        // The midpoint of corners 0 and 8 stands for the place of the marks. Dividing by the
        // camera's distance to it makes the gap relative: poses 15 units apart at a distance of
        // 1500 give 0.01, inside the limit of 0.015.
        const Vector3f centre = (ToVec(fisheye_gen::ClothCorners(car.rig, k)[0]) + ToVec(fisheye_gen::ClothCorners(car.rig, k)[8])) * 0.5f;
        apart = std::max(apart, double((picked[k].CameraPos - p->External(k).CameraPos).Length() / (truth - centre).Length()));
    }
    EXPECT_LT(apart, 0.015);
    std::printf("circled full wizard: worst pose error %.3f %%, %.3f deg; at most %.3f %% from the automatic poses\n",
                100.0 * worst.e.position, worst.e.angle, 100.0 * apart);
}

// Tuning repeats the wizard's two phases for one camera. It takes that camera's picture rather
// than the array of views, and an explicit camera index.
TEST(CircledFull, tuning_a_camera_takes_the_major_then_the_minor_corners)
{
    Car car;
    MakeCircledCar(car, kCarCases[0]);
    CircledRectangleFull* p = Pattern();
    const int W = car.rig.spec.width, H = car.rig.spec.height;
    std::vector<unsigned char> image(size_t(W) * H);
    std::mt19937 rng(3);
    int w = 0, h = 0, count = 0;
    Vector2f offered[128];
    for (int phase = 0; phase < 2; ++phase) {
        // As in the wizard, the last argument is true for the first phase alone; passing true
        // again would ask for a fresh start instead of the minor corners.
        ASSERT_EQ(CalibrationInterface::GenerateTuningImage(car.views[0], W, car.Ctx(), 0, image.data(), w, h,
                                                            offered, count, phase == 0),
                  0);
        std::vector<Vector2f> picks = Picks(car, 0, phase, rng);
        EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(car.views[0], W, car.Ctx(), 0, picks.data(),
                                                           int(picks.size())),
                  phase == 0 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK);
    }
    PoseError e = CameraError(car, 0, p->External(0));
    EXPECT_LT(e.position, 0.01);
    EXPECT_LT(e.angle, 0.3);
}

TEST(CircledFull, missing_marks_and_bad_input_give_error_codes)
{
    Car car;
    MakeCircledCar(car, kCarCases[0]);
    const int W = car.rig.spec.width, H = car.rig.spec.height;
    std::vector<unsigned char> blank(size_t(W) * H, 128);
    const unsigned char* views[4] = {blank.data(), blank.data(), blank.data(), blank.data()};
    // A failure is coded as the camera index minus 64 when the major grid is not found and minus
    // 96 when the minor step fails. Camera 2 without marks thus gives -62, and the codes of
    // different cameras stay distinct.
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 64);
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x4), 2 - 64);
    // the right half of the front picture under a grey sheet hides part of
    // the major grid; a sheet over the left minor block leaves the major
    // grid whole, and the minor step fails
    std::vector<unsigned char> half(car.pictures[0].pixels);
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x) half[size_t(y) * W + x] = 128;
    views[0] = half.data();
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 64);
    CircledRectangleFull* p = Pattern();
    Vector3f grid[64] = {};
    p->FillMajorPatternPos(grid, 0);
    float edge = float(W);
    // Finds the leftmost of the nine major corners, starting from the picture width so that the
    // first corner inside the picture replaces it. With an edge at 300, the sheet below covers
    // columns 0 to 274.
    for (int i = 0; i < 9; ++i) edge = std::min(edge, TruePixel(car, 0, grid[i]).x);
    // The refilled vector has the same size, so it keeps its buffer and views[0], set above, goes
    // on pointing at valid pixels.
    half = car.pictures[0].pixels;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < int(edge) - 25; ++x) half[size_t(y) * W + x] = 128;
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(views, W, car.Ctx(), 0x1), 0 - 96);
    // The width passed is half of what the car's settings state; the mismatch must be reported
    // before any search for marks.
    EXPECT_EQ(CalibrationInterface::AutoCalibrateCameras(car.views, W / 2, car.Ctx(), 0x1), ADJUST_ERR_BAD_VALUE);

    Vector2f pts[128];
    int w = 0, h = 0;
    std::vector<unsigned char> out(size_t(W) * H);
    // Detection reports a number of corners rather than an error code, so a null picture, a camera
    // index of 7 and a wrong width all have to come back as zero corners.
    EXPECT_EQ(p->DetectMinorPattern(nullptr, W, 0, pts, out.data(), w, h), 0);
    EXPECT_EQ(p->DetectMinorPattern(car.views[0], W, 7, pts, out.data(), w, h), 0);
    EXPECT_EQ(p->DetectMinorPattern(car.views[0], W / 2, 0, pts), 0);
    // The search area starts outside the picture and reaches far beyond it. The result may not
    // exceed 12, the largest major grid of this layout.
    EXPECT_LE(p->DetectMajorPattern(car.views[0], W, 0, -50, -50, 5 * W, 5 * H, pts, false), 12);
    EXPECT_EQ(p->AdjustMinorPattern(0, pts, 5), ADJUST_ERR_BAD_VALUE);
    // One coordinate that is not a number is enough for refusal, though the other three picks are
    // finite. The second call also names phase 2, while the phases used are 0 and 1.
    const Vector2f nan[4] = {{NAN, 1}, {2, 2}, {3, 3}, {4, 4}};
    EXPECT_EQ(p->PickingAdjust(car.views[0], W, 0, 0, nan, 4), ADJUST_ERR_BAD_VALUE);
    EXPECT_EQ(p->PickingAdjust(car.views[0], W, 0, 2, nan, 4), ADJUST_ERR_BAD_VALUE);
    // Eight picks, the right number for phase 1, so the refusal must come from the coordinate,
    // which is finite but far outside the picture.
    const Vector2f huge[8] = {{1e9f, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}};
    EXPECT_EQ(p->PickingAdjust(car.views[0], W, 0, 1, huge, 8), ADJUST_ERR_BAD_VALUE);

    // trees without the pattern's numbers or without cameras
    for (const char* tree : {"CalibInfos = { PatternType = \"CircledRectangleFull\", Cameras = { {} } }",
                             "CalibInfos = { PatternType = \"CircledRectangleFull\", PatternParams = { 1e30, -4, 0 } }",
                             "CalibInfos = { PatternType = \"CircledRectangleFull\" }"}) {
        SCOPED_TRACE(tree);
        LuaSettingInterface t;
        ASSERT_TRUE(t.LoadString(tree));
        // The trees fail for different reasons, so any nonzero code will do here.
        EXPECT_NE(CalibrationInterface::AutoCalibrateCameras(car.views, W, t.GetImplement(), 0xf), 0);
        int count = 0;
        // The result is left unchecked: the call has to return without crashing, and the
        // adjustment after it has to refuse.
        CalibrationInterface::GenerateManualImage(car.views, W, t.GetImplement(), out.data(), w, h, pts, count, true);
        EXPECT_NE(CalibrationInterface::ManualAdjustCamera(car.views, W, t.GetImplement(), pts, 4), 0);
    }
}
