#pragma once

#include <cstddef>
#include <cstdint>

// Masked 8-bit grey picture operations. Sources are (pointer, width, height,
// stride), destinations (pointer, stride); a mask is laid out like the source
// and null means every pixel. Masked operations leave unmasked destination
// pixels untouched.
class ImageProcess {
public:
    static void CopyImage(const uint8_t* src, int width, int height, int srcStride,
                          uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void RevertImage(const uint8_t* src, int width, int height, int srcStride,
                            uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void FlipImageH(const uint8_t* src, int width, int height, int srcStride,
                           uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void FlipImageV(const uint8_t* src, int width, int height, int srcStride,
                           uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void BinaryImage(const uint8_t* src, int width, int height, int srcStride,
                            uint8_t* dst, int dstStride, uint8_t threshold,
                            const bool* mask = nullptr);
    static void HistoNormolize(const uint8_t* src, int width, int height, int srcStride,
                               uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void LinearEnhance(const uint8_t* src, int width, int height, int srcStride,
                              uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void GaussianBlur(const uint8_t* src, int width, int height, int srcStride,
                             uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void GaussianSharpen(const uint8_t* src, int width, int height, int srcStride,
                                uint8_t* dst, int dstStride, const bool* mask = nullptr);
    static void DilateImage(const uint8_t* src, int width, int height, int srcStride,
                            uint8_t* dst, int dstStride, int size, const bool* mask = nullptr);
    static void ErodeImage(const uint8_t* src, int width, int height, int srcStride,
                           uint8_t* dst, int dstStride, int size, const bool* mask = nullptr);
    static void DilateImageH(const uint8_t* src, int width, int height, int srcStride,
                             uint8_t* dst, int dstStride, int size, const bool* mask = nullptr);
    static void ErodeImageH(const uint8_t* src, int width, int height, int srcStride,
                            uint8_t* dst, int dstStride, int size, const bool* mask = nullptr);
    static void DilateImageV(const uint8_t* src, int width, int height, int srcStride,
                             uint8_t* dst, int dstStride, int size, const bool* mask = nullptr);
    static void ErodeImageV(const uint8_t* src, int width, int height, int srcStride,
                            uint8_t* dst, int dstStride, int size, const bool* mask = nullptr);

    static uint8_t OtsuTreshold(const uint8_t* src, int width, int height, int stride,
                                const bool* mask = nullptr);
    static void ScaleImage(const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                           uint8_t* dst, int dstWidth, int dstHeight, int dstStride,
                           const bool* mask = nullptr);
    // Bilinear enlargement to 2 width x 2 height, pixel centres kept in
    // place: dst pixel i sits at source coordinate (i + 0.5) / 2 - 0.5.
    static void EnlargeTwice(const uint8_t* src, int width, int height, int srcStride,
                             uint8_t* dst, int dstStride);
    static void GaussSample(const uint8_t* src, int srcStride, uint8_t* dst, int x, int y,
                            int width, int height, float scale);
    static uint8_t CubeInterpolate(const uint8_t* src, int width, int height, int stride,
                                   float x, float y);
    static uint8_t LinearInterpolate(const uint8_t* src, int width, int height, int stride,
                                     float x, float y);
    static void GenerateDetectImage(const uint8_t* src, int srcStride, uint8_t* dst,
                                    int dstStride, int x, int y, int width, int height,
                                    const int* ops, int opCount, const bool* mask = nullptr);
};

// Pixel (x, y) with both coordinates limited to the picture, for reads near
// its border.
inline int ClampedPixel(const uint8_t* image, int stride, int width, int height, int x, int y)
{
    x = x < 0 ? 0 : (x >= width ? width - 1 : x);
    y = y < 0 ? 0 : (y >= height ? height - 1 : y);
    return image[static_cast<std::ptrdiff_t>(y) * stride + x];
}

// The size-taking window operations (DilateImage, ErodeImage and their
// one-dimensional forms).
using WindowOperation = void (*)(const uint8_t* src, int width, int height, int srcStride,
                                 uint8_t* dst, int dstStride, int size, const bool* mask);
// Runs op with size 3 `times` times, each run from the previous result into
// whichever of the work pictures a and b it is not (src is never written);
// returns the picture holding the result, src itself for times 0.
const uint8_t* ApplyTimes(WindowOperation op, int times, const uint8_t* src, int width,
                          int height, int stride, uint8_t* a, uint8_t* b);

// A region of width columns from (x, y) lies within rows of stride bytes.
inline bool RegionFits(int x, int y, int width, int stride)
{
    return x >= 0 && y >= 0 && width >= 0 && static_cast<int64_t>(x) + width <= stride;
}

void ComputeGaussKernal(float* kernel, int n, float sigma, float mean);
float InterCond(float t);
void MultMatrix(float* out, const float* a, int m, int n, const float* b, int p);
