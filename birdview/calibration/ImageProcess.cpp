/*
 * Filters, thresholds, rescales and samples 8-bit grey pictures stored as rows of bytes with a
 * stride. GenerateDetectImage crops a region and runs a coded list of these operations over it,
 * alternating between the destination and a scratch picture, and ApplyTimes repeats one window
 * operation in the same alternating way. Filters that look at neighbours leave a border of the
 * output unwritten, and those that honour a mask skip the excluded pixels, so the output should
 * hold sensible content before the call. The contrast and automatic threshold steps share one
 * histogram helper.
 */
#include "ImageProcess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The offset is the one used for the source pixel, so a mask must be laid out with the source
// stride. No mask means every pixel takes part.
inline bool Masked(const bool* mask, int offset) { return mask == nullptr || mask[offset]; }

// Histogram of the masked pixels as probabilities; returns the masked count.
int Probabilities(const uint8_t* src, int width, int height, int stride, const bool* mask,
                  float* prob)
{
    int hist[256] = {};
    int total = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int o = y * stride + x;
            if (Masked(mask, o)) {
                ++hist[src[o]];
                ++total;
            }
        }
    }
    for (int i = 0; i < 256; ++i) {
        // With nothing counted all probabilities are 0 instead of 0 / 0; callers recognise this
        // case by the returned 0 and stop.
        prob[i] = total > 0 ? static_cast<float>(hist[i]) / static_cast<float>(total) : 0.0f;
    }
    return total;
}

inline uint8_t ClampToByte(double v)
{
    // Written as a negated test so that NaN becomes 0 as well. Fractions are cut off, 254.7 giving
    // 254, so callers that want rounding add 0.5 first.
    if (!(v > 0.0)) {
        return 0;
    }
    if (v >= 255.0) {
        return 255;
    }
    return static_cast<uint8_t>(static_cast<int>(v));
}

// r is the untouched border; the window spans rows y-k/2 .. y-k/2+k-1 and
// columns x-1 .. x+k-2, centred for k = 3.
enum class Morph { Dilate, Erode };
// Row and Column restrict the window to one line and honour the mask; Both takes the square and
// ignores it.
enum class Window { Both, Row, Column };

template <Morph kind>
inline int Extreme(int a, int b)
{
    return kind == Morph::Erode ? (a < b ? a : b) : (a > b ? a : b);
}

template <Morph kind>
inline uint8_t Extreme8(uint8_t a, uint8_t b)
{
    return kind == Morph::Erode ? std::min(a, b) : std::max(a, b);
}

// The 3 x 3 window that every caller uses, in two separable passes: the
// extreme of three columns for each needed row, then of three rows.
template <Morph kind>
void Morphology3x3(const uint8_t* src, int width, int height, int srcStride, uint8_t* dst,
                   int dstStride)
{
    // The same border as the general path computes for size 3, int(3 * 0.5 + 0.5) = 2, so both
    // paths leave the same pixels unwritten.
    const int r = 2;
    const int cols = width - 2 * r;
    if (cols <= 0 || height - 2 * r <= 0) {
        return;
    }
    // row extremes of the three rows around the output row only, rolling
    // down the picture: they stay in the cache
    std::vector<uint8_t> rowExtreme(static_cast<size_t>(cols) * 3);
    // Stores the horizontal extremes of row yy in slot yy % 3, replacing row yy - 3. For output
    // row 4, row 5 goes to slot 2 over row 2, while rows 3 and 4 wait in slots 0 and 1.
    auto rowPass = [&](int yy) {
        const uint8_t* row = src + static_cast<std::ptrdiff_t>(yy) * srcStride + r;
        uint8_t* h = rowExtreme.data() + static_cast<size_t>(yy % 3) * cols;
        for (int i = 0; i < cols; ++i) {
            h[i] = Extreme8<kind>(Extreme8<kind>(row[i - 1], row[i]), row[i + 1]);
        }
    };
    // The loop adds just the row below each output row, so the first two rows have to be in place
    // before it starts.
    rowPass(r - 1);
    rowPass(r);
    for (int y = r; y < height - r; ++y) {
        // Source row y + 1 is read before output row y is written and is not read again, so src
        // and dst may be the same picture with the same stride. The general path does not have
        // this property.
        rowPass(y + 1);
        const uint8_t* up = rowExtreme.data() + static_cast<size_t>((y - 1) % 3) * cols;
        const uint8_t* mid = rowExtreme.data() + static_cast<size_t>(y % 3) * cols;
        const uint8_t* down = rowExtreme.data() + static_cast<size_t>((y + 1) % 3) * cols;
        uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dstStride + r;
        for (int i = 0; i < cols; ++i) {
            out[i] = Extreme8<kind>(Extreme8<kind>(up[i], mid[i]), down[i]);
        }
    }
}

