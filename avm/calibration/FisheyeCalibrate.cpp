/*
 * Fits one fisheye camera to a single view of point pairs with damped Gauss-Newton steps. The
 * entry point turns the points into doubles, seeds the intrinsics from the caller's guess or the
 * picture size, and finds a pose for them. Each pass then builds the normal equations over
 * intrinsics and pose, reduced to what the flags leave free, solves them and moves the intrinsics
 * by a growing share of the solution. The pose itself changes only when it is found anew for the
 * current intrinsics. The caller's outputs are written once, after the loop has settled.
 */
#include "FisheyeCalibrate.h"

#include "CalibrateFisheye.h"

#include <opencv2/calib3d.hpp>

#include <math.h>

#include <algorithm>

namespace {

constexpr double kSmoothing = 0.4;
constexpr double kThreshCond = 1e6;
// An EPS-only criterion has no count: a run that has not settled by then
// never will, and would hold the host's call for good.
constexpr int kMaxSteps = 500;

struct View {
    cv::Mat object;  // N x 1, three-channel double
    cv::Mat image;   // N x 1, two-channel double
};

// Normal equations of one view: intrinsics (fx, fy, cx, cy, skew, k1..k4)
// then the pose, reduced to the estimated intrinsics.
void normalEquations(CCalibrateFisheye& cf, const View& v, const IntrinsicParams& param, const cv::Vec3d& om,
                     const cv::Vec3d& T, cv::Mat& JJ2, cv::Mat& ex3) {
    cv::Mat full = cv::Mat::zeros(15, 15, CV_64FC1), rhs = cv::Mat::zeros(15, 1, CV_64FC1);
    std::vector<cv::Point2d> x;
    cv::Mat jacobians;
    cf.projectPoints(v.object, x, om, T, param, jacobians);
    const cv::Mat exkk = v.image - cv::Mat(x);

    // The Jacobian keeps k1..k4 in columns 4 to 7 and skew in a column of its own, while
    // estimateFlags puts skew at index 4. A takes the flag order, so k1 moves from column 4 to 5;
    // without this the flags would drop the wrong parameters.
    cv::Mat A(jacobians.rows, 9, CV_64FC1);
    jacobians.colRange(0, 4).copyTo(A.colRange(0, 4));
    jacobians.col(kJacSkew).copyTo(A.col(4));
    jacobians.colRange(4, 8).copyTo(A.colRange(5, 9));
    A = A.t();
    cv::Mat B = jacobians.colRange(kJacRotation, kJacRotation + 6).clone();
    B = B.t();

    // Residuals become one column u0, v0, u1, v1 and so on, two rows a point, to line up with the
    // Jacobian's rows.
    const cv::Mat e = exkk.reshape(1, 2 * exkk.rows);
    full(cv::Rect(0, 0, 9, 9)) += A * A.t();
    cv::Mat(B * B.t()).copyTo(full(cv::Rect(9, 9, 6, 6)));
    cv::Mat AB = A * B.t();
    // cv::Rect is x, y, width, height: this is rows 0 to 8 of columns 9 to 14, and its transpose
    // below keeps the matrix symmetric.
    AB.copyTo(full(cv::Rect(9, 0, 6, 9)));
    cv::Mat(AB.t()).copyTo(full(cv::Rect(0, 9, 9, 6)));
    rhs.rowRange(0, 9) += A * e;
    cv::Mat(B * e).copyTo(rhs.rowRange(9, 15));

    // Held intrinsics lose their row and column, while the six pose entries stay in. Flag word 251
    // leaves fx, fy, cx and cy free, which gives a 10 x 10 system.
    std::vector<int> keep(param.estimateFlags);
    keep.insert(keep.end(), 6, 1);
    std::vector<int> index;
    for (int i = 0; i < 15; i++) {
        if (keep[i]) {
            index.push_back(i);
        }
    }
    const int n = (int)index.size();
    JJ2.create(n, n, CV_64FC1);
    ex3.create(n, 1, CV_64FC1);
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            JJ2.at<double>(r, c) = full.at<double>(index[r], index[c]);
        }
        ex3.at<double>(r) = rhs.at<double>(index[r]);
    }
}

// Starts from the points each time and overwrites om and T, so the pose passed in has no influence
// on the result.
void viewPose(CCalibrateFisheye& cf, const View& v, const IntrinsicParams& param, cv::Vec3d& om, cv::Vec3d& T) {
    cv::Mat omckk, Tckk, J;
    cf.InitExtrinsics(v.image, v.object, param, omckk, Tckk);
    cf.ComputeExtrinsicRefine(v.image.reshape(2, 1), v.object.reshape(3, 1), omckk, Tckk, J, 20, param, kThreshCond);
    om = cv::Vec3d(omckk.ptr<double>());
    T = cv::Vec3d(Tckk.ptr<double>());
}

// The type must match exactly. With EPS alone maxCount is ignored, and a NaN change compares
// false, so it does not count as settled.
bool stop(const cv::TermCriteria& criteria, int iter, double change) {
    return (criteria.type == cv::TermCriteria::COUNT && iter >= criteria.maxCount) ||
           (criteria.type == cv::TermCriteria::EPS && change <= criteria.epsilon) ||
           (criteria.type == cv::TermCriteria::COUNT + cv::TermCriteria::EPS &&
            (change <= criteria.epsilon || iter >= criteria.maxCount));
}

}  // namespace

