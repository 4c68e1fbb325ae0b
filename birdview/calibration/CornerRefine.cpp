#include "CornerRefine.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ImageProcess.h"

namespace {

// Least squares over a grid of (2 half + 1)^2 sample points (11 x 11 unless
// asked otherwise) centred on the estimate: each point's gradient line passes
// through the corner. Gradients are central differences of the picture
// smoothed with a 7-tap binomial, read bilinearly at the sample points, so the
// window stays symmetric about the estimate and a sharp edge's sub-pixel
// phase does not bias it.
constexpr int kSmooth = 3;
constexpr std::array<float, 2 * kSmooth + 1> kBinomial = {1.0f / 64, 6.0f / 64, 15.0f / 64, 20.0f / 64,
                                                          15.0f / 64, 6.0f / 64, 1.0f / 64};
// gradients are needed wherever a sample point may fall, plus one for the
// bilinear read
constexpr int kMaxField = kMaxRefineHalf + static_cast<int>(kMaxRefineReach) + 2;
constexpr int kMaxPatch = 2 * kMaxField + 1;
constexpr int kIterations = 10;

// Gradients over the (2 field + 1)^2 pixels centred on (cx, cy).
struct Field {
    int field;
    float gx[kMaxPatch][kMaxPatch];
    float gy[kMaxPatch][kMaxPatch];
};

void BuildGradients(const unsigned char* image, int stride, int width, int height, int cx, int cy,
                    Field* f)
{
    constexpr int kMaxRaw = kMaxPatch + 2 * (kSmooth + 1);
    static_assert(kMaxRaw <= 64, "patch too large for the stack");
    const int field = f->field, patch = 2 * field + 1;
    const int raw = patch + 2 * (kSmooth + 1), rawOrigin = field + kSmooth + 1;
    float rows[kMaxRaw][kMaxPatch + 2];
    float smooth[kMaxPatch + 2][kMaxPatch + 2];
    for (int j = 0; j < raw; ++j) {
        for (int i = 0; i < patch + 2; ++i) {
            float s = 0.0f;
            for (int k = 0; k <= 2 * kSmooth; ++k) {
                int x = cx - field - 1 - kSmooth + i + k;
                s += kBinomial[k] * ClampedPixel(image, stride, width, height, x, cy - rawOrigin + j);
            }
            rows[j][i] = s;
        }
    }
    for (int j = 0; j < patch + 2; ++j) {
        for (int i = 0; i < patch + 2; ++i) {
            float s = 0.0f;
            for (int k = 0; k <= 2 * kSmooth; ++k) {
                s += kBinomial[k] * rows[j + k][i];
            }
            smooth[j][i] = s;
        }
    }
    for (int j = 0; j < patch; ++j) {
        for (int i = 0; i < patch; ++i) {
            f->gx[j][i] = 0.5f * (smooth[j + 1][i + 2] - smooth[j + 1][i]);
            f->gy[j][i] = 0.5f * (smooth[j + 2][i + 1] - smooth[j][i + 1]);
        }
    }
}

float Bilinear(const float (&g)[kMaxPatch][kMaxPatch], float x, float y)
{
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    return (1.0f - fy) * ((1.0f - fx) * g[iy][ix] + fx * g[iy][ix + 1]) +
           fy * ((1.0f - fx) * g[iy + 1][ix] + fx * g[iy + 1][ix + 1]);
}

} // namespace

void RefineCorner(const unsigned char* image, int stride, int width, int height, float x, float y,
                  float* outX, float* outY, float reach, int half)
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
    reach = std::min(reach, kMaxRefineReach);
    if (!(reach >= 0.0f)) {
        reach = 0.0f;
    }
    half = std::clamp(half, 1, kMaxRefineHalf);
    Field field;
    field.field = half + static_cast<int>(std::ceil(reach)) + 2;
    const int origin = field.field;
    BuildGradients(image, stride, width, height, cx, cy, &field);

    // estimate relative to the field's origin
    double ex = x - static_cast<float>(cx - origin), ey = y - static_cast<float>(cy - origin);
    const double startX = ex, startY = ey;
    for (int it = 0; it < kIterations; ++it) {
        double sxx = 0, syy = 0, sxy = 0, bx = 0, by = 0;
        for (int j = -half; j <= half; ++j) {
            for (int i = -half; i <= half; ++i) {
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
    *outX = static_cast<float>(ex + (cx - origin));
    *outY = static_cast<float>(ey + (cy - origin));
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
