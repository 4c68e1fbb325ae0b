/*
 * Models a fisheye camera in double precision and finds the pose of flat point sets seen by it.
 * Projection sends points through pose, angle polynomial, skew and focal scale, and can also give
 * the derivatives by every parameter; undistortion runs the same chain backwards. For each view
 * the pose path normalises the pixels, fits a plane homography, splits it into rotation and
 * translation, and refines that pose by least squares on the projection's Jacobian. The two public
 * entry points at the end share one loop and differ in where a view's starting pose comes from.
 * Nothing is kept between calls except what the caller passes in, and bad input surfaces as OpenCV
 * exceptions.
 */
#include "CalibrateFisheye.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <math.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// One point's two Jacobian rows, in column order.
struct JacobianRow {
    // The fields must stay in the order of FisheyeJacobianColumn, because projectPoints_fishEye
    // writes matrix rows through this struct while ComputeExtrinsicRefine reads them by column: df
    // 0-1, dc 2-3, dk 4-7, dom 8-10, dT 11-13, dalpha 14.
    cv::Vec2d df;
    cv::Vec2d dc;
    cv::Vec4d dk;
    cv::Vec3d dom;
    cv::Vec3d dT;
    double dalpha;
};
// Any padding or added field would shift each following row, since the struct is laid directly
// over the matrix data.
static_assert(sizeof(JacobianRow) == kJacColumns * sizeof(double), "Jacobian row of 15 doubles");

// Accepts a row, a column or a single three-channel element of either float depth, because reshape
// flattens it to one row first. A matrix of several rows must be continuous for that reshape.
cv::Vec3d readVec3(const cv::Mat& m) {
    cv::Mat d;
    m.reshape(1, 1).convertTo(d, CV_64F);
    return cv::Vec3d(d.at<double>(0), d.at<double>(1), d.at<double>(2));
}

cv::Vec4d readVec4(const cv::Mat& m) {
    cv::Mat d;
    m.reshape(1, 1).convertTo(d, CV_64F);
    return cv::Vec4d(d.at<double>(0), d.at<double>(1), d.at<double>(2), d.at<double>(3));
}

// Writes a pose into entry i of a 1 x V three-channel list.
void storeEntry(cv::Mat list, int i, const cv::Mat& value) {
    // The Mat header is passed by value but shares the caller's data, so the copy below lands in
    // the caller's list. A V x 1 list is viewed as 1 x V so that col(i) picks out one view in both
    // layouts.
    if (list.rows != 1) {
        list = list.reshape(3, 1);
    }
    // Turns the three doubles of a 3 x 1 pose into one three-channel element, the shape of a list
    // entry.
    cv::Mat v = value.reshape(3, 1);
    v.copyTo(list.col(i));
}

}  // namespace

// All nine flags start at 0, so operator+ changes nothing and operator= clears every parameter
// until the caller sets some flags.
IntrinsicParams::IntrinsicParams()
    : focalLength(0, 0), principalPoint(0, 0), distortion(0, 0, 0, 0), skew(0), estimateFlags(9, 0) {}

IntrinsicParams::IntrinsicParams(cv::Vec2d f, cv::Vec2d c, cv::Vec4d k, double alpha)
    : focalLength(f), principalPoint(c), distortion(k), skew(alpha), estimateFlags(9, 0) {}

// Leaves estimateFlags as they are, so a set can be given new start values without choosing its
// free parameters again.
void IntrinsicParams::Init(const cv::Vec2d& f, const cv::Vec2d& c, const cv::Vec4d& k, const double& alpha) {
    principalPoint = c;
    focalLength = f;
    distortion = k;
    skew = alpha;
}

// The step vector is compact: j advances only on flagged parameters. With fx, fy and k1 flagged, a
// holds three doubles, and ptr[2] goes to k1. Only the type is checked, so a needs at least as
// many doubles as there are nonzero flags. The object itself stays unchanged; the sum is returned.
IntrinsicParams IntrinsicParams::operator+(const cv::Mat& a) {
    CV_Assert(a.type() == CV_64FC1);
    // The reads below walk one flat array, which holds for a column cut out of a larger matrix
    // only after cloning.
    cv::Mat flat = a.isContinuous() ? a : a.clone();
    const double* ptr = flat.ptr<double>();
    const std::vector<int>& e = estimateFlags;
    IntrinsicParams t;
    int j = 0;
    t.focalLength[0] = focalLength[0] + (e[0] ? ptr[j++] : 0);
    t.focalLength[1] = focalLength[1] + (e[1] ? ptr[j++] : 0);
    t.principalPoint[0] = principalPoint[0] + (e[2] ? ptr[j++] : 0);
    // The skew step is consumed before the cy step, unlike in operator=. With both flagged, one
    // vector can't serve both operators; swapping these two lines would exchange the two steps.
    t.skew = skew + (e[4] ? ptr[j++] : 0);
    t.principalPoint[1] = principalPoint[1] + (e[3] ? ptr[j++] : 0);
    for (int k = 0; k < 4; k++) {
        t.distortion[k] = distortion[k] + (e[5 + k] ? ptr[j++] : 0);
    }
    // Carries the flags along, so that the result can take the next update with the same free
    // parameters.
    t.estimateFlags = estimateFlags;
    return t;
}

