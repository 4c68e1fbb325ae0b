// View cameras: eye, centre and lens of each view, in the frame of the
// surround meshes (x to the right, y to the front, z up).
#include "AvmViews.h"

#include "AvmMatrix.h"
#include "ViewParam.h"

#include <math.h>
#include <string.h>

namespace {

constexpr float kNear = 0.1f, kFar = 8000.0f;
constexpr double kDeg = M_PI / 180.0;
// Distance from the eye to the look-at point of the wide views, in the plane.
constexpr double kLookReach = 235.585;

// Viewports are x, y, width, height. A viewport without height gives 1 instead of a division by
// zero.
float aspectOf(const float* viewport) {
    return viewport[3] > 0 ? viewport[2] / viewport[3] : 1.0f;
}

// Eye and centre share x and y, so the camera looks straight down. The up vector must therefore
// lie in the ground plane, since the z axis would be parallel to the line of sight.
void topDown(ViewParam& p, float eyeY, float height, float upX, float upY) {
    LookAt(p.viewMatrix, 0, eyeY, height, 0, eyeY, 0, upX, upY, 0);
}

}  // namespace

void GetMatrix2D() {
    ViewParam& p = *pViewParam;
    // With a 90 degree lens the visible half-height equals the eye height. An areaLength of 800
    // and a margin of 50 give H 450, which shows y from -450 to 450.
    const float H = p.areaLength / 2.0f + p.viewMargin;
    topDown(p, 0, H, 0, 1);
    const float* vp = p.viewMode == 23 ? p.fullViewport : p.birdViewport;
    PerspectiveMatrix4x4(p.projMatrix, 90, aspectOf(vp), kNear, kFar);
    CopyMatrix4x4(p.viewMatrix, p.overlayMatrix);
    ScaleMatrix4x4(p.overlayMatrix, p.flatScaleX, p.flatScaleY, p.flatScaleZ);
}

void GetMatrix2D_H() {
    ViewParam& p = *pViewParam;
    float H = p.areaLength / 2.0f + p.viewMargin;
    if (p.screenPreset == 2 || p.screenPreset == 4 || p.screenPreset == 19) {
        H += 200;
    }
    // With +x as up, the front of the car points to the left of the screen.
    topDown(p, 0, H, 1, 0);
    const float* vp = p.sideViewport;
    // Here H is to be the half-width, so the vertical angle is derived from it. For a viewport of
    // 800 by 400 the tangent is 0.5 and the angle about 53 degrees, giving half-height H/2 and
    // half-width H. A zero width falls back to 90.
    const float fov = vp[2] > 0 ? (float)(2 * atan(vp[3] / vp[2]) / kDeg) : 90.0f;
    PerspectiveMatrix4x4(p.projMatrix, fov, aspectOf(vp), kNear, kFar);
    CopyMatrix4x4(p.viewMatrix, p.overlayMatrix);
    ScaleMatrix4x4(p.overlayMatrix, p.flatScaleX, p.flatScaleY, p.flatScaleZ);
}

void GetMatrix2D_FB() {
    ViewParam& p = *pViewParam;
    const float H = p.areaLength / 2.0f + p.viewMargin;
    const float a = aspectOf(p.screenPreset >= 20 ? p.fullViewport : p.birdViewport);
    const float mainAspect = aspectOf(p.mainViewport);
    // The height d makes the main viewport as wide on the ground as the bird view: d times
    // mainAspect equals H times a. With H 450, a 0.5 and mainAspect 1.5, d is 150.
    const float d = H * a / mainAspect;
    const float y0 = H - d;
    // At pan 0 the eye is at H - d, so the upper picture edge lies at H. Pan 24 centres it on the
    // origin and pan 48 puts the lower edge at -H.
    const float yc = y0 - p.panCurrent * y0 / 24.0f;
    topDown(p, yc, d, 0, 1);
    PerspectiveMatrix4x4(p.projMatrix, 90, mainAspect, kNear, kFar);
}

