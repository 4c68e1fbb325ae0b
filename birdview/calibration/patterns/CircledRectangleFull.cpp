/*
 * Calibrates a camera from a central 3 x 3 grid of major points and from blocks of minor points on
 * both sides of it. The major grid is searched in the camera picture. The minor blocks are
 * searched in a top view resampled with the current pose, first as whole grids and then, for a
 * block not found, column by column with refits in between. Points are kept in columns of three,
 * and world and pixel lists must follow the same order. The picking functions show either picture
 * with suggested corners, fit the pose to the operator's corners and restore the camera when a fit
 * is refused.
 */
#include "CircledRectangleFull.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AdjustUtilities.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// One row for each camera: left, top, width and height of the search region as fractions of the
// picture. For camera 0 and a picture 1200 pixels wide the region starts at x = 200 and is 800
// wide.
const float kRegions[4][4] = {
    {0.166667f, 0.29167f, 0.666667f, 0.666667f},
    {0.166667f, 0.0416667f, 0.666667f, 0.916667f},
    {0.2f, 0.29167f, 0.6f, 0.666667f},
    {0.166667f, 0.0416667f, 0.666667f, 0.916667f},
};

constexpr int kMaxStretch = 8;
// Three columns of three points. Side cameras may add a fourth column, but stored grids are used
// for minor fits only up to this count.
constexpr int kMajorGrid = 9;

bool Finite(const Vector2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

void ToPoints(const float* list, Vector2f* out, int n)
{
    for (int k = 0; k < n; ++k) out[k] = Vector2f(list[2 * k], list[2 * k + 1]);
}

}  // namespace

CircledRectangleFull* CircledRectangleFull::GetInstance()
{
    static CircledRectangleFull instance;
    return &instance;
}

// Distance from the centre to the outermost row of major points, which FillMajorPatternPos places
// at H + 2.5 * S. The minor blocks are laid out inwards from it.
int CircledRectangleFull::Reach() const { return PatternInt(Half() + 2.5 * mSquareSize); }

Vector3f CircledRectangleFull::GetBlankRectSize()
{
    return Vector3f(static_cast<float>(mPatternLength), 0.0f, static_cast<float>(4.2 * mSquareSize));
}

float CircledRectangleFull::GetFrontPosition() { return static_cast<float>(Half() - mFrontOffset); }

// The base class runs first because mSquareSize is needed for the length. S / 2 is an integer
// division: a square of 100 and a gap of 200 give 150 + 840 = 990.
void CircledRectangleFull::ParseParams(float* params)
{
    CheckerPattern::ParseParams(params);
    mFrontOffset = PatternInt(params[1]);
    mMiddleGap = PatternInt(params[2]);
    const int S = mSquareSize;
    mPatternLength = PatternInt(static_cast<double>(mMiddleGap - S / 2) + 8.4 * S);
}

void CircledRectangleFull::GetMajorDetectRegion(int camera, float* region) const
{
    for (int k = 0; k < 4; ++k) region[k] = camera >= 0 && camera <= 3 ? kRegions[camera][k] : 0.0f;
}

// The side cameras have one block of three columns and one of five, 9 + 15 points. The others have
// two blocks of nine.
int CircledRectangleFull::GetMinorPointCount(int camera) const
{
    if (camera < 0 || camera > 3) return 0;
    return camera % 2 ? 24 : 18;
}

// Points count down each column, unlike in the base class, so three rows and three columns give 0,
// 6, 2 and 8. The order is still top-left, top-right, bottom-left, bottom-right, which is what
// SortPickedQuad delivers.
void CircledRectangleFull::GetMainQuad(int /*camera*/, int* quad) const
{
    const int rows = GetCentralRow(0), cols = GetCentralCol(0);
    quad[0] = 0;
    quad[1] = (cols - 1) * rows;
    quad[2] = rows - 1;
    quad[3] = rows * cols - 1;
}

// Index i + 3 * j is row i of column j. DetectMajorCircleIn must deliver its pixels in this same
// order, because the fits pair both lists by index.
void CircledRectangleFull::FillMajorPatternPos(Vector3f* out, int camera) const
{
    const double S = mSquareSize, H = Half();
    switch (camera) {
    case 0:
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) out[i + 3 * j] = GroundAt(H + 2.5 * S - i * S, -1.2 * S + 1.2 * j * S);
        break;
    case 1:
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 3; ++i) out[i + 3 * j] = GroundAt(H - 1.6 * S - 1.6 * j * S, 4.6 * S - i * S);
        break;
    case 2:
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) out[i + 3 * k] = GroundAt(-H - 2.5 * S + i * S, 1.2 * S - 1.2 * k * S);
        break;
    case 3:
        // These columns lie at H - 4.8 * S, H - 3.2 * S and H - 1.6 * S.
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) out[i + 3 * j] = GroundAt(H - 4.8 * S + 1.6 * j * S, -4.6 * S + i * S);
        // The fourth column lies before the first one in the picture but is stored last, so that
        // the first nine points form the same kind of grid for each camera.
        for (int k = 0; k < 3; ++k) out[9 + k] = GroundAt(H - 6.4 * S, -4.6 * S + k * S);
        break;
    default:
        break;
    }
}

// Each block is a run of columns of three points, the left block first. The five-column block of a
// side camera is its own three columns plus two middle columns, stored where they fall between the
// blocks: entries 9 to 14 for both side cameras.
void CircledRectangleFull::FillMinorPatternPos(Vector3f* out, int camera) const
{
    const int S = mSquareSize, A = Reach(), G = mMiddleGap;
    const double s = S;
    switch (camera) {
    case 0:
        for (int u = 0; u < 3; ++u)
            for (int k = 0; k < 3; ++k) {
                out[3 * u + k] = GroundAt(A - k * S, (u - 4.6) * s);
                out[9 + 3 * u + k] = GroundAt(A - k * S, (u + 2.6) * s);
            }
        break;
    case 1:
        for (int n = 0; n < 3; ++n) {
            // From here x falls steadily: two middle columns 2 * S apart, then a step of
            // mMiddleGap to the last three columns, which are S apart. Camera 3 runs through the
            // mirrored positions.
            for (int m = 0; m < 3; ++m) out[3 * m + n] = GroundAt(A - m * S, (4.6 - n) * s);
            out[9 + n] = GroundAt(G + 4 * S - A, (4.6 - n) * s);
            out[12 + n] = GroundAt(G + 2 * S - A, (4.6 - n) * s);
            for (int r = 0; r < 3; ++r) out[15 + 3 * r + n] = GroundAt((2 - r) * S - A, (4.6 - n) * s);
        }
        break;
    case 2:
        for (int v = 0; v < 3; ++v)
            for (int k = 0; k < 3; ++k) {
                out[3 * v + k] = GroundAt(-A + k * S, (4.6 - v) * s);
                out[9 + 3 * v + k] = GroundAt(-A + k * S, (-2.6 - v) * s);
            }
        break;
    case 3:
        for (int n = 0; n < 3; ++n) {
            for (int m = 0; m < 3; ++m) out[3 * m + n] = GroundAt(m * S - A, (n - 4.6) * s);
            out[9 + n] = GroundAt(G + 2 * S - A, (n - 4.6) * s);
            out[12 + n] = GroundAt(G + 4 * S - A, (n - 4.6) * s);
            for (int r = 0; r < 3; ++r) out[15 + 3 * r + n] = GroundAt(A - (2 - r) * S, (n - 4.6) * s);
        }
        break;
    default:
        break;
    }
}

