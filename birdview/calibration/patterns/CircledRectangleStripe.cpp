/*
 * Fits the cameras of a long vehicle to circled marks on the ground: it supplies the marks' ground
 * positions, finds the marks in the pictures and solves each camera from the pairs. The major
 * stage searches the camera picture directly; the minor stage searches bands of a picture laid out
 * on the ground plane, 50 pixels to a square. Fits pair points by index alone, so detection, the
 * two position fillers and the corner tables must number the marks alike. ParseParams has to run
 * first, since the sizes it sets enter each position. GeneratePickingImage and PickingAdjust form
 * the manual route through the same stages, and a refused pick leaves the camera unchanged.
 */
#include "CircledRectangleStripe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AdjustUtilities.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// Left, top, width and height of each camera's search region as fractions of the picture. For
// camera 1 a 1280 x 720 picture gives x 320, y 144 and width 768. Row 2 also serves camera numbers
// outside 0 to 5.
const float kRegions[6][4] = {
    {0.1f, 0.20167f, 0.8f, 0.79f}, {0.25f, 0.2f, 0.6f, 0.78f},   {0.1f, 0.20167f, 0.8f, 0.79f},
    {0.2f, 0.2f, 0.55f, 0.78f},    {0.05f, 0.0f, 0.65f, 1.0f},   {0.35f, 0.0f, 0.65f, 1.0f},
};

// Corners of the two front blocks, left block first: top-left, top-right,
// bottom-left, bottom-right of each.
constexpr int kFrontCorners[8] = {0, 2, 6, 8, 9, 11, 15, 17};
constexpr int kSideGrid = 9;
// Has to hold the largest joined fit: 21 minor points of camera 1 or 3 plus nine grid points, 30
// in all.
constexpr int kWork = CircledRectangleFull::kWorkPoints;
// Bounds the stretched copy made in DetectMajorPattern. One of the two factors is always 1, so the
// copy has at most eight times the pixels of the camera picture.
constexpr int kMaxStretch = 8;

}  // namespace

// The instance is built on the first call and lives until the program ends; callers do not own it,
// and whatever ParseParams sets is seen by all its users.
CircledRectangleStripe* CircledRectangleStripe::GetInstance()
{
    static CircledRectangleStripe instance;
    return &instance;
}

Vector3f CircledRectangleStripe::GetBlankRectSize()
{
    return Vector3f(static_cast<float>(mPatternLength), 0.0f, static_cast<float>(mStripeWidth));
}

float CircledRectangleStripe::GetFrontPosition() { return static_cast<float>(mPatternLength / 2); }

void CircledRectangleStripe::ParseParams(float* params)
{
    // The base parser goes first so that the values assigned below stand, whatever it makes of the
    // same array. This layout has neither a front offset nor a middle gap, and needs params[1] and
    // params[2] for its length and width.
    CheckerPattern::ParseParams(params);
    mFrontOffset = 0;
    mMiddleGap = 0;
    mPatternLength = PatternInt(params[1]);
    mStripeWidth = PatternInt(params[2]);
    mStripeSpan = kStripeSpan;
}

void CircledRectangleStripe::GetMajorDetectRegion(int camera, float* region) const
{
    const float* r = camera >= 0 && camera < 6 ? kRegions[camera] : kRegions[2];
    for (int k = 0; k < 4; ++k) region[k] = r[k];
}

int CircledRectangleStripe::GetMajorPointCount(int camera) const
{
    return camera == 0 ? 18 : GetCentralRow(camera) * GetCentralCol(camera);
}

// Must equal three times the sum of both BlockColumns entries, since DetectMinorPattern compares
// block counts against that table. Camera 1, for example, has 3 + 4 columns, so 21 points.
int CircledRectangleStripe::GetMinorPointCount(int camera) const
{
    switch (camera) {
    case 0:
        return 18;
    case 1:
    case 3:
        return 21;
    case 4:
    case 5:
        return 12;
    default:
        return 0;
    }
}

int CircledRectangleStripe::BlockColumns(int camera, bool left)
{
    static const int columns[6][2] = {{3, 3}, {3, 4}, {0, 0}, {4, 3}, {0, 4}, {4, 0}};
    return camera >= 0 && camera < 6 ? columns[camera][left ? 0 : 1] : 0;
}

