// The cloth calibration of one camera (its trial phases on a scripted
// calibration routine, and the real one on a generated car) and the drivers
// that store it.
#include "AvmCalibration.h"
#include "AvmCommands.h"
#include "AvmGlobals.h"
#include "AvmInit.h"
#include "CameraParams.h"
#include "ClothCar.h"
#include "ViewParam.h"
#include "../../render/tests/avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <opencv2/calib3d.hpp>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

// Mesa's GL driver keeps allocations to the end of the process that are not
// ours to free.
extern "C" const char* __asan_default_options() {
    // The address sanitizer's runtime calls this hook at start to read its options; other kinds of
    // errors are still reported.
    return "detect_leaks=0";
}

namespace {

// Writes through pViewParam, which must therefore exist already. The values equal the fallback
// that the calibration uses without it.
void setReference() {
    pViewParam->calibRefLimit = 560;
    pViewParam->calibRefLength = 520.0f;
}

// Area scale of the object points: L / 520 above 560, else L / (L - 55).
float areaScale(const int32_t* cb) {
    if (cb[4] == 1) {
        return 1.0f;
    }
    const float L = (float)cb[0];
    return cb[0] > 560 ? L / 520.0f : L / (L - 55);
}

// ---------------------------------------------------------------- phases

// What a scripted trial gives: the RMS by flag word, fx and fy of its K.
struct Script {
    // A flag word without an entry gives 100, which is never below the starting best and so is
    // never accepted.
    std::map<int, double> rms;
    double fx = 400, fy = 390;
    std::map<int, int> calls;
    std::vector<cv::Point3f> firstObject;
    std::vector<cv::Point2f> firstImage;
    int throwUntil = 0;  // the first n trials raise
    int count = 0;
};

// The function holds a reference to s, so the Script must outlive it. It leaves D as it was passed
// in, and of K it sets only fx and fy.
AvmTrialFn scripted(Script& s) {
    return [&s](const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image, cv::Matx33d& K,
                cv::Vec4d&, cv::Vec3d& r, cv::Vec3d& t, int flags) -> double {
        // Only the first trial's points are kept, as all trials of one call receive the same ones.
        if (s.count++ == 0) {
            s.firstObject = object;
            s.firstImage = image;
        }
        s.calls[flags]++;
        // The counters have already moved on here, so trials that raise are counted too, and
        // throwUntil = 34 lets the 35th through.
        if (s.count <= s.throwUntil) {
            throw cv::Exception(cv::Error::StsAssert, "scripted", "trial", __FILE__, __LINE__);
        }
        K(0, 0) = s.fx;
        K(1, 1) = s.fy;
        r = cv::Vec3d(0.1, 0.2, 0.3);
        t = cv::Vec3d(1, 2, 3);
        return s.rms.count(flags) ? s.rms[flags] : 100.0;
    };
}

// Each case scripts one error per flag word and checks the exact number of trials under each,
// which shows the phases that ran. The table has 35 rows, so A and B cost 35 trials each, C one, D
// 1400 and the fine search 8.
TEST(PatternPhases, run_as_the_best_error_asks_and_decide_at_8_pixels) {
    struct Case {
        const char* name;
        int cam;
        std::map<int, double> rms;
        double fx, fy;
        std::map<int, int> calls;
        int result;
        // Above 0 when the entry must hold a trial's result; -1 when it must stay at the zeros set
        // beforehand.
        double kept;
    };
    // In the side camera case 6 pixels is not below 5, so D runs; its 4 pixels open the fine
    // search under the same flag word, giving 1408. Where D returns 7 it does not beat 6, and the
    // fine search stays out. Case 2 keeps 1.7, since B's 1.9 is no improvement.
    const Case cases[] = {
        {"A under 1.6 stops", 1, {{251, 1.5}}, 400, 390, {{251, 35}}, 1, 1.5},
        {"B under 2.0 skips C", 1, {{251, 1.7}, {6347, 1.9}}, 400, 390, {{251, 35}, {6347, 35}}, 1, 1.7},
        {"C runs after B", 2, {{251, 3}, {6347, 2.5}, {202, 2.2}}, 400, 390, {{251, 35}, {6347, 35}, {202, 1}}, 1, 2.2},
        {"D and E for a side camera", 3, {{251, 6}, {6347, 6}, {202, 6}, {1787, 4}}, 400, 390,
         {{251, 35}, {6347, 35}, {202, 1}, {1787, 35 * 40 + 8}}, 1, 4},
        {"camera 0 never runs D", 0, {{251, 6}, {6347, 6}, {202, 6}, {1787, 4}}, 400, 390,
         {{251, 35}, {6347, 35}, {202, 1}}, 1, 6},
        {"D without a better trial skips E", 1, {{251, 6}, {6347, 6}, {202, 6}, {1787, 7}}, 400, 390,
         {{251, 35}, {6347, 35}, {202, 1}, {1787, 35 * 40}}, 1, 6},
        {"8.0 is good enough", 0, {{251, 8.0}, {6347, 8.0}, {202, 8.0}}, 400, 390,
         {{251, 35}, {6347, 35}, {202, 1}}, 1, 8.0},
        {"8.0001 is not", 0, {{251, 8.0001}, {6347, 8.0001}, {202, 8.0001}}, 400, 390,
         {{251, 35}, {6347, 35}, {202, 1}}, 0, 8.0001},
        // fx == fy: 1.2 + 0.5 kept in A, not good enough to stop; B wins
        {"fx equal to fy is penalised", 1, {{251, 1.2}, {6347, 1.65}}, 390, 390, {{251, 35}, {6347, 35}}, 1, 1.65},
        // fx < fy is never taken in A or C; B has no focal test
        {"fx below fy only in B", 1, {{251, 0.5}, {6347, 3}, {202, 0.5}}, 380, 390,
         {{251, 35}, {6347, 35}, {202, 1}}, 1, 3},
        {"nothing accepted", 0, {{251, NAN}, {6347, -1}, {202, 0}}, 400, 390, {{251, 35}, {6347, 35}, {202, 1}}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AvmTestRoot root;
        setReference();
        // Cleared first, so that an entry left over from the case before cannot pass for a result
        // of this one.
        m_intrinsic_matrixArray[c.cam] = cv::Matx33d::zeros();
        Script s;
        s.rms = c.rms;
        s.fx = c.fx;
        s.fy = c.fy;
        // Cloth type 0 with length 523 and the standard width 440: eight points, the board pixels
        // ignored.
        int32_t block[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};
        EXPECT_EQ(avmCalibrateWith(block, ImagesPoints, c.cam, scripted(s)), c.result);
        EXPECT_EQ(s.calls, c.calls);
        if (c.kept > 0) {
            EXPECT_EQ(m_intrinsic_matrixArray[c.cam](0, 0), c.fx);
            EXPECT_EQ(omc[c.cam], cv::Vec3d(0.1, 0.2, 0.3));
        } else {
            EXPECT_EQ(m_intrinsic_matrixArray[c.cam](0, 0), 0);
        }
    }
}

// The first 34 rows raise and only the last returns 1.0. That is below 1.6, so phase B must not
// start, and all 35 calls show that no exception ended the loop.
TEST(PatternPhases, a_trial_that_raises_is_rejected_and_the_others_go_on) {
    AvmTestRoot root;
    setReference();
    Script s;
    s.rms = {{251, 1.0}};
    s.throwUntil = 34;
    int32_t block[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};
    EXPECT_EQ(avmCalibrateWith(block, ImagesPoints, 2, scripted(s)), 1);
    EXPECT_EQ(s.calls[251], 35);
    // count() rather than the index operator, which would insert the missing key.
    EXPECT_EQ(s.calls.count(6347), 0u);
}

// Checks which ground points and pixels reach the trial for each cloth type, looking at the first
// pair and, where there is a board, at its corners.
TEST(PatternPhases, cloth_types_give_their_points) {
    struct Case {
        const char* name;
        int32_t block[10];
        int cam;
        bool boardMoved;
        size_t pairs;
        cv::Point3f first;
        cv::Point2f firstPixel;
    };
    const float s523 = 523.0f / 468.0f;
    // Type 2 with width 480 moves the corner from -210 to -230. Type 1 is not scaled and uses 190
    // and 261.5 + 90 = 351.5. In the type 3 case word 8 is 1, so row 412 becomes 419. Type 9 lies
    // outside 0 to 4 and must be refused.
    const Case cases[] = {
        {"type 0, shrunk to 468", {523, 190, 57, 85, 0, 0, 440, 0, 0, 0}, 0, true, 8,
         {-210 / s523, 371.5f / s523, 0}, {326, 412}},
        {"type 1, small squares, board placeholders", {523, 190, 57, 85, 1, 0, 440, 0, 0, 0}, 0, false, 8,
         {-190, 351.5f, 0}, {326, 412}},
        {"type 2, 480 wide", {523, 190, 57, 85, 2, 0, 480, 0, 0, 0}, 0, false, 8, {-230 / s523, 371.5f / s523, 0},
         {326, 412}},
        {"type 3 with a board, picture offset", {523, 190, 57, 85, 3, 160, 440, 0, 1, 0}, 2, true, 12,
         {-210 / s523, -371.5f / s523, 0}, {326, 419}},
        {"type 9", {523, 190, 57, 85, 9, 0, 440, 0, 0, 0}, 0, true, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AvmTestRoot root;
        setReference();
        float points[96];
        memcpy(points, ImagesPoints, sizeof(points));
        if (c.boardMoved) {
            // A single pixel's difference from the placeholders makes the board count as found.
            // Type 0 has it moved as well, yet must still give eight pairs.
            points[64 + 8 * c.cam] += 1;
        }
        Script s;
        avmCalibrateWith(c.block, points, c.cam, scripted(s));
        ASSERT_EQ(s.firstObject.size(), c.pairs);
        if (c.pairs == 0) {
            // A refused type returns before the first trial, so there are no points to compare.
            EXPECT_EQ(s.count, 0);
            continue;
        }
        EXPECT_FLOAT_EQ(s.firstObject[0].x, c.first.x);
        EXPECT_FLOAT_EQ(s.firstObject[0].y, c.first.y);
        EXPECT_EQ(s.firstImage[0], c.firstPixel);
        if (c.pairs == 12) {
            // the left board between h - [5] - 130 and h - [5] - 30
            EXPECT_FLOAT_EQ(s.firstObject[8].y, (float)(261.5 - 160 - 130) / s523);
            EXPECT_FLOAT_EQ(s.firstObject[9].y, (float)(261.5 - 160 - 30) / s523);
            // Width 440 is not above the limit, so the board keeps its standard 190.
            EXPECT_FLOAT_EQ(s.firstObject[8].x, -190 / s523);
        }
    }
}

// ---------------------------------------------------------------- the car

// Fresh entry c reprojects the car's ground points onto its pixels.
double worstReprojection(const avm_cloth_gen::ClothCar& car, int c) {
    // The pose was found in the shrunk area, so the ground points have to be divided by the same
    // scale before they are projected.
    const float s = areaScale(car.calibBlock);
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> truth;
    const bool boards = car.calibBlock[4] == 1 || car.calibBlock[4] == 3 || car.calibBlock[4] == 4;
    for (int k = 0; k < (boards ? 12 : 8); k++) {
        const int slot = k < 8 ? 16 * c + 2 * k : 64 + 8 * c + 2 * (k - 8);
        object.emplace_back(car.ground[slot] / s, car.ground[slot + 1] / s, 0);
        truth.emplace_back(car.points[slot], car.points[slot + 1]);
    }
    std::vector<cv::Point2d> got;
    // Uses OpenCV's projection and not the class that made the fit, so an error shared by fit and
    // check cannot cancel out.
    cv::fisheye::projectPoints(object, got, omc[c], Tc[c], m_intrinsic_matrixArray[c], distortion_coeffsArray[c]);
    double worst = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // The largest distance counts, as a mean could hide one badly placed corner.
        worst = std::max(worst, cv::norm(got[i] - truth[i]));
    }
    return worst;
}

// The cloths with boards: twelve points a camera, 96 in all. (On the eight
// rectangle corners alone a side camera's barrel is fitted well enough by
// the first phase, which then stops above a pixel.)
TEST(ClothCar, calibrates_every_camera_to_its_exact_points) {
    // Type 3 goes through the scaled area, type 1 through the true one, so both ways of treating
    // the length are covered.
    for (int type : {3, 1}) {
        SCOPED_TRACE(type);
        AvmTestRoot root;
        setReference();
        avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(type, 523, 190, 160, 440);
        const float s = areaScale(car.calibBlock);
        for (int c = 0; c < 4; c++) {
            SCOPED_TRACE(c);
            // A camera with a point outside its picture could not be calibrated, so the generated
            // car is checked before the calibration is blamed.
            ASSERT_TRUE(car.inPicture[c]);
            ASSERT_EQ(avmCalibrateExt(car.calibBlock, car.points, c), 1);
            EXPECT_LT(worstReprojection(car, c), 0.1);
            const cv::Matx33d& K = m_intrinsic_matrixArray[c];
            // Follows from the calibration capping fy at fx after each step.
            EXPECT_LE(K(1, 1), K(0, 0));
            // the camera stands where the car has it, in the shrunk area
            cv::Matx33d R;
            cv::Rodrigues(omc[c], R);
            // The pose maps ground to camera as R * X + T, so the camera stands where that is
            // zero, at -R' * T. Multiplying by s takes the result from the shrunk area back to the
            // car's own units.
            const cv::Vec3d centre = -(R.t() * Tc[c]) * s;
            const double* truth = car.cameras[c].position;
            EXPECT_LT(cv::norm(centre - cv::Vec3d(truth[0], truth[1], truth[2])), 1.0);
        }
    }
}

TEST(ClothCar, pictures_show_the_squares_at_their_points) {
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(4, 523, 190, 160, 440);
    std::vector<unsigned char> grey(1280 * 720);
    for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(c);
        avm_cloth_gen::RenderCamera(car, c, grey.data());
        for (int r = 0; r < 2; r++) {
            // the middle of a square's four corner pixels lies inside it
            double u = 0, v = 0;
            for (int k = 0; k < 4; k++) {
                // Each square takes eight floats, so 8 * r steps from a camera's first square to
                // its second.
                u += car.points[16 * c + 8 * r + 2 * k] / 4;
                v += car.points[16 * c + 8 * r + 2 * k + 1] / 4;
            }
            // Rows are 1280 bytes long, and the middle is rounded to the nearest pixel. A dark
            // value is expected there.
            EXPECT_LT(grey[(int)lround(v) * 1280 + (int)lround(u)], 60) << r;
        }
        // the horizon and above: no ground
        EXPECT_EQ(grey[10 * 1280 + 640], 150);
        // type 4 lays boards before the front and rear cameras only
        EXPECT_EQ(car.board[c], c < 2);
    }
}

// A pixel's centre is at its integer position in the pictures as in the
// truth: along each square edge the grey crosses half way between dark and
// white where the truth's edge runs, not half a pixel off.
TEST(ClothCar, square_edges_in_the_pictures_lie_on_the_truth) {
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    std::vector<unsigned char> grey(1280 * 720);
    // Bilinear grey value at a fractional position. It reads the next column and row too, so
    // positions must stay at least a pixel inside the right and lower borders.
    auto at = [&](double x, double y) {
        const int x0 = (int)floor(x), y0 = (int)floor(y);
        const double fx = x - x0, fy = y - y0;
        auto g = [&](int u, int v) { return (double)grey[v * 1280 + u]; };
        return (1 - fx) * (1 - fy) * g(x0, y0) + fx * (1 - fy) * g(x0 + 1, y0) + (1 - fx) * fy * g(x0, y0 + 1) +
               fx * fy * g(x0 + 1, y0 + 1);
    };
    // Corners are stored in two rows, 0 1 and 2 3, so this order walks round the square; 0 1 2 3
    // would cross it diagonally.
    const int edges[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
    for (int c = 0; c < 4; c++) {
        avm_cloth_gen::RenderCamera(car, c, grey.data());
        for (int r = 0; r < 2; r++) {
            const double* g = car.ground + 16 * c + 8 * r;
            // The middle of the square tells which side of an edge is outside.
            const double mx = (g[0] + g[2] + g[4] + g[6]) / 4, my = (g[1] + g[3] + g[5] + g[7]) / 4;
            for (const auto& e : edges) {
                const double* a = g + 2 * e[0];
                const double* b = g + 2 * e[1];
                double sum = 0;
                int n = 0;
                // Thirteen positions from 0.2 to 0.8. The ends are left out because a corner mixes
                // the grey of two edges, and the limit 0.81 keeps rounding from losing the last
                // position.
                for (double t = 0.2; t < 0.81; t += 0.05) {
                    const double x = a[0] + t * (b[0] - a[0]), y = a[1] + t * (b[1] - a[1]);
                    // a step off the edge on the ground, away from the square
                    double nx = a[1] - b[1], ny = b[0] - a[0];
                    // The sign turns the normal away from the middle of the square, and the length
                    // becomes 0.5 on the ground, enough to give a direction in the picture.
                    const double scale = (nx * (x - mx) + ny * (y - my) < 0 ? -0.5 : 0.5) / std::hypot(nx, ny);
                    nx *= scale;
                    ny *= scale;
                    const double on[3] = {x, y, 0}, off[3] = {x + nx, y + ny, 0};
                    double u0, v0, u1, v1;
                    ASSERT_TRUE(avm_cloth_gen::ProjectGround(car.cameras[c], on, &u0, &v0));
                    ASSERT_TRUE(avm_cloth_gen::ProjectGround(car.cameras[c], off, &u1, &v1));
                    // Unit vector in the picture, so that d below is a distance in pixels measured
                    // outwards from the true edge.
                    const double len = std::hypot(u1 - u0, v1 - v0), du = (u1 - u0) / len, dv = (v1 - v0) / len;
                    // where the grey climbs through the middle, walking outwards
                    double prev = at(u0 - 3 * du, v0 - 3 * dv);
                    // The walk starts 3 pixels inside, where the square is dark, and ends 3
                    // outside. A position without a crossing adds nothing, which is why n is
                    // checked afterwards.
                    for (double d = -2.99; d <= 3; d += 0.01) {
                        const double now = at(u0 + d * du, v0 + d * dv);
                        if (prev < 125 && now >= 125) {
                            // Interpolates between the last two samples: grey 120 then 130 at d =
                            // 0.2 puts the crossing at 0.195. The condition above makes the
                            // divisor positive.
                            sum += d - 0.01 * (now - 125) / (now - prev);
                            n++;
                            break;
                        }
                        prev = now;
                    }
                }
                // At least 9 of the 13 positions must have found a crossing; this also keeps the
                // division below from having a zero count.
                ASSERT_GT(n, 8) << "camera " << c << " square " << r;
                // The signed mean lets scattered pixel errors cancel, while a steady shift such as
                // half a pixel remains visible.
                EXPECT_LT(std::fabs(sum / n), 0.1) << "camera " << c << " square " << r << " edge " << e[0] << e[1];
            }
        }
    }
}

// ---------------------------------------------------------------- drivers

class AvmDrivers : public ::testing::Test {
protected:
    // AvmInit is called with this context current; without it the fixture fails here and the test
    // body does not run.
    void SetUp() override { ASSERT_TRUE(gl.IsCurrent()) << "no surfaceless EGL context"; }
    RenderPbufferContext gl{64, 64};

    // A first start, then the host's block and the car's points.
    void start(AvmTestRoot& root, const avm_cloth_gen::ClothCar& car) {
        (void)root;
        // A failed ASSERT in this helper leaves only the helper, not the calling test. Block and
        // points are copied after the start so that its own values do not replace them.
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        memcpy(pViewParam->CalibBlock, car.calibBlock, sizeof(car.calibBlock));
        memcpy(pViewParam->CalibPoints, car.points, sizeof(car.points));
    }
    static std::vector<int32_t> storedBlock(const AvmTestRoot& root) {
        std::vector<unsigned char> b = root.read("/sdcard/avm/params.bin");
        // A missing or short file gives an empty vector instead of a read past its end; 40 bytes
        // are the block's ten 32-bit words.
        if (b.size() < 648) {
            return {};
        }
        std::vector<int32_t> block(10);
        memcpy(block.data(), b.data() + offsetof(CameraParamsFile, calibBlock), 40);
        return block;
    }
};

// All three copies of the parameters and two mesh caches, which a failed run must leave byte for
// byte the same.
const char* const kStored[] = {"/sdcard/avm/params.bin", "/sdcard/.avm/params.bin", "/data/files//common/params.bin",
                               "/data/files//common/data.bin", "/data/files//common/data2d.bin"};

TEST_F(AvmDrivers, a_camera_with_garbage_points_fails_and_nothing_is_stored) {
    struct Case {
        const char* name;
        void (*spoil)(float* points);
    };
    // Floats 32 to 47 are camera 2's square corners and 80 to 87 its board corners. Cameras 0 and
    // 1 stay good, so the run fails only after it has already replaced their entries.
    const Case cases[] = {
        {"garbage", [](float* p) { for (int i = 0; i < 16; i++) p[32 + i] = (float)((i * 7919) % 1280); }},
        {"collinear", [](float* p) { for (int i = 0; i < 8; i++) { p[32 + 2 * i] = 100.0f + 50 * i; p[33 + 2 * i] = 300; } }},
        {"not a number", [](float* p) { p[33] = NAN; p[40] = NAN; }},
        {"camera missing", [](float* p) { for (int i = 0; i < 16; i++) p[32 + i] = 0; for (int i = 0; i < 8; i++) p[80 + i] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AvmTestRoot root;
        avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
        start(root, car);
        c.spoil(pViewParam->CalibPoints);
        std::vector<std::vector<unsigned char>> before;
        for (const char* f : kStored) {
            before.push_back(root.read(f));
        }
        // A copy of the working cameras before the run, to compare the fresh entries with
        // afterwards.
        const std::vector<cv::Matx33d> working = f_intrinsic_matrixArray;
        EXPECT_EQ(AvmDebug(), 0);
        // Counted from 1: camera index 2 is reported as 3, and command 92 returns the same number.
        EXPECT_EQ(pViewParam->failedCamera, 3);
        EXPECT_EQ(AvmSetCmd(92, 0), 3);
        EXPECT_EQ(memcmp(pViewParam->CalibBlock, car.calibBlock, sizeof(car.calibBlock)), 0);
        for (size_t i = 0; i < before.size(); i++) {
            EXPECT_EQ(root.read(kStored[i]), before[i]) << kStored[i];
        }
        // the run's trials of cameras 0 and 1 are gone: a later save writes
        // what is stored, never zeros
        for (int cam = 0; cam < 4; cam++) {
            EXPECT_EQ(m_intrinsic_matrixArray[cam], working[cam]) << cam;
        }
        // Makes sure the comparison above was with a real camera and not zeros with zeros.
        EXPECT_GT(working[0](0, 0), 0);
    }
}

TEST_F(AvmDrivers, a_good_calibration_stores_the_shortened_area) {
    struct Case {
        int32_t type, length, width;
        int32_t storedLength, storedWidth;
    };
    // Length 523 loses 55 and becomes 468, and width 190 shrinks alike to 170. Length 600 becomes
    // 520 and the width 164.67 is cut to 164. Length 560 is not above the limit, so it also loses
    // 55. Type 1 is stored as given.
    const Case cases[] = {{0, 523, 190, 468, 170}, {3, 600, 190, 520, 164}, {3, 560, 190, 505, 171}, {1, 523, 190, 523, 190}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        AvmTestRoot root;
        avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(c.type, c.length, c.width, 160, 440);
        start(root, car);
        pViewParam->failedCamera = 2;
        // A stale cache of three bytes; a longer file afterwards proves that it was replaced.
        root.write("/data/files//common/data.bin", {1, 2, 3});
        ASSERT_EQ(AvmDebug(), 1);
        // a later success does not clear the last failure
        EXPECT_EQ(pViewParam->failedCamera, 2);
        const std::vector<int32_t> block = storedBlock(root);
        // Ends the test before the vector is indexed, as an unreadable file yields an empty one.
        ASSERT_EQ(block.size(), 10u);
        EXPECT_EQ(block[0], c.storedLength);
        EXPECT_EQ(block[1], c.storedWidth);
        EXPECT_EQ(pViewParam->areaLength, c.storedLength);
        EXPECT_EQ(root.read("/sdcard/.avm/params.bin"), root.read("/sdcard/avm/params.bin"));
        EXPECT_EQ(root.read("/data/files//common/params.bin"), root.read("/sdcard/avm/params.bin"));
        // the caches were made again from the new cameras
        EXPECT_GT(root.read("/data/files//common/data.bin").size(), 3u);
        for (int cam = 0; cam < 4; cam++) {
            EXPECT_EQ(f_intrinsic_matrixArray[cam], m_intrinsic_matrixArray[cam]);
        }
    }
}

TEST_F(AvmDrivers, reload_with_a_file_keeps_it_and_rebuilds_the_caches) {
    AvmTestRoot root;
    avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    start(root, car);
    ASSERT_EQ(AvmDebug(), 1);
    const std::vector<unsigned char> params = root.read("/data/files//common/params.bin");
    const std::vector<int32_t> block = storedBlock(root);
    root.write("/data/files//common/data2d.bin", {1, 2, 3});
    // A wrong length in memory: only reading the file again can bring back the stored one. The
    // pending flag is cleared for the same reason, so that the command itself has to set it.
    pViewParam->CalibBlock[0] = 999;
    pViewParam->vboUpdatePending = 0;
    const std::vector<cv::Matx33d> fresh = m_intrinsic_matrixArray;
    EXPECT_EQ(AvmSetCmd(25, 0), 1);
    EXPECT_EQ(std::vector<int32_t>(pViewParam->CalibBlock, pViewParam->CalibBlock + 10), block);
    EXPECT_EQ(root.read("/data/files//common/params.bin"), params);
    EXPECT_GT(root.read("/data/files//common/data2d.bin").size(), 3u);
    EXPECT_EQ(pViewParam->vboUpdatePending, 1);
    // Unchanged fresh entries show that the reload read the stored cameras and did not calibrate
    // anew.
    EXPECT_EQ(m_intrinsic_matrixArray, fresh);
}

TEST_F(AvmDrivers, reload_without_a_file_calibrates_from_the_built_in_points) {
    AvmTestRoot root;
    // Length 600 and width 200 differ from the built-in 523 and 190, so the expected block cannot
    // be a leftover of this car.
    avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 600, 200, 160, 440);
    start(root, car);
    // All three copies have to go, or a remaining one could be loaded instead.
    for (const char* place : {"/sdcard/avm/params.bin", "/sdcard/.avm/params.bin", "/data/files//common/params.bin"}) {
        unlink(root.path(place).c_str());
    }
    pViewParam->CalibBlock[9] = 77;
    AvmDebugExt();
    // The built-in length stays 523 here and is not shortened to 468 as after AvmDebug, and the 77
    // in word 9 shows that the word is kept.
    EXPECT_EQ(std::vector<int32_t>(pViewParam->CalibBlock, pViewParam->CalibBlock + 10),
              (std::vector<int32_t>{523, 190, 57, 85, 0, 160, 440, 0, 0, 77}));
    EXPECT_EQ(storedBlock(root), (std::vector<int32_t>{523, 190, 57, 85, 0, 160, 440, 0, 0, 77}));
    EXPECT_EQ(root.read("/data/files//common/params.bin"), root.read("/sdcard/avm/params.bin"));
    EXPECT_EQ(pViewParam->vboUpdatePending, 1);
}

// A files folder where nothing can be written, for any user: its "common"
// is a file. The drivers go on, the device copies take the calibration.
TEST_F(AvmDrivers, an_unwritable_files_folder_leaves_it_as_it_was) {
    AvmTestRoot root;
    avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    start(root, car);
    root.write("/data/ro/common", {'x'});
    strcpy(pViewParam->filesPath, "/data/ro/");
    EXPECT_EQ(AvmDebug(), 1);
    EXPECT_EQ(root.read("/data/ro/common"), std::vector<unsigned char>{'x'});
    // The shortened length in the device copy shows that the failed writes did not stop the run
    // from storing there.
    EXPECT_EQ(storedBlock(root)[0], 468);
    EXPECT_EQ(root.read("/sdcard/.avm/params.bin"), root.read("/sdcard/avm/params.bin"));
    int32_t block[10] = {};
    // Loading succeeds although the files folder holds no copy, and 170 is the shortened width of
    // this run, not the 190 put in.
    EXPECT_EQ(loadParams(block), 1);
    EXPECT_EQ(block[1], 170);
}

}  // namespace