// Compact like the vector of operator+, but it sets values instead of adding to them, and it reads
// cy before skew.
IntrinsicParams& IntrinsicParams::operator=(const cv::Mat& a) {
    CV_Assert(a.type() == CV_64FC1);
    cv::Mat flat = a.isContinuous() ? a : a.clone();
    const double* ptr = flat.ptr<double>();
    const std::vector<int>& e = estimateFlags;
    int j = 0;
    focalLength[0] = e[0] ? ptr[j++] : 0;
    focalLength[1] = e[1] ? ptr[j++] : 0;
    principalPoint[0] = e[2] ? ptr[j++] : 0;
    principalPoint[1] = e[3] ? ptr[j++] : 0;
    skew = e[4] ? ptr[j++] : 0;
    for (int k = 0; k < 4; k++) {
        distortion[k] = e[5 + k] ? ptr[j++] : 0;
    }
    return *this;
}

// Takes each point through Y = R * X + T, the pinhole ratio x = Y.xy / Y.z, the angle polynomial,
// skew, and then focal length and centre. Points need a nonzero depth in the camera frame, as the
// ratio divides by it. With a Jacobian wanted, the chain rule follows the same stages in the same
// order. Of _K only fx, fy, cx and cy are read; skew comes from its own argument.
void CCalibrateFisheye::projectPoints_fishEye(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                              cv::InputArray _rvec, cv::InputArray _tvec, cv::InputArray _K,
                                              cv::InputArray _D, double skew, cv::OutputArray jacobian) {
    CV_Assert(objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3);
    CV_Assert(_rvec.total() * _rvec.channels() == 3 && (_rvec.depth() == CV_32F || _rvec.depth() == CV_64F));
    CV_Assert(_tvec.total() * _tvec.channels() == 3 && (_tvec.depth() == CV_32F || _tvec.depth() == CV_64F));
    // readVec3 flattens both vectors with reshape, which needs continuous data.
    CV_Assert(_tvec.getMat().isContinuous() && _rvec.getMat().isContinuous());
    CV_Assert(_K.size() == cv::Size(3, 3) && (_K.type() == CV_32F || _K.type() == CV_64F) && _D.type() == _K.type() &&
              _D.total() == 4);

    imagePoints.create(objectPoints.size(), CV_MAKETYPE(objectPoints.depth(), 2));
    const size_t n = objectPoints.total();
    const bool single = objectPoints.depth() == CV_32F;
    cv::Mat X = objectPoints.getMat();
    if (!X.isContinuous()) {
        X = X.clone();
    }
    cv::Mat out = imagePoints.getMat();

    const cv::Vec3d om = readVec3(_rvec.getMat()), T = readVec3(_tvec.getMat());
    cv::Mat K;
    _K.getMat().convertTo(K, CV_64F);
    const cv::Vec2d f(K.at<double>(0, 0), K.at<double>(1, 1)), c(K.at<double>(0, 2), K.at<double>(1, 2));
    const cv::Vec4d k = readVec4(_D.getMat());
    const double alpha = skew;

    JacobianRow* Jn = nullptr;
    if (jacobian.needed()) {
        // Two rows per point, u then v. Jn then runs over the whole matrix as one array of rows,
        // two per point.
        jacobian.create(2 * (int)n, kJacColumns, CV_64F);
        Jn = jacobian.getMat().ptr<JacobianRow>(0);
    }

    cv::Matx33d R;
    cv::Matx<double, 3, 9> dRdom;
    // dRdom has one row per rotation component and one column per entry of R, row by row; its
    // transpose is used below for that reason.
    cv::Rodrigues(om, R, dRdom);

    for (size_t i = 0; i < n; ++i) {
        const cv::Vec3d Xi = single ? cv::Vec3d(X.ptr<cv::Vec3f>()[i]) : X.ptr<cv::Vec3d>()[i];
        const cv::Vec3d Y = R * Xi + T;
        const cv::Vec2d x(Y[0] / Y[2], Y[1] / Y[2]);
        const double r2 = x.dot(x);
        const double r = sqrt(r2);
        const double theta = atan(r);
        const double theta2 = theta * theta, theta3 = theta2 * theta, theta4 = theta2 * theta2,
                     theta5 = theta4 * theta, theta6 = theta3 * theta3, theta7 = theta6 * theta,
                     theta8 = theta4 * theta4, theta9 = theta8 * theta;
        // The distorted radius is a polynomial in the angle from the optical axis, not in the
        // image radius. With k all zero, a point at 45 degrees (r = 1) gets theta_d = 0.7854, so
        // with fx = 300 and cx = 640 it lands at u = 640 + 235.6 = 875.6.
        const double theta_d = theta + k[0] * theta3 + k[1] * theta5 + k[2] * theta7 + k[3] * theta9;
        // On the axis theta_d / r would be 0 / 0. Its limit there is 1, so cdist is set to 1 and
        // the point maps to the centre.
        const double inv_r = r > 1e-8 ? 1.0 / r : 1;
        const double cdist = r > 1e-8 ? theta_d * inv_r : 1;
        const cv::Vec2d xd1 = x * cdist;
        // Skew shifts only the horizontal coordinate, in proportion to the vertical one.
        // NormalizePixels undoes exactly this step.
        const cv::Vec2d xd3(xd1[0] + alpha * xd1[1], xd1[1]);
        const cv::Vec2d p(xd3[0] * f[0] + c[0], xd3[1] * f[1] + c[1]);
        if (single) {
            out.ptr<cv::Vec2f>()[i] = cv::Vec2f((float)p[0], (float)p[1]);
        } else {
            out.ptr<cv::Vec2d>()[i] = p;
        }
        if (Jn == nullptr) {
            continue;
        }
        // Derivative of Y by the nine entries of R, row by row: Y[0] depends on the first three
        // only, and so on. Multiplied by the transposed dRdom it gives Y by the rotation vector.
        const double dYdR[] = {Xi[0], Xi[1], Xi[2], 0, 0, 0, 0, 0, 0, 0, 0, 0, Xi[0], Xi[1],
                               Xi[2], 0, 0, 0, 0, 0, 0, 0, 0, 0, Xi[0], Xi[1], Xi[2]};
        const cv::Matx33d dYdomData = cv::Matx<double, 3, 9>(dYdR) * dRdom.t();
        const cv::Vec3d dYdom[3] = {cv::Vec3d(dYdomData.val), cv::Vec3d(dYdomData.val + 3),
                                    cv::Vec3d(dYdomData.val + 6)};
        const cv::Vec3d dYdT[3] = {cv::Vec3d(1, 0, 0), cv::Vec3d(0, 1, 0), cv::Vec3d(0, 0, 1)};
        cv::Vec3d dxdom[2], dxdT[2];
        for (int a = 0; a < 2; a++) {
            // Quotient rule for x = Y[a] / Y[2]; the second term carries the change in depth.
            dxdom[a] = (1.0 / Y[2]) * dYdom[a] - x[a] / Y[2] * dYdom[2];
            dxdT[a] = (1.0 / Y[2]) * dYdT[a] - x[a] / Y[2] * dYdT[2];
        }
        const cv::Vec3d dr2dom = 2 * x[0] * dxdom[0] + 2 * x[1] * dxdom[1];
        const cv::Vec3d dr2dT = 2 * x[0] * dxdT[0] + 2 * x[1] * dxdT[1];
        // The substitute 1 does no harm on the axis: there x is 0, so the r2 derivatives it
        // multiplies vanish too.
        const double drdr2 = r > 1e-8 ? 1.0 / (2 * r) : 1;
        const cv::Vec3d drdom = drdr2 * dr2dom, drdT = drdr2 * dr2dT;
        const double dthetadr = 1.0 / (1 + r2);
        const cv::Vec3d dthetadom = dthetadr * drdom, dthetadT = dthetadr * drdT;
        const double dtheta_ddtheta = 1 + 3 * k[0] * theta2 + 5 * k[1] * theta4 + 7 * k[2] * theta6 + 9 * k[3] * theta8;
        const cv::Vec3d dtheta_ddom = dtheta_ddtheta * dthetadom, dtheta_ddT = dtheta_ddtheta * dthetadT;
        const cv::Vec4d dtheta_ddk(theta3, theta5, theta7, theta9);
        // Derivative of the quotient theta_d / r, written with cdist already divided by r.
        const cv::Vec3d dcdistdom = inv_r * (dtheta_ddom - cdist * drdom);
        const cv::Vec3d dcdistdT = inv_r * (dtheta_ddT - cdist * drdT);
        const cv::Vec4d dcdistdk = inv_r * dtheta_ddk;
        cv::Vec4d dxd1dk[2];
        cv::Vec3d dxd1dom[2], dxd1dT[2];
        for (int a = 0; a < 2; a++) {
            dxd1dom[a] = x[a] * dcdistdom + cdist * dxdom[a];
            dxd1dT[a] = x[a] * dcdistdT + cdist * dxdT[a];
            dxd1dk[a] = x[a] * dcdistdk;
        }
        const cv::Vec3d dxd3dom0 = dxd1dom[0] + alpha * dxd1dom[1];
        const cv::Vec3d dxd3dT0 = dxd1dT[0] + alpha * dxd1dT[1];
        const cv::Vec4d dxd3dk0 = dxd1dk[0] + alpha * dxd1dk[1];

        // The u row uses the skewed derivatives, the v row the plain ones, because skew doesn't
        // enter v. For the same reason dalpha is 0 in the v row.
        Jn[0].dom = f[0] * dxd3dom0;
        Jn[1].dom = f[1] * dxd1dom[1];
        Jn[0].dT = f[0] * dxd3dT0;
        Jn[1].dT = f[1] * dxd1dT[1];
        Jn[0].dk = f[0] * dxd3dk0;
        Jn[1].dk = f[1] * dxd1dk[1];
        Jn[0].dalpha = f[0] * xd1[1];
        Jn[1].dalpha = 0;
        Jn[0].df = cv::Vec2d(xd3[0], 0);
        Jn[1].df = cv::Vec2d(0, xd3[1]);
        Jn[0].dc = cv::Vec2d(1, 0);
        Jn[1].dc = cv::Vec2d(0, 1);
        Jn += 2;
    }
}

