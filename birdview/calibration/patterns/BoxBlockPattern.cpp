/*
 * Computes where sixteen block corners lie on a vertical wall, finds them in a camera picture and
 * fits the camera to them. ParseParams has to run first, since the positions come from the sizes
 * it stores in the shared instance. Detection splits the picture into four windows in the same
 * block order as the computed positions, so pixel i and world point i belong together.
 * AdjustPattern lays the wall flat so that RectanglePattern can fit it, then turns the fitted
 * camera back. The minor, manual and tuning steps do no work here and report no points or success.
 */
#include "BoxBlockPattern.h"

#include <Matrix4x4.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

bool Known(int camera)
{
    return camera >= 0 && camera < 4;
}

// The rotation by degrees about the horizontal line through pivot along axis.
Matrix4x4 TurnAbout(const Vector3f& pivot, const Vector3f& axis, double degrees)
{
    Matrix4x4 m;
    m.LoadIdentity();
    m.Translate(pivot);
    m.Rotate(degrees, axis);
    m.Translate(pivot * -1.0f);
    return m;
}

} // namespace

BoxBlockPattern* BoxBlockPattern::GetInstance()
{
    static BoxBlockPattern instance;
    return &instance;
}

Vector3f BoxBlockPattern::GetBlankRectSize()
{
    return Vector3f(150.0f, 0.0f, 150.0f);
}

float BoxBlockPattern::GetFrontPosition()
{
    return 75.0f;
}

// Reads four floats; a null pointer keeps the sizes already stored. While the sizes are zero all
// sixteen points of a face coincide, and AdjustPattern then finds no axis to turn about.
void BoxBlockPattern::ParseParams(float* params)
{
    if (params == nullptr) {
        return;
    }
    mBlockSize = PatternInt(params[0]);
    mRowGap = PatternInt(params[3]);
    // The column gap is not a parameter of its own but follows from the block: a block of 100
    // gives a gap of 220.
    mColumnGap = PatternInt(static_cast<double>(mBlockSize) * 2.2);
    mBoxSizeZ = PatternInt(params[1]);
    mBoxSizeX = PatternInt(params[2]);
}

void BoxBlockPattern::GetMajorDetectRegion(int, float* region) const
{
    if (region == nullptr) {
        return;
    }
    region[0] = 0.1f;
    region[1] = 0.0f;
    region[2] = 0.8f;
    region[3] = 1.0f;
}

int BoxBlockPattern::GetMajorPointCount(int) const
{
    return kFacePoints;
}

int BoxBlockPattern::GetMinorPointCount(int) const
{
    return 0;
}

// Writes four points per block, upper row first: the starting corner, the next one along h, the
// one below the start, and the one diagonal to it. An unknown camera leaves out untouched.
void BoxBlockPattern::FillMajorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || !Known(camera)) {
        return;
    }
    const double a = mBlockSize, b = mRowGap, c = mColumnGap;
    const double hx = mBoxSizeX / 2.0, hz = mBoxSizeZ / 2.0;
    // Centres the two rows on y = 0: a block of 100 and a row gap of 50 put the upper row from 125
    // down to 25 and the lower one from -25 to -125.
    const double y0 = a + static_cast<int>(b / 2);
    struct Face {
        double px, pz, hx, hz;
    };
    // Cameras 0 to 3 get the walls at +x, +z, -x and -z, and h runs along the wall. The start lies
    // half the face's width before the wall's middle: block 100 and column gap 220 give blocks
    // from -210 to -110 and from 110 to 210.
    const Face faces[4] = {
        {hx, -a - c / 2, 0, 1},
        {a + c / 2, hz, -1, 0},
        {-hx, a + c / 2, 0, -1},
        {-a - c / 2, -hz, 1, 0},
    };
    const Face& f = faces[camera];
    const Vector3f p(static_cast<float>(f.px), static_cast<float>(y0), static_cast<float>(f.pz));
    const Vector3f h(static_cast<float>(f.hx), 0.0f, static_cast<float>(f.hz));
    const Vector3f down(0.0f, -1.0f, 0.0f);
    const float side = static_cast<float>(a), across = static_cast<float>(a + c), drop = static_cast<float>(a + b);
    const Vector3f base[4] = {p, p + h * across, p + down * drop, p + h * across + down * drop};
    for (int k = 0; k < 4; ++k) {
        out[4 * k] = base[k];
        out[4 * k + 1] = base[k] + h * side;
        out[4 * k + 2] = base[k] + down * side;
        out[4 * k + 3] = base[k] + h * side + down * side;
    }
}

