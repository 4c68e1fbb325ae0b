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
    // Fits intrinsics and pose of a camera to the correspondences; 0, -5
    // for intrinsics that are not IntrinsicsSound, -7 for points that cannot
    // fix a camera (CheckPointSet), or -8 when the fit did not converge or
    // ended unsound (intrinsics or pose not finite, the camera not above the
    // ground). The records change only on 0.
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
    // CalculateCameraExternal with its input and result checked: 0 with the
    // pose in out, -5 for intrinsics that are not IntrinsicsSound, -7 from
    // CheckPointSet (or no start and no quad), or -8 when the pose is not
    // finite or has no viewing direction; out is untouched on an error.
    static int SolveCameraExternal(const CameraInternal* internal, const CameraExternal* start,
                                   int count, const Vector3f* world, const Vector2f* pixels,
                                   const int* quad, CameraExternal& out);
    // 0 when the pairs can fix a camera of this picture; -7 when a value is
    // not finite, two pixels or two world points coincide, the pixels or the
    // world points lie on one line, or the pixels (and, with a quad, the
    // quad's pixels) cover too small a part of the picture.
    static int CheckPointSet(const CameraInternal* internal, int count, const Vector3f* world,
                             const Vector2f* pixels, const int* quad);
    // Intrinsics a pose can be solved with: finite centre and distortion, a
    // focal length above 0.
    static bool IntrinsicsSound(const CameraInternal& internal);
    // A pose with finite values, a viewing direction, an up vector and the
    // camera above the ground.
    static bool PoseSound(const CameraExternal& pose);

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
