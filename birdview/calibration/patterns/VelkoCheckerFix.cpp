#include "VelkoCheckerFix.h"

#include <cmath>

namespace {

const float kFrontRegion[4] = {0.166667f, 0.29167f, 0.666667f, 0.666667f};
const float kSideRegion[4] = {0.08f, 0.0416667f, 0.8f, 0.916667f};
const float kRearRegion[4] = {0.25f, 0.29167f, 0.5f, 0.666667f};

// The world grid is 4 rows of 6 corners whichever way a camera sees it.
constexpr int kRows = 4;
constexpr int kCols = 6;

// An int from a pattern parameter; values an int cannot hold read as 0.
int Truncated(float v)
{
    return std::isfinite(v) && std::fabs(v) < 2.0e9f ? static_cast<int>(v) : 0;
}

Vector3f At(double x, double z) { return Vector3f(static_cast<float>(x), 0.0f, static_cast<float>(z)); }

}  // namespace

const char* VelkoCheckerFix::mClassName =
    BasePattern::RegistPattern("VelkoCheckerFix", []() -> BasePattern* { return GetInstance(); });

VelkoCheckerFix* VelkoCheckerFix::GetInstance()
{
    static VelkoCheckerFix instance;
    return &instance;
}

Vector3f VelkoCheckerFix::GetBlankRectSize()
{
    return Vector3f(static_cast<float>(mPatternLength), 0.0f, static_cast<float>(mPatternWidth));
}

float VelkoCheckerFix::GetFrontPosition() { return static_cast<float>(mPatternLength / 2 - mFrontOffset); }

void VelkoCheckerFix::ParseParams(float* params)
{
    CheckerPattern::ParseParams(params);
    mFrontOffset = Truncated(params[1]);
    mPatternLength = Truncated(params[2]);
    mPatternWidth = Truncated(params[3]);
    mSideOffset = Truncated(params[4]);
    mRotated = false;
}

void VelkoCheckerFix::GetMajorDetectRegion(int camera, float* region) const
{
    const float* r = camera == 0 ? kFrontRegion : camera == 2 ? kRearRegion : kSideRegion;
    for (int k = 0; k < 4; ++k) region[k] = r[k];
}

int VelkoCheckerFix::GetMinorPointCount(int camera) const
{
    if (camera >= 0 && camera <= 3) return 8;
    return camera == 4 || camera == 5 ? 4 : 0;
}

void VelkoCheckerFix::GetMainQuad(int /*camera*/, int* quad) const
{
    // rotated detections come back in the world grid's order
    quad[0] = 0;
    quad[1] = kCols - 1;
    quad[2] = (kRows - 1) * kCols;
    quad[3] = kRows * kCols - 1;
}

void VelkoCheckerFix::FillMajorPatternPos(Vector3f* out, int camera) const
{
    const double S = mSquareSize;
    const int h = mPatternLength / 2, w2 = mPatternWidth / 2, O = mSideOffset;
    double x0 = 0.0, z0 = 0.0, dxr = 0.0, dzr = 0.0, dxc = 0.0, dzc = 0.0;
    switch (camera) {
    case 0:
        x0 = mSquareSize * kRows + mSquareSize / 2 + h;
        z0 = -0.5 * (kCols - 1) * S;
        dxr = -S; dzc = S;
        break;
    case 2:
        x0 = -(mSquareSize * kRows + h + mSquareSize / 2);
        z0 = 0.5 * (kCols - 1) * S;
        dxr = S; dzc = -S;
        break;
    case 1:
    case 4:
        x0 = (h - O) - 1.5 * S;
        z0 = w2 + (kRows + 0.5) * S;
        dxc = -S; dzr = -S;
        break;
    case 3:
    case 5:
        x0 = (h - O) - (kCols + 0.5) * S;
        z0 = -w2 - (kRows + 0.5) * S;
        dxc = S; dzr = S;
        break;
    default:
        for (int k = 0; k < kRows * kCols; ++k) out[k] = Vector3f();
        return;
    }
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) out[kCols * r + c] = At(x0 + r * dxr + c * dxc, z0 + r * dzr + c * dzc);
}

void VelkoCheckerFix::FillMinorPatternPos(Vector3f* out, int camera) const
{
    const double S = mSquareSize, h = mPatternLength / 2;
    const double a = h + 1.5 * S, b = h + (kRows - 0.5) * S, z1 = 6.5 * S, z2 = 9.5 * S;
    const Vector3f front[8] = {At(b, -z2), At(b, -z1), At(a, -z2), At(a, -z1),
                               At(b, z1), At(b, z2), At(a, z1), At(a, z2)};
    const Vector3f side[8] = {At(b, z2), At(a, z2), At(b, z1), At(a, z1),
                              At(-a, z2), At(-b, z2), At(-a, z1), At(-b, z1)};
    const Vector3f* src = camera == 0 || camera == 2 ? front : side;
    int n = GetMinorPointCount(camera);
    for (int k = 0; k < n; ++k) {
        // camera 4 takes the rear rectangle of its side
        Vector3f p = camera == 4 ? side[4 + k] : src[k];
        if (camera == 2 || camera == 3 || camera == 5) p = Vector3f(-p.x, 0.0f, -p.z);
        out[k] = p;
    }
}

int VelkoCheckerFix::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x,
                                        int y, int width, int height, Vector2f* out,
                                        bool fromPrevious) const
{
    if (out == nullptr) return 0;
    if (!mRotated) {
        int n = CheckerPattern::DetectMajorPattern(view, stride, camera, x, y, width, height, out, fromPrevious);
        if (camera <= 3 || n != 0) return n;
        mRotated = true;
    }
    int n = CheckerPattern::DetectMajorPattern(view, stride, camera, x, y, width, height, out, fromPrevious);
    if (n != kRows * kCols || camera <= 3) return n;
    // the rotated grid has 6 rows of 4; back into 4 rows of 6 (also when
    // the first attempt already looked for the rotated grid)
    Vector2f e[kRows * kCols];
    for (int i = 0; i < kRows; ++i)
        for (int k = 0; k < kCols; ++k)
            e[kCols * i + k] = camera == 4 ? out[i + kRows * (kCols - 1 - k)] : out[(kRows - 1 - i) + kRows * k];
    for (int k = 0; k < n; ++k) out[k] = e[k];
    return n;
}

int VelkoCheckerFix::DetectMinorPattern(const unsigned char*, int, int, Vector2f*)
{
    // the minor rectangles are not searched yet: the camera's minor step fails
    return 0;
}

int VelkoCheckerFix::AdjustMinorPattern(int, const Vector2f*, int) { return ADJUST_ERR_UNSUPPORTED; }

int VelkoCheckerFix::GenerateManualImage(const unsigned char* const*, int, unsigned char*, int&, int&,
                                         Vector2f*, int&)
{
    return ADJUST_ERR_UNSUPPORTED;
}

int VelkoCheckerFix::GenerateTuningImage(const unsigned char*, int, int, unsigned char*, int&, int&,
                                         Vector2f*, int&)
{
    return ADJUST_ERR_UNSUPPORTED;
}

int VelkoCheckerFix::ManualAdjust(const unsigned char* const*, int, const Vector2f*, int)
{
    return ADJUST_ERR_UNSUPPORTED;
}

int VelkoCheckerFix::TuningAdjust(const unsigned char*, int, int, const Vector2f*, int)
{
    return ADJUST_ERR_UNSUPPORTED;
}
