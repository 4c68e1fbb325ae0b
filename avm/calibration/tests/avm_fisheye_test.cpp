// The fisheye class against OpenCV's fisheye module and finite differences,
// and the one-view calibration against cv::fisheye::calibrate.
#include "CalibrateFisheye.h"
#include "FisheyeCalibrate.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <math.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// A plane target 3 x 4, tilted before a fisheye camera.
std::vector<cv::Point3d> target() {
    // Twelve points in the plane z = 0, with x running from -0.7 to 0.8 and y from -0.4 to 0.4.
    // The order is fixed, so projected pixels pair with these points by index.
    std::vector<cv::Point3d> p;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 3; j++) {
            p.emplace_back(i * 0.5 - 0.7, j * 0.4 - 0.4, 0.0);
        }
    }
    return p;
}

// fy (358.9) is below fx (372.4) here, which the calibration tests depend on when they compare
// results where fy must not exceed fx.
const cv::Matx33d kK(372.4, 0, 641.3, 0, 358.9, 357.8, 0, 0, 1);
const cv::Vec4d kD(0.07, -0.03, 0.004, -0.001);
// With a depth of 1.4 and these small angles the whole target stays in front of the camera.
const cv::Vec3d kRvec(0.25, -0.15, 0.1), kTvec(0.1, -0.05, 1.4);

// The floor of 1e-12 keeps two zeros from dividing by zero: they give 0 and compare as equal, as
// the fixed zero entries of a camera matrix need.
double relative(double a, double b) {
    return fabs(a - b) / std::max(1e-12, std::max(fabs(a), fabs(b)));
}

TEST(FisheyeClass, projection_and_jacobian_equal_opencv_and_finite_differences) {
    CCalibrateFisheye cf;
    const std::vector<cv::Point3d> X = target();
    const double skew = 0.002;
    std::vector<cv::Point2d> ours, theirs;
    cv::Mat J, Jcv;
    cf.projectPoints_fishEye(X, ours, kRvec, kTvec, kK, kD, skew, J);
    cv::fisheye::projectPoints(X, theirs, kRvec, kTvec, kK, kD, skew, Jcv);
    // cv::Size is width by height: 15 parameter columns, and 24 rows because each of the 12 points
    // gives an x row and a y row.
    ASSERT_EQ(J.size(), cv::Size(15, 24));
    for (size_t i = 0; i < X.size(); i++) {
        EXPECT_NEAR(ours[i].x, theirs[i].x, 1e-9);
        EXPECT_NEAR(ours[i].y, theirs[i].y, 1e-9);
    }
    // The bound scales with the largest entry of OpenCV's Jacobian, as the columns differ widely
    // in magnitude.
    EXPECT_LT(cv::norm(J - Jcv, cv::NORM_INF), 1e-7 * cv::norm(Jcv, cv::NORM_INF));

    // every column by a central difference of its own parameter
    auto project = [&](const double* q) {
        // The index order in q must equal the column order of J: fx, fy, cx, cy, four distortion
        // terms, rotation, translation, skew. Skew comes last and is passed on its own, not
        // through K.
        const cv::Matx33d K(q[0], 0, q[2], 0, q[1], q[3], 0, 0, 1);
        std::vector<cv::Point2d> out;
        cf.projectPoints_fishEye(X, out, cv::Vec3d(q[8], q[9], q[10]), cv::Vec3d(q[11], q[12], q[13]), K,
                                 cv::Vec4d(q[4], q[5], q[6], q[7]), q[14]);
        return out;
    };
    const double base[15] = {kK(0, 0), kK(1, 1), kK(0, 2), kK(1, 2), kD[0], kD[1], kD[2], kD[3],
                             kRvec[0], kRvec[1], kRvec[2], kTvec[0], kTvec[1], kTvec[2], skew};
    for (int col = 0; col < 15; col++) {
        SCOPED_TRACE(col);
        double up[15], down[15];
        std::copy(base, base + 15, up);
        std::copy(base, base + 15, down);
        // The step grows with large parameters and never drops below 1e-6. For fx = 372.4 it is
        // about 3.7e-4, while for the skew of 0.002 it is 1e-6.
        const double step = 1e-6 * std::max(1.0, fabs(base[col]));
        up[col] += step;
        down[col] -= step;
        const std::vector<cv::Point2d> a = project(up), b = project(down);
        for (size_t i = 0; i < X.size(); i++) {
            // Point i owns rows 2i (x) and 2i + 1 (y). The tolerance is absolute for small
            // derivatives and relative for large ones, since it scales with 1 + |J|.
            EXPECT_NEAR(J.at<double>(2 * i, col), (a[i].x - b[i].x) / (2 * step), 1e-4 * (1 + fabs(J.at<double>(2 * i, col))));
            EXPECT_NEAR(J.at<double>(2 * i + 1, col), (a[i].y - b[i].y) / (2 * step),
                        1e-4 * (1 + fabs(J.at<double>(2 * i + 1, col))));
        }
    }
}

