/*
 * Calibrates four cameras from a checkerboard and two rectangles per camera, working on the
 * cameras' stored lens and pose. Major detection or the operator's four picks fix a first pose.
 * With that pose the ground around the board is redrawn as a flat "minor" image, where the two
 * rectangles are sought, and their corners are carried back to camera pixels. A nested distance
 * fit then refines lens and pose together. Since drawing and converting read the stored pose, the
 * board step must come before the rectangle step, and merging comes after both because it measures
 * from the stored board and rectangle pixels.
 */
#include "VelkoCheckerQuad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <Matrix4x4.h>
#include <levmar.h>

#include "AdjustUtilities.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// Search areas per camera as x, y, width and height in fractions of the picture. For camera 0 in a
// 1280 x 960 picture this is x 106, y 280, width 1066, height 640.
const float kRegions[4][4] = {
    {0.083333f, 0.29167f, 0.8333333f, 0.666667f},
    {0.166667f, 0.0416667f, 0.666667f, 0.916667f},
    {0.166667f, 0.29167f, 0.666667f, 0.666667f},
    {0.166667f, 0.0416667f, 0.666667f, 0.916667f},
};
constexpr int kRows = 4;
constexpr int kCols = 6;
constexpr int kBoardPoints = kRows * kCols;
constexpr int kFitPoints = 64;
constexpr float kDegrees = 57.2957763671875f;

bool Known(int camera)
{
    return camera >= 0 && camera < 4;
}

// Camera axes worked out once, so that a loop over many ground points need not rebuild them for
// each projection.
struct Frame {
    Vector3f position, forward, up, right;
};

Frame FrameOf(const CameraExternal& ex)
{
    Frame f{ex.CameraPos, (ex.LookatPos - ex.CameraPos).Normalized(), ex.CameraUp, {}};
    f.right = (f.forward ^ f.up).Normalized();
    return f;
}

// What the lens fit carries into its model functions.
struct DistanceFit {
    // Shared by the outer lens fit and the inner pose fit: "stored" is the lens the fit began with
    // and must stay unchanged while it runs, "internal" is the lens being tried, and "output"
    // stays null until the final evaluation, when the pose is wanted.
    Vector2f pixels[kFitPoints];
    int pairs[2 * VelkoCheckerQuad::kMaxPairs];
    int pairCount = 0;
    float targets[VelkoCheckerQuad::kMaxPairs] = {};
    const CameraInternal* stored = nullptr;
    CameraInternal internal;
    CameraExternal external;
    CameraExternal* output = nullptr;
    Vector3f reference;
    int count = 0;
};

// Focal length, distortion terms and maxHeight are scaled by one factor, so the lens curve keeps
// its shape and only its size changes. Changing one of them alone would give a different lens.
void ScaleLens(CameraInternal& in, const CameraInternal& from, float scale)
{
    in.focal = from.focal * scale;
    for (int k = 0; k < 4; ++k) in.distorParam[k] = from.distorParam[k] * scale;
    in.maxHeight = from.maxHeight * scale;
}

bool Inside(const Vector2f* p, int count, float w, float h)
{
    // The test is written as a negated "all is well", so NaN and infinity fail too. The right and
    // bottom edges are outside: x equal to w is refused.
    for (int i = 0; i < count; ++i)
        if (!(std::isfinite(p[i].x) && std::isfinite(p[i].y) && p[i].x >= 0.0f && p[i].y >= 0.0f && p[i].x < w &&
              p[i].y < h))
            return false;
    return true;
}

} // namespace

// One shared object: stored poses, pixels and step counters carry over from one caller to the
// next.
VelkoCheckerQuad* VelkoCheckerQuad::GetInstance()
{
    static VelkoCheckerQuad instance;
    return &instance;
}

// Expects at least four values, as indices 1 to 3 are read here. A null pointer leaves the earlier
// layout in place.
void VelkoCheckerQuad::ParseParams(float* params)
{
    if (params == nullptr) return;
    CheckerPattern::ParseParams(params);
    mFrontOffset = PatternInt(params[1]);
    mSideWidth1 = PatternInt(params[2]);
    mSideWidth3 = PatternInt(params[3]);
}

// A camera outside 0 to 3 gets a region of zeros rather than a read beyond the table.
void VelkoCheckerQuad::GetMajorDetectRegion(int camera, float* region) const
{
    if (region == nullptr) return;
    for (int k = 0; k < 4; ++k) region[k] = Known(camera) ? kRegions[camera][k] : 0.0f;
}

int VelkoCheckerQuad::GetMinorPointCount(int) const
{
    return kMinorCorners;
}

