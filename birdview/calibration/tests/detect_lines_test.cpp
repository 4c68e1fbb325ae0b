// Line segments next to OpenCV's line-segment detector, and quads closed by
// crossing segments against the drawn corners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FisheyeGen.h"
#include "PatternDetect.h"
#include "QuadByLines.h"

namespace {

struct Pt {
    double x, y;
};

// Light picture with dark convex polygons, 4 x 4 samples per pixel.
struct Picture {
    int width, height;
    std::vector<uint8_t> pixels;
    // Widening before the multiplication keeps the pixel count from being computed in int. The
    // default shade equals the light level of Fill, so drawn edges blend into the background.
    Picture(int w, int h, uint8_t shade = 200) : width(w), height(h), pixels(size_t(w) * h, shade) {}

    // Draws one polygon by coverage. The corners may run in either direction, but the shape must
    // be convex, because a point counts as inside only if it lies on the same side of each edge.
    void Fill(const std::vector<Pt>& poly, uint8_t dark = 30, uint8_t light = 200)
    {
        auto inside = [&](double x, double y) {
            bool sign = false, set = false;
            for (size_t i = 0; i < poly.size(); ++i) {
                const Pt& a = poly[i];
                const Pt& b = poly[(i + 1) % poly.size()];
                // The cross product tells on which side of the edge a to b the point lies. The
                // first edge fixes the sign that the others must share.
                double c = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
                if (!set) {
                    sign = c > 0;
                    set = true;
                } else if ((c > 0) != sign) {
                    return false;
                }
            }
            return true;
        };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int in = 0;
                // Samples lie at -0.375, -0.125, 0.125 and 0.375 around the pixel, so integer
                // coordinates are pixel centres. An upright edge at x = 100 covers half of column
                // 100, 8 of 16 samples.
                for (int sy = 0; sy < 4; ++sy) {
                    for (int sx = 0; sx < 4; ++sx) {
                        in += inside(x - 0.375 + sx * 0.25, y - 0.375 + sy * 0.25);
                    }
                }
                // Pixels without coverage are left alone, which lets several polygons be drawn one
                // after the other.
                if (in > 0) {
                    // Half coverage gives 200 - 170 * 8 / 16 = 115. The mix starts from the light
                    // level and not from the present pixel, so a later polygon replaces what an
                    // earlier one left in a shared edge pixel.
                    pixels[size_t(y) * width + x] =
                        uint8_t(std::lround(light + (dark - light) * in / 16.0));
                }
            }
        }
    }
};

struct Segment {
    float x1, y1, x2, y2;
};

std::vector<Segment> Ours(const Picture& p, int x, int y, int w, int h, float scale,
                          float angle, int maxLines, int maxLength, int minLength)
{
    // The detector writes four floats per line, so the buffer must have room for maxLines lines
    // even if fewer are found.
    std::vector<float> out(size_t(maxLines) * 4);
    int n = PatternDetect::DetectLines(p.pixels.data(), p.width, x, y, w, h, scale, angle,
                                       maxLines, maxLength, minLength, out.data());
    std::vector<Segment> s;
    for (int i = 0; i < n; ++i) {
        s.push_back({out[4 * i], out[4 * i + 1], out[4 * i + 2], out[4 * i + 3]});
    }
    return s;
}

