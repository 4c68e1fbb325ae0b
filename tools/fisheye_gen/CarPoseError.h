#pragma once
// Pose error of a calibrated camera against the generated car's truth; for
// users that also link the calibration library (its vector and record types).

#include <algorithm>
#include <vector>

#include <CameraRecords.h>
#include <Vector3f.h>

#include "CarScene.h"

struct PoseError {
    double position = 0.0;  // over the camera's distance to its major points
    double angle = 0.0;     // degrees, the larger of viewing direction and up
};

inline Vector3f ToVec(const fisheye_gen::Vec3& v) { return Vector3f(float(v.x), float(v.y), float(v.z)); }

inline PoseError CarPoseError(const fisheye_gen::CarRig& rig, int camera, const CameraExternal& ex)
{
    const fisheye_gen::Camera& t = rig.cameras[static_cast<size_t>(camera)];
    std::vector<fisheye_gen::Vec3> corners = fisheye_gen::ClothCorners(rig, camera);
    size_t major = corners.size();
    if (rig.spec.layout == fisheye_gen::Layout::Cloth) major = camera % 2 ? 12 : 4;
    if (rig.spec.layout == fisheye_gen::Layout::CircledFull) major = 9;
    Vector3f centre;
    for (size_t i = 0; i < major; ++i) centre += ToVec(corners[i]);
    centre /= float(major);
    Vector3f pos = ToVec(t.position);
    PoseError e;
    e.position = (ex.CameraPos - pos).Length() / (pos - centre).Length();
    double forward = (ex.LookatPos - ex.CameraPos).Angle(ToVec(t.lookAt) - pos) * 57.29577951;
    // the truth's up may lean along the viewing direction; compare its
    // part perpendicular to it
    Vector3f f = (ToVec(t.lookAt) - pos).Normalized();
    Vector3f up = ToVec(t.up) - f * ToVec(t.up).Dot(f);
    double upAngle = ex.CameraUp.Angle(up) * 57.29577951;
    e.angle = std::max(forward, upAngle);
    return e;
}
