// A car whose left camera is stored 2 degrees off its true pose: camera
// pictures of a painted start line rendered from the truth, the bird's-eye
// view made from them through the stored calibration, start-line detection
// and lens-table calibration from the start lines, and the side edge's
// columns before and after.
#include "AvmBirdFrame.h"
#include "AvmCalibration.h"
#include "AvmGlobals.h"
#include "AvmLineHelpers.h"
#include "AvmStartline.h"
#include "CameraParams.h"
#include "Projection.h"
#include "avm_lane_fixture.h"
#include "avm_startline_car.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <array>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using namespace avm_startline_car;

// Every poll of the detection finds the bird's-eye view of the frame before.
cv::Mat* birdFrame = nullptr;
void frameEachPoll(uint32_t) {
    cv::Mat back;
    cv::flip(*birdFrame, back, 0);
    AvmOfferBirdFrame(kBirdStartline, [&back] { return back; });
}

TEST(AvmStartLineCar, rotated_left_camera_is_straightened_and_the_others_kept) {
    AvmTestRoot root;
    ViewParam& p = *pViewParam;
    AvmLaneSetUp(p);
    p.CalibBlock[0] = 523, p.CalibBlock[1] = 190, p.CalibBlock[2] = 57, p.CalibBlock[3] = 85;
    const std::array<TrueCamera, 4> truth = trueCar();
    std::array<cv::Mat, 4> pictures;
    for (int c = 0; c < 4; c++) {
        pictures[c] = renderPicture(truth[c]);
        m_intrinsic_matrixArray[c] = truth[c].K;
        distortion_coeffsArray[c] = truth[c].D;
        omc[c] = truth[c].rvec();
        Tc[c] = truth[c].tvec();
    }
    // the left camera stored turned 2 degrees about the vertical, in place
    const double a = 2 * M_PI / 180;
    const cv::Matx33d turn(cos(a), -sin(a), 0, sin(a), cos(a), 0, 0, 0, 1);
    TrueCamera stored = truth[2];
    stored.R = truth[2].R * turn;
    omc[2] = stored.rvec();
    Tc[2] = stored.tvec();
    saveParams(p.CalibBlock, 1);
    const std::vector<unsigned char> before = root.read("/sdcard/avm/params.bin");
    ASSERT_GE(before.size(), sizeof(CameraParamsFile));
    // the fresh set holds no calibration of its own
    for (int c = 0; c < 4; c++) {
        m_intrinsic_matrixArray[c] = cv::Matx33d::zeros();
        distortion_coeffsArray[c] = cv::Vec4d(0, 0, 0, 0);
        omc[c] = Tc[c] = cv::Vec3d(0, 0, 0);
    }

    cv::Mat bird = birdView(p, pictures);
    const float spreadBefore = sideEdgeSpread(p, bird);
    EXPECT_GT(spreadBefore, 5.0f) << "the stored turn shows in the bird's-eye view";

    birdFrame = &bird;
    AvmSetStartlineSleep(frameEachPoll);
    AvmStartlineDetect();  // 0: the right-hand lines are not painted
    AvmSetStartlineSleep(nullptr);
    // the line seen by the front and the left camera, nothing on the right
    EXPECT_EQ(p.laneEdgeFound[0], 1);
    EXPECT_EQ(p.laneEdgeFound[8], 1);
    EXPECT_EQ(p.laneEdgeFound[2], 0);
    EXPECT_EQ(p.laneEdgeFound[6], 0);
    EXPECT_EQ(p.laneEdgeFound[10], 0);

    AvmDebugLL();
    const std::vector<unsigned char> after = root.read("/sdcard/avm/params.bin");
    ASSERT_GE(after.size(), sizeof(CameraParamsFile));
    CameraParamsFile b, f;
    memcpy(&b, before.data(), sizeof(b));
    memcpy(&f, after.data(), sizeof(f));
    for (int c : {0, 1, 3}) {
        EXPECT_EQ(memcmp(b.intrinsic[c], f.intrinsic[c], sizeof(b.intrinsic[c])), 0) << c;
        EXPECT_EQ(memcmp(b.distortion[c], f.distortion[c], sizeof(b.distortion[c])), 0) << c;
        EXPECT_EQ(memcmp(b.rotation[c], f.rotation[c], sizeof(b.rotation[c])), 0) << c;
        EXPECT_EQ(memcmp(b.translation[c], f.translation[c], sizeof(b.translation[c])), 0) << c;
    }
    EXPECT_NE(memcmp(b.rotation[2], f.rotation[2], sizeof(b.rotation[2])), 0) << "the left camera recalibrated";

    bird = birdView(p, pictures);
    const float spreadAfter = sideEdgeSpread(p, bird);
    EXPECT_LT(spreadAfter, 1.0f) << "before: " << spreadBefore;
}

}  // namespace
