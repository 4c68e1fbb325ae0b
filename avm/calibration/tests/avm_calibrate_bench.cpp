// Four-camera cloth calibration of the generated car against one
// cv::fisheye::calibrate and one cv::solvePnP per camera on the same points.
#include "AvmCalibration.h"
#include "ClothCar.h"
#include "ViewParam.h"

#include <opencv2/calib3d.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double millis(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The same object points as the calibration's, scaled to the 468 area.
void cameraPoints(const avm_cloth_gen::ClothCar& car, int c, std::vector<cv::Point3f>* object,
                  std::vector<cv::Point2f>* image) {
    // Equals the calibration's own scale for length 523, which is 523 / (523 - 55).
    const float s = 523.0f / 468.0f;
    for (int k = 0; k < 12; k++) {
        // Square corners fill the first 64 floats, board corners the rest. For camera 2, k = 0 is
        // slot 32 and k = 8 is slot 80.
        const int slot = k < 8 ? 16 * c + 2 * k : 64 + 8 * c + 2 * (k - 8);
        object->emplace_back((float)(car.ground[slot] / s), (float)(car.ground[slot + 1] / s), 0.0f);
        image->emplace_back(car.points[slot], car.points[slot + 1]);
    }
}

}  // namespace

int main() {
    ViewParam* p = AvmAllocViewParam();
    p->calibRefLimit = 560;
    p->calibRefLength = 520.0f;
    // Type 3 lays boards, so both sides of the comparison work on twelve points a camera.
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    const int rounds = 5;

    auto t0 = std::chrono::steady_clock::now();
    int good = 0;
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 4; c++) {
            // The cast only meets the parameter type: the block is passed on as const. Each
            // success adds 1, up to 20 over the five rounds.
            good += avmCalibrateExt(const_cast<int32_t*>(car.calibBlock), car.points, c);
        }
    }
    const double ours = millis(t0) / rounds;

    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 4; c++) {
            std::vector<cv::Point3f> object;
            std::vector<cv::Point2f> image;
            cameraPoints(car, c, &object, &image);
            // K and D need valid storage, but flag word 202 lacks the guess bit, so OpenCV does
            // not start from these values.
            cv::Matx33d K(lens[0].fx, 0, 639.5, 0, lens[0].fy, 359.5, 0, 0, 1);
            cv::Vec4d D(lens[0].k1, lens[0].k2, 0, 0);
            std::vector<cv::Vec3d> rv, tv;
            cv::fisheye::calibrate(std::vector<std::vector<cv::Point3f>>{object},
                                   std::vector<std::vector<cv::Point2f>>{image}, cv::Size(1280, 720), K, D, rv, tv,
                                   202, cv::TermCriteria(cv::TermCriteria::EPS, 50, 1e-6));
            std::vector<cv::Point2f> rays;
            // Undistorting with K and D gives normalized rays, which is why solvePnP gets an
            // identity camera matrix and no distortion.
            cv::fisheye::undistortPoints(image, rays, K, D);
            cv::Vec3d rvec, tvec;
            cv::solvePnP(object, rays, cv::Matx33d::eye(), cv::noArray(), rvec, tvec);
        }
    }
    const double theirs = millis(t0) / rounds;

    // Integer division rounds down: 19 successes in five rounds print as 3 of 4 cameras.
    std::printf("avm_cloth_calibration_four_cameras_ms %.2f (%d of %d cameras good)\n", ours, good / rounds, 4);
    std::printf("opencv_fisheye_calibrate_and_solvepnp_four_cameras_ms %.3f\n", theirs);
    std::printf("avm_cloth_calibration_vs_opencv_time_ratio %.1f\n", ours / theirs);
    // One failed camera in any round makes the exit code 1.
    return good == 4 * rounds ? 0 : 1;
}