// On the optical axis the radius is zero, so a projection that divides by it would yield NaN. The
// exact comparisons show that this case gives the principal point itself.
TEST(FisheyeClass, point_on_the_axis_lands_on_the_principal_point_and_k01_is_ignored) {
    CCalibrateFisheye cf;
    std::vector<cv::Point3d> X{{0, 0, 1}};
    std::vector<cv::Point2d> p, q;
    cv::Mat J;
    cv::Matx33d K = kK;
    cf.projectPoints_fishEye(X, p, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, kD, 0, J);
    EXPECT_DOUBLE_EQ(p[0].x, K(0, 2));
    EXPECT_DOUBLE_EQ(p[0].y, K(1, 2));
    // Columns 4 to 7 are the distortion terms. They have no effect at zero angle, so their
    // derivatives must be exactly zero.
    for (int c = 4; c < 8; c++) {
        EXPECT_EQ(J.at<double>(0, c), 0);
        EXPECT_EQ(J.at<double>(1, c), 0);
    }
    // Moving cx or cy by one pixel moves the projected point by one pixel.
    EXPECT_EQ(J.at<double>(0, 2), 1);
    EXPECT_EQ(J.at<double>(1, 3), 1);
    // Only the skew argument may shear the image. A value of 50 at K(0, 1) would shift the points
    // by many pixels if it were read, so exact equality shows that it is not.
    K(0, 1) = 50;
    std::vector<cv::Point3d> Y = target();
    cf.projectPoints_fishEye(Y, p, kRvec, kTvec, kK, kD, 0);
    cf.projectPoints_fishEye(Y, q, kRvec, kTvec, K, kD, 0);
    EXPECT_EQ(p, q);
}

TEST(FisheyeClass, undistortion_matches_opencv_and_normalising_inverts_the_projection) {
    CCalibrateFisheye cf;
    std::vector<cv::Point2d> pixels, ours, theirs;
    cv::fisheye::projectPoints(target(), pixels, kRvec, kTvec, kK, kD);
    const cv::Matx33d P(300, 0, 600, 0, 300, 350, 0, 0, 1);
    // The rotation is given as a three-element rotation vector, not as a 3 x 3 matrix.
    const cv::Vec3d R(0.01, -0.02, 0.03);
    cf.undistortPoints(pixels, ours, kK, kD, R, P);
    cv::fisheye::undistortPoints(pixels, theirs, kK, kD, R, P);
    for (size_t i = 0; i < pixels.size(); i++) {
        EXPECT_NEAR(ours[i].x, theirs[i].x, 1e-6);
        EXPECT_NEAR(ours[i].y, theirs[i].y, 1e-6);
    }
    // the principal point, and a lens without distortion
    std::vector<cv::Point2d> centre{{kK(0, 2), kK(1, 2)}}, out;
    // Without R and P the output is in normalised coordinates, not pixels, so the principal point
    // maps to the origin.
    cf.undistortPoints(centre, out, kK, kD);
    EXPECT_EQ(out[0], cv::Point2d(0, 0));
    std::vector<cv::Point2d> one{{kK(0, 2) + 200, kK(1, 2)}};
    cf.undistortPoints(one, out, kK, cv::Vec4d(0, 0, 0, 0));
    // With zero distortion the scaled pixel offset is the ray's angle, so the normalised
    // coordinate is its tangent: 200 / 372.4 is about 0.537, and the tangent is about 0.595.
    const double pw = 200 / kK(0, 0);
    EXPECT_NEAR(out[0].x, tan(pw), 1e-12);

    // The pixels were made without skew, yet a skew of 0.001 is fine here: normalising and
    // projecting share the same parameters, so the round trip must still return the input pixels.
    IntrinsicParams param(cv::Vec2d(kK(0, 0), kK(1, 1)), cv::Vec2d(kK(0, 2), kK(1, 2)), kD, 0.001);
    // cv::Mat(pixels) shares the vector's memory. The clone gives the call its own data, so pixels
    // stays intact for the comparison at the end.
    cv::Mat normalized = cf.NormalizePixels(cv::Mat(pixels).clone(), param);
    std::vector<cv::Point3d> rays;
    for (int i = 0; i < normalized.rows; i++) {
        const cv::Vec2d n = normalized.at<cv::Vec2d>(i);
        // A depth of 1 turns the normalised coordinates into camera-space points, which the zero
        // rotation and translation below leave as they are.
        rays.emplace_back(n[0], n[1], 1.0);
    }
    std::vector<cv::Point2d> back;
    cf.projectPoints(rays, back, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), param);
    for (size_t i = 0; i < pixels.size(); i++) {
        EXPECT_NEAR(back[i].x, pixels[i].x, 1e-3);
        EXPECT_NEAR(back[i].y, pixels[i].y, 1e-3);
    }
}

