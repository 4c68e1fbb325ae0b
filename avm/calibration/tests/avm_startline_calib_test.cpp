// Lens-table calibration from the start lines with a scripted trial routine:
// which cameras run, the straightened reference columns, the acceptance of
// trials, what the save keeps of the cameras left alone, and a request
// during a start-line detection.
#include "AvmCalibration.h"
#include "AvmGlobals.h"
#include "AvmLineHelpers.h"
#include "AvmStartline.h"
#include "CameraParams.h"
#include "avm_lane_fixture.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <math.h>

namespace {

// One trial as the code under test asked for it. The object points are copied, so they can still
// be compared after the calibration has returned; the image points are not recorded.
struct Call {
    std::vector<cv::Point3f> object;
    int flags;
};

// Fixture that replaces the trial routine with a script: each call is recorded in calls, yields
// the same fixed camera and returns rms. A test steers acceptance through rms and reads from the
// length and order of calls which cameras ran.
class AvmStartLineCalib : public ::testing::Test {
protected:
    void SetUp() override {
        AvmLaneSetUp(p);
        p.CalibBlock[0] = 523, p.CalibBlock[1] = 190, p.CalibBlock[2] = 57, p.CalibBlock[3] = 85;
        for (int c = 0; c < kCameras; c++) {
            // a camera above the ground looking down, a little different each
            f_intrinsic_matrixArray[c] = cv::Matx33d(330 + c, 0, 640, 0, 330, 360, 0, 0, 1);
            f_distortion_coeffsArray[c] = cv::Vec4d(0.01 * c, 0, 0, 0);
            f_omc[c] = cv::Vec3d(M_PI, 0, 0.1 * c);
            f_Tc[c] = cv::Vec3d(0, 0, 300 + c);
        }
        for (int j = 0; j < 12; j++) {
            p.laneEdgeFound[j] = 1;
            // Each edge is x, y of its upper end, then x, y of its lower end. Edges come in pairs
            // 10 pixels apart, left pair first: edge 6 (6 % 4 = 2, even) runs from (280, 5) to
            // (281, 590), and edge 7 from (290, 5) to (291, 590).
            const float e[4] = {j % 4 < 2 ? 60.0f + 10 * (j % 2) : 280.0f + 10 * (j % 2), 5, j % 4 < 2 ? 62.0f + 10 * (j % 2) : 281.0f + 10 * (j % 2), 590};
            memcpy(p.laneEdges[j], e, sizeof(e));
        }
        const AvmTrialFn trial = [this](const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>&,
                                        cv::Matx33d& K, cv::Vec4d& D, cv::Vec3d& r, cv::Vec3d& t, int flags) {
            calls.push_back({object, flags});
            K = cv::Matx33d(400, 0, 640, 0, 390, 360, 0, 0, 1);
            D = cv::Vec4d(0.02, 0, 0, 0);
            r = cv::Vec3d(3, 0, 0);
            t = cv::Vec3d(1, 2, 3);
            return rms;
        };
        AvmSetStartLineTrial(&trial);
    }
    // The scripted trial captures this fixture, so it has to be taken out before the fixture is
    // destroyed.
    void TearDown() override { AvmSetStartLineTrial(nullptr); }

    // The parameter file as it is on disk now. A missing or short file fails the expectation and
    // gives an all-zero struct, so nothing is read past the end of the bytes.
    CameraParamsFile saved() const {
        CameraParamsFile f{};
        const std::vector<unsigned char> bytes = root.read("/sdcard/avm/params.bin");
        EXPECT_GE(bytes.size(), sizeof(f));
        if (bytes.size() >= sizeof(f)) {
            memcpy(&f, bytes.data(), sizeof(f));
        }
        return f;
    }

