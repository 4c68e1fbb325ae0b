/*
 * Calibrates up to six cameras from a board of 4 by 6 corners and from rectangles near the car's
 * corners. The board is found in the camera picture; the rectangles are found in a top view of the
 * ground rendered with the current lens and pose, so the board step has to come first. Layout
 * functions give the ground points, detection gives the pixels, and the Adjust methods fit the
 * camera to the pairs. The manual and tuning entries share GeneratePickingImage and PickingAdjust,
 * where phase 0 is the board and phase 1 the rectangles. Calibration, stored pixels and the step
 * counters are members of one shared instance.
 */
#include "VelkoCheckerFix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AdjustUtilities.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// Each region is left, top, width and height as fractions of the camera picture; the front one
// covers x from about 0.17 to 0.83.
const float kFrontRegion[4] = {0.166667f, 0.29167f, 0.666667f, 0.666667f};
const float kSideRegion[4] = {0.08f, 0.0416667f, 0.8f, 0.916667f};
const float kRearRegion[4] = {0.25f, 0.29167f, 0.5f, 0.666667f};

// The world grid is 4 rows of 6 corners whichever way a camera sees it.
constexpr int kRows = 4;
constexpr int kCols = 6;

}  // namespace

VelkoCheckerFix* VelkoCheckerFix::GetInstance()
{
    static VelkoCheckerFix instance;
    return &instance;
}

Vector3f VelkoCheckerFix::GetBlankRectSize()
{
    return Vector3f(static_cast<float>(mPatternLength), 0.0f, static_cast<float>(mPatternWidth));
}

// The halving is done on integers, so an odd length loses its half: 5001 with an offset of 300
// gives 2200.
float VelkoCheckerFix::GetFrontPosition() { return static_cast<float>(mPatternLength / 2 - mFrontOffset); }

// params must hold at least five values, since it is read without a null test.
void VelkoCheckerFix::ParseParams(float* params)
{
    CheckerPattern::ParseParams(params);
    mFrontOffset = PatternInt(params[1]);
    mPatternLength = PatternInt(params[2]);
    mPatternWidth = PatternInt(params[3]);
    mSideOffset = PatternInt(params[4]);
    // New parameters start the search for the board in its normal orientation again; nothing else
    // in this class clears the flag.
    mRotated = false;
}

// Any camera other than 0 and 2 gets the side region.
void VelkoCheckerFix::GetMajorDetectRegion(int camera, float* region) const
{
    const float* r = camera == 0 ? kFrontRegion : camera == 2 ? kRearRegion : kSideRegion;
    for (int k = 0; k < 4; ++k) region[k] = r[k];
}

// The count also gates the second phase: zero makes the picking methods refuse the camera.
int VelkoCheckerFix::GetMinorPointCount(int camera) const
{
    if (camera >= 0 && camera <= 3) return 8;
    return camera == 4 || camera == 5 ? 4 : 0;
}

void VelkoCheckerFix::GetMainQuad(int /*camera*/, int* quad) const
{
    // rotated detections come back in the world grid's order
    quad[0] = 0;
    // With 4 rows of 6 these are corners 0, 5, 18 and 23, the ends of the first and last rows.
    quad[1] = kCols - 1;
    quad[2] = (kRows - 1) * kCols;
    quad[3] = kRows * kCols - 1;
}

