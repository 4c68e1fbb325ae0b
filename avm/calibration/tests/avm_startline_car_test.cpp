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
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <array>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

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
std::array<TrueCamera, 4> trueCar() {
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
cv::Mat renderPicture(const TrueCamera& cam) {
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
int cameraOf(const ViewParam& p, float x, float y) {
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
cv::Mat birdView(const ViewParam& p, const std::array<cv::Mat, 4>& pictures) {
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
float sideEdgeSpread(const ViewParam& p, const cv::Mat& bird) {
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