void CCalibrateFisheye::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                      cv::InputArray _rvec, cv::InputArray _tvec, const IntrinsicParams& param,
                                      cv::OutputArray jacobian) {
    CV_Assert(!objectPoints.empty() && objectPoints.type() == CV_64FC3);
    const cv::Vec2d& f = param.focalLength;
    const cv::Vec2d& c = param.principalPoint;
    // The skew goes into K for form but is also passed separately, since projectPoints_fishEye
    // doesn't read that entry.
    const cv::Matx33d K(f[0], f[0] * param.skew, c[0], 0, f[1], c[1], 0, 0, 1);
    projectPoints_fishEye(objectPoints, imagePoints, _rvec, _tvec, K, param.distortion, param.skew, jacobian);
}

// Inverts the projection point by point: pixel to distorted radius, radius to angle by iteration,
// angle to pinhole radius by tan. R then turns the ray, and P, when given, maps it to pixels;
// without P the results are normalised coordinates. K's skew entry is not used, so skewed input
// must be corrected beforehand, as NormalizePixels does.
void CCalibrateFisheye::undistortPoints(cv::InputArray distorted, cv::OutputArray undistorted, cv::InputArray K,
                                        cv::InputArray D, cv::InputArray R, cv::InputArray P) {
    CV_Assert(distorted.type() == CV_32FC2 || distorted.type() == CV_64FC2);
    CV_Assert(P.empty() || P.size() == cv::Size(3, 3) || P.size() == cv::Size(4, 3));
    CV_Assert(R.empty() || R.size() == cv::Size(3, 3) || R.total() * R.channels() == 3);
    CV_Assert(D.total() == 4 && K.size() == cv::Size(3, 3) && (K.depth() == CV_32F || K.depth() == CV_64F));

    cv::Mat src = distorted.getMat();
    if (!src.isContinuous()) {
        src = src.clone();
    }
    undistorted.create(distorted.size(), distorted.type());
    cv::Mat dst = undistorted.getMat();

    cv::Mat Kd;
    K.getMat().convertTo(Kd, CV_64F);
    const cv::Vec2d f(Kd.at<double>(0, 0), Kd.at<double>(1, 1)), c(Kd.at<double>(0, 2), Kd.at<double>(1, 2));
    const cv::Vec4d k = readVec4(D.getMat());

    cv::Matx33d RR = cv::Matx33d::eye();
    // Three values mean a rotation vector, a 3 x 3 matrix is taken as it is, and without R the
    // identity stays.
    if (!R.empty() && R.total() * R.channels() == 3) {
        cv::Vec3d rvec = readVec3(R.getMat());
        cv::Rodrigues(rvec, RR);
    } else if (!R.empty() && R.size() == cv::Size(3, 3)) {
        R.getMat().convertTo(RR, CV_64F);
    }
    if (!P.empty()) {
        cv::Matx33d PP;
        // Of a 3 x 4 projection only the left 3 x 3 part is applied; the fourth column is dropped.
        P.getMat().colRange(0, 3).convertTo(PP, CV_64F);
        RR = PP * RR;
    }

    const bool single = src.depth() == CV_32F;
    const size_t n = src.total();
    for (size_t i = 0; i < n; i++) {
        const cv::Vec2d pi = single ? cv::Vec2d(src.ptr<cv::Vec2f>()[i]) : src.ptr<cv::Vec2d>()[i];
        const cv::Vec2d pw((pi[0] - c[0]) / f[0], (pi[1] - c[1]) / f[1]);
        double scale = 1.0;
        const double theta_d = sqrt(pw[0] * pw[0] + pw[1] * pw[1]);
        // At the centre the scale stays 1, which avoids dividing by a zero radius.
        if (theta_d > 1e-8) {
            double theta = theta_d;
            for (int j = 0; j < 10; j++) {
                const double theta2 = theta * theta, theta4 = theta2 * theta2, theta6 = theta4 * theta2,
                             theta8 = theta6 * theta2;
                // Fixed-point step for theta * (1 + k1 * theta^2 + ...) = theta_d, run ten times
                // with no convergence test. With k1 = 0.1 alone and theta_d = 0.5 it goes 0.5,
                // 0.4878, 0.4884 and settles near 0.4884.
                theta = theta_d / (1 + k[0] * theta2 + k[1] * theta4 + k[2] * theta6 + k[3] * theta8);
            }
            // Stretches the point from its distorted radius theta_d to the pinhole radius
            // tan(theta), keeping its direction.
            scale = tan(theta) / theta_d;
        }
        const cv::Vec2d pu = pw * scale;
        const cv::Vec3d pr = RR * cv::Vec3d(pu[0], pu[1], 1.0);
        const cv::Vec2d fi(pr[0] / pr[2], pr[1] / pr[2]);
        if (single) {
            dst.ptr<cv::Vec2f>()[i] = cv::Vec2f((float)fi[0], (float)fi[1]);
        } else {
            dst.ptr<cv::Vec2d>()[i] = fi;
        }
    }
}

