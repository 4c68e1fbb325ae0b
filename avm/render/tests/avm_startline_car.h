#pragma once
// A car of four fisheye cameras looking down beside the area, one start line
// painted left of the area (x -150 to -125), each camera's picture rendered
// from its true pose, the bird's-eye view drawn from the pictures through the
// working calibration, and the spread of the line's left edge over the rows
// beside the area.

#include "AvmLineHelpers.h"
#include "Projection.h"
#include "ViewParam.h"

#include <math.h>

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace avm_startline_car {

constexpr int kPictureW = 1280, kPictureH = 720;
constexpr float kStripeLeft = -150, kStripeRight = -125;  // ground x of the one painted line
constexpr uint8_t kGround = 60, kPaint = 200;

struct TrueCamera {
    cv::Matx33d K;
    cv::Vec4d D;
    cv::Matx33d R;  // ground to camera
    cv::Vec3d centre;
    cv::Vec3d rvec() const {
        cv::Vec3d r;
        cv::Rodrigues(R, r);
        return r;
    }
    cv::Vec3d tvec() const { return -(R * centre); }
};

// Four cameras looking straight down from above the area's edges, with a
// lens of the lens table (so that the table's trials can find it).
inline std::array<TrueCamera, 4> trueCar() {
    const cv::Matx33d K(407.0001, 0, 639.5, 0, 407.0001, 359.5, 0, 0, 1);
    const cv::Vec4d D(-0.04826, -0.0008, 0, 0);
    // picture rows along the car for the side cameras, across for front and rear
    const cv::Matx33d across(1, 0, 0, 0, -1, 0, 0, 0, -1), along(0, 1, 0, 1, 0, 0, 0, 0, -1);
    return {{{K, D, across, {0, 371, 150}},
             {K, D, across, {0, -371, 150}},
             {K, D, along, {-95, 0, 200}},
             {K, D, along, {95, 0, 200}}}};
}

// The camera's grey picture from its true pose: every pixel's ray down to
// the ground, the painted line or bare ground, black above the horizon.
inline cv::Mat renderPicture(const TrueCamera& cam) {
    std::vector<cv::Point2d> pixels, rays;
    for (int v = 0; v < kPictureH; v++) {
        for (int u = 0; u < kPictureW; u++) {
            pixels.emplace_back(u, v);
        }
    }
    cv::fisheye::undistortPoints(pixels, rays, cam.K, cam.D);
    cv::Mat grey(kPictureH, kPictureW, CV_8UC1, cv::Scalar(0));
    const cv::Matx33d Rt = cam.R.t();
    for (size_t i = 0; i < rays.size(); i++) {
        const cv::Vec3d dir = Rt * cv::Vec3d(rays[i].x, rays[i].y, 1);
        if (dir[2] >= -1e-9) {
            continue;
        }
        const double s = -cam.centre[2] / dir[2];
        const double x = cam.centre[0] + s * dir[0];
        grey.at<uint8_t>((int)(i / kPictureW), (int)(i % kPictureW)) =
            x >= kStripeLeft && x <= kStripeRight ? kPaint : kGround;
    }
    return grey;
}

// The camera whose ground a point of the bird's-eye view shows: the side
// cameras beside the area and up to 45 degrees past its corners.
inline int cameraOf(const ViewParam& p, float x, float y) {
    const float past = std::max(0.0f, fabsf(x) - p.areaWidth * 0.5f);
    if (y > p.areaLength * 0.5f + past) {
        return 0;
    }
    if (y < -p.areaLength * 0.5f - past) {
        return 1;
    }
    return x < 0 ? 2 : 3;
}

// The bird's-eye view (R, G, B, A, upright) drawn from the pictures through
// the working calibration, as the flat model's texture coordinates take them.
inline cv::Mat birdView(const ViewParam& p, const std::array<cv::Mat, 4>& pictures) {
    const int w = (int)p.birdViewport[2], h = (int)p.birdViewport[3];
    cv::Mat bird(h, w, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    for (int row = 0; row < h; row++) {
        for (int col = 0; col < w; col++) {
            float x, y;
            AvmPixcel2WorldPoint((float)col, (float)row, &x, &y);
            const int c = cameraOf(p, x, y);
            double u, v;
            if (avmProjectPoint(x, y, 0, &u, &v, c) != 0) {
                continue;
            }
            cv::Mat one;
            cv::getRectSubPix(pictures[c], cv::Size(1, 1), cv::Point2f((float)u, (float)v), one);
            const uint8_t g = one.at<uint8_t>(0, 0);
            bird.at<cv::Vec4b>(row, col) = cv::Vec4b(g, g, g, 255);
        }
    }
    return bird;
}

// Spread of the painted line's left edge over the rows the left camera shows
// beside the area: the sub-pixel column where each row first rises through
// the middle grey, left of the area.
inline float sideEdgeSpread(const ViewParam& p, const cv::Mat& bird) {
    float areaLeft, rowTop, rowBottom, unused;
    AvmWorldPoint2Pixcel(-p.areaWidth * 0.5f, 0, &areaLeft, &unused);
    AvmWorldPoint2Pixcel(0, p.areaLength * 0.5f, &unused, &rowTop);
    AvmWorldPoint2Pixcel(0, -p.areaLength * 0.5f, &unused, &rowBottom);
    const float middle = (kGround + kPaint) * 0.5f;
    float low = 1e9f, high = -1e9f;
    for (int row = (int)std::min(rowTop, rowBottom) + 2; row < (int)std::max(rowTop, rowBottom) - 2; row++) {
        bool found = false;
        for (int col = 1; col < (int)areaLeft; col++) {
            const float a = bird.at<cv::Vec4b>(row, col - 1)[0], b = bird.at<cv::Vec4b>(row, col)[0];
            if (a < middle && b >= middle && a >= kGround - 2) {
                const float x = (float)(col - 1) + (middle - a) / (b - a);
                low = std::min(low, x), high = std::max(high, x);
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "row " << row;
    }
    return high - low;
}

}  // namespace avm_startline_car