// Rows run from the largest x down to 0, and columns run along z, centred on 0. With 4 rows, 6
// columns and S = 100, point 0 is (300, 0, -250) and point 23 is (0, 0, 250). The stored major
// pixels must follow this same order.
void VelkoCheckerQuad::FillMajorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || !Known(camera)) return;
    const int rows = GetCentralRow(camera), cols = GetCentralCol(camera);
    const int S = mSquareSize;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const float x = static_cast<float>((rows - 1) * S) - static_cast<float>(S * r);
            const float z = static_cast<float>((cols - 1) * -0.5 * S) + static_cast<float>(S * c);
            out[r * cols + c] = Vector3f(x, 0.0f, z);
        }
    }
}

// Corners 0 to 3 are the rectangle at negative z and 4 to 7 the one at positive z, each listed
// with larger x first and then smaller z first. The pair table, the pixel order and the expected
// positions all rely on this numbering.
void VelkoCheckerQuad::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || !Known(camera)) return;
    const double S = mSquareSize;
    // Cameras 0 and 2 have rectangles 2 squares deep and 3 wide, spanning 19 squares between their
    // outer edges (-9.5 S to 9.5 S).
    if (camera % 2 == 0) {
        const double t[8][2] = {{2 * S, -9.5 * S}, {2 * S, -6.5 * S}, {0, -9.5 * S}, {0, -6.5 * S},
                                {2 * S, 6.5 * S},  {2 * S, 9.5 * S},  {0, 6.5 * S}, {0, 9.5 * S}};
        for (int i = 0; i < 8; ++i) out[i] = GroundAt(t[i][0], t[i][1]);
        return;
    }
    // g is half the side width, so the rectangles' outer edges lie at -g and g. With S = 100 and a
    // side width of 2000 they cover z from -1000 to -800 and from 800 to 1000.
    const double g = (camera == 1 ? mSideWidth1 : mSideWidth3) / 2.0;
    const double t[8][2] = {{3 * S, -g},         {3 * S, 2 * S - g}, {0, -g}, {0, 2 * S - g},
                            {3 * S, g - 2 * S},  {3 * S, g},         {0, g - 2 * S}, {0, g}};
    for (int i = 0; i < 8; ++i) out[i] = GroundAt(t[i][0], t[i][1]);
}

// Lists the corner pairs whose distances the fit compares: four sides and two diagonals per
// rectangle, then links between the two rectangles. A null array just asks for the count.
// Otherwise the array needs room for 2n + 1 values because of the closing -1, which is 29 for an
// even camera.
int VelkoCheckerQuad::FillMinorPatternOrder(int* pairs, int camera) const
{
    static const int kPairs[14][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {0, 3}, {1, 2}, {4, 5},
                                      {6, 7}, {4, 6}, {5, 7}, {4, 7}, {5, 6}, {2, 7}, {1, 4}};
    // Odd cameras drop the last pair, 1 to 4, and keep 2 to 7, which spans the full side width.
    const int n = camera % 2 == 0 ? 14 : 13;
    if (pairs == nullptr) return n;
    for (int j = 0; j < n; ++j) {
        pairs[2 * j] = kPairs[j][0];
        pairs[2 * j + 1] = kPairs[j][1];
    }
    pairs[2 * n] = -1;
    return n;
}

// Finds a ground point on the board's centre line, beyond its near edge, from the stored board
// pixels and the given camera. Fails unless exactly the full board is stored, so both picking
// branches must leave 24 pixels behind.
bool VelkoCheckerQuad::ReferencePoint(int camera, const CameraInternal& internal, const CameraExternal& external,
                                      Vector3f& point) const
{
    Vector2f stored[kMaxPoints] = {};
    if (RetrieveMajorPatternPixel(camera, stored, kMaxPoints) != kBoardPoints) return false;
    int q[4];
    GetMainQuad(camera, q);
    Vector3f a[4];
    for (int k = 0; k < 4; ++k) a[k] = AdjustUtilities::GetPosition(&internal, &external, stored[q[k]], 0.0f);
    const Vector3f far = (a[0] + a[1]) * 0.5f, near = (a[2] + a[3]) * 0.5f;
    // Going 1.5 times the way from the far edge to the near one passes the near edge by half the
    // board's depth. With far at x = 300 and near at x = 0 the point is at -150.
    point = far + (near - far) * 1.5f;
    return std::isfinite(point.x) && std::isfinite(point.z);
}

// Projects the stored rectangle pixels to the ground with each camera's current lens and pose, so
// the rectangles must have been fitted first.
void VelkoCheckerQuad::FillMergePoints(int camera, Vector3f* out)
{
    if (out == nullptr || !Known(camera)) return;
    Vector2f pixels[kMaxPoints] = {};
    RetrieveMinorPatternPixel(camera, pixels, kMaxPoints);
    Vector3f g[kMinorCorners];
    for (int i = 0; i < kMinorCorners; ++i)
        g[i] = AdjustUtilities::GetPosition(&mCameraInternals[camera], &mCameraExternals[camera], pixels[i], 0.0f);
    // Lists the first rectangle a quarter turn round, smaller x before larger x at each z, while
    // the second keeps its order. Changing this would pair the wrong corners in the merge.
    const int order[kMinorCorners] = {2, 0, 3, 1, 4, 5, 6, 7};
    for (int i = 0; i < kMinorCorners; ++i) out[i] = g[order[i]];
}