// Evens out non-square pixels with a whole stretch factor before the circle search and divides the
// result back. A ratio of 0.4 gives sx = 2, and ratios from 0.8 to 1.2 skip the extra picture.
int CircledRectangleFull::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x,
                                             int y, int width, int height, Vector2f* out,
                                             bool /*fromPrevious*/) const
{
    if (!ValidCamera(camera) || view == nullptr || out == nullptr) return 0;
    const CameraInternal& in = mCameraInternals[camera];
    const int W = in.width, H = in.height;
    if (W <= 0 || H <= 0 || stride < W) return 0;
    const float ratio = (static_cast<float>(W) / in.sensorWidth) / (static_cast<float>(H) / in.sensorHeight);
    if (static_cast<double>(ratio) >= 0.8 && static_cast<double>(ratio) <= 1.2)
        return DetectMajorCircleIn(view, W, H, stride, camera, x, y, width, height, out);
    // a sensor without a size has no pixel shape to correct
    if (!std::isfinite(ratio) || !(ratio > 0.0f)) return 0;
    const int sx = ratio < 1.0f ? static_cast<int>(1.0 / ratio) : 1;
    const int sy = ratio > 1.0f ? static_cast<int>(ratio) : 1;
    if (sx < 1 || sy < 1 || sx > kMaxStretch || sy > kMaxStretch) return 0;
    const int W2 = static_cast<int>(sx * W + 0.5), H2 = static_cast<int>(sy * H + 0.5);
    std::vector<unsigned char> scaled(static_cast<size_t>(W2) * H2);
    ImageProcess::ScaleImage(view, W, H, stride, scaled.data(), W2, H2, W2);
    int n = DetectMajorCircleIn(scaled.data(), W2, H2, W2, camera, static_cast<int>(sx * x + 0.5),
                                static_cast<int>(sy * y + 0.5), static_cast<int>(sx * width + 0.5),
                                static_cast<int>(sy * height + 0.5), out);
    // Divides also when fewer than nine points were found, so a partial result is in camera pixels
    // too.
    for (int k = 0; k < n; ++k) out[k] = Vector2f(out[k].x / static_cast<float>(sx), out[k].y / static_cast<float>(sy));
    return n;
}

int CircledRectangleFull::DetectMajorCircle(const unsigned char* image, int stride, int camera, int x,
                                            int y, int w, int h, Vector2f* out) const
{
    if (!ValidCamera(camera)) return 0;
    const CameraInternal& in = mCameraInternals[camera];
    return DetectMajorCircleIn(image, in.width, in.height, stride, camera, x, y, w, h, out);
}

// Finds the 3 x 3 grid first and, for the side cameras, then looks for a fourth column beside it.
// Returns 9 or 12 points in column order. Any other count from the first search is limited to 0 to
// 9 and returned in the detector's own order, so callers must check the count before pairing
// points by index.
int CircledRectangleFull::DetectMajorCircleIn(const unsigned char* image, int imageWidth,
                                              int imageHeight, int stride, int camera, int x, int y,
                                              int w, int h, Vector2f* out) const
{
    if (image == nullptr || out == nullptr || imageWidth <= 0 || imageHeight <= 0 || stride < imageWidth)
        return 0;
    // the region stays inside the picture
    auto clip = [&](int& rx, int& ry, int& rw, int& rh) {
        // A negative start shortens the region by the part that is cut off: x = -30 with width 100
        // becomes x = 0 with width 70.
        if (rx < 0) { rw += rx; rx = 0; }
        if (ry < 0) { rh += ry; ry = 0; }
        rw = std::min(rw, imageWidth - rx);
        rh = std::min(rh, imageHeight - ry);
        return rx < imageWidth && ry < imageHeight && rw > 0 && rh > 0;
    };
    if (!clip(x, y, w, h)) return 0;
    const int spacing = w / (GetCentralCol(camera) - 1);
    std::vector<float> list(2 * PatternDetect::kCornerListPoints, 0.0f);
    int n = PatternDetect::DetectChessChecker(image, stride, x, y, w, h, 3, GetCentralRow(camera), spacing, 10,
                                              list.data(), 1.0f);
    if (n != kMajorGrid) {
        n = std::min(std::max(n, 0), kMajorGrid);
        ToPoints(list.data(), out, n);
        return n;
    }
    // The detector lists row by row. After the transposition p[3 * column + row] matches
    // FillMajorPatternPos.
    PatternDetect::TransposePoints(list.data(), 3, 3);
    Vector2f p[12];
    ToPoints(list.data(), p, kMajorGrid);
    n = kMajorGrid;
    if (camera == 1 || camera == 3) {
        // The second search covers just two columns, the grid's outer one and the one beyond it.
        // Its width is the distance between two known columns plus 20 pixels on each side, and its
        // height is one column plus 40 pixels above and below.
        int x0, y0, sw, sh;
        if (camera == 1) {
            x0 = static_cast<int>(std::min(p[6].x, p[8].x) - 20.0f);
            y0 = static_cast<int>(p[6].y - 40.0f);
            sw = static_cast<int>((p[8] - p[5]).Length() + 40.0f);
            sh = static_cast<int>((p[8] - p[6]).Length() + 80.0f);
        } else {
            float wd = (p[2] - p[5]).Length() + 40.0f;
            x0 = static_cast<int>(std::max(p[0].x, p[2].x) + 20.0f) - static_cast<int>(wd);
            y0 = static_cast<int>(p[0].y - 40.0f);
            sw = static_cast<int>(wd);
            sh = static_cast<int>((p[2] - p[0]).Length() + 80.0f);
        }
        float side[2 * kWorkPoints] = {};
        if (clip(x0, y0, sw, sh) &&
            PatternDetect::DetectChecker(image, stride, x0, y0, sw, sh, 2, GetCentralRow(camera), spacing, 10,
                                         side) == 6) {
            // Two columns of three: s[0] to s[2] are the left column, s[3] to s[5] the right one.
            PatternDetect::TransposePoints(side, 2, 3);
            Vector2f s[6];
            ToPoints(side, s, 6);
            if (camera == 1) {
                // The left column is the grid's last column measured again, so both measurements
                // are averaged. The right column is the new one.
                for (int k = 0; k < 3; ++k) {
                    p[6 + k] = (p[6 + k] + s[k]) * 0.5f;
                    p[9 + k] = s[3 + k];
                }
            } else {
                // the second column lies on the grid's first one
                for (int k = 0; k < 3; ++k) p[9 + k] = s[k];
            }
            // If the second search fails, n stays 9 and the grid is returned without the fourth
            // column.
            n = 12;
        }
    }
    for (int k = 0; k < n; ++k) out[k] = p[k];
    return n;
}

