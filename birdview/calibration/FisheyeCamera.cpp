/*
 * Converts between picture pixels, polar ray angles and pinhole projection coordinates of a
 * fisheye camera, and fits the lens polynomial to a measured table. Pixel conversions pass through
 * a position on the sensor: its radius is turned into an angle by IterateAngle or made from one by
 * GetRealHeight, while its direction gives the azimuth. The CameraDistortion conversions that
 * limit their input take maxAngle and maxHeight from the camera record, so these must be filled in
 * beforehand. The CameraLens inverses get no record and derive the limit from the lens itself,
 * remembering the last answer per thread.
 */
#include "FisheyeCamera.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <levmar.h>

#include "LensTable.h"
#include "SensorTable.h"

float GetRealHeight(float angle, float focal, const float* params)
{
    // Only odd powers occur, each made from the one before by another factor of angle squared.
    // With focal 4, k1 = -0.1 and the rest 0, an angle of 0.5 gives 2 - 0.0125 = 1.9875.
    float t2 = angle * angle;
    float t3 = t2 * angle;
    float t5 = t3 * t2;
    float t7 = t5 * t2;
    float t9 = t7 * t2;
    return focal * angle + params[0] * t3 + params[1] * t5 + params[2] * t7 + params[3] * t9;
}

float IterateAngle(float focal, const float* params, float height, float maxAngle)
{
    if (height == 0.0f) return 0.0f;
    // Past the peak h falls again; bisecting over it would walk out beyond
    // the usable angle near the image rim, so the search ends at maxAngle.
    if (!(maxAngle > 0.0f)) return 0.0f;
    if (maxAngle > 2.0f) maxAngle = 2.0f;
    float low = 0.0f;
    float high = maxAngle;
    // Bisection that relies on h rising over the bracket. From the widest start of 2.0, eight
    // halvings leave 0.0078, below the 0.008 at which a straight line through both ends finishes
    // the job.
    while (low < high) {
        float mid = (low + high) * 0.5f;
        float hm = GetRealHeight(mid, focal, params);
        if (static_cast<double>(high) - static_cast<double>(low) < 0.008) {
            float hLow = GetRealHeight(low, focal, params);
            float hHigh = GetRealHeight(high, focal, params);
            float span = hHigh - hLow;
            float angle = span != 0.0f ? low + (high - low) * (height - hLow) / span : low;
            // A negative height drives the bracket down to 0 and extrapolates below it; a height
            // above h(maxAngle) extrapolates past the upper end. Both land on the nearer limit.
            if (!(angle >= 0.0f)) angle = 0.0f;  // also catches NaN
            if (angle > maxAngle) angle = maxAngle;
            return angle;
        }
        if (hm < height) {
            low = mid;
        } else if (hm > height) {
            high = mid;
        } else {
            return mid;
        }
    }
    return low;
}

void CameraLens::GetRealHeightByAngle(float& out, float angle, float focal, const float* params)
{
    out = GetRealHeight(angle, focal, params);
}

void CameraLens::GetRealHeightByRefHeight(float& out, float refHeight, float focal,
                                          const float* params)
{
    // The reference height is focal * tan(angle), so atan2 recovers the angle before the
    // polynomial is applied.
    out = GetRealHeight(std::atan2(refHeight, focal), focal, params);
}

void CameraLens::GetRefHeightByAngle(float& out, float angle, float focal, const float* /*params*/)
{
    out = std::tan(angle) * focal;
}

namespace {

// The peak search runs a whole optimisation; pixel conversions ask it for the
// same lens over and over, so the last lens's answer is kept per thread.
float CachedMaxAngle(float focal, const float* params)
{
    struct Entry {
        bool valid = false;
        float lens[5] = {};
        float maxAngle = 0.0f;
    };
    thread_local Entry last;
    // Without params there is no key to compare, so the call goes straight through and leaves the
    // cached entry as it was.
    if (params == nullptr) return CameraLens::GetMaxAngle(focal, params);
    const float lens[5] = {focal, params[0], params[1], params[2], params[3]};
    // The comparison is bitwise over all five values. A lens holding a NaN therefore still matches
    // itself, and 0 against -0 merely costs one more search. One entry is kept, so alternating
    // between two lenses searches every time.
    if (!last.valid || std::memcmp(last.lens, lens, sizeof lens) != 0) {
        last.maxAngle = CameraLens::GetMaxAngle(focal, params);
        std::memcpy(last.lens, lens, sizeof lens);
        last.valid = true;
    }
    return last.maxAngle;
}

}  // namespace