// After the base class has joined the cameras, moves them all so that the line between the front
// and rear reference points lies along x with its middle at the origin. If either point cannot be
// found, the base result and the old front position stay.
void VelkoCheckerQuad::MergeCameraExternals(Vector3f** points, int count, int pointCount)
{
    BasePattern::MergeCameraExternals(points, mCameraCount, pointCount);
    Vector3f p0, p2;
    const int rear = mCameraCount / 2;
    if (!ValidCamera(rear) || !ReferencePoint(0, mCameraInternals[0], mCameraExternals[0], p0) ||
        !ReferencePoint(rear, mCameraInternals[rear], mCameraExternals[rear], p2))
        return;
    // Angle of the rear-to-front line in the ground plane. The first matrix only turns the points,
    // to learn where their middle ends up. The second one applies that turn and then shifts the
    // middle to zero.
    const float a = std::atan2(p0.z - p2.z, p0.x - p2.x);
    const Vector3f up(0.0f, 1.0f, 0.0f);
    Matrix4x4 r;
    r.Rotate(a * 57.295776f, up);
    const Vector3f q0 = r.TransformPoint(p0), q2 = r.TransformPoint(p2);
    Matrix4x4 t;
    t.Translate((q0 + q2) * -0.5f);
    t.Rotate(a * 57.295776f, up);
    // With reference points 5000 apart the front one lands at x = 2500, and an offset of 300
    // passes 2200 to PatternInt.
    mFrontPosition = PatternInt(t.TransformPoint(p0).x - static_cast<float>(mFrontOffset));
    for (int i = 0; i < count && i < ADJUST_MAX_CAMERAS; ++i) {
        CameraExternal& ex = mCameraExternals[i];
        // The position is rebuilt from the moved look-at point and the original distance, so
        // rounding in the matrix cannot stretch the viewing distance. Up is a direction and is
        // turned without the shift.
        const float len = (ex.LookatPos - ex.CameraPos).Length();
        const Vector3f dir = t.TransformVector((ex.LookatPos - ex.CameraPos).Normalized());
        ex.CameraUp = t.TransformVector(ex.CameraUp);
        ex.LookatPos = t.TransformPoint(ex.LookatPos);
        ex.CameraPos = ex.LookatPos - dir * len;
    }
}

// Measures the area from the context's cameras, not from this object's own copies. One camera
// without a reference point makes the whole result zero.
Vector3f VelkoCheckerQuad::GetBlankRectSize()
{
    Vector3f r[4];
    for (int c = 0; c < 4; ++c) {
        if (mContext == nullptr) return Vector3f(0.0f, 0.0f, 0.0f);
        const CameraExternal ex = AdjustUtilities::GetCameraExternal(c, mContext);
        const CameraInternal in = AdjustUtilities::GetCameraInternal(c, mContext, false);
        if (!ReferencePoint(c, in, ex, r[c])) return Vector3f(0.0f, 0.0f, 0.0f);
    }
    // The width is twice the distance of the smaller z from the x axis, which relies on the axis
    // running down the middle after merging. Values of -1200 and 1180 give 2400.
    return Vector3f(std::fabs(r[0].x - r[2].x), 0.0f, 2.0f * std::fabs(std::min(r[1].z, r[3].z)));
}

// Lays out the flat image around the board at 20 pixels per square. Pixel (u, v) lies at origin +
// u * axisX - v * axisY. With S = 100, 6 columns and camera 0, length is 2500 and depth 1100, so
// the image is 500 x 220, top is 50 and halfSpan is 90, leaving two bands 160 pixels wide. Outputs
// are usable only when it returns true.
bool VelkoCheckerQuad::GenerateMinorParams(int camera, int& width, int& height, int& halfSpan, float& top,
                                           float& length, Vector3f& origin, Vector3f& axisX,
                                           Vector3f& axisY) const
{
    width = height = halfSpan = 0;
    if (!Known(camera) || mSquareSize <= 0) return false;
    const int S = mSquareSize;
    const float ps = static_cast<float>(S / 20.0);
    const int m = camera % 2 == 0 ? 3 : 2;
    const int k = static_cast<int>(m * S / ps);
    const float wc = camera % 2 == 0 ? 19.0f * S : static_cast<float>(camera == 1 ? mSideWidth1 : mSideWidth3);
    const int cols = GetCentralCol(camera);
    // Half of the room left between the rectangles once the board and its margin are taken out. In
    // the same example: 1900 - 600 - 200 - 700 = 400, so g is 200.
    const int g = (static_cast<int>(wc - 2.0f * ps * k - 2.0f * S) - (cols + 1) * S) / 2;
    const float l = wc + 4.0f * S + static_cast<float>(g);
    const float hm = static_cast<float>(6.0 * S + 0.2 * l);
    const double w = static_cast<double>(l / ps) + 0.5, h = static_cast<double>(hm / ps) + 0.5;
    // Size is checked as double before the cast, so a huge side width cannot overflow an int, and
    // the negated comparisons also refuse NaN.
    if (!(w >= 1.0) || !(h >= 1.0) || w * h > kMaxMinorPixels) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    Vector3f p[kBoardPoints];
    FillMajorPatternPos(p, camera);
    int q[4];
    GetMainQuad(camera, q);
    axisY = ((p[q[0]] + p[q[1]]) * 0.5f - (p[q[2]] + p[q[3]]) * 0.5f).Normalized();
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    // The top left corner: from the board's centre, half the depth forward and half the length to
    // the left. It needs unit axes, so it must be computed before they are scaled to one pixel
    // below.
    origin = axisY * (hm / 2.0f) + (p[q[0]] + p[q[3]]) * 0.5f - axisX * (l / 2.0f);
    axisX = axisX * ps;
    axisY = axisY * ps;
    top = static_cast<float>(height - static_cast<int>(6.0f * S / ps + 0.5f)) * 0.5f;
    halfSpan = static_cast<int>((static_cast<float>((cols + 1) * S + g) / ps) * 0.5f);
    length = l;
    // Both bands must keep some width beside the skipped middle.
    return halfSpan >= 0 && 2 * halfSpan < width;
}