// Lays out the top view at 50 pixels for each square. The left and right bands hold the minor
// blocks, and the strip between them belongs to the major grid. On success axisX and axisY are the
// ground steps of one pixel, and origin is the ground point of pixel 0, 0. For an even camera the
// view is (10.4 + 2) * 50 = 620 pixels wide and 4 * 50 = 200 high.
bool CircledRectangleFull::GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                               int& rightWidth, int& margin, Vector3f& origin,
                                               Vector3f& axisX, Vector3f& axisY) const
{
    if (camera < 0 || camera > 3 || mSquareSize <= 0) return false;
    const float S = static_cast<float>(mSquareSize);
    const float ps = static_cast<float>(mSquareSize / 50.0);
    const float span = camera % 2 ? 6.0f * S + static_cast<float>(mPatternLength) : 10.4f * S;
    const double w = static_cast<double>((span + 2.0f * S) / ps) + 0.5;
    const double h = static_cast<double>(4.0f * S / ps) + 0.5;
    // The range is tested on the double values because casting NaN or a huge value to int is
    // undefined.
    if (!(w >= 1.0 && w <= kMaxMinorWidth && h >= 1.0 && h <= kMaxMinorHeight)) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    margin = 50;
    int quad[4];
    GetMainQuad(camera, quad);
    Vector3f P[32] = {};
    FillMajorPatternPos(P, camera);
    axisX = (P[quad[1]] - P[quad[0]]).Normalized();
    axisY = (P[quad[0]] - P[quad[2]]).Normalized();
    Vector3f centre = (P[quad[0]] + P[quad[1]] + P[quad[2]] + P[quad[3]]) / 4.0f;
    // A side camera's major grid is not centred along x, but its blocks lie symmetrically about x
    // = 0, so the view is centred there.
    if (camera % 2) centre.x = 0.0f;
    origin = centre + axisY * (2.0f * S) - axisX * ((span + 2.0f * S) / 2.0f);
    const float along = (P[quad[0]] - origin).Dot(axisX);
    // The left band ends half a square before the grid's first column. For an even camera that
    // column is 5 squares from the origin, so the band is about 4.5 * 50 = 225 pixels wide.
    const double lw = (static_cast<double>(along) - S * 0.5) / ps;
    // The grid's width and the half square on each side of it, 50 pixels together, are taken off:
    // 620 - 225 - 120 - 50 = 225.
    const double rw = static_cast<double>(width - static_cast<int>(lw)) - (P[6] - P[quad[0]]).Length() / ps - 50.0;
    if (!std::isfinite(lw) || !std::isfinite(rw)) return false;
    leftWidth = static_cast<int>(lw);
    rightWidth = static_cast<int>(rw);
    // both bands with their margins must lie inside the picture
    if (leftWidth < 0 || rightWidth < 0 || leftWidth + margin > width || rightWidth + margin + 1 > width)
        return false;
    // Scaled only now, because origin and along above need unit axes.
    axisX *= ps;
    axisY *= ps;
    return true;
}

namespace {

struct CameraFrame {
    Vector3f position, forward, up, right;
};

// LookatPos must differ from CameraPos, and CameraUp must not be parallel to the view direction,
// or the frame has no defined right vector.
CameraFrame FrameOf(const CameraExternal& ex)
{
    CameraFrame f;
    f.position = ex.CameraPos;
    f.forward = (ex.LookatPos - ex.CameraPos).Normalized();
    f.up = ex.CameraUp;
    f.right = (f.forward ^ f.up).Normalized();
    return f;
}

}  // namespace

// Resamples the ground into the top view for the two bands and their margins. Pixels between them
// stay at 127 with mask false. The result is valid for the current pose only: after a pose change
// it has to be generated again before its pixels are converted.
bool CircledRectangleFull::GenerateMinorImage(const unsigned char* image, int stride, int camera,
                                              unsigned char* minor, bool* mask, int& width,
                                              int& height) const
{
    int lw, rw, margin;
    Vector3f origin, ax, ay;
    if (image == nullptr || minor == nullptr ||
        !GenerateMinorParams(camera, width, height, lw, rw, margin, origin, ax, ay))
        return false;
    const CameraInternal& in = mCameraInternals[camera];
    if (stride < in.width) return false;
    const CameraFrame f = FrameOf(mCameraExternals[camera]);
    const size_t size = static_cast<size_t>(width) * height;
    std::memset(minor, 127, size);
    if (mask != nullptr) std::fill(mask, mask + size, false);
    auto sample = [&](int u, int v) {
        // Rows run downwards in the picture while ay points up, hence the minus sign.
        Vector3f p = origin + ax * static_cast<float>(u) - ay * static_cast<float>(v);
        Vector2f px = AdjustUtilities::GetCameraPixel(&in, f.position, f.forward, f.up, f.right, p, nullptr);
        size_t o = static_cast<size_t>(v) * width + u;
        minor[o] = ImageProcess::CubeInterpolate(image, in.width, in.height, stride, px.x, px.y);
        if (mask != nullptr) mask[o] = true;
    };
    for (int v = 0; v < height; ++v) {
        if (lw != 0)
            for (int u = 0; u < lw + margin && u < width; ++u) sample(u, v);
        // The right band starts one margin early, so it reaches past the grid's last column and
        // the column walk can begin there.
        if (rw != 0)
            for (int u = std::max(width - 1 - rw - margin, 0); u < width; ++u) sample(u, v);
    }
    return true;
}

