/*
 * Finds straight line segments in a grey picture by the line segment detector (LSD) method.
 * DetectLines samples the region to a working scale, has GetAngleGradient compute an edge angle
 * per pixel and a list of seeds from strong to weak, and grows a region of like angles from each
 * free seed. The region becomes a rectangle, which Refine tightens when it is sparsely filled and
 * RectImprove varies until NFA rates it as unlikely to be chance. The steps share the angle,
 * magnitude and used arrays, all indexed y * width + x, and a pixel marked in used joins no other
 * region until it is released.
 */
#include "LineDetect.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.28318530718;
constexpr double kThreeHalfPi = 4.71238898038;
constexpr float kRelativeError = 1.1920929e-05f;

float Dist(float x1, float y1, float x2, float y2)
{
    return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

double LogGammaLanczos(double x)
{
    static const double q[7] = {75122.6331530, 80916.6278952, 36308.2951477, 8687.24529705,
                                1168.92649479, 83.8676043424, 2.50662827511};
    double a = (x + 0.5) * std::log(x + 5.5) - (x + 5.5);
    double b = 0.0;
    for (int n = 0; n < 7; ++n) {
        a -= std::log(x + n);
        b += q[n] * std::pow(x, n);
    }
    return a + std::log(b);
}

double LogGammaWindschitl(double x)
{
    return 0.918938533204673 + (x - 0.5) * std::log(x) - x +
           0.5 * x * std::log(x * std::sinh(1.0 / x) + 1.0 / (810.0 * std::pow(x, 6.0)));
}

// Two approximations of ln(gamma(x)), split at 15. NFA passes counts plus 1, so x is at least 1
// and the logarithms stay defined.
double LogGamma(double x)
{
    return x > 15.0 ? LogGammaWindschitl(x) : LogGammaLanczos(x);
}

// Share of the rectangle's area covered by region pixels: 30 pixels in a 20 by 3 rectangle give
// 0.5, which is below the 0.7 DetectLines asks for.
float Density(int size, const LSDRect& r)
{
    return static_cast<float>(size) / (Dist(r.x1, r.y1, r.x2, r.y2) * r.width);
}

} // namespace

// Relative comparison: 100 and 100.001 count as equal, 100 and 100.002 do not. The floor on absMax
// avoids a division by zero, and it means that a value has to be deep in the denormal range to
// equal 0.
bool IsEqual(float a, float b)
{
    if (a == b) {
        return true;
    }
    float absDiff = std::fabs(a - b);
    float aa = std::fabs(a), bb = std::fabs(b);
    float absMax = std::max(std::max(aa, bb), 1.1754943508e-38f);
    return absDiff / absMax <= kRelativeError;
}

// Wraps the difference into (-pi, pi] before taking its size, so angles on either side of the pi
// seam compare as close. Inputs must be finite for the loops to end.
float AngleDiff(float a, float b)
{
    double d = static_cast<double>(a) - b;
    while (d <= -kPi) {
        d += kTwoPi;
    }
    while (d > kPi) {
        d -= kTwoPi;
    }
    return static_cast<float>(d < 0.0 ? -d : d);
}

float AngleDiffSigned(float a, float b)
{
    double d = static_cast<double>(a) - b;
    while (d <= -kPi) {
        d += kTwoPi;
    }
    while (d > kPi) {
        d -= kTwoPi;
    }
    return static_cast<float>(d);
}

// Tells whether the pixel's angle lies within prec of theta; a pixel without an angle never does.
// For theta 3.0 and a pixel at -3.0, t is 6.0, exceeds 3/2 pi and wraps to about 0.28. The
// coordinates must already be inside the picture.
bool CheckAligned(int x, int y, int width, int /*height*/, const float* angles, float theta,
                  float prec)
{
    float a = angles[y * width + x];
    if (a == kLsdNotDef) {
        return false;
    }
    double t = static_cast<double>(theta) - a;
    if (t < 0.0) {
        t = -t;
    }
    if (t > kThreeHalfPi) {
        t -= kTwoPi;
        if (t < 0.0) {
            t = -t;
        }
    }
    return t <= prec;
}

