// Pose solving and camera fits on exact data: pixels are the true camera's
// projections of known ground points.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "AdjustUtilities.h"
#include "LensTable.h"
#include "RectanglePattern.h"
#include "SensorTable.h"
#include "pattern_stub_test.h"

namespace {

// Checks the pose solver and the camera fits against known answers: Grid lays points on the
// ground, Pixels projects them through a chosen camera and pose, and Compare measures how far the
// recovered pose is from that one. WideCamera supplies the camera model, and the fit tests shift
// its centre or scale to give the fit something to find. The last test instead spoils sound points
// with small edit functions and expects error codes and unchanged records. WideCamera reads the
// lens and sensor tables, so the fixture has to load them first.
const std::string kFixtures = MODEL_FIXTURES;

// The argument sets only the stored lens name. Focal length and distortion come from "WideLens"
// whatever is passed, so two cameras built here can differ in name alone.
CameraInternal WideCamera(const char* lens)
{
    CameraInternal in{};
    in.width = 1280;
    in.height = 720;
    in.centerX = 640.0f;
    in.centerY = 360.0f;
    CopyCameraName(in.sensor, CAMERA_NAME_SIZE, "HD720");
    CopyCameraName(in.lens, CAMERA_NAME_SIZE, lens);
    CameraSensor::GetSensorSize("HD720", in.sensorWidth, in.sensorHeight);
    in.focal = CameraLens::GetLensFocal("WideLens");
    CameraLens::GetLensDistFactor("WideLens", in.distorParam);
    in.maxAngle = CameraLens::GetMaxAngle(in.focal, in.distorParam);
    CameraLens::GetRealHeightByAngle(in.maxHeight, in.maxAngle, in.focal, in.distorParam);
    return in;
}

// The up vector is built from a roll measured against world y. Dividing by 57.29578 turns degrees
// into radians, so 4 degrees go in as about 0.0698.
CameraExternal Pose(Vector3f position, Vector3f lookAt, float rollDegrees)
{
    CameraExternal ex;
    ex.CameraPos = position;
    ex.LookatPos = lookAt;
    ex.CameraUp = RectanglePattern::RollToCameraUp(position, lookAt, rollDegrees / 57.29578f,
                                                   Vector3f(0.0f, 1.0f, 0.0f));
    return ex;
}

// A rows x columns grid of ground points with spacing s from corner, first
// along a (rows) then b (columns); quad = its four outer corners.
std::vector<Vector3f> Grid(Vector3f corner, Vector3f a, Vector3f b, int rows, int columns, int quad[4])
{
    std::vector<Vector3f> out;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) out.push_back(corner + a * float(r) + b * float(c));
    // For 3 rows and 4 columns the corners are 0, 3, 8 and 11: the two ends of the first row, then
    // the two ends of the last. They index the world points and the pixels alike, so both lists
    // have to keep the same order.
    quad[0] = 0;
    quad[1] = columns - 1;
    quad[2] = (rows - 1) * columns;
    quad[3] = rows * columns - 1;
    return out;
}

// A pixel is stored even when its projection is invalid, so the indices still match those of
// world; the failure is reported with the point's ground coordinates. The projection is the
// library's own, so these tests show that solving undoes it.
std::vector<Vector2f> Pixels(const CameraInternal& in, const CameraExternal& ex,
                             const std::vector<Vector3f>& world)
{
    std::vector<Vector2f> out;
    for (const Vector3f& w : world) {
        bool valid = false;
        out.push_back(AdjustUtilities::GetCameraPixel(&in, &ex, w, &valid));
        EXPECT_TRUE(valid) << w.x << " " << w.z;
    }
    return out;
}

float AngleDeg(Vector3f a, Vector3f b) { return a.Angle(b) * 57.29578f; }

struct PoseError {
    float position;  // relative to the distance to the pattern
    float forward;   // degrees
    float up;        // degrees
};