// Reads in[k] completely before it writes out[k], so both may be the same array. The pose must be
// the one the minor picture was made with. A count of 0 or less stands for all minor points of the
// camera.
void CircledRectangleFull::ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, Vector2f* out,
                                                          int count) const
{
    int w, h, lw, rw, margin;
    Vector3f origin, ax, ay;
    if (in == nullptr || out == nullptr || !GenerateMinorParams(camera, w, h, lw, rw, margin, origin, ax, ay))
        return;
    if (count <= 0) count = GetMinorPointCount(camera);
    const CameraFrame f = FrameOf(mCameraExternals[camera]);
    const CameraInternal& ci = mCameraInternals[camera];
    for (int k = 0; k < count; ++k) {
        Vector3f p = origin + ax * in[k].x - ay * in[k].y;
        out[k] = AdjustUtilities::GetCameraPixel(&ci, f.position, f.forward, f.up, f.right, p, nullptr);
    }
}

// Intersects the pixel's ray with the ground at height 0 and measures that point along the unit
// axes in pixel lengths. With a square of 100 a pixel covers 2 units, so a point 300 right of the
// origin and 100 below it becomes (150, 50). Also works in place.
void CircledRectangleFull::ConvertCameraPixelToMinorPixel(int camera, const Vector2f* in, Vector2f* out,
                                                          int count) const
{
    int w, h, lw, rw, margin;
    Vector3f origin, ax, ay;
    if (in == nullptr || out == nullptr || !GenerateMinorParams(camera, w, h, lw, rw, margin, origin, ax, ay))
        return;
    if (count <= 0) count = GetMinorPointCount(camera);
    const CameraFrame f = FrameOf(mCameraExternals[camera]);
    const CameraInternal& ci = mCameraInternals[camera];
    const Vector3f nx = ax.Normalized(), ny = ay.Normalized();
    const float lx = ax.Length(), ly = ay.Length();
    for (int k = 0; k < count; ++k) {
        Vector3f p = AdjustUtilities::GetPosition(&ci, f.position, f.forward, f.right, in[k], 0.0f);
        // Dividing by -ly makes v grow downwards, the reverse of the minus sign in the forward
        // conversion.
        out[k] = Vector2f((p - origin).Dot(nx) / lx, (p - origin).Dot(ny) / -ly);
    }
}

int CircledRectangleFull::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out)
{
    int w = 0, h = 0;
    return DetectMinorPattern(view, stride, camera, out, nullptr, w, h);
}

// One minor detection: the minor picture, its untouched copy, the mask and
// the work planes.
struct CircledRectangleFull::MinorView {
    int Wm = 0, Hm = 0, lw = 0, rw = 0, c = 0, R = 0;
    float ps = 0.0f;
    Vector3f origin, ax, ay;
    std::vector<unsigned char> picture;  // current picture, then the untouched copy
    std::vector<unsigned char> scratch;  // two work planes
    std::unique_ptr<bool[]> mask;

    unsigned char* Current() { return picture.data(); }
    size_t Size() const { return static_cast<size_t>(Wm) * Hm; }
};

// Makes the top view, searches both blocks as whole grids and leaves a block that is incomplete to
// WalkMinorBlocks. Returns the number of points in complete blocks. Without outImage the points
// are camera pixels. With it they are pixels of the returned picture, and the buffer must hold
// width * height bytes of the minor view.
int CircledRectangleFull::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                             unsigned char* outImage, int& width, int& height)
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) return 0;
    const int m = GetMinorPointCount(camera);
    if (m <= 0) return 0;
    const CameraInternal& ci = mCameraInternals[camera];
    if (stride < ci.width) return 0;
    MinorView mv;
    if (!GenerateMinorParams(camera, mv.Wm, mv.Hm, mv.lw, mv.rw, mv.c, mv.origin, mv.ax, mv.ay)) return 0;
    const int Wm = mv.Wm, Hm = mv.Hm, lw = mv.lw, rw = mv.rw, c = mv.c;
    // First column of the right band without its margin.
    const int R = Wm - 1 - rw;
    mv.ps = static_cast<float>(mSquareSize / 50.0);
    const size_t size = mv.Size();
    mv.picture.assign(2 * size, 0);
    mv.scratch.assign(3 * size, 0);
    mv.mask.reset(new bool[size]);
    bool* mask = mv.mask.get();
    unsigned char* pic = mv.Current();
    unsigned char* copy = pic + size;
    unsigned char* scratch = mv.scratch.data();
    if (!GenerateMinorImage(view, stride, camera, pic, mask, mv.Wm, mv.Hm)) return 0;
    // The copy is taken before normalization because WalkMinorBlocks starts again from the
    // untouched picture.
    std::memcpy(copy, pic, size);
    ImageProcess::HistoNormolize(pic, lw + c, Hm, Wm, pic, Wm, mask);
    ImageProcess::HistoNormolize(pic + (R - c), rw + c, Hm, Wm, pic + (R - c), Wm, mask + (R - c));

    const int nL = 3 * MinorBlockColumns(camera, true), nR = 3 * MinorBlockColumns(camera, false);
    float pts[2 * 16];
    // a grid of nx x ny in the band at column x0 of img, in column order and
    // in minor-image columns; nx * ny when found
    auto grid = [&](const unsigned char* img, int x0, int bw, int nx, int ny, int pitchX, int pitchY,
                    Vector2f* dst) {
        // The limit of 16 points matches pts, which has two floats for each. Anything but a
        // complete grid counts as not found, as missing points would shift the pairing by index.
        if (x0 < 0 || bw <= 0 || x0 + bw > Wm || nx * ny > 16) return 0;
        std::fill(std::begin(pts), std::end(pts), 0.0f);
        int n = PatternDetect::DetectRectFromWorldImage(img + x0, scratch + x0, mask + x0, bw, Hm, Wm, nx, ny,
                                                         pitchX, pitchY, pts);
        if (n != nx * ny) return 0;
        PatternDetect::TransposePoints(pts, nx, ny);
        for (int i = 0; i < n; ++i) dst[i] = Vector2f(pts[2 * i] + x0, pts[2 * i + 1]);
        return n;
    };
    auto toCamera = [&](Vector2f* p, int n) { ConvertMinorPixelToCameraPixel(camera, p, p, n); };

    int left = 0, right = 0;
    if (!mForceColumnWalk) {
        if (camera == 1 || camera == 3) ImageProcess::RevertImage(pic, Wm, Hm, Wm, pic, Wm, mask);
        if (camera == 0 || camera == 2) {
            left = grid(pic, 0, lw, 3, 3, 50, 50, out);
            right = grid(pic, R, rw, 3, 3, 50, 50, out + 9);
        } else if (camera == 1) {
            left = grid(pic, 0, lw, 3, 3, 50, 50, out);
            Vector2f B[16] = {};
            // The outermost three columns are looked for first, in the last Hm + 50 columns of the
            // band. For a height of 200 that is a strip of 250 pixels.
            const int off = rw - (Hm + 50);
            if (grid(pic, R + off, Hm + 50, 3, 3, 50, 50, B) == 9) {
                const float bx = B[0].x - static_cast<float>(R + off);
                right = 9;
                // The second strip ends 40 pixels after the first column of B. The next column is
                // 50 pixels further on, so exactly the two middle columns and the first of B are
                // left inside.
                if (grid(pic, R, off + static_cast<int>(bx + 40.0f), 3, 3, 100, 50, out + 9) == 9) {
                    // Both searches found this column, so its two measurements are averaged.
                    for (int i = 0; i < 3; ++i) out[15 + i] = (out[15 + i] + B[i]) * 0.5f;
                    for (int i = 0; i < 6; ++i) out[18 + i] = B[3 + i];
                    right = 15;
                }
            }
        } else {
            if (grid(pic, 0, Hm + 50, 3, 3, 50, 50, out) == 9) {
                left = 9;
                // Starting 10 pixels after the second column leaves the third one, which is 50
                // pixels away from it, as the first column of the next grid.
                const int off = static_cast<int>(out[3].x + 10.0);
                Vector2f B[16] = {};
                if (grid(pic, off, lw - off, 3, 3, 100, 50, B) == 9) {
                    for (int i = 0; i < 3; ++i) out[6 + i] = (out[6 + i] + B[i]) * 0.5f;
                    for (int i = 0; i < 6; ++i) out[9 + i] = B[3 + i];
                    left = 15;
                }
            }
            right = grid(pic, R, rw, 3, 3, 50, 50, out + 15);
        }
        // grid() already counts from column 0 of the picture
        toCamera(out, m);
    }
    // A block counts completely or not at all. If camera 1 found only 9 of its 15 right points,
    // right drops to 0 and the walk searches that block again.
    left = left >= nL ? nL : 0;
    right = right >= nR ? nR : 0;

    if (left == 0 || right == 0) {
        MinorPlanes mp;
        mp.Wm = Wm;
        mp.Hm = Hm;
        mp.lw = lw;
        mp.rw = rw;
        mp.c = c;
        mp.R = R;
        mp.ps = mv.ps;
        mp.scratch = scratch;
        mp.mask = mask;
        WalkMinorBlocks(view, stride, camera, out, pic, copy, mp, left, right);
    }

    if (outImage != nullptr) {
        // A walk may have refitted the pose and redrawn pic, so the conversion back uses the pose
        // as it is now.
        if (left + right > 0) ConvertCameraPixelToMinorPixel(camera, out, out, left + right);
        std::memcpy(outImage, pic, size);
        width = Wm;
        height = Hm;
    }
    return left + right;
}