// Writes 24 ground points with x along the car and z across it. Row 0 is the row farthest from the
// car, and the columns run from left to right as seen when looking outwards, which the pixel order
// has to match.
void VelkoCheckerFix::FillMajorPatternPos(Vector3f* out, int camera) const
{
    const double S = mSquareSize;
    const int h = mPatternLength / 2, w2 = mPatternWidth / 2, O = mSideOffset;
    double x0 = 0.0, z0 = 0.0, dxr = 0.0, dzr = 0.0, dxc = 0.0, dzc = 0.0;
    switch (camera) {
    case 0:
        // With squares of 100 and h 2500, row 0 lies at x 2950 and row 3 at 2650, while z runs
        // from -250 to 250.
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
        // The right board starts at its front end and steps backwards. The left board covers the
        // same x range but starts at its rear end, because the view from that side is mirrored.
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
        // An unknown camera still gets all 24 entries, as zero vectors, so out needs that room in
        // every case.
        for (int k = 0; k < kRows * kCols; ++k) out[k] = Vector3f();
        return;
    }
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) out[kCols * r + c] = GroundAt(x0 + r * dxr + c * dxc, z0 + r * dzr + c * dzc);
}

void VelkoCheckerFix::FillMinorPatternPos(Vector3f* out, int camera) const
{
    const double S = mSquareSize, h = mPatternLength / 2;
    // With squares of 100 and h 2500 a rectangle spans 2650 to 2850 along the car and 650 to 950
    // across it.
    const double a = h + 1.5 * S, b = h + (kRows - 0.5) * S, z1 = 6.5 * S, z2 = 9.5 * S;
    const Vector3f front[8] = {GroundAt(b, -z2), GroundAt(b, -z1), GroundAt(a, -z2), GroundAt(a, -z1),
                               GroundAt(b, z1), GroundAt(b, z2), GroundAt(a, z1), GroundAt(a, z2)};
    const Vector3f side[8] = {GroundAt(b, z2), GroundAt(a, z2), GroundAt(b, z1), GroundAt(a, z1),
                              GroundAt(-a, z2), GroundAt(-b, z2), GroundAt(-a, z1), GroundAt(-b, z1)};
    if (camera < 0 || camera > 5) return;
    // all eight corners for every camera: the minor image of cameras 4 and
    // 5 is laid by both rectangles of their side, though they use only the
    // rear one (points 0 to 3)
    const Vector3f* src = camera == 0 || camera == 2 ? front : side;
    for (int k = 0; k < kMinorCorners; ++k) {
        // Camera 4 takes the side list from its second half so that the rear rectangle comes
        // first. Negating x and z turns the layout by half a turn about the car's middle, which
        // serves the rear and left cameras; for camera 5 that already puts the rear rectangle
        // first.
        Vector3f p = camera == 4 ? side[(k + 4) % 8] : src[k];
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
        // The flag outlives this call, so later searches skip the first attempt until ParseParams
        // resets it. Only cameras 4 and 5 can set it, and only when the first attempt found
        // nothing at all.
        mRotated = true;
    }
    int n = CheckerPattern::DetectMajorPattern(view, stride, camera, x, y, width, height, out, fromPrevious);
    // A partial grid cannot be reordered, because the index mapping below assumes all 24 corners.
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

// Tells whether the camera is listed in the setup; the manual steps pass over cameras that are
// not.
bool VelkoCheckerFix::Present(int camera) const
{
    for (int i = 0; i < mCameraCount && i < ADJUST_MAX_CAMERAS; ++i)
        if (mCameraIds[i] == camera) return true;
    return false;
}

// Describes the top view: pixel (u, v) lies at origin + u * axisX - v * axisY. On failure all four
// sizes are zero and the vectors are left untouched. Rendering, detection and conversion all call
// it, so they agree on the same geometry.
bool VelkoCheckerFix::GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                          int& rightWidth, Vector3f& origin, Vector3f& axisX,
                                          Vector3f& axisY) const
{
    width = height = leftWidth = rightWidth = 0;
    if (camera < 0 || camera > 5 || mSquareSize <= 0) return false;
    const float S = static_cast<float>(mSquareSize);
    // One square is 20 pixels. For cameras 0 and 2 the image is therefore 23 squares or 460 pixels
    // wide and 160 high; for the side cameras the width also grows with the pattern length.
    const float ps = static_cast<float>(mSquareSize / 20.0);
    const bool endCamera = camera == 0 || camera == 2;
    const float span = endCamera ? 19.0f * S : 9.0f * S + static_cast<float>(mPatternLength);
    const double w = static_cast<double>((span + 4.0f * S) / ps) + 0.5;
    const double h = static_cast<double>(8.0f * S / ps) + 0.5;
    // a blank area shorter than the rectangles or absurd sizes give no image
    if (!(w >= 1.0) || !(h >= 1.0) || w * h > kMaxMinorPixels) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    // A band may not be wider than the image, which would otherwise push the right band's start
    // below zero.
    leftWidth = rightWidth = std::min(endCamera ? height : static_cast<int>(1.4 * height), width);

    Vector3f M[kMinorCorners];
    FillMinorPatternPos(M, camera);
    // Points 0 and 5 are the outer ends of the far edges, 2 and 7 those of the near edges, so the
    // difference of their middles points away from the car. Both rectangles are needed for this,
    // even for cameras that use one.
    axisY = ((M[0] + M[5]) * 0.5f - (M[2] + M[7]) * 0.5f).Normalized();
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    Vector3f centre = endCamera ? Vector3f((M[0].x + M[7].x) / 2, (M[0].y + M[7].y) / 2, 0.0f)
                                : Vector3f(0.0f, (M[0].y + M[7].y) / 2, (M[0].z + M[7].z) / 2);
    // Four squares are half the image height. The shift is made with unit axes, which are scaled
    // to one pixel only afterwards.
    origin = centre + axisY * (4.0f * S) - axisX * ((span + 4.0f * S) / 2.0f);
    axisX = axisX * ps;
    axisY = axisY * ps;
    return true;
}