// Draws the two side bands by projecting each ground pixel into the camera picture. Pixels it
// skips are not written, so the caller must fill minor and mask beforehand. When the layout fails,
// bandWidth is left as it was.
void VelkoCheckerQuad::GenerateMinorImage(const unsigned char* view, int stride, int camera, unsigned char* minor,
                                          bool* mask, int& width, int& height, int& bandWidth) const
{
    int half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    if (view == nullptr || minor == nullptr ||
        !GenerateMinorParams(camera, width, height, half, top, length, origin, ax, ay))
        return;
    bandWidth = static_cast<int>(width * 0.5 - half);
    const CameraInternal& in = mCameraInternals[camera];
    const Frame f = FrameOf(mCameraExternals[camera]);
    const float centre = static_cast<float>(width) / 2.0f;
    for (int u = 0; u < width; ++u) {
        const float off = std::fabs(static_cast<float>(u) - centre);
        if (off <= static_cast<float>(half)) continue;
        // Trims rows at top and bottom, most near the board and none at the outer edge, giving
        // each band a trapezoid shape. With top 50 and centre 250, t is 30 at off 100 and 0 at off
        // 250.
        const float t = top - off * top / centre;
        for (int v = std::max(0, static_cast<int>(std::ceil(t))); v < height - 1 - t && v < height; ++v) {
            const Vector3f g = origin + ax * static_cast<float>(u) - ay * static_cast<float>(v);
            const Vector2f px = AdjustUtilities::GetCameraPixel(&in, f.position, f.forward, f.up, f.right, g, nullptr);
            const size_t at = static_cast<size_t>(v) * width + u;
            minor[at] = ImageProcess::CubeInterpolate(view, in.width, in.height, stride, px.x, px.y);
            if (mask != nullptr) mask[at] = true;
        }
    }
}

// Uses the stored lens and pose, so it must run before a fit changes them. Each input point is
// read in full before its output is written, so converting in place works.
void VelkoCheckerQuad::ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, Vector2f* out) const
{
    int w = 0, h = 0, half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    if (in == nullptr || out == nullptr || !GenerateMinorParams(camera, w, h, half, top, length, origin, ax, ay))
        return;
    const Frame f = FrameOf(mCameraExternals[camera]);
    for (int k = 0; k < kMinorCorners; ++k) {
        const Vector3f g = origin + ax * in[k].x - ay * in[k].y;
        out[k] = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera], f.position, f.forward, f.up, f.right, g,
                                                 nullptr);
    }
}