// Searches one grid in a strip and returns nx * ny points in columns of the whole picture, or 0.
// With transpose the points come column by column. Pitches must be positive, which matters to the
// walk, as it computes its pitch from world distances.
int CircledRectangleFull::MinorPlanes::Grid(const unsigned char* img, int x0, int bw, int nx, int ny, int pitchX,
                                            int pitchY, bool transpose, Vector2f* dst) const
{
    if (x0 < 0 || bw <= 0 || x0 + bw > Wm || nx * ny > 16 || pitchX <= 0 || pitchY <= 0) return 0;
    float pts[32] = {};
    int n = PatternDetect::DetectRectFromWorldImage(img + x0, scratch + x0, mask + x0, bw, Hm, Wm, nx, ny, pitchX,
                                                     pitchY, pts);
    if (n != nx * ny) return 0;
    if (transpose) PatternDetect::TransposePoints(pts, nx, ny);
    for (int i = 0; i < n; ++i) dst[i] = Vector2f(pts[2 * i] + static_cast<float>(x0), pts[2 * i + 1]);
    return n;
}

int CircledRectangleFull::MinorBlockColumns(int camera, bool left) const
{
    // the side cameras' middle columns join the block next to them
    return (left ? camera == 3 : camera == 1) ? 5 : 3;
}

// Says whether the first column next to the major grid is searched in the reverted picture. The
// walk switches after each column, so a wrong start would affect the whole block.
bool CircledRectangleFull::WalkStartsInverted(int camera, bool leftward) const
{
    return leftward ? camera % 2 == 0 : camera % 2 == 1;
}

// A second try at the whole right block after the left block has improved the pose. It is limited
// to the nine-point blocks, so camera 1 with its five columns goes straight to the walk. Points
// are returned in minor pixels, and the caller converts them.
int CircledRectangleFull::SearchRightBlockAgain(const MinorPlanes& mp, int camera, const unsigned char* picture,
                                                unsigned char* band, Vector2f* out) const
{
    if (camera == 1 || mForceColumnWalk) return 0;
    if (camera == 3) {
        ImageProcess::RevertImage(picture + mp.R, mp.rw, mp.Hm, mp.Wm, band + mp.R, mp.Wm);
        return mp.Grid(band, mp.R, mp.rw, 3, 3, 50, 50, true, out);
    }
    return mp.Grid(picture, mp.R, mp.rw, 3, 3, 50, 50, true, out);
}

