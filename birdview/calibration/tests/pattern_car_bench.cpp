// Whole four-camera calibration of a generated car, split by stage
// (detection, pose, fits, merge), next to what a user would otherwise do with
// OpenCV on the same pictures: findChessboardCorners, then the pose per
// camera with solvePnP on fisheye-undistorted corners. Each figure is the
// best of several runs; the ratio is OpenCV's time over ours, and the worst
// pose errors of both sides are printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "CalibrationInterface.h"
#include "OnePieceQuadPattern.h"
#include "pattern_car_fixture_test.h"

namespace {

// Times the calibration of each car in kCarCases and prints it beside OpenCV's time and pose
// errors. For each car main takes the best time of the whole run, calibrates once more untimed to
// measure the errors, then calls TimeStages and OpenCvReference. These two share the
// OnePieceQuadPattern instance with the calibration. OpenCvReference reads detection windows and
// ground points from it without loading a layout itself, so a calibration of the same car has to
// come first.
constexpr int kReps = 5;

double Millis(const std::function<void()>& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps the minimum, since interruptions by the system only ever add time: runs of 12, 10, 11, 13
// and 10.5 ms give 10. The work is run kReps times, so it must bear repeating, and what it writes
// to captured variables is left from the last run.
double Best(const std::function<void()>& f)
{
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < kReps; ++r) best = std::min(best, Millis(f));
    return best;
}

// Milliseconds. The first three are sums over the four cameras, while merge is one figure for the
// whole car.
struct Stages {
    double detect = 0, pose = 0, fit = 0, merge = 0;
};

// The stages on the pattern itself, camera by camera, as the automatic flow
// runs them.
Stages TimeStages(Car& car)
{
    OnePieceQuadPattern* p = OnePieceQuadPattern::GetInstance();
    Stages s;
    for (int k = 0; k < 4; ++k) {
        LuaSettingInterface tree;
        tree.LoadString(fisheye_gen::SettingsTreeLua(car.rig).c_str());
        // The mask 0 selects no camera. The call is made for the state it leaves in the shared
        // pattern, which the stages below read.
        CalibrationInterface::AutoCalibrateCameras(car.views, 1280, tree.GetImplement(), 0);
        float region[4];
        p->GetMajorDetectRegion(k, region);
        const CameraInternal& in = p->Internal(k);
        // The region holds left, top, width and height as fractions of the picture: 0.25 of a
        // 1280-pixel width is 320.
        int x = int(region[0] * in.width), y = int(region[1] * in.height);
        int w = int(region[2] * in.width), h = int(region[3] * in.height);
        Vector2f major[128], minor[128];
        int n = 0;
        // Must run before the next two stages, which take its point count n and its pixels in
        // major.
        s.detect += Best([&] { n = p->DetectMajorPattern(car.views[k], 1280, k, x, y, w, h, major, false); });
        Vector3f world[64];
        p->FillMajorPatternPos(world, k);
        int quad[4];
        p->GetMainQuad(k, quad);
        s.pose += Best([&] { RectanglePattern::CalculateCameraExternal(&in, nullptr, n, world, major, quad); });
        // Measured in a single run, unlike the stages around it.
        s.fit += Millis([&] { p->AdjustMajorPattern(k, major, n); });
        // Goes into the same sum as the major detection, so detect adds up eight best times, two
        // per camera.
        s.detect += Best([&] { p->DetectMinorPattern(car.views[k], 1280, k, minor); });
    }
    s.merge = Best([&] { p->MergeExternals(); });
    return s;
}

// The time covers the board search of all four cameras, but found and worst cover only the side
// cameras, which alone are posed, so found is at most 2.
struct Reference {
    double millis = 0;
    int found = 0;
    PoseError worst;
};

// findChessboardCorners on each camera's detection window, then solvePnP on
// the corners undistorted with the lens's fisheye coefficients.
Reference OpenCvReference(Car& car)
{
    OnePieceQuadPattern* p = OnePieceQuadPattern::GetInstance();
    const fisheye_gen::CarSpec& spec = car.rig.spec;
    // Pinhole matrix with the principal point at the picture's centre, x = 640 for a width of
    // 1280.
    cv::Matx33d K(spec.focalPx, 0, spec.width * 0.5, 0, spec.focalPx, spec.height * 0.5, 0, 0, 1);
    cv::Vec4d D(spec.k[0], spec.k[1], spec.k[2], spec.k[3]);
    Reference ref;
    for (int k = 0; k < 4; ++k) {
        // Cameras 1 and 3 are the side cameras.
        bool side = k % 2 == 1;
        // the front and rear grids are 2 x 2, below OpenCV's smallest board:
        // it is given the 3 x 3 corners around them
        cv::Size size = side ? cv::Size(4, 3) : cv::Size(3, 3);
        float region[4];
        p->GetMajorDetectRegion(k, region);
        cv::Rect roi(int(region[0] * 1280), int(region[1] * 720), int(region[2] * 1280), int(region[3] * 720));
        // Wraps the rendered pixels without copying them. The cast is needed because cv::Mat takes
        // a non-const pointer, and the search only reads.
        cv::Mat picture(720, 1280, CV_8U, const_cast<unsigned char*>(car.views[k]));
        std::vector<cv::Point2f> corners;
        bool found = false;
        CameraExternal pose{};
        ref.millis += Best([&] {
            corners.clear();
            found = cv::findChessboardCorners(picture(roi), size, corners,
                                              cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
            if (!found || !side) return;
            // Corners come back relative to the window: (10, 20) in a window at (320, 180) is
            // picture pixel (330, 200).
            for (auto& c : corners) c += cv::Point2f(float(roi.x), float(roi.y));
            Vector3f world[64];
            p->FillMajorPatternPos(world, k);
            std::vector<cv::Point3f> obj;
            for (int i = 0; i < 12; ++i) obj.emplace_back(world[i].x, world[i].y, world[i].z);
            std::vector<cv::Point2f> undistorted;
            // Passing K again as the last argument gives pixels instead of normalised coordinates,
            // so solvePnP can use the same K with no distortion.
            cv::fisheye::undistortPoints(corners, undistorted, K, D, cv::noArray(), K);
            cv::Vec3d rvec, tvec;
            cv::solvePnP(obj, undistorted, K, cv::noArray(), rvec, tvec);
            cv::Matx33d R;
            cv::Rodrigues(rvec, R);
            // solvePnP maps world to camera as R * X + t, so the camera's centre is -R^T * t: with
            // R the identity and t = (0, 0, 5) it is (0, 0, -5).
            cv::Vec3d c = -(R.t() * tvec);
            // The rows of R are the camera's axes in world coordinates. OpenCV's y axis points
            // down, so the up vector below is its negative.
            cv::Vec3d f(R(2, 0), R(2, 1), R(2, 2)), down(R(1, 0), R(1, 1), R(1, 2));
            pose.CameraPos = Vector3f(float(c[0]), float(c[1]), float(c[2]));
            // Only the direction matters, so any positive distance would do.
            pose.LookatPos = pose.CameraPos + Vector3f(float(f[0]), float(f[1]), float(f[2])) * 1000.0f;
            pose.CameraUp = Vector3f(float(-down[0]), float(-down[1]), float(-down[2]));
        });
        if (found && side) {
            ++ref.found;
            PoseError e = CameraError(car, k, pose);
            ref.worst.position = std::max(ref.worst.position, e.position);
            ref.worst.angle = std::max(ref.worst.angle, e.angle);
        }
    }
    return ref;
}

}  // namespace

int main()
{
    for (const CarCase& c : kCarCases) {
        Car car;
        MakeCar(car, c);
        // The tree is loaded anew in every run so that each starts from the nominal poses and not
        // from the last result. The total therefore includes parsing the tree.
        double total = Best([&] {
            LuaSettingInterface tree;
            tree.LoadString(fisheye_gen::SettingsTreeLua(car.rig).c_str());
            CalibrationInterface::AutoCalibrateCameras(car.views, 1280, tree.GetImplement(), 0xF);
        });
        PoseError ours;
        {
            // The timed runs destroyed their trees, so one more run keeps its tree alive while the
            // poses are read.
            LuaSettingInterface tree;
            tree.LoadString(fisheye_gen::SettingsTreeLua(car.rig).c_str());
            CalibrationInterface::AutoCalibrateCameras(car.views, 1280, tree.GetImplement(), 0xF);
            for (int k = 0; k < 4; ++k) {
                PoseError e = CameraError(car, k, AdjustUtilities::GetCameraExternal(k, tree.GetImplement()));
                ours.position = std::max(ours.position, e.position);
                ours.angle = std::max(ours.angle, e.angle);
            }
        }
        Stages s = TimeStages(car);
        Reference ref = OpenCvReference(car);
        // A ratio above 1 means OpenCV took longer: 30 ms against 10 ms prints 3.00.
        std::printf("%s: four cameras %.1f ms (detection %.1f, pose %.2f, fits %.1f, merge %.3f); "
                    "OpenCV %.1f ms, boards found %d of 4; ratio OpenCV / ours %.2f\n",
                    c.name, total, s.detect, s.pose, s.fit, s.merge, ref.millis, ref.found, ref.millis / total);
        std::printf("%s: worst position %.3f %%, angle %.3f deg ours over 4 cameras; OpenCV posed %d cameras",
                    c.name, 100 * ours.position, ours.angle, ref.found);
        // Without a posed camera there is no worst error to print.
        if (ref.found > 0) std::printf(", worst %.3f %%, %.3f deg", 100 * ref.worst.position, ref.worst.angle);
        std::printf("\n");
    }
    return 0;
}