void BoxBlockPattern::FillMinorPatternPos(Vector3f*, int) const {}

// Picks corner k of block k, which are the four outermost corners of the face, in the order upper
// start, upper end, lower start, lower end.
void BoxBlockPattern::GetMainQuad(int, int* quad) const
{
    if (quad == nullptr) {
        return;
    }
    quad[0] = 0;
    quad[1] = 5;
    quad[2] = 10;
    quad[3] = 15;
}

int BoxBlockPattern::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                                        int width, int height, Vector2f* out, bool) const
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) {
        return 0;
    }
    const CameraInternal& in = mCameraInternals[camera];
    // Compares pixels per sensor unit across and down. Without usable sensor sizes it stays 1.0,
    // which leads to the direct search below.
    double ratio = 1.0;
    if (in.sensorWidth > 0.0f && in.sensorHeight > 0.0f && in.height > 0) {
        ratio = (static_cast<double>(in.width) / in.sensorWidth) /
                (static_cast<double>(in.height) / in.sensorHeight);
    }
    if ((ratio >= 0.8 && ratio <= 1.2) || !std::isfinite(ratio) || !(ratio > 0.0)) {
        return DetectMajorBlocks(view, stride, camera, x, y, width, height, out);
    }
    // Only whole factors are used, on the axis with fewer pixels per unit: a ratio of 0.5 doubles
    // the width, a ratio of 2.0 doubles the height.
    const int sx = ratio < 1.0 ? static_cast<int>(1.0 / ratio) : 1;
    const int sy = static_cast<int>(std::max(ratio, 1.0));
    const int w2 = static_cast<int>(in.width * sx + 0.5), h2 = static_cast<int>(in.height * sy + 0.5);
    if (w2 <= 0 || h2 <= 0) {
        return 0;
    }
    std::vector<unsigned char> stretched(static_cast<size_t>(w2) * h2);
    ImageProcess::ScaleImage(view, in.width, in.height, stride, stretched.data(), w2, h2, w2);
    const int n = DetectMajorBlocks(stretched.data(), w2, camera, static_cast<int>(x * sx + 0.5),
                                    static_cast<int>(y * sy + 0.5), static_cast<int>(width * sx + 0.5),
                                    static_cast<int>(height * sy + 0.5), out);
    // The corners were found in the stretched picture, so they are divided back into pixels of the
    // view.
    for (int i = 0; i < n; ++i) {
        out[i].x /= static_cast<float>(sx);
        out[i].y /= static_cast<float>(sy);
    }
    return n;
}

int BoxBlockPattern::DetectMajorBlocks(const unsigned char* view, int stride, int, int x, int y, int width,
                                       int height, Vector2f* out) const
{
    if (view == nullptr || out == nullptr || width <= 0 || height <= 0) {
        return 0;
    }
    // The windows overlap so that a block near the middle is not cut: at height 1000 they are 580
    // tall and start at 0 and 400, sharing 180 rows. Left and right windows share one column.
    const int hw = static_cast<int>(width / 2);
    const int wh = static_cast<int>(0.58 * height);
    const int y1 = static_cast<int>(y + 0.4 * height);
    const int l1 = static_cast<int>(0.2 * width);
    const int l2 = static_cast<int>(0.05 * width);
    const int origins[4][2] = {{x, y}, {x + hw - 1, y}, {x, y1}, {x + hw - 1, y1}};
    // the detector fills a whole corner list; one block's four go to out
    std::vector<float> corners(2 * PatternDetect::kCornerListPoints);
    int total = 0;
    bool all = true;
    for (int k = 0; k < 4; ++k) {
        std::fill(corners.begin(), corners.end(), 0.0f);
        int n = PatternDetect::DetectQuadByLines(view, stride, origins[k][0], origins[k][1], hw, wh, 0.2f, 1.5f,
                                                 20.0f, 1024, l1, l2, 4, false, corners.data());
        // An empty first search is repeated with 4.0 in place of 1.5 and all else equal.
        if (n == 0) {
            n = PatternDetect::DetectQuadByLines(view, stride, origins[k][0], origins[k][1], hw, wh, 0.2f, 4.0f,
                                                 20.0f, 1024, l1, l2, 4, false, corners.data());
        }
        const int kept = std::min(n, 4);
        for (int i = 0; i < kept; ++i) {
            // Block k goes to slots 4k to 4k + 3 even if an earlier block was missed, which keeps
            // it matched to FillMajorPatternPos.
            out[4 * k + i] = Vector2f(corners[2 * i], corners[2 * i + 1]);
        }
        all = all && kept == 4;
        total += kept;
    }
    // Refining walks all sixteen slots, so it waits until each block has filled its four.
    if (all) {
        for (int i = 0; i < kFacePoints; ++i) {
            PatternDetect::GetAccuratePoint(view, stride, out[i].x, out[i].y, &out[i].x, &out[i].y);
        }
    }
    return total;
}