    AvmTestRoot root;
    // Bound when the fixture is constructed, after root, so pViewParam must already point to a
    // ViewParam by then.
    ViewParam& p = *pViewParam;
    std::vector<Call> calls;
    double rms = 0.05;
};

TEST_F(AvmStartLineCalib, trials_are_accepted_below_one_pixel_only) {
    // The limit is strict: 0.999 is accepted and 1.0 is not, and NAN fails because it compares
    // false with everything. An error of 0.05 ends the search after 35 trials; 0.5 is accepted
    // too, but only after all 72 have run.
    const struct {
        double rms;
        size_t trials;  // of one camera
        bool accepted;
    } cases[] = {{0.05, 35, true}, {0.5, 72, true}, {0.999, 72, true}, {1.0, 72, false}, {NAN, 72, false}};
    for (const auto& c : cases) {
        rms = c.rms;
        calls.clear();
        // The identity is a marker: its focal length of 1 survives a rejected run, while an
        // accepted one leaves the script's 400.
        m_intrinsic_matrixArray[2] = cv::Matx33d::eye();
        float object[96] = {}, points[96] = {};
        for (int i = 0; i < 96; i++) {
            object[i] = points[i] = (float)i;
        }
        // The result is 1 for the rejected cases too, so only the stored matrix shows whether a
        // trial was accepted.
        EXPECT_EQ(avmCalibrateLL(object, points, 2), 1) << c.rms;
        EXPECT_EQ(calls.size(), c.trials) << c.rms;
        EXPECT_EQ(m_intrinsic_matrixArray[2](0, 0), c.accepted ? 400 : 1) << c.rms;
        if (calls.size() == 72) {
            EXPECT_EQ(calls[0].flags, 251);
            EXPECT_EQ(calls[35].flags, 6347);
            EXPECT_EQ(calls[70].flags, 202);
            EXPECT_EQ(calls[71].flags, 6395);
        }
        // the camera's own object points, in order
        EXPECT_FLOAT_EQ(calls[0].object[0].x, 48);
        // A camera has 12 points of two floats, 24 in all, so camera 2 starts at 2 * 24 = 48, and
        // the y of its last point is 48 + 11 * 2 + 1 = 71.
        EXPECT_FLOAT_EQ(calls[0].object[11].y, 71);
    }
}

TEST_F(AvmStartLineCalib, front_edge_not_found_takes_its_default_for_the_rear_and_side_edges) {
    p.laneEdgeFound[2] = 0;
    AvmDebugLL();
    // cameras 1, 2 and 3 ran, 35 trials each; camera 0 did not
    ASSERT_EQ(calls.size(), 105u);
    const float yF = [this] {
        float px, py;
        AvmWorldPoint2Pixcel(0, (float)(p.areaLength * 0.5 + 10), &px, &py);
        return py;
    }();
    // default edge 2 (273, 36, 269, 93), two pixels to its left
    const float k = (93.0f - 36) / (267.0f - 271), b = 36 + (93.0f - 36) * (-271.0f) / (267.0f - 271);
    float wx, wy;
    AvmPixcel2WorldPoint((yF - b) / k, 0, &wx, &wy);
    for (int s = 0; s < 3; s++) {
        EXPECT_NEAR(calls[0].object[6 + s].x, wx, 1e-3) << "rear edge 6, sample " << s;
    }
    // With 35 trials a camera, calls[0], calls[35] and calls[70] are the first trials of cameras
    // 1, 2 and 3.
    for (int s = 0; s < 6; s++) {
        EXPECT_NEAR(calls[70].object[s].x, wx, 1e-3) << "right edge 10, sample " << s;
    }
    // cameras 2 and 3 sample the same rows
    for (int s = 0; s < 6; s++) {
        EXPECT_FLOAT_EQ(calls[35].object[s].y, calls[70].object[s].y);
    }
    EXPECT_EQ(p.CalibBlock[0], 523) << "the area is saved as it was";
}

TEST_F(AvmStartLineCalib, cameras_left_alone_keep_their_saved_parameters) {
    // the stored calibration, and a fresh set that holds none
    m_intrinsic_matrixArray = f_intrinsic_matrixArray;
    distortion_coeffsArray = f_distortion_coeffsArray;
    omc = f_omc;
    Tc = f_Tc;
    saveParams(p.CalibBlock, 1);
    const CameraParamsFile before = saved();
    for (int c = 0; c < kCameras; c++) {
        // Zeros in the fresh set make a mix-up visible: if the save took an uncalibrated camera
        // from here, its bytes would differ from the stored ones.
        m_intrinsic_matrixArray[c] = cv::Matx33d::zeros();
        omc[c] = Tc[c] = cv::Vec3d(0, 0, 0);
    }
    for (int j = 0; j < 12; j++) {
        p.laneEdgeFound[j] = j == 8 ? 1 : 0;  // the left camera only
    }
    AvmDebugLL();
    ASSERT_EQ(calls.size(), 35u);
    const CameraParamsFile after = saved();
    // Compared byte for byte, since the untouched cameras must be carried over and not recomputed
    // or rounded.
    for (int c : {0, 1, 3}) {
        EXPECT_EQ(memcmp(before.intrinsic[c], after.intrinsic[c], sizeof(before.intrinsic[c])), 0) << c;
        EXPECT_EQ(memcmp(before.distortion[c], after.distortion[c], sizeof(before.distortion[c])), 0) << c;
        EXPECT_EQ(memcmp(before.rotation[c], after.rotation[c], sizeof(before.rotation[c])), 0) << c;
        EXPECT_EQ(memcmp(before.translation[c], after.translation[c], sizeof(before.translation[c])), 0) << c;
    }
    EXPECT_EQ(after.intrinsic[2][0], 400);
    EXPECT_EQ(f_intrinsic_matrixArray[2](0, 0), 400) << "the new camera is in force";
    EXPECT_EQ(f_intrinsic_matrixArray[0](0, 0), 330);
}

// At namespace scope so that the sleep hook, which captures nothing, can reach it. The hook clears
// it after the call, so later polls make no further request.
void (*innerRequest)() = nullptr;

TEST_F(AvmStartLineCalib, request_during_a_start_line_detection_is_refused) {
    AvmSetStartlineSleep([](uint32_t) {
        if (innerRequest != nullptr) {
            innerRequest();
            innerRequest = nullptr;
        }
    });
    innerRequest = [] { AvmDebugLL(); };
    AvmStartlineDetect();
    AvmSetStartlineSleep(nullptr);
    // No trial and no parameter file: the request was turned away before it calibrated or saved
    // anything.
    EXPECT_EQ(calls.size(), 0u);
    EXPECT_FALSE(root.exists("/sdcard/avm/params.bin"));
}

}  // namespace
