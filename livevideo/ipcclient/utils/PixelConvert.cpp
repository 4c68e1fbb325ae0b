// 4:2:0 layout conversions and the table-driven I420 to BGR conversion.
#include <string.h>

#include "tuvilo_ipc_utils.h"

namespace {

// 16.16 fixed point, BT.601 limited range.
int32_t g_yTable[256], g_vrTable[256], g_ugTable[256], g_vgTable[256], g_ubTable[256];
// Index value + 384: 384 zeros, 0..255, 384 x 255.
unsigned char g_clamp[1024];
// Set as the last step of InitConvtTblNew, so a caller that finds it true finds every table
// filled.
bool g_tablesReady = false;

bool bad(const void* a, const void* b, int w, int h) { return a == nullptr || b == nullptr || w <= 0 || h <= 0; }

// Luma copied; the interleaved chroma pairs split into two planes of
// chroma bytes each: byte `first` of a pair to the first plane.
void split_chroma(const unsigned char* src, unsigned char* dst, int luma, int chroma, int first) {
    // src and dst must not overlap: memcpy needs it, and the chroma loop would read bytes it had
    // already replaced.
    memcpy(dst, src, static_cast<size_t>(luma));
    const unsigned char* pairs = src + luma;
    unsigned char* a = dst + luma;
    unsigned char* b = a + chroma;
    for (int i = 0; i < chroma; ++i) {
        // With first = 1 the pairs V0 U0 V1 U1 become U0 U1 in the first plane and V0 V1 in the
        // second; with first = 0 the even bytes go first. first has to be 0 or 1, as 1 - first
        // picks the other byte of the pair.
        a[i] = pairs[2 * i + first];
        b[i] = pairs[2 * i + 1 - first];
    }
}

}  // namespace

extern "C" int nv21_to_yuv420p(const unsigned char* src, unsigned char* dst, int w, int h) {
    if (bad(src, dst, w, h)) return -1;
    split_chroma(src, dst, w * h, w * h / 4, 1);
    return 0;
}

extern "C" int nv21_to_yuv420p_1(const unsigned char* src, unsigned char* dst, int w, int h) {
    if (bad(src, dst, w, h)) return -1;
    // Chroma sides are rounded up, unlike the w * h / 4 of the sibling conversions. For 5x3 that
    // is 3 * 2 = 6 bytes a plane, so both buffers need 15 + 12 = 27 bytes.
    split_chroma(src, dst, w * h, ((w + 1) / 2) * ((h + 1) / 2), 1);
    return 0;
}

// Odd bytes to the first chroma plane, even bytes to the second.
extern "C" int nv21_to_yuv420p_2(const unsigned char* src, unsigned char* dst, int w, int h) {
    if (bad(src, dst, w, h)) return -1;
    split_chroma(src, dst, w * h, w * h / 4, 1);
    return 0;
}

extern "C" int yuv420sp_2_yuv420p(const unsigned char* src, unsigned char* dst, int, int w, int h) {
    if (bad(src, dst, w, h)) return -1;
    split_chroma(src, dst, w * h, w * h / 4, 0);
    return 0;
}

extern "C" int yuv420p_2_yuv420sp(const unsigned char* src, unsigned char* dst, int, int w, int h) {
    if (bad(src, dst, w, h)) return -1;
    // The second chroma plane starts one quarter after the first, so both planes are taken as
    // packed, without row padding.
    const int luma = w * h, quarter = luma / 4;
    memcpy(dst, src, static_cast<size_t>(luma));
    unsigned char* uv = dst + luma;
    for (int i = 0; i < quarter; ++i) {
        uv[2 * i] = src[luma + i];
        uv[2 * i + 1] = src[luma + quarter + i];
    }
    return 0;
}

extern "C" int dr_cutYuv420sp(const unsigned char* src, int stride, int sliceHeight, unsigned char* dst, int w, int h) {
    if (bad(src, dst, w, h) || stride < w || sliceHeight < h) return -1;
    for (int r = 0; r < h; ++r) memcpy(dst + r * w, src + r * stride, static_cast<size_t>(w));
    // The chroma starts after sliceHeight rows, not after h. With stride 1920, slice height 1088
    // and a 1920x1080 picture it is read at 2088960 and written at 2073600.
    const unsigned char* chroma = src + stride * sliceHeight;
    unsigned char* out = dst + w * h;
    // Half as many chroma rows as luma rows, each still w bytes wide because it holds w / 2 pairs.
    // The order within a pair is kept.
    for (int r = 0; r < h / 2; ++r) memcpy(out + r * w, chroma + r * stride, static_cast<size_t>(w));
    return 0;
}

extern "C" void InitConvtTblNew(void) {
    for (int i = 0; i < 256; ++i) {
        // Each table holds factor * (i - offset) multiplied out: 76309 * 16 = 1220944 for luma,
        // 25675 * 128 = 3286400 for chroma. Luma 16 and chroma 128 therefore contribute 0.
        g_ugTable[i] = 25675 * i - 3286400;
        g_yTable[i] = 76309 * i - 1220944;
        g_vrTable[i] = 104597 * i - 13388416;
        g_ubTable[i] = 132201 * i - 16921728;
        g_vgTable[i] = 53279 * i - 6819712;
    }
    for (int i = 0; i < 1024; ++i) g_clamp[i] = static_cast<unsigned char>(i < 384 ? 0 : i < 640 ? i - 384 : 255);
    g_tablesReady = true;
}

extern "C" void I420_2_RGB24(unsigned char* rgb, const unsigned char* y, int yStride, const unsigned char* u,
                             int uStride, const unsigned char* v, int vStride, int w, int h, int outWidth) {
    if (rgb == nullptr || y == nullptr || u == nullptr || v == nullptr || w <= 0 || h <= 0 || outWidth < w) return;
    if (!g_tablesReady) InitConvtTblNew();
    // Moved to the entry for value 0, so negative sums can index it. Blue has the widest range,
    // -277 to 534, which is 107 to 918 in the 1024 entries.
    const unsigned char* clamp = g_clamp + 384;
    for (int row = 0; row < h; ++row) {
        // Rows are written bottom up: the first source row lands in the last output row. outWidth
        // counts pixels, and columns beyond w are left untouched.
        unsigned char* out = rgb + static_cast<size_t>(h - 1 - row) * outWidth * 3;
        const unsigned char* yl = y + row * yStride;
        // One chroma sample serves a 2x2 block of pixels, hence the halved row here and the halved
        // column below.
        const unsigned char* ul = u + (row / 2) * uStride;
        const unsigned char* vl = v + (row / 2) * vStride;
        for (int col = 0; col < w; ++col) {
            const int32_t yy = g_yTable[yl[col]];
            const int uu = ul[col / 2], vv = vl[col / 2];
            out[3 * col + 0] = clamp[(yy + g_ubTable[uu]) >> 16];
            out[3 * col + 1] = clamp[(yy - g_ugTable[uu] - g_vgTable[vv]) >> 16];
            out[3 * col + 2] = clamp[(yy + g_vrTable[vv]) >> 16];
        }
    }
}

extern "C" int hex2int(int n) { return n; }
