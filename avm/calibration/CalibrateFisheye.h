#pragma once
// The routines of a fisheye camera calibration as one stateless class, with
// the parameter set they share. Exported for outside native callers; the
// library's own calibration runs through AvmFisheyeCalibrate.

#include <opencv2/core.hpp>

#include <vector>

class IntrinsicParams {
public:
    IntrinsicParams();
    IntrinsicParams(cv::Vec2d focalLength, cv::Vec2d principalPoint, cv::Vec4d distortion, double skew = 0);

    void Init(const cv::Vec2d& focalLength, const cv::Vec2d& principalPoint,
              const cv::Vec4d& distortion = cv::Vec4d(0, 0, 0, 0), const double& skew = 0);

    // Adds the flagged parameters' steps, taken in the order fx, fy, cx,
    // skew, cy, k1..k4 (the skew before cy, as the fisheye calibration's
    // update does).
    IntrinsicParams operator+(const cv::Mat& a);
    // Flagged parameters from the vector in the order fx, fy, cx, cy, skew,
    // k1..k4; the others become 0.
    IntrinsicParams& operator=(const cv::Mat& a);

    cv::Vec2d focalLength;
    cv::Vec2d principalPoint;
    cv::Vec4d distortion;
    double skew;
    // 0 fx, 1 fy, 2 cx, 3 cy, 4 skew, 5..8 k1..k4; nonzero takes part in updates
    std::vector<int> estimateFlags;
};

// Jacobian columns of a projected point (rows u, v).
enum FisheyeJacobianColumn {
    kJacFocal = 0,
    kJacCentre = 2,
    kJacDistortion = 4,
    kJacRotation = 8,
    kJacTranslation = 11,
    kJacSkew = 14,
    kJacColumns = 15,
};

class CCalibrateFisheye {
public:
    CCalibrateFisheye() {}
    ~CCalibrateFisheye() {}

    void projectPoints_fishEye(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray _rvec,
                               cv::InputArray _tvec, cv::InputArray _K, cv::InputArray _D, double skew,
                               cv::OutputArray jacobian = cv::noArray());
    void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray _rvec,
                       cv::InputArray _tvec, const IntrinsicParams& param, cv::OutputArray jacobian = cv::noArray());
    void undistortPoints(cv::InputArray distorted, cv::OutputArray undistorted, cv::InputArray K, cv::InputArray D,
                         cv::InputArray R = cv::noArray(), cv::InputArray P = cv::noArray());
    cv::Mat NormalizePixels(const cv::Mat& imagePoints, const IntrinsicParams& param);
    bool getChessboardCorners(cv::Mat picture, int index, cv::Size boardSize, std::vector<cv::Point2f>& corners);

    cv::Mat ComputeHomography(cv::Mat m, cv::Mat M);
    void InitExtrinsics(const cv::Mat& _imagePoints, const cv::Mat& _objectPoints, const IntrinsicParams& param,
                        cv::Mat& omckk, cv::Mat& Tckk);
    void ComputeExtrinsicRefine(const cv::Mat& imagePoints, const cv::Mat& objectPoints, cv::Mat& rvec,
                                cv::Mat& tvec, cv::Mat& J, int MaxIter, const IntrinsicParams& param,
                                double thresh_cond);
    bool OnCalibrateExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                               const IntrinsicParams& param, int check_cond, double thresh_cond,
                               cv::InputOutputArray omc, cv::InputOutputArray Tc);
    bool OnOptimizeExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                              const IntrinsicParams& param, int check_cond, double thresh_cond,
                              cv::InputOutputArray omc, cv::InputOutputArray Tc);
};