template <Morph kind, Window window>
void MorphologyOf(const uint8_t* src, int width, int height, int srcStride, uint8_t* dst,
                  int dstStride, int size, const bool* mask)
{
    // Gives the same pixels as the loops below for a 3 x 3 square, with fewer comparisons per
    // pixel.
    if (window == Window::Both && size == 3) {
        Morphology3x3<kind>(src, width, height, srcStride, dst, dstStride);
        return;
    }
    // Size 3 gives border 2 and half 1, size 5 gives border 3 and half 2. The border is at least
    // half, which keeps the window's rows inside the picture.
    const int r = static_cast<int>(size * 0.5 + 0.5);
    const int half = size / 2;
    // The neutral start: 255 cannot win a minimum and 0 cannot win a maximum, so the first pixel
    // always takes over.
    const int start = kind == Morph::Erode ? 255 : 0;
    for (int y = r; y < height - r; ++y) {
        const int rowFirst = window == Window::Row ? y : y - half;
        const int rowLast = window == Window::Row ? y : y - half + size - 1;
        for (int x = r; x < width - r; ++x) {
            // An excluded pixel keeps whatever dst held; it can still contribute to the windows of
            // its neighbours.
            if (window != Window::Both && !Masked(mask, y * srcStride + x)) {
                continue;
            }
            // windows of 7 and more would reach past the row's end
            const int colFirst = window == Window::Column ? x : x - 1;
            const int colLast = window == Window::Column ? x : std::min(x + size - 2, width - 1);
            int v = start;
            for (int yy = rowFirst; yy <= rowLast; ++yy) {
                const uint8_t* row = src + static_cast<std::ptrdiff_t>(yy) * srcStride;
                for (int xx = colFirst; xx <= colLast; ++xx) {
                    v = Extreme<kind>(v, row[xx]);
                }
            }
            dst[static_cast<std::ptrdiff_t>(y) * dstStride + x] = static_cast<uint8_t>(v);
        }
    }
}

template <Morph kind, Window window>
void Morphology(const uint8_t* src, int width, int height, int srcStride, uint8_t* dst,
                int dstStride, int size, const bool* mask)
{
    // a size below 1 gives a negative border and writes outside the picture
    if (src == nullptr || dst == nullptr || size < 1) {
        return;
    }
    MorphologyOf<kind, window>(src, width, height, srcStride, dst, dstStride, size, mask);
}

// Mirrors an index into 0 .. n - 1 with the edge pixel repeated and period 2n. For n = 4, -1 gives
// 0, -2 gives 1, 4 gives 3 and 5 gives 2. n must be positive, since with n = 0 a negative j would
// never move.
int FoldIndex(int j, int n)
{
    int twice = 2 * n;
    while (j < 0) {
        j += twice;
    }
    while (j >= twice) {
        j -= twice;
    }
    return j >= n ? twice - 1 - j : j;
}

} // namespace

void ImageProcess::CopyImage(const uint8_t* src, int width, int height, int srcStride, uint8_t* dst,
                             int dstStride, const bool*)
{
    // A negative width would turn into a huge byte count in memmove.
    if (src == nullptr || dst == nullptr || width <= 0) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        // Overlap is handled within one row only. Where different rows of the two pictures
        // overlap, a later source row may already have been overwritten.
        std::memmove(dst + y * dstStride, src + y * srcStride, width);
    }
}

void ImageProcess::RevertImage(const uint8_t* src, int width, int height, int srcStride,
                               uint8_t* dst, int dstStride, const bool*)
{
    // Each output depends on its own source pixel alone, so this also works in place when the
    // strides are equal.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            dst[y * dstStride + x] = static_cast<uint8_t>(255 - src[y * srcStride + x]);
        }
    }
}

