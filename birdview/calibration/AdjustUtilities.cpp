/*
 * Converts between world points, viewing rays and pixels of a fisheye camera. A ray is held as a
 * polar pair in radians, the angle off the viewing direction and the azimuth around it, and
 * CameraDistortion turns that pair into pixels and back. FrameOf and PolarOfPoint lead from points
 * to polar values and RayDirection leads back, so they must share one convention: azimuth zero
 * towards up, positive towards right. The mapped and longed conversions each have an inverse,
 * which has to be changed together with them. No state is kept between calls.
 */
#include "AdjustUtilities.h"

#include <cmath>

#include <Matrix4x4.h>

#include "FisheyeCamera.h"

namespace {

constexpr float kDegreesPerRadian = 57.2957763671875f;
constexpr float kHalfPi = 1.5707963705062866f;
const Vector3f kAxisX(1.0f, 0.0f, 0.0f);

void StoreValid(bool* valid, bool value)
{
    if (valid != nullptr) *valid = value;
}

double ToDegrees(float radians)
{
    return static_cast<double>(radians * kDegreesPerRadian);
}

// Unsigned angle between two directions. The arc cosine of a float dot
// product loses up to 5e-4 rad next to 0 and pi, which put pixels straight
// above or below the centre a tenth of a pixel off; atan2 of the cross and
// dot products in double keeps full precision there.
float RayAngle(const Vector3f& a, const Vector3f& b)
{
    // Widened before multiplying, since float products would already have lost the digits wanted
    // here. Neither vector needs unit length: cross and dot grow by the same factor.
    const double ax = a.x, ay = a.y, az = a.z;
    const double bx = b.x, by = b.y, bz = b.z;
    const double cx = ay * bz - az * by;
    const double cy = az * bx - ax * bz;
    const double cz = ax * by - ay * bx;
    const double dot = ax * bx + ay * by + az * bz;
    const double cross = std::sqrt(cx * cx + cy * cy + cz * cz);
    if (cross == 0.0 && dot == 0.0) return a.Angle(b);  // a zero vector: as the library has it
    return static_cast<float>(std::atan2(cross, dot));
}

// Unit viewing direction and the unit vector to its right. CameraUp must not be parallel to the
// view, or the cross product leaves no direction; it need not be square to it.
struct CameraFrame {
    Vector3f forward;
    Vector3f right;
};

CameraFrame FrameOf(const CameraExternal* external)
{
    CameraFrame frame;
    frame.forward = (external->LookatPos - external->CameraPos).Normalized();
    frame.right = (frame.forward ^ external->CameraUp).Normalized();
    return frame;
}

// The azimuth comes from c, the normal of the plane through forward and the point. A point
// straight up gives c along right, so a is 0. A point to the right gives c opposite to up, so a is
// pi/2, cos(b) is negative and the azimuth is +pi/2; one to the left gives -pi/2.
void PolarOfPoint(float& angle, float& azimuth, const Vector3f& position, const Vector3f& forward,
                  const Vector3f& up, const Vector3f& right, const Vector3f& point)
{
    Vector3f d = (point - position).Normalized();
    angle = RayAngle(d, forward);
    azimuth = 0.0f;
    // next to the axis the azimuth is undefined
    if (ToDegrees(angle) > 0.01) {
        Vector3f c = forward ^ d;
        float a = RayAngle(c, right);
        float b = RayAngle(c, up);
        azimuth = std::cos(b) > 0.0f ? -a : a;
    }
}

Vector3f RayDirection(const Vector3f& forward, const Vector3f& right, float angle, float azimuth)
{
    Matrix4x4 m;
    // Turning forward about itself changes nothing, so the azimuth counts only if the tilt about
    // right reaches the vector first. The order of the two Rotate calls is therefore not free.
    m.Rotate(ToDegrees(azimuth), forward);
    m.Rotate(ToDegrees(angle), right);
    return m.TransformVector(forward);
}

}  // namespace

Vector2f AdjustUtilities::GetCameraPixel(const CameraInternal* internal,
                                         const CameraExternal* external, const Vector3f& point,
                                         bool* valid)
{
    if (external == nullptr) {
        StoreValid(valid, false);
        return Vector2f();
    }
    CameraFrame frame = FrameOf(external);
    return GetCameraPixel(internal, external->CameraPos, frame.forward, external->CameraUp,
                          frame.right, point, valid);
}

Vector2f AdjustUtilities::GetCameraPixel(const CameraInternal* internal, const Vector3f& position,
                                         const Vector3f& forward, const Vector3f& up,
                                         const Vector3f& right, const Vector3f& point, bool* valid)
{
    float angle;
    float azimuth;
    PolarOfPoint(angle, azimuth, position, forward, up, right, point);
    Vector2f pixel;
    // The coordinates are clamped to the picture, so they alone do not tell whether the point is
    // in view; valid does.
    StoreValid(valid, CameraDistortion::PixelFromPolar(pixel.x, pixel.y, internal, angle, azimuth, true));
    return pixel;
}

