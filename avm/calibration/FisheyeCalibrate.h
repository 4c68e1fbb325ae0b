#pragma once
// One-view fisheye calibration: the fisheye module's calibration with every
// one of fx, fy, cx and cy held by a flag bit of its own, and fy kept at or
// below fx after every update step.

#include <opencv2/core.hpp>

#include <vector>

// Flag bits besides the fisheye module's own (1 guess, 2 recompute pose,
// 8 skew, 16..128 k1..k4): each holds one of the four camera matrix values.
constexpr int kFisheyeHoldCx = 512;
constexpr int kFisheyeHoldCy = 1024;
constexpr int kFisheyeHoldFx = 2048;
constexpr int kFisheyeHoldFy = 4096;

// The RMS reprojection error in pixels, K, D and the view's pose in and out
// as the fisheye module's calibrate has them. A run whose steps do not settle
// or turn non-finite returns NaN; OpenCV's errors propagate.
double AvmFisheyeCalibrate(const std::vector<cv::Point3f>& objectPoints, const std::vector<cv::Point2f>& imagePoints,
                           cv::Size imageSize, cv::Matx33d& K, cv::Vec4d& D, cv::Vec3d& rvec, cv::Vec3d& tvec,
                           int flags, cv::TermCriteria criteria);