void ImageProcess::FlipImageH(const uint8_t* src, int width, int height, int srcStride, uint8_t* dst,
                              int dstStride, const bool*)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Not usable in place: with width 4, pixel 0 takes the value of pixel 3, and pixel 3
            // would then read back its own value instead of the old pixel 0.
            dst[y * dstStride + x] = src[y * srcStride + width - 1 - x];
        }
    }
}

void ImageProcess::FlipImageV(const uint8_t*, int, int, int, uint8_t*, int, const bool*)
{
    // Nothing calls a vertical flip; it stays a no-op as it always was.
}

// Picks the grey value that splits the histogram into two classes with the largest spread between
// their means. Returns 0 when there is no picture, no pixel to count, or just one grey value.
uint8_t ImageProcess::OtsuTreshold(const uint8_t* src, int width, int height, int stride,
                                   const bool* mask)
{
    float prob[256];
    if (src == nullptr || Probabilities(src, width, height, stride, mask, prob) == 0) {
        return 0;
    }
    // One pass: the sums below and above each candidate come from running
    // sums, not from re-adding 256 bins per candidate.
    float above[257], aboveMass[257];
    // The extra entry stands for an empty upper class, so that t + 1 stays valid at t = 255.
    above[256] = 0.0f;
    aboveMass[256] = 0.0f;
    for (int v = 255; v >= 0; --v) {
        above[v] = above[v + 1] + prob[v];
        aboveMass[v] = aboveMass[v + 1] + prob[v] * static_cast<float>(v);
    }
    float best = 0.0f;
    int result = 0;
    float w0 = 0.0f, s0 = 0.0f;
    for (int t = 0; t < 256; ++t) {
        w0 += prob[t];
        s0 += prob[t] * static_cast<float>(t);
        float w1 = above[t + 1], s1 = aboveMass[t + 1];
        // Each d is a class mean minus the overall mean, and score is the between-class variance.
        // An empty class divides 0 by 0; the NaN fails the comparison below, so such a split is
        // never chosen.
        float d1 = s1 / w1 - (s0 + s1);
        float d0 = s0 / w0 - (s0 + s1);
        float score = d1 * w1 * d1 + d0 * w0 * d0;
        // Strictly greater keeps the first of equal scores. Half the pixels at 10 and half at 200
        // score 0.5 * 95^2 twice, 9025, for every t from 10 to 199, and the result is 10.
        if (score > best) {
            best = score;
            result = t;
        }
    }
    return static_cast<uint8_t>(result);
}

void ImageProcess::BinaryImage(const uint8_t* src, int width, int height, int srcStride,
                               uint8_t* dst, int dstStride, uint8_t threshold, const bool* mask)
{
    // Threshold 0 asks for the automatic one and so cannot be requested as a fixed value. If the
    // automatic result is 0 too, as for a single grey value, every pixel above 0 turns white.
    if (threshold == 0) {
        threshold = OtsuTreshold(src, width, height, srcStride, mask);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int o = y * srcStride + x;
            if (Masked(mask, o)) {
                // The threshold itself belongs to the dark side, matching the split in
                // OtsuTreshold, whose lower class includes t.
                dst[y * dstStride + x] = src[o] > threshold ? 255 : 0;
            }
        }
    }
}

void ImageProcess::HistoNormolize(const uint8_t* src, int width, int height, int srcStride,
                                  uint8_t* dst, int dstStride, const bool* mask)
{
    float prob[256];
    // With no pixel selected dst is left as it was.
    if (Probabilities(src, width, height, srcStride, mask, prob) == 0) {
        return;
    }
    uint8_t lut[256];
    float c = 0.0f;
    for (int i = 0; i < 256; ++i) {
        c = i == 0 ? prob[0] : c + prob[i];
        // Each grey value maps to the share of pixels at or below it. A quarter gives 63.75 + 0.5,
        // cut to 64; the full share gives 255.5, which the clamp brings to 255.
        lut[i] = ClampToByte(static_cast<double>(c) * 255.0 + 0.5);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int o = y * srcStride + x;
            if (Masked(mask, o)) {
                dst[y * dstStride + x] = lut[src[o]];
            }
        }
    }
}

