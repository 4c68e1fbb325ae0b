// Picture operations: thresholds, filters, morphology, sampling, scaling and
// the operation chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ImageProcess.h"

namespace {

std::vector<uint8_t> Filled(int w, int h, uint8_t v) { return std::vector<uint8_t>(static_cast<size_t>(w) * h, v); }

// Left half a, right half b.
std::vector<uint8_t> Halves(int w, int h, uint8_t a, uint8_t b)
{
    // Pixels are stored row by row without padding, so the stride equals the width in each picture
    // built here.
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Integer division puts the middle column of an odd width in the right half. The tests
            // use even widths, so both levels cover the same number of pixels.
            img[y * w + x] = x < w / 2 ? a : b;
        }
    }
    return img;
}

} // namespace

TEST(ImageProcess, otsu_threshold_splits_two_levels_at_the_lower_one)
{
    auto img = Halves(8, 4, 40, 200);
    // Each threshold from 40 to 199 separates the two levels equally well. The expected 40 fixes
    // how the tie is broken: the lowest one wins, and pixels equal to the threshold belong to the
    // dark class.
    EXPECT_EQ(ImageProcess::OtsuTreshold(img.data(), 8, 4, 8), 40);
    auto dst = Filled(8, 4, 7);
    // The final 0 is not taken as a literal level, since 40 would then come out as 255. It asks
    // for a computed threshold, here 40.
    ImageProcess::BinaryImage(img.data(), 8, 4, 8, dst.data(), 8, 0);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[7], 255);
}

TEST(ImageProcess, masked_operations_leave_unmasked_pixels_alone)
{
    auto img = Halves(8, 4, 40, 200);
    // The trailing parentheses value-initialise the array to false; without them the mask would
    // hold indeterminate values.
    std::unique_ptr<bool[]> mask(new bool[32]());
    for (int y = 0; y < 4; ++y) {
        mask[y * 8 + 7] = true; // only the last column
    }
    auto dst = Filled(8, 4, 7);
    // Column 6 also holds 200 and would become 255 without the mask. The fill value 7 differs from
    // both possible outputs, so an unwanted write shows up either way.
    ImageProcess::BinaryImage(img.data(), 8, 4, 8, dst.data(), 8, 100, mask.get());
    EXPECT_EQ(dst[7], 255);
    EXPECT_EQ(dst[6], 7);
    EXPECT_EQ(dst[0], 7);

    // an empty mask writes nothing and does not fault
    std::unique_ptr<bool[]> none(new bool[32]());
    dst = Filled(8, 4, 7);
    // Threshold 0 asks for a computed level while no pixel is selected, so the histogram total is
    // zero here and in the equalisation below.
    ImageProcess::BinaryImage(img.data(), 8, 4, 8, dst.data(), 8, 0, none.get());
    ImageProcess::HistoNormolize(img.data(), 8, 4, 8, dst.data(), 8, none.get());
    EXPECT_EQ(dst, Filled(8, 4, 7));
}

TEST(ImageProcess, histogram_equalisation_works_in_place)
{
    auto img = Halves(8, 2, 40, 200);
    // Source and destination are the same buffer, so the histogram must be complete before the
    // first pixel is overwritten.
    ImageProcess::HistoNormolize(img.data(), 8, 2, 8, img.data(), 8);
    EXPECT_EQ(img[0], 128); // c = 0.5 -> trunc(0.5 * 255 + 0.5)
    // The upper level has the cumulative share 1.0, and trunc(255 + 0.5) stays at 255 instead of
    // overflowing a byte.
    EXPECT_EQ(img[7], 255);
}

TEST(ImageProcess, contrast_stretch_centres_on_mid_level)
{
    auto img = Halves(10, 2, 100, 150);
    auto dst = Filled(10, 2, 0);
    ImageProcess::LinearEnhance(img.data(), 10, 2, 10, dst.data(), 10);
    EXPECT_EQ(dst[0], 0);
    // The bright level ends at 252, not at 255: the exact value is pinned, so a change in the
    // rounding or scale of the stretch shows here.
    EXPECT_EQ(dst[9], 252);

    // 96 % of one level: low == high; the stretch divides by zero and the
    // clamps give 0 at that level (0 * inf) and 255 above it
    auto peak = Filled(25, 2, 90);
    peak[49] = 200;
    peak[48] = 200;
    // The fill of 7 proves that both levels were really written. As 0 * inf is NaN and ordered
    // comparisons with NaN are false, the 0 expected below depends on how the clamps are written.
    std::vector<uint8_t> out(50, 7);
    ImageProcess::LinearEnhance(peak.data(), 25, 2, 25, out.data(), 25);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[49], 255);
}