// Returns an N x 1 two-channel list of ideal pinhole coordinates, whatever the layout of the
// input. Centre, focal length and skew are removed here, so undistortPoints gets an identity K and
// only has the angle polynomial left to undo.
cv::Mat CCalibrateFisheye::NormalizePixels(const cv::Mat& imagePoints, const IntrinsicParams& param) {
    CV_Assert(!imagePoints.empty() && imagePoints.type() == CV_64FC2);
    cv::Mat src = imagePoints.isContinuous() ? imagePoints : imagePoints.clone();
    cv::Mat distorted((int)src.total(), 1, CV_64FC2), undistorted;
    const cv::Vec2d* ptr = src.ptr<cv::Vec2d>();
    cv::Vec2d* ptr_d = distorted.ptr<cv::Vec2d>();
    for (size_t i = 0; i < src.total(); ++i) {
        ptr_d[i] = (ptr[i] - param.principalPoint)
                       .mul(cv::Vec2d(1.0 / param.focalLength[0], 1.0 / param.focalLength[1]));
        // Must follow the division above, because skew is defined on the normalised vertical
        // coordinate: x = x3 - skew * y.
        ptr_d[i][0] -= param.skew * ptr_d[i][1];
    }
    undistortPoints(distorted, undistorted, cv::Matx33d::eye(), param.distortion);
    return undistorted;
}