int CircledRectangleStripe::MinorBlockColumns(int camera, bool left) const { return BlockColumns(camera, left); }

// Cameras 1, 3 and 5, the side cameras with a left block, are odd, so their leftward walk starts
// on a band that is not inverted.
bool CircledRectangleStripe::WalkStartsInverted(int camera, bool leftward) const
{
    // every side camera's rightward walk starts on an inverted band
    return leftward ? camera % 2 == 0 : camera != 0;
}

int CircledRectangleStripe::SearchRightBlockAgain(const MinorPlanes& mp, int camera, const unsigned char* picture,
                                                  unsigned char* band, Vector2f* out) const
{
    // only camera 3's front block, with the pitches of its first search
    if (camera != 3) return 0;
    // The inverted copy goes into the caller's band buffer, so picture stays as it was for later
    // searches.
    ImageProcess::RevertImage(picture + mp.R, mp.rw, mp.Hm, mp.Wm, band + mp.R, mp.Wm);
    return mp.Grid(band, mp.R, mp.rw, 3, 3, PatternInt((800.0 / mSquareSize) * 50.0), 50, true, out);
}

// Indexes are in the order top-left, top-right, bottom-left, bottom-right. A side grid is stored
// column by column, three marks each, so its top edge runs from 0 to 6 and its bottom edge from 2
// to 8.
void CircledRectangleStripe::GetMainQuad(int camera, int* quad) const
{
    // camera 0: the inner corners of the two front blocks
    static const int front[4] = {2, 9, 8, 15}, side[4] = {0, 6, 2, 8};
    const int* q = camera == 0 ? front : side;
    for (int k = 0; k < 4; ++k) quad[k] = q[k];
}

// Point order follows the picture from left to right. Cameras 1 and 4 look at the +z side and see
// the front on their left, so x falls with the index; for cameras 3 and 5 it rises. Cameras 1 and
// 4 get twelve points, so out needs room for more than the nine of the grid.
void CircledRectangleStripe::FillMajorPatternPos(Vector3f* out, int camera) const
{
    const double S = mSquareSize;
    const int H = mPatternLength / 2, half = mStripeWidth / 2;
    switch (camera) {
    case 0:
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                out[3 * i + k] = GroundAt(H + 2000.0 - 800.0 * i, -half - 2.5 * S + k * S);
                out[9 + 3 * i + k] = GroundAt(H + 2000.0 - 800.0 * i, half + 0.5 * S + k * S);
            }
        break;
    case 1:
    case 4: {
        // The steps are uneven: the fourth column lands at H - 3000, which is also the first
        // single column of the minor pattern.
        const double c[4] = {0.0, 800.0, 1600.0, 2600.0};
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k) out[3 * j + k] = GroundAt(H - 400.0 - c[j], half + 2.5 * S - k * S);
        break;
    }
    case 3:
    case 5:
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) out[3 * i + k] = GroundAt(H - 2000.0 + 800.0 * i, -half - 2.5 * S + k * S);
        break;
    default:
        break;
    }
}

void CircledRectangleStripe::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (camera == 0) {
        FillMajorPatternPos(out, 0);
        return;
    }
    const double S = mSquareSize;
    const int H = mPatternLength / 2;
    // Distance from the centre line to the outermost mark of a side column. Each column starts
    // there and steps inwards by S, for both signs of z.
    const int B = PatternInt(mStripeWidth / 2 + 2.5 * S);
    const double behind[4] = {H - 3000.0, H - 4200.0, H - 5600.0, H - 7300.0};
    auto columns = [&](Vector3f* dst, const double* xs, int n, double z0, double dz) {
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < 3; ++k) dst[3 * c + k] = GroundAt(xs[c], z0 + k * dz);
    };
    switch (camera) {
    case 1: {
        const double front[3] = {H + 2000.0, H + 1200.0, H + 400.0};
        columns(out, front, 3, B, -S);
        columns(out + 9, behind, 4, B, -S);
        break;
    }
    case 4:
        columns(out, behind, 4, B, -S);
        break;
    case 3:
    case 5: {
        // On the -z side the rear is at the left of the picture, so the columns run from 7300 up
        // to 3000 behind the front. Camera 3's front block then follows at index 12, which is the
        // offset nL that DetectMinorPattern uses for it.
        const double rear[4] = {behind[3], behind[2], behind[1], behind[0]};
        columns(out, rear, 4, -B, S);
        if (camera == 3) {
            const double front[3] = {H + 400.0, H + 1200.0, H + 2000.0};
            columns(out + 12, front, 3, -B, S);
        }
        break;
    }
    default:
        break;
    }
}

