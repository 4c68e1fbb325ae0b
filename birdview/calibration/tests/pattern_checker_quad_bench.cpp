// Whole-car automatic calibration of generated four-board cars (with the
// checkered rectangles, and with the solid side blocks) next to
// what a user would otherwise run on the same pictures: OpenCV's
// findChessboardCorners on each camera's detection window and solvePnP on
// the fisheye-undistorted corners against the board in the camera's own
// frame. Each figure is the best of several runs; the ratio is OpenCV's time
// over ours (ours also fits the lenses and merges the four frames).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "CalibrationInterface.h"
#include "CheckerSideBlock.h"
#include "VelkoCheckerQuad.h"
#include "pattern_car_fixture_test.h"

namespace {

constexpr int kReps = 5;

double Best(const std::function<void()>& f)
{
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < kReps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// One generated car of the layout through the class registered for it.
void Run(fisheye_gen::Layout layout, VelkoCheckerQuad* p, const char* name, double front, double height,
         uint32_t seed)
{
    fisheye_gen::CarSpec spec;
    spec.layout = layout;
    if (front > 0.0) spec.quad.front = front;
    spec.cameraHeight = height;
    spec.seed = seed;
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    fisheye_gen::Effects fx;
    fx.blurSigma = 0.5;
    Car car;
    MakeCarFrom(car, spec, fx);
    const std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
    int result = 0;
    const double ours = Best([&] {
        car.tree.LoadString(tree.c_str());
        result = CalibrationInterface::AutoCalibrateCameras(car.views, 1280, car.Ctx(), 0xF);
    });

    cv::Matx33d K(spec.focalPx, 0, spec.width * 0.5, 0, spec.focalPx, spec.height * 0.5, 0, 0, 1);
    cv::Vec4d D(spec.k[0], spec.k[1], spec.k[2], spec.k[3]);
    int found = 0;
    double opencv = 0.0;
    for (int k = 0; k < 4; ++k) {
        float region[4];
        p->GetMajorDetectRegion(k, region);
        cv::Rect roi(int(region[0] * 1280), int(region[1] * 720), int(region[2] * 1280), int(region[3] * 720));
        cv::Mat picture(720, 1280, CV_8U, const_cast<unsigned char*>(car.views[k]));
        Vector3f world[24];
        p->FillMajorPatternPos(world, k);
        bool ok = false;
        opencv += Best([&] {
            std::vector<cv::Point2f> corners;
            ok = cv::findChessboardCorners(picture(roi), cv::Size(6, 4), corners,
                                           cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
            if (!ok) return;
            for (auto& c : corners) c += cv::Point2f(float(roi.x), float(roi.y));
            std::vector<cv::Point3f> obj;
            for (const Vector3f& w : world) obj.emplace_back(w.x, w.y, w.z);
            std::vector<cv::Point2f> undistorted;
            cv::fisheye::undistortPoints(corners, undistorted, K, D, cv::noArray(), K);
            cv::Vec3d rvec, tvec;
            cv::solvePnP(obj, undistorted, K, cv::noArray(), rvec, tvec);
        });
        found += ok ? 1 : 0;
    }
    std::printf("%s_car_calibration_ms %.1f (result %d); OpenCV boards and solvePnP %.1f ms, boards "
                "found %d of 4; ratio OpenCV / ours %.3f\n",
                name, ours, result, opencv, found, opencv / ours);
}

} // namespace

int main()
{
    Run(fisheye_gen::Layout::CheckerQuad, VelkoCheckerQuad::GetInstance(), "VelkoCheckerQuad", 0.0, 600.0, 1);
    Run(fisheye_gen::Layout::CheckerSideBlock, CheckerSideBlock::GetInstance(), "CheckerSideBlock", 1800.0, 650.0, 3);
    return 0;
}