// Finds the missing blocks and collects world and pixel pairs on the way, so that each refit uses
// everything found so far. left and right come in as 0 or the full block size and leave in the
// same form. It changes the camera's pose and overwrites pic.
void CircledRectangleFull::WalkMinorBlocks(const unsigned char* view, int stride, int camera, Vector2f* out,
                                           unsigned char* pic, const unsigned char* untouched, const MinorPlanes& mp,
                                           int& left, int& right)
{
    const int Wm = mp.Wm, Hm = mp.Hm, lw = mp.lw, rw = mp.rw, c = mp.c;
    const size_t size = static_cast<size_t>(Wm) * Hm;
    std::memcpy(pic, untouched, size);
    std::vector<unsigned char> band(size);
    const int nL = 3 * MinorBlockColumns(camera, true), nR = 3 * MinorBlockColumns(camera, false);

    // the correspondences the pose is refitted with: the major grid first
    Vector3f P[kWorkPoints] = {};
    Vector2f J[kWorkPoints] = {};
    int k = 0;
    auto pair = [&](const Vector3f& world, const Vector2f& pixel) {
        // Pairs beyond the arrays' size are dropped, and the refit works with those already held.
        if (k >= kWorkPoints) return;
        P[k] = world;
        J[k++] = pixel;
    };
    Vector3f M[kWorkPoints] = {}, major[kWorkPoints] = {};
    FillMinorPatternPos(M, camera);
    FillMajorPatternPos(major, camera);
    Vector2f stored[kMaxPoints] = {};
    const int have = RetrieveMajorPatternPixel(camera, stored, kMaxPoints);
    for (int i = 0; i < kMajorGrid && i < have; ++i) pair(major[i], stored[i]);
    int w = Wm, h = Hm;
    // The picture is redrawn after a successful fit because toCamera uses the current pose, and
    // positions read from the old picture would be mapped wrongly.
    auto refit = [&]() {
        if (AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], J, P, k, nullptr) == ADJUST_OK)
            GenerateMinorImage(view, stride, camera, pic, mp.mask, w, h);
    };
    auto toCamera = [&](Vector2f* p, int n) { ConvertMinorPixelToCameraPixel(camera, p, p, n); };

    // One block column by column from the major grid outwards, each new
    // column searched as a pair with the last known one, the pose refitted
    // after each; on success the block's camera pixels in world order.
    auto walk = [&](bool leftward, Vector2f* dst) {
        const int first = leftward ? 0 : nL, cols = (leftward ? nL : nR) / 3;
        // The walk starts from the grid column next to the block: column 0 on the left side,
        // column 2, at index 6, on the right.
        Vector3f ref = major[leftward ? 0 : 6];
        // The search edge lies half a square, 25 pixels, on the grid's side of the reference
        // column. For an even camera the left edge is 225 + 50 = 275 and the column is at 250.
        int edge = leftward ? lw + c : Wm - rw - c;
        bool found = true;
        bool invert = WalkStartsInverted(camera, leftward);
        Vector2f got[kWorkPoints];
        int gotCols = 0;
        auto keep = [&](const Vector2f* column) {
            for (int i = 0; i < 3 && 3 * gotCols + i < kWorkPoints; ++i) got[3 * gotCols + i] = column[i];
            ++gotCols;
        };
        for (int step = 0; step < cols; ++step) {
            const int col = leftward ? cols - 1 - step : step;
            const bool outermost = step == cols - 1;
            const Vector3f Mc = M[first + 3 * col];
            // Distance between the two searched columns in minor pixels, rounded, and used below
            // as the detector's column pitch.
            const int d = static_cast<int>((Mc - ref).Length() / mp.ps + 0.5f);
            int g = 100;
            if (!outermost) {
                const int next = leftward ? col - 1 : col + 1;
                g = static_cast<int>((M[first + 3 * next] - Mc).Length() / mp.ps + 0.5f);
            }
            // Reaches from the edge over the reference column to the new one and 0.8 of the way to
            // the next, so that one stays out. For an even camera's first step d = 70 and g = 50
            // give 25 + 70 + 40 = 135 pixels: columns 140 to 275, with the following column at
            // 130.
            int bw = static_cast<int>(d + 25.0 + 0.8 * g);
            const int x0 = leftward ? std::max(edge - bw, 0) : edge;
            // At the picture's left border the strip is shortened instead of shifted, so its right
            // end stays on the edge.
            if (leftward && edge - x0 < bw) bw = edge - x0;
            bw = std::min(bw, Wm - x0);
            Vector2f T[16] = {};
            int n = 0;
            if (x0 >= 0 && x0 < Wm && bw > 0 && d > 0) {
                if (invert)
                    ImageProcess::RevertImage(pic + x0, bw, Hm, Wm, band.data() + x0, Wm);
                else
                    ImageProcess::CopyImage(pic + x0, bw, Hm, Wm, band.data() + x0, Wm);
                n = mp.Grid(band.data(), x0, bw, 2, 3, d, 50, true, T);
            }
            if (n == 6) {
                // Must come before refit, while the pose still belongs to the picture that was
                // searched.
                toCamera(T, 6);
                // The grid lists its left column first, so the outer column is the first one when
                // walking left and the second when walking right.
                const Vector2f* outer = leftward ? T : T + 3;
                const Vector2f* inner = leftward ? T + 3 : T;
                if (!found) {
                    // the column missed before lies between
                    const int missed = leftward ? col + 1 : col - 1;
                    for (int i = 0; i < 3; ++i) pair(M[first + 3 * missed + i], inner[i]);
                    keep(inner);
                }
                for (int i = 0; i < 3; ++i) pair(M[first + 3 * col + i], outer[i]);
                keep(outer);
                if (!outermost) {
                    // Not needed after the outermost column, as no further search in this block
                    // depends on it.
                    refit();
                    ref = Mc;
                    edge += leftward ? -d : d;
                }
                found = true;
            } else {
                // two columns missed in a row, or the last one, end the walk
                if (outermost || !found) break;
                found = false;
                // A missed column still becomes the reference. The next pair is then that column
                // and the one after it, which gives the missed column a second chance.
                ref = Mc;
                edge += leftward ? -d : d;
            }
            invert = !invert;
        }
        // An incomplete block is refused, but the pairs found in it stay in the list and support
        // later refits.
        if (gotCols != cols) return false;
        // A walk to the left collects the innermost column first. Reading it backwards, 2, 1, 0
        // for three columns, restores the world order.
        for (int j = 0; j < cols; ++j) {
            const int src = leftward ? cols - 1 - j : j;
            for (int i = 0; i < 3; ++i) dst[3 * j + i] = got[3 * src + i];
        }
        return true;
    };

    if (nL > 0) {
        // A block found earlier only adds its pairs and refits the pose, so the right block is
        // searched in a better picture.
        if (left != 0) {
            for (int col = nL / 3 - 1; col >= 0; --col)
                for (int i = 0; i < 3; ++i) pair(M[3 * col + i], out[3 * col + i]);
            refit();
        } else if (walk(true, out)) {
            left = nL;
        }
    }
    // A right block that was already found is left as it is, and its points are not added to the
    // pairs.
    if (nR > 0 && right == 0) {
        Vector2f again[16] = {};
        bool done = false;
        if (SearchRightBlockAgain(mp, camera, pic, band.data(), again) == nR) {
            toCamera(again, nR);
            for (int i = 0; i < nR; ++i) {
                out[nL + i] = again[i];
                pair(M[nL + i], again[i]);
            }
            done = true;
        }
        if (!done) done = walk(false, out + nL);
        right = done ? nR : 0;
        // the left block once more, with the pose the right block gave
        if (right != 0 && nL > 0 && left == 0 && walk(true, out)) left = nL;
    }
}