// Finds the board, refines the corners to subpixel positions and leaves a marked picture and a
// text list in the working directory; index 3 gives 3_corner.jpg and 3_corner.txt, replacing
// earlier ones. When the board isn't found it returns false before writing any file, with corners
// untouched. The picture must have one channel, which cornerSubPix requires.
bool CCalibrateFisheye::getChessboardCorners(cv::Mat picture, int index, cv::Size boardSize,
                                             std::vector<cv::Point2f>& corners) {
    // console texts in the host tool's GBK
    static const char kNotFound[] =
        "\xcc\xe1\xc8\xa1\xbd\xc7\xb5\xe3\xca\xa7\xb0\xdc\xa3\xac\xc7\xeb\xc9\xbe\xb3\xfd\xb8\xc3\xcd\xbc\xcf\xf1"
        "\xa3\xac\xd6\xd8\xd0\xc2\xc5\xc5\xd0\xf2\xba\xf3\xd4\xd9\xb4\xce\xd4\xcb\xd0\xd0\xb8\xc3\xb3\xcc\xd0\xf2!";
    static const char kDone[] = " \xbd\xc7\xb5\xe3\xcc\xe1\xc8\xa1\xcd\xea\xb1\xcf";
    std::vector<cv::Point2f> found;
    if (!cv::findChessboardCorners(picture, boardSize, found,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
        printf("img%d%s\n", index, kNotFound);
        return false;
    }
    // The size is half the search window, so 23 x 23 pixels around each corner are used; (-1, -1)
    // means no excluded centre. Refinement ends after 30 rounds or a move below 0.1 pixel.
    cv::cornerSubPix(picture, found, cv::Size(11, 11), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 30, 0.1));
    // The circles go onto a copy, so the caller's pixels stay as they were.
    cv::Mat marked = picture.clone();
    for (const cv::Point2f& p : found) {
        cv::circle(marked, cv::Point(cvRound(p.x), cvRound(p.y)), 10, cv::Scalar(0, 0, 255), 2, cv::LINE_8, 0);
    }
    cv::imwrite(std::to_string(index) + "_corner.jpg", marked);
    printf("img%d%s\n", index, kDone);
    std::ostringstream name;
    name << index << "_corner.txt";
    std::ofstream list(name.str(), std::ios::trunc);
    for (const cv::Point2f& p : found) {
        list << (double)p.x << "    " << (double)p.y << std::endl;
    }
    list.close();
    corners = found;
    return true;
}