Vector2f AdjustUtilities::GetCameraPixel(const CameraInternal* internal, const Vector2f& projection,
                                         bool* valid)
{
    Vector2f pixel;
    StoreValid(valid, CameraDistortion::PixelFromProj(pixel.x, pixel.y, internal, projection.x,
                                                      projection.y, true));
    return pixel;
}

Vector2f AdjustUtilities::GetProject(const CameraInternal* internal, const Vector2f& pixel)
{
    Vector2f proj;
    CameraDistortion::ProjectFromPixel(proj.x, proj.y, internal, pixel.x, pixel.y);
    return proj;
}

Vector2f AdjustUtilities::GetProject(const CameraInternal* internal, const CameraExternal* external,
                                     const Vector3f& point)
{
    Vector2f proj;
    if (external == nullptr) return proj;
    CameraFrame frame = FrameOf(external);
    float angle;
    float azimuth;
    PolarOfPoint(angle, azimuth, external->CameraPos, frame.forward, external->CameraUp,
                 frame.right, point);
    CameraDistortion::ProjectFromPolar(proj.x, proj.y, internal, angle, azimuth);
    return proj;
}

// Stretches the ray until its y meets the plane at height. From y = 2 to height 0, a direction
// with y = -0.5 is scaled by (0 - 2) / -0.5 = 4, so an x of 0.3 becomes an offset of 1.2. A ray
// leading away from the plane gets a negative factor and meets it behind the camera.
Vector3f AdjustUtilities::GetPosition(const Vector3f& position, const Vector3f& forward,
                                      const Vector3f& right, float angle, float azimuth,
                                      float height)
{
    Vector3f d = RayDirection(forward, right, angle, azimuth);
    // a horizontal ray never meets the plane: its direction is returned
    if (d.y != 0.0f) d *= (height - position.y) / d.y;
    return Vector3f(position.x + d.x, height, position.z + d.z);
}

Vector3f AdjustUtilities::GetPosition(const CameraExternal* external, float angle, float azimuth,
                                      float height)
{
    if (external == nullptr) return Vector3f();
    CameraFrame frame = FrameOf(external);
    return GetPosition(external->CameraPos, frame.forward, frame.right, angle, azimuth, height);
}

Vector3f AdjustUtilities::GetPosition(const CameraInternal* internal,
                                      const CameraExternal* external, const Vector2f& pixel,
                                      float height)
{
    // Zero is the straight-ahead ray, which is what remains if the conversion writes nothing.
    float angle = 0.0f;
    float azimuth = 0.0f;
    CameraDistortion::PolarFromPixel(angle, azimuth, internal, pixel.x, pixel.y);
    return GetPosition(external, angle, azimuth, height);
}

Vector3f AdjustUtilities::GetPosition(const CameraInternal* internal, const Vector3f& position,
                                      const Vector3f& forward, const Vector3f& right,
                                      Vector2f pixel, float height)
{
    float angle = 0.0f;
    float azimuth = 0.0f;
    CameraDistortion::PolarFromPixel(angle, azimuth, internal, pixel.x, pixel.y);
    return GetPosition(position, forward, right, angle, azimuth, height);
}

// The order of the first two parameters is what separates this from the pixel overload: swapping
// them still compiles, but the Vector2f is then read as a pixel.
Vector3f AdjustUtilities::GetPosition(const CameraExternal* external,
                                      const CameraInternal* internal, const Vector2f& projection,
                                      float height)
{
    float angle = 0.0f;
    float azimuth = 0.0f;
    CameraDistortion::PolarFromProj(angle, azimuth, internal, projection.x, projection.y);
    return GetPosition(external, angle, azimuth, height);
}

// Walks along the ray instead of meeting a plane; with a unit forward, distance is the
// straight-line length from position.
Vector3f AdjustUtilities::GetPosition(const CameraInternal* internal, const Vector3f& position,
                                      const Vector3f& forward, const Vector3f& right,
                                      float distance, const Vector2f& pixel)
{
    float angle = 0.0f;
    float azimuth = 0.0f;
    CameraDistortion::PolarFromPixel(angle, azimuth, internal, pixel.x, pixel.y);
    return position + RayDirection(forward, right, angle, azimuth) * distance;
}