void CameraLens::GetRefHeightByRealHeight(float& out, float realHeight, float focal,
                                          const float* params)
{
    out = std::tan(IterateAngle(focal, params, realHeight, CachedMaxAngle(focal, params))) * focal;
}

void CameraLens::GetAngleByRealHeight(float& out, float realHeight, float focal,
                                      const float* params)
{
    out = IterateAngle(focal, params, realHeight, CachedMaxAngle(focal, params));
}

void CameraLens::GetAngleByRefHeight(float& out, float refHeight, float focal,
                                     const float* /*params*/)
{
    out = std::atan2(refHeight, focal);
}

namespace {

// A NaN focal length fails the > 0 test; an infinite one needs the isfinite test.
bool UsableCamera(const CameraInternal* cam)
{
    return cam != nullptr && cam->width > 0 && cam->height > 0 && cam->focal > 0.0f &&
           std::isfinite(cam->focal);
}

bool ToPixel(float& px, float& py, const CameraInternal* cam, float sx, float sy, bool clamp)
{
    // Callers build sy as radius * cos(azimuth), positive towards the top of the picture where
    // azimuth is 0, hence the change of sign on the way to the sensor.
    return CameraSensor::PositionToPixel(px, py, sx, -sy, cam->centerX, cam->centerY,
                                         cam->mirror != 0, cam->width, cam->height, cam->sensor,
                                         clamp);
}

void ToPosition(float& sx, float& sy, const CameraInternal* cam, float px, float py)
{
    // Callers use the position without asking for a status. Presetting it means that an unwritten
    // result reads as radius 0, the optical axis, rather than as garbage.
    sx = 0.0f;
    sy = 0.0f;
    CameraSensor::PixelToPosition(sx, sy, px, py, cam->centerX, cam->centerY, cam->mirror != 0,
                                  cam->width, cam->height, cam->sensor);
}

}  // namespace

bool CameraDistortion::PixelFromProj(float& px, float& py, const CameraInternal* cam, float ux,
                                     float uy, bool clamp)
{
    if (!UsableCamera(cam)) return false;
    float rho = std::sqrt(ux * ux + uy * uy);
    float hp = 0.0f;
    CameraLens::GetRealHeightByRefHeight(hp, rho, cam->focal, cam->distorParam);
    float sx = 0.0f;
    float sy = 0.0f;
    // Scaling both components by hp / rho changes the radius and keeps the direction: (3, 4) has
    // rho 5 and becomes (0.6 hp, 0.8 hp). On the axis the division would be 0 / 0, so the position
    // stays 0.
    if (rho > 0.0f) {
        sx = hp * ux / rho;
        sy = hp * uy / rho;
    }
    return ToPixel(px, py, cam, sx, sy, clamp);
}

bool CameraDistortion::PixelFromPolar(float& px, float& py, const CameraInternal* cam, float angle,
                                      float azimuth, bool clamp)
{
    if (!UsableCamera(cam)) return false;
    // An angle past the limit still yields the pixel on the usable rim at the same azimuth, but
    // the return value is false.
    float limited = angle > cam->maxAngle ? cam->maxAngle : angle;
    float hp = GetRealHeight(limited, cam->focal, cam->distorParam);
    bool inside = ToPixel(px, py, cam, hp * std::sin(azimuth), hp * std::cos(azimuth), clamp);
    return inside && angle <= cam->maxAngle;
}

bool CameraDistortion::ProjectFromPixel(float& ux, float& uy, const CameraInternal* cam, float px,
                                        float py)
{
    if (!UsableCamera(cam)) return false;
    float sx;
    float sy;
    ToPosition(sx, sy, cam, px, py);
    float rs = std::sqrt(sx * sx + sy * sy);
    // The search is asked for heights up to maxHeight only; the return value tells whether the
    // pixel itself lay within it.
    float limited = rs > cam->maxHeight ? cam->maxHeight : rs;
    if (limited <= 0.0f) {
        ux = 0.0f;
        uy = 0.0f;
    } else {
        float ref = std::tan(IterateAngle(cam->focal, cam->distorParam, limited, cam->maxAngle)) *
                    cam->focal;
        ux = ref * sx / limited;
        uy = ref * sy / limited;
    }
    return rs <= cam->maxHeight;
}