// Searches a strip at each end of the region and leaves out the middle fifth: with w = 1000 the
// strips are 400 wide and start at x and x + 600. The right block is written from out[9] even when
// the left one is incomplete, so a sum below 18 does not tell which marks are valid.
int CircledRectangleStripe::DetectFrontMajor(const unsigned char* image, int stride, int x, int y, int w,
                                             int h, Vector2f* out) const
{
    if (image == nullptr || out == nullptr || w <= 0 || h <= 0) return 0;
    const int bw = static_cast<int>(0.4 * w), far = static_cast<int>(0.2 * w);
    const int near = static_cast<int>(0.031f * static_cast<float>(w));
    std::vector<float> list(2 * PatternDetect::kCornerListPoints, 0.0f);
    auto block = [&](int x0, Vector2f* dst) {
        std::fill(list.begin(), list.end(), 0.0f);
        int n = PatternDetect::DetectSideChecker(image, stride, x0, y, bw, h, 3, 3, far, near, list.data(), 1.6f);
        // The detector's count is clamped to 0..9, so that a block can neither overrun its half of
        // out nor lower the sum with a negative result.
        n = std::min(std::max(n, 0), kSideGrid);
        for (int k = 0; k < n; ++k) dst[k] = Vector2f(list[2 * k], list[2 * k + 1]);
        if (n == 0) dst[0] = Vector2f(0.0f, 0.0f);
        return n;
    };
    const int n = block(x, out) + block(x + w - bw, out + 9);
    // Points are refined only when both blocks are complete, because only then are all 18 entries
    // filled.
    if (n == 18)
        for (int k = 0; k < 18; ++k) PatternDetect::GetAccuratePoint(image, stride, out[k].x, out[k].y, &out[k].x, &out[k].y);
    return n;
}

int CircledRectangleStripe::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                                               int width, int height, Vector2f* out, bool fromPrevious) const
{
    if (!ValidCamera(camera) || view == nullptr || out == nullptr) return 0;
    if (camera != 0) {
        // The base search may report more points than this layout's grid has; the count is capped
        // so that callers comparing it with GetMajorPointCount still match.
        int n = CircledRectangleFull::DetectMajorPattern(view, stride, camera, x, y, width, height, out, fromPrevious);
        return std::min(n, GetMajorPointCount(camera));
    }
    const CameraInternal& in = mCameraInternals[0];
    const int W = in.width, H = in.height;
    if (W <= 0 || H <= 0 || stride < W) return 0;
    // Pixels per unit of sensor width over pixels per unit of sensor height. Below 1 the picture
    // is squeezed horizontally, above 1 vertically.
    const float ratio = (static_cast<float>(W) / in.sensorWidth) / (static_cast<float>(H) / in.sensorHeight);
    if (static_cast<double>(ratio) >= 0.8 && static_cast<double>(ratio) <= 1.2)
        return DetectFrontMajor(view, stride, x, y, width, height, out);
    // pixels far from square: the picture stretched to square pixels first
    if (!std::isfinite(ratio) || !(ratio > 0.0f)) return 0;
    // Only whole factors are used, cut downwards: a ratio of 0.4 gives 2.5 and so a stretch of 2
    // in x, while 0.7 gives 1 and leaves the size as it is.
    const int sx = ratio < 1.0f ? static_cast<int>(1.0 / ratio) : 1;
    const int sy = ratio > 1.0f ? static_cast<int>(ratio) : 1;
    if (sx > kMaxStretch || sy > kMaxStretch) return 0;
    const int W2 = static_cast<int>(sx * W + 0.5), H2 = static_cast<int>(sy * H + 0.5);
    std::vector<unsigned char> scaled(static_cast<size_t>(W2) * H2);
    ImageProcess::ScaleImage(view, W, H, stride, scaled.data(), W2, H2, W2);
    const int rx = static_cast<int>(sx * x + 0.5), ry = static_cast<int>(sy * y + 0.5);
    const int rw = std::min(static_cast<int>(sx * width + 0.5), W2 - rx);
    const int rh = std::min(static_cast<int>(sy * height + 0.5), H2 - ry);
    int n = DetectFrontMajor(scaled.data(), W2, rx, ry, rw, rh, out);
    // The search ran in the stretched copy, so its coordinates are divided by the factors to
    // become pixels of view again.
    for (int k = 0; k < n && k < 18; ++k) out[k] = Vector2f(out[k].x / static_cast<float>(sx), out[k].y / static_cast<float>(sy));
    return n;
}

