// Pixel-level corner tests, sub-pixel refinement, candidate clustering and
// the record sorts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ChessCornerTest.h"
#include "CornerCandidates.h"
#include "PatternDetect.h"

namespace {

constexpr int W = 64;

// X corner at (cx, cy): pixel (x, y) is dark when (x < cx) == (y < cy).
std::vector<uint8_t> XCorner(int cx, int cy, uint8_t dark = 30, uint8_t bright = 220)
{
    std::vector<uint8_t> img(W * W);
    for (int y = 0; y < W; ++y) {
        for (int x = 0; x < W; ++x) {
            img[y * W + x] = ((x < cx) == (y < cy)) ? dark : bright;
        }
    }
    return img;
}

std::vector<uint8_t> Edge(int cx)
{
    std::vector<uint8_t> img(W * W);
    for (int y = 0; y < W; ++y) {
        for (int x = 0; x < W; ++x) {
            img[y * W + x] = x < cx ? 30 : 220;
        }
    }
    return img;
}

} // namespace

TEST(CornerTests, x_corner_passes_and_edges_and_flat_patches_fail)
{
    auto x = XCorner(32, 32);
    auto edge = Edge(32);
    std::vector<uint8_t> flat(W * W, 128);
    EXPECT_EQ(PatternDetect::CheckCheckerCross(x.data(), W, W, 32, 32), 1);
    EXPECT_TRUE(CheckPixelEx(x.data(), 32, 32, W));
    for (const auto* img : {&edge, &flat}) {
        EXPECT_EQ(PatternDetect::CheckCheckerCross(img->data(), W, W, 32, 32), 0);
        EXPECT_FALSE(CheckPixelEx(img->data(), 32, 32, W));
    }
    unsigned char t = 0;
    int runs[4] = {};
    // two runs only: the empty third and fourth runs reject it
    EXPECT_EQ(PatternDetect::GetChessChanges(edge.data(), 32, 32, W, 24, &t, runs), 0);
    t = 0;
    int none[4] = {};
    EXPECT_EQ(PatternDetect::GetChessChanges(flat.data(), 32, 32, W, 24, &t, none), 0);
    EXPECT_EQ(PatternDetect::GetChessChanges(x.data(), 32, 32, W, 22, &t, none), 0); // not a multiple of 4
}

TEST(CornerTests, ring_threshold_is_computed_once_and_reused)
{
    auto x = XCorner(32, 32);
    unsigned char t = 0;
    int runs[4] = {};
    EXPECT_EQ(PatternDetect::GetChessChanges(x.data(), 32, 32, W, 24, &t, runs), 4);
    // base = (mean 125 + mid 125) / 2 = 125 -> 115
    EXPECT_EQ(t, 115);
    t = 240; // a stored byte is used as it is: every sample is dark
    int dark[4] = {};
    EXPECT_EQ(PatternDetect::GetChessChanges(x.data(), 32, 32, W, 24, &t, dark), 0);
    EXPECT_EQ(t, 240);
}

TEST(CornerTests, unequal_bright_squares_are_rejected)
{
    auto x = XCorner(32, 32);
    // the top-right bright square much darker than the bottom-left one
    for (int y = 0; y < 32; ++y) {
        for (int x0 = 32; x0 < W; ++x0) {
            x[y * W + x0] = 140;
        }
    }
    unsigned char t = 0;
    int runs[4] = {};
    EXPECT_EQ(PatternDetect::GetChessChanges(x.data(), 32, 32, W, 24, &t, runs), 0);
}

TEST(CornerTests, black_corner_tip_is_measured_on_the_rings)
{
    // dark square whose corner is at (32, 32), bright elsewhere
    std::vector<uint8_t> img(W * W, 220);
    for (int y = 32; y < W; ++y) {
        for (int x = 32; x < W; ++x) {
            img[y * W + x] = 30;
        }
    }
    EXPECT_GT(PatternDetect::CheckBlackCornerRev(img.data(), W, 33, 33), 0);
    std::vector<uint8_t> flat(W * W, 100);
    EXPECT_EQ(PatternDetect::CheckBlackCornerRev(flat.data(), W, 32, 32), 0);
    EXPECT_EQ(PatternDetect::CheckBlackCorner(flat.data(), W, 32, 32), 0);
    EXPECT_TRUE(isCorner(img.data(), W, 32, 32));
    EXPECT_FALSE(isCorner(flat.data(), W, 32, 32));
    EXPECT_NE(PatternDetect::CheckMiddleGradientMax(img.data(), W, 5, Vector2f(32, 20), Vector2f(32, 44)), 0);
}

