// Chessboard detection time per 1280 x 720 picture for the plain, side and
// chess detectors, next to OpenCV's findChessboardCorners (fast check) on
// the same pictures in the same run, a failing chess search next to
// OpenCV's on a picture without a board, and where the plain detector's
// time goes. Each figure is the best of several interleaved runs per picture, so
// other load on the machine inflates neither side alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "FisheyeGen.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

using namespace fisheye_gen;

namespace {

// The board's inner corners: 7 x 5 gives the 35 points a detector must return to count as a
// success, and the (7 - 1) x (5 - 1) = 24 quads asked of DetectQuads.
constexpr int kColumns = 7;
constexpr int kRows = 5;
constexpr int kMaxDist = 120;
constexpr int kMinDist = 8;
constexpr int kReps = 7;

// The camera stands 1 m above the ground and the board lies flat on it, turned by angle degrees
// about its first corner. withBoard false leaves the camera and its aim as they are, so the
// failing search sees the same setting without its target.
Scene BenchScene(double yaw, double angle, bool withBoard = true)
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
    // Rows run towards the camera from the origin, so at angle 0 corner row 4 lands at x = 1.0.
    // The factor 4 is kRows - 1, and columns, rows and square keep Board's defaults, which must go
    // on matching kColumns and kRows.
    b.origin = {1.0 + 4 * b.square, 0.0, -0.3};
    if (withBoard) {
        s.boards.push_back(b);
    }
    return s;
}

// Wall time of one call in milliseconds, on the steady clock so that a change of the system time
// can't distort it. Allocations made inside f are part of the figure.
double Millis(const std::function<void()>& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One detector under test: total sums its best time on each picture, and found counts the pictures
// it solved.
struct Entry {
    const char* name;
    std::function<bool(Image&)> run;
    double total = 0.0;
    int found = 0;
};

} // namespace