double AvmFisheyeCalibrate(const std::vector<cv::Point3f>& objectPoints, const std::vector<cv::Point2f>& imagePoints,
                           cv::Size imageSize, cv::Matx33d& K, cv::Vec4d& D, cv::Vec3d& rvec, cv::Vec3d& tvec,
                           int flags, cv::TermCriteria criteria) {
    CV_Assert(!objectPoints.empty() && objectPoints.size() == imagePoints.size());
    CCalibrateFisheye cf;
    View v;
    cv::Mat(objectPoints).convertTo(v.object, CV_64FC3);
    cv::Mat(imagePoints).convertTo(v.image, CV_64FC2);
    v.object = v.object.reshape(3, (int)objectPoints.size());
    v.image = v.image.reshape(2, (int)imagePoints.size());

    IntrinsicParams finalParam;
    // Same order as the rows of A in normalEquations; the two must change together.
    finalParam.estimateFlags = {
        flags & kFisheyeHoldFx ? 0 : 1,
        flags & kFisheyeHoldFy ? 0 : 1,
        flags & kFisheyeHoldCx ? 0 : 1,
        flags & kFisheyeHoldCy ? 0 : 1,
        flags & cv::fisheye::CALIB_FIX_SKEW ? 0 : 1,
        flags & cv::fisheye::CALIB_FIX_K1 ? 0 : 1,
        flags & cv::fisheye::CALIB_FIX_K2 ? 0 : 1,
        flags & cv::fisheye::CALIB_FIX_K3 ? 0 : 1,
        flags & cv::fisheye::CALIB_FIX_K4 ? 0 : 1,
    };
    const bool recomputeExtrinsic = (flags & cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC) != 0;
    if (flags & cv::fisheye::CALIB_USE_INTRINSIC_GUESS) {
        // held coefficients start at 0, as in the fisheye module
        finalParam.Init(cv::Vec2d(K(0, 0), K(1, 1)), cv::Vec2d(K(0, 2), K(1, 2)),
                        cv::Vec4d(flags & cv::fisheye::CALIB_FIX_K1 ? 0 : D[0],
                                  flags & cv::fisheye::CALIB_FIX_K2 ? 0 : D[1],
                                  flags & cv::fisheye::CALIB_FIX_K3 ? 0 : D[2],
                                  flags & cv::fisheye::CALIB_FIX_K4 ? 0 : D[3]),
                        K(0, 1) / K(0, 0));
    } else {
        // An equidistant lens that sees 180 degrees across the longer side has f = side / pi: 1280
        // pixels give about 407.4, with the centre at (639.5, 359.5) for 1280 x 720.
        const double f = std::max(imageSize.width, imageSize.height) / CV_PI;
        finalParam.Init(cv::Vec2d(f, f), cv::Vec2d(imageSize.width / 2.0 - 0.5, imageSize.height / 2.0 - 0.5));
    }

    cv::Vec3d om, T;
    viewPose(cf, v, finalParam, om, T);

    // Any value above the caller's epsilon will do; it keeps the first test from ending the run
    // before a step is made.
    double change = 1;
    for (int iter = 0;; ++iter) {
        if (stop(criteria, iter, change)) {
            break;
        }
        if (iter >= kMaxSteps || !(change == change)) {
            // Leaves before the outputs are written, so K, D, rvec and tvec keep the caller's
            // values.
            return NAN;
        }
        // The share of the step taken is 0.4, then 0.64, then 0.784, nearing 1, which damps the
        // early steps from a rough start.
        const double smoothing = 1 - pow(1 - kSmoothing, iter + 1.0);
        cv::Mat JJ2, ex3, G;
        normalEquations(cf, v, finalParam, om, T, JJ2, ex3);
        cv::solve(JJ2, ex3, G);
        IntrinsicParams currentParam = finalParam + smoothing * G;
        currentParam.focalLength[1] = std::min(currentParam.focalLength[0], currentParam.focalLength[1]);
        const cv::Vec4d now(currentParam.focalLength[0], currentParam.focalLength[1], currentParam.principalPoint[0],
                            currentParam.principalPoint[1]);
        const cv::Vec4d before(finalParam.focalLength[0], finalParam.focalLength[1], finalParam.principalPoint[0],
                               finalParam.principalPoint[1]);
        // Only fx, fy, cx and cy decide whether the run has settled; skew and distortion are not
        // looked at.
        change = cv::norm(now - before) / cv::norm(now);
        finalParam = currentParam;
        if (recomputeExtrinsic) {
            viewPose(cf, v, finalParam, om, T);
        }
    }

    std::vector<cv::Point2d> x;
    cf.projectPoints(v.object, x, om, T, finalParam);
    double rms = 0;
    for (size_t i = 0; i < x.size(); i++) {
        const cv::Vec2d e = v.image.at<cv::Vec2d>((int)i) - cv::Vec2d(x[i].x, x[i].y);
        rms += e[0] * e[0] + e[1] * e[1];
    }
    // The mean is over points, not coordinates: one point off by (3, 4) gives 5.
    rms = sqrt(rms / (double)x.size());

    const cv::Vec2d& f = finalParam.focalLength;
    const cv::Vec2d& c = finalParam.principalPoint;
    K = cv::Matx33d(f[0], f[0] * finalParam.skew, c[0], 0, f[1], c[1], 0, 0, 1);
    D = finalParam.distortion;
    rvec = om;
    tvec = T;
    return rms;
}
