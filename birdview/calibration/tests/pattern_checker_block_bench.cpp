// Whole-car automatic calibration of a generated car of the checker pattern
// with corner blocks, next to OpenCV on the same pictures: the board found
// with findChessboardCorners in each camera's detection window and the
// camera posed with solvePnP on the fisheye-undistorted corners. Each figure
// is the best of several runs; the ratio is OpenCV's time over ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "CalibrationInterface.h"
#include "CheckerBlockPlus.h"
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

// OpenCV's time for the four boards and poses; the boards it found.
double OpenCvReference(Car& car, int* found)
{
    CheckerBlockPlus* p = CheckerBlockPlus::GetInstance();
    const fisheye_gen::CarSpec& spec = car.rig.spec;
    cv::Matx33d K(spec.focalPx, 0, spec.width * 0.5, 0, spec.focalPx, spec.height * 0.5, 0, 0, 1);
    cv::Vec4d D(spec.k[0], spec.k[1], spec.k[2], spec.k[3]);
    double millis = 0.0;
    *found = 0;
    for (int k = 0; k < 4; ++k) {
        float region[4];
        p->GetMajorDetectRegion(k, region);
        cv::Rect roi(int(region[0] * spec.width), int(region[1] * spec.height), int(region[2] * spec.width),
                     int(region[3] * spec.height));
        cv::Mat picture(spec.height, spec.width, CV_8U, const_cast<unsigned char*>(car.views[k]));
        Vector3f world[64];
        p->FillMajorPatternPos(world, k);
        std::vector<cv::Point3f> obj;
        for (int i = 0; i < p->GetMajorPointCount(k); ++i) obj.emplace_back(world[i].x, world[i].y, world[i].z);
        bool ok = false;
        millis += Best([&] {
            std::vector<cv::Point2f> corners;
            ok = cv::findChessboardCorners(picture(roi), cv::Size(6, 4), corners,
                                           cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
            if (!ok || corners.size() != obj.size()) return;
            for (auto& c : corners) c += cv::Point2f(float(roi.x), float(roi.y));
            std::vector<cv::Point2f> undistorted;
            cv::fisheye::undistortPoints(corners, undistorted, K, D, cv::noArray(), K);
            cv::Vec3d rvec, tvec;
            cv::solvePnP(obj, undistorted, K, cv::noArray(), rvec, tvec);
        });
        *found += ok ? 1 : 0;
    }
    return millis;
}

} // namespace

int main()
{
    fisheye_gen::CarSpec spec;
    spec.layout = fisheye_gen::Layout::CheckerBlockPlus;
    spec.cameraHeight = 800;
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    spec.seed = 3;
    Car car;
    MakeCarFrom(car, spec);
    const std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
    int result = 0;
    const double ours = Best([&] {
        car.tree.LoadString(tree.c_str());
        result = CalibrationInterface::AutoCalibrateCameras(car.views, spec.width, car.Ctx(), 0xF);
    });
    int found = 0;
    const double opencv = OpenCvReference(car, &found);
    std::printf("CheckerBlockPlus_car_calibration_ms %.1f (result %d); OpenCV boards and poses %.1f ms, "
                "boards found %d of 4; ratio OpenCV / ours %.2f\n",
                ours, result, opencv, found, opencv / ours);
    return 0;
}