namespace {

struct CameraFrame {
    Vector3f position, forward, up, right;
};

// right is normalized because the stored up vector need not be perpendicular to the viewing
// direction.
CameraFrame FrameOf(const CameraExternal& ex)
{
    CameraFrame f{ex.CameraPos, (ex.LookatPos - ex.CameraPos).Normalized(), ex.CameraUp, {}};
    f.right = (f.forward ^ f.up).Normalized();
    return f;
}

}  // namespace

// The caller provides buffers for width * height entries, sized beforehand with
// GenerateMinorParams. Pixels outside the bands are not written, so they keep the caller's fill,
// and the mask marks just the sampled ones.
void VelkoCheckerFix::GenerateMinorImage(const unsigned char* view, int stride, int camera,
                                         unsigned char* minor, bool* mask, int& width,
                                         int& height) const
{
    int lw = 0, rw = 0;
    Vector3f origin, ax, ay;
    if (!GenerateMinorParams(camera, width, height, lw, rw, origin, ax, ay)) return;
    if (view == nullptr || minor == nullptr) return;
    const CameraInternal& in = mCameraInternals[camera];
    const CameraFrame f = FrameOf(mCameraExternals[camera]);
    auto sample = [&](int u, int v) {
        Vector3f p = origin + ax * static_cast<float>(u) - ay * static_cast<float>(v);
        Vector2f q = AdjustUtilities::GetCameraPixel(&in, f.position, f.forward, f.up, f.right, p, nullptr);
        size_t at = static_cast<size_t>(v) * width + u;
        minor[at] = ImageProcess::CubeInterpolate(view, in.width, in.height, stride, q.x, q.y);
        if (mask != nullptr) mask[at] = true;
    };
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < lw; ++u) sample(u, v);
        // On a narrow image the bands can overlap; starting at lw at the earliest keeps shared
        // columns from being sampled twice.
        for (int u = std::max(width - rw, lw); u < width; ++u) sample(u, v);
    }
}