int BoxBlockPattern::DetectMinorPattern(const unsigned char*, int, int, Vector2f*)
{
    return 0;
}

int BoxBlockPattern::AdjustMinorPattern(int, const Vector2f*, int)
{
    return ADJUST_OK;
}

// Leaves image, sizes, points and count as the caller set them, although it returns ADJUST_OK.
int BoxBlockPattern::GenerateManualImage(const unsigned char* const*, int, unsigned char*, int&, int&,
                                         Vector2f*, int&)
{
    return ADJUST_OK;
}

int BoxBlockPattern::GenerateTuningImage(const unsigned char*, int, int, unsigned char*, int&, int&,
                                         Vector2f*, int&)
{
    return ADJUST_OK;
}

int BoxBlockPattern::ManualAdjust(const unsigned char* const*, int, const Vector2f*, int)
{
    return ADJUST_OK;
}

int BoxBlockPattern::TuningAdjust(const unsigned char*, int, int, const Vector2f*, int)
{
    return ADJUST_OK;
}

int BoxBlockPattern::AdjustPattern(CameraInternal* internal, CameraExternal* external, const Vector2f* pixels,
                                   Vector3f* world, int count, int* quad) const
{
    if (internal == nullptr || external == nullptr || pixels == nullptr || world == nullptr || count <= 0 ||
        count > kFacePoints) {
        return ADJUST_ERR_BAD_VALUE;
    }
    // point tuning passes no quad; its few ground points do not make a face
    int fixed[4] = {0, 5, 10, 15};
    int* q = quad != nullptr ? quad : fixed;
    // Both the caller's quad and the fixed one are checked against count, because they index world
    // and laid below.
    for (int i = 0; i < 4; ++i) {
        if (q[i] < 0 || q[i] >= count) {
            std::printf("BoxBlockPattern::AdjustPattern: %d points do not hold the face's quad\n", count);
            return ADJUST_ERR_DEGENERATE;
        }
    }
    const Vector3f a = world[q[0]], b = world[q[1]];
    const Vector3f axis = (b - a).Normalized();
    // A unit vector passes; a zero vector or NaN, from two coinciding corners, fails the negated
    // test.
    if (!(axis.Length() > 0.5f)) {
        return ADJUST_ERR_DEGENERATE;
    }
    // The pivot lies in the wall at y = 0, so the quarter turn brings the whole face to y = 0: a
    // point 125 up ends 125 away from the axis on the ground. The caller's world points stay as
    // they are.
    const Vector3f pivot((a.x + b.x) / 2.0f, 0.0f, (a.z + b.z) / 2.0f);
    const Matrix4x4 flat = TurnAbout(pivot, axis, -90.0);
    Vector3f laid[kFacePoints];
    for (int i = 0; i < count; ++i) {
        laid[i] = flat.TransformPoint(world[i]);
    }
    const int r = RectanglePattern::AdjustPattern(internal, external, pixels, laid, count, q);
    // The fit describes a camera over the laid face, so the opposite turn brings it back to the
    // wall. Position and look-at turn as points, the up vector as a direction without the pivot's
    // shift. After a failed fit nothing is turned.
    if (r == ADJUST_OK) {
        const Matrix4x4 back = TurnAbout(pivot, axis, 90.0);
        external->CameraPos = back.TransformPoint(external->CameraPos);
        external->LookatPos = back.TransformPoint(external->LookatPos);
        external->CameraUp = back.TransformVector(external->CameraUp);
    }
    return r;
}