// Draws and searches the bands up to four times, adjusting the lens between tries when just one
// rectangle was found. This means that detection can change the camera's stored lens. Returns 0, 4
// or 8 corners; a side not found gets its expected place in out, so check the count before
// treating out as measured.
int VelkoCheckerQuad::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                         unsigned char* image, int& width, int& height)
{
    int W = 0, H = 0, half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    if (view == nullptr || !GenerateMinorParams(camera, W, H, half, top, length, origin, ax, ay)) return 0;
    CameraInternal& in = mCameraInternals[camera];
    if (stride < static_cast<int>(in.width)) return 0;
    const float ps = static_cast<float>(mSquareSize / 20.0);
    const bool even = camera % 2 == 0;
    const int colPitch = static_cast<int>((even ? 3 : 2) * mSquareSize / ps);
    const int rowPitch = static_cast<int>((even ? 2 : 3) * mSquareSize / ps);
    const size_t size = static_cast<size_t>(W) * H;
    std::vector<unsigned char> minor(size), work(2 * size);
    std::unique_ptr<bool[]> mask(new bool[size]);
    int total = 0;
    for (int pass = 0; pass < 4; ++pass) {
        // Refilled on each pass, as the drawing leaves the middle and the trimmed corners
        // untouched and the last pass's results would otherwise remain.
        std::fill(minor.begin(), minor.end(), 127);
        std::fill(work.begin(), work.end(), 127);
        std::fill(mask.get(), mask.get() + size, false);
        int w = W, h = H, bw = 0;
        GenerateMinorImage(view, stride, camera, minor.data(), mask.get(), w, h, bw);
        if (bw <= 0 || 2 * bw > W) return 0;
        const int right = W - bw;
        // Each band is handled on its own with its own part of the mask, so the lighting on one
        // side of the car does not affect the other.
        ImageProcess::HistoNormolize(minor.data(), bw, H, W, minor.data(), W, mask.get());
        ImageProcess::HistoNormolize(minor.data() + right, bw, H, W, minor.data() + right, W, mask.get() + right);
        float l4[8] = {}, r4[8] = {};
        int nl = PatternDetect::DetectRectFromWorldImage(minor.data(), work.data(), mask.get(), bw, H, W, 2, 2,
                                                         colPitch, rowPitch, l4);
        int nr = PatternDetect::DetectRectFromWorldImage(minor.data() + right, work.data() + right,
                                                         mask.get() + right, bw, H, W, 2, 2, colPitch, rowPitch, r4);
        // A partly found rectangle counts as none, since the corner numbering holds only for a
        // full set of four.
        if (nl != 4) nl = 0;
        if (nr != 4) nr = 0;
        total = nl + nr;
        if (out == nullptr) continue;
        // Expected rectangles are centred in their bands, the right one mirrored from the image's
        // right edge. They serve as starting points for the operator, not as measurements. With
        // bands of 160 and a 60 x 40 rectangle in a height of 220, the left one starts at (50,
        // 90).
        const float cx = static_cast<float>((bw - colPitch) / 2), cy = static_cast<float>((H - rowPitch) / 2);
        const float fw = static_cast<float>(W), cp = static_cast<float>(colPitch), rp = static_cast<float>(rowPitch);
        const Vector2f expected[8] = {{cx, cy},           {cx + cp, cy},      {cx, cy + rp},      {cx + cp, cy + rp},
                                      {fw - cx - cp, cy}, {fw - cx, cy},      {fw - cx - cp, cy + rp}, {fw - cx, cy + rp}};
        for (int k = 0; k < 4; ++k) {
            out[k] = nl == 4 ? Vector2f(l4[2 * k], l4[2 * k + 1]) : expected[k];
            // The right band was searched in its own coordinates, so its offset is added to get
            // back to full image pixels.
            out[4 + k] = nr == 4 ? Vector2f(r4[2 * k] + static_cast<float>(right), r4[2 * k + 1]) : expected[4 + k];
        }
        if (total == 0 || total >= 8) break;
        // one rectangle found: a wrong focal length shows in its size
        const Vector2f* p = nl == 4 ? out : out + 4;
        // Mean of the four sides, each divided by its expected length, so 1 means the right size.
        const float s = ((p[1] - p[3]).Length() / rp + (p[0] - p[2]).Length() / rp + (p[0] - p[1]).Length() / cp +
                         (p[2] - p[3]).Length() / cp) / 4.0f;
        // Within ten percent the lens is good enough for the later fit, and a size that is not
        // finite must not reach the lens.
        if (!std::isfinite(s) || (s >= 0.9f && s <= 1.1f)) break;
        // The fourth root keeps each correction small: a rectangle 1.2 times too large scales the
        // lens by about 1.047 before the next try.
        ScaleLens(in, CameraInternal(in), std::pow(s, 0.25f));
    }
    if (image != nullptr) {
        // the caller's picture holds a camera picture; a larger minor image is not copied
        if (static_cast<long>(W) * H <= static_cast<long>(in.width) * in.height) {
            std::memcpy(image, minor.data(), size);
            width = W;
            height = H;
        } else {
            width = height = 0;
        }
    }
    return total;
}

// Gives camera pixels only when all eight corners are found. With a smaller count out still holds
// minor pixels, so callers must test for 8 before using it.
int VelkoCheckerQuad::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out)
{
    int w = 0, h = 0;
    const int n = DetectMinorPattern(view, stride, camera, out, nullptr, w, h);
    if (n == kMinorCorners) ConvertMinorPixelToCameraPixel(camera, out, out);
    return n;
}

