/*
 * Finds two dark blocks per camera in a top view rendered from the camera picture, and returns
 * their corners in pixels of that view. GenerateMinorParams lays out the view from the corners of
 * FillMinorPatternPos, and DetectMinorPattern uses the same origin and axes both to render it and
 * to map stored camera pixels into it. The render needs the camera's external position to be set
 * already. If just one block turns up at the wrong size, the stored focal length is corrected and
 * the view rendered again, for at most four passes.
 */
#include "CheckerBlockPlus.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AdjustUtilities.h"
#include "BlockEdges.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

constexpr int kPoints = 8;
// How far a block corner may move onto its fitted edges, and half the cross
// section over an edge (minor pixels; a square is 18).
constexpr float kBlockMove = 16.0f;
constexpr int kBlockReach = 9;

// Sorts four points ascending by x or y through the library's record sort.
void SortBy(Vector2f* points, int count, int key)
{
    PatternDetect::SortFloatArray(reinterpret_cast<float*>(points), count, 2, key);
}

// A detected block into far-left, far-right, near-left, near-right.
void BlockOrder(Vector2f* q)
{
    SortBy(q, 4, 1);
    SortBy(q, 2, 0);
    SortBy(q + 2, 2, 0);
}

} // namespace

// Points beyond the last full group of four are ignored, and the first quad is overwritten when
// another wins. Heights of 90.7 and then 90.4 pick the second, as 90.4 beats the stored 90.
void KeepTallestQuad(Vector2f* points, int count)
{
    if (points == nullptr) {
        return;
    }
    int best = 0, bestHeight = 0;
    for (int q = 0; 4 * q + 4 <= count; ++q) {
        float top = 10000.0f, bottom = 0.0f;
        for (int i = 0; i < 4; ++i) {
            top = std::min(top, points[4 * q + i].y);
            bottom = std::max(bottom, points[4 * q + i].y);
        }
        const float height = bottom - top;
        if (height > static_cast<float>(bestHeight)) {
            bestHeight = static_cast<int>(height);
            best = q;
        }
    }
    if (best != 0) {
        std::memmove(points, points + 4 * best, 4 * sizeof(Vector2f));
    }
}

// Takes the leftmost point as near-left, then the lowest of the other three as near-right. For
// example (10,60), (30,20), (70,25), (60,80) become (30,20), (70,25), (10,60), (60,80).
void SortLeftPatternPixel(Vector2f* points)
{
    if (points == nullptr) {
        return;
    }
    Vector2f t[4];
    std::copy(points, points + 4, t);
    SortBy(t, 4, 0);
    SortBy(t + 1, 3, 1);
    SortBy(t + 1, 2, 0);
    const Vector2f out[4] = {t[1], t[2], t[0], t[3]};
    std::copy(out, out + 4, points);
}

// The mirror case: the rightmost point is near-right and stays last, and the lowest of the other
// three is near-left. The two left over are the far corners, ordered by x.
void SortRightPatternPixel(Vector2f* points)
{
    if (points == nullptr) {
        return;
    }
    SortBy(points, 4, 0);
    SortBy(points, 3, 1);
    SortBy(points, 2, 0);
}

CheckerBlockPlus* CheckerBlockPlus::GetInstance()
{
    static CheckerBlockPlus instance;
    return &instance;
}

// Writes two blocks of four corners, each far-left, far-right, near-left, near-right. The second
// block of one camera is the first of the next, from 3 round to 0, so neighbouring cameras share a
// block.
void CheckerBlockPlus::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || camera < 0 || camera > 3) {
        return;
    }
    const double s = mSquareSize, h = PatternLength() / 2;
    // The block's sides are five squares apart: b is half a square beyond the pattern's end and a
    // is 5.5 squares beyond it.
    const double a = h + 5.5 * s, b = h + 0.5 * s;
    const double ends[8][2] = {{a, -10.5 * s}, {a, -5.5 * s}, {b, -10.5 * s}, {b, -5.5 * s},
                               {a, 5.5 * s},   {a, 10.5 * s}, {b, 5.5 * s},   {b, 10.5 * s}};
    const double sides[8][2] = {{a, 10.5 * s},  {b, 10.5 * s},  {a, 5.5 * s},  {b, 5.5 * s},
                                {-b, 10.5 * s}, {-a, 10.5 * s}, {-b, 5.5 * s}, {-a, 5.5 * s}};
    const double(*t)[2] = camera % 2 == 0 ? ends : sides;
    // the rear camera sees the rear blocks, camera 3 those on the other side
    const double turn = camera >= 2 ? -1.0 : 1.0;
    for (int i = 0; i < kPoints; ++i) {
        out[i] = GroundAt(turn * t[i][0], turn * t[i][1]);
    }
}

