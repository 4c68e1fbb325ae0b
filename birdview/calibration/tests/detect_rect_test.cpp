// X-corner grids in bird's-eye world images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "PatternDetect.h"
#include "RectGridDetect.h"

namespace {

struct World {
    int width;
    int height;
    std::vector<uint8_t> pixels;
};

// nx x ny inner corners of a checker, the first at (x0, y0); the square
// left of and above the last corner is dark. Pixel centres lie on integers,
// so corner (c, r) sits at (x0 + c * sx - 0.5, y0 + r * sy - 0.5).
World Checker(int nx, int ny, int sx, int sy, int x0, int y0, int width, int height)
{
    World w{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 200)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int i = (x - x0 + 10 * sx) / sx - 10, j = (y - y0 + 10 * sy) / sy - 10;
            if (i < -1 || j < -1 || i > nx - 1 || j > ny - 1) {
                continue;
            }
            bool dark = ((i + j) % 2 + 2) % 2 == ((nx + ny) % 2);
            w.pixels[static_cast<size_t>(y) * width + x] = dark ? 40 : 210;
        }
    }
    return w;
}

} // namespace

TEST(WorldGrid, grids_are_found_exactly_from_the_top_left)
{
    struct Case {
        int nx, ny, sx, sy;
    };
    const Case cases[] = {{2, 2, 40, 40}, {4, 2, 36, 48}, {3, 3, 30, 30}, {2, 4, 44, 32}};
    for (const Case& c : cases) {
        const int x0 = 60, y0 = 50;
        World w = Checker(c.nx, c.ny, c.sx, c.sy, x0, y0, 320, 300);
        float out[32] = {};
        ASSERT_EQ(PatternDetect::DetectRectFromWorldImage(w.pixels.data(), nullptr, nullptr, w.width,
                                                          w.height, w.width, c.nx, c.ny, c.sx, c.sy, out),
                  c.nx * c.ny)
            << c.nx << "x" << c.ny;
        for (int r = 0; r < c.ny; ++r) {
            for (int k = 0; k < c.nx; ++k) {
                int i = r * c.nx + k;
                EXPECT_NEAR(out[2 * i], x0 + k * c.sx - 0.5f, 0.1f) << c.nx << "x" << c.ny << " point " << i;
                EXPECT_NEAR(out[2 * i + 1], y0 + r * c.sy - 0.5f, 0.1f) << c.nx << "x" << c.ny << " point " << i;
            }
        }
    }
}

TEST(WorldGrid, caller_work_area_mask_and_odd_stride_are_honoured)
{
    World w = Checker(2, 2, 40, 40, 80, 70, 240, 200);
    const int stride = 253;
    std::vector<uint8_t> img(static_cast<size_t>(stride) * w.height, 0);
    for (int y = 0; y < w.height; ++y) {
        std::copy(w.pixels.begin() + y * w.width, w.pixels.begin() + (y + 1) * w.width, img.begin() + y * stride);
    }
    std::vector<uint8_t> work(2 * static_cast<size_t>(stride) * w.height, 0);
    std::unique_ptr<bool[]> mask(new bool[static_cast<size_t>(stride) * w.height]);
    std::fill(mask.get(), mask.get() + static_cast<size_t>(stride) * w.height, true);
    float out[8] = {};
    EXPECT_EQ(PatternDetect::DetectRectFromWorldImage(img.data(), work.data(), mask.get(), w.width, w.height,
                                                      stride, 2, 2, 40, 40, out),
              4);
    EXPECT_NEAR(out[6], 119.5f, 0.1f);
    EXPECT_NEAR(out[7], 109.5f, 0.1f);
}

TEST(WorldGrid, incomplete_crowded_or_oversized_grids_are_not_found)
{
    float out[40] = {};
    // 3 x 2 corners on the ground cannot give a 3 x 3 grid
    World partial = Checker(3, 2, 40, 40, 60, 60, 300, 260);
    EXPECT_EQ(PatternDetect::DetectRectFromWorldImage(partial.pixels.data(), nullptr, nullptr, partial.width,
                                                      partial.height, partial.width, 3, 3, 40, 40, out),
              0);
    // 23 x 23 corners: the 500th candidate ends the search
    World crowded = Checker(23, 23, 24, 24, 24, 24, 600, 600);
    EXPECT_EQ(PatternDetect::DetectRectFromWorld(crowded.pixels.data(), crowded.pixels.data(), crowded.width,
                                                 crowded.height, crowded.width, 2, 2, 24, 24, out),
              0);
    World small = Checker(5, 4, 30, 30, 40, 40, 300, 260);
    EXPECT_EQ(PatternDetect::DetectRectFromWorldImage(small.pixels.data(), nullptr, nullptr, small.width,
                                                      small.height, small.width, 5, 4, 30, 30, out),
              0)
        << "20 points exceed the walk's grid";
    // 4 x (2^30 + 1) wraps to 4 points in 32 bits: the walk along a long row
    // of candidates must not write past the 16-point grid
    unsigned short row[40];
    for (int i = 0; i < 20; ++i) {
        row[2 * i] = static_cast<unsigned short>(100 + 24 * i);
        row[2 * i + 1] = 100;
    }
    short grid[2 * 16 + 16];
    std::fill(std::begin(grid), std::end(grid), short{-7});
    EXPECT_EQ(GetCorrectPtsEx(4, 1073741825, row, 20, 24, 24, 0, 1, grid), 0);
    EXPECT_TRUE(std::all_of(grid + 32, std::end(grid), [](short v) { return v == -7; }));
    std::vector<uint8_t> flat(64 * 64, 128);
    EXPECT_EQ(PatternDetect::DetectRectFromWorldImage(flat.data(), nullptr, nullptr, 64, 64, 64, 2, 2, 20, 20, out), 0);
    EXPECT_EQ(PatternDetect::DetectRectFromWorldImage(flat.data(), nullptr, nullptr, 0, 0, 64, 2, 2, 20, 20, out), 0);
}

TEST(WorldGrid, nearby_point_prefers_the_closest_along_the_axis)
{
    // reference (100, 100); candidates above it at various offsets
    const unsigned short pts[] = {100, 40, 103, 62, 100, 61, 140, 100, 100, 98};
    const short ref[2] = {100, 100};
    // (103, 62) beats the straighter (100, 61): nearer and under 4 px further aside;
    // (100, 98) is closer than half a spacing
    EXPECT_EQ(GetNearbyPoint(pts, 5, 0, 40, false, ref), 1);
    EXPECT_EQ(GetNearbyPoint(pts, 5, 1, 40, true, ref), 3);   // (140, 100) along x
    EXPECT_EQ(GetNearbyPoint(pts, 5, 1, 40, false, ref), -1); // nothing to the left
    // spacings above 23170 pass int in the squared-distance bound
    const unsigned short far[] = {100, 30100};
    EXPECT_EQ(GetNearbyPoint(far, 1, 0, 30000, true, ref), 0);
}
