#pragma once

// Fisheye lens model: real image height h(t) = F t + k1 t^3 + k2 t^5 +
// k3 t^7 + k4 t^9 of a ray at angle t to the optical axis, and the camera
// conversions between pixels, polar angles (t, azimuth; azimuth 0 at the
// top of the picture, pi/2 to its right) and pinhole projection coordinates.

#include "CameraRecords.h"

// One row of a lens distortion table: angle in radians, real height, and two
// values the fit does not use.
struct DistortionItem {
    float angle;
    float height;
    float third;
    float fourth;
};

float GetRealHeight(float angle, float focal, const float* params);

// Angle whose real height is height, searched on [0, maxAngle] where h rises;
// never beyond maxAngle.
float IterateAngle(float focal, const float* params, float height, float maxAngle = 2.0f);

// Fits k1..k4 of a lens with focal length focal to the table rows; params
// stay 0 with fewer than four rows.
void CalucateFishParam(float focal, DistortionItem* rows, int count, float* params);
// Model function of the fit (levmar callback).
void CalculateFishParam(float* p, float* hx, int m, int n, void* data);

class CameraDistortion {
public:
    CameraDistortion() {}
    ~CameraDistortion() {}

    // Each conversion returns false, leaving its outputs untouched, for a
    // camera without a usable picture size, focal length or sensor grid.
    static bool PixelFromProj(float& px, float& py, const CameraInternal* cam, float ux, float uy,
                              bool clamp);
    static bool PixelFromPolar(float& px, float& py, const CameraInternal* cam, float angle,
                               float azimuth, bool clamp);
    static bool ProjectFromPixel(float& ux, float& uy, const CameraInternal* cam, float px,
                                 float py);
    static bool ProjectFromPolar(float& ux, float& uy, const CameraInternal* cam, float angle,
                                 float azimuth);
    static bool PolarFromPixel(float& angle, float& azimuth, const CameraInternal* cam, float px,
                               float py);
    static bool PolarFromProj(float& angle, float& azimuth, const CameraInternal* cam, float ux,
                              float uy);
};
