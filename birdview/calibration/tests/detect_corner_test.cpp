// Pixel-level corner tests, sub-pixel refinement, candidate clustering and
// the record sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ChessCornerTest.h"
#include "CornerCandidates.h"
#include "CornerRefine.h"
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

namespace {

// An X corner at (cx, cy), or with outer the corner of one dark quadrant:
// one edge turned by `turn` degrees from the x axis, the other at
// 90 - shear degrees from the first. Each pixel (centres on integers) is the
// mean of 24 x 24 samples, then blurred when blur > 0.
std::vector<uint8_t> RenderCorner(int size, double cx, double cy, double turn, double shear, double blur,
                                  bool outer = false)
{
    const double a = turn * M_PI / 180.0, b = (turn + 90.0 - shear) * M_PI / 180.0;
    const int ss = 24;
    std::vector<double> v(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            int dark = 0;
            for (int j = 0; j < ss; ++j) {
                for (int i = 0; i < ss; ++i) {
                    double px = x - 0.5 + (i + 0.5) / ss - cx, py = y - 0.5 + (j + 0.5) / ss - cy;
                    bool s1 = std::cos(a) * py - std::sin(a) * px > 0.0;
                    bool s2 = std::cos(b) * py - std::sin(b) * px > 0.0;
                    dark += outer ? s1 && s2 : s1 == s2;
                }
            }
            v[y * size + x] = 220.0 - 190.0 * dark / (ss * ss);
        }
    }
    if (blur > 0.0) {
        const int r = static_cast<int>(std::ceil(3.0 * blur));
        std::vector<double> k(2 * r + 1);
        double sum = 0.0;
        for (int i = -r; i <= r; ++i) {
            sum += k[i + r] = std::exp(-0.5 * i * i / (blur * blur));
        }
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<double> t(v.size(), 0.0);
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    for (int i = -r; i <= r; ++i) {
                        int xx = pass == 0 ? std::clamp(x + i, 0, size - 1) : x;
                        int yy = pass == 1 ? std::clamp(y + i, 0, size - 1) : y;
                        t[y * size + x] += k[i + r] / sum * v[yy * size + xx];
                    }
                }
            }
            v.swap(t);
        }
    }
    std::vector<uint8_t> img(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        img[i] = static_cast<uint8_t>(std::lround(v[i]));
    }
    return img;
}

} // namespace

TEST(Refinement, turned_and_sheared_corners_are_refined_within_0_05px)
{
    constexpr int kSize = 40;
    const double offsets[][2] = {{0.0, 0.0}, {0.25, 0.1}, {0.5, 0.5}, {0.13, 0.77}, {0.8, 0.3}, {0.4, 0.6}};
    const double turns[] = {0.0, 20.0, 40.0};
    const double shears[] = {0.0, 12.0, 25.0};
    const double blurs[] = {0.0, 1.0};
    double worst = 0.0;
    for (double blur : blurs) {
        for (double turn : turns) {
            for (double shear : shears) {
                for (const auto& o : offsets) {
                    const double cx = 19.5 + o[0], cy = 19.5 + o[1];
                    auto img = RenderCorner(kSize, cx, cy, turn, shear, blur);
                    // the estimate is off by up to a pixel, as clustered candidates are
                    float ox = 0, oy = 0;
                    RefineCorner(img.data(), kSize, kSize, kSize, static_cast<float>(cx + 0.6),
                                 static_cast<float>(cy - 0.45), &ox, &oy);
                    double err = std::hypot(ox - cx, oy - cy);
                    worst = std::max(worst, err);
                    EXPECT_LT(err, 0.05) << "blur " << blur << " turn " << turn << " shear " << shear
                                         << " at " << cx << "," << cy;
                }
            }
        }
    }
    std::printf("[corner table] worst offset %.3f px\n", worst);
    // the entry without the picture size stays within its 12 x 12 box, which
    // cuts the smoothing short: coarser, still near the corner
    auto img = RenderCorner(kSize, 19.8, 20.3, 20.0, 12.0, 0.0);
    float ox = 0, oy = 0;
    PatternDetect::GetAccuratePoint(img.data(), kSize, 20.0f, 20.0f, &ox, &oy);
    EXPECT_NEAR(ox, 19.8f, 0.15f);
    EXPECT_NEAR(oy, 20.3f, 0.15f);
}

TEST(Refinement, a_wider_reach_brings_estimates_four_pixels_off_to_the_corner)
{
    constexpr int kSize = 40;
    auto img = RenderCorner(kSize, 19.7, 20.2, 20.0, 12.0, 1.0);
    float ox = 0, oy = 0;
    RefineCorner(img.data(), kSize, kSize, kSize, 23.8f, 18.9f, &ox, &oy);
    EXPECT_EQ(ox, 23.8f);
    EXPECT_EQ(oy, 18.9f);
    RefineCorner(img.data(), kSize, kSize, kSize, 23.8f, 18.9f, &ox, &oy, kMaxRefineReach);
    EXPECT_NEAR(ox, 19.7f, 0.05f);
    EXPECT_NEAR(oy, 20.2f, 0.05f);
    // a reach past the largest is cut to it (and the reads stay in the
    // gradient field)
    RefineCorner(img.data(), kSize, kSize, kSize, 27.9f, 20.2f, &ox, &oy, 50.0f);
    EXPECT_EQ(ox, 27.9f);
    EXPECT_EQ(oy, 20.2f);
}