// in and out may be the same array, since each point is read completely before its result is
// written. The count comes from the camera, so four points are converted for cameras 4 and 5.
void VelkoCheckerFix::ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, Vector2f* out) const
{
    int w, h, lw, rw;
    Vector3f origin, ax, ay;
    if (in == nullptr || out == nullptr || !GenerateMinorParams(camera, w, h, lw, rw, origin, ax, ay)) return;
    const CameraFrame f = FrameOf(mCameraExternals[camera]);
    const int n = std::min(GetMinorPointCount(camera), kMinorCorners);
    for (int k = 0; k < n; ++k) {
        Vector3f p = origin + ax * in[k].x - ay * in[k].y;
        out[k] = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera], f.position, f.forward, f.up,
                                                 f.right, p, nullptr);
    }
}

// Returns 0, 4 or 8 corners found but fills all eight entries of out, in minor-image pixels, so
// out needs that room for every camera. When one rectangle is found, the lens of this camera may
// be changed as well.
int VelkoCheckerFix::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                        unsigned char* image, int& width, int& height)
{
    int W, H, lw, rw;
    Vector3f origin, ax, ay;
    if (out == nullptr || view == nullptr || !GenerateMinorParams(camera, W, H, lw, rw, origin, ax, ay)) return 0;
    CameraInternal& in = mCameraInternals[camera];
    // A row shorter than the picture would make the sampling read beyond it.
    if (stride < static_cast<int>(in.width)) return 0;
    // the rectangle in minor pixels: 3 S across by 2 S along for the front
    // and rear cameras, 2 S by 3 S for the side ones
    const float ps = static_cast<float>(mSquareSize / 20.0);
    const int odd = camera & 1;
    const int px = static_cast<int>(((odd ^ 3) * mSquareSize) / ps);
    const int py = static_cast<int>(((odd + 2) * mSquareSize) / ps);

    std::vector<unsigned char> minor(static_cast<size_t>(W) * H);
    std::vector<unsigned char> scratch(2 * static_cast<size_t>(W) * H);
    // A plain array, because std::vector<bool> packs its bits and cannot supply a bool pointer.
    std::unique_ptr<bool[]> mask(new bool[static_cast<size_t>(W) * H]);
    const int right = W - rw;
    int total = 0;
    for (int pass = 0; pass < 4; ++pass) {
        // A correction at the end of a pass changes the lens, so every pass renders anew, and the
        // buffers start clean because rendering writes only the bands.
        std::fill(minor.begin(), minor.end(), 127);
        std::fill(scratch.begin(), scratch.end(), 127);
        std::fill(mask.get(), mask.get() + static_cast<size_t>(W) * H, false);
        int w = W, h = H;
        GenerateMinorImage(view, stride, camera, minor.data(), mask.get(), w, h);
        // Each band is normalized by its own call, with image and mask shifted by the same
        // columns, so the unsampled middle takes no part.
        ImageProcess::HistoNormolize(minor.data(), lw, H, W, minor.data(), W, mask.get());
        ImageProcess::HistoNormolize(minor.data() + right, rw, H, W, minor.data() + right, W, mask.get() + right);
        float L4[8] = {}, R4[8] = {};
        int l = PatternDetect::DetectRectFromWorldImage(minor.data(), scratch.data(), mask.get(), lw, H, W, 2,
                                                        2, px, py, L4);
        int r = PatternDetect::DetectRectFromWorldImage(minor.data() + right, scratch.data() + right,
                                                        mask.get() + right, rw, H, W, 2, 2, px, py, R4);
        // Anything but exactly four corners counts as no rectangle, which limits total to 0, 4 or
        // 8.
        if (l != 4) l = 0;
        if (r != 4) r = 0;
        // what was not found is offered where it is expected: centred in its band
        const int cx = (lw - px) / 2, cy = (H - py) / 2;
        // For camera 0 with squares of 100, lw and H are 160, px is 60 and py is 40. The left
        // rectangle is then offered at x 50 to 110 and y 60 to 100, and the right one at x 350 to
        // 410.
        const Vector2f expected[8] = {{float(cx), float(cy)}, {float(cx + px), float(cy)},
                                      {float(cx), float(cy + py)}, {float(cx + px), float(cy + py)},
                                      {float(W - cx - px), float(cy)}, {float(W - cx), float(cy)},
                                      {float(W - cx - px), float(cy + py)}, {float(W - cx), float(cy + py)}};
        for (int k = 0; k < 4; ++k) {
            out[k] = l == 4 ? Vector2f(L4[2 * k], L4[2 * k + 1]) : expected[k];
            // The right band was searched with its own first column as zero, so right is added to
            // return to image columns.
            out[4 + k] = r == 4 ? Vector2f(R4[2 * k] + static_cast<float>(right), R4[2 * k + 1]) : expected[4 + k];
        }
        total = l + r;
        if (total >= 8 || camera > 3 || total == 0) break;
        // one rectangle found: a wrong focal length shows in its size
        const Vector2f* q = l == 4 ? out : out + 4;
        // Averages measured over expected length for the two edges across and the two along; 1
        // means the size is right.
        float ratio = ((q[0] - q[1]).Length() / px + (q[2] - q[3]).Length() / px +
                       (q[0] - q[2]).Length() / py + (q[1] - q[3]).Length() / py) / 4.0f;
        // Sizes within ten percent are accepted, and a ratio that is not finite must not reach the
        // lens parameters.
        if (!std::isfinite(ratio) || (ratio >= 0.9f && ratio <= 1.1f)) break;
        // the last pass's correction stays, with no pass after it
        float f = std::pow(ratio, 0.25f);
        // The fourth root makes the step gentle: a ratio of 1.2 changes the lens by about 1.047,
        // and the next pass measures again. Focal length, distortion and maximum height take the
        // same factor, written straight into the stored calibration.
        in.focal *= f;
        for (float& k : in.distorParam) k *= f;
        in.maxHeight *= f;
    }
    // camera 4's rear rectangle lies in the right band
    if (camera == 4)
        for (int k = 0; k < 4; ++k) std::swap(out[k], out[4 + k]);
    if (image != nullptr) {
        // the caller's picture holds a camera picture; a larger minor image is not copied
        if (static_cast<int64_t>(W) * H <= static_cast<int64_t>(in.width) * in.height) {
            std::memcpy(image, minor.data(), minor.size());
            width = W;
            height = H;
        } else {
            // Zero sizes tell GeneratePickingImage that no picture was delivered.
            width = height = 0;
        }
    }
    return total;
}

