// The pose solver on corners the detector finds in fisheye pictures from two
// sources, the project's generator and a ray-caster through OpenCV's
// fisheye model, next to cv::solvePnP on the same corners.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "AdjustUtilities.h"
#include "FisheyeGen.h"
#include "LensTable.h"
#include "PatternDetect.h"
#include "RayCast.h"
#include "RectanglePattern.h"
#include "SensorTable.h"

#include "model_fixture_test.h"

namespace {

// Draws a flat checkerboard on the ground through a known fisheye camera, detects its corners, and
// compares the pose solved from them with the one cv::solvePnP finds from the same corners. A Rig
// gives lens, camera pose and board placement; BoardOf turns it into world axes that serve both
// the rendering and the matching, so picture and world points agree. Picture also returns the true
// corner pixels, which tell the test which world point a detected corner belongs to. The fixture
// has to load the sensor table before LibraryCamera asks for its cell size.
constexpr int kColumns = 7;
constexpr int kRows = 5;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Lens {
    double focal;
    double cx, cy;
    double k[4];
};

// Cameras of a car (mm) over a board of 120 mm squares lying ahead.
struct Rig {
    const char* name;
    Lens lens;
    cv::Vec3d position, lookAt;
    double distance;  // of the board's near edge ahead of the camera
    double side;      // of its first column
    double turn;      // degrees on the ground
};

const Rig kRigs[] = {
    {"ahead", {380.0, 641.3, 358.7, {-0.02, 0.0, 0.0, 0.0}}, {0, 1000, 0}, {1000, 200, 0}, 900, -360, 0},
    {"turned left", {330.0, 638.0, 362.0, {0.01, -0.005, 0.0, 0.0}}, {0, 900, 0}, {1000, 0, 300}, 1000, -200, 10},
    {"low and down", {420.0, 645.0, 355.0, {-0.03, 0.004, 0.0, 0.0}}, {0, 850, 0}, {1000, -200, -200}, 1000, -500, -10},
    {"high and near", {380.0, 641.3, 358.7, {-0.02, 0.0, 0.0, 0.0}}, {0, 1200, 0}, {1000, -300, 100}, 700, -300, 20},
};

struct Board {
    cv::Vec3d origin, axisU, axisV;
};

// Point 0 is on the far edge, because rows step back toward the camera. For "ahead" columns step
// (0, 0, 120), rows step (-120, 0, 0) and the origin is x = 900 + 4 * 120 = 1380, z = -360, which
// puts the last row at x = 900. A turn rotates the board about that origin.
Board BoardOf(const Rig& rig)
{
    const double square = 120.0;
    const double a = rig.turn * M_PI / 180.0;
    Board b;
    b.axisU = cv::Vec3d(std::sin(a), 0.0, std::cos(a)) * square;
    b.axisV = cv::Vec3d(-std::cos(a), 0.0, std::sin(a)) * square;
    b.origin = cv::Vec3d(rig.distance + (kRows - 1) * square, 0.0, rig.side);
    return b;
}

// With 7 columns, index 9 is row 1, column 2: origin + 2 * axisU + axisV. Positions in the truth
// list are used as this index, so both have to keep the same order.
cv::Vec3d Corner(const Board& b, int index)
{
    return b.origin + b.axisU * double(index % kColumns) + b.axisV * double(index / kColumns);
}

enum class Source { kGenerator, kRayCast };

// The picture and its true corner pixels, row-major.
std::vector<uint8_t> Picture(const Rig& rig, Source source, std::vector<cv::Point2d>& truth)
{
    const Board board = BoardOf(rig);
    truth.clear();
    if (source == Source::kGenerator) {
        fisheye_gen::Scene s;
        s.camera.width = kWidth;
        s.camera.height = kHeight;
        s.camera.cx = rig.lens.cx;
        s.camera.cy = rig.lens.cy;
        s.camera.focal = rig.lens.focal;
        for (int i = 0; i < 4; ++i) s.camera.k[i] = rig.lens.k[i];
        s.camera.position = {rig.position[0], rig.position[1], rig.position[2]};
        s.camera.lookAt = {rig.lookAt[0], rig.lookAt[1], rig.lookAt[2]};
        fisheye_gen::Board b;
        b.columns = kColumns;
        b.rows = kRows;
        b.square = 120.0;
        b.origin = {board.origin[0], board.origin[1], board.origin[2]};
        // The axes from BoardOf already contain the 120 mm, while here the square size is passed
        // separately; it is divided out so that it does not count twice.
        b.axisU = {board.axisU[0] / 120.0, 0.0, board.axisU[2] / 120.0};
        b.axisV = {board.axisV[0] / 120.0, 0.0, board.axisV[2] / 120.0};
        s.boards.push_back(b);
        fisheye_gen::Effects fx;
        fx.blurSigma = 1.0;
        fx.noiseSigma = 4.0;
        for (const fisheye_gen::CornerTruth& t : fisheye_gen::TrueCorners(s)) truth.emplace_back(t.x, t.y);
        return fisheye_gen::Render(s, fx).pixels;
    }
    raycast::View v;
    v.width = kWidth;
    v.height = kHeight;
    v.lens.fx = v.lens.fy = rig.lens.focal;
    v.lens.cx = rig.lens.cx;
    v.lens.cy = rig.lens.cy;
    for (int i = 0; i < 4; ++i) v.lens.k[i] = rig.lens.k[i];
    v.position = rig.position;
    v.lookAt = rig.lookAt;
    raycast::Board b;
    b.columns = kColumns;
    b.rows = kRows;
    b.square = 120.0;
    b.origin = board.origin;
    b.axisU = board.axisU / 120.0;
    b.axisV = board.axisV / 120.0;
    raycast::Look look;
    look.blurSigma = 1.0;
    look.noiseSigma = 4.0;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The caller's check of the corner count stops the test if the list is incomplete.
    EXPECT_TRUE(raycast::TrueCorners(v, b, truth));
    cv::Mat m = raycast::Render(v, {b}, look);
    // total() serves as the byte count, which holds for a continuous Mat with one byte per pixel.
    // The pixels are copied because m releases them on return.
    return std::vector<uint8_t>(m.data, m.data + m.total());
}

// The library's camera for the lens: sensor cells are pixels, so the
// polynomial's coefficients are the focal length times OpenCV's.
CameraInternal LibraryCamera(const Lens& lens)
{
    CameraInternal in{};
    in.width = kWidth;
    in.height = kHeight;
    in.centerX = float(lens.cx);
    in.centerY = float(lens.cy);
    in.mirror = 0;
    CopyCameraName(in.sensor, CAMERA_NAME_SIZE, "CastPixels");
    CameraSensor::GetSensorSize("CastPixels", in.sensorWidth, in.sensorHeight);
    in.focal = float(lens.focal);
    // For "ahead" the first coefficient becomes 380 * -0.02 = -7.6. This equals OpenCV's model
    // only while a sensor cell measures 1.0 by 1.0, as in the table the fixture writes.
    for (int i = 0; i < 4; ++i) in.distorParam[i] = float(lens.focal * lens.k[i]);
    // The angle limit is computed from the finished focal length and polynomial, and the height
    // limit from that angle, so these two calls have to come last and in this order.
    in.maxAngle = CameraLens::GetMaxAngle(in.focal, in.distorParam);
    CameraLens::GetRealHeightByAngle(in.maxHeight, in.maxAngle, in.focal, in.distorParam);
    return in;
}

// Degrees between a viewing direction and the rig's.
double ForwardError(const cv::Vec3d& forward, const Rig& rig)
{
    const cv::Vec3d truth = (rig.lookAt - rig.position) / cv::norm(rig.lookAt - rig.position);
    // Rounding can lift the cosine of two nearly equal directions just above 1, where acos returns
    // NaN; min prevents that.
    return std::acos(std::min(1.0, forward.dot(truth) / cv::norm(forward))) * 180.0 / M_PI;
}

class PosePicture : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CameraSensor::LoadSensorTables(
                      WriteTemp("cast_sensor.lua", "Sensor = { CastPixels = { 1280, 720, 1.0, 1.0 } }").c_str()),
                  ADJUST_OK);
    }
};

}  // namespace