TEST(Refinement, corner_lands_on_the_pixel_boundary_and_flat_keeps_the_estimate)
{
    // dark pixels 0..31, bright from 32: the boundary lies at 31.5 with
    // pixel centres on integers
    auto x = XCorner(32, 32);
    for (float e : {-0.4f, 0.0f, 0.45f}) {
        float ox = 0, oy = 0;
        PatternDetect::GetAccuratePoint(x.data(), W, 31.5f + e, 31.5f - e, &ox, &oy);
        EXPECT_NEAR(ox, 31.5f, 0.05f) << e;
        EXPECT_NEAR(oy, 31.5f, 0.05f) << e;
    }
    std::vector<uint8_t> flat(W * W, 90);
    float ox = 0, oy = 0;
    PatternDetect::GetAccuratePoint(flat.data(), W, 20.3f, 21.7f, &ox, &oy);
    EXPECT_EQ(ox, 20.3f);
    EXPECT_EQ(oy, 21.7f);
}

TEST(Refinement, line_cross_refuses_parallel_lines)
{
    Vector2f out(7.0f, 7.0f);
    EXPECT_FALSE(Vector2f::GetLineCross(out, {0, 0}, {1, 1}, {0, 1}, {1, 2}));
    EXPECT_EQ(out, Vector2f(7.0f, 7.0f));
    EXPECT_TRUE(Vector2f::GetLineCross(out, {0, 0}, {2, 2}, {0, 2}, {2, 0}));
    EXPECT_EQ(out, Vector2f(1.0f, 1.0f));
}

TEST(Candidates, flag_blobs_cluster_by_reach_down_and_sideways)
{
    std::vector<unsigned char> flags(40 * 40, 0);
    auto set = [&](int x, int y) { flags[y * 40 + x] = 1; };
    set(10, 10);
    set(13, 12); // reachable: 3 columns, 2 rows down
    set(13, 16); // 4 rows below the last: a separate blob
    flags[10 * 40 + 10] = 0;
    unsigned int n = 1, sx = 10, sy = 10;
    FindNearbyFlag(flags.data(), 40, 10, 10, &n, &sx, &sy, 40);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(sx, 23u);
    EXPECT_EQ(flags[16 * 40 + 13], 1);

    // at the map border the walk stays inside
    std::vector<unsigned char> edge(8 * 4, 1);
    n = 0;
    sx = sy = 0;
    FindNearbyFlag(edge.data(), 8, 0, 0, &n, &sx, &sy, 4);
    EXPECT_EQ(n, 32u);
}

TEST(Candidates, points_need_three_neighbours_in_range)
{
    std::vector<unsigned short> points = {0, 0, 10, 0, 0, 10, 10, 10, 50, 50};
    std::vector<unsigned short> m(25, 0);
    // 4 points of a square are each other's neighbours; point 4 has none
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            m[i * 5 + j] = i == j ? 0 : 10;
        }
    }
    RemoveMatrixPt(points.data(), m.data(), 4, 5);
    EXPECT_EQ(m[0 * 4 + 1], 10);
    EXPECT_EQ(m[3 * 4 + 3], 0);

    std::vector<uint8_t> flat(W * W, 128);
    std::vector<unsigned short> cand(2 * PatternDetect::kMaxCandidates, 0);
    unsigned short* matrix = nullptr;
    EXPECT_EQ(PatternDetect::DetectPoints(flat.data(), W, W, W, 50, 5, cand.data(), &matrix), 0);
    delete[] matrix;
    // seeds next to the border are not clustered outside the map
    cand[0] = 1;
    cand[1] = W - 1;
    EXPECT_EQ(PatternDetect::DetectPoints(flat.data(), W, W, W, 50, 5, cand.data(), &matrix), 0);
    delete[] matrix;
}

TEST(Sorting, exchange_sort_orders_records_by_key_and_skips_bad_calls)
{
    unsigned short recs[] = {5, 3, 1, 9, 5, 1, 2, 7};
    PatternDetect::SortShortArray(recs, 4, 2, 1);
    const unsigned short sortedY[] = {5, 1, 5, 3, 2, 7, 1, 9};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(recs[i], sortedY[i]) << i;
    }
    float f[] = {3, 1, 2};
    PatternDetect::SortFloatArrayRev(f, 3, 1, 0);
    EXPECT_EQ(f[0], 3);
    EXPECT_EQ(f[2], 1);
    PatternDetect::SortFloatArray(f, 3, 1, 1); // key beyond the record: nothing
    EXPECT_EQ(f[0], 3);
    PatternDetect::SortFloatArray(f, 3, 1, 0);
    EXPECT_EQ(f[0], 1);
}