void ImageProcess::LinearEnhance(const uint8_t* src, int width, int height, int srcStride,
                                 uint8_t* dst, int dstStride, const bool*)
{
    float prob[256];
    if (Probabilities(src, width, height, srcStride, nullptr, prob) == 0) {
        return;
    }
    float cum[256];
    cum[0] = prob[0];
    for (int i = 1; i < 256; ++i) {
        cum[i] = cum[i - 1] + prob[i];
    }
    // Finds the grey values where the cumulative share first passes 5 % and 95 %. Both scans begin
    // at 1, so low is not 0 even for a mostly black picture. The shares never fall, so high is not
    // below low.
    int low = 0, high = 0;
    for (int i = 1; i < 256; ++i) {
        if (static_cast<double>(cum[i]) > 0.05) {
            low = i;
            break;
        }
    }
    for (int i = 1; i < 256; ++i) {
        if (static_cast<double>(cum[i]) > 0.95) {
            high = i;
            break;
        }
    }
    int mid = (low + high) / 2;
    // Contrast is stretched around mid, which keeps its own value. With low 50 and high 150, mid
    // is 100 and k is 2.55: 50 gives -27.5, clamped to 0, and 150 gives 227.5, stored as 227.
    float k = static_cast<float>(255.0 / (high - low));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float v = static_cast<float>(mid) + k * static_cast<float>(src[y * srcStride + x] - mid);
            // clamp before truncating: low == high gives inf or nan
            dst[y * dstStride + x] = ClampToByte(v);
        }
    }
}

void ImageProcess::GaussianBlur(const uint8_t* src, int width, int height, int srcStride,
                                uint8_t* dst, int dstStride, const bool*)
{
    // The outermost pixel ring lacks neighbours and is not written. src and dst must differ,
    // because each pixel reads neighbours that an in-place run would already have changed.
    for (int y = 1; y <= height - 2; ++y) {
        for (int x = 1; x <= width - 2; ++x) {
            const uint8_t* p = src + y * srcStride + x;
            int corners = p[-srcStride - 1] + p[-srcStride + 1] + p[srcStride - 1] + p[srcStride + 1];
            int edges = p[-srcStride] + p[srcStride] + p[-1] + p[1];
            // The weights add up to 1 (0.4076 + 0.4616 + 0.1308), so the value cannot leave the
            // byte range and needs no clamp. The fraction is cut off, not rounded.
            double v = 0.1019 * corners + 0.1154 * edges + 0.1308 * p[0];
            dst[y * dstStride + x] = static_cast<uint8_t>(static_cast<int>(v));
        }
    }
}

void ImageProcess::GaussianSharpen(const uint8_t* src, int width, int height, int srcStride,
                                   uint8_t* dst, int dstStride, const bool* mask)
{
    for (int y = 1; y <= height - 2; ++y) {
        for (int x = 1; x <= width - 2; ++x) {
            if (!Masked(mask, y * srcStride + x)) {
                continue;
            }
            const uint8_t* p = src + y * srcStride + x;
            int corners = p[-srcStride - 1] + p[-srcStride + 1] + p[srcStride - 1] + p[srcStride + 1];
            int edges = p[-srcStride] + p[srcStride] + p[-1] + p[1];
            // Twice the centre minus the blur of GaussianBlur, so the weights again add up to 1.
            // The result can leave the byte range: a 200 among neighbours of 100 gives 286.92 and
            // is stored as 255, a 0 among them gives -86.92 and is stored as 0.
            double v = -0.1019 * corners - 0.1154 * edges + 1.8692 * p[0];
            dst[y * dstStride + x] = ClampToByte(v);
        }
    }
}

// The mask parameter is accepted for the common signature but not used; the square window works on
// every pixel inside the border.
void ImageProcess::DilateImage(const uint8_t* src, int width, int height, int srcStride,
                               uint8_t* dst, int dstStride, int size, const bool*)
{
    Morphology<Morph::Dilate, Window::Both>(src, width, height, srcStride, dst, dstStride, size, nullptr);
}

void ImageProcess::ErodeImage(const uint8_t* src, int width, int height, int srcStride,
                              uint8_t* dst, int dstStride, int size, const bool*)
{
    Morphology<Morph::Erode, Window::Both>(src, width, height, srcStride, dst, dstStride, size, nullptr);
}