// Finds H with m ~ H * M, for 2 x N or 3 x N double matrices with one point per column, scaled so
// that its last entry is 1. A linear solution on normalised image points comes first, then ten
// refinement rounds on the actual point error. At least five pairs are needed. Two-row input is
// extended in a new matrix, but three-row input is normalised in place and so changes the caller's
// data.
cv::Mat CCalibrateFisheye::ComputeHomography(cv::Mat m, cv::Mat M) {
    const int Np = m.cols;
    if (m.rows < 3) {
        cv::vconcat(m, cv::Mat::ones(1, Np, CV_64FC1), m);
    }
    if (M.rows < 3) {
        cv::vconcat(M, cv::Mat::ones(1, Np, CV_64FC1), M);
    }
    cv::divide(m, cv::Mat::ones(3, 1, CV_64FC1) * m.row(2), m);
    cv::divide(M, cv::Mat::ones(3, 1, CV_64FC1) * M.row(2), M);

    cv::Mat ax = m.row(0).clone(), ay = m.row(1).clone();
    // Image points are centred and divided by their mean absolute deviation to keep the linear
    // system well conditioned: x = 1, 2, 3 has mean 2 and deviation 2/3 and becomes -1.5, 0, 1.5.
    // The points must therefore spread in both directions, or a deviation is 0.
    const double mxx = cv::mean(ax)[0], myy = cv::mean(ay)[0];
    ax = ax - mxx;
    ay = ay - myy;
    const double scxx = cv::mean(cv::abs(ax))[0], scyy = cv::mean(cv::abs(ay))[0];
    const cv::Mat Hnorm(cv::Matx33d(1 / scxx, 0.0, -mxx / scxx, 0.0, 1 / scyy, -myy / scyy, 0.0, 0.0, 1.0));
    const cv::Mat invHnorm(cv::Matx33d(scxx, 0, mxx, 0, scyy, myy, 0, 0, 1));
    const cv::Mat mn = Hnorm * m;

    // Each pair gives two rows that are linear in the nine entries of H: one for the horizontal
    // and one for the vertical coordinate.
    cv::Mat L = cv::Mat::zeros(2 * Np, 9, CV_64FC1);
    for (int i = 0; i < Np; ++i) {
        for (int j = 0; j < 3; j++) {
            L.at<double>(2 * i, j) = M.at<double>(j, i);
            L.at<double>(2 * i + 1, j + 3) = M.at<double>(j, i);
            L.at<double>(2 * i, j + 6) = -mn.at<double>(0, i) * M.at<double>(j, i);
            L.at<double>(2 * i + 1, j + 6) = -mn.at<double>(1, i) * M.at<double>(j, i);
        }
    }
    // The 9 x 9 product has the same null direction as L, and the decomposition keeps this size
    // however many points there are.
    if (Np > 4) {
        L = L.t() * L;
    }
    cv::SVD svd(L);
    // four pairs leave Vt with eight rows: reading the ninth raises
    const cv::Mat hh = svd.vt.row(8) / svd.vt.row(8).at<double>(8);
    const cv::Mat Hrem = hh.reshape(1, 3);
    // Undoes the normalisation of the image points. The last row of invHnorm is 0, 0, 1, so the
    // last entry of H remains 1, which the refinement below relies on.
    cv::Mat H = invHnorm * Hrem;

    if (Np > 4) {
        // Only the first eight entries are free; the ninth is put back as 1 after each round.
        cv::Mat hhv = H.reshape(1, 9)(cv::Rect(0, 0, 1, 8)).clone();
        for (int iter = 0; iter < 10; iter++) {
            cv::Mat mrep = H * M;
            cv::Mat J = cv::Mat::zeros(2 * Np, 8, CV_64FC1);
            cv::Mat MMM;
            // Has to come before the next division, which turns the third row of mrep into ones;
            // the derivatives need the original divisor.
            cv::divide(M, cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 2, mrep.cols, 1)), MMM);
            cv::divide(mrep, cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 2, mrep.cols, 1)), mrep);
            cv::Mat err = m(cv::Rect(0, 0, m.cols, 2)) - mrep(cv::Rect(0, 0, mrep.cols, 2));
            // Transposing first interleaves the errors as u0, v0, u1, v1, matching rows 2i and 2i
            // + 1 of J.
            err = cv::Mat(err.t()).reshape(1, err.cols * err.rows);
            cv::Mat MMM2, MMM3;
            cv::multiply(cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 0, mrep.cols, 1)), MMM, MMM2);
            cv::multiply(cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 1, mrep.cols, 1)), MMM, MMM3);
            for (int i = 0; i < Np; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // J holds the derivatives of the error m - mrep, hence the minus sign here and
                    // the subtraction of innov below.
                    J.at<double>(2 * i, j) = -MMM.at<double>(j, i);
                    J.at<double>(2 * i + 1, j + 3) = -MMM.at<double>(j, i);
                }
                for (int j = 0; j < 2; ++j) {
                    J.at<double>(2 * i, j + 6) = MMM2.at<double>(j, i);
                    J.at<double>(2 * i + 1, j + 6) = MMM3.at<double>(j, i);
                }
            }
            const cv::Mat innov = (J.t() * J).inv() * (J.t()) * err;
            const cv::Mat up = hhv - innov;
            cv::Mat tmp;
            cv::vconcat(up, cv::Mat::ones(1, 1, CV_64FC1), tmp);
            hhv = up;
            H = tmp.reshape(1, 3);
        }
    }
    return H;
}