// Lays the minor picture on the ground: origin is its top-left corner, axisX and axisY are the
// ground steps of one pixel to the right and upwards. A square is 50 pixels wide whatever its
// size, so the height comes to 200. Returns false when the picture would exceed the size limits or
// a band would not fit; the output arguments may already be changed by then.
bool CircledRectangleStripe::GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                                 int& rightWidth, int& margin, Vector3f& origin, Vector3f& axisX,
                                                 Vector3f& axisY) const
{
    width = height = leftWidth = rightWidth = margin = 0;
    if (camera < 0 || camera > 5 || camera == 2 || mSquareSize <= 0) return false;
    const float S = static_cast<float>(mSquareSize);
    const float ps = static_cast<float>(mSquareSize / 50.0);
    const int H = mPatternLength / 2;
    float span;
    double centreX;
    if (camera == 0) {
        span = static_cast<float>(mStripeWidth) + 7.2f * S;
        centreX = 0.0;
    } else if (camera == 1 || camera == 3) {
        span = static_cast<float>(mStripeSpan) + 4.0f * S;
        // The span is centred on H - 2750, which reaches from beyond the front block at H + 2000
        // to beyond the last column at H - 7300. With S = 800 it is 13200 long, or 825 pixels of
        // 16 units.
        centreX = H + 2250.0 - mStripeSpan / 2;
    } else {
        span = static_cast<float>(mStripeSpan - 4000) + 2.0f * S;
        // Cameras 4 and 5 have no front block, so 4000 is cut from the front end; the centre moves
        // back by half of that and the rear end still covers the last column.
        centreX = H + 2250.0 - mStripeSpan / 2 - 2000.0;
    }
    const double w = static_cast<double>(span / ps) + 0.5;
    const double h = static_cast<double>(4.0f * S / ps) + 0.5;
    if (!(w >= 1.0 && w <= kMaxMinorWidth && h >= 1.0 && h <= kMaxMinorHeight)) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    margin = camera == 0 ? 0 : PatternInt((800.0 / mSquareSize) * 50.0);
    int quad[4];
    GetMainQuad(camera, quad);
    Vector3f P[32] = {};
    FillMajorPatternPos(P, camera);
    axisX = (P[quad[1]] - P[quad[0]]).Normalized();
    axisY = (P[quad[0]] - P[quad[2]]).Normalized();
    Vector3f centre = (P[quad[0]] + P[quad[1]] + P[quad[2]] + P[quad[3]]) / 4.0f;
    // The quad covers only the 3 x 3 grid, whose middle is not the middle of the span. Its centre
    // is kept across the side but replaced along the vehicle.
    if (camera != 0) centre.x = static_cast<float>(centreX);
    origin = centre + axisY * (2.0f * S) - axisX * (span / 2.0f);
    // bands: the front blocks' 4.2 S each for camera 0; for the side cameras
    // up to half a unit before the grid's first column and from 50 pixels
    // past its last one, each where the camera has a block
    double lw = 0.0, rw = 0.0;
    if (camera == 0) {
        lw = rw = static_cast<int>(4.2f * S / ps);
    } else {
        const float along = (P[quad[0]] - origin).Dot(axisX);
        // May be negative. For camera 4 with S = 800 the grid's first column lies 550 before the
        // origin, which gives about -59, and the right band comes out 384 pixels wide.
        const double first = (static_cast<double>(along) - S * 0.5) / ps;
        // the right band is measured from where the grid's first column
        // lies, also for camera 4, which has no left band: from column 0
        // its band would start past its first side column
        if (BlockColumns(camera, true) > 0) lw = first;
        if (BlockColumns(camera, false) > 0)
            rw = static_cast<double>(width - static_cast<int>(first)) - (P[6] - P[quad[0]]).Length() / ps - 50.0;
    }
    // Checked before the conversions below, because turning a non-finite value into an int is
    // undefined.
    if (!std::isfinite(lw) || !std::isfinite(rw)) return false;
    leftWidth = static_cast<int>(lw);
    rightWidth = static_cast<int>(rw);
    // Each band is later normalized together with margin pixels on its inner side. The extra 1
    // matches the right band's start at width - 1 - rightWidth, so that start minus the margin
    // never falls below 0.
    if (leftWidth < 0 || rightWidth < 0 || leftWidth + margin > width || rightWidth + margin + 1 > width)
        return false;
    // Scaled last: the origin and the band widths above are worked out with unit axes.
    axisX *= ps;
    axisY *= ps;
    return true;
}

