// Chessboard detection time per 1280 x 720 picture, next to OpenCV's
// findChessboardCorners on the same pictures in the same run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "FisheyeGen.h"
#include "PatternDetect.h"

using namespace fisheye_gen;

namespace {

Scene BenchScene(double yaw, double angle)
{
    Scene s;
    s.camera.width = 1280;
    s.camera.height = 720;
    s.camera.cx = 641.3;
    s.camera.cy = 358.7;
    s.camera.focal = 380.0;
    s.camera.k[0] = -0.02;
    s.camera.position = {0.0, 1.0, 0.0};
    s.camera.lookAt = {1.0, 0.1, yaw};
    Board b;
    double a = angle * M_PI / 180.0;
    b.axisU = {std::sin(a), 0.0, std::cos(a)};
    b.axisV = {-std::cos(a), 0.0, std::sin(a)};
    b.origin = {1.0 + 4 * b.square, 0.0, -0.3};
    s.boards.push_back(b);
    return s;
}

template <typename F>
double MillisPerCall(F&& f, int reps)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        f();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
}

} // namespace

int main()
{
    std::vector<Image> pictures;
    const double poses[][2] = {{0.0, 0.0}, {0.3, 8.0}};
    for (const auto& p : poses) {
        for (int noisy = 0; noisy < 2; ++noisy) {
            Effects fx;
            if (noisy) {
                fx.blurSigma = 1.0;
                fx.noiseSigma = 5.0;
                fx.gradient = 0.3;
            }
            pictures.push_back(Render(BenchScene(p[0], p[1]), fx));
        }
    }
    const int reps = 5;
    double ours = 0.0, theirs = 0.0;
    int oursFound = 0, theirsFound = 0;
    for (Image& img : pictures) {
        float out[2 * PatternDetect::kCornerListPoints];
        int n = 0;
        ours += MillisPerCall([&] {
            n = PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height, 7, 5,
                                             120, 8, out);
        }, reps);
        oursFound += n == 35;
        cv::Mat m(img.height, img.width, CV_8UC1, img.pixels.data());
        bool ok = false;
        theirs += MillisPerCall([&] {
            std::vector<cv::Point2f> corners;
            ok = cv::findChessboardCorners(m, cv::Size(7, 5), corners, cv::CALIB_CB_FAST_CHECK);
        }, reps);
        theirsFound += ok;
    }
    ours /= static_cast<double>(pictures.size());
    theirs /= static_cast<double>(pictures.size());
    std::printf("detect_checker_1280x720_ms %.2f (found %d of %zu)\n", ours, oursFound, pictures.size());
    std::printf("opencv_find_chessboard_1280x720_ms %.2f (found %d of %zu)\n", theirs, theirsFound, pictures.size());
    std::printf("detect_checker_vs_opencv_time_ratio %.2f\n", theirs > 0.0 ? ours / theirs : 0.0);
    return 0;
}
