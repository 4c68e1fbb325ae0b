#include "CheckerSideBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AdjustUtilities.h"
#include "BlockEdges.h"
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