// OpenCV's detector on the same region, with the length and border filters
// of DetectLines applied to its output.
std::vector<Segment> Reference(const Picture& p, int x, int y, int w, int h, float scale,
                               float angle, int maxLength, int minLength)
{
    // The cast is needed because the matrix constructor takes no const pointer; the pixels are
    // only read through it.
    cv::Mat full(p.height, p.width, CV_8UC1, const_cast<uint8_t*>(p.pixels.data()));
    // The clone gives the region a buffer of its own, so the reference detector sees nothing
    // beyond its edges.
    cv::Mat region = full(cv::Rect(x, y, w, h)).clone();
    auto lsd = cv::createLineSegmentDetector(cv::LSD_REFINE_STD, scale, 0.6, 2.0, angle);
    std::vector<cv::Vec4f> lines;
    lsd->detect(region, lines);
    std::vector<Segment> s;
    for (const auto& l : lines) {
        // Lengths are compared at the reduced scale against limits truncated to int: with scale
        // 0.8, a minLength of 20 becomes 16.
        double len = std::hypot(l[2] - l[0], l[3] - l[1]) * scale;
        if (len > int(maxLength * scale) || len < int(minLength * scale)) {
            continue;
        }
        // The detector reports positions relative to the region, so the offset must be added
        // before the margin test, which uses picture coordinates.
        Segment seg{l[0] + x, l[1] + y, l[2] + x, l[3] + y};
        // Both ends must keep 10 pixels from the region's border, otherwise the whole segment is
        // dropped and not shortened.
        auto inX = [&](float v) { return v >= x + 10 && v <= x + w - 10; };
        auto inY = [&](float v) { return v >= y + 10 && v <= y + h - 10; };
        if (inX(seg.x1) && inX(seg.x2) && inY(seg.y1) && inY(seg.y2)) {
            s.push_back(seg);
        }
    }
    return s;
}

bool Near(const Segment& a, const Segment& b, float tol)
{
    // The order of the two ends carries no meaning in this comparison, so both pairings are tried.
    // Both ends must fit within the same pairing.
    auto d = [](float ax, float ay, float bx, float by) { return std::hypot(ax - bx, ay - by); };
    bool same = d(a.x1, a.y1, b.x1, b.y1) <= tol && d(a.x2, a.y2, b.x2, b.y2) <= tol;
    bool swapped = d(a.x1, a.y1, b.x2, b.y2) <= tol && d(a.x2, a.y2, b.x1, b.y1) <= tol;
    return same || swapped;
}

// Every segment of one list has a partner within tol in the other.
void ExpectMatched(const std::vector<Segment>& ours, const std::vector<Segment>& ref, float tol)
{
    // The loop only looks from one list to the other, so a surplus reference segment would go
    // unseen without this check. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    ASSERT_EQ(ours.size(), ref.size());
    for (const auto& s : ours) {
        bool found = std::any_of(ref.begin(), ref.end(), [&](const Segment& r) { return Near(s, r, tol); });
        EXPECT_TRUE(found) << "segment (" << s.x1 << ", " << s.y1 << ") - (" << s.x2 << ", " << s.y2
                           << ") has no partner";
    }
}

