#include "CheckerSideBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AdjustUtilities.h"
#include "CheckerBlockPlus.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

constexpr int kPoints = 8;

// A detected block into far-left, far-right, near-left, near-right.
void BlockOrder(Vector2f* q)
{
    float* f = reinterpret_cast<float*>(q);
    PatternDetect::SortFloatArray(f, 4, 2, 1);
    PatternDetect::SortFloatArray(f, 2, 2, 0);
    PatternDetect::SortFloatArray(f + 4, 2, 2, 0);
}

// A refined corner moves at most this far (minor pixels, a third of a square).
constexpr float kMostMove = 6.0f;
// Half the reach of the cross section over an edge.
constexpr int kEdgeReach = 6;

// Grey of the minor image between pixel centres; false outside it.
bool Grey(const unsigned char* image, int w, int h, double x, double y, double& grey)
{
    if (!(x >= 0.0 && y >= 0.0 && x <= w - 1.0 && y <= h - 1.0)) return false;
    const int ix = std::min(static_cast<int>(x), w - 2), iy = std::min(static_cast<int>(y), h - 2);
    const double fx = x - ix, fy = y - iy;
    const unsigned char* p = image + static_cast<size_t>(iy) * w + ix;
    grey = (1.0 - fy) * ((1.0 - fx) * p[0] + fx * p[1]) + fy * ((1.0 - fx) * p[w] + fx * p[w + 1]);
    return true;
}

struct Line {
    double x, y, dx, dy; // a point and the unit direction
};

// The block's edge near its side a..b: along the side's middle part, the
// centre of the grey's rise from the dark block outwards in each cross
// section, and the line through those points; each pass centres the cross
// sections on the previous line. Blur rounds a solid block's corners, and a
// refinement near the corner alone finds it inside the block; the middle
// of each side stays straight.
bool FitEdge(const unsigned char* image, int w, int h, Vector2f a, Vector2f b, Vector2f centre, Line& line)
{
    double ax = a.x, ay = a.y, bx = b.x, by = b.y;
    for (int pass = 0; pass < 3; ++pass) {
        const double length = std::hypot(bx - ax, by - ay);
        if (!(length >= 20.0)) return false;
        const double dx = (bx - ax) / length, dy = (by - ay) / length;
        double nx = -dy, ny = dx;
        if ((centre.x - ax) * nx + (centre.y - ay) * ny > 0.0) {
            nx = -nx;
            ny = -ny;
        }
        std::vector<double> xs, ys;
        for (double t = 0.2 * length; t <= 0.8 * length; t += 1.0) {
            const double px = ax + dx * t, py = ay + dy * t;
            double weight = 0.0, moment = 0.0, g0 = 0.0, g1 = 0.0;
            bool inside = Grey(image, w, h, px - nx * kEdgeReach, py - ny * kEdgeReach, g0);
            for (int s = -kEdgeReach; inside && s < kEdgeReach; ++s) {
                inside = Grey(image, w, h, px + nx * (s + 1), py + ny * (s + 1), g1);
                const double rise = g1 - g0;
                if (rise > 0.0) {
                    weight += rise;
                    moment += rise * (s + 0.5);
                }
                g0 = g1;
            }
            // a cross section leaving the picture or without a clear rise
            if (!inside || weight < 20.0) continue;
            xs.push_back(px + nx * moment / weight);
            ys.push_back(py + ny * moment / weight);
        }
        if (xs.size() < 10) return false;
        double mx = 0.0, my = 0.0;
        for (size_t i = 0; i < xs.size(); ++i) {
            mx += xs[i];
            my += ys[i];
        }
        mx /= static_cast<double>(xs.size());
        my /= static_cast<double>(xs.size());
        double sxx = 0.0, syy = 0.0, sxy = 0.0;
        for (size_t i = 0; i < xs.size(); ++i) {
            sxx += (xs[i] - mx) * (xs[i] - mx);
            syy += (ys[i] - my) * (ys[i] - my);
            sxy += (xs[i] - mx) * (ys[i] - my);
        }
        // the principal direction of the points
        const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
        double ux = std::cos(angle), uy = std::sin(angle);
        if (ux * dx + uy * dy < 0.0) {
            ux = -ux;
            uy = -uy;
        }
        line = {mx, my, ux, uy};
        // the side's ends onto the fitted line for the next pass
        const double ta = (ax - mx) * ux + (ay - my) * uy, tb = (bx - mx) * ux + (by - my) * uy;
        ax = mx + ux * ta;
        ay = my + uy * ta;
        bx = mx + ux * tb;
        by = my + uy * tb;
    }
    return true;
}