// Returns the number of marks found. With outImage null the points are in camera pixels; with
// outImage given they are in pixels of the minor picture copied there, whose rows are width bytes
// apart.
int CircledRectangleStripe::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                               unsigned char* outImage, int& width, int& height)
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) return 0;
    const int m = GetMinorPointCount(camera);
    const CameraInternal& ci = mCameraInternals[camera];
    if (m <= 0 || stride < ci.width) return 0;
    MinorPlanes mp;
    Vector3f origin, ax, ay;
    if (!GenerateMinorParams(camera, mp.Wm, mp.Hm, mp.lw, mp.rw, mp.c, origin, ax, ay)) return 0;
    const int Wm = mp.Wm, Hm = mp.Hm, lw = mp.lw, rw = mp.rw, c = mp.c;
    // First column of the right band; the band ends one pixel before the picture's right edge.
    const int R = mp.R = Wm - 1 - rw;
    mp.ps = static_cast<float>(mSquareSize / 50.0);
    const size_t size = static_cast<size_t>(Wm) * Hm;
    std::vector<unsigned char> picture(2 * size), scratch(3 * size);
    std::unique_ptr<bool[]> mask(new bool[size]);
    mp.scratch = scratch.data();
    mp.mask = mask.get();
    unsigned char* pic = picture.data();
    unsigned char* untouched = pic + size;
    int w = Wm, h = Hm;
    if (!GenerateMinorImage(view, stride, camera, pic, mask.get(), w, h)) return 0;
    // The copy is taken before normalizing and inverting change pic in place, since the column
    // walk needs the plain picture as well.
    std::memcpy(untouched, pic, size);
    if (lw > 0) ImageProcess::HistoNormolize(pic, lw + c, Hm, Wm, pic, Wm, mask.get());
    if (rw > 0)
        ImageProcess::HistoNormolize(pic + (R - c), rw + c, Hm, Wm, pic + (R - c), Wm, mask.get() + (R - c));

    const int nL = 3 * BlockColumns(camera, true), nR = 3 * BlockColumns(camera, false);
    // the side columns lie 800 apart, the marks across the side S apart
    const int along = PatternInt((800.0 / mSquareSize) * 50.0);
    int left = 0, right = 0;
    if (camera == 0) {
        // rows 800 apart; the grid's row order is the world order
        const int rows = PatternInt(40000.0 / mSquareSize);
        left = mp.Grid(pic, 0, lw, 3, 3, 50, rows, false, out);
        right = mp.Grid(pic, R, rw, 3, 3, 50, rows, false, out + 9);
        ConvertMinorPixelToCameraPixel(camera, out, out, m);
    } else {
        if (camera == 1 || camera == 3) {
            // The front block is searched in the inverted picture. It is the left block for camera
            // 1 and the right one for camera 3, where its points start at nL = 12.
            ImageProcess::RevertImage(pic, Wm, Hm, Wm, pic, Wm, mask.get());
            if (camera == 1) left = mp.Grid(pic, 0, lw, 3, 3, along, 50, true, out);
            if (camera == 3) right = mp.Grid(pic, R, rw, 3, 3, along, 50, true, out + nL);
            ConvertMinorPixelToCameraPixel(camera, out, out, m);
        }
        // A partly found block counts as not found, so the walk starts it afresh instead of
        // building on stray points.
        left = left >= nL ? nL : 0;
        right = right >= nR ? nR : 0;
        // The four single columns have not been searched up to here, so each side camera still has
        // one block at 0 and enters the walk. A front block found above is passed on with its full
        // count.
        if ((nL > 0 && left == 0) || (nR > 0 && right == 0))
            WalkMinorBlocks(view, stride, camera, out, pic, untouched, mp, left, right);
    }
    // The points are in camera pixels by now and must go back to minor pixels to fit the copied
    // picture.
    if (outImage != nullptr) {
        // the caller's picture holds the camera picture
        if (size > static_cast<size_t>(ci.width) * ci.height) return 0;
        ConvertCameraPixelToMinorPixel(camera, out, out, m);
        std::memcpy(outImage, pic, size);
        width = Wm;
        height = Hm;
    }
    return left + right;
}

