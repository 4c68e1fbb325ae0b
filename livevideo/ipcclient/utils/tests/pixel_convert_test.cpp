// Layout conversions against OpenCV's reading of the same frames.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "tuvilo_ipc_utils.h"

namespace {

// A frame is 64 * 48 = 3072 luma bytes and 1536 chroma bytes, 4608 together.
constexpr int kW = 64, kH = 48, kFrame = kW * kH * 3 / 2;

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<unsigned char> random_frame(int bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> f(static_cast<size_t>(bytes));
    for (auto& b : f) b = static_cast<unsigned char>(rng());
    return f;
}

// OpenCV takes a 4:2:0 frame as one single-channel image of 3/2 the height, here 72 rows of 64
// bytes. src only wraps the vector's memory, while cvtColor allocates bgr, so the result stays
// valid after the return.
cv::Mat bgr_of(std::vector<unsigned char>& yuv, int code) {
    cv::Mat src(kH * 3 / 2, kW, CV_8UC1, yuv.data()), bgr;
    cv::cvtColor(src, bgr, code);
    return bgr;
}

TEST(PixelConvert, semi_planar_to_planar_shows_the_same_picture_to_opencv) {
    auto nv21 = random_frame(kFrame, 1);
    std::vector<unsigned char> i420(kFrame), i420_2(kFrame), i420_1(kFrame);
    ASSERT_EQ(0, nv21_to_yuv420p(nv21.data(), i420.data(), kW, kH));
    // The infinity norm is the largest difference of a channel value, so 0 means the two pictures
    // are identical.
    EXPECT_EQ(0, cv::norm(bgr_of(nv21, cv::COLOR_YUV2BGR_NV21), bgr_of(i420, cv::COLOR_YUV2BGR_I420), cv::NORM_INF));
    ASSERT_EQ(0, nv21_to_yuv420p_2(nv21.data(), i420_2.data(), kW, kH));
    EXPECT_EQ(i420, i420_2);
    ASSERT_EQ(0, nv21_to_yuv420p_1(nv21.data(), i420_1.data(), kW, kH));
    EXPECT_EQ(i420, i420_1);  // even sizes: the same planes

    auto nv12 = random_frame(kFrame, 2);
    // Has U before V in its chroma pairs, unlike the NV21 input above. The i420 result is then
    // converted back and must give the input byte for byte.
    ASSERT_EQ(0, yuv420sp_2_yuv420p(nv12.data(), i420.data(), 0, kW, kH));
    EXPECT_EQ(0, cv::norm(bgr_of(nv12, cv::COLOR_YUV2BGR_NV12), bgr_of(i420, cv::COLOR_YUV2BGR_I420), cv::NORM_INF));
    std::vector<unsigned char> back(kFrame);
    ASSERT_EQ(0, yuv420p_2_yuv420sp(i420.data(), back.data(), 0, kW, kH));
    EXPECT_EQ(nv12, back);
}

TEST(PixelConvert, odd_sizes_keep_the_rounded_up_chroma_planes_apart) {
    // Half of 5 x 3 rounds up to 3 x 2, so the frame has 15 luma bytes and two chroma planes of 6,
    // 27 in total.
    const int w = 5, h = 3, luma = w * h, chroma = 3 * 2;
    std::vector<unsigned char> nv21(static_cast<size_t>(luma + 2 * chroma));
    for (size_t i = 0; i < nv21.size(); ++i) nv21[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> out(nv21.size(), 0xee);
    ASSERT_EQ(0, nv21_to_yuv420p_1(nv21.data(), out.data(), w, h));
    for (int i = 0; i < chroma; ++i) {
        // NV21 stores V before U, and the planar output has its U plane first: for i = 0, out[15]
        // comes from nv21[16] and out[21] from nv21[15].
        EXPECT_EQ(nv21[luma + 2 * i + 1], out[luma + i]);
        EXPECT_EQ(nv21[luma + 2 * i], out[luma + chroma + i]);
    }
}

TEST(PixelConvert, cut_packs_the_rows_of_a_padded_decoder_frame) {
    // The source has 8 * 6 = 48 luma bytes, so chroma starts at byte 48, past the two padding
    // rows. Picture values reach at most 115, so a padding byte of 0xff in the result cannot pass
    // for one of them.
    const int w = 6, h = 4, stride = 8, slice = 6;
    std::vector<unsigned char> padded(static_cast<size_t>(stride * slice * 3 / 2), 0xff), want;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) padded[r * stride + c] = static_cast<unsigned char>(r * 10 + c);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w; ++c) padded[stride * slice + r * stride + c] = static_cast<unsigned char>(100 + r * 10 + c);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) want.push_back(static_cast<unsigned char>(r * 10 + c));
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w; ++c) want.push_back(static_cast<unsigned char>(100 + r * 10 + c));
    std::vector<unsigned char> out(want.size());
    ASSERT_EQ(0, dr_cutYuv420sp(padded.data(), stride, slice, out.data(), w, h));
    EXPECT_EQ(want, out);
    EXPECT_EQ(-1, dr_cutYuv420sp(padded.data(), 4, slice, out.data(), w, h));  // stride below the width
}

TEST(PixelConvert, i420_to_bgr_matches_opencv_bottom_up) {
    auto i420 = random_frame(kFrame, 3);
    // Luma in its legal range: OpenCV clamps what lies below 16 first.
    for (int i = 0; i < kW * kH; ++i) i420[i] = static_cast<unsigned char>(16 + i420[i] % 220);
    // Output rows are 4 pixels longer than the picture, which makes a mix-up of width and row
    // length visible.
    const int outWidth = kW + 4;
    std::vector<unsigned char> rgb(static_cast<size_t>(outWidth * kH * 3), 0);
    InitConvtTblNew();
    // The U plane starts at 3072 and the V plane at 3072 * 5 / 4 = 3840.
    I420_2_RGB24(rgb.data(), i420.data(), kW, i420.data() + kW * kH, kW / 2, i420.data() + kW * kH * 5 / 4, kW / 2, kW,
                 kH, outWidth);
    cv::Mat want = bgr_of(i420, cv::COLOR_YUV2BGR_I420);
    // Picture row 0 is looked up in output row 47, since the output runs from the bottom up. A
    // difference of up to 2 is accepted, which leaves room for rounding.
    int worst = 0;
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c)
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(rgb[((kH - 1 - r) * outWidth + c) * 3 + k] - want.at<cv::Vec3b>(r, c)[k]));
    EXPECT_LE(worst, 2);
}

// Covers a null source, a null destination and both at once, spread over the functions.
TEST(PixelConvert, empty_pointers_are_refused) {
    std::vector<unsigned char> f(kFrame);
    EXPECT_EQ(-1, nv21_to_yuv420p(nullptr, f.data(), kW, kH));
    EXPECT_EQ(-1, nv21_to_yuv420p_1(f.data(), nullptr, kW, kH));
    EXPECT_EQ(-1, nv21_to_yuv420p_2(nullptr, nullptr, kW, kH));
    EXPECT_EQ(-1, yuv420sp_2_yuv420p(nullptr, f.data(), 0, kW, kH));
    EXPECT_EQ(-1, yuv420p_2_yuv420sp(f.data(), nullptr, 0, kW, kH));
    EXPECT_EQ(-1, dr_cutYuv420sp(nullptr, kW, kH, f.data(), kW, kH));
}

}  // namespace