// Dividing by the distance lets one tolerance serve near and far grids. For "front" the grid's
// centre is (3150, 0, 0), about 1460 mm from the camera, so 1e-3 allows about 1.5 mm. The world
// list must not be empty, since the centre is divided by its size.
PoseError Compare(const CameraExternal& got, const CameraExternal& truth, const std::vector<Vector3f>& world)
{
    Vector3f centre;
    for (const Vector3f& w : world) centre += w;
    centre /= float(world.size());
    float distance = (truth.CameraPos - centre).Length();
    return {(got.CameraPos - truth.CameraPos).Length() / distance,
            AngleDeg(got.LookatPos - got.CameraPos, truth.LookatPos - truth.CameraPos),
            AngleDeg(got.CameraUp, truth.CameraUp)};
}

class PatternPose : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(AdjustUtilities::Initialize((kFixtures + "/lenses.lua").c_str(),
                                              (kFixtures + "/sensors.lua").c_str()),
                  ADJUST_OK);
    }
};

struct Rig {
    const char* name;
    Vector3f position;
    Vector3f lookAt;
    float roll;
    // The same meaning as in Grid: corner is point 0, a the step from row to row, b the step from
    // column to column.
    Vector3f corner, a, b;
    int rows, columns;
};

// Cameras around a car (units mm) over grids of the sizes the patterns use.
const Rig kRigs[] = {
    {"front", {2000, 900, 0}, {4000, 0, 0}, 0.0f, {3300, 0, -300}, {-300, 0, 0}, {0, 0, 300}, 2, 3},
    {"front rolled", {2100, 800, 50}, {3900, 0, 200}, 4.0f, {3300, 0, -600}, {-400, 0, 0}, {0, 0, 400}, 3, 4},
    {"front square", {2000, 1000, 0}, {3500, 0, 100}, -2.0f, {3000, 0, -250}, {-500, 0, 0}, {0, 0, 500}, 2, 2},
    {"right", {0, 950, 900}, {100, 0, 2200}, 1.0f, {750, 0, 2500}, {0, 0, -500}, {-500, 0, 0}, 3, 4},
    {"rear", {-2300, 850, 0}, {-4000, 0, 0}, 0.0f, {-3300, 0, 500}, {300, 0, 0}, {0, 0, -500}, 2, 3},
    {"left oblique", {100, 1000, -900}, {800, 0, -2600}, -3.0f, {-900, 0, -2500}, {0, 0, 500}, {600, 0, 0}, 3, 4},
    // optical axes above the horizon never meet the ground
    {"front raised", {2000, 900, 0}, {4000, 1000, 0}, 0.0f, {3300, 0, -300}, {-300, 0, 0}, {0, 0, 300}, 2, 3},
    {"right raised", {0, 950, 900}, {200, 1100, 2900}, 2.0f, {750, 0, 2100}, {0, 0, -500}, {-500, 0, 0}, 3, 4},
};

}  // namespace