// The window covers columns x - 1 to x + size - 2 of one row, yet the unwritten border still
// applies at the top and bottom too: two rows for size 3.
void ImageProcess::DilateImageH(const uint8_t* src, int width, int height, int srcStride,
                                uint8_t* dst, int dstStride, int size, const bool* mask)
{
    Morphology<Morph::Dilate, Window::Row>(src, width, height, srcStride, dst, dstStride, size, mask);
}

void ImageProcess::ErodeImageH(const uint8_t* src, int width, int height, int srcStride,
                               uint8_t* dst, int dstStride, int size, const bool* mask)
{
    Morphology<Morph::Erode, Window::Row>(src, width, height, srcStride, dst, dstStride, size, mask);
}

// The window covers column x alone, over size rows starting size / 2 above y. Masked-out pixels
// and the border on all four sides stay unwritten.
void ImageProcess::DilateImageV(const uint8_t* src, int width, int height, int srcStride,
                                uint8_t* dst, int dstStride, int size, const bool* mask)
{
    Morphology<Morph::Dilate, Window::Column>(src, width, height, srcStride, dst, dstStride, size, mask);
}

void ImageProcess::ErodeImageV(const uint8_t* src, int width, int height, int srcStride,
                               uint8_t* dst, int dstStride, int size, const bool* mask)
{
    Morphology<Morph::Erode, Window::Column>(src, width, height, srcStride, dst, dstStride, size, mask);
}

void ImageProcess::ScaleImage(const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                              uint8_t* dst, int dstWidth, int dstHeight, int dstStride, const bool*)
{
    if (src == nullptr || dst == nullptr || srcWidth <= 0 || srcHeight <= 0) {
        return;
    }
    float ry = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
    float rx = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
    for (int j = 0; j < dstHeight; ++j) {
        // rounding reaches srcHeight when enlarging by two or more
        int sy = std::min(static_cast<int>(static_cast<double>(ry * j) + 0.5), srcHeight - 1);
        for (int i = 0; i < dstWidth; ++i) {
            // Nearest source pixel. Going from 4 to 8 columns rx is 0.5, and the columns read are
            // 0, 1, 1, 2, 2, 3, 3, 3; the last would be 4 without the limit.
            int sx = std::min(static_cast<int>(static_cast<double>(rx * i) + 0.5), srcWidth - 1);
            dst[j * dstStride + i] = src[sy * srcStride + sx];
        }
    }
}

void ImageProcess::EnlargeTwice(const uint8_t* src, int width, int height, int srcStride,
                                uint8_t* dst, int dstStride)
{
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // each output pixel weighs its nearest source pixel 3 and the next one
    // 1 along each axis; rows first, in 4x fixed point
    std::vector<uint16_t> rows(static_cast<size_t>(2 * width) * height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = src + static_cast<std::ptrdiff_t>(y) * srcStride;
        uint16_t* out = &rows[static_cast<size_t>(y) * 2 * width];
        for (int x = 0; x < width; ++x) {
            // At the picture's edges the missing neighbour is replaced by the edge pixel itself,
            // so the outermost output pixel equals it.
            const int left = in[x > 0 ? x - 1 : 0];
            const int right = in[x + 1 < width ? x + 1 : width - 1];
            // The sums are four times the grey value and at most 1020. A row of 0 and 100 becomes
            // 0, 100, 300, 400, which stands for 0, 25, 75, 100.
            out[2 * x] = static_cast<uint16_t>(3 * in[x] + left);
            out[2 * x + 1] = static_cast<uint16_t>(3 * in[x] + right);
        }
    }
    for (int y = 0; y < height; ++y) {
        const uint16_t* mid = &rows[static_cast<size_t>(y) * 2 * width];
        const uint16_t* up = &rows[static_cast<size_t>(y > 0 ? y - 1 : 0) * 2 * width];
        const uint16_t* down = &rows[static_cast<size_t>(y + 1 < height ? y + 1 : height - 1) * 2 * width];
        // Each source row fills two output rows, so dst must hold 2 * height rows of 2 * width
        // pixels.
        uint8_t* top = dst + static_cast<std::ptrdiff_t>(2 * y) * dstStride;
        uint8_t* bottom = top + dstStride;
        for (int x = 0; x < 2 * width; ++x) {
            // Both passes together weigh 16, and the 8 rounds to nearest. Four times 1020 plus 8,
            // divided by 16, still gives 255, so no clamp is needed.
            top[x] = static_cast<uint8_t>((3 * mid[x] + up[x] + 8) / 16);
            bottom[x] = static_cast<uint8_t>((3 * mid[x] + down[x] + 8) / 16);
        }
    }
}