// Model of the inner fit: from a trial pose, projects the pixels to the ground and returns the
// distances between pairs. q holds the vector from camera to look-at point, the roll in radians
// times 10000, and optionally the look-at height. Distances do not depend on where on the ground
// the set lies, so the look-at point is kept at x = z = 0.
void VelkoCheckerQuad::OptimizeExternalByDistance(float* q, float* hx, int m, int n, void* data)
{
    DistanceFit* fit = static_cast<DistanceFit*>(data);
    const float h = m == 5 ? q[4] : 0.0f;
    const Vector3f position(-q[0], h - q[1], -q[2]);
    const Vector3f forward = Vector3f(q[0], q[1], q[2]).Normalized();
    Matrix4x4 turn;
    // A q[3] of 1000 is a roll of 0.1 radian, turned into degrees for Rotate.
    turn.Rotate(q[3] / 10000.0f * kDegrees, forward);
    const Vector3f right = turn.TransformVector((forward ^ fit->reference).Normalized());
    Vector3f ground[kFitPoints];
    for (int i = 0; i < fit->count && i < kFitPoints; ++i)
        ground[i] = AdjustUtilities::GetPosition(&fit->internal, position, forward, right, fit->pixels[i], 0.0f);
    for (int j = 0; j < n; ++j) hx[j] = (ground[fit->pairs[2 * j]] - ground[fit->pairs[2 * j + 1]]).Length();
}

// Model of the outer fit: for one trial lens it fits the pose anew and returns the distances that
// pose gives. Each trial starts from the same stored pose, so the result depends only on p and the
// solver's numeric derivatives stay meaningful.
void VelkoCheckerQuad::OptimizeInternalByDistance(float* p, float* hx, int, int n, void* data)
{
    DistanceFit* fit = static_cast<DistanceFit*>(data);
    fit->internal.centerX = p[0];
    fit->internal.centerY = p[1];
    // Scales from the stored lens, not from the last trial, so factors do not pile up. p[2] is in
    // thousandths: 1020 means 1.02 times.
    ScaleLens(fit->internal, *fit->stored, p[2] / 1000.0f);
    const CameraExternal& ex = fit->external;
    const Vector3f dir = ex.LookatPos - ex.CameraPos;
    // When the camera looks almost straight down, forward and the y axis are nearly parallel and
    // their cross product gives no usable right vector, so x takes over as reference.
    fit->reference = dir.Angle(Vector3f(0.0f, -1.0f, 0.0f)) < 0.02f ? Vector3f(1.0f, 0.0f, 0.0f)
                                                                      : Vector3f(0.0f, 1.0f, 0.0f);
    // the roll about the same reference the model turns its right vector from
    const float roll = RectanglePattern::CameraUpToRoll(ex.CameraPos, ex.LookatPos, ex.CameraUp, fit->reference);
    // The look-at height is fitted only if it starts above the ground; otherwise the model takes
    // it as 0.
    const int m = ex.LookatPos.y > 0.0f ? 5 : 4;
    float q[5] = {dir.x, dir.y, dir.z, roll * 10000.0f, ex.LookatPos.y};
    const float saved[5] = {q[0], q[1], q[2], q[3], q[4]};
    // The last value is the smallest step for numeric derivatives. A step of 10 is 0.001 radian
    // for the scaled roll, which is why the roll is multiplied by 10000.
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 10.0f};
    float info[LM_INFO_SZ] = {};
    slevmar_dif(OptimizeExternalByDistance, q, fit->targets, m, n, 400, opts, info, nullptr, nullptr, fit);
    // Reason 2 is levmar's stop on a small step. After any other stop the starting values return,
    // so the outer fit sees the distances of the starting pose.
    if (static_cast<int>(info[6]) != 2) {
        std::copy(saved, saved + 5, q);
        std::printf("VelkoCheckerQuad::CalculateDistanceByInternal Return with error %f \n", info[6]);
    }
    OptimizeExternalByDistance(q, hx, m, n, fit);
    if (fit->output != nullptr) {
        fit->output->CameraPos = Vector3f(-q[0], q[4] - q[1], -q[2]);
        fit->output->LookatPos = Vector3f(0.0f, q[4], 0.0f);
        fit->output->CameraUp = RectanglePattern::RollToCameraUp(fit->output->CameraPos, fit->output->LookatPos,
                                                                 q[3] / 10000.0f, fit->reference);
    }
}