bool Cross(const Line& p, const Line& q, Vector2f& out)
{
    const double den = p.dx * q.dy - p.dy * q.dx;
    if (!(std::fabs(den) > 0.5)) return false;
    const double t = ((q.x - p.x) * q.dy - (q.y - p.y) * q.dx) / den;
    out = Vector2f(static_cast<float>(p.x + p.dx * t), static_cast<float>(p.y + p.dy * t));
    return true;
}

// A block's corners (in block order) as the crossings of its four edges;
// all four kept as they are when an edge is not found or a corner would
// move far.
void RefineBlockCorners(const unsigned char* image, int w, int h, Vector2f* q)
{
    const Vector2f centre = (q[0] + q[1] + q[2] + q[3]) * 0.25f;
    Line top, bottom, left, right;
    if (!FitEdge(image, w, h, q[0], q[1], centre, top) || !FitEdge(image, w, h, q[2], q[3], centre, bottom) ||
        !FitEdge(image, w, h, q[0], q[2], centre, left) || !FitEdge(image, w, h, q[1], q[3], centre, right))
        return;
    Vector2f c[4];
    if (!Cross(top, left, c[0]) || !Cross(top, right, c[1]) || !Cross(bottom, left, c[2]) ||
        !Cross(bottom, right, c[3]))
        return;
    for (int i = 0; i < 4; ++i)
        if (!((c[i] - q[i]).Length() < kMostMove)) return;
    std::copy(c, c + 4, q);
}

} // namespace

void RetainTallestQuad(Vector2f* points, int count)
{
    KeepTallestQuad(points, count);
}

CheckerSideBlock* CheckerSideBlock::GetInstance()
{
    static CheckerSideBlock instance;
    return &instance;
}

void CheckerSideBlock::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || camera < 0 || camera > 3) return;
    const double S = mSquareSize;
    // every block is three squares deep and three across, for the side
    // cameras too: each is the block the end camera beside it sees
    if (camera % 2 == 0) {
        const double t[8][2] = {{3 * S, -9.5 * S}, {3 * S, -6.5 * S}, {0, -9.5 * S}, {0, -6.5 * S},
                                {3 * S, 6.5 * S},  {3 * S, 9.5 * S},  {0, 6.5 * S}, {0, 9.5 * S}};
        for (int i = 0; i < kPoints; ++i) out[i] = GroundAt(t[i][0], t[i][1]);
        return;
    }
    const double g = SideWidth(camera) / 2.0;
    const double t[8][2] = {{3 * S, -g},        {3 * S, 3 * S - g}, {0, -g},         {0, 3 * S - g},
                            {3 * S, g - 3 * S}, {3 * S, g},         {0, g - 3 * S}, {0, g}};
    for (int i = 0; i < kPoints; ++i) out[i] = GroundAt(t[i][0], t[i][1]);
}