TEST_F(PatternPose, quad_start_and_refinement_reach_the_true_pose_with_both_solver_branches)
{
    CameraInternal in = WideCamera("WideLens");
    // Element 0 counts poses whose look-at point is exactly on the ground, element 1 the others.
    // The checks after the loop fail if a change to the rigs leaves one branch of the solver
    // unused.
    int branch[2] = {0, 0};
    float worst = 0.0f;
    for (const Rig& rig : kRigs) {
        SCOPED_TRACE(rig.name);
        CameraExternal truth = Pose(rig.position, rig.lookAt, rig.roll);
        int quad[4];
        std::vector<Vector3f> world = Grid(rig.corner, rig.a, rig.b, rig.rows, rig.columns, quad);
        std::vector<Vector2f> pixels = Pixels(in, truth, world);

        Vector2f proj[4];
        Vector3f corners[4];
        for (int k = 0; k < 4; ++k) {
            // GetCameraExternalByRect takes a focal length but no distortion, so the fisheye
            // pixels are converted by GetProject first.
            proj[k] = AdjustUtilities::GetProject(&in, pixels[quad[k]]);
            corners[k] = world[quad[k]];
        }
        Vector3f pos, look, refUp;
        float roll = 0.0f;
        // The quad solution is computed and checked by itself before the full solver runs, so a
        // failure shows which of the two stages went wrong.
        GetCameraExternalByRect(in.focal, proj, corners, pos, look, roll, refUp);
        // the special case puts its look-at point above the ground
        ++branch[look.y != 0.0f ? 1 : 0];
        // The roll is only meaningful against the reference up vector returned with it, so refUp
        // cannot be replaced by a fixed world up here.
        CameraExternal start{pos, look, RectanglePattern::RollToCameraUp(pos, look, roll, refUp)};
        PoseError q = Compare(start, truth, world);
        EXPECT_LT(q.position, 1e-3f) << "quad solution";
        EXPECT_LT(q.forward, 0.06f) << "quad solution";
        EXPECT_LT(q.up, 0.06f) << "quad solution";

        CameraExternal got = RectanglePattern::CalculateCameraExternal(
            &in, nullptr, int(world.size()), world.data(), pixels.data(), quad);
        PoseError e = Compare(got, truth, world);
        EXPECT_LT(e.position, 1e-3f);
        EXPECT_LT(e.forward, 0.06f);
        EXPECT_LT(e.up, 0.06f);
        worst = std::max(worst, e.position);
    }
    std::printf("worst relative position error %.2e; quad branches general %d, special %d\n",
                worst, branch[0], branch[1]);
    EXPECT_GT(branch[0], 0);
    EXPECT_GT(branch[1], 0);
}
TEST_F(PatternPose, refinement_stopped_at_400_iterations_returns_the_start_pose)
{
    // a far grid seen near the horizon from a start pose off in height and
    // heading: the fit crawls and reaches the iteration limit
    CameraInternal in = WideCamera("WideLens");
    CameraExternal truth = Pose({2000, 900, 0}, {4000, 0, 0}, 0.0f);
    int quad[4];
    // Straight ahead, the rows at x = 16000 to 20000 lie only about 3.7 to 2.9 degrees below the
    // horizon of a camera 900 mm high at x = 2000.
    std::vector<Vector3f> world = Grid({20000, 0, -10000}, {-2000, 0, 0}, {0, 0, 5000}, 3, 4, quad);
    std::vector<Vector2f> pixels = Pixels(in, truth, world);
    CameraExternal start = truth;
    start.CameraPos.y += 100.0f;
    // Moving the look-at point 300 mm sideways at 2000 mm ahead turns the heading by about 8.5
    // degrees. CameraUp still belongs to the true pose and is no longer perpendicular to the new
    // direction.
    start.LookatPos.z += 300.0f;
    // A pose comes back whether or not the fit converged, so the printed line is what shows that
    // the limit was reached. It is compared word for word, and a change to the message breaks this
    // test.
    testing::internal::CaptureStdout();
    CameraExternal got = RectanglePattern::CalculateCameraExternal(
        &in, &start, int(world.size()), world.data(), pixels.data(), quad);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RectanglePattern::CalculatePositionByExternal Return with error 3.000000 \n");
    // Exact equality, because the start itself has to come back, not a half-refined pose or one
    // solved from the quad that is passed along with it.
    EXPECT_EQ(got.CameraPos, start.CameraPos);
    EXPECT_EQ(got.LookatPos, start.LookatPos);
    // the start's up vector, made perpendicular to its viewing direction
    const Vector3f ref(0.0f, 1.0f, 0.0f);
    Vector3f up = RectanglePattern::RollToCameraUp(
        start.CameraPos, start.LookatPos,
        RectanglePattern::CameraUpToRoll(start.CameraPos, start.LookatPos, start.CameraUp, ref), ref);
    // The up vector goes through a roll angle and back, which rounds, so it gets a small angular
    // tolerance instead of equality.
    EXPECT_LT(AngleDeg(got.CameraUp, up), 0.01f);
}