void GetMatrix3D() {
    ViewParam& p = *pViewParam;
    const ModelParam& orbit = p.models[1];
    const float W = (float)p.areaWidth, L = (float)p.areaLength;
    const int view = p.viewMode;
    float eye[3], centre[3], up[3] = {0, 0, 1};
    float fov, aspect;
    // The wide views turn with the steering only in their own gear, 0 front or 1 rear, and with
    // flag 91 set. The angle is limited to 15 degrees either way.
    auto wideDirection = [&](int gear) {
        double a = 0;
        if (p.trackDirection == gear && p.cmdFlag[91] == 1) {
            a = p.tireAngle < -15 ? -15 : p.tireAngle > 15 ? 15 : p.tireAngle;
        }
        return a;
    };
    // Reads eye, so eye has to be assigned first. A front direction of 90 + 15 degrees moves the
    // centre about 61 units to the left.
    auto setCentre = [&](double dirDeg, float z) {
        centre[0] = eye[0] + (float)(kLookReach * cos(dirDeg * kDeg));
        centre[1] = eye[1] + (float)(kLookReach * sin(dirDeg * kDeg));
        centre[2] = z;
    };
    // The middle term is half the width the side lens covers at distance 90; adding it to W / 2
    // moves the eye outward so that the picture begins near the car's side.
    const float sideD = W / 2 + 90.0f * (float)tan(p.lr2ViewAngle / 2 * kDeg) * p.mainAspect - p.lr2Offset;
    switch (view) {
        case 5:
        case 15:
        case 6:
        case 7: {
            const double el = orbit.eyePitch * kDeg;
            // For views 6 and 7 a sideViewAngle of 48 is 90 degrees, so 192 steps make a full
            // turn.
            const double az = (view == 6 || view == 7 ? orbit.sideViewAngle * 1.875 : orbit.eyeYaw) * kDeg;
            eye[0] = (float)(orbit.eyeX * cos(el) * cos(az));
            eye[1] = (float)(orbit.eyeY * cos(el) * sin(az));
            eye[2] = (float)(orbit.eyeZ * sin(el));
            // Horizontal distance at which a ray of this elevation from the eye meets z = 0. With
            // equal eyeX, eyeY and eyeZ the centre falls on the origin in the plane.
            const double t = eye[2] * tan(M_PI / 2 - el);
            centre[0] = (float)(eye[0] - t * cos(az));
            centre[1] = (float)(eye[1] - t * sin(az));
            centre[2] = orbit.lookAtZ;
            if (view == 6 || view == 7) {
                fov = p.bowlFovY;
                aspect = p.mainViewport[3] > 0 ? p.mainViewport[2] * (1 + p.aspectStretch) / p.mainViewport[3] : 1;
            } else {
                fov = p.view5FovY;
                aspect = p.sideAspect;
            }
            break;
        }
        case 8:
            // The eye sits frontOffsetY behind the front edge; frontOffsetX serves as its height.
            eye[0] = 0, eye[1] = L / 2 - p.frontOffsetY, eye[2] = p.frontOffsetX;
            setCentre(wideDirection(0) + 90, -100);
            fov = p.frontScale, aspect = p.mainAspect;
            break;
        case 9:
            eye[0] = 0, eye[1] = -(L / 2 - p.rearOffsetY), eye[2] = p.rearOffsetX;
            setCentre(wideDirection(1) + 270, -100);
            fov = p.rearScale, aspect = p.mainAspect;
            break;
        case 16:
        case 17:
        case 34:
        case 35: {
            const bool leftAngle = view == 16 || view == 34;
            // With lr2Angle 10, view 16 aims at 100 degrees and view 17 at 80, each leaning
            // outward from the car.
            const double b = (leftAngle ? p.lr2Angle + 90.0 : 90.0 - p.lr2Angle) * kDeg;
            // 34 and 35 look from the other side at the mirrored mesh
            const float sign = view >= 34 ? -1.0f : 1.0f;
            const float x = (view == 16 || view == 35) ? -sideD : sideD;
            eye[0] = x, eye[1] = 0, eye[2] = 0;
            centre[0] = x + sign * 90.0f * (float)cos(b);
            centre[1] = sign * 90.0f * (float)sin(b);
            centre[2] = -90;
            fov = p.lr2ViewAngle, aspect = p.mainAspect;
            break;
        }
        case 28:
        case 29: {
            const float y = view == 28 ? L / 2 - 20 : -(L / 2 - 30);
            const float reach = view == 28 ? (float)kLookReach : -(float)kLookReach;
            eye[0] = 0, eye[1] = y, eye[2] = 0;
            centre[0] = 0, centre[1] = y + reach, centre[2] = -100;
            fov = 87, aspect = p.sideAspect;
            break;
        }
        case 40:
        case 41: {
            // The eye is L / 2 + 25 above the centre, which at 90 degrees is also the half-height
            // seen. The half-width is that times mainAspect, so the inner picture edge stays 55
            // from the car's centre line.
            const float X = ((L / 2 + 25) * p.mainAspect + 55) * (view == 40 ? -1 : 1);
            eye[0] = X, eye[1] = 0, eye[2] = L / 2 - 65;
            centre[0] = X, centre[1] = 0, centre[2] = -90;
            up[1] = 1, up[2] = 0;
            fov = 90, aspect = p.mainAspect;
            break;
        }
        default:
            // Zero marks a view without a camera here: the view and projection matrices keep their
            // values, and the overlay is still rebuilt from them.
            fov = 0;
            break;
    }
    if (fov != 0) {
        LookAt(p.viewMatrix, eye[0], eye[1], eye[2], centre[0], centre[1], centre[2], up[0], up[1], up[2]);
        PerspectiveMatrix4x4(p.projMatrix, fov, aspect, kNear, kFar);
    }
    // The bowl floor lies at minus shapeDepth, so the overlay is lowered by that depth to rest on
    // it. Views 8 and 9 use the depth of the model that DrawVideo3DVBO draws for them.
    const float g = p.models[view == 8 ? 2 : view == 9 ? 3 : 1].shapeDepth;
    CopyMatrix4x4(p.viewMatrix, p.overlayMatrix);
    TranslateMatrix4x4(p.overlayMatrix, 0, 0, -g);
    if (view != 8 && view != 9) {
        ScaleMatrix4x4(p.overlayMatrix, orbit.carModelScaleX, orbit.carModelScaleY, orbit.carModelScaleZ);
    }
}
