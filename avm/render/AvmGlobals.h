#pragma once
// Process-wide records of the AVM library, created when it is loaded.

#include <opencv2/core.hpp>

#include <vector>

// Calibration sets, one element per camera (0 front, 1 rear, 2 left, 3 right).
// The fresh set receives calibrations; the working set (f_) feeds every
// projection.
extern std::vector<cv::Matx33d> m_intrinsic_matrixArray;
extern std::vector<cv::Vec4d> distortion_coeffsArray;
extern std::vector<cv::Vec3d> omc;
extern std::vector<cv::Vec3d> Tc;
extern std::vector<cv::Matx33d> f_intrinsic_matrixArray;
extern std::vector<cv::Vec4d> f_distortion_coeffsArray;
extern std::vector<cv::Vec3d> f_omc;
extern std::vector<cv::Vec3d> f_Tc;
extern std::vector<cv::Vec3d> omc1, Tc1, omc2, Tc2;

extern cv::Matx33d m_intrinsic_matrix;
extern cv::Vec4d distortion_coeffs;

// Bird's-eye picture for the start-line and lane detection; side base
// pictures of the car-picture composition.
extern cv::Mat bev_img;
extern cv::Mat DestL, DestR;

constexpr int kCameras = 4;