int CheckerBlockPlus::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                                         int width, int height, Vector2f* out, bool fromPrevious) const
{
    // The qualified call goes straight to CheckerPattern, past any override in VelkoCheckerFix.
    // AdjustMajorPattern reaches RectanglePattern in the same way.
    return CheckerPattern::DetectMajorPattern(view, stride, camera, x, y, width, height, out, fromPrevious);
}

int CheckerBlockPlus::AdjustMajorPattern(int camera, const Vector2f* pixels, int count)
{
    return RectanglePattern::AdjustMajorPattern(camera, pixels, count);
}

// Lays out a top view with 20 pixels per square and a strip at each end for one block. On failure
// the sizes and vectors are zero.
bool CheckerBlockPlus::GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                           int& rightWidth, Vector3f& origin, Vector3f& axisX,
                                           Vector3f& axisY) const
{
    width = height = leftWidth = rightWidth = 0;
    origin = axisX = axisY = Vector3f(0.0f, 0.0f, 0.0f);
    const float s = static_cast<float>(mSquareSize);
    const float p = s / 20.0f;
    if (camera < 0 || camera > 3 || !(p > 0.0f)) {
        return false;
    }
    Vector3f P[kPoints];
    FillMinorPatternPos(P, camera);
    // Three squares of margin are left beyond the outer corners on either side. An even camera
    // gets 21 + 6 = 27 squares, a width of 540 pixels; the height is 9 squares, or 180 pixels.
    const float span = (P[0] - P[5]).Length() + 6.0f * s;
    const double w = static_cast<double>(span / p) + 0.5, h = static_cast<double>(9.0f * s / p) + 0.5;
    // Tested as doubles before the casts to int, so a huge size cannot overflow; the negated
    // comparisons also reject NaN.
    if (!(w >= 1.0) || !(h >= 1.0) || w * h > kMaxMinorPixels) {
        return false;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    // The strip is 200 pixels wide for an even camera and 80 more for a side camera, before the
    // cap at half the width.
    leftWidth = height + 20;
    if (camera % 2 == 1) {
        leftWidth = static_cast<int>(leftWidth + 4.0f * s / p);
    }
    // two strips must fit side by side
    leftWidth = std::min(leftWidth, width / 2);
    rightWidth = leftWidth;
    // axisY points from the near corners to the far ones. The origin is the view's top left: 4.5
    // squares beyond the blocks' centre line and half the span to the left. The left block then
    // covers about 60 to 160 across and 40 to 140 down.
    axisY = ((P[0] + P[5]) * 0.5f - (P[2] + P[7]) * 0.5f).Normalized();
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    origin = axisY * (4.5f * s) + (P[0] + P[7]) * 0.5f - axisX * (span / 2.0f);
    // Scaled only now, because the origin needed unit axes; from here one step along an axis is
    // one pixel.
    axisX = axisX * p;
    axisY = axisY * p;
    return true;
}

// Returns 0, 4 or 8 as the number of corners really found. Places filled in for a missed block are
// written to out but not counted. The early returns leave image, width and height untouched.
int CheckerBlockPlus::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                         unsigned char* image, int& width, int& height)
{
    int W = 0, H = 0, SL = 0, SR = 0;
    Vector3f origin, ax, ay;
    if (out == nullptr || view == nullptr || camera > 3 ||
        !GenerateMinorParams(camera, W, H, SL, SR, origin, ax, ay)) {
        return 0;
    }
    // A reference into the shared camera table, so a focal correction made below outlasts this
    // call.
    CameraInternal& in = mCameraInternals[camera];
    if (stride < static_cast<int>(in.width)) {
        return 0;
    }
    const float p = static_cast<float>(mSquareSize) / 20.0f;
    // The side of a block in the rendered view, 5 squares of 20 pixels, or 100.
    const int K = static_cast<int>(5.0f * mSquareSize / p);
    const int m = GetMinorPointCount(camera);
    const size_t size = static_cast<size_t>(W) * H;
    std::vector<unsigned char> minor(size), detect(2 * size), strip;
    static const int kRetry0[9] = {5, 1, 1, 1, 2, 2, 2, 3, 6};
    static const int kRetry1[6] = {2, 2, 2, 1, 1, 1};
    static const int kRetry2[2] = {1, 1};
    const int* retries[3] = {kRetry0, kRetry1, kRetry2};
    const int retryCounts[3] = {9, 6, 2};
    const int starts[2] = {0, W - SR};
    const int widths[2] = {SL, SR};
    // the detector fills a whole corner list; one block's four go to out
    std::vector<float> found(2 * PatternDetect::kCornerListPoints);

    int total = 0;
    // The camera's position stays the same over the passes; only the focal length and distortion
    // change, so the whole view has to be rendered anew.
    for (int pass = 0; pass < 4; ++pass) {
        const CameraExternal& ex = mCameraExternals[camera];
        const Vector3f forward = (ex.LookatPos - ex.CameraPos).Normalized();
        const Vector3f right = (forward ^ ex.CameraUp).Normalized();
        std::fill(minor.begin(), minor.end(), 127);
        std::fill(detect.begin(), detect.end(), 127);
        for (int v = 0; v < H; ++v) {
            for (int u = 0; u < W; ++u) {
                // The middle between the strips is not rendered and keeps the grey 127.
                if (u >= SL && u < W - SR) {
                    continue;
                }
                // Rows run against axisY, so row 0 is the farthest from the camera.
                Vector3f g = origin + ax * static_cast<float>(u) - ay * static_cast<float>(v);
                Vector2f px = AdjustUtilities::GetCameraPixel(&in, ex.CameraPos, forward, ex.CameraUp, right, g,
                                                              nullptr);
                minor[static_cast<size_t>(v) * W + u] =
                    ImageProcess::CubeInterpolate(view, in.width, in.height, stride, px.x, px.y);
            }
        }
        int counts[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int sx = starts[k], sw = widths[k];
            ImageProcess::GenerateDetectImage(minor.data(), W, detect.data() + sx, W, sx, 0, sw, H, nullptr, 0);
            auto search = [&]() {
                std::fill(found.begin(), found.end(), 0.0f);
                return PatternDetect::DetectQuadByLines(detect.data(), W, sx, 0, sw, H, 0.5f, 4.0f, 20.0f, 1024, H,
                                                        8, 3, true, found.data());
            };
            int n = search();
            strip.resize(static_cast<size_t>(sw) * H);
            // Up to three filter lists are tried while no quad is found. The strip is copied out
            // first so that the filter does not read pixels it has just written.
            for (int r = 0; n == 0 && r < 3; ++r) {
                // each retry filters the previous one's result
                for (int v = 0; v < H; ++v) {
                    std::memcpy(&strip[static_cast<size_t>(v) * sw], &detect[static_cast<size_t>(v) * W + sx], sw);
                }
                ImageProcess::GenerateDetectImage(strip.data(), sw, detect.data() + sx, W, 0, 0, sw, H, retries[r],
                                                  retryCounts[r]);
                n = search();
            }
            n = std::min(n, PatternDetect::kCornerListPoints);
            Vector2f* block = reinterpret_cast<Vector2f*>(found.data());
            if (n > 4) {
                KeepTallestQuad(block, n - n % 4);
                n = 4;
            }
            // A block counts with four corners or not at all. They are refined in the unfiltered
            // render, since the filters alter the picture the quad was found in.
            if (n == 4) {
                for (int i = 0; i < 4; ++i) {
                    Vector2f c = block[i];
                    PatternDetect::GetAccuratePoint(minor.data(), W, c.x, c.y, &c.x, &c.y);
                    out[4 * k + i] = c;
                }
            } else {
                n = 0;
            }
            counts[k] = n;
        }
        total = counts[0] + counts[1];
        if (total != m) {
            Vector2f stored[kMaxPoints] = {};
            // Corners stored earlier are used only if all eight are there; otherwise the default
            // squares stand in.
            const bool fromStored = RetrieveMinorPatternPixel(camera, stored, kMaxPoints) == kPoints;
            const float t = 3.0f * mSquareSize / p;
            const int x0 = (SL - K) / 2, y0 = (H - K) / 2;
            const float fx0 = static_cast<float>(x0), fy0 = static_cast<float>(y0), fw = static_cast<float>(W),
                        fh = static_cast<float>(H);
            // Squares of 60 pixels in the outer part of each strip, already in block order: at 540
            // by 180 with strips of 200 the left one starts at (50, 40) and the right one ends at
            // x = 490.
            const Vector2f defaults[8] = {{fx0, fy0},          {fx0 + t, fy0},     {fx0, fy0 + t},
                                          {fx0 + t, fy0 + t},  {fw - fx0 - t, fy0}, {fw - fx0, fy0},
                                          {fw - fx0 - t, fy0 + t}, {fw - fx0, fy0 + t}};
            for (int k = 0; k < 2; ++k) {
                if (counts[k] != 0) {
                    continue;
                }
                for (int i = 4 * k; i < 4 * k + 4; ++i) {
                    if (!fromStored) {
                        out[i] = defaults[i];
                        continue;
                    }
                    // Goes from the stored camera pixel to the ground at height 0 and on to the
                    // view. The axes are one pixel long in ground units, so dividing by their
                    // squared length gives pixels; v is negated because rows run against axisY.
                    Vector3f g = AdjustUtilities::GetPosition(&in, ex.CameraPos, forward, right, stored[i], 0.0f);
                    float u = (g - origin).Dot(ax) / ax.Dot(ax);
                    float v = -(g - origin).Dot(ay) / ay.Dot(ay);
                    // Keeps the point inside the picture: a negative or NaN value becomes 10, and
                    // 600 in a width of 540 becomes 530.
                    u = !(u >= 0.0f) ? 10.0f : (u >= fw ? fw - 10.0f : u);
                    v = !(v >= 0.0f) ? 10.0f : (v >= fh ? fh - 10.0f : v);
                    out[i] = Vector2f(u, v);
                }
            }
        }
        // Only found blocks are sorted and refined; a filled-in one has no edges to fit.
        for (int k = 0; k < 2; ++k) {
            if (counts[k] > 0) {
                BlockOrder(out + 4 * k);
                // a block at the rim of a side camera's picture blurs over
                // a few camera pixels, and the quad finder puts its outer
                // corners up to two thirds of a square out
                RefineBlockCorners(minor.data(), W, H, out + 4 * k, kBlockMove, kBlockReach);
            }
        }
        // With no block there is nothing to measure, and with both there is nothing to correct.
        if (total == 0 || total >= kPoints) {
            break;
        }
        // one block found: a wrong focal length shows in its size
        const Vector2f* q = counts[0] == 4 ? out : out + 4;
        // The mean of the four sides over the expected 100 pixels; within a tenth of 1 the focal
        // length is left alone.
        const double r = ((q[0] - q[1]).Length() / K + (q[2] - q[3]).Length() / K + (q[0] - q[2]).Length() / K +
                          (q[1] - q[3]).Length() / K) / 4.0;
        if (!std::isfinite(r) || (r >= 0.9 && r <= 1.1)) {
            break;
        }
        // the last pass's correction stays, with no pass after it
        const float f = static_cast<float>(std::pow(r, 0.25));
        in.focal *= f;
        for (float& d : in.distorParam) {
            d *= f;
        }
    }
    if (image != nullptr) {
        static const int kSharpen[1] = {8};
        for (int k = 0; k < 2; ++k) {
            ImageProcess::GenerateDetectImage(minor.data(), W, detect.data() + starts[k], W, starts[k], 0, widths[k],
                                              H, kSharpen, 1);
        }
        // the caller's picture holds a camera picture; a larger minor image is not copied
        if (static_cast<int64_t>(W) * H <= static_cast<int64_t>(in.width) * in.height) {
            std::memcpy(image, detect.data(), size);
            width = W;
            height = H;
        } else {
            width = height = 0;
        }
    }
    return total;
}