TEST_F(PosePicture, pose_from_detected_corners_matches_solvepnp_on_both_picture_sources)
{
    for (Source source : {Source::kGenerator, Source::kRayCast}) {
        const char* label = source == Source::kGenerator ? "generator" : "ray-caster";
        for (const Rig& rig : kRigs) {
            SCOPED_TRACE(std::string(label) + ", " + rig.name);
            std::vector<cv::Point2d> truth;
            std::vector<uint8_t> picture = Picture(rig, source, truth);
            // A failed ASSERT leaves the whole test, so the rigs and the source still to come are
            // not run.
            ASSERT_EQ(truth.size(), size_t(kColumns * kRows));
            float out[2 * PatternDetect::kCornerListPoints] = {};
            const int n = PatternDetect::DetectChecker(picture.data(), kWidth, 0, 0, kWidth, kHeight, kColumns,
                                                       kRows, 120, 8, out);
            ASSERT_EQ(n, kColumns * kRows);

            // each found corner takes the world point of the true corner it lies on
            const Board board = BoardOf(rig);
            std::vector<Vector2f> pixels;
            std::vector<Vector3f> world;
            std::vector<cv::Point2d> found;
            std::vector<cv::Point3d> object;
            // Holds positions in the detected list, not in the true one, because the solver gets
            // its points in the order of detection.
            int quad[4] = {-1, -1, -1, -1};
            const int corners[4] = {0, kColumns - 1, (kRows - 1) * kColumns, kRows * kColumns - 1};
            for (int i = 0; i < n; ++i) {
                int best = -1;
                // A detection has to lie within 2 pixels of a true corner, and the nearest one
                // wins. Without the limit a stray detection would be paired with a wrong world
                // point instead of failing below.
                double bestD = 2.0;
                for (size_t t = 0; t < truth.size(); ++t) {
                    double d = std::hypot(out[2 * i] - truth[t].x, out[2 * i + 1] - truth[t].y);
                    if (d < bestD) {
                        bestD = d;
                        best = int(t);
                    }
                }
                ASSERT_GE(best, 0) << i;
                for (int k = 0; k < 4; ++k)
                    if (best == corners[k]) quad[k] = i;
                const cv::Vec3d w = Corner(board, best);
                pixels.emplace_back(out[2 * i], out[2 * i + 1]);
                world.emplace_back(float(w[0]), float(w[1]), float(w[2]));
                found.emplace_back(out[2 * i], out[2 * i + 1]);
                object.emplace_back(w);
            }

            CameraInternal in = LibraryCamera(rig.lens);
            CameraExternal ex;
            ASSERT_EQ(RectanglePattern::SolveCameraExternal(&in, nullptr, n, world.data(), pixels.data(), quad, ex),
                      ADJUST_OK);
            const cv::Vec3d ours(ex.CameraPos.x, ex.CameraPos.y, ex.CameraPos.z);
            const cv::Vec3d oursForward(ex.LookatPos.x - ex.CameraPos.x, ex.LookatPos.y - ex.CameraPos.y,
                                        ex.LookatPos.z - ex.CameraPos.z);

            std::vector<cv::Point2d> rays;
            const cv::Matx33d k(rig.lens.focal, 0, rig.lens.cx, 0, rig.lens.focal, rig.lens.cy, 0, 0, 1);
            // This removes both the lens and the camera matrix, which is why solvePnP gets an
            // identity matrix and no distortion.
            cv::fisheye::undistortPoints(found, rays, k, cv::Vec4d(rig.lens.k[0], rig.lens.k[1], rig.lens.k[2], rig.lens.k[3]));
            cv::Vec3d rvec, tvec;
            ASSERT_TRUE(cv::solvePnP(object, rays, cv::Matx33d::eye(), cv::noArray(), rvec, tvec));
            cv::Matx33d r;
            cv::Rodrigues(rvec, r);
            // solvePnP maps world to camera as x = R * X + t. The camera centre is the X that
            // gives x = 0, hence -R^T * t, and the viewing direction is the camera's z axis in the
            // world, the third row of R.
            const cv::Vec3d theirs = -(r.t() * tvec);
            const cv::Vec3d theirsForward(r(2, 0), r(2, 1), r(2, 2));

            const double oursError = cv::norm(ours - rig.position), theirsError = cv::norm(theirs - rig.position);
            const double oursAngle = ForwardError(oursForward, rig);
            const double theirsAngle = ForwardError(theirsForward, rig);
            std::printf("%s %s: position off %.1f mm (solvePnP %.1f), axis off %.3f deg (solvePnP %.3f)\n", label,
                        rig.name, oursError, theirsError, oursAngle, theirsAngle);
            // The bound follows what solvePnP reaches on the same noisy corners: if it is 4 mm
            // off, ours has to stay under 6. Below 1 mm the fixed 1.5 mm takes over, so a very
            // small reference error does not make the test fail on noise. The angle works the same
            // way with a floor of 0.05 degrees.
            EXPECT_LT(oursError, std::max(1.5 * theirsError, 1.5));
            EXPECT_LT(oursAngle, std::max(1.5 * theirsAngle, 0.05));
        }
    }
}