// Closed-form start pose for a flat set of at least five points. The points are turned into their
// own plane and centred, a homography links that plane to the normalised image, and its columns
// give the rotation and translation. The turn and shift are composed back in at the end, so the
// pose refers to the original object coordinates.
void CCalibrateFisheye::InitExtrinsics(const cv::Mat& _imagePoints, const cv::Mat& _objectPoints,
                                       const IntrinsicParams& param, cv::Mat& omckk, cv::Mat& Tckk) {
    CV_Assert(!_objectPoints.empty() && _objectPoints.type() == CV_64FC3);
    CV_Assert(!_imagePoints.empty() && _imagePoints.type() == CV_64FC2);

    const cv::Mat normalized = NormalizePixels(_imagePoints.reshape(2, (int)_imagePoints.total()), param)
                                   .reshape(1)
                                   .t();
    const cv::Mat objectPoints =
        (_objectPoints.isContinuous() ? _objectPoints : _objectPoints.clone()).reshape(1, (int)_objectPoints.total()).t();
    const int Np = normalized.cols;
    cv::Mat mean, cov;
    cv::calcCovarMatrix(objectPoints, cov, mean, cv::COVAR_NORMAL | cv::COVAR_COLS);
    cv::SVD svd(cov);
    // The rows of R are the main directions of the points, with the plane's normal last, so that
    // after turning the third coordinate of a flat set is 0 and can be dropped.
    cv::Mat R(svd.vt);
    // The first two directions have no z part, so the plane already lies across the z axis and
    // needs no turning.
    if (cv::norm(R(cv::Rect(2, 0, 1, 2))) < 1e-6) {
        R = cv::Mat::eye(3, 3, CV_64FC1);
    }
    // Negating a 3 x 3 matrix flips the sign of its determinant, which turns a reflection into a
    // proper rotation.
    if (cv::determinant(R) < 0) {
        R = -R;
    }
    const cv::Mat T = -R * mean;
    const cv::Mat Xnew = R * objectPoints + T * cv::Mat::ones(1, Np, CV_64FC1);
    cv::Mat H = ComputeHomography(normalized, Xnew(cv::Rect(0, 0, Xnew.cols, 2)));
    // The first two columns should be unit rotation axes; their mean length is the unknown scale,
    // and dividing by it puts the third column in object units.
    const double sc = .5 * (cv::norm(H.col(0)) + cv::norm(H.col(1)));
    H = H / sc;
    cv::Mat u1 = H.col(0).clone();
    u1 = u1 / cv::norm(u1);
    // Noise leaves the columns not quite perpendicular, so the part along u1 is taken out before
    // the cross product supplies the third axis.
    cv::Mat u2 = H.col(1).clone() - u1.dot(H.col(1).clone()) * u1;
    u2 = u2 / cv::norm(u2);
    const cv::Mat u3 = u1.cross(u2);
    cv::Mat RRR, Rckk;
    cv::hconcat(u1, u2, RRR);
    cv::hconcat(RRR, u3, RRR);
    cv::Rodrigues(RRR, omckk);
    cv::Rodrigues(omckk, Rckk);
    Tckk = H.col(2).clone();
    // From Rckk * (R * X + T) + t the translation is t + Rckk * T. It must be taken before the
    // next line folds R into Rckk.
    Tckk = Tckk + Rckk * T;
    Rckk = Rckk * R;
    cv::Rodrigues(Rckk, omckk);
}

// Gauss-Newton on the six pose values with the intrinsics held fixed; rvec and tvec are the start
// and receive each accepted step. It stops after MaxIter steps, when a step is at most 1e-10 of
// the pose's length, or when the system is too ill conditioned. J is the Jacobian of the last
// projection, made before the final step, and is left untouched when MaxIter is 0.
void CCalibrateFisheye::ComputeExtrinsicRefine(const cv::Mat& imagePoints, const cv::Mat& objectPoints,
                                               cv::Mat& rvec, cv::Mat& tvec, cv::Mat& J, int MaxIter,
                                               const IntrinsicParams& param, double thresh_cond) {
    CV_Assert(!objectPoints.empty() && objectPoints.type() == CV_64FC3);
    CV_Assert(!imagePoints.empty() && imagePoints.type() == CV_64FC2);
    const cv::Vec3d r0 = readVec3(rvec), t0 = readVec3(tvec);
    cv::Vec6d extrinsics(r0[0], r0[1], r0[2], t0[0], t0[1], t0[2]);
    const cv::Mat picture = (imagePoints.isContinuous() ? imagePoints : imagePoints.clone()).reshape(2, 1);
    double change = 1;
    int iter = 0;
    while (change > 1e-10 && iter < MaxIter) {
        std::vector<cv::Point2d> x;
        cv::Mat jacobians;
        projectPoints(objectPoints, x, cv::Vec3d(extrinsics.val), cv::Vec3d(extrinsics.val + 3), param, jacobians);
        cv::Mat ex = picture - cv::Mat(x).reshape(2, 1);
        ex = ex.reshape(1, (int)ex.total() * 2);
        // Rotation and translation columns are adjacent, 8 to 13, so one range takes all six.
        J = jacobians.colRange(kJacRotation, kJacRotation + 6).clone();
        cv::SVD svd(J, cv::SVD::NO_UV);
        const double condJJ = svd.w.at<double>(0) / svd.w.at<double>(5);
        if (condJJ > thresh_cond) {
            // Ends the loop without a step and without an error: the pose reached so far stays.
            // The caller decides through check_cond whether this counts as a failure.
            change = 0;
        } else {
            cv::Vec6d innov;
            cv::solve(J, ex, innov, cv::DECOMP_SVD + cv::DECOMP_NORMAL);
            const cv::Vec6d up = extrinsics + innov;
            change = cv::norm(innov) / cv::norm(up);
            extrinsics = up;
            iter = iter + 1;
            // The true flag copies the data; without it the Mat would point into a temporary that
            // is gone after this statement.
            rvec = cv::Mat(cv::Vec3d(extrinsics.val), true);
            tvec = cv::Mat(cv::Vec3d(extrinsics.val + 3), true);
        }
    }
}

