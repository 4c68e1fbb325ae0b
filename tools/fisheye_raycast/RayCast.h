#pragma once

// Fisheye pictures of checkerboards lying on the ground plane y = 0 (y up),
// cast ray by ray through OpenCV's fisheye model: every sample's viewing
// ray comes from cv::fisheye::undistortPoints, every true corner from
// cv::fisheye::projectPoints. Camera frame as OpenCV's: x right, y down,
// z forward; pixel centres at integer coordinates.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace raycast {

struct Lens {
    double fx = 380.0;
    double fy = 380.0;
    double cx = 640.0;
    double cy = 360.0;
    double k[4] = {0.0, 0.0, 0.0, 0.0};  // theta_d = theta (1 + k1 theta^2 + ... + k4 theta^8)
};

struct View {
    int width = 1280;
    int height = 720;
    Lens lens;
    cv::Vec3d position{0.0, 1.0, 0.0};
    cv::Vec3d lookAt{1.0, 0.0, 0.0};
    cv::Vec3d up{0.0, 1.0, 0.0};
};

// columns x rows inner corners; corner (row, column) lies at
// origin + column * square * axisU + row * square * axisV.
struct Board {
    int columns = 7;
    int rows = 5;
    double square = 0.1;
    cv::Vec3d origin;
    cv::Vec3d axisU{0.0, 0.0, 1.0};
    cv::Vec3d axisV{-1.0, 0.0, 0.0};
    int margin = 1;  // white border, in squares
};

struct Look {
    int samples = 4;          // jittered samples per pixel along each axis
    double blurSigma = 0.0;   // Gaussian blur, pixels
    double noiseSigma = 0.0;  // additive Gaussian noise, grey levels
    uint32_t seed = 1;
    int ground = 130;
    int sky = 80;
    int white = 220;
    int black = 30;
};

// World to camera as OpenCV's rvec, tvec.
void CameraPose(const View& view, cv::Vec3d& rvec, cv::Vec3d& tvec);
cv::Matx33d CameraMatrix(const Lens& lens);
cv::Vec4d Distortion(const Lens& lens);

cv::Vec3d BoardCorner(const Board& board, int row, int column);
// Row-major true pixels of the board's inner corners; false when a corner
// lies behind the camera or outside the picture.
bool TrueCorners(const View& view, const Board& board, std::vector<cv::Point2d>& out);

// 8-bit picture, width x height, continuous.
cv::Mat Render(const View& view, const std::vector<Board>& boards, const Look& look);

}  // namespace raycast