// Runs a size 3 window operation several times and returns the buffer holding the result: src for
// 0 times, otherwise a or b. a and b must be different buffers of the same stride. The operation
// may leave borders unwritten, so both should hold picture content beforehand.
const uint8_t* ApplyTimes(WindowOperation op, int times, const uint8_t* src, int width,
                          int height, int stride, uint8_t* a, uint8_t* b)
{
    const uint8_t* in = src;
    for (int i = 0; i < times; ++i) {
        // Never writes to the buffer being read. If src is a, the first result goes to b; in all
        // other cases it goes to a.
        uint8_t* out = in == a ? b : a;
        op(in, width, height, stride, out, stride, 3, nullptr);
        in = out;
    }
    return in;
}

// Samples a bell curve at 0 .. n - 1 and scales the weights to add up to 1, so that filtering
// keeps the brightness of flat areas. mean may lie between two indices, which is how GaussSample
// shifts the curve by a fraction of a pixel.
void ComputeGaussKernal(float* kernel, int n, float sigma, float mean)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        float q = (static_cast<float>(i) - mean) / sigma;
        kernel[i] = static_cast<float>(std::exp(-0.5 * static_cast<double>(q) * q));
        sum += kernel[i];
    }
    if (sum >= 0.0f) {
        for (int i = 0; i < n; ++i) {
            kernel[i] /= sum;
        }
    }
}

// Resamples a region by scale with a Gaussian, columns first and rows second. dst is packed with
// the output width as its stride, so the caller must size it with the same rounding as used here.
void ImageProcess::GaussSample(const uint8_t* src, int srcStride, uint8_t* dst, int x, int y,
                               int width, int height, float scale)
{
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || !(scale > 0.0f) ||
        !RegionFits(x, y, width, srcStride)) {
        return;
    }
    // Rounded to nearest: 101 pixels at scale 0.8 make 80.8, hence 81.
    int outW = static_cast<int>(std::lround(width * scale));
    int outH = static_cast<int>(std::lround(height * scale));
    if (outW <= 0 || outH <= 0) {
        return;
    }
    // Shrinking widens the curve in source pixels, so that detail too fine for the output is
    // averaged away. Scale 0.8 gives sigma 0.75, h = ceil(2.79) = 3 and 7 taps. At the distance
    // that sets h the unscaled weight has fallen to about 0.001.
    float sigma = scale >= 1.0f ? 0.6f : 0.6f / scale;
    int h = static_cast<int>(std::ceil(sigma * 3.7169221888498387));
    int n = 2 * h + 1;
    std::vector<float> kernel(n);
    std::vector<uint8_t> scratch(static_cast<size_t>(outW) * height);

    // kernels and taps per output column once, then rows outer so both
    // passes read memory in order; each sum adds its terms as before
    std::vector<float> kernels(static_cast<size_t>(outW) * n);
    std::vector<int> taps(static_cast<size_t>(outW) * n);
    for (int i = 0; i < outW; ++i) {
        // xs is the output column's place in the source and xc the pixel nearest to it. Tap h sits
        // on xc, so the mean is moved by xs - xc to centre the curve on xs. At scale 0.8, column 1
        // has xs 1.25, xc 1 and mean 3.25, with taps -2 to 4.
        float xs = static_cast<float>(i) / scale;
        int xc = static_cast<int>(std::floor(xs + 0.5f));
        ComputeGaussKernal(&kernels[static_cast<size_t>(i) * n], n, sigma,
                           static_cast<float>(h) + xs - static_cast<float>(xc));
        for (int k = 0; k < n; ++k) {
            // Taps outside the region are mirrored back into it, so pixels beside the region are
            // not used even where the picture continues.
            taps[static_cast<size_t>(i) * n + k] = FoldIndex(xc - h + k, width);
        }
    }
    for (int r = 0; r < height; ++r) {
        const uint8_t* row = src + (y + r) * srcStride + x;
        uint8_t* out = &scratch[static_cast<size_t>(r) * outW];
        for (int i = 0; i < outW; ++i) {
            const float* kern = &kernels[static_cast<size_t>(i) * n];
            const int* tap = &taps[static_cast<size_t>(i) * n];
            float sum = 0.0f;
            for (int k = 0; k < n; ++k) {
                sum += kern[k] * row[tap[k]];
            }
            // Stored as bytes, so the second pass works on rounded values; a change to this
            // rounding also alters the final result.
            out[i] = ClampToByte(sum + 0.5f);
        }
    }
    std::vector<float> column(outW);
    for (int j = 0; j < outH; ++j) {
        float ys = static_cast<float>(j) / scale;
        int yc = static_cast<int>(std::floor(ys + 0.5f));
        ComputeGaussKernal(kernel.data(), n, sigma, static_cast<float>(h) + ys - static_cast<float>(yc));
        // Each output row starts from zero, otherwise the sums of the previous row would carry
        // over.
        std::fill(column.begin(), column.end(), 0.0f);
        for (int k = 0; k < n; ++k) {
            // Adds a whole weighted row at a time. Row indices are mirrored at the region's height
            // in the same way as the columns.
            const uint8_t* in = &scratch[static_cast<size_t>(FoldIndex(yc - h + k, height)) * outW];
            const float weight = kernel[k];
            for (int i = 0; i < outW; ++i) {
                column[i] += weight * in[i];
            }
        }
        for (int i = 0; i < outW; ++i) {
            dst[j * outW + i] = ClampToByte(column[i] + 0.5f);
        }
    }
}