namespace {

// Corner indexes of the minor points a step picks, in pick order.
int MinorCorners(int camera, int m, const int* quad, int* corners)
{
    if (camera == 0) {
        for (int i = 0; i < 8; ++i) corners[i] = kFrontCorners[i];
        return 8;
    }
    if (camera == 4) {
        // the corners of its last three columns
        for (int i = 0; i < 4; ++i) corners[i] = quad[i] + 3;
        return 4;
    }
    for (int i = 0; i < 4; ++i) {
        corners[i] = quad[i];
        corners[4 + i] = quad[i] + m - 9;
    }
    return camera == 5 ? 4 : 8;
}

}  // namespace

// Takes either all minor points or just the picked corners, told apart by count, in camera pixels
// and in pattern order. The camera's own parameters are handed to the fit, so a caller that may
// want them back has to save them first, as PickingAdjust does.
int CircledRectangleStripe::AdjustMinorPattern(int camera, const Vector2f* pixels, int count)
{
    if (!ValidCamera(camera) || pixels == nullptr) return ADJUST_ERR_BAD_VALUE;
    const int m = GetMinorPointCount(camera);
    int quad[4], corners[8];
    GetMainQuad(camera, quad);
    const int picks = m > 0 ? MinorCorners(camera, m, quad, corners) : 0;
    if (m <= 0 || (count != m && count != picks)) return ADJUST_ERR_BAD_VALUE;
    Vector2f J[kWork] = {};
    Vector3f P[kWork] = {};
    Vector3f M[kWork] = {};
    FillMinorPatternPos(M, camera);
    for (int i = 0; i < count; ++i) {
        J[i] = pixels[i];
        P[i] = count == m ? M[i] : M[corners[i]];
    }
    if (camera != 0) {
        // the side cameras' grids join their minor points
        Vector3f major[kWork] = {};
        FillMajorPatternPos(major, camera);
        Vector2f stored[kMaxPoints] = {};
        // The grid joins only if all nine of its pixels were stored by the major stage; otherwise
        // the minor points are fitted alone.
        if (RetrieveMajorPatternPixel(camera, stored, kMaxPoints) >= kSideGrid) {
            for (int i = 0; i < kSideGrid; ++i) {
                P[count + i] = major[i];
                J[count + i] = stored[i];
            }
            count += kSideGrid;
        }
    }
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], J, P, count, nullptr);
}

void CircledRectangleStripe::SortMajorPicking(Vector2f* points, int camera) const
{
    if (points == nullptr) return;
    if (camera == 0)
        SortPickedQuads(points);
    else
        SortPickedQuad(points, points);
}