// Height of an edge at column x. A vertical edge has no single height there, so this returns its
// smaller y and InterpolateHi its larger one, which makes the column span the whole edge.
float InterpolateLow(float x, float x1, float y1, float x2, float y2)
{
    if (IsEqual(x1, x2)) {
        return y1 < y2 ? y1 : y2;
    }
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

float InterpolateHi(float x, float x1, float y1, float x2, float y2)
{
    if (IsEqual(x1, x2)) {
        return y1 < y2 ? y2 : y1;
    }
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

bool IsRectIterEnd(const LSDRectIter& it)
{
    return static_cast<float>(it.x) > it.vx[2];
}

// Steps down the current column, and past its end moves right to the next column that holds a
// pixel. The low limit follows corners 0, 3, 2 and the high limit corners 0, 1, 2; columns whose
// limits enclose no whole y are skipped by the loop.
void IncRectIter(LSDRectIter& it)
{
    if (!IsRectIterEnd(it)) {
        ++it.y;
    }
    while (static_cast<float>(it.y) > it.ye && !IsRectIterEnd(it)) {
        ++it.x;
        if (IsRectIterEnd(it)) {
            return;
        }
        float fx = static_cast<float>(it.x);
        it.ys = fx < it.vx[3] ? InterpolateLow(fx, it.vx[0], it.vy[0], it.vx[3], it.vy[3])
                              : InterpolateLow(fx, it.vx[3], it.vy[3], it.vx[2], it.vy[2]);
        it.ye = fx < it.vx[1] ? InterpolateHi(fx, it.vx[0], it.vy[0], it.vx[1], it.vy[1])
                              : InterpolateHi(fx, it.vx[1], it.vy[1], it.vx[2], it.vy[2]);
        it.y = static_cast<int32_t>(std::ceil(it.ys));
    }
}

// Prepares a walk over the pixels inside a rotated rectangle and stops on the first one. For a
// segment from (0, 0) to (10, 0) with width 2 the corners are (0, 1), (10, 1), (10, -1), (0, -1),
// and the walk visits y -1 to 1 in columns 0 to 10, 33 pixels.
void InitRectIter(const LSDRect& r, LSDRectIter& it)
{
    float vx[4], vy[4];
    float hw = r.width / 2.0f;
    vx[0] = r.x1 - r.dy * hw;
    vy[0] = r.y1 + r.dx * hw;
    vx[1] = r.x2 - r.dy * hw;
    vy[1] = r.y2 + r.dx * hw;
    vx[2] = r.x2 + r.dy * hw;
    vy[2] = r.y2 - r.dx * hw;
    vx[3] = r.x1 + r.dy * hw;
    vy[3] = r.y1 - r.dx * hw;
    int offset;
    // Renumbers the corners by the segment's direction so that corner 0 is the leftmost and corner
    // 2 the rightmost. IncRectIter and IsRectIterEnd depend on that order.
    if (r.x1 < r.x2 && r.y1 <= r.y2) {
        offset = 0;
    } else if (r.x1 >= r.x2 && r.y1 < r.y2) {
        offset = 1;
    } else if (r.x1 > r.x2 && r.y1 >= r.y2) {
        offset = 2;
    } else {
        offset = 3;
    }
    for (int n = 0; n < 4; ++n) {
        it.vx[n] = vx[(offset + n) % 4];
        it.vy[n] = vy[(offset + n) % 4];
    }
    // Starts one column early with an end limit below any y, so the IncRectIter call computes the
    // first real column's limits itself.
    it.x = static_cast<int32_t>(std::lround(it.vx[0])) - 1;
    it.y = static_cast<int32_t>(std::lround(it.vy[0]));
    it.ys = it.ye = -FLT_MAX;
    IncRectIter(it);
}

// Returns -log10 of the expected number of chance rectangles with at least k of n pixels aligned,
// each with probability p; larger means more significant, and above 0 means fewer than one
// expected. inv caches 1/i and needs kLsdInvTableSize entries that start at 0, the mark for not
// yet computed.
float NFA(int n, int k, float p, float logNT, float* inv)
{
    constexpr double kTolerance = 0.1;
    if (n < 0 || k < 0 || k > n || !(p > 0.0f) || !(p < 1.0f)) {
        return -logNT;
    }
    if (n == 0 || k == 0) {
        return -logNT;
    }
    // The tail is the single term p^n here. For n = 10 and p = 0.125 this gives about 9.03 -
    // logNT.
    if (n == k) {
        return -logNT - static_cast<float>(n) * std::log10(p);
    }
    float pTerm = p / (1.0f - p);
    double log1term = LogGamma(n + 1.0) - LogGamma(k + 1.0) - LogGamma(n - k + 1.0) +
                      k * std::log(static_cast<double>(p)) +
                      (n - k) * std::log(1.0 - static_cast<double>(p));
    float term = static_cast<float>(std::exp(log1term));
    // The first term has underflowed, so its logarithm stands in for the whole tail when k is
    // above the expected count n * p. Otherwise the tail is taken as 1, whose logarithm is 0.
    if (IsEqual(term, 0.0f)) {
        if (k > n * p) {
            return static_cast<float>(-log1term / std::log(10.0)) - logNT;
        }
        return -logNT;
    }
    float binTail = term;
    for (int i = k + 1; i <= n; ++i) {
        float inverse;
        if (i < kLsdInvTableSize) {
            if (inv[i] == 0.0f) {
                inv[i] = 1.0f / static_cast<float>(i);
            }
            inverse = inv[i];
        } else {
            inverse = 1.0f / static_cast<float>(i);
        }
        // Ratio of binomial coefficients C(n, i) / C(n, i - 1), so each term follows from the last
        // without new factorials.
        float binTerm = static_cast<float>(n - i + 1) * inverse;
        float multTerm = binTerm * pTerm;
        term *= multTerm;
        binTail += term;
        // Once the ratio is below 1 it keeps falling, so a geometric series bounds the rest of the
        // tail. The sum stops when that rest is under a tenth of the current result times the
        // tail.
        if (binTerm < 1.0f) {
            float err = term * ((1.0f - std::pow(multTerm, static_cast<float>(n - i + 1))) /
                                    (1.0f - multTerm) -
                                1.0f);
            if (err < kTolerance * std::fabs(-std::log10(binTail) - logNT) * binTail) {
                break;
            }
        }
    }
    return -std::log10(binTail) - logNT;
}

// Counts the rectangle's pixels that lie in the picture and those aligned with its theta. Parts
// outside the border count in neither, so a rectangle may safely reach over the edge.
float RectNFA(const LSDRect& rect, const float* angles, int width, int height, float logNT,
              float* inv)
{
    int pts = 0, alg = 0;
    LSDRectIter it;
    for (InitRectIter(rect, it); !IsRectIterEnd(it); IncRectIter(it)) {
        if (it.x >= 0 && it.y >= 0 && it.x < width && it.y < height) {
            ++pts;
            if (CheckAligned(it.x, it.y, width, height, angles, rect.theta, rect.prec)) {
                ++alg;
            }
        }
    }
    return NFA(pts, alg, rect.p, logNT, inv);
}

// Fills angles and magnitudes and threads every pixel outside the last row and column into next,
// from high magnitude bins to low. Returns the first index, or -1 when there is none; -1 also ends
// the list. The last row and column lack neighbours for the 2 by 2 difference and get no angle.
int GetAngleGradient(const uint8_t* image, int width, int height, float threshold, int bins,
                     float* angles, float* magnitudes, int32_t* next)
{
    const int n = width * height;
    for (int x = 0; x < width; ++x) {
        angles[(height - 1) * width + x] = kLsdNotDef;
        magnitudes[(height - 1) * width + x] = 0.0f;
    }
    for (int y = 0; y < height; ++y) {
        angles[y * width + width - 1] = kLsdNotDef;
        magnitudes[y * width + width - 1] = 0.0f;
    }
    // gradients row by row (their order does not matter), the list below in
    // the column order the binning needs
    float maxGrad = 0.0f;
    for (int y = 0; y < height - 1; ++y) {
        const uint8_t* row = image + static_cast<size_t>(y) * width;
        const uint8_t* below = row + width;
        float* mag = magnitudes + static_cast<size_t>(y) * width;
        float* ang = angles + static_cast<size_t>(y) * width;
        for (int x = 0; x < width - 1; ++x) {
            float com1 = static_cast<float>(below[x + 1]) - row[x];
            float com2 = static_cast<float>(row[x + 1]) - below[x];
            float gx = com1 + com2;
            float gy = com1 - com2;
            float norm = std::sqrt((gx * gx + gy * gy) / 4.0f);
            mag[x] = norm;
            if (norm <= threshold) {
                ang[x] = kLsdNotDef;
            } else {
                // Direction along the edge, a quarter turn from the gradient. With 0 above and 100
                // below, gx is 0 and gy is 200, so the norm is 100 and the angle pi, a horizontal
                // line; light and dark swapped gives the opposite direction.
                ang[x] = std::atan2(gx, -gy);
                maxGrad = std::max(maxGrad, norm);
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        next[i] = -1;
    }
    if (width < 2 || height < 2) {
        return -1;
    }
    std::vector<int32_t> binStart(bins, -1), binEnd(bins, -1);
    for (int x = 0; x < width - 1; ++x) {
        for (int y = 0; y < height - 1; ++y) {
            int adr = y * width + x;
            // With a maximum of 200 and 1024 bins, a magnitude of 100 goes to bin 512. The maximum
            // itself computes to 1024 and is pulled back to the last bin.
            int i = maxGrad > 0.0f
                        ? static_cast<int>(magnitudes[adr] * static_cast<float>(bins) / maxGrad)
                        : 0;
            if (i >= bins) {
                i = bins - 1;
            }
            if (binEnd[i] < 0) {
                binStart[i] = binEnd[i] = adr;
            } else {
                next[binEnd[i]] = adr;
                binEnd[i] = adr;
            }
        }
    }
    int i = bins - 1;
    while (i > 0 && binStart[i] < 0) {
        --i;
    }
    int first = binStart[i];
    int end = binEnd[i];
    if (first < 0) {
        return -1;
    }
    // Hooks each lower non-empty bin onto the tail of the one above, which makes a single list
    // without a full sort. Order within a bin stays column by column.
    while (i > 0) {
        --i;
        if (binStart[i] >= 0) {
            next[end] = binStart[i];
            end = binEnd[i];
        }
    }
    return first;
}

// Grows a region from a seed over the 8 neighbours whose angle is within prec of the region's
// current angle. The seed needs a defined angle, and region needs room for every pixel of the
// picture; each joins at most once because used is set on joining.
void RegionGrow(int x, int y, const float* angles, int width, int height, LSDPoint* region,
                int& size, float& regionAngle, uint8_t* used, float prec)
{
    size = 1;
    region[0].x = static_cast<uint16_t>(x);
    region[0].y = static_cast<uint16_t>(y);
    regionAngle = angles[y * width + x];
    float sumdx = std::cos(regionAngle);
    float sumdy = std::sin(regionAngle);
    used[y * width + x] = 1;
    // size rises inside the loop, so region is also the queue of pixels whose neighbours are still
    // to be looked at.
    for (int i = 0; i < size; ++i) {
        int rx = region[i].x, ry = region[i].y;
        for (int xx = rx - 1; xx <= rx + 1; ++xx) {
            for (int yy = ry - 1; yy <= ry + 1; ++yy) {
                if (xx >= 0 && yy >= 0 && xx < width && yy < height &&
                    used[yy * width + xx] != 1 &&
                    CheckAligned(xx, yy, width, height, angles, regionAngle, prec)) {
                    used[yy * width + xx] = 1;
                    region[size].x = static_cast<uint16_t>(xx);
                    region[size].y = static_cast<uint16_t>(yy);
                    ++size;
                    float a = angles[yy * width + xx];
                    sumdx += std::cos(a);
                    sumdy += std::sin(a);
                    // The mean comes from summed unit vectors, not from the angles: 3.1 and -3.1
                    // average to pi, where a plain mean would give 0.
                    regionAngle = std::atan2(sumdy, sumdx);
                }
            }
        }
    }
}

// Axis direction of the region from its magnitude-weighted second moments about (x, y): the
// eigenvector of the smaller eigenvalue lambda. If all moments vanish there is no axis and
// regionAngle is returned.
float GetTheta(const LSDPoint* region, int size, float x, float y, const float* magnitudes,
               int width, float regionAngle, float prec)
{
    float ixx = 0.0f, iyy = 0.0f, ixy = 0.0f;
    for (int i = 0; i < size; ++i) {
        float w = magnitudes[region[i].y * width + region[i].x];
        float ddx = region[i].x - x, ddy = region[i].y - y;
        ixx += ddy * ddy * w;
        iyy += ddx * ddx * w;
        ixy -= ddx * ddy * w;
    }
    if (IsEqual(ixx, 0.0f) && IsEqual(iyy, 0.0f) && IsEqual(ixy, 0.0f)) {
        return regionAngle;
    }
    float lambda = 0.5f * (ixx + iyy - std::sqrt((ixx - iyy) * (ixx - iyy) + 4.0f * ixy * ixy));
    float theta = std::fabs(ixx) > std::fabs(iyy) ? std::atan2(lambda - ixx, ixy)
                                                  : std::atan2(ixy, lambda - iyy);
    // The axis has no sign, so a result far from regionAngle is turned by half a circle to keep
    // the edge's direction. The angle can then exceed pi, which AngleDiff and CheckAligned allow
    // for.
    if (AngleDiff(theta, regionAngle) > prec) {
        theta = static_cast<float>(theta + kPi);
    }
    return theta;
}

// Fits a rectangle around the weighted centre, using the extremes of the pixels' positions along
// and across the axis. Returns false and leaves rect unchanged when the weights sum to 0.
bool RegionToRect(const LSDPoint* region, int size, const float* magnitudes, int width,
                  float regionAngle, float prec, float p, LSDRect& rect)
{
    float x = 0.0f, y = 0.0f, sum = 0.0f;
    for (int i = 0; i < size; ++i) {
        float w = magnitudes[region[i].y * width + region[i].x];
        x += region[i].x * w;
        y += region[i].y * w;
        sum += w;
    }
    if (!(sum > 0.0f)) {
        return false;
    }
    x /= sum;
    y /= sum;
    float theta = GetTheta(region, size, x, y, magnitudes, width, regionAngle, prec);
    float dx = std::cos(theta), dy = std::sin(theta);
    float lMin = 0.0f, lMax = 0.0f, wMin = 0.0f, wMax = 0.0f;
    for (int i = 0; i < size; ++i) {
        float l = (region[i].x - x) * dx + (region[i].y - y) * dy;
        float w = -(region[i].x - x) * dy + (region[i].y - y) * dx;
        lMax = std::max(lMax, l);
        lMin = std::min(lMin, l);
        wMax = std::max(wMax, w);
        wMin = std::min(wMin, w);
    }
    rect.x1 = x + lMin * dx;
    rect.y1 = y + lMin * dy;
    rect.x2 = x + lMax * dx;
    rect.y2 = y + lMax * dy;
    // At least one pixel wide, since a perfectly thin region would otherwise give Density a zero
    // area.
    rect.width = std::max(wMax - wMin, 1.0f);
    rect.x = x;
    rect.y = y;
    rect.theta = theta;
    rect.dx = dx;
    rect.dy = dy;
    rect.prec = prec;
    rect.p = p;
    return true;
}

// Shrinks the region around its seed, a quarter of the radius at a time, and refits until the
// density is reached. Pixels dropped are released in used for later regions. False means that
// fewer than two pixels were left or the fit failed.
bool ReduceRegionRadius(LSDPoint* region, int& size, const float* magnitudes, int width,
                        float regionAngle, float prec, float p, LSDRect& rect, uint8_t* used,
                        float densityTh)
{
    float density = Density(size, rect);
    if (density >= densityTh) {
        return true;
    }
    float xc = region[0].x, yc = region[0].y;
    float rad = std::max(Dist(xc, yc, rect.x1, rect.y1), Dist(xc, yc, rect.x2, rect.y2));
    while (density < densityTh) {
        rad *= 0.75f;
        for (int i = 0; i < size; ++i) {
            if (Dist(xc, yc, region[i].x, region[i].y) > rad) {
                used[region[i].y * width + region[i].x] = 0;
                // The last pixel fills the gap and i steps back so that it is tested too. The seed
                // has distance 0 and so stays in region[0].
                region[i] = region[size - 1];
                --size;
                --i;
            }
        }
        if (size < 2) {
            return false;
        }
        if (!RegionToRect(region, size, magnitudes, width, regionAngle, prec, p, rect)) {
            return false;
        }
        density = Density(size, rect);
    }
    return true;
}

// Gives a sparse region a second growth from the same seed, with a tolerance taken from the angles
// near it, and falls back on ReduceRegionRadius if it is still too sparse. All pixels are released
// first, as the new growth could not take them otherwise.
bool Refine(LSDPoint* region, int& size, const float* magnitudes, int width, int height,
            float regionAngle, float prec, float p, LSDRect& rect, uint8_t* used,
            const float* angles, float densityTh)
{
    float density = Density(size, rect);
    if (density >= densityTh) {
        return true;
    }
    float xc = region[0].x, yc = region[0].y;
    float angC = angles[region[0].y * width + region[0].x];
    float sum = 0.0f, sSum = 0.0f;
    int n = 0;
    for (int i = 0; i < size; ++i) {
        used[region[i].y * width + region[i].x] = 0;
        if (Dist(xc, yc, region[i].x, region[i].y) < rect.width) {
            float d = AngleDiffSigned(angles[region[i].y * width + region[i].x], angC);
            sum += d;
            sSum += d * d;
            ++n;
        }
    }
    if (n == 0) {
        return false;
    }
    float mean = sum / static_cast<float>(n);
    // Twice the standard deviation of the angle differences. For 0, 0.1 and 0.2 the sum is 0.3 and
    // the square sum 0.05, which gives about 0.163.
    float tau = 2.0f * std::sqrt((sSum - 2.0f * mean * sum) / static_cast<float>(n) + mean * mean);
    RegionGrow(region[0].x, region[0].y, angles, width, height, region, size, regionAngle, used,
               tau);
    if (size < 2) {
        return false;
    }
    if (!RegionToRect(region, size, magnitudes, width, regionAngle, prec, p, rect)) {
        return false;
    }
    if (Density(size, rect) < densityTh) {
        return ReduceRegionRadius(region, size, magnitudes, width, regionAngle, prec, p, rect,
                                  used, densityTh);
    }
    return true;
}

// Tries variants of a rectangle until one scores above 0: finer angle tolerance, less width, one
// side cut, the other side cut, then finer tolerance again. rect ends up as the best variant seen,
// and the caller has to check the returned score, which may still be 0 or less.
float RectImprove(LSDRect& rect, const float* angles, int width, int height, float logNT,
                  float* inv)
{
    constexpr float kDelta = 0.5f;
    constexpr float kHalfDelta = kDelta / 2.0f;
    constexpr float kLogEps = 0.0f;
    float logNfa = RectNFA(rect, angles, width, height, logNT, inv);
    if (logNfa > kLogEps) {
        return logNfa;
    }
    // Keeps r only if it beats the best so far. The loops go on changing r either way, so five
    // halvings take p from 0.125 to about 0.0039 even if an early one scores worse.
    auto tryRect = [&](const LSDRect& r) {
        float v = RectNFA(r, angles, width, height, logNT, inv);
        if (v > logNfa) {
            logNfa = v;
            rect = r;
        }
    };
    LSDRect r = rect;
    for (int n = 0; n < 5; ++n) {
        r.p /= 2.0f;
        // p is the chance that a random angle falls within prec on either side, so prec = p * pi
        // has to hold whenever p changes.
        r.prec = static_cast<float>(r.p * kPi);
        tryRect(r);
    }
    if (logNfa > kLogEps) {
        return logNfa;
    }
    r = rect;
    for (int n = 0; n < 5; ++n) {
        if (r.width - kDelta >= 0.5f) {
            r.width -= kDelta;
            tryRect(r);
        }
    }
    if (logNfa > kLogEps) {
        return logNfa;
    }
    r = rect;
    for (int n = 0; n < 5; ++n) {
        if (r.width - kDelta >= 0.5f) {
            // Moving the centre line by a quarter pixel while the width drops by half a pixel
            // keeps one long side in place and pulls in the other. The next loop moves it the
            // opposite way to trim the other side.
            r.x1 += -r.dy * kHalfDelta;
            r.y1 += r.dx * kHalfDelta;
            r.x2 += -r.dy * kHalfDelta;
            r.y2 += r.dx * kHalfDelta;
            r.width -= kDelta;
            tryRect(r);
        }
    }
    if (logNfa > kLogEps) {
        return logNfa;
    }
    r = rect;
    for (int n = 0; n < 5; ++n) {
        if (r.width - kDelta >= 0.5f) {
            r.x1 -= -r.dy * kHalfDelta;
            r.y1 -= r.dx * kHalfDelta;
            r.x2 -= -r.dy * kHalfDelta;
            r.y2 -= r.dx * kHalfDelta;
            r.width -= kDelta;
            tryRect(r);
        }
    }
    if (logNfa > kLogEps) {
        return logNfa;
    }
    r = rect;
    for (int n = 0; n < 5; ++n) {
        r.p /= 2.0f;
        r.prec = static_cast<float>(r.p * kPi);
        tryRect(r);
    }
    return logNfa;
}

int PatternDetect::DetectLines(const uint8_t* picture, int stride, int x, int y, int width,
                               int height, float scale, float angleTh, int maxLines,
                               int maxLength, int minLength, float* out)
{
    // The row width is checked against stride, but the picture's height is not known here, so the
    // caller must make sure that rows up to y + height exist.
    if (picture == nullptr || out == nullptr || maxLines <= 0 || width <= 0 || height <= 0 ||
        x < 0 || y < 0 || x + width > stride || !(scale > 0.0f) || !(angleTh > 0.0f) ||
        !(angleTh < 180.0f)) {
        return 0;
    }
    const int w = static_cast<int>(std::lround(width * scale));
    const int h = static_cast<int>(std::lround(height * scale));
    // LSDPoint stores 16-bit coordinates, hence the upper limit; the gradient needs at least 2 by
    // 2 pixels.
    if (w < 2 || h < 2 || w > 65535 || h > 65535) {
        return 0;
    }
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint8_t> sampled(n);
    ImageProcess::GaussSample(picture, stride, sampled.data(), x, y, width, height, scale);

    const double precD = angleTh * kPi / 180.0;
    const float prec = static_cast<float>(precD);
    // Below this magnitude a grey level error of 2 can turn the angle by more than the tolerance.
    // For 22.5 degrees it is about 5.23, with p = 0.125.
    const float threshold = static_cast<float>(2.0 / std::sin(precD));
    const float p = angleTh / 180.0f;
    // Base 10 logarithm of 11 * (w * h)^2.5, the number of tests NFA corrects for; about 14.76 for
    // 640 by 480.
    const float logNT =
        static_cast<float>(5.0 * (std::log10(static_cast<double>(w)) + std::log10(static_cast<double>(h))) / 2.0 +
                           std::log10(11.0));
    // Size below which even a fully aligned region cannot score above 0 at this p: 14.76 / 0.903
    // gives 16 for the same figures.
    const int minRegionSize = static_cast<int>(-logNT / std::log10(p));
    constexpr float kDensityTh = 0.7f;

    // every cell of these is written before it is read
    std::unique_ptr<float[]> angles(new float[n]);
    std::unique_ptr<float[]> magnitudes(new float[n]);
    std::unique_ptr<int32_t[]> next(new int32_t[n]);
    std::unique_ptr<LSDPoint[]> region(new LSDPoint[n]);
    std::vector<uint8_t> used(n, 0);
    std::vector<float> inv(kLsdInvTableSize, 0.0f);

    int index = GetAngleGradient(sampled.data(), w, h, threshold, 1024, angles.get(),
                                 magnitudes.get(), next.get());
    const int maxLen = static_cast<int>(maxLength * scale);
    const int minLen = static_cast<int>(minLength * scale);
    int count = 0;
    // Seeds come in order of falling strength, so when maxLines cuts the search short the strong
    // edges have had their turn. The count test also keeps writes within 4 * maxLines floats of
    // out.
    for (; index >= 0 && count < maxLines; index = next[index]) {
        if (used[index] != 0 || angles[index] == kLsdNotDef) {
            continue;
        }
        int px = index % w, py = index / w;
        int size = 0;
        float regionAngle = 0.0f;
        RegionGrow(px, py, angles.get(), w, h, region.get(), size, regionAngle, used.data(),
                   prec);
        // A region rejected here keeps its marks in used, so its pixels do not seed the same small
        // region again.
        if (size < minRegionSize) {
            continue;
        }
        LSDRect rect{};
        if (!RegionToRect(region.get(), size, magnitudes.get(), w, regionAngle, prec, p, rect)) {
            continue;
        }
        if (!Refine(region.get(), size, magnitudes.get(), w, h, regionAngle, prec, p, rect,
                    used.data(), angles.get(), kDensityTh)) {
            continue;
        }
        if (!(RectImprove(rect, angles.get(), w, h, logNT, inv.data()) > 0.0f)) {
            continue;
        }
        float len = Dist(rect.x1, rect.y1, rect.x2, rect.y2);
        if (len > static_cast<float>(maxLen) || len < static_cast<float>(minLen)) {
            continue;
        }
        // The slot is filled before the border test and count moves on only if that passes, so the
        // next candidate overwrites a rejected one. Entries past the returned count are
        // meaningless.
        float* s = out + 4 * count;
        // Maps pixel centres back to the full picture: x1 = 20 at scale 0.5 with x = 100 gives
        // 20.5 / 0.5 + 100 = 141.
        s[0] = (rect.x1 + 0.5f) / scale + x;
        s[1] = (rect.y1 + 0.5f) / scale + y;
        s[2] = (rect.x2 + 0.5f) / scale + x;
        s[3] = (rect.y2 + 0.5f) / scale + y;
        // Both ends must lie at least 10 picture pixels inside the region, so one narrower or
        // lower than 20 yields no lines.
        auto inX = [&](float v) { return v >= x + 10 && v <= x + width - 10; };
        auto inY = [&](float v) { return v >= y + 10 && v <= y + height - 10; };
        if (inX(s[0]) && inX(s[2]) && inY(s[1]) && inY(s[3])) {
            ++count;
        }
    }
    return count;
}