TEST(FisheyeClass, chessboard_corners_leave_a_marked_picture_and_a_list) {
    char dir[] = "/tmp/avm_board_XXXXXX";
    // The picture and the list are written under relative names, so the test works in its own
    // temporary directory and returns to the old one before deleting it.
    ASSERT_NE(mkdtemp(dir), nullptr);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // 7 x 5 squares of 40 pixels: 6 x 4 inner corners
    cv::Mat board(400, 480, CV_8UC1, cv::Scalar(255));
    // The dark squares start at (100, 100) and the board ends at (380, 300), which leaves a white
    // margin around it for the detector.
    for (int j = 0; j < 5; j++) {
        for (int i = 0; i < 7; i++) {
            if ((i + j) % 2 == 0) {
                cv::rectangle(board, cv::Rect(100 + 40 * i, 100 + 40 * j, 40, 40), cv::Scalar(0), cv::FILLED);
            }
        }
    }
    CCalibrateFisheye cf;
    std::vector<cv::Point2f> corners{{1, 2}};
    testing::internal::CaptureStdout();
    // A uniform grey picture holds no board. The call must return false, keep the caller's corner
    // list as it was and write no list file.
    EXPECT_FALSE(cf.getChessboardCorners(cv::Mat(400, 480, CV_8UC1, cv::Scalar(128)), 2, cv::Size(6, 4), corners));
    const std::string missing = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix. The message is compared as raw bytes, so the
    // encoding of these strings must not change.
    EXPECT_EQ(missing.rfind("img2\xcc\xe1", 0), 0u) << missing;
    EXPECT_EQ(corners.size(), 1u);
    EXPECT_FALSE(std::ifstream("2_corner.txt").good());

    testing::internal::CaptureStdout();
    EXPECT_TRUE(cf.getChessboardCorners(board, 3, cv::Size(6, 4), corners));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "img3 \xbd\xc7\xb5\xe3\xcc\xe1\xc8\xa1\xcd\xea\xb1\xcf\n");
    ASSERT_EQ(corners.size(), 24u);
    // The detector may list the corners from either end, so the smaller x of the first and last
    // corner is taken. The leftmost inner corner lies one square in: 100 + 40 = 140.
    EXPECT_NEAR(std::min(corners.front().x, corners.back().x), 140, 0.5);
    std::ifstream list("3_corner.txt");
    std::string line;
    int lines = 0;
    while (std::getline(list, line)) {
        EXPECT_NE(line.find("    "), std::string::npos) << line;
        lines++;
    }
    EXPECT_EQ(lines, 24);
    // Only the size is compared, because the drawn marks and the JPEG compression change the pixel
    // values.
    const cv::Mat marked = cv::imread("3_corner.jpg", cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(marked.size(), board.size());
    EXPECT_EQ(chdir(here), 0);
    std::filesystem::remove_all(dir);
}