TEST(ImageProcess, window_filters_keep_their_borders)
{
    struct Case {
        const char* name;
        // Number of untouched pixels on each side. The morphology cases keep 2 although a 3-wide
        // window reaches only 1 from its centre, and the H and V variants keep that margin on both
        // axes.
        int border;
        // Lambdas without captures convert to this plain pointer, which lets functions with
        // different parameter lists share one table.
        void (*run)(const uint8_t*, uint8_t*);
    };
    const Case cases[] = {
        {"blur", 1, [](const uint8_t* s, uint8_t* d) { ImageProcess::GaussianBlur(s, 8, 8, 8, d, 8); }},
        {"sharpen", 1, [](const uint8_t* s, uint8_t* d) { ImageProcess::GaussianSharpen(s, 8, 8, 8, d, 8); }},
        {"dilate", 2, [](const uint8_t* s, uint8_t* d) { ImageProcess::DilateImage(s, 8, 8, 8, d, 8, 3); }},
        {"erode", 2, [](const uint8_t* s, uint8_t* d) { ImageProcess::ErodeImage(s, 8, 8, 8, d, 8, 3); }},
        {"erodeH", 2, [](const uint8_t* s, uint8_t* d) { ImageProcess::ErodeImageH(s, 8, 8, 8, d, 8, 3); }},
        {"dilateV", 2, [](const uint8_t* s, uint8_t* d) { ImageProcess::DilateImageV(s, 8, 8, 8, d, 8, 3); }},
    };
    // On a flat picture a window minimum, maximum or weighted mean gives back the same level, so
    // the test isolates which pixels are written.
    auto src = Filled(8, 8, 100);
    for (const Case& c : cases) {
        auto dst = Filled(8, 8, 1);
        c.run(src.data(), dst.data());
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // For border 1 this selects columns and rows 1 to 6, for border 2 only 2 to 5. The
                // rest must still hold the initial 1.
                bool inner = x >= c.border && x < 8 - c.border && y >= c.border && y < 8 - c.border;
                // the sharpen weights sum to 0.99999.. in double and truncate
                int expected = inner ? (c.name[0] == 's' ? 99 : 100) : 1;
                ASSERT_EQ(dst[y * 8 + x], expected) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(ImageProcess, morphology_takes_window_extremes)
{
    auto src = Filled(9, 9, 50);
    src[4 * 9 + 4] = 200;
    auto dilated = Filled(9, 9, 0);
    auto eroded = Filled(9, 9, 0);
    ImageProcess::DilateImage(src.data(), 9, 9, 9, dilated.data(), 9, 3);
    ImageProcess::ErodeImage(src.data(), 9, 9, 9, eroded.data(), 9, 3);
    // (3, 3) and (5, 5) touch the bright pixel only diagonally, which shows that the window is a
    // square and not a cross. (4, 2) lies two rows away, outside a window of 3.
    EXPECT_EQ(dilated[3 * 9 + 3], 200);
    EXPECT_EQ(dilated[5 * 9 + 5], 200);
    EXPECT_EQ(dilated[2 * 9 + 4], 50);
    // One bright pixel never survives a minimum, even at its own position.
    EXPECT_EQ(eroded[4 * 9 + 4], 50);
}

TEST(ImageProcess, window_sizes_below_one_and_regions_past_the_stride_write_nothing)
{
    using Op = void (*)(const uint8_t*, int, int, int, uint8_t*, int, int, const bool*);
    // Default arguments are lost through a function pointer, so calls through this table must pass
    // the mask explicitly, as nullptr.
    const Op ops[] = {&ImageProcess::DilateImage, &ImageProcess::ErodeImage, &ImageProcess::DilateImageH,
                      &ImageProcess::ErodeImageH, &ImageProcess::DilateImageV, &ImageProcess::ErodeImageV};
    // the 8 x 8 picture sits inside guard rows and columns
    const int stride = 12;
    auto src = Filled(stride, 12, 100);
    for (Op op : ops) {
        for (int size : {-3, 0}) {
            auto dst = Filled(stride, 12, 7);
            // The offset 2 * 12 + 2 leaves two guard rows and columns on each side of the 8 x 8
            // picture. Comparing the whole buffer therefore also catches writes outside the
            // picture.
            op(src.data() + 2 * stride + 2, 8, 8, stride, dst.data() + 2 * stride + 2, stride, size, nullptr);
            ASSERT_EQ(dst, Filled(stride, 12, 7)) << "size " << size;
        }
    }
    // a 7-wide window near the right border stays in its row: the guard
    // columns past the picture's 10 columns are 0 and must not be taken
    auto guarded = Filled(stride, 12, 0);
    for (int y = 0; y < 12; ++y) {
        std::fill(guarded.begin() + y * stride, guarded.begin() + y * stride + 10, 200);
    }
    auto eroded = Filled(stride, 12, 7);
    // Around column 5 the window covers columns 2 to 8, all 200. A single 0 picked up from column
    // 10 or 11 would become the minimum.
    ImageProcess::ErodeImage(guarded.data(), 10, 12, stride, eroded.data(), stride, 7);
    EXPECT_EQ(eroded[4 * stride + 5], 200);

    // a region reaching past the row length is refused whole
    auto dst = Filled(8, 4, 7);
    const int codes[] = {4};
    // Starting at column 6 with width 8, the region would end at column 14 of a 12-wide row. The
    // untouched 7s show that it is not clipped to the part that fits.
    ImageProcess::GenerateDetectImage(src.data(), stride, dst.data(), 8, 6, 0, 8, 4, codes, 1);
    EXPECT_EQ(dst, Filled(8, 4, 7));
    ImageProcess::GaussSample(src.data(), stride, dst.data(), 6, 0, 8, 4, 1.0f);
    EXPECT_EQ(dst, Filled(8, 4, 7));
}

TEST(ImageProcess, bicubic_sample_hits_pixels_and_refuses_the_border)
{
    std::vector<uint8_t> img(64);
    for (int i = 0; i < 64; ++i) {
        // The largest value is 63 * 3 = 189, so the ramp never wraps and neighbouring pixels
        // always differ.
        img[i] = static_cast<uint8_t>(i * 3);
    }
    EXPECT_EQ(ImageProcess::CubeInterpolate(img.data(), 8, 8, 8, 3.0f, 4.0f), img[4 * 8 + 3]);
    // The kernel needs one pixel before and two after the sample. At x = 0.5 that means column -1,
    // and at x = 6 column 8 of a picture ending at column 7. Both return 0 although the pixels
    // nearby are not 0.
    EXPECT_EQ(ImageProcess::CubeInterpolate(img.data(), 8, 8, 8, 0.5f, 4.0f), 0);
    EXPECT_EQ(ImageProcess::CubeInterpolate(img.data(), 8, 8, 8, 6.0f, 4.0f), 0);
    // The pixels are 54 and 57; their mean 55.5 is truncated to 55, like the integer division in
    // the expected value.
    EXPECT_EQ(ImageProcess::LinearInterpolate(img.data(), 8, 8, 8, 2.5f, 2.0f), (img[18] + img[19]) / 2);
}

TEST(ImageProcess, gauss_sample_keeps_size_at_scale_one_and_halves_at_half)
{
    auto img = Filled(20, 10, 80);
    std::vector<uint8_t> dst(200, 0);
    ImageProcess::GaussSample(img.data(), 20, dst.data(), 0, 0, 20, 10, 1.0f);
    EXPECT_EQ(dst[0], 80);
    EXPECT_EQ(dst[199], 80);
    // The first call filled all 200 pixels with 80, so without this reset the check of dst[50]
    // could not tell where the second output ends.
    std::fill(dst.begin(), dst.end(), 0);
    ImageProcess::GaussSample(img.data(), 20, dst.data(), 0, 0, 20, 10, 0.5f);
    // Half of 20 x 10 is 10 x 5, that is 50 pixels written without gaps: index 49 is the last one
    // and index 50 must stay clear.
    EXPECT_EQ(dst[49], 80);
    EXPECT_EQ(dst[50], 0);
}

TEST(ImageProcess, upscaling_by_two_stays_inside_the_source)
{
    // exactly sized source: index rounding used to reach column 4 / row 4
    auto src = std::make_unique<uint8_t[]>(16);
    for (int i = 0; i < 16; ++i) {
        src[i] = static_cast<uint8_t>(10 * i);
    }
    std::vector<uint8_t> dst(64, 0);
    ImageProcess::ScaleImage(src.get(), 4, 4, 4, dst.data(), 8, 8, 8);
    // Column 7 maps to trunc(0.5 * 7 + 0.5) = 4, one past the last source column, so the index has
    // to be held at 3.
    EXPECT_EQ(dst[7], src[3]);            // last column of the first row
    EXPECT_EQ(dst[7 * 8 + 7], src[15]);   // last pixel
    EXPECT_EQ(dst[7 * 8 + 0], src[12]);   // last row
    EXPECT_EQ(dst[1], src[1]);            // trunc(0.5 * 1 + 0.5) = 1
}

TEST(ImageProcess, detect_image_chain_crops_and_applies_codes)
{
    std::vector<uint8_t> src(12 * 6);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 12; ++x) {
            // The step lies at column 7, which is column 4 of the crop starting at column 3. An
            // offset error of a few pixels would not reach the outer columns checked below.
            src[y * 12 + x] = x < 7 ? 40 : 200;
        }
    }
    struct Case {
        std::vector<int> ops;
        uint8_t left;
        uint8_t right;
    };
    // An empty list copies the crop. Code 3 gives pure 0 and 255; code 4 inverts, 255 - 40 = 215,
    // and twice restores the input, so each step works on the result of the one before. The
    // unknown code 99 changes nothing.
    const Case cases[] = {
        {{}, 40, 200},
        {{3}, 0, 255},
        {{4, 4}, 40, 200},
        {{4}, 215, 55},
        {{99}, 40, 200},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> dst(8 * 4, 0);
        ImageProcess::GenerateDetectImage(src.data(), 12, dst.data(), 8, 3, 1, 8, 4, c.ops.data(),
                                          static_cast<int>(c.ops.size()));
        EXPECT_EQ(dst[0], c.left) << c.ops.size();
        EXPECT_EQ(dst[7], c.right) << c.ops.size();
    }
}

TEST(ImageProcess, flip_mirrors_rows)
{
    std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> dst(6, 0);
    ImageProcess::FlipImageH(src.data(), 3, 2, 3, dst.data(), 3);
    // Pixels are reversed within each row while the rows keep their order.
    EXPECT_EQ(dst, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
}