// Renders the pictures, times the detectors and the stages on each, then times the failing
// searches, and prints averages per picture. It checks nothing: a detector that finds fewer boards
// shows up in the printed count, while the exit code stays 0.
int main()
{
    std::vector<Image> pictures;
    // Each pair is yaw and board angle. Two poses, each clean and degraded, make four pictures.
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
    const int expected = kColumns * kRows;
    // Shared by the three library entries through their reference captures and overwritten on each
    // run. Just the returned count is compared, so a board found with misplaced corners still
    // counts here.
    float out[2 * PatternDetect::kCornerListPoints];
    // The order matters below: front() is taken as the plain detector, index 2 as the chess
    // detector and back() as the OpenCV reference. Add a new detector between the chess entry and
    // the last one.
    std::vector<Entry> entries = {
        {"detect_checker", [&](Image& img) {
             return PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                                 kColumns, kRows, kMaxDist, kMinDist, out) == expected;
         }},
        {"detect_side_checker", [&](Image& img) {
             return PatternDetect::DetectSideChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                                     kColumns, kRows, kMaxDist, kMinDist, out, 1.5f) == expected;
         }},
        {"detect_chess_checker", [&](Image& img) {
             return PatternDetect::DetectChessChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                                      kColumns, kRows, kMaxDist, kMinDist, out, 1.2f) == expected;
         }},
        {"opencv_find_chessboard", [&](Image& img) {
             // Wraps the picture's own pixels without copying them, so the timing holds no copy of
             // the picture.
             cv::Mat m(img.height, img.width, CV_8UC1, img.pixels.data());
             std::vector<cv::Point2f> corners;
             return cv::findChessboardCorners(m, cv::Size(kColumns, kRows), corners, cv::CALIB_CB_FAST_CHECK);
         }},
    };

    // stages of the plain detector's first pass
    const int firstOps[] = {6, 1, 2, 2, 1};
    double stageImage = 0.0, stagePoints = 0.0, stagePass = 0.0;
    for (Image& img : pictures) {
        // The minima start afresh for each picture. Kept across pictures, they would let the
        // easiest picture stand for all of them.
        std::vector<double> best(entries.size(), 1e9);
        double bestImage = 1e9, bestPoints = 1e9, bestPass = 1e9;
        std::vector<uint8_t> detect(img.pixels.size());
        for (int rep = 0; rep < kReps; ++rep) {
            for (size_t e = 0; e < entries.size(); ++e) {
                bool ok = false;
                best[e] = std::min(best[e], Millis([&] { ok = entries[e].run(img); }));
                // Counted in the first repetition alone; otherwise a solved picture would add 7 to
                // found instead of 1.
                if (rep == 0) {
                    entries[e].found += ok;
                }
            }
            // Fills detect, which the two stages after it read, so it has to run first in each
            // repetition.
            bestImage = std::min(bestImage, Millis([&] {
                ImageProcess::GenerateDetectImage(img.pixels.data(), img.width, detect.data(), img.width, 0, 0,
                                                  img.width, img.height, firstOps, 5);
            }));
            bestPoints = std::min(bestPoints, Millis([&] {
                // The list's allocation and clearing, and the release of the matrix that
                // DetectPoints hands over, are timed as part of this stage.
                std::vector<unsigned short> points(2 * PatternDetect::kMaxCandidates, 0);
                unsigned short* matrix = nullptr;
                PatternDetect::DetectPoints(detect.data(), img.width, img.width, img.height, kMaxDist, kMinDist,
                                            points.data(), &matrix);
                delete[] matrix;
            }));
            bestPass = std::min(bestPass, Millis([&] {
                std::vector<float> quads(2 * PatternDetect::kCornerListPoints, 0.0f);
                PatternDetect::DetectQuads(detect.data(), img.width, img.width, img.height,
                                           (kColumns - 1) * (kRows - 1), kMaxDist, kMinDist, quads.data());
            }));
        }
        for (size_t e = 0; e < entries.size(); ++e) {
            entries[e].total += best[e];
        }
        stageImage += bestImage;
        stagePoints += bestPoints;
        stagePass += bestPass;
    }
    const double n = static_cast<double>(pictures.size());
    const double reference = entries.back().total / n;
    for (const Entry& e : entries) {
        std::printf("%s_1280x720_ms %.2f (found %d of %zu)\n", e.name, e.total / n, e.found, pictures.size());
    }
    // Stops before the last entry, the reference itself, whose ratio would be 1.
    for (size_t e = 0; e + 1 < entries.size(); ++e) {
        std::printf("%s_vs_opencv_time_ratio %.2f\n", entries[e].name, entries[e].total / n / reference);
    }
    const double plain = entries.front().total / n;
    // The pass time is taken to include the candidate search, so that share is subtracted to leave
    // quads and refinement: a pass of 6 ms with 2 ms for points gives 4 ms.
    const double image = stageImage / n, points = stagePoints / n, quads = stagePass / n - points;
    // A failing search runs every retry and tile pass: the same noisy
    // scene without its board.
    Effects noisy;
    noisy.blurSigma = 1.0;
    noisy.noiseSigma = 5.0;
    noisy.gradient = 0.3;
    Image empty = Render(BenchScene(0.0, 0.0, false), noisy);
    double chessFail = 1e9, opencvFail = 1e9;
    for (int rep = 0; rep < kReps; ++rep) {
        // The result is dropped, since just the duration of the unsuccessful search matters here.
        chessFail = std::min(chessFail, Millis([&] { entries[2].run(empty); }));
        opencvFail = std::min(opencvFail, Millis([&] { entries.back().run(empty); }));
    }
    std::printf("detect_chess_checker_no_board_ms %.2f\n", chessFail);
    std::printf("opencv_find_chessboard_no_board_ms %.2f\n", opencvFail);
    std::printf("detect_chess_checker_no_board_vs_opencv_time_ratio %.2f\n", chessFail / opencvFail);
    std::printf("detect_checker_detection_image_ms %.2f (%.0f%%)\n", image, 100.0 * image / plain);
    std::printf("detect_checker_corner_candidates_ms %.2f (%.0f%%)\n", points, 100.0 * points / plain);
    std::printf("detect_checker_quads_and_refinement_ms %.2f (%.0f%%)\n", quads, 100.0 * quads / plain);
    // What the measured stages leave of the plain detector's time: 10 ms in all with 3, 2 and 4 ms
    // for the stages leaves 1 ms, or 10%. The parts are minima of separate runs, so a small
    // negative remainder is possible.
    std::printf("detect_checker_rest_ms %.2f (%.0f%%)\n", plain - image - points - quads,
                100.0 * (plain - image - points - quads) / plain);
    return 0;
}