TEST(FisheyeClass, vector_update_takes_the_skew_before_cy_and_assignment_after) {
    IntrinsicParams fresh(cv::Vec2d(400, 390), cv::Vec2d(640, 360), cv::Vec4d(0.1, 0.2, 0.3, 0.4), 0.5);
    const cv::Mat a = (cv::Mat_<double>(5, 1) << 1, 2, 3, 4, 5);
    // With the flags as constructed no parameter is estimated: the sum leaves focal lengths and
    // distortion alone, while assignment from the vector sets the unestimated values to zero.
    IntrinsicParams sum = fresh + a;
    EXPECT_EQ(sum.focalLength, fresh.focalLength);
    EXPECT_EQ(sum.distortion, fresh.distortion);
    IntrinsicParams assigned = fresh;
    assigned = a;
    EXPECT_EQ(assigned.focalLength, cv::Vec2d(0, 0));
    EXPECT_EQ(assigned.skew, 0);

    // The five set flags match the five vector elements. The sum adds 4 to the skew (0.5 + 4 =
    // 4.5) and 5 to cy (360 + 5 = 365), whereas assignment below puts 4 in cy and 5 in the skew.
    fresh.estimateFlags = {1, 1, 1, 1, 1, 0, 0, 0, 0};
    sum = fresh + a;
    EXPECT_EQ(sum.focalLength, cv::Vec2d(401, 392));
    EXPECT_EQ(sum.principalPoint, cv::Vec2d(643, 365));
    EXPECT_EQ(sum.skew, 4.5);
    EXPECT_EQ(sum.estimateFlags, fresh.estimateFlags);
    // Copying fresh first brings its flags along, and these decide which elements the vector
    // assignment takes.
    assigned = fresh;
    assigned = a;
    EXPECT_EQ(assigned.principalPoint, cv::Vec2d(3, 4));
    EXPECT_EQ(assigned.skew, 5);
    // nothing ties the two focal lengths together here
    const cv::Mat up = (cv::Mat_<double>(5, 1) << 0, 30, 0, 0, 0);
    // The update gives fy = 390 + 30 = 420 against fx = 400, and the sum keeps it.
    EXPECT_GT((fresh + up).focalLength[1], (fresh + up).focalLength[0]);
    // The update vector must hold doubles; a float matrix of the same shape is refused.
    EXPECT_THROW(fresh + cv::Mat(5, 1, CV_32FC1, cv::Scalar(1)), cv::Exception);
}

TEST(FisheyePose, homography_needs_five_points_and_maps_the_plane) {
    CCalibrateFisheye cf;
    const cv::Matx33d H(1.2, 0.1, 0.3, -0.05, 0.9, 0.2, 0.01, 0.02, 1);
    for (int n : {4, 6}) {
        SCOPED_TRACE(n);
        cv::Mat M(2, n, CV_64F), m(2, n, CV_64F);
        for (int i = 0; i < n; i++) {
            // The terms in i and i * i push the points off a regular grid, so that they do not
            // line up in rows.
            const cv::Vec3d q(i % 3 - 1.0 + 0.1 * i, i / 3 - 0.5 + 0.05 * i * i, 1);
            const cv::Vec3d r = H * q;
            M.at<double>(0, i) = q[0];
            M.at<double>(1, i) = q[1];
            m.at<double>(0, i) = r[0] / r[2];
            m.at<double>(1, i) = r[1] / r[2];
        }
        if (n <= 4) {
            // Four points are refused with an exception, although four in general position would
            // fix a homography.
            EXPECT_THROW(cf.ComputeHomography(m, M), cv::Exception);
            continue;
        }
        const cv::Mat got = cf.ComputeHomography(m, M);
        // A homography is defined only up to scale. The result is scaled to a last element of 1,
        // as H is, so the two can be compared entry by entry.
        EXPECT_NEAR(got.at<double>(2, 2), 1, 1e-12);
        EXPECT_LT(cv::norm(got - cv::Mat(H), cv::NORM_INF), 1e-9);
    }
}