// Accepts either all minor points or eight picked corners, both in camera pixels and in world
// order. A full set is fitted together with nine stored major points, 18 + 9 or 24 + 9 pairs,
// which also ties the pose to the grid in the middle.
int CircledRectangleFull::AdjustMinorPattern(int camera, const Vector2f* pixels, int count)
{
    if (!ValidCamera(camera) || pixels == nullptr) return ADJUST_ERR_BAD_VALUE;
    const int m = GetMinorPointCount(camera);
    if (m <= 0 || (count != m && count != 8)) return ADJUST_ERR_BAD_VALUE;
    Vector2f J[kWorkPoints] = {};
    Vector3f P[kWorkPoints] = {};
    for (int i = 0; i < count; ++i) J[i] = pixels[i];
    Vector3f M[kWorkPoints] = {};
    FillMinorPatternPos(M, camera);
    if (count == m) {
        for (int i = 0; i < m; ++i) P[i] = M[i];
        Vector3f major[kWorkPoints] = {};
        FillMajorPatternPos(major, camera);
        Vector2f stored[kMaxPoints] = {};
        const int have = RetrieveMajorPatternPixel(camera, stored, kMaxPoints);
        // without the stored major grid the minor points fit alone
        if (have >= kMajorGrid) {
            for (int i = 0; i < kMajorGrid; ++i) {
                P[count + i] = major[i];
                J[count + i] = stored[i];
            }
            count += kMajorGrid;
        }
    } else {
        int quad[4];
        GetMainQuad(camera, quad);
        for (int i = 0; i < 4; ++i) {
            P[i] = M[quad[i]];
            // The offset m - 9 moves the quad to the last nine points. With 18 points and a quad
            // of 0, 6, 2, 8 the second block's corners are 9, 15, 11, 17, and with 24 points they
            // are 15, 21, 17, 23.
            P[4 + i] = M[quad[i] + m - 9];
        }
    }
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], J, P, count, nullptr);
}

// Phase 0 picks lie in the camera picture and phase 1 picks in the minor view, so the limits
// differ. Coordinates equal to the width or height are already outside.
bool CircledRectangleFull::PicksInside(int camera, int phase, const Vector2f* points, int count) const
{
    float w = mCameraInternals[camera].width, h = mCameraInternals[camera].height;
    if (phase == 1) {
        int iw, ih, lw, rw, margin;
        Vector3f o, ax, ay;
        if (!GenerateMinorParams(camera, iw, ih, lw, rw, margin, o, ax, ay)) return false;
        w = static_cast<float>(iw);
        h = static_cast<float>(ih);
    }
    for (int i = 0; i < count; ++i)
        if (!Finite(points[i]) || points[i].x < 0.0f || points[i].y < 0.0f || points[i].x >= w || points[i].y >= h)
            return false;
    return true;
}

// Projects the world corners with the fitted pose and requires each to land within kPickTolerance
// pixels of its pick. This catches a fit that reports success but has settled on something else.
// NaN distances fail as well.
bool CircledRectangleFull::PicksMatchPose(int camera, const Vector2f* pixels, const Vector3f* world,
                                          int count) const
{
    for (int i = 0; i < count; ++i) {
        bool visible = true;
        Vector2f p = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera], &mCameraExternals[camera],
                                                     world[i], &visible);
        if (!Finite(p) || !((p - pixels[i]).Length() <= kPickTolerance)) return false;
    }
    return true;
}

// Prepares one picking step: the full camera picture with 4 corners for phase 0, the minor view
// with 8 for phase 1. A failed detection is not an error, as the operator then starts from default
// positions. Phase 1 builds its view from the current pose, so phase 0 has to be done first.
int CircledRectangleFull::GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                               unsigned char* out, int& width, int& height,
                                               Vector2f* points, int& count)
{
    if (!ValidCamera(camera) || camera > 3 || view == nullptr || out == nullptr || points == nullptr ||
        (phase != 0 && phase != 1))
        return ADJUST_ERR_BAD_VALUE;
    const CameraInternal& in = mCameraInternals[camera];
    if (in.width == 0 || in.height == 0 || stride < in.width) return ADJUST_ERR_BAD_VALUE;
    int quad[4];
    GetMainQuad(camera, quad);
    Vector2f D[kMaxPoints] = {};
    if (phase == 0) {
        count = 4;
        GenerateFullImage(view, stride, &in, out, width, height);
        float region[4];
        GetMajorDetectRegion(camera, region);
        const int x = static_cast<int>(region[0] * in.width), y = static_cast<int>(region[1] * in.height);
        const int w = static_cast<int>(region[2] * in.width), h = static_cast<int>(region[3] * in.height);
        const int n = DetectMajorPattern(view, stride, camera, x, y, w, h, D, false);
        if (n < GetMajorPointCount(camera)) {
            UpdateMajorPatternPixel(camera, nullptr, 0);
            const float fw = in.width, fh = in.height;
            // Starting corners in quad order, narrower at the top. In a 1000 x 500 picture the
            // first is (400, 300).
            points[0] = Vector2f(0.4f * fw, 0.6f * fh);
            points[1] = Vector2f(0.6f * fw, 0.6f * fh);
            points[2] = Vector2f(0.35f * fw, 0.7f * fh);
            points[3] = Vector2f(0.65f * fw, 0.7f * fh);
        } else {
            // Stored so that PickingAdjust can fit the whole grid instead of four corners only.
            UpdateMajorPatternPixel(camera, D, n);
            for (int i = 0; i < 4; ++i) points[i] = D[quad[i]];
        }
        return ADJUST_OK;
    }
    const int m = GetMinorPointCount(camera);
    int iw, ih, lw, rw, margin;
    Vector3f o, ax, ay;
    // the minor image goes where the camera picture would
    if (!GenerateMinorParams(camera, iw, ih, lw, rw, margin, o, ax, ay) ||
        static_cast<size_t>(iw) * ih > static_cast<size_t>(in.width) * in.height)
        return ADJUST_ERR_BAD_VALUE;
    count = 8;
    int Wm = iw, Hm = ih;
    // Because out is passed on, the points in D come back as pixels of the minor view and can be
    // shown without conversion.
    const int n = DetectMinorPattern(view, stride, camera, D, out, Wm, Hm);
    // Taken from the parameters, since a detection that returns early does not write its sizes.
    width = iw;
    height = ih;
    if (n < m) {
        const float fw = iw, fh = ih;
        // Two default quads, one at 10 to 20 percent of the width and one at 80 to 90 percent. In
        // a view 620 pixels wide the first spans 62 to 124.
        const float fx[8] = {0.1f, 0.2f, 0.1f, 0.2f, 0.8f, 0.9f, 0.8f, 0.9f};
        const float fy[8] = {0.2f, 0.2f, 0.8f, 0.8f, 0.2f, 0.2f, 0.8f, 0.8f};
        for (int i = 0; i < 8; ++i) points[i] = Vector2f(fx[i] * fw, fy[i] * fh);
    } else {
        for (int i = 0; i < 4; ++i) {
            points[i] = D[quad[i]];
            points[4 + i] = D[quad[i] + m - 9];
        }
    }
    return ADJUST_OK;
}