// Refines image centre, lens scale and pose until the measured corner distances match the real
// ones. The camera is written only at the end, so a failed fit leaves it as it was. More than
// eight pixels are accepted, but the pairs use only the first eight.
int VelkoCheckerQuad::AdjustMinorPattern(int camera, const Vector2f* pixels, int count)
{
    if (pixels == nullptr || !Known(camera) || count < kMinorCorners || count > kFitPoints)
        return ADJUST_ERR_BAD_VALUE;
    CameraInternal& in = mCameraInternals[camera];
    if (in.lens[0] == '\0') return ADJUST_ERR_NO_LENS;
    std::unique_ptr<DistanceFit> fit(new DistanceFit());
    std::copy(pixels, pixels + count, fit->pixels);
    fit->count = count;
    Vector3f m[kMinorCorners];
    FillMinorPatternPos(m, camera);
    const int n = FillMinorPatternOrder(fit->pairs, camera);
    fit->pairCount = n;
    for (int j = 0; j < n; ++j) fit->targets[j] = (m[fit->pairs[2 * j]] - m[fit->pairs[2 * j + 1]]).Length();
    fit->stored = &in;
    fit->internal = in;
    fit->external = mCameraExternals[camera];
    const float w = in.width, h = in.height;
    const float dx = w * 0.015625f;
    // Allows the same physical shift on the sensor in both directions. For a 1280 wide picture
    // with square sensor pixels, dx and dy are both 20. Missing sensor sizes can make this
    // infinite or NaN, and then dx is used.
    float dy = ((h / in.sensorHeight) * dx) / (w / in.sensorWidth);
    if (!std::isfinite(dy)) dy = dx;
    float p[3] = {in.centerX, in.centerY, 1000.0f};
    float lb[3] = {p[0] - dx, p[1] - dy, 950.0f}, ub[3] = {p[0] + dx, p[1] + dy, 1050.0f};
    // The solver needs 7n + 21 floats for three parameters, followed by 9 for the 3 x 3
    // covariance. With n = 14 that is 119 + 9 = 128, so both offsets must change if the parameter
    // count does.
    std::vector<float> work(static_cast<size_t>(7 * n + 30));
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 0.1f};
    float info[LM_INFO_SZ] = {};
    const int ret = slevmar_bc_dif(OptimizeInternalByDistance, p, fit->targets, 3, n, lb, ub, nullptr, 1000, opts,
                                   info, work.data(), work.data() + 7 * n + 21, fit.get());
    const int reason = static_cast<int>(info[6]);
    if (ret == LM_ERROR || (reason != 1 && reason != 2)) return ADJUST_ERR_NOT_CONVERGED;
    CameraExternal pose = mCameraExternals[camera];
    fit->output = &pose;
    float hx[kMaxPairs];
    // The solver returns only the lens values, so the model is run once more at the result with
    // output set, to obtain the pose that belongs to them.
    OptimizeInternalByDistance(p, hx, 3, n, fit.get());
    if (!PoseSound(pose) || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return ADJUST_ERR_NOT_CONVERGED;
    mCameraExternals[camera] = pose;
    in.centerX = p[0];
    in.centerY = p[1];
    ScaleLens(in, CameraInternal(in), p[2] / 1000.0f);
    return ADJUST_OK;
}

// Prepares the picture and starting points of one step: an even phase shows the camera picture
// with the board's four corners, an odd one the minor image with eight rectangle corners. It also
// stores the board pixels that PickingAdjust reads next, so it must run before it.
void VelkoCheckerQuad::GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                            unsigned char* image, int& width, int& height, Vector2f* points,
                                            int& count)
{
    if (view == nullptr || image == nullptr || points == nullptr || !Known(camera)) return;
    const CameraInternal& in = mCameraInternals[camera];
    if (phase % 2 != 0) {
        Vector2f found[kMaxPoints] = {};
        DetectMinorPattern(view, stride, camera, found, image, width, height);
        std::copy(found, found + kMinorCorners, points);
        count = kMinorCorners;
        return;
    }
    GenerateFullImage(view, stride, &in, image, width, height);
    float region[4];
    GetMajorDetectRegion(camera, region);
    const float pw = in.width, ph = in.height;
    Vector2f d[kMaxPoints] = {};
    const int n = DetectMajorPattern(view, stride, camera, static_cast<int>(region[0] * pw),
                                     static_cast<int>(region[1] * ph), static_cast<int>(region[2] * pw),
                                     static_cast<int>(region[3] * ph), d, false);
    count = 4;
    // Without a full board the operator starts from a trapezoid that narrows with distance. The
    // stored pixels are replaced by an empty set, so PickingAdjust does not build on an older
    // detection.
    if (n < kBoardPoints) {
        const Vector2f defaults[4] = {{0.4f * pw, 0.6f * ph}, {0.6f * pw, 0.6f * ph}, {0.35f * pw, 0.7f * ph},
                                      {0.65f * pw, 0.7f * ph}};
        std::copy(defaults, defaults + 4, points);
        UpdateMajorPatternPixel(camera, nullptr, 0);
        return;
    }
    int q[4];
    GetMainQuad(camera, q);
    for (int k = 0; k < 4; ++k) points[k] = d[q[k]];
    UpdateMajorPatternPixel(camera, d, kBoardPoints);
}