TEST(FisheyePose, first_pose_and_refinement_agree_with_solvePnP) {
    CCalibrateFisheye cf;
    IntrinsicParams param(cv::Vec2d(kK(0, 0), kK(1, 1)), cv::Vec2d(kK(0, 2), kK(1, 2)), kD, 0);
    std::vector<cv::Point2d> pixels;
    cv::fisheye::projectPoints(target(), pixels, kRvec, kTvec, kK, kD);
    const cv::Mat image = cv::Mat(pixels).clone(), object = cv::Mat(target()).clone();

    cv::Mat om, T;
    cf.InitExtrinsics(image, object, param, om, T);
    // the pose solver on the undistorted rays as the oracle
    std::vector<cv::Point2d> rays;
    cv::fisheye::undistortPoints(pixels, rays, kK, kD);
    cv::Vec3d rPnP, tPnP;
    // The rays are already normalised, hence the identity camera matrix and no distortion.
    ASSERT_TRUE(cv::solvePnP(target(), rays, cv::Matx33d::eye(), cv::noArray(), rPnP, tPnP));
    EXPECT_LT(cv::norm(cv::Vec3d(om.ptr<double>()) - rPnP), 1e-5);
    EXPECT_LT(cv::norm(cv::Vec3d(T.ptr<double>()) - tPnP), 1e-5);

    // noise-free points from the exact pose settle in one step
    cv::Mat r0(kRvec, true), t0(kTvec, true), J;
    // r0 and t0 own copies of the constants, so refining the pose cannot alter values that other
    // tests share.
    cf.ComputeExtrinsicRefine(image.reshape(2, 1), object.reshape(3, 1), r0, t0, J, 20, param, 1e6);
    EXPECT_LT(cv::norm(cv::Vec3d(r0.ptr<double>()) - kRvec), 1e-9);
    EXPECT_EQ(J.size(), cv::Size(6, 24));
    // no iterations: pose and block untouched
    cv::Mat r1(cv::Vec3d(0.2, -0.1, 0.1), true), t1(kTvec, true), J0;
    cf.ComputeExtrinsicRefine(image.reshape(2, 1), object.reshape(3, 1), r1, t1, J0, 0, param, 1e6);
    EXPECT_EQ(cv::Vec3d(r1.ptr<double>()), cv::Vec3d(0.2, -0.1, 0.1));
    EXPECT_TRUE(J0.empty());
    // a threshold below every condition ratio leaves the start pose
    cf.ComputeExtrinsicRefine(image.reshape(2, 1), object.reshape(3, 1), r1, t1, J0, 20, param, 1.0);
    EXPECT_EQ(cv::Vec3d(r1.ptr<double>()), cv::Vec3d(0.2, -0.1, 0.1));
    // The Jacobian is still filled when the condition threshold stops the pose update, unlike the
    // run with zero iterations. Its six columns are rotation and translation only.
    EXPECT_EQ(J0.size(), cv::Size(6, 24));

    // the drivers on two views
    std::vector<cv::Mat> objects{object, object}, images{image, image};
    std::vector<cv::Vec3d> omc, Tc;
    EXPECT_TRUE(cf.OnCalibrateExtrinsics(objects, images, param, 1, 1e6, omc, Tc));
    ASSERT_EQ(omc.size(), 2u);
    EXPECT_LT(cv::norm(omc[1] - kRvec), 1e-9);
    EXPECT_LT(cv::norm(Tc[1] - kTvec), 1e-9);
    // Optimising starts from the poses passed in, so the first view is moved by 0.01 and must come
    // back to the true rotation.
    omc[0] = kRvec + cv::Vec3d(0.01, 0, 0);
    EXPECT_TRUE(cf.OnOptimizeExtrinsics(objects, images, param, 0, 1e6, omc, Tc));
    EXPECT_LT(cv::norm(omc[0] - kRvec), 1e-9);
    // the check names the driver and this file
    try {
        // The same call succeeded with a threshold of 1e6. A condition number is at least 1, so
        // the limit of 1.0 makes the check throw.
        cf.OnCalibrateExtrinsics(objects, images, param, 1, 1.0, omc, Tc);
        ADD_FAILURE() << "a condition ratio above the threshold passed the check";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.func, "OnCalibrateExtrinsics");
        EXPECT_NE(e.file.find("CalibrateFisheye"), std::string::npos);
    }
}

