/*
 * Defines the library's shared records: calibration vectors with one zeroed element per camera,
 * the shared images, the built-in corner points and the pointer to the one view block. The pointer
 * is null until AvmAllocViewParam has run, and start-up then copies ImagesPoints into the block as
 * its first point set.
 */
#include "AvmGlobals.h"

#include "ViewParam.h"

#include <stdlib.h>

std::vector<cv::Matx33d> m_intrinsic_matrixArray(kCameras, cv::Matx33d::zeros());
std::vector<cv::Vec4d> distortion_coeffsArray(kCameras, cv::Vec4d::all(0));
std::vector<cv::Vec3d> omc(kCameras, cv::Vec3d::all(0));
std::vector<cv::Vec3d> Tc(kCameras, cv::Vec3d::all(0));
std::vector<cv::Matx33d> f_intrinsic_matrixArray(kCameras, cv::Matx33d::zeros());
std::vector<cv::Vec4d> f_distortion_coeffsArray(kCameras, cv::Vec4d::all(0));
std::vector<cv::Vec3d> f_omc(kCameras, cv::Vec3d::all(0));
std::vector<cv::Vec3d> f_Tc(kCameras, cv::Vec3d::all(0));
std::vector<cv::Vec3d> omc1(kCameras, cv::Vec3d::all(0));
std::vector<cv::Vec3d> Tc1(kCameras, cv::Vec3d::all(0));
std::vector<cv::Vec3d> omc2(kCameras, cv::Vec3d::all(0));
std::vector<cv::Vec3d> Tc2(kCameras, cv::Vec3d::all(0));

cv::Matx33d m_intrinsic_matrix = cv::Matx33d::zeros();
cv::Vec4d distortion_coeffs = cv::Vec4d::all(0);

cv::Mat bev_img;
cv::Mat DestL, DestR;

ViewParam* pViewParam = nullptr;

// Makes the block on the first call and returns the same one afterwards. calloc zero-fills it, and
// start-up relies on that: a zero texture name or a null track means not yet made. On failure it
// returns null and the next call tries again.
ViewParam* AvmAllocViewParam() {
    if (pViewParam == nullptr) {
        pViewParam = static_cast<ViewParam*>(calloc(1, sizeof(ViewParam)));
    }
    return pViewParam;
}

// Per camera: the four corners of the first cloth rectangle, then the four of
// the second, each top-left, top-right, bottom-left, bottom-right.
const float ImagesPointsIni[64] = {
    326, 412, 452, 417, 202, 475, 314, 531, 867, 413, 966, 403, 1006, 497, 1075, 451,
    248, 423, 366, 416, 155, 528, 256, 570, 802, 379, 931, 363, 938, 515, 1056, 452,
    170, 303, 202, 302, 115, 371, 130, 384, 1008, 374, 1071, 384, 1079, 527, 1120, 494,
    239, 330, 301, 329, 164, 417, 209, 442, 1019, 368, 1048, 371, 1080, 451, 1098, 437,
};

// Placeholders: the same rectangles for every camera, then four chessboard
// corners per camera.
#define AVM_RECT_PLACEHOLDER 326, 412, 452, 412, 326, 475, 452, 475, 867, 412, 966, 412, 867, 475, 966, 475
#define AVM_BOARD_PLACEHOLDER 560, 412, 720, 412, 560, 475, 720, 475
// Camera c has its 16 rectangle values from 16 * c and its 8 board values from 64 + 8 * c, so
// camera 2 starts at 32 and at 80.
const float ImagesPoints[96] = {
    AVM_RECT_PLACEHOLDER, AVM_RECT_PLACEHOLDER, AVM_RECT_PLACEHOLDER, AVM_RECT_PLACEHOLDER,
    AVM_BOARD_PLACEHOLDER, AVM_BOARD_PLACEHOLDER, AVM_BOARD_PLACEHOLDER, AVM_BOARD_PLACEHOLDER,
};
#undef AVM_RECT_PLACEHOLDER
#undef AVM_BOARD_PLACEHOLDER
