#pragma once

// Patterns whose major points hold a rectangle of known size on the ground
// (the camera's main quad): the pose from that rectangle, its refinement over
// all known points, and the camera fits and tuning built on it.

#include "BasePattern.h"

class RectanglePattern : public BasePattern {
public:
    static constexpr int kMajorWorldPoints = 64;
    static constexpr int kTuningPoints = 8;
    // Up to this many points a fit solves the pose alone.
    static constexpr int kPoseOnlyPoints = 4;

    int GetSupportedFuction() override { return 31; }
    int AdjustMajorPattern(int camera, const Vector2f* pixels, int count) override;
    int GenerateTuningPoint(int camera, Vector3f* points, int& count) override;
    int TuningAdjust(int camera, const float* values, int count) override;
    int TuningAdjust(int camera, const Vector3f* points, int count) override;
    using BasePattern::TuningAdjust;

    virtual void GetMainQuad(int camera, int* quad) const = 0;
    // Fits intrinsics and pose of a camera to the correspondences; 0, or -8
    // when the fit did not converge (records unchanged).
    virtual int AdjustPattern(CameraInternal* internal, CameraExternal* external,
                              const Vector2f* pixels, Vector3f* world, int count,
                              int* quad) const;
    int AdjustPatternLens(CameraInternal* internal, CameraExternal* external,
                          const Vector2f* pixels, Vector3f* world, int count, int* quad) const;
    int AdjustPatternFree(CameraInternal* internal, CameraExternal* external,
                          const Vector2f* pixels, Vector3f* world, int count, int* quad) const;

    static Vector3f RollToCameraUp(const Vector3f& position, const Vector3f& lookAt, float roll,
                                   const Vector3f& referenceUp);
    static float CameraUpToRoll(const Vector3f& position, const Vector3f& lookAt,
                                const Vector3f& up, const Vector3f& referenceUp);
    // Pose refined over count (at most 128) correspondences, starting from
    // start, or from the main quad when start is null. A fit that does not
    // converge gives the start pose.
    static CameraExternal CalculateCameraExternal(const CameraInternal* internal,
                                                  const CameraExternal* start, int count,
                                                  const Vector3f* world, const Vector2f* pixels,
                                                  const int* quad);

    static void OptimizeInternalByPosition(float* p, float* hx, int m, int n, void* data);
    static double OptimizeInternalByPositionNLOPT(unsigned n, const double* x, double* gradient,
                                                  void* data);
};

// Pose of a camera from the projections of the four corners of a ground
// rectangle (quad order: rows, quad[0] and quad[3] diagonal).
void GetCameraExternalByRect(float focal, const Vector2f* projections, const Vector3f* corners,
                             Vector3f& position, Vector3f& lookAt, float& roll,
                             Vector3f& referenceUp);
// Model of the pose refinement (levmar): ground points of the pixels.
void OptimizeExternalByPosition(float* p, float* hx, int m, int n, void* data);