int CheckerSideBlock::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                         unsigned char* image, int& width, int& height)
{
    int W = 0, H = 0, half = 0;
    float top = 0.0f, length = 0.0f;
    Vector3f origin, ax, ay;
    if (out == nullptr || view == nullptr || !GenerateMinorParams(camera, W, H, half, top, length, origin, ax, ay))
        return 0;
    CameraInternal& in = mCameraInternals[camera];
    if (stride < static_cast<int>(in.width)) return 0;
    const CameraExternal& ex = mCameraExternals[camera];
    const Vector3f forward = (ex.LookatPos - ex.CameraPos).Normalized();
    const Vector3f right = (forward ^ ex.CameraUp).Normalized();
    const size_t size = static_cast<size_t>(W) * H;
    std::vector<unsigned char> minor(size, 127), detect(2 * size, 127), strip;
    std::unique_ptr<bool[]> mask(new bool[size]());
    int w = W, h = H, S = 0;
    GenerateMinorImage(view, stride, camera, minor.data(), mask.get(), w, h, S);
    if (S <= 0 || 2 * S > W) return 0;
    if (image != nullptr) {
        // the caller's picture holds a camera picture; a larger minor image is not copied
        if (static_cast<int64_t>(W) * H <= static_cast<int64_t>(in.width) * in.height) {
            std::memcpy(image, minor.data(), size);
            width = W;
            height = H;
        } else {
            width = height = 0;
        }
    }
    static const int kRetry0[9] = {5, 1, 1, 1, 2, 2, 2, 3, 6};
    static const int kRetry1[6] = {2, 2, 2, 1, 1, 1};
    static const int kRetry2[2] = {1, 1};
    const int* retries[3] = {kRetry0, kRetry1, kRetry2};
    const int retryCounts[3] = {9, 6, 2};
    const int starts[2] = {0, W - S};
    // The blocks fill the middle of the 6 squares of rows the minor image
    // keeps at its centre, and only those rows are searched: below them a
    // side camera sees the end board, whose square edges run on in line with
    // the block's, merge with them and lose its corners, or pass for a block.
    int bandTop = std::max(0, static_cast<int>(top));
    int bandRows = H - 2 * bandTop;
    if (bandRows < 4) {
        bandTop = 0;
        bandRows = H;
    }
    // the detector fills a whole corner list; one block's four go to out
    std::vector<float> found(2 * PatternDetect::kCornerListPoints);
    int counts[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const int sx = starts[k];
        ImageProcess::GenerateDetectImage(minor.data(), W, detect.data() + sx, W, sx, 0, S, H, nullptr, 0);
        auto search = [&]() {
            std::fill(found.begin(), found.end(), 0.0f);
            return PatternDetect::DetectQuadByLines(detect.data(), W, sx, bandTop, S, bandRows, 0.5f, 4.0f, 20.0f,
                                                    1024, H, 8, 3, true, found.data());
        };
        int n = search();
        strip.resize(static_cast<size_t>(S) * H);
        for (int r = 0; n == 0 && r < 3; ++r) {
            // each retry filters the previous one's result
            for (int v = 0; v < H; ++v)
                std::memcpy(&strip[static_cast<size_t>(v) * S], &detect[static_cast<size_t>(v) * W + sx], S);
            ImageProcess::GenerateDetectImage(strip.data(), S, detect.data() + sx, W, 0, 0, S, H, retries[r],
                                              retryCounts[r]);
            n = search();
        }
        n = std::min(n, PatternDetect::kCornerListPoints);
        Vector2f* block = reinterpret_cast<Vector2f*>(found.data());
        if (n > 4) {
            RetainTallestQuad(block, n - n % 4);
            n = 4;
        }
        if (n == 4) {
            for (int i = 0; i < 4; ++i) {
                Vector2f c = block[i];
                // the refinement reads 5 rows and columns before and 6 after
                // the corner: a corner at the image's edge keeps its place
                if (c.x >= 5.5f && c.y >= 5.5f && c.x < W - 7.5f && c.y < H - 7.5f)
                    PatternDetect::GetAccuratePoint(minor.data(), W, c.x, c.y, &c.x, &c.y);
                out[4 * k + i] = c;
            }
        } else {
            n = 0;
        }
        counts[k] = n;
    }
    const int total = counts[0] + counts[1];
    if (total != GetMinorPointCount(camera)) {
        Vector2f stored[kMaxPoints] = {};
        const bool fromStored = RetrieveMinorPatternPixel(camera, stored, kMaxPoints) == kPoints;
        const float p = static_cast<float>(mSquareSize) / 20.0f;
        const bool even = camera % 2 == 0;
        const float t = 3.0f * mSquareSize / p;
        const int nx = static_cast<int>((even ? 3.0f : 2.0f) * mSquareSize / p);
        const int ny = static_cast<int>((even ? 2.0f : 3.0f) * mSquareSize / p);
        const float x0 = static_cast<float>((S - nx) / 2), y0 = static_cast<float>((H - ny) / 2);
        const float fw = static_cast<float>(W), fh = static_cast<float>(H);
        const Vector2f defaults[8] = {{x0, y0},          {x0 + t, y0},          {x0, y0 + t},     {x0 + t, y0 + t},
                                      {fw - x0 - t, y0}, {fw - x0, y0},         {fw - x0 - t, y0 + t},
                                      {fw - x0, y0 + t}};
        for (int k = 0; k < 2; ++k) {
            if (counts[k] != 0) continue;
            for (int i = 4 * k; i < 4 * k + 4; ++i) {
                if (!fromStored) {
                    out[i] = defaults[i];
                    continue;
                }
                const Vector3f g = AdjustUtilities::GetPosition(&in, ex.CameraPos, forward, right, stored[i], 0.0f);
                float u = (g - origin).Dot(ax) / ax.Dot(ax);
                float v = -(g - origin).Dot(ay) / ay.Dot(ay);
                u = !(u >= 0.0f) ? 10.0f : (u >= fw ? fw - 10.0f : u);
                v = !(v >= 0.0f) ? 10.0f : (v >= fh ? fh - 10.0f : v);
                out[i] = Vector2f(u, v);
            }
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (counts[k] == 0) continue;
        BlockOrder(out + 4 * k);
        RefineBlockCorners(minor.data(), W, H, out + 4 * k);
    }
    return total;
}
