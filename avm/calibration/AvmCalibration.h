#pragma once
// The AVM's own camera calibration from the calibration cloth: the lens
// table its trials start from, the per-camera calibration and the drivers
// that store the result and rebuild the meshes.

#include <opencv2/core.hpp>

#include <stdint.h>

#include <functional>
#include <vector>

struct LensRecord {
    float fx, fy, k1, k2, k3, k4;
};
constexpr int kLensRecords = 35;
extern const LensRecord lens[kLensRecords];

// One fisheye calibration trial: K and D in as the start (when the flag word
// asks for it) and out with the pose; the RMS error in pixels.
using AvmTrialFn = std::function<double(const std::vector<cv::Point3f>& objectPoints,
                                        const std::vector<cv::Point2f>& imagePoints, cv::Matx33d& K, cv::Vec4d& D,
                                        cv::Vec3d& rvec, cv::Vec3d& tvec, int flags)>;

// Calibrates camera cam from the cloth points into the fresh set; 1 when the
// best error is at most 8 pixels, else 0.
int32_t avmCalibrateExt(int32_t* calibBlock, const float* points, int32_t cam);
// The same trials through another calibration routine.
int32_t avmCalibrateWith(const int32_t* calibBlock, const float* points, int32_t cam, const AvmTrialFn& trial);

// The four cameras from CalibBlock and CalibPoints, saved and the meshes
// rebuilt: 1; 0 with failedCamera (1..4) set and nothing stored.
int32_t AvmDebug();
// Reloads the parameter file, or calibrates from the built-in points when
// there is none, and rebuilds the meshes.
void AvmDebugExt();
// First start without a parameter file: the default area, the built-in
// points for the four cameras whatever each gives, all copies saved.
void AvmCalibrateFromBuiltInPoints();

// The cameras whose start-line edges were found (laneEdges), recalibrated
// from points on them, saved and the meshes rebuilt (commands 94 and 1000).
// Refused while a start-line detection runs.
void AvmDebugLL();
// Lens-table trials for camera cam from twelve point pairs (24 floats per
// camera each); the best accepted one goes to its fresh entry. Always 1.
int32_t avmCalibrateLL(const float* objectXY, const float* points, int32_t cam);
// The trial routine of avmCalibrateLL; null restores the library's own.
void AvmSetStartLineTrial(const AvmTrialFn* trial);
// CalibPoints from the built-in points, then what the cloth detector finds
// in the four saved calibration pictures.
void AvmDetectCorner();