TEST(Refinement, a_wider_window_keeps_a_blurred_outer_corner_in_place)
{
    // the rounded tip of a blurred outer corner pulls a small window's fit
    // into the dark quadrant; a window reaching further along the edges
    // holds it
    constexpr int kSize = 64;
    for (double turn : {0.0, 30.0}) {
        const double cx = 31.3, cy = 32.6;
        auto img = RenderCorner(kSize, cx, cy, turn, 0.0, 1.0, true);
        float sx = 0, sy = 0, wx = 0, wy = 0;
        RefineCorner(img.data(), kSize, kSize, kSize, 32.0f, 32.0f, &sx, &sy);
        RefineCorner(img.data(), kSize, kSize, kSize, 32.0f, 32.0f, &wx, &wy, kRefineReach, kMaxRefineHalf);
        const double small = std::hypot(sx - cx, sy - cy), wide = std::hypot(wx - cx, wy - cy);
        EXPECT_LT(wide, 0.2) << turn;
        EXPECT_LT(wide, 0.5 * small) << turn;
    }
}

TEST(Refinement, windows_that_fix_no_nearby_point_keep_the_estimate)
{
    std::vector<uint8_t> flat(W * W, 90);
    auto edge = Edge(32);
    // a dark wedge 8 degrees wide whose tip lies 20 px left of the estimate:
    // both of its edges cross the window and meet far outside it
    std::vector<uint8_t> wedge(W * W, 220);
    for (int y = 0; y < W; ++y) {
        for (int x = 0; x < W; ++x) {
            double dx = x - 12.0, dy = y - 32.0;
            if (dx > 0.0 && std::fabs(dy) < dx * std::tan(4.0 * M_PI / 180.0)) {
                wedge[y * W + x] = 30;
            }
        }
    }
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
    };
    const Case cases[] = {{"flat", &flat}, {"straight edge", &edge}, {"narrow wedge", &wedge}};
    for (const Case& c : cases) {
        float ox = 0, oy = 0;
        RefineCorner(c.image->data(), W, W, W, 32.3f, 31.7f, &ox, &oy);
        EXPECT_EQ(ox, 32.3f) << c.name;
        EXPECT_EQ(oy, 31.7f) << c.name;
        PatternDetect::GetAccuratePoint(c.image->data(), W, 32.3f, 31.7f, &ox, &oy);
        EXPECT_EQ(ox, 32.3f) << c.name;
        EXPECT_EQ(oy, 31.7f) << c.name;
    }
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

    // at the map border the walk stays inside: the 8 x 4 map lies inside a
    // larger flagged buffer whose flags it must not take
    std::vector<unsigned char> around(8 * 10, 1);
    unsigned char* map = around.data() + 8 * 3;
    n = 0;
    sx = sy = 0;
    FindNearbyFlag(map, 8, 0, 0, &n, &sx, &sy, 4);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::count(around.begin(), around.end(), 1), 8 * 6);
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

TEST(Candidates, border_seeds_join_their_clusters_and_loners_are_pruned)
{
    // seeds only, on a flat picture: a square of four clusters 15 px apart,
    // the lower two with a second seed 2 rows further down, inside the
    // 10-pixel border, and one seed far from the rest
    std::vector<uint8_t> flat(W * W, 128);
    const unsigned short seeds[] = {25, 39, 40, 39, 25, W - 11, 40, W - 11, 25, W - 9, 40, W - 9, 12, 12};
    std::vector<unsigned short> cand(2 * PatternDetect::kMaxCandidates, 0);
    std::copy(std::begin(seeds), std::end(seeds), cand.begin());
    unsigned short* matrix = nullptr;
    ASSERT_EQ(PatternDetect::DetectPoints(flat.data(), W, W, W, 25, 5, cand.data(), &matrix), 4);
    delete[] matrix;
    EXPECT_EQ(cand[5], W - 10); // centroid of the rows W - 11 and W - 9
    EXPECT_EQ(cand[7], W - 10);
}

TEST(Candidates, row_pre_tests_pass_the_pixels_the_pixel_pre_tests_pass)
{
    // turned boards with noise, of 15 px squares or of squares growing from
    // 5 to 14 px down the picture: many crossings, edges, thin and uneven
    // runs and ring values next to the threshold, in rows longer than one
    // block
    constexpr int w = 200, h = 80;
    int kept = 0, accepted = 0;
    for (bool growing : {false, true}) {
        std::vector<uint8_t> img(w * h);
        uint32_t seed = 7;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double size = growing ? 5.0 + y / 8.0 : 15.0;
                double u = (0.94 * x + 0.34 * y) / size, v = (-0.34 * x + 0.94 * y) / size;
                bool dark = ((static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) & 1) != 0;
                seed = seed * 1103515245u + 12345u;
                int noise = static_cast<int>((seed >> 16) % 41) - 20;
                // low contrast drifting from dark to bright: thresholds on
                // both sides of mid-grey, ring samples next to them
                int level = (dark ? 95 : 150) + (x - w / 2) / 2;
                img[y * w + x] = static_cast<uint8_t>(std::clamp(level + noise, 0, 255));
            }
        }
        std::vector<unsigned char> row(w, 0);
        for (int y = 10; y <= h - 11; ++y) {
            MarkCrossCandidates(img.data(), w, y, 10, w - 11, row.data());
            for (int x = 10; x <= w - 11; ++x) {
                ASSERT_EQ(row[x] == 1, CheckCheckerCrossPreTests(img.data(), w, x, y)) << x << "," << y;
                int whole = PatternDetect::CheckCheckerCross(img.data(), w, h, x, y);
                int staged = row[x] == 1 ? CheckCheckerCrossRings(img.data(), w, h, x, y) : 0;
                ASSERT_EQ(staged, whole) << x << "," << y;
                kept += row[x];
                accepted += whole;
            }
        }
    }
    EXPECT_GT(accepted, 20);
    // the pre-tests rule out most pixels
    EXPECT_LT(kept, (w - 20) * (h - 20));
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