// The calibration of one view against the fisheye module's, flag word by
// flag word, where fy stays below fx throughout.
TEST(FisheyeCalibration, equals_opencv_where_the_clamp_does_not_bind) {
    std::vector<cv::Point3f> object;
    for (const cv::Point3d& p : target()) {
        object.emplace_back((float)p.x, (float)p.y, 0.0f);
    }
    std::vector<cv::Point2f> image;
    cv::fisheye::projectPoints(object, image, kRvec, kTvec, kK, cv::Vec4d(0.07, -0.03, 0, 0));
    for (size_t i = 0; i < image.size(); i++) {
        // Repeatable offsets of up to 0.3 pixels keep the residual well above zero. With exact
        // points both errors would be near zero and their relative difference would mean nothing.
        image[i] += cv::Point2f(0.3f * (float)sin(i * 1.7), 0.3f * (float)cos(i * 2.3));
    }
    for (int flags : {251, 6347, 1787, 202}) {
        SCOPED_TRACE(flags);
        // Both calibrations update their arguments in place, so each gets its own copy of the same
        // start values.
        cv::Matx33d K(366.831, 0, 639.5, 0, 353.669, 359.5, 0, 0, 1), Kcv = K;
        cv::Vec4d D(0.0720695, -0.0314184, 0, 0), Dcv = D;
        cv::Vec3d r, t;
        std::vector<cv::Vec3d> rcv, tcv;
        // The type names EPS alone, so the accuracy of 1e-6 is the requested stop and not the
        // count of 50.
        const cv::TermCriteria criteria(cv::TermCriteria::EPS, 50, 1e-6);
        const double rms = AvmFisheyeCalibrate(object, image, cv::Size(1280, 720), K, D, r, t, flags, criteria);
        const double rmsCv = cv::fisheye::calibrate(std::vector<std::vector<cv::Point3f>>{object},
                                                    std::vector<std::vector<cv::Point2f>>{image}, cv::Size(1280, 720),
                                                    Kcv, Dcv, rcv, tcv, flags, criteria);
        EXPECT_LT(relative(rms, rmsCv), 1e-6) << rms << " " << rmsCv;
        for (int i = 0; i < 9; i++) {
            EXPECT_LT(relative(K.val[i], Kcv.val[i]), 1e-6) << i;
        }
        for (int i = 0; i < 4; i++) {
            // Distortion terms can be zero or tiny, so the bound has an absolute part, unlike the
            // purely relative test on K.
            EXPECT_LT(fabs(D[i] - Dcv[i]), 1e-6 * (1 + fabs(Dcv[i]))) << i;
        }
        // This confirms the premise of the comparison: fy ends below fx, so the limit on fy has
        // not shaped the result.
        EXPECT_LT(K(1, 1), K(0, 0));
        EXPECT_LT(cv::norm(r - rcv[0]), 1e-6);
    }
}

TEST(FisheyeCalibration, keeps_fy_at_most_fx_where_opencv_ends_above) {
    // The true camera has fy = 372 above fx = 350, while the start values below have fy under fx,
    // so the fit is pulled across the limit.
    const cv::Matx33d tall(350, 0, 641, 0, 372, 358, 0, 0, 1);
    std::vector<cv::Point3f> object;
    for (const cv::Point3d& p : target()) {
        object.emplace_back((float)p.x, (float)p.y, 0.0f);
    }
    std::vector<cv::Point2f> image;
    cv::fisheye::projectPoints(object, image, kRvec, kTvec, tall, cv::Vec4d(0, 0, 0, 0));
    cv::Matx33d K(360, 0, 639.5, 0, 355, 359.5, 0, 0, 1), Kcv = K;
    cv::Vec4d D(0, 0, 0, 0), Dcv = D;
    cv::Vec3d r, t;
    std::vector<cv::Vec3d> rcv, tcv;
    const cv::TermCriteria criteria(cv::TermCriteria::EPS, 50, 1e-6);
    AvmFisheyeCalibrate(object, image, cv::Size(1280, 720), K, D, r, t, 251, criteria);
    cv::fisheye::calibrate(std::vector<std::vector<cv::Point3f>>{object}, std::vector<std::vector<cv::Point2f>>{image},
                           cv::Size(1280, 720), Kcv, Dcv, rcv, tcv, 251, criteria);
    // OpenCV's result must really end with fy above fx; otherwise the next check would pass
    // without the limit having done anything.
    EXPECT_GT(Kcv(1, 1), Kcv(0, 0));
    EXPECT_LE(K(1, 1), K(0, 0));
}

TEST(FisheyeCalibration, garbage_points_end_without_a_result) {
    // Eight identical object points fix no pose, and the NaN in each image point spreads through
    // the arithmetic.
    std::vector<cv::Point3f> object(8, cv::Point3f(1, 1, 0));
    std::vector<cv::Point2f> image(8, cv::Point2f(NAN, 3));
    cv::Matx33d K(366, 0, 639.5, 0, 353, 359.5, 0, 0, 1);
    cv::Vec4d D(0, 0, 0, 0);
    cv::Vec3d r, t;
    double rms = 0;
    try {
        rms = AvmFisheyeCalibrate(object, image, cv::Size(1280, 720), K, D, r, t, 251,
                                  cv::TermCriteria(cv::TermCriteria::EPS, 50, 1e-6));
    } catch (const cv::Exception&) {
        // Both an exception and a NaN error count as having no result. Since rms starts at 0, a
        // finite value returned by the call would fail the test.
        rms = NAN;
    }
    EXPECT_TRUE(isnan(rms));
}

}  // namespace