TEST(DetectLines, AgreesWithOpenCvOnDrawnEdges)
{
    struct Case {
        const char* name;
        std::vector<Pt> poly;
        int x, y, w, h;
        float scale;
        int maxLength, minLength;
        size_t expected;
    };
    // a 300 x 200 dark block: with the region x 40.. its left edge is a
    // single 200-pixel dark-to-bright edge
    const std::vector<Pt> block{{100, 60}, {400, 60}, {400, 260}, {100, 260}};
    // In the first case the region spans x 40 to 160, so the top and bottom edges run into its
    // right border and are dropped by the margin; only the left edge remains. In the second it
    // spans y 55 to 265, and the ends at 60 and 260 miss the allowed 65 to 255.
    const Case cases[] = {
        {"one edge, offset added", block, 40, 30, 120, 260, 1.0f, 10000, 0, 1},
        {"edge ends inside the border margin", block, 40, 55, 120, 210, 1.0f, 10000, 0, 0},
        {"shorter than minLength", block, 40, 30, 120, 260, 1.0f, 10000, 220, 0},
        {"longer than maxLength", block, 40, 30, 120, 260, 1.0f, 150, 0, 0},
        {"whole block at 0.8", block, 40, 30, 420, 260, 0.8f, 10000, 0, 4},
        {"turned block", {{120, 90}, {380, 40}, {420, 250}, {160, 300}}, 20, 10, 460, 320, 0.8f, 10000, 20, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p(480, 340);
        p.Fill(c.poly);
        auto ours = Ours(p, c.x, c.y, c.w, c.h, c.scale, 22.5f, 50, c.maxLength, c.minLength);
        auto ref = Reference(p, c.x, c.y, c.w, c.h, c.scale, 22.5f, c.maxLength, c.minLength);
        // The absolute count is checked besides the agreement, because two empty lists would also
        // match each other.
        EXPECT_EQ(ours.size(), c.expected);
        ExpectMatched(ours, ref, 1.5f);
    }
}

TEST(DetectLines, MaxLinesAndFlatPictures)
{
    Picture p(480, 340);
    p.Fill({{100, 60}, {400, 60}, {400, 260}, {100, 260}});
    // The picture holds four edges, so a limit of 1 must cut the list rather than reject the call.
    EXPECT_EQ(Ours(p, 0, 0, 480, 340, 0.8f, 22.5f, 1, 10000, 0).size(), 1u);
    EXPECT_EQ(Ours(p, 0, 0, 480, 340, 0.8f, 22.5f, 50, 10000, 0).size(), 4u);
    for (uint8_t shade : {0, 128, 255}) {
        Picture flat(320, 240, shade);
        EXPECT_TRUE(Ours(flat, 0, 0, 320, 240, 0.8f, 22.5f, 50, 10000, 0).empty());
    }
    // a region one pixel wide and bad arguments give nothing
    EXPECT_TRUE(Ours(p, 100, 0, 1, 340, 1.0f, 22.5f, 50, 10000, 0).empty());
    // Room for exactly one line, matching the maxLines of 1 in both calls below.
    float out[4];
    // 400 + 200 = 600 exceeds the width of 480. Such a region yields no lines instead of being
    // clipped.
    EXPECT_EQ(PatternDetect::DetectLines(p.pixels.data(), 480, 400, 0, 200, 340, 0.8f, 22.5f, 1,
                                         10000, 0, out), 0);
    EXPECT_EQ(PatternDetect::DetectLines(nullptr, 480, 0, 0, 480, 340, 0.8f, 22.5f, 1, 10000, 0, out), 0);
}

TEST(DetectLines, AgreesWithOpenCvOnFisheyePictures)
{
    using namespace fisheye_gen;
    struct Case {
        double ahead, side, angle, noise;
    };
    const Case cases[] = {{1.2, -0.3, 0.0, 0.0}, {1.0, 0.2, 20.0, 2.0}, {1.6, -0.6, -15.0, 1.0}};
    for (const auto& c : cases) {
        Scene s;
        s.camera.cx = 641.3;
        s.camera.cy = 358.7;
        s.camera.k[0] = -0.02;
        s.camera.position = {0.0, 1.0, 0.0};
        s.camera.lookAt = {1.0, 0.1, 0.0};
        // the horizon is a curve, whose cut into pieces is no fixed truth
        s.sky = s.ground;
        double a = c.angle * M_PI / 180.0;
        for (int i = 0; i < 3; ++i) {
            Block b;
            // The step of 0.45 exceeds the side length of 0.3, which keeps the blocks apart, and
            // each block lies 0.1 farther ahead, so their edges do not line up.
            b.origin = {c.ahead + 0.1 * i, 0.0, c.side + 0.45 * i};
            b.axisU = {std::sin(a), 0.0, std::cos(a)};
            b.axisV = {-std::cos(a), 0.0, std::sin(a)};
            b.sizeU = 0.3;
            b.sizeV = 0.25;
            s.blocks.push_back(b);
        }
        Effects e;
        e.noiseSigma = c.noise;
        // A fixed seed makes the noise the same in each run, so the match with the reference
        // cannot change by chance.
        e.seed = 7;
        Image img = Render(s, e);
        Picture p(img.width, img.height);
        p.pixels = img.pixels;
        SCOPED_TRACE(c.angle);
        auto ours = Ours(p, 0, 0, p.width, p.height, 0.8f, 22.5f, 200, 10000, 20);
        auto ref = Reference(p, 0, 0, p.width, p.height, 0.8f, 22.5f, 10000, 20);
        // Three blocks with four sides give at least 12 segments. It is a lower bound because lens
        // curvature may split a side; the exact number is left to the comparison with the
        // reference.
        EXPECT_GE(ours.size(), 12u);
        ExpectMatched(ours, ref, 1.5f);
    }
}

std::vector<Pt> Quads(const Picture& p, int x, int y, int w, int h, bool merge, int maxLines = 100,
                      int searchRadius = 3)
{
    // Two floats for each point of the corner list, whose size is fixed by the detector and not
    // derived from maxLines.
    std::vector<float> out(2 * PatternDetect::kCornerListPoints);
    // The return value counts corners, not quads, so a picture with one quad gives 4.
    int n = PatternDetect::DetectQuadByLines(p.pixels.data(), p.width, x, y, w, h, 0.8f, 1.5f,
                                             22.5f, maxLines, 10000, 10, searchRadius, merge, out.data());
    std::vector<Pt> c;
    for (int i = 0; i < n; ++i) {
        c.push_back({out[2 * i], out[2 * i + 1]});
    }
    return c;
}

// Quads come in walk order: each true quad must be one of those found, its
// corners in the same order.
void ExpectCorners(const std::vector<Pt>& found, const std::vector<Pt>& truth, double tol)
{
    // Equal sizes also keep the steps of four below inside the found list, since each truth list
    // is a multiple of four long.
    ASSERT_EQ(found.size(), truth.size());
    auto close = [&](size_t f, size_t t) {
        for (size_t c = 0; c < 4; ++c) {
            // The tolerance applies to x and y separately, so a corner may be off by up to 1.41
            // times tol along the diagonal.
            if (std::fabs(found[f + c].x - truth[t + c].x) > tol ||
                std::fabs(found[f + c].y - truth[t + c].y) > tol) {
                return false;
            }
        }
        return true;
    };
    for (size_t t = 0; t < truth.size(); t += 4) {
        bool matched = false;
        for (size_t f = 0; f < found.size() && !matched; f += 4) {
            matched = close(f, t);
        }
        std::string got;
        for (const auto& p : found) {
            got += " (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
        }
        EXPECT_TRUE(matched) << "quad " << t / 4 << " not found among" << got;
    }
}

TEST(DetectQuadByLines, DrawnQuadsAgainstTheirCorners)
{
    struct Case {
        const char* name;
        std::vector<std::vector<Pt>> polys;
        bool merge;
        std::vector<Pt> truth; // upper pair left to right, then lower pair
        double tol; // corners snap to the pixel the corner test scores best
    };
    // Polygons are listed around their outline but truth is not, so the square's last two corners
    // swap places. The first kite's diagonals cross at y = 55, (55 - 40) / 300 = 5 % along the
    // upright one, and no quad is expected. In the second they cross at y = 130, 90 / 300 = 30 %,
    // which is accepted.
    const Case cases[] = {
        {"square", {{{100, 80}, {260, 80}, {260, 240}, {100, 240}}}, true,
         {{100, 80}, {260, 80}, {100, 240}, {260, 240}}, 2.5},
        {"turned quad", {{{120, 70}, {280, 100}, {250, 250}, {90, 220}}}, true,
         {{120, 70}, {280, 100}, {90, 220}, {250, 250}}, 2.5},
        // diagonals crossing at 5 % of one of them
        {"kite at 5 %", {{{200, 40}, {330, 55}, {200, 340}, {70, 55}}}, true, {}, 0.0},
        {"kite at 30 %", {{{200, 40}, {330, 120}, {200, 340}, {70, 140}}}, true,
         {{200, 40}, {330, 120}, {70, 140}, {200, 340}}, 3.5},
        {"two blocks", {{{40, 60}, {150, 60}, {150, 170}, {40, 170}}, {{200, 190}, {320, 190}, {320, 320}, {200, 320}}}, true,
         {{40, 60}, {150, 60}, {40, 170}, {150, 170}, {200, 190}, {320, 190}, {200, 320}, {320, 320}}, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p(360, 380);
        for (const auto& poly : c.polys) {
            p.Fill(poly);
        }
        ExpectCorners(Quads(p, 0, 0, p.width, p.height, c.merge), c.truth, c.tol);
    }
}

TEST(DetectQuadByLines, MoreQuadsThanTheTableHoldsAndEdgesAtTheBorder)
{
    // 36 blocks: the walk keeps the first 25
    Picture grid(420, 420);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            // Blocks of 40 pixels every 62 leave gaps of 22, and the last one ends at 30 + 310 +
            // 40 = 380, well inside the 420-pixel picture.
            double x0 = 30 + c * 62, y0 = 30 + r * 62;
            grid.Fill({{x0, y0}, {x0 + 40, y0}, {x0 + 40, y0 + 40}, {x0, y0 + 40}});
        }
    }
    // The 36 blocks have 144 edges, more than the helper's default of 100 lines. The higher limit
    // makes the quad table, not the line table, the one that fills up.
    auto many = Quads(grid, 0, 0, grid.width, grid.height, true, 400);
    EXPECT_EQ(many.size(), 4u * kMaxLineQuads);

    // a diamond whose corners lie 12 pixels inside the picture, searched 12
    // pixels around: the corner test reaches past the picture (checked under
    // the address sanitizer)
    Picture edge(200, 200);
    edge.Fill({{100, 12}, {188, 100}, {100, 188}, {12, 100}});
    // A search 12 pixels around the corner at x = 188 reaches x = 200, one past the last column.
    auto quad = Quads(edge, 0, 0, edge.width, edge.height, true, 100, 12);
    EXPECT_EQ(quad.size(), 4u);
}