// Cubic convolution weight of a sample at distance t, 0 from distance 2 on. It is 1 at 0 and 0 at
// 1, so whole positions return the pixel itself. Halfway between pixels the weights are -0.125,
// 0.625, 0.625, -0.125, which add up to 1.
float InterCond(float t)
{
    float a = std::fabs(t);
    if (a < 1.0f) {
        return 1.0f - 2.0f * t * t + a * a * a;
    }
    if (a < 2.0f) {
        return 4.0f - 8.0f * a + 5.0f * t * t - a * a * a;
    }
    return 0.0f;
}

// Multiplies the m x n matrix a by the n x p matrix b, all stored row by row. out must not overlap
// either input, since entries are written while the inputs are still being read. A zero dimension
// leaves out untouched.
void MultMatrix(float* out, const float* a, int m, int n, const float* b, int p)
{
    if (out == nullptr || a == nullptr || b == nullptr || m * n * p == 0) {
        return;
    }
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < p; ++j) {
            float s = 0.0f;
            for (int k = 0; k < n; ++k) {
                s += a[i * n + k] * b[k * p + j];
            }
            out[i * p + j] = s;
        }
    }
}

uint8_t ImageProcess::CubeInterpolate(const uint8_t* src, int width, int height, int stride,
                                      float x, float y)
{
    if (src == nullptr || !std::isfinite(x) || !std::isfinite(y)) {
        return 0;
    }
    float fxf = std::floor(x), fyf = std::floor(y);
    // The 4 x 4 block reaches one pixel before and two after the base pixel. For width 10 the base
    // column may be 1 to 7, which reads columns 0 to 9; elsewhere the result is 0. Comparing as
    // floats first keeps huge coordinates away from the int conversion.
    if (!(fxf >= 1.0f && fxf < static_cast<float>(width - 2) && fyf >= 1.0f &&
          fyf < static_cast<float>(height - 2))) {
        return 0;
    }
    int ix = static_cast<int>(fxf), iy = static_cast<int>(fyf);
    float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    // Distances from the sample to the rows iy - 1 to iy + 2; the columns follow the same pattern.
    float rowW[4] = {InterCond(fy + 1.0f), InterCond(fy), InterCond(1.0f - fy), InterCond(2.0f - fy)};
    float colW[4] = {InterCond(fx + 1.0f), InterCond(fx), InterCond(1.0f - fx), InterCond(2.0f - fx)};
    float block[16];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            block[r * 4 + c] = src[(iy - 1 + r) * stride + ix - 1 + c];
        }
    }
    float tmp[4];
    float v = 0.0f;
    // Rows are combined first, leaving one value per column in tmp, and the column weights then
    // reduce these to a single value.
    MultMatrix(tmp, rowW, 1, 4, block, 4);
    MultMatrix(&v, tmp, 1, 4, colW, 1);
    // The negative outer weights can push the result beyond the brightest or darkest pixel of the
    // block, so it has to be limited before the conversion.
    if (v > 255.0f) {
        return 255;
    }
    if (v < 0.0f) {
        return 0;
    }
    return static_cast<uint8_t>(static_cast<int>(v + 0.5f));
}