namespace {

// The fits need a pattern object; this one has no layout of its own.
class BarePattern : public StubSlots<RectanglePattern> {
public:
    // AdjustPattern receives points, count and quad from its caller, so the layout methods can
    // stay empty and report zero points.
    void ParseParams(float*) override {}
    void GetMajorDetectRegion(int, float*) const override {}
    int GetMajorPointCount(int) const override { return 0; }
    void FillMajorPatternPos(Vector3f*, int) const override {}
    int DetectMajorPattern(const unsigned char*, int, int, int, int, int, int, Vector2f*, bool) const override { return 0; }
    void GetMainQuad(int, int*) const override {}
};

}  // namespace

TEST_F(PatternPose, lens_fit_recovers_scale_and_centre_shift)
{
    CameraInternal truthIn = WideCamera("WideLens");
    truthIn.centerX += 10.0f;
    truthIn.centerY -= 6.0f;
    truthIn.focal *= 1.03f;
    // The height in the image is the focal length times the angle plus the distortion terms, so a
    // pure change of scale multiplies all of them, and the height limit as well. The angle limit
    // stays as it is.
    for (float& k : truthIn.distorParam) k *= 1.03f;
    truthIn.maxHeight *= 1.03f;
    CameraExternal truth = Pose({2000, 900, 0}, {4000, 0, 100}, 1.0f);
    int quad[4];
    // wide rows reach the rim of the picture, where scale and centre show
    std::vector<Vector3f> world = Grid({4800, 0, -3000}, {-600, 0, 0}, {0, 0, 600}, 4, 11, quad);
    std::vector<Vector2f> pixels = Pixels(truthIn, truth, world);

    BarePattern pattern;
    CameraInternal in = WideCamera("WideLens");
    CameraExternal ex{};
    ASSERT_EQ(pattern.AdjustPattern(&in, &ex, pixels.data(), world.data(), int(world.size()), quad), ADJUST_OK);
    // A fit that left the scale alone would give 1 / 1.03 = 0.971, far outside the 0.003 allowed.
    // The centre has to move by 10 and 6 pixels against a tolerance of 0.5.
    EXPECT_NEAR(in.focal / truthIn.focal, 1.0f, 0.003f);
    EXPECT_NEAR(in.distorParam[0] / truthIn.distorParam[0], 1.0f, 0.003f);
    EXPECT_NEAR(in.centerX, truthIn.centerX, 0.5f);
    EXPECT_NEAR(in.centerY, truthIn.centerY, 0.5f);
    PoseError e = Compare(ex, truth, world);
    EXPECT_LT(e.position, 1e-3f);
    EXPECT_LT(e.forward, 0.05f);
    std::printf("lens fit: scale %.5f centre (%+.3f, %+.3f)\n", in.focal / WideCamera("WideLens").focal,
                in.centerX - 640.0f, in.centerY - 360.0f);
}

TEST_F(PatternPose, free_fit_without_a_lens_follows_the_points)
{
    CameraInternal truthIn = WideCamera("");
    CameraExternal truth = Pose({2000, 900, 0}, {4000, 0, 100}, 1.0f);
    int quad[4];
    std::vector<Vector3f> world = Grid({4800, 0, -3000}, {-600, 0, 0}, {0, 0, 600}, 4, 11, quad);
    std::vector<Vector2f> pixels = Pixels(truthIn, truth, world);

    BarePattern pattern;
    CameraInternal in = truthIn;
    // Only the centre is disturbed, by more than the 1 pixel allowed below, so a fit that leaves
    // it in place fails. Focal length and distortion start at their true values and are not
    // checked afterwards.
    in.centerX += 8.0f;
    in.centerY -= 5.0f;
    CameraExternal ex{};
    ASSERT_EQ(pattern.AdjustPattern(&in, &ex, pixels.data(), world.data(), int(world.size()), quad), ADJUST_OK);
    EXPECT_NEAR(in.centerX, truthIn.centerX, 1.0f);
    EXPECT_NEAR(in.centerY, truthIn.centerY, 1.0f);
    EXPECT_LT(Compare(ex, truth, world).position, 5e-3f);
}