// Phase 0 shows the camera picture with the major corners, phase 1 the minor picture with the
// minor corners. Failed detection is no error: points then holds start positions for the operator
// to move, and the result is still ADJUST_OK.
int CircledRectangleStripe::GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                                 unsigned char* out, int& width, int& height, Vector2f* points,
                                                 int& count)
{
    if (!ValidCamera(camera) || camera > 5 || camera == 2 || view == nullptr || out == nullptr ||
        points == nullptr || (phase != 0 && phase != 1))
        return ADJUST_ERR_BAD_VALUE;
    const CameraInternal& in = mCameraInternals[camera];
    if (in.width == 0 || in.height == 0 || stride < in.width) return ADJUST_ERR_BAD_VALUE;
    int quad[4];
    GetMainQuad(camera, quad);
    Vector2f D[kMaxPoints] = {};
    const float fw = in.width, fh = in.height;
    if (phase == 0) {
        GenerateFullImage(view, stride, &in, out, width, height);
        float region[4];
        GetMajorDetectRegion(camera, region);
        const int x = static_cast<int>(region[0] * in.width), y = static_cast<int>(region[1] * in.height);
        // The region is cut at the picture's edge, because left and width fractions together may
        // exceed 1 after a change to the table.
        const int w = std::min(static_cast<int>(region[2] * in.width), in.width - x);
        const int h = std::min(static_cast<int>(region[3] * in.height), in.height - y);
        const int major = GetMajorPointCount(camera);
        const int n = DetectMajorPattern(view, stride, camera, x, y, w, h, D, false);
        if (n == major) {
            UpdateMajorPatternPixel(camera, D, n);
        } else {
            // Clears the stored grid, so that PickingAdjust does not combine new picks with marks
            // from an earlier picture.
            UpdateMajorPatternPixel(camera, nullptr, 0);
            if (camera == 0) {
                // a block not found gets its corners where it usually lies
                const float fx[8] = {0.2f, 0.35f, 0.2f, 0.35f, 0.65f, 0.8f, 0.65f, 0.8f};
                const float fy[8] = {0.6f, 0.6f, 0.7f, 0.7f, 0.6f, 0.6f, 0.7f, 0.7f};
                for (int i = 0; i < 8; ++i) D[kFrontCorners[i]] = Vector2f(fx[i] * fw, fy[i] * fh);
            }
        }
        if (camera == 0) {
            for (int i = 0; i < 8; ++i) points[i] = D[kFrontCorners[i]];
            count = 8;
        } else if (n == major) {
            for (int i = 0; i < 4; ++i) points[i] = D[quad[i]];
            count = 4;
        } else {
            points[0] = Vector2f(0.4f * fw, 0.6f * fh);
            points[1] = Vector2f(0.6f * fw, 0.6f * fh);
            points[2] = Vector2f(0.35f * fw, 0.7f * fh);
            points[3] = Vector2f(0.65f * fw, 0.7f * fh);
            count = 4;
        }
        return ADJUST_OK;
    }
    const int m = GetMinorPointCount(camera);
    int iw, ih, lw, rw, margin;
    Vector3f o, ax, ay;
    // The minor picture is written into out, so it may not hold more pixels than the camera
    // picture the buffer is meant for.
    if (!GenerateMinorParams(camera, iw, ih, lw, rw, margin, o, ax, ay) ||
        static_cast<size_t>(iw) * ih > static_cast<size_t>(in.width) * in.height)
        return ADJUST_ERR_BAD_VALUE;
    int corners[8];
    const int picks = MinorCorners(camera, m, quad, corners);
    int Wm = iw, Hm = ih;
    const int n = DetectMinorPattern(view, stride, camera, D, out, Wm, Hm);
    // Taken from the computed layout, not from the call, which leaves its size arguments alone
    // when it returns early.
    width = iw;
    height = ih;
    if (n < m) {
        const float fx[8] = {0.1f, 0.2f, 0.1f, 0.2f, 0.8f, 0.9f, 0.8f, 0.9f};
        const float fy[8] = {0.2f, 0.2f, 0.8f, 0.8f, 0.2f, 0.2f, 0.8f, 0.8f};
        for (int i = 0; i < picks; ++i) points[i] = Vector2f(fx[i] * iw, fy[i] * ih);
    } else {
        for (int i = 0; i < picks; ++i) points[i] = D[corners[i]];
    }
    count = picks;
    return ADJUST_OK;
}