TEST(DetectQuadByLines, MergingAndJunctions)
{
    // pieces lengthened as the detector does before merging
    auto line = [](float x1, float y1, float x2, float y2, int polarity, float extend = 1.5f) {
        float seg[4] = {x1, y1, x2, y2};
        LineData l{};
        // The end points alone do not tell which side of a line is dark, so the polarity is set by
        // hand.
        l.polarity = polarity;
        InitLineDatas(seg, &l, extend);
        return l;
    };
    struct Case {
        const char* name;
        LineData a, b;
        int merged; // lines left
    };
    // In the first two cases the same pieces are given in both orders, since the result must not
    // depend on which comes first. The third pair is 8 pixels apart across the lines, more than
    // the 5.0f passed to MergeLine.
    const Case cases[] = {
        {"3-pixel gap", line(10, 50, 100, 50, -100), line(103, 50, 200, 50, -100), 1},
        {"3-pixel gap, second piece first", line(103, 50, 200, 50, -100), line(10, 50, 100, 50, -100), 1},
        {"side by side 8 pixels apart", line(10, 50, 100, 50, -100), line(103, 58, 200, 58, -100), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineData lines[2] = {c.a, c.b};
        // Merging works in place: the return value is the number of lines left, and a merged line
        // is found at the front of the array.
        int n = MergeLine(lines, 2, 5.0f);
        ASSERT_EQ(n, c.merged);
        if (n == 1) {
            // the merged line spans both pieces and keeps their direction
            EXPECT_GT(lines[0].length, 190.0f);
            EXPECT_GT(lines[0].ux, 0.99f);
            EXPECT_EQ(lines[0].polarity, -100);
        }
    }

    // a T junction: the crossing is at the top line's middle, so no entry
    LineData t[2] = {line(50, 50, 150, 50, -100, 1.0f), line(100, 50, 100, 150, -100, 1.0f)};
    // One entry for each ordered pair of lines, so two lines need 2 * 2.
    short matrix[4];
    EXPECT_EQ(CalculateLineCross(t, matrix, 2, 0.25f / 1.5f, 0, 300, 0, 300), 0);
    // the same lines meeting at their ends make a corner
    LineData l[2] = {line(50, 50, 150, 50, -100, 1.0f), line(50, 50, 50, 150, 100, 1.0f)};
    // A single corner yields 2, which fits a matrix holding each crossing in both orders, (0, 1)
    // and (1, 0).
    EXPECT_EQ(CalculateLineCross(l, matrix, 2, 0.25f / 1.5f, 0, 300, 0, 300), 2);
}

TEST(DetectQuadByLines, StaircaseEdgeClosesAQuadOnlyWhenMerged)
{
    // the top edge steps down 3 pixels halfway along; the riser is shorter
    // than the shortest line kept
    Picture p(360, 320);
    p.Fill({{100, 80}, {180, 80}, {180, 240}, {100, 240}});
    // The second block adjoins the first at x = 180 and shares its bottom edge at y = 240, so only
    // the top edge is broken.
    p.Fill({{180, 83}, {260, 83}, {260, 240}, {180, 240}});
    // The expected top corners lie at different heights, 80 and 83: one merged line has to bridge
    // the step and still pass near both.
    ExpectCorners(Quads(p, 0, 0, p.width, p.height, true), {{100, 80}, {260, 83}, {100, 240}, {260, 240}}, 2.5);
    // Without merging, the top stays in two pieces of about 80 pixels, and neither reaches from
    // the left side to the right side.
    EXPECT_TRUE(Quads(p, 0, 0, p.width, p.height, false).empty());
}

TEST(DetectQuadByLines, WalkPastTheLineTableStopsCleanly)
{
    // a chain of near-parallel lines each crossing the next: the walk never
    // turns a corner and runs past the 64 lines its path holds
    constexpr int n = 3 * kMaxWalkLines;
    std::vector<LineData> lines(n);
    for (int i = 0; i < n; ++i) {
        // Each line is 15 long in x but starts only 10 after the one before, so neighbours overlap
        // by 5. Their y runs from 50 to 50.5 and back in turn, which makes them cross within the
        // overlap, at a very flat angle.
        float seg[4] = {10.0f * i, 50.0f + 0.5f * (i % 2), 10.0f * i + 15.0f, 50.0f + 0.5f * ((i + 1) % 2)};
        InitLineDatas(seg, &lines[size_t(i)], 1.0f);
    }
    std::vector<short> matrix(size_t(n) * n, 0);
    std::vector<int> list(n);
    for (int i = 0; i < n; ++i) {
        // The list names each line once in order, so the walk may start from any of them.
        list[size_t(i)] = i;
        if (i + 1 < n) {
            // The crossings are entered by hand, in both directions and for direct neighbours
            // only. Each line thus leads to the next, and no loop exists that could close a quad.
            matrix[size_t(i) * n + i + 1] = 1;
            matrix[size_t(i + 1) * n + i] = 1;
        }
    }
    // Eight floats per quad, x and y of four corners, for as many quads as the table can hold.
    std::vector<float> corners(8 * kMaxLineQuads, -1.0f);
    // Zero means that the walk gave up without reporting a quad; returning at all shows that it
    // ended on a chain three times as long as its path.
    EXPECT_EQ(GetQuadFromLineCross(lines.data(), matrix.data(), n, list.data(), n, corners.data()), 0);
}

TEST(DetectQuadByLines, FlatAndTinyPicturesGiveNothing)
{
    for (uint8_t shade : {0, 255}) {
        Picture flat(320, 240, shade);
        EXPECT_TRUE(Quads(flat, 0, 0, flat.width, flat.height, true).empty());
    }
    Picture tiny(8, 8);
    // The block's sides are 4 pixels long, below the minimum length of 10 that the helper passes.
    tiny.Fill({{2, 2}, {6, 2}, {6, 6}, {2, 6}});
    EXPECT_TRUE(Quads(tiny, 0, 0, 8, 8, true).empty());
    // Starting at column 4, a width of 8 would end at column 12 of an 8-wide picture, so this call
    // covers a region that does not fit.
    EXPECT_TRUE(Quads(tiny, 4, 0, 8, 8, true).empty());
}

} // namespace
