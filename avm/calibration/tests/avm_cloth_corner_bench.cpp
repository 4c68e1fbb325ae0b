// Cloth detection of the generated car's four pictures, and the chessboard
// step against one cv::findChessboardCorners and cv::cornerSubPix on the
// same search regions.
#include "ClothCar.h"
#include "ClothCorner.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>

namespace {

// Uses the steady clock so that a change of system time during a run cannot distort the result,
// and keeps fractions of a millisecond.
double millis(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    cv::Mat pictures[4];
    // All four pictures are rendered before the first timer starts, so rendering is in none of the
    // figures.
    for (int c = 0; c < 4; c++) {
        pictures[c].create(720, 1280, CV_8U);
        avm_cloth_gen::RenderCamera(car, c, pictures[c].data);
    }
    const int rounds = 3;
    int found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 4; c++) {
            Corner d;
            d.camera = c;
            d.clothType = 3;
            d.StartDetect(pictures[c]);
            // A corner list that stays at zero means not found, so the first corner's x tells. Two
            // squares and one board per picture give 12 a round, 36 over three rounds.
            found += (d.pointSets[0][0].x > 1) + (d.pointSets[1][0].x > 1) + (d.pointSets[2][0].x > 1);
        }
    }
    const double detect = millis(t0) / rounds;

    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 4; c++) {
            Corner d;
            d.camera = c;
            d.clothType = 3;
            // StartDetect is not run here, so the three lists are set up by hand; the board's
            // corners go into the third.
            d.pointSets.assign(3, CornerList(4, cv::Point2f(0, 0)));
            d.GetChessboardPoints(pictures[c]);
        }
    }
    const double ours = millis(t0) / rounds;

    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 4; c++) {
            const int32_t* q = chessboardValideRect[4 + c];
            // The region is a view on the picture's pixels, so no copy is timed.
            const cv::Mat roi = pictures[c](cv::Rect(q[0], q[1], q[2], q[3]));
            std::vector<cv::Point2f> corners;
            // Flags 3 is adaptive threshold (1) plus image normalisation (2). A miss skips the
            // refinement and so costs only the search.
            if (cv::findChessboardCorners(roi, cv::Size(6, 4), corners, 3)) {
                cv::cornerSubPix(roi, corners, cv::Size(11, 11), cv::Size(-1, -1),
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));
            }
        }
    }
    const double theirs = millis(t0) / rounds;

    std::printf("avm_cloth_detection_four_pictures_ms %.1f (%d of 12 squares and boards found)\n", detect,
                found / rounds);
    std::printf("avm_cloth_chessboard_step_four_pictures_ms %.1f\n", ours);
    std::printf("opencv_find_chessboard_and_corner_subpix_four_pictures_ms %.1f\n", theirs);
    std::printf("avm_cloth_chessboard_vs_opencv_time_ratio %.2f\n", ours / theirs);
    // Only detection decides the exit code; the timings never fail the run.
    return found == 12 * rounds ? 0 : 1;
}