// Does no range check: the caller must keep the base pixel and its right, lower and diagonal
// neighbours inside the picture. They are read even when the fraction is 0.
uint8_t ImageProcess::LinearInterpolate(const uint8_t* src, int, int, int stride, float x, float y)
{
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    const uint8_t* top = src + iy * stride + ix;
    const uint8_t* bottom = top + stride;
    // Each stage cuts off the fraction. Pixels 10 and 20 at fx 0.25 give 12.5, which enters the
    // vertical blend as 12.
    int b = static_cast<int>(fx * bottom[1] + (1.0f - fx) * bottom[0]);
    int t = static_cast<int>(fx * top[1] + (1.0f - fx) * top[0]);
    return static_cast<uint8_t>(static_cast<int>(fy * b + (1.0f - fy) * t));
}

void ImageProcess::GenerateDetectImage(const uint8_t* src, int srcStride, uint8_t* dst,
                                       int dstStride, int x, int y, int width, int height,
                                       const int* ops, int opCount, const bool* mask)
{
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 ||
        !RegionFits(x, y, width, srcStride) || dstStride < width) {
        return;
    }
    // From here on everything works on the crop with dstStride. A mask must therefore follow the
    // crop's origin and dstStride, not the source picture's layout.
    CopyImage(src + y * srcStride + x, width, height, srcStride, dst, dstStride);
    // Without operations the plain crop is the result.
    if (ops == nullptr || opCount <= 0) {
        return;
    }
    // The scratch picture starts as the crop, so borders that the window
    // operations leave unwritten hold picture content, not garbage.
    std::vector<uint8_t> scratchStore(static_cast<size_t>(dstStride) * height);
    uint8_t* scratch = scratchStore.data();
    CopyImage(dst, width, height, dstStride, scratch, dstStride);

    for (int i = 0; i < opCount; ++i) {
        // Even steps read dst and write scratch, odd steps the reverse. Pixels that a step leaves
        // unwritten keep what that buffer held before, which is the result of two steps earlier or
        // the crop.
        const uint8_t* in = (i % 2 == 0) ? dst : scratch;
        uint8_t* out = (i % 2 == 0) ? scratch : dst;
        switch (ops[i]) {
        case 1: DilateImage(in, width, height, dstStride, out, dstStride, 3); break;
        case 2: ErodeImage(in, width, height, dstStride, out, dstStride, 3); break;
        // Threshold 0 lets BinaryImage choose the threshold from the masked histogram of the
        // current picture.
        case 3: BinaryImage(in, width, height, dstStride, out, dstStride, 0, mask); break;
        case 4: RevertImage(in, width, height, dstStride, out, dstStride); break;
        case 5: HistoNormolize(in, width, height, dstStride, out, dstStride, mask); break;
        case 6: GaussianBlur(in, width, height, dstStride, out, dstStride); break;
        case 7: LinearEnhance(in, width, height, dstStride, out, dstStride); break;
        case 8: GaussianSharpen(in, width, height, dstStride, out, dstStride, mask); break;
        case 9: ErodeImageH(in, width, height, dstStride, out, dstStride, 3, mask); break;
        case 10: ErodeImageV(in, width, height, dstStride, out, dstStride, 3, mask); break;
        case 11: DilateImageH(in, width, height, dstStride, out, dstStride, 3, mask); break;
        case 12: DilateImageV(in, width, height, dstStride, out, dstStride, 3, mask); break;
        case 13: FlipImageH(in, width, height, dstStride, out, dstStride); break;
        // An unknown code still has to copy, because the next step reads from the other buffer and
        // would otherwise continue with an older picture.
        default: CopyImage(in, width, height, dstStride, out, dstStride); break;
        }
    }
    // An odd number of steps ends in scratch: three steps go to scratch, dst and scratch again.
    // The copy brings the result to where the caller expects it.
    if (opCount % 2 == 1) {
        CopyImage(scratch, width, height, dstStride, dst, dstStride);
    }
}