// Even phases fit the board and odd phases the rectangles. Board pixels are stored only after a
// successful fit.
int VelkoCheckerQuad::PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                                    const Vector2f* points, int count)
{
    if (points == nullptr || !Known(camera)) return ADJUST_ERR_BAD_VALUE;
    CameraInternal& in = mCameraInternals[camera];
    if (phase % 2 == 0) {
        if (count != 4 || !Inside(points, 4, in.width, in.height)) return ADJUST_ERR_BAD_VALUE;
        Vector2f sorted[4];
        SortPickedQuad(points, sorted);
        Vector2f stored[kMaxPoints] = {};
        // pixels another pattern stored do not belong to this board
        if (RetrieveMajorPatternPixel(camera, stored, kMaxPoints) == kBoardPoints &&
            Inside(stored, kBoardPoints, in.width, in.height)) {
            int q[4];
            GetMainQuad(camera, q);
            // The operator's picks replace just the four quad corners; the other 20 detected
            // corners still take part in the fit.
            for (int k = 0; k < 4; ++k) stored[q[k]] = sorted[k];
            const int r = AdjustMajorPattern(camera, stored, kBoardPoints);
            if (r == ADJUST_OK) UpdateMajorPatternPixel(camera, stored, kBoardPoints);
            return r;
        }
        const int r = AdjustManualMajor(view, stride, camera, points, count, false);
        if (r != ADJUST_OK) return r;
        Vector3f world[kBoardPoints];
        FillMajorPatternPos(world, camera);
        // Four picks are too few for ReferencePoint, so all 24 corners are projected with the new
        // pose and stored as if they had been detected.
        for (int k = 0; k < kBoardPoints; ++k)
            stored[k] = AdjustUtilities::GetCameraPixel(&in, &mCameraExternals[camera], world[k], nullptr);
        UpdateMajorPatternPixel(camera, stored, kBoardPoints);
        return ADJUST_OK;
    }
    int w = 0, h = 0, half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    if (count != kMinorCorners || !GenerateMinorParams(camera, w, h, half, top, length, origin, ax, ay) ||
        !Inside(points, kMinorCorners, static_cast<float>(w), static_cast<float>(h)))
        return ADJUST_ERR_BAD_VALUE;
    // corners picked onto one another give distances of nothing: a fit to
    // them would end with any lens
    for (int i = 0; i < kMinorCorners; ++i)
        for (int j = i + 1; j < kMinorCorners; ++j)
            if ((points[i] - points[j]).Length() < 1.0f) return ADJUST_ERR_DEGENERATE;
    Vector2f buffer[kMinorCorners];
    // The two rectangles are sorted separately, so the first four picks must belong to the left
    // one. Sorting restores the corner numbering that the pair table needs, whatever order they
    // were picked in.
    SortPickedQuad(points, buffer);
    SortPickedQuad(points + 4, buffer + 4);
    ConvertMinorPixelToCameraPixel(camera, buffer, buffer);
    // Stored before the fit, so these pixels remain even if the fit fails.
    UpdateMinorPatternPixel(camera, buffer, kMinorCorners);
    // the fit's own result: a failed fit keeps the step
    return AdjustMinorPattern(camera, buffer, kMinorCorners);
}

int VelkoCheckerQuad::GenerateManualImage(const unsigned char* const* views, int stride, unsigned char* image,
                                          int& width, int& height, Vector2f* points, int& count)
{
    if (views == nullptr) return ADJUST_ERR_BAD_VALUE;
    const int s = mManualStep;
    // after the last step there is nothing to show
    if (s < 0 || s >= kManualSteps) return ADJUST_OK;
    // Steps go through the cameras two at a time: step 5 is camera 2 with its rectangles.
    GeneratePickingImage(views[s / 2], stride, s / 2, s % 2, image, width, height, points, count);
    return ADJUST_OK;
}

// Advances only when the fit succeeds, so a refused step can be picked again.
// ADJUST_ERR_MORE_STEPS here means success with further steps to come, and calls after the last
// step do nothing.
int VelkoCheckerQuad::ManualAdjust(const unsigned char* const* views, int stride, const Vector2f* points, int count)
{
    const int s = mManualStep;
    if (views == nullptr || s < 0 || s >= kManualSteps) return ADJUST_OK;
    const int r = PickingAdjust(views[s / 2], stride, s / 2, s % 2, points, count);
    if (r != ADJUST_OK) return r;
    mManualStep = s + 1;
    return s == kManualSteps - 1 ? ADJUST_OK : ADJUST_ERR_MORE_STEPS;
}

int VelkoCheckerQuad::GenerateTuningImage(const unsigned char* view, int stride, int camera, unsigned char* image,
                                          int& width, int& height, Vector2f* points, int& count)
{
    GeneratePickingImage(view, stride, camera, mTuningStep, image, width, height, points, count);
    return ADJUST_OK;
}

// Works only once mExported is set. The step is read but not advanced here, so it must be moved on
// elsewhere before the rectangle picks are passed in.
int VelkoCheckerQuad::TuningAdjust(const unsigned char* view, int stride, int camera, const Vector2f* points,
                                   int count)
{
    if (!mExported) return ADJUST_ERR_UNSUPPORTED;
    const int r = PickingAdjust(view, stride, camera, mTuningStep, points, count);
    if (r != ADJUST_OK) return r;
    return mTuningStep == 0 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}