namespace {

// Shared loop of both entry points: takes or computes a start pose per view, refines it and stores
// it in entry i. The lists are sized by the object views but the loop runs over the image views,
// so both counts must match. The result is true whenever it returns; problems are thrown, and
// views handled before that have already been stored.
bool extrinsicsPerView(CCalibrateFisheye& self, cv::InputArrayOfArrays objectPoints,
                       cv::InputArrayOfArrays imagePoints, const IntrinsicParams& param, int check_cond,
                       double thresh_cond, cv::InputOutputArray omc, cv::InputOutputArray Tc, bool fromHeldPose,
                       const char* operation) {
    const int views = (int)objectPoints.total();
    // An empty list is created with zero poses. For a start from held poses, the caller should
    // therefore fill the lists first.
    if (omc.empty()) {
        omc.create(1, views, CV_64FC3);
        omc.getMat().setTo(0);
    }
    if (Tc.empty()) {
        Tc.create(1, views, CV_64FC3);
        Tc.getMat().setTo(0);
    }
    const int maxIter = 20;
    for (int i = 0; i < (int)imagePoints.total(); ++i) {
        cv::Mat object, image, omckk, Tckk, JJ_kk;
        objectPoints.getMat(i).convertTo(object, CV_64FC3);
        imagePoints.getMat(i).convertTo(image, CV_64FC2);
        object = object.reshape(3, (int)object.total());
        image = image.reshape(2, (int)image.total());
        // Held poses are copied out of the lists, so an entry changes only when the refined pose
        // is stored.
        if (fromHeldPose) {
            omckk = cv::Mat(readVec3(omc.getMat().reshape(3, 1).col(i)), true);
            Tckk = cv::Mat(readVec3(Tc.getMat().reshape(3, 1).col(i)), true);
        } else {
            self.InitExtrinsics(image, object, param, omckk, Tckk);
        }
        self.ComputeExtrinsicRefine(image.reshape(2, 1), object.reshape(3, 1), omckk, Tckk, JJ_kk, maxIter, param,
                                    thresh_cond);
        if (check_cond) {
            // The ratio of largest to smallest singular value must stay below thresh_cond: 2000 /
            // 0.0001 = 2e7 fails a limit of 1e6. The negated comparison also catches a NaN from 0
            // / 0.
            cv::SVD svd(JJ_kk, cv::SVD::NO_UV);
            // raised as the driver's own assertion
            if (!(svd.w.at<double>(0) / svd.w.at<double>((int)svd.w.total() - 1) < thresh_cond)) {
                cv::error(cv::Error::StsAssert,
                          "svd.w.at<double>(0) / svd.w.at<double>((int)svd.w.total() - 1) < thresh_cond", operation,
                          __FILE__, __LINE__);
            }
        }
        storeEntry(omc.getMat(), i, omckk);
        storeEntry(Tc.getMat(), i, Tckk);
    }
    return true;
}

}  // namespace

// Computes each start pose anew through InitExtrinsics, so existing entries of omc and Tc are
// overwritten without being read. The views must be flat point sets with at least five points.
bool CCalibrateFisheye::OnCalibrateExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                                              const IntrinsicParams& param, int check_cond, double thresh_cond,
                                              cv::InputOutputArray omc, cv::InputOutputArray Tc) {
    CV_Assert(!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3));
    CV_Assert(!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2));
    CV_Assert(omc.type() == CV_64FC3 || Tc.type() == CV_64FC3);
    return extrinsicsPerView(*this, objectPoints, imagePoints, param, check_cond, thresh_cond, omc, Tc, false,
                             "OnCalibrateExtrinsics");
}

// Starts each view from its entry in omc and Tc, skipping the homography, and writes the refined
// pose back to the same entry. It suits poses that are already close, for instance after the
// intrinsics have changed slightly.
bool CCalibrateFisheye::OnOptimizeExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                                             const IntrinsicParams& param, int check_cond, double thresh_cond,
                                             cv::InputOutputArray omc, cv::InputOutputArray Tc) {
    CV_Assert(!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3));
    CV_Assert(!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2));
    CV_Assert(omc.type() == CV_64FC3 || Tc.type() == CV_64FC3);
    return extrinsicsPerView(*this, objectPoints, imagePoints, param, check_cond, thresh_cond, omc, Tc, true,
                             "OnOptimizeExtrinsics");
}