bool CameraDistortion::ProjectFromPolar(float& ux, float& uy, const CameraInternal* cam,
                                        float angle, float azimuth)
{
    if (!UsableCamera(cam)) return false;
    float limited = angle > cam->maxAngle ? cam->maxAngle : angle;
    float ref = cam->focal * std::tan(limited);
    ux = ref * std::sin(azimuth);
    uy = ref * std::cos(azimuth);
    return angle <= cam->maxAngle;
}

bool CameraDistortion::PolarFromPixel(float& angle, float& azimuth, const CameraInternal* cam,
                                      float px, float py)
{
    if (!UsableCamera(cam)) return false;
    float sx;
    float sy;
    ToPosition(sx, sy, cam, px, py);
    float rs = std::sqrt(sx * sx + sy * sy);
    float limited = rs > cam->maxHeight ? cam->maxHeight : rs;
    // The arguments are x first, so azimuth 0 lies along +y and grows towards +x: the position (1,
    // 0) gives pi/2.
    azimuth = std::atan2(sx, sy);
    angle = IterateAngle(cam->focal, cam->distorParam, limited, cam->maxAngle);
    return rs <= cam->maxHeight;
}

bool CameraDistortion::PolarFromProj(float& angle, float& azimuth, const CameraInternal* cam,
                                     float ux, float uy)
{
    if (!UsableCamera(cam)) return false;
    azimuth = std::atan2(ux, uy);
    angle = std::atan2(std::sqrt(ux * ux + uy * uy), cam->focal);
    // The limit itself counts as outside here. Both outputs are written even when the result is
    // false, and angle is not limited.
    return angle < cam->maxAngle;
}

namespace {

// Travels through levmar as its opaque data pointer. The rows are borrowed and must outlive the
// fit.
struct FitData {
    float focal;
    const DistortionItem* rows;
};

}  // namespace

void CalculateFishParam(float* p, float* hx, int /*m*/, int n, void* data)
{
    const auto* fit = static_cast<const FitData*>(data);
    // The optimiser works on scaled unknowns: p[2] = 0.8 means k3 = 0.2. The same factors are
    // applied to the result in CalucateFishParam, and the two places must change together.
    const float params[4] = {p[0], p[1] * 0.5f, p[2] * 0.25f, p[3] * 0.125f};
    for (int i = 0; i < n; ++i) hx[i] = GetRealHeight(fit->rows[i].angle, fit->focal, params);
}

void CalucateFishParam(float focal, DistortionItem* rows, int count, float* params)
{
    // Clearing first means every early return leaves the plain lens h = focal * angle. Four
    // unknowns need at least four rows.
    for (int k = 0; k < 4; ++k) params[k] = 0.0f;
    if (rows == nullptr || count < 4) return;

    std::vector<float> measured(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) measured[static_cast<size_t>(i)] = rows[i].height;
    // The 16 extra floats at the end receive the 4 x 4 covariance matrix.
    std::vector<float> work(static_cast<size_t>(LM_DIF_WORKSZ(4, count)) + 16);
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Initial damping, three stopping thresholds and the step for difference derivatives. The
    // model is linear in p, so even a step as coarse as 1.0 gives the true slope apart from
    // rounding.
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 1.0f};
    float info[LM_INFO_SZ];
    FitData data{focal, rows};
    slevmar_dif(CalculateFishParam, p, measured.data(), 4, count, 400, opts, info, work.data(),
                work.data() + LM_DIF_WORKSZ(4, count), &data);

    const float fitted[4] = {p[0], p[1] * 0.5f, p[2] * 0.25f, p[3] * 0.125f};
    // a table of non-numbers would otherwise poison every conversion
    for (float v : fitted)
        if (!std::isfinite(v)) return;
    // Copied only after all four passed the test, so params never holds a partly usable fit.
    for (int k = 0; k < 4; ++k) params[k] = fitted[k];
}