// Builds the pixel's ray in the camera's own frame, measures its angle and azimuth again around
// axis, and sends them through the same lens model. With axis (1, 0, 0) and side (0, 0, 1), p is
// (0, 1, 0) and both values come out unchanged.
Vector2f AdjustUtilities::GetMappedPixel(const CameraInternal* internal, const Vector2f& pixel,
                                         const Vector3f& axis, const Vector3f& side, bool* valid)
{
    Vector3f p = (side ^ axis).Normalized();
    float angle = 0.0f;
    float azimuth = 0.0f;
    bool inField = CameraDistortion::PolarFromPixel(angle, azimuth, internal, pixel.x, pixel.y);

    Matrix4x4 rz;
    rz.Rotate(ToDegrees(angle), Vector3f(0.0f, 0.0f, 1.0f));
    Matrix4x4 rx;
    rx.Rotate(ToDegrees(azimuth), kAxisX);
    // X is the optical axis here, azimuth 0 points to Y and pi/2 to Z. The tilt about Z must come
    // first, since a turn about X does not move X.
    Vector3f u = rx.TransformVector(rz.TransformVector(kAxisX).Normalized()).Normalized();

    Vector3f q = (axis ^ u).Normalized();
    // The part of u square to axis; its angle to p is the azimuth around axis.
    Vector3f w = (q ^ axis).Normalized();
    float mappedAngle = RayAngle(u, axis);
    float mappedAzimuth = RayAngle(w, p);
    // RayAngle has no sign, so the half facing away from side is made negative here.
    if (RayAngle(u, side) > kHalfPi) mappedAzimuth = -mappedAzimuth;

    Vector2f out;
    bool inPicture =
        CameraDistortion::PixelFromPolar(out.x, out.y, internal, mappedAngle, mappedAzimuth, false);
    StoreValid(valid, inField && inPicture);
    return out;
}

// Inverse of GetMappedPixel: the tilt about side moves axis towards side ^ axis, the zero azimuth
// there, and the turn about axis goes on towards side. The two vectors must be square to each
// other for the round trip to close.
Vector2f AdjustUtilities::GetUnmappedPixel(const CameraInternal* internal, const Vector2f& mapped,
                                           const Vector3f& axis, const Vector3f& side, bool* valid)
{
    float angle = 0.0f;
    float azimuth = 0.0f;
    bool inField = CameraDistortion::PolarFromPixel(angle, azimuth, internal, mapped.x, mapped.y);

    Matrix4x4 m1;
    m1.Rotate(ToDegrees(angle), side);
    Matrix4x4 m2;
    m2.Rotate(ToDegrees(azimuth), axis);
    Vector3f u = m2.TransformVector(m1.TransformVector(axis).Normalized()).Normalized();

    float cameraAngle = RayAngle(u, kAxisX);
    float cameraAzimuth = std::atan2(u.z, u.y);
    Vector2f out;
    bool inPicture =
        CameraDistortion::PixelFromPolar(out.x, out.y, internal, cameraAngle, cameraAzimuth, true);
    StoreValid(valid, inField && inPicture);
    return out;
}

namespace {

// Radius of the image circle to the right of the centre (clamped to the
// picture), and whether that edge lies in the picture.
float ImageCircleRadius(const CameraInternal* internal, bool& edgeInside)
{
    // Starting at the centre gives radius 0 if the conversion writes nothing, and both callers
    // refuse that. They also check internal for null beforehand.
    Vector2f edge(internal->centerX, internal->centerY);
    edgeInside = CameraDistortion::PixelFromPolar(edge.x, edge.y, internal, internal->maxAngle,
                                                  kHalfPi, true);
    return (edge - Vector2f(internal->centerX, internal->centerY)).Length();
}

}  // namespace

// Stretches a row about the centre until its chord of the image circle is as wide as the diameter.
// With radius 500 and a row 300 off the centre, the half chord is 400 and cos(psi) is 0.8, so a
// pixel 400 to the right moves to 500.
Vector2f AdjustUtilities::GetLongedPixel(const CameraInternal* internal, const Vector2f& pixel,
                                         bool* valid)
{
    if (internal == nullptr) {
        StoreValid(valid, false);
        return pixel;
    }
    bool edgeInside = false;
    float radius = ImageCircleRadius(internal, edgeInside);
    float rowOffset = std::fabs(pixel.y - internal->centerY);
    // rows on or beyond the circle's top and bottom have no stretch factor
    if (!(rowOffset < radius)) {
        StoreValid(valid, false);
        return pixel;
    }
    float psi = std::asin(rowOffset / radius);
    StoreValid(valid, edgeInside);
    return Vector2f(internal->centerX + (pixel.x - internal->centerX) / std::cos(psi), pixel.y);
}

// Inverse of GetLongedPixel: the row is not moved, so psi comes out the same, and 500 * 0.8 gives
// 400 again.
Vector2f AdjustUtilities::GetUnlongedPixel(const CameraInternal* internal, const Vector2f& longed,
                                           bool* valid)
{
    if (internal == nullptr) {
        StoreValid(valid, false);
        return longed;
    }
    bool edgeInside = false;
    float radius = ImageCircleRadius(internal, edgeInside);
    float rowOffset = std::fabs(longed.y - internal->centerY);
    // Written as a negation so that a NaN offset or radius is refused too.
    if (!(rowOffset < radius)) {
        StoreValid(valid, false);
        return longed;
    }
    float psi = std::asin(rowOffset / radius);
    StoreValid(valid, edgeInside);
    return Vector2f(internal->centerX + (longed.x - internal->centerX) * std::cos(psi), longed.y);
}

void AdjustUtilities::GetCameraPixelAngle(const CameraInternal* internal, const Vector2f& pixel,
                                          float& angle, float& azimuth)
{
    CameraDistortion::PolarFromPixel(angle, azimuth, internal, pixel.x, pixel.y);
}