// Fits the camera to the operator's corners and accepts the result only if the corners are met.
// Phase 0 uses the stored grid when it is complete and falls back on the corners alone. Phase 1
// expects the left block's four corners first, then the right block's, in any order within each
// four.
int CircledRectangleFull::PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                                        const Vector2f* points, int count)
{
    if (!ValidCamera(camera) || camera > 3 || points == nullptr) return ADJUST_ERR_BAD_VALUE;
    if ((phase == 0 && count != 4) || (phase == 1 && count != 8) || (phase != 0 && phase != 1))
        return ADJUST_ERR_BAD_VALUE;
    if (!PicksInside(camera, phase, points, count)) return ADJUST_ERR_BAD_VALUE;
    const CameraInternal savedIn = mCameraInternals[camera];
    const CameraExternal savedEx = mCameraExternals[camera];
    int quad[4];
    GetMainQuad(camera, quad);
    Vector2f picked[8];
    Vector3f world[8];
    int s = ADJUST_OK;
    if (phase == 0) {
        SortPickedQuad(points, picked);
        Vector3f major[kWorkPoints] = {};
        FillMajorPatternPos(major, camera);
        for (int i = 0; i < 4; ++i) world[i] = major[quad[i]];
        Vector2f D[kMaxPoints] = {};
        const int r = RetrieveMajorPatternPixel(camera, D, kMaxPoints);
        // the corners go in quad order, whatever order they were picked in
        auto fromCorners = [&]() {
            s = AdjustManualMajor(view, stride, camera, picked, 4, true);
            if (s != ADJUST_OK || !PicksMatchPose(camera, picked, world, 4)) return;
            // The four corners give no measured grid, so the nine major points are projected with
            // the new pose and stored. Phase 1 can then include them in its fits.
            Vector2f projected[kMajorGrid];
            for (int i = 0; i < kMajorGrid; ++i)
                projected[i] = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera], &mCameraExternals[camera],
                                                               major[i], nullptr);
            UpdateMajorPatternPixel(camera, projected, kMajorGrid);
        };
        if (r < GetMajorPointCount(camera)) {
            fromCorners();
        } else {
            // The operator's corners replace the detected ones, and the other points of the grid
            // keep their detected positions.
            for (int i = 0; i < 4; ++i) D[quad[i]] = picked[i];
            s = AdjustMajorPattern(camera, D, std::min(r, 12));
            if (s != ADJUST_OK || !PicksMatchPose(camera, picked, world, 4)) {
                // the grid found earlier disagrees with the operator's
                // corners (another grid in view): the corners decide
                mCameraInternals[camera] = savedIn;
                mCameraExternals[camera] = savedEx;
                fromCorners();
            }
        }
    } else {
        SortPickedQuad(points, picked);
        SortPickedQuad(points + 4, picked + 4);
        Vector2f converted[8];
        // The conversion uses the pose from before the fit, the one the operator's picture was
        // drawn with.
        ConvertMinorPixelToCameraPixel(camera, picked, converted, 8);
        const int m = GetMinorPointCount(camera);
        Vector3f M[kWorkPoints] = {};
        FillMinorPatternPos(M, camera);
        for (int i = 0; i < 4; ++i) {
            world[i] = M[quad[i]];
            world[4 + i] = M[quad[i] + m - 9];
        }
        // From here on picked holds camera pixels, so the check below compares like with like.
        for (int i = 0; i < 8; ++i) picked[i] = converted[i];
        s = AdjustMinorPattern(camera, converted, 8);
    }
    if (s == ADJUST_OK && !PicksMatchPose(camera, picked, world, count)) s = ADJUST_ERR_NOT_CONVERGED;
    if (s != ADJUST_OK) {
        // a refused step keeps the camera as it was
        mCameraInternals[camera] = savedIn;
        mCameraExternals[camera] = savedEx;
    }
    return s;
}

// mManualStep is twice the camera plus the phase, so step 5 is camera 2, phase 1. An absent camera
// is skipped with both its phases: without camera 1, step 2 or 3 moves to 4. When no camera is
// left the call returns ADJUST_OK and leaves the outputs as they were.
int CircledRectangleFull::GenerateManualImage(const unsigned char* const* views, int stride,
                                              unsigned char* image, int& width, int& height,
                                              Vector2f* points, int& count)
{
    if (views == nullptr) return ADJUST_ERR_BAD_VALUE;
    auto present = [&](int camera) {
        for (int i = 0; i < mCameraCount; ++i)
            if (mCameraIds[i] == camera) return true;
        return false;
    };
    int s = mManualStep;
    while (s >= 0 && s / 2 <= mMaxCameraId && s / 2 < ADJUST_MAX_CAMERAS) {
        if (present(s / 2))
            return GeneratePickingImage(views[s / 2], stride, s / 2, s % 2, image, width, height, points, count);
        s = (s / 2 + 1) * 2;
        mManualStep = s;
    }
    return ADJUST_OK;
}

// Takes the corners for the step that GenerateManualImage showed, so the two calls must alternate.
// views is indexed by camera number, not by position in mCameraIds.
int CircledRectangleFull::ManualAdjust(const unsigned char* const* views, int stride, const Vector2f* points,
                                       int count)
{
    if (views == nullptr) return ADJUST_ERR_BAD_VALUE;
    int s = mManualStep;
    const int end = 2 * (mMaxCameraId + 1);
    if (s < 0 || s >= end) return ADJUST_OK;
    // a failed fit keeps the wizard on its step and says why
    int r = PickingAdjust(views[s / 2], stride, s / 2, s % 2, points, count);
    if (r != ADJUST_OK) return r;
    auto present = [&](int camera) {
        for (int i = 0; i < mCameraCount; ++i)
            if (mCameraIds[i] == camera) return true;
        return false;
    };
    // Moves to phase 1 of the same camera, or to phase 0 of the next one that is present. With
    // camera 1 absent, step 1 is followed by step 4.
    ++s;
    while (s < end && !present(s / 2)) ++s;
    mManualStep = s;
    return s < end ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}

int CircledRectangleFull::GenerateTuningImage(const unsigned char* view, int stride, int camera,
                                              unsigned char* image, int& width, int& height,
                                              Vector2f* points, int& count)
{
    return GeneratePickingImage(view, stride, camera, mTuningStep, image, width, height, points, count);
}

// Runs the phase held in mTuningStep and does not advance it. After phase 0 ADJUST_ERR_MORE_STEPS
// tells the caller that the fit succeeded and phase 1 is still to come.
int CircledRectangleFull::TuningAdjust(const unsigned char* view, int stride, int camera,
                                       const Vector2f* points, int count)
{
    int r = PickingAdjust(view, stride, camera, mTuningStep, points, count);
    if (r != ADJUST_OK) return r;
    return mTuningStep == 0 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}
