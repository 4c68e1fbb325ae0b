// The cloth in one camera's saved calibration picture, written into the
// host's 96 picture points.
#include "ClothCorner.h"

#include "AvmFiles.h"
#include "ViewParam.h"

#include <opencv2/imgcodecs.hpp>

namespace {

// Loads one saved picture, runs that camera's detector on it and copies the corner lists left in
// pointSets into the caller's array. Each camera has 16 floats from cam * 16, left list then
// right, and 8 more from 64 + cam * 8 for the board; camera 2 writes within 32 to 47 and 80 to 87.
constexpr const char* kPictures[4] = {"//sdcard//avm//1.bmp", "//sdcard//avm//2.bmp", "//sdcard//avm//3.bmp",
                                      "//sdcard//avm//4.bmp"};
constexpr int kWidth = 1280, kHeight = 720;

bool written(const CornerList& list) {
    return list.size() >= 4 && list[0].x > 1;
}

void copyCorners(const CornerList& list, float* out) {
    for (int i = 0; i < 4; i++) {
        out[2 * i] = list[i].x;
        out[2 * i + 1] = list[i].y;
    }
}

}  // namespace

void GetPoints(float* points, int cam) {
    for (int i = 0; i < 4; i++) {
        // The detectors are built with camera 0, and their table rows and boardExpected() depend
        // on this number.
        m_Corner[i].camera = i;
    }
    if (cam < 0 || cam > 3 || pViewParam == nullptr) {
        return;
    }
    int32_t t = pViewParam->CalibBlock[4];
    // Type 2 is searched exactly as type 0, with two rectangles and no board.
    if (t == 2) {
        t = 0;
    }
    if (t != 0 && t != 1 && t != 3 && t != 4) {
        return;
    }
    for (Corner& c : m_Corner) {
        c.clothType = t;
    }
    AVM_LOGI("---GetPoints,debug cloth type:%d", t);
    Corner& detector = m_Corner[cam];
    int r = 0;
    try {
        const cv::Mat grey = cv::imread(AvmDevicePath(kPictures[cam]), cv::IMREAD_GRAYSCALE);
        // the regions and the x = 640 split are those of the cameras' pictures
        if (!grey.empty() && grey.cols == kWidth && grey.rows == kHeight) {
            r = detector.StartDetect(grey);
        }
    } catch (const cv::Exception&) {
        r = 0;
    }
    // Returning here also keeps sets[0] from being read when no picture was searched: pointSets
    // would then be empty or left from an earlier call.
    if (r == 0) {
        AVM_LOGI("GetPoints failed,%d", cam);
        return;
    }
    const std::vector<CornerList>& sets = detector.pointSets;
    if (written(sets[0])) {
        copyCorners(sets[0], points + cam * 16);
    } else {
        AVM_LOGI("GetPoints left failed!,%d", cam);
    }
    if (written(sets[1])) {
        copyCorners(sets[1], points + cam * 16 + 8);
    } else {
        AVM_LOGI("GetPoints right failed!,%d", cam);
    }
    if (t == 1 || t == 3 || (t == 4 && cam < 2)) {
        if (sets.size() > 2 && written(sets[2])) {
            copyCorners(sets[2], points + 64 + cam * 8);
            AVM_LOGI("GetPoints chessboard sucess!,%d", cam);
        } else {
            AVM_LOGI("GetPoints chessboard failed!,%d", cam);
        }
    }
    AVM_LOGI("GetPoints finish,%d", cam);
}