int CircledRectangleStripe::PickingAdjust(const unsigned char* /*view*/, int stride, int camera, int phase,
                                          const Vector2f* points, int count)
{
    if (!ValidCamera(camera) || camera > 5 || camera == 2 || points == nullptr || (phase != 0 && phase != 1))
        return ADJUST_ERR_BAD_VALUE;
    int quad[4];
    GetMainQuad(camera, quad);
    const int m = GetMinorPointCount(camera);
    int corners[8];
    const int minorPicks = MinorCorners(camera, m, quad, corners);
    const int expected = phase == 0 ? (camera == 0 ? 8 : 4) : minorPicks;
    if (count != expected || !PicksInside(camera, phase, points, count)) return ADJUST_ERR_BAD_VALUE;
    CameraInternal& in = mCameraInternals[camera];
    CameraExternal& ex = mCameraExternals[camera];
    // Copies, not references: in and ex refer to the live camera that the fits work on, and these
    // restore it.
    const CameraInternal savedIn = in;
    const CameraExternal savedEx = ex;
    Vector2f J[kWork] = {};
    Vector3f world[8];
    for (int i = 0; i < count; ++i) J[i] = points[i];
    int s;
    if (phase == 0) {
        // picks in any order: the operator's points are sorted into the
        // corners they name
        SortMajorPicking(J, camera);
        Vector3f major[kWork] = {};
        FillMajorPatternPos(major, camera);
        if (camera == 0) {
            for (int i = 0; i < 8; ++i) world[i] = major[kFrontCorners[i]];
            // Positions within the eight picks, not pattern indexes: through kFrontCorners they
            // name points 2, 9, 8 and 15, the inner quad GetMainQuad gives for camera 0.
            int inner[4] = {1, 4, 3, 6};
            s = AdjustPattern(&in, &ex, J, world, 8, inner);
        } else {
            for (int i = 0; i < 4; ++i) world[i] = major[quad[i]];
            Vector2f D[kMaxPoints] = {};
            const int stored = RetrieveMajorPatternPixel(camera, D, kMaxPoints);
            if (stored >= kSideGrid) {
                // The operator's corners replace the detected ones, while the other five detected
                // marks stay in the fit.
                for (int i = 0; i < 4; ++i) D[quad[i]] = J[i];
                s = AdjustMajorPattern(camera, D, kSideGrid);
            } else {
                // the corners alone, as the full layout fits them: the squares
                // next to them would be matched in row order
                s = AdjustManualMajor(nullptr, stride, camera, J, 4, true);
                if (s == ADJUST_OK && PicksMatchPose(camera, J, world, 4)) {
                    // Only four marks were picked, so the whole grid is projected through the new
                    // pose and stored. AdjustMinorPattern needs nine stored points before it joins
                    // the grid to the minor ones.
                    Vector2f projected[kSideGrid];
                    for (int i = 0; i < kSideGrid; ++i)
                        projected[i] = AdjustUtilities::GetCameraPixel(&in, &ex, major[i], nullptr);
                    UpdateMajorPatternPixel(camera, projected, kSideGrid);
                }
            }
        }
    } else {
        // the two blocks lie apart across the minor image: picks in any
        // order are split by x before each block is sorted
        if (count == 8)
            SortPickedQuads(J);
        else
            SortPickedQuad(J, J);
        // Sorting is done in the minor picture, where the blocks lie side by side; the fit and the
        // pose check below need camera pixels.
        ConvertMinorPixelToCameraPixel(camera, J, J, count);
        Vector3f M[kWork] = {};
        FillMinorPatternPos(M, camera);
        for (int i = 0; i < count; ++i) world[i] = M[corners[i]];
        s = AdjustMinorPattern(camera, J, count);
    }
    // A fit that converged is still refused if the picks do not agree with the pose it produced.
    if (s == ADJUST_OK && !PicksMatchPose(camera, J, world, count)) s = ADJUST_ERR_NOT_CONVERGED;
    if (s != ADJUST_OK) {
        // a refused step keeps the camera as it was
        in = savedIn;
        ex = savedEx;
    }
    return s;
}
