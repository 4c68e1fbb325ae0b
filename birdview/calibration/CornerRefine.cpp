#include "CornerRefine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

void PatternDetect::GetAccuratePoint(const unsigned char* image, int stride, float x, float y,
                                     float* outX, float* outY)
{
    if (image == nullptr || outX == nullptr || outY == nullptr || !std::isfinite(x) ||
        !std::isfinite(y)) {
        return;
    }
    int xi = static_cast<int>(std::floor(static_cast<double>(x) + 0.5));
    int yi = static_cast<int>(std::floor(static_cast<double>(y) + 0.5));
    // 64-bit sums: strong edges far from the origin overflow 32 bits.
    int64_t sxx = 0, syy = 0, sxy = 0, bx = 0, by = 0;
    for (int r = yi - 5; r <= yi + 5; ++r) {
        const unsigned char* row = image + static_cast<std::ptrdiff_t>(r) * stride;
        for (int c = xi - 5; c <= xi + 5; ++c) {
            int64_t gx = row[c + 1] - row[c];
            int64_t gy = row[c + stride] - row[c];
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
            bx += gx * gx * c + gx * gy * r;
            by += gx * gy * c + gy * gy * r;
        }
    }
    float fxx = static_cast<float>(sxx), fyy = static_cast<float>(syy), fxy = static_cast<float>(sxy);
    float fbx = static_cast<float>(bx), fby = static_cast<float>(by);
    float det = fxx * fyy - fxy * fxy;
    if (det == 0.0f) {
        *outX = x;
        *outY = y;
        return;
    }
    // A forward difference belongs half a pixel past the pixel it was taken
    // at; without the half-pixel shift every corner sat (0.5, 0.5) too low.
    *outX = (fbx * fyy - fby * fxy) / det + 0.5f;
    *outY = (fby * fxx - fbx * fxy) / det + 0.5f;
}