// out becomes camera pixels only when the count is the one this camera needs. With any other count
// it still holds minor-image pixels, so the count has to be checked before the points are used.
int VelkoCheckerFix::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out)
{
    int w = 0, h = 0;
    int n = DetectMinorPattern(view, stride, camera, out, nullptr, w, h);
    if (n == GetMinorPointCount(camera)) ConvertMinorPixelToCameraPixel(camera, out, out);
    return n;
}

int VelkoCheckerFix::AdjustMinorPattern(int camera, const Vector2f* pixels, int count)
{
    if (!ValidCamera(camera) || pixels == nullptr || count <= 0) return ADJUST_ERR_BAD_VALUE;
    const int major = GetMajorPointCount(camera);
    constexpr int kPairs = 64;
    // Eight rectangle corners and 24 board corners make 32 pairs, well within the arrays.
    if (count > kMinorCorners) count = kMinorCorners;
    Vector2f J[kPairs] = {};
    Vector3f P[kPairs] = {};
    for (int k = 0; k < count; ++k) J[k] = pixels[k];
    FillMinorPatternPos(P, camera);
    // The board's corners join the rectangles' in every fit: fitted to the
    // eight far corners alone, the centre and scale of the lens trade
    // against the pose and the camera turns by up to twice the board fit's
    // error. The rear side cameras see one rectangle and cannot do without.
    Vector3f world[kPairs] = {};
    FillMajorPatternPos(world, camera);
    int stored = RetrieveMajorPatternPixel(camera, J + count, kPairs - count);
    if (stored >= major) {
        // The board pairs follow directly after the rectangle pairs. For cameras 4 and 5 they
        // start at index 4 and replace the second rectangle that FillMinorPatternPos wrote there,
        // so this copy has to come after that call.
        for (int k = 0; k < major; ++k) P[count + k] = world[k];
        count += major;
    } else if (camera > 3) {
        return ADJUST_ERR_BAD_VALUE;
    }
    // The fit works on the stored lens and pose themselves; a caller that may reject the result
    // must keep copies.
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], J, P, count, nullptr);
}