namespace {

// One camera's correspondences as a pattern hands them to a fit.
struct PointSet {
    CameraInternal in;
    std::vector<Vector3f> world;
    std::vector<Vector2f> pixels;
    // Positions in world and pixels, which run in parallel. An edit that shortens or reorders the
    // lists has to set these again.
    int quad[4];
    bool withQuad = true;    // else the fit starts from start
    CameraExternal start{};
};

PointSet FrontGrid()
{
    PointSet s;
    s.in = WideCamera("WideLens");
    CameraExternal truth = Pose({2100, 800, 50}, {3900, 0, 200}, 4.0f);
    // Twelve points with the quad at 0, 3, 8 and 11. The edits that spoil points 4, 5 or 6 rely on
    // this: they hit points outside the quad, so checking the four corners alone would not find
    // them.
    s.world = Grid({3300, 0, -600}, {-400, 0, 0}, {0, 0, 400}, 3, 4, s.quad);
    s.pixels = Pixels(s.in, truth, s.world);
    return s;
}

// The four corners of the grid alone, as manual picks.
void CornersOnly(PointSet& s)
{
    std::vector<Vector3f> w;
    std::vector<Vector2f> p;
    for (int k = 0; k < 4; ++k) {
        w.push_back(s.world[s.quad[k]]);
        p.push_back(s.pixels[s.quad[k]]);
        // Replaced only after both lists have been read through the old index: 0, 3, 8 and 11
        // become 0, 1, 2 and 3.
        s.quad[k] = k;
    }
    s.world = w;
    s.pixels = p;
}

void PixelsOnALine(PointSet& s)
{
    // Copies, not references, because the loop overwrites both end pixels. At least two points are
    // needed, or the divisor below is zero; twelve points land at 0/11, 1/11 and so on up to 11/11
    // of the way.
    const Vector2f a = s.pixels.front(), b = s.pixels.back();
    for (size_t i = 0; i < s.pixels.size(); ++i)
        s.pixels[i] = a + (b - a) * (float(i) / float(s.pixels.size() - 1));
}

// Comparing bytes makes a NaN equal to itself, which == would not. The "NaN distortion" row needs
// this to show that its record is unchanged.
bool SameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

TEST_F(PatternPose, points_that_cannot_fix_a_camera_and_unsound_fits_are_refused_before_the_records_change)
{
    struct Row {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(PointSet&);
        int solve;  // SolveCameraExternal
        int fit;    // AdjustPattern
    };
    const Row rows[] = {
        {"sound grid", [](PointSet&) {}, ADJUST_OK, ADJUST_OK},
        {"sound corners", CornersOnly, ADJUST_OK, ADJUST_OK},
        {"four coincident picks", [](PointSet& s) {
             CornersOnly(s);
             for (Vector2f& p : s.pixels) p = s.pixels[0];
         }, ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"four collinear picks", [](PointSet& s) { CornersOnly(s); PixelsOnALine(s); },
         ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"six picks on one line", [](PointSet& s) {
             s.world.resize(6);
             s.pixels.resize(6);
             // Six points remain, so the old corners 8 and 11 would be out of range. These indices
             // treat the six as 2 rows of 3.
             const int quad[4] = {0, 2, 3, 5};
             std::copy(quad, quad + 4, s.quad);
             PixelsOnALine(s);
         }, ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"picks nearly on one line", [](PointSet& s) {
             PixelsOnALine(s);
             // Shifting alternate points by one pixel in y means they are no longer exactly
             // collinear, so a test for a perfect line would let them pass.
             for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i].y += float(i % 2);
         }, ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"tiny quad", [](PointSet& s) {
             // Shrinks the picture to 2 percent around its first pixel, so 100 pixels become 2.
             // The shape stays that of the sound grid, and size alone is the reason for refusal.
             for (Vector2f& p : s.pixels) p = s.pixels[0] + (p - s.pixels[0]) * 0.02f;
         }, ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"two corners at one pixel", [](PointSet& s) { s.pixels[4] = s.pixels[5]; },
         ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"NaN pixel", [](PointSet& s) { s.pixels[5].x = std::nanf(""); },
         ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"infinite world point", [](PointSet& s) { s.world[6].z = HUGE_VALF; },
         ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"identical world points", [](PointSet& s) {
             for (Vector3f& w : s.world) w = s.world[0];
         }, ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        {"world points on one line", [](PointSet& s) {
             // The pixels stay sound; only the world points degenerate, to x = 3000 up to 4100 on
             // one line.
             for (size_t i = 0; i < s.world.size(); ++i) s.world[i] = Vector3f(3000.0f + 100.0f * float(i), 0, 0);
         }, ADJUST_ERR_DEGENERATE, ADJUST_ERR_DEGENERATE},
        // sound points, a camera model no pose can be solved with
        {"zero focal length", [](PointSet& s) { s.in.focal = 0.0f; }, ADJUST_ERR_BAD_VALUE, ADJUST_ERR_BAD_VALUE},
        {"NaN distortion", [](PointSet& s) { s.in.distorParam[1] = std::nanf(""); },
         ADJUST_ERR_BAD_VALUE, ADJUST_ERR_BAD_VALUE},
        // a fit from a start pose under the ground stays there: a pose, but
        // no camera of a car
        {"camera under the ground", [](PointSet& s) {
             s.start = Pose({2100, -800, 50}, {3900, 0, 200}, 4.0f);
             s.withQuad = false;
             // Projected again from the new start, so the points agree with that pose and the
             // plain solve succeeds. Only AdjustPattern refuses the result, which is why the table
             // has two codes for each row.
             s.pixels = Pixels(s.in, s.start, s.world);
         }, ADJUST_OK, ADJUST_ERR_NOT_CONVERGED},
    };
    BarePattern pattern;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PointSet s = FrontGrid();
        row.edit(s);
        const int n = int(s.world.size());

        // The filler values make a write to a refused record visible. AdjustPattern has no
        // separate start argument, so without a quad the record itself has to carry the start pose
        // in.
        const CameraExternal untouched = s.withQuad ? CameraExternal{{1, 2, 3}, {4, 5, 6}, {0, 1, 0}} : s.start;
        const CameraExternal* start = s.withQuad ? nullptr : &s.start;
        int* quad = s.withQuad ? s.quad : nullptr;
        CameraExternal solved = untouched;
        // the refusals' log lines are not what is checked here
        testing::internal::CaptureStdout();
        const int solve = RectanglePattern::SolveCameraExternal(&s.in, start, n, s.world.data(),
                                                                s.pixels.data(), quad, solved);
        CameraInternal in = s.in;
        CameraExternal ex = untouched;
        const int fit = pattern.AdjustPattern(&in, &ex, s.pixels.data(), s.world.data(), n, quad);
        // The capture ends before the checks, so that their failure messages are not swallowed
        // with the log.
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(solve, row.solve);
        if (row.solve != ADJUST_OK) {
            EXPECT_TRUE(SameBytes(&solved, &untouched, sizeof(solved)));
        }
        EXPECT_EQ(fit, row.fit);
        if (row.fit != ADJUST_OK) {
            EXPECT_TRUE(SameBytes(&in, &s.in, sizeof(in)));
            EXPECT_TRUE(SameBytes(&ex, &untouched, sizeof(ex)));
        } else {
            EXPECT_TRUE(RectanglePattern::PoseSound(ex));
            // The pixels of a row that reaches this point were projected with s.in itself, so a
            // good fit has to stay within 1 percent of its focal length.
            EXPECT_NEAR(in.focal / s.in.focal, 1.0f, 0.01f);
        }
    }
}
