// Boards found on a fixed set of pictures cast through OpenCV's fisheye
// model (independent of the project's generator), by the library's
// chessboard detector and by OpenCV's findChessboardCorners and
// findChessboardCornersSB, with each one's RMS corner error against the
// truth over the boards it found.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "PatternDetect.h"
#include "RayCast.h"

namespace {

constexpr int kColumns = 7;
constexpr int kRows = 5;
constexpr double kSquare = 0.12;

struct Shot {
    const char* name;
    double focal, k1;
    double height;    // camera above the ground
    double pitch;     // look-at height at 1 m ahead
    double yaw;       // look-at offset across at 1 m ahead
    double distance;  // board's near edge ahead of the camera
    double side;      // board's first column across
    double turn;      // board turn on the ground, degrees
};

// Near boards as the calibration lays them, and far ones up to 2.3 m.
const Shot kShots[] = {
    {"near", 380.0, -0.02, 1.0, 0.1, 0.0, 0.9, -0.36, 0.0},
    {"near turned", 380.0, -0.02, 1.0, 0.0, 0.3, 1.1, -0.2, 10.0},
    {"near low", 420.0, -0.03, 0.9, -0.2, -0.2, 1.0, -0.5, -10.0},
    {"mid", 380.0, -0.02, 1.0, 0.1, 0.0, 1.5, -0.36, 0.0},
    {"mid turned", 330.0, 0.01, 1.0, 0.0, 0.2, 1.6, -0.2, 15.0},
    {"far", 380.0, -0.02, 1.0, 0.1, 0.0, 2.3, -0.36, 0.0},
    {"far turned", 420.0, -0.03, 1.0, 0.0, 0.1, 2.3, -0.3, 8.0},
    {"far high", 380.0, -0.02, 1.2, 0.0, 0.0, 2.3, -0.36, 0.0},
};

struct Tally {
    explicit Tally(const char* n) : name(n) {}
    const char* name;
    int found = 0;
    int points = 0;
    double squared = 0.0;
    std::string missed;
};

// Squared error of the found corners against the truth, matched each to
// its nearest true corner within 2 px; negative when any has no match.
double Error(const std::vector<cv::Point2d>& truth, const std::vector<cv::Point2f>& found)
{
    if (found.size() != truth.size()) return -1.0;
    double sum = 0.0;
    std::vector<bool> used(truth.size(), false);
    for (const cv::Point2f& f : found) {
        int best = -1;
        double bestD = 4.0;
        for (size_t t = 0; t < truth.size(); ++t) {
            const double dx = f.x - truth[t].x, dy = f.y - truth[t].y;
            if (!used[t] && dx * dx + dy * dy < bestD) {
                bestD = dx * dx + dy * dy;
                best = static_cast<int>(t);
            }
        }
        if (best < 0) return -1.0;
        used[static_cast<size_t>(best)] = true;
        sum += bestD;
    }
    return sum;
}

void Count(Tally& t, const std::vector<cv::Point2d>& truth, const std::vector<cv::Point2f>& found,
           const std::string& picture)
{
    const double e = Error(truth, found);
    if (e < 0.0) {
        t.missed += (t.missed.empty() ? "" : ", ") + picture;
        return;
    }
    ++t.found;
    t.points += static_cast<int>(found.size());
    t.squared += e;
}

}  // namespace

int main()
{
    Tally ours("library"), sb("opencv_find_chessboard_sb"), classic("opencv_find_chessboard");
    int pictures = 0;
    for (const Shot& shot : kShots) {
        for (int degraded = 0; degraded < 2; ++degraded) {
            raycast::View view;
            view.lens.fx = view.lens.fy = shot.focal;
            view.lens.cx = 641.3;
            view.lens.cy = 358.7;
            view.lens.k[0] = shot.k1;
            view.position = {0.0, shot.height, 0.0};
            view.lookAt = {1.0, shot.pitch, shot.yaw};
            raycast::Board board;
            board.columns = kColumns;
            board.rows = kRows;
            board.square = kSquare;
            const double a = shot.turn * M_PI / 180.0;
            board.axisU = {std::sin(a), 0.0, std::cos(a)};
            board.axisV = {-std::cos(a), 0.0, std::sin(a)};
            board.origin = {shot.distance + (kRows - 1) * kSquare, 0.0, shot.side};
            raycast::Look look;
            look.seed = static_cast<uint32_t>(++pictures);
            if (degraded) {
                look.blurSigma = 1.0;
                look.noiseSigma = 5.0;
            }
            std::vector<cv::Point2d> truth;
            if (!raycast::TrueCorners(view, board, truth)) {
                std::printf("picture %s is not whole in view\n", shot.name);
                return 1;
            }
            cv::Mat m = raycast::Render(view, {board}, look);
            const std::string picture = std::string(shot.name) + (degraded ? " blurred" : " clean");

            float out[2 * PatternDetect::kCornerListPoints] = {};
            const int n = PatternDetect::DetectChecker(m.data, m.cols, 0, 0, m.cols, m.rows, kColumns, kRows,
                                                       120, 8, out);
            std::vector<cv::Point2f> found;
            for (int i = 0; i < n; ++i) found.emplace_back(out[2 * i], out[2 * i + 1]);
            Count(ours, truth, found, picture);

            found.clear();
            if (cv::findChessboardCornersSB(m, cv::Size(kColumns, kRows), found, cv::CALIB_CB_ACCURACY)) {
                Count(sb, truth, found, picture);
            } else {
                found.clear();
                Count(sb, truth, found, picture);
            }

            found.clear();
            if (cv::findChessboardCorners(m, cv::Size(kColumns, kRows), found,
                                          cv::CALIB_CB_FAST_CHECK)) {
                cv::cornerSubPix(m, found, cv::Size(5, 5), cv::Size(-1, -1),
                                 cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
            } else {
                found.clear();
            }
            Count(classic, truth, found, picture);
        }
    }
    for (const Tally* t : {&ours, &sb, &classic}) {
        std::printf("cast_boards_found_%s %d of %d (rms %.3f px)%s%s\n", t->name, t->found, pictures,
                    t->points > 0 ? std::sqrt(t->squared / t->points) : 0.0,
                    t->missed.empty() ? "" : "; missed: ", t->missed.c_str());
    }
    return 0;
}