namespace {


// A fitted pose must bring the picked corners back where they were picked:
// a pick far from any corner of the pattern leaves some of them far off.
bool PicksFit(const CameraInternal& in, const CameraExternal& ex, const Vector2f* picks,
              const Vector3f* world, int count)
{
    float span = 0.0f;
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) span = std::max(span, (picks[i] - picks[j]).Length());
    // The allowance is a tenth of the largest distance between two picks, but at least 8 pixels: a
    // span of 400 allows 40, a span of 60 still 8.
    const float tolerance = std::max(8.0f, 0.1f * span);
    for (int i = 0; i < count; ++i) {
        bool visible = true;
        Vector2f p = AdjustUtilities::GetCameraPixel(&in, &ex, world[i], &visible);
        // Written as a negated test so that a NaN from a broken fit fails as well.
        if (!((p - picks[i]).Length() <= tolerance)) return false;
    }
    return true;
}

}  // namespace

bool VelkoCheckerFix::PicksUsable(const Vector2f* points, int count, int width, int height) const
{
    if (points == nullptr) return false;
    for (int k = 0; k < count; ++k) {
        const Vector2f& p = points[k];
        // The negated test rejects NaN too. The last usable coordinate is width - 1, not width.
        if (!(p.x >= 0.0f && p.y >= 0.0f && p.x <= width - 1 && p.y <= height - 1)) return false;
    }
    return true;
}

// Prepares the picture and starting corners for one step. Phase 0 shows the whole camera picture
// with the board's four outer corners, phase 1 the top view with its rectangle corners. It also
// sets up the stored board pixels on which PickingAdjust bases its choice of fit.
int VelkoCheckerFix::GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                          unsigned char* image, int& width, int& height,
                                          Vector2f* points, int& count)
{
    if (!ValidCamera(camera) || view == nullptr || points == nullptr || image == nullptr) return ADJUST_ERR_BAD_VALUE;
    const CameraInternal& in = mCameraInternals[camera];
    if (stride < static_cast<int>(in.width) || in.width == 0 || in.height == 0) return ADJUST_ERR_BAD_VALUE;
    int quad[4];
    GetMainQuad(camera, quad);
    Vector2f D[kMaxPoints] = {};
    if (phase == 0) {
        GenerateFullImage(view, stride, &in, image, width, height);
        float region[4] = {};
        GetMajorDetectRegion(camera, region);
        int x = static_cast<int>(region[0] * in.width), y = static_cast<int>(region[1] * in.height);
        // The region is cut at the picture's edge. For a 640 by 480 picture camera 0 searches from
        // (106, 140) over 426 by 320 pixels.
        int w = std::min(static_cast<int>(region[2] * in.width), in.width - x);
        int h = std::min(static_cast<int>(region[3] * in.height), in.height - y);
        int n = DetectMajorPattern(view, stride, camera, x, y, w, h, D, false);
        const int major = GetMajorPointCount(camera);
        count = 4;
        if (n < major) {
            // Old corners must go, or PickingAdjust would combine the new picks with a board found
            // earlier.
            ClearMajorPatternPixel(camera);
            const float W = in.width, H = in.height;
            // The starting shape is narrower at the top, as a ground rectangle appears in
            // perspective, and follows the order of the main quad.
            const Vector2f defaults[4] = {{0.4f * W, 0.6f * H}, {0.6f * W, 0.6f * H},
                                          {0.35f * W, 0.7f * H}, {0.65f * W, 0.7f * H}};
            for (int k = 0; k < 4; ++k) points[k] = defaults[k];
        } else {
            // Keeping the full grid lets PickingAdjust replace the four outer corners and fit with
            // all 24.
            UpdateMajorPatternPixel(camera, D, major);
            for (int k = 0; k < 4; ++k) points[k] = D[quad[k]];
        }
        return ADJUST_OK;
    }
    const int m = GetMinorPointCount(camera);
    if (phase != 1 || m == 0) return ADJUST_ERR_BAD_VALUE;
    int w = 0, h = 0;
    DetectMinorPattern(view, stride, camera, D, image, w, h);
    // The width is still zero when no top view could be made or when it was too large to copy.
    if (w == 0) return ADJUST_ERR_BAD_VALUE;
    width = w;
    height = h;
    // found or expected corners alike
    for (int k = 0; k < m; ++k) points[k] = D[k];
    count = m;
    return ADJUST_OK;
}

