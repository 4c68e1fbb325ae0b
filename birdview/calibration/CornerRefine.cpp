#include "CornerRefine.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ImageProcess.h"

namespace {

// Least squares over an 11 x 11 grid of sample points centred on the
// estimate: each point's gradient line passes through the corner. Gradients
// are central differences of the picture smoothed with a 7-tap binomial, read
// bilinearly at the sample points, so the window stays symmetric about the
// estimate and a sharp edge's sub-pixel phase does not bias it.
constexpr int kHalf = 5;
constexpr int kSmooth = 3;
constexpr std::array<float, 2 * kSmooth + 1> kBinomial = {1.0f / 64, 6.0f / 64, 15.0f / 64, 20.0f / 64,
                                                          15.0f / 64, 6.0f / 64, 1.0f / 64};
// gradients are needed wherever a sample point may fall, plus one for the
// bilinear read
constexpr int kField = kHalf + static_cast<int>(kMaxRefineReach) + 2;
constexpr int kPatch = 2 * kField + 1;
constexpr int kIterations = 10;

struct Field {
    float gx[kPatch][kPatch];
    float gy[kPatch][kPatch];
};

void BuildGradients(const unsigned char* image, int stride, int width, int height, int cx, int cy,
                    Field* f)
{
    constexpr int kRaw = kPatch + 2 * (kSmooth + 1);
    constexpr int kRawOrigin = kField + kSmooth + 1;
    static_assert(kRaw <= 64, "patch too large for the stack");
    float rows[kRaw][kPatch + 2];
    float smooth[kPatch + 2][kPatch + 2];
    for (int j = 0; j < kRaw; ++j) {
        for (int i = 0; i < kPatch + 2; ++i) {
            float s = 0.0f;
            for (int k = 0; k <= 2 * kSmooth; ++k) {
                int x = cx - kField - 1 - kSmooth + i + k;
                s += kBinomial[k] * ClampedPixel(image, stride, width, height, x, cy - kRawOrigin + j);
            }
            rows[j][i] = s;
        }
    }
    for (int j = 0; j < kPatch + 2; ++j) {
        for (int i = 0; i < kPatch + 2; ++i) {
            float s = 0.0f;
            for (int k = 0; k <= 2 * kSmooth; ++k) {
                s += kBinomial[k] * rows[j + k][i];
            }
            smooth[j][i] = s;
        }
    }
    for (int j = 0; j < kPatch; ++j) {
        for (int i = 0; i < kPatch; ++i) {
            f->gx[j][i] = 0.5f * (smooth[j + 1][i + 2] - smooth[j + 1][i]);
            f->gy[j][i] = 0.5f * (smooth[j + 2][i + 1] - smooth[j][i + 1]);
        }
    }
}

float Bilinear(const float (&g)[kPatch][kPatch], float x, float y)
{
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    return (1.0f - fy) * ((1.0f - fx) * g[iy][ix] + fx * g[iy][ix + 1]) +
           fy * ((1.0f - fx) * g[iy + 1][ix] + fx * g[iy + 1][ix + 1]);
}

} // namespace

void RefineCorner(const unsigned char* image, int stride, int width, int height, float x, float y,
                  float* outX, float* outY, float reach)
{
    if (outX == nullptr || outY == nullptr) {
        return;
    }
    *outX = x;
    *outY = y;
    if (image == nullptr || width <= 0 || height <= 0 || !std::isfinite(x) || !std::isfinite(y) ||
        std::fabs(x) > 65535.0f || std::fabs(y) > 65535.0f) {
        return;
    }
    const int cx = static_cast<int>(std::floor(static_cast<double>(x) + 0.5));
    const int cy = static_cast<int>(std::floor(static_cast<double>(y) + 0.5));
    Field field;
    BuildGradients(image, stride, width, height, cx, cy, &field);

    // estimate relative to the field's origin
    double ex = x - static_cast<float>(cx - kField), ey = y - static_cast<float>(cy - kField);
    const double startX = ex, startY = ey;
    reach = std::min(reach, kMaxRefineReach);
    for (int it = 0; it < kIterations; ++it) {
        double sxx = 0, syy = 0, sxy = 0, bx = 0, by = 0;
        for (int j = -kHalf; j <= kHalf; ++j) {
            for (int i = -kHalf; i <= kHalf; ++i) {
                float px = static_cast<float>(ex) + static_cast<float>(i);
                float py = static_cast<float>(ey) + static_cast<float>(j);
                double gx = Bilinear(field.gx, px, py), gy = Bilinear(field.gy, px, py);
                sxx += gx * gx;
                syy += gy * gy;
                sxy += gx * gy;
                bx += gx * gx * px + gx * gy * py;
                by += gx * gy * px + gy * gy * py;
            }
        }
        double det = sxx * syy - sxy * sxy;
        // a straight edge leaves the point along it undetermined
        if (!(det > 1e-6 * (sxx + syy) * (sxx + syy))) {
            return;
        }
        double nx = (bx * syy - by * sxy) / det, ny = (by * sxx - bx * sxy) / det;
        if (!(std::fabs(nx - startX) <= reach && std::fabs(ny - startY) <= reach)) {
            return;
        }
        double step = std::fabs(nx - ex) + std::fabs(ny - ey);
        ex = nx;
        ey = ny;
        if (step < 1e-3) {
            break;
        }
    }
    *outX = static_cast<float>(ex + (cx - kField));
    *outY = static_cast<float>(ey + (cy - kField));
}

void PatternDetect::GetAccuratePoint(const unsigned char* image, int stride, float x, float y,
                                     float* outX, float* outY)
{
    if (image == nullptr || outX == nullptr || outY == nullptr || !std::isfinite(x) ||
        !std::isfinite(y) || std::fabs(x) > 65535.0f || std::fabs(y) > 65535.0f) {
        return;
    }
    // Callers without the picture size guarantee the rows and columns -5 .. +6
    // around the rounded estimate; the reads stay inside that box.
    const int x0 = static_cast<int>(std::floor(static_cast<double>(x) + 0.5)) - 5;
    const int y0 = static_cast<int>(std::floor(static_cast<double>(y) + 0.5)) - 5;
    const unsigned char* box = image + static_cast<std::ptrdiff_t>(y0) * stride + x0;
    float bx = 0.0f, by = 0.0f;
    RefineCorner(box, stride, 12, 12, x - static_cast<float>(x0), y - static_cast<float>(y0), &bx, &by);
    *outX = bx + static_cast<float>(x0);
    *outY = by + static_cast<float>(y0);
}