// Fits the camera to the operator's picks. Lens and pose either both take the new fit or both
// return to their values on entry, so a rejected pick can simply be repeated.
int VelkoCheckerFix::PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                                   const Vector2f* points, int count)
{
    if (!ValidCamera(camera) || points == nullptr) return ADJUST_ERR_BAD_VALUE;
    CameraInternal& in = mCameraInternals[camera];
    CameraExternal& ex = mCameraExternals[camera];
    if (phase == 0) {
        if (count != 4 || !PicksUsable(points, 4, in.width, in.height)) return ADJUST_ERR_BAD_VALUE;
        Vector2f picks[4] = {points[0], points[1], points[2], points[3]};
        // Picks may arrive in any order; sorting lines them up with the quad's corners.
        SortPickedQuad(picks, picks);
        int quad[4];
        GetMainQuad(camera, quad);
        const int major = GetMajorPointCount(camera);
        Vector3f world[kMaxPoints] = {};
        FillMajorPatternPos(world, camera);
        const Vector3f corners[4] = {world[quad[0]], world[quad[1]], world[quad[2]], world[quad[3]]};
        // The fits below write through in and ex, so the old values are copied before either one
        // runs.
        const CameraInternal keptIn = in;
        const CameraExternal keptEx = ex;
        Vector2f D[kMaxPoints] = {};
        int stored = RetrieveMajorPatternPixel(camera, D, kMaxPoints);
        int s;
        if (stored >= major) {
            // The four picks overwrite their places in the stored grid, and the other 20 detected
            // corners still support the fit.
            for (int k = 0; k < 4; ++k) D[quad[k]] = picks[k];
            s = AdjustMajorPattern(camera, D, major);
        } else {
            // the sorted picks: in the order picked they would name the
            // wrong corners
            s = AdjustManualMajor(view, stride, camera, picks, 4, false);
        }
        // A fit can converge on a wrong pose, so success also requires the picks to be reproduced.
        if (s == ADJUST_OK && !PicksFit(in, ex, picks, corners, 4)) s = ADJUST_ERR_NOT_CONVERGED;
        if (s != ADJUST_OK) {
            in = keptIn;
            ex = keptEx;
            return s;
        }
        if (stored < major) {
            // No detected grid exists here, so all 24 corners are computed from the new fit and
            // stored. AdjustMinorPattern uses them later and refuses cameras 4 and 5 without them.
            for (int k = 0; k < major; ++k) D[k] = AdjustUtilities::GetCameraPixel(&in, &ex, world[k], nullptr);
            UpdateMajorPatternPixel(camera, D, major);
        }
        return ADJUST_OK;
    }
    const int m = GetMinorPointCount(camera);
    int W, H, lw, rw;
    Vector3f origin, ax, ay;
    // The order of the tests matters: GenerateMinorParams sets W and H, which PicksUsable then
    // uses as limits.
    if (phase != 1 || m == 0 || count != m || !GenerateMinorParams(camera, W, H, lw, rw, origin, ax, ay) ||
        !PicksUsable(points, m, W, H))
        return ADJUST_ERR_BAD_VALUE;
    Vector2f picks[kMinorCorners];
    for (int k = 0; k < m; ++k) picks[k] = points[k];
    // the two rectangles lie apart across the minor image: picks in any
    // order are split by x before each rectangle's are sorted
    if (m == 8)
        SortPickedQuads(picks);
    else
        SortPickedQuad(picks, picks);
    // Converted after sorting, because the split by x holds in the top view, and before the fit,
    // which expects camera pixels.
    ConvertMinorPixelToCameraPixel(camera, picks, picks);
    Vector3f world[kMinorCorners];
    FillMinorPatternPos(world, camera);
    const CameraInternal keptIn = in;
    const CameraExternal keptEx = ex;
    int s = AdjustMinorPattern(camera, picks, m);
    if (s == ADJUST_OK && !PicksFit(in, ex, picks, world, m)) s = ADJUST_ERR_NOT_CONVERGED;
    if (s != ADJUST_OK) {
        in = keptIn;
        ex = keptEx;
        return s;
    }
    // The picks are stored, as camera pixels, only once the fit has been accepted.
    UpdateMinorPatternPixel(camera, picks, m);
    return ADJUST_OK;
}

// Shows the current step, first moving past cameras that are not in the setup. When none is left
// it returns ADJUST_OK without touching the outputs.
int VelkoCheckerFix::GenerateManualImage(const unsigned char* const* views, int stride, unsigned char* image,
                                         int& width, int& height, Vector2f* points, int& count)
{
    if (views == nullptr) return ADJUST_ERR_BAD_VALUE;
    // Steps are camera * 2 + phase, and the advance goes to the next camera's first phase: from
    // step 3 to step 4.
    for (int s = mManualStep; s < kManualSteps; s = 2 * (s / 2 + 1)) {
        const int camera = s / 2;
        if (Present(camera))
            return GeneratePickingImage(views[camera], stride, camera, s % 2, image, width, height, points, count);
        // The member moves along with s so that ManualAdjust applies the picks to the camera that
        // was shown.
        mManualStep = 2 * (camera + 1);
    }
    return ADJUST_OK;
}

int VelkoCheckerFix::ManualAdjust(const unsigned char* const* views, int stride, const Vector2f* points,
                                  int count)
{
    int s = mManualStep;
    if (views == nullptr || s < 0 || s >= kManualSteps) return ADJUST_ERR_BAD_VALUE;
    // a failed fit keeps the wizard on its step and says why
    int r = PickingAdjust(views[s / 2], stride, s / 2, s % 2, points, count);
    if (r != ADJUST_OK) return r;
    // After step 7 comes step 8 if camera 4 is present, otherwise step 10 if camera 5 is.
    ++s;
    while (s < kManualSteps && !Present(s / 2)) s = 2 * (s / 2 + 1);
    mManualStep = s;
    // ADJUST_ERR_MORE_STEPS reports an accepted step with others to follow, not a failure.
    return s < kManualSteps ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}

int VelkoCheckerFix::GenerateTuningImage(const unsigned char* view, int stride, int camera,
                                         unsigned char* image, int& width, int& height, Vector2f* points,
                                         int& count)
{
    // mTuningStep serves as the phase and is only read here, so the same step can be shown
    // repeatedly.
    return GeneratePickingImage(view, stride, camera, mTuningStep, image, width, height, points, count);
}

int VelkoCheckerFix::TuningAdjust(const unsigned char* view, int stride, int camera, const Vector2f* points,
                                  int count)
{
    int r = PickingAdjust(view, stride, camera, mTuningStep, points, count);
    if (r != ADJUST_OK) return r;
    // An accepted board step reports that the rectangle step is still to come; mTuningStep itself
    // is not advanced here.
    return mTuningStep == 0 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}
