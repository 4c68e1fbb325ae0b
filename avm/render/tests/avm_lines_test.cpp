// Ground and pixel conversions, line helpers and the lane-line round.
#include "avm_lane_fixture.h"

#include <gtest/gtest.h>

#include <math.h>

namespace {

// Gives each test a cleared parameter block with the 360 x 600 bird view and an empty set of lane
// lines, as gtest builds a new fixture object for each. The Hough parameters are globals outside
// this object, and SetUp sets them again before each test.
class AvmLines : public ::testing::Test {
protected:
    void SetUp() override {
        p = AvmAllocViewParam();
        memset(static_cast<void*>(p), 0, sizeof(*p));
        // The geometry comes before the thresholds, since those are ground lengths converted to
        // pixels: 20 units become 20 * 600 / 963 = 12.46, stored as 12.
        AvmLaneSetUp(*p);
        AvmLaneThresholds(*p);
    }
    ViewParam* p = nullptr;
    LaneLines lines{};
};

TEST_F(AvmLines, pixels_and_ground_points_convert_both_ways) {
    float px, py, wx, wy;
    // The ground origin lies in the middle of the picture. Its 600 rows cover 523 + 2 * 220 = 963
    // units, so the top edge is 481.5 units ahead.
    AvmWorldPoint2Pixcel(0, 0, &px, &py);
    EXPECT_FLOAT_EQ(px, 180);
    EXPECT_FLOAT_EQ(py, 300);
    AvmPixcel2WorldPoint(180, 300, &wx, &wy);
    EXPECT_FLOAT_EQ(wx, 0);
    EXPECT_FLOAT_EQ(wy, 0);
    // the top edge is R ahead, the picture's right edge Rx to the right
    AvmWorldPoint2Pixcel(0, 481.5f, &px, &py);
    EXPECT_NEAR(py, 0, 1e-4);
    for (float scale : {1.0f, 1.25f}) {
        // Different scales for x and y make a mix-up of the two axes visible in the round trip.
        p->flatScaleX = scale, p->flatScaleY = scale * 0.9f;
        const float pixels[][2] = {{0, 0}, {359, 599}, {17.5f, 420}, {250, 3}};
        for (const auto& q : pixels) {
            AvmPixcel2WorldPoint(q[0], q[1], &wx, &wy);
            AvmWorldPoint2Pixcel(wx, wy, &px, &py);
            EXPECT_NEAR(px, q[0], 1e-3) << scale;
            EXPECT_NEAR(py, q[1], 1e-3) << scale;
        }
        AvmPixcel2WorldPoint(359, 0, &wx, &wy);
        EXPECT_GT(wx, 0);
        EXPECT_GT(wy, 0) << "up the picture is ahead";
    }
    p->flatScaleX = p->flatScaleY = 1;
    for (float d : {10.0f, 40.0f, 300.0f, -25.0f}) {
        EXPECT_LE(abs(getPixcelWidth(d) - getPixcelLength(d)), 1) << d;
        // Truncation is towards zero: 10 units give 6.23 and so 6, and -25 units give -15.58 and
        // so -15. Width and length may differ by one pixel because each is rounded separately.
        EXPECT_EQ(getPixcelWidth(d), (int)(d * 600 / 963)) << d;
    }
}

TEST_F(AvmLines, crossing_point_of_a_vertical_line_keeps_its_column) {
    int x = -1, y = -1;
    // A vertical first line has no finite slope, so its column is taken as it is. The second line
    // is y = 1 + x / 2, which is 4.5 at column 7.
    TwolinesCrossPoint(x, y, LaneSegment(7, 0, 7, 50), LaneSegment(0, 1, 10, 6));
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 4);  // 4.5 truncated
    // x comes from the truncated y, not from the exact crossing at -30
    TwolinesCrossPoint(x, y, LaneSegment(0, 0, 40, 10), LaneSegment(3, 9, 13, 14));
    EXPECT_EQ(y, -7);  // -7.5 truncated
    EXPECT_EQ(x, -28);
    TwolinesCrossPoint(x, y, LaneSegment(0, 0, 10, 31), LaneSegment(0, 10, 10, 10));
    EXPECT_EQ(y, 10);
    EXPECT_EQ(x, 3);
}

TEST_F(AvmLines, insertion_sort_is_stable_in_both_orders) {
    // The sort key is x1; the tag in y1 shows whether equal keys, here the two nines, keep their
    // order.
    auto seg = [](int x1, int tag) { return LaneSegment(x1, tag, 0, 0); };
    std::vector<LaneSegment> v = {seg(5, 0), seg(9, 1), seg(9, 2), seg(2, 3)};
    InsertSort(v, 4, 0);
    const int down[4][2] = {{9, 1}, {9, 2}, {5, 0}, {2, 3}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(v[i][0], down[i][0]) << i;
        EXPECT_EQ(v[i][1], down[i][1]) << i;
    }
    InsertSort(v, 4, 1);
    const int up[4][2] = {{2, 3}, {5, 0}, {9, 1}, {9, 2}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(v[i][0], up[i][0]) << i;
        EXPECT_EQ(v[i][1], up[i][1]) << i;
    }
    const std::vector<LaneSegment> before = v;
    // Order 0 sorts downwards and 1 upwards; another value, or a single element, must leave the
    // vector as it is.
    InsertSort(v, 4, 2);
    InsertSort(v, 1, 0);
    EXPECT_EQ(v, before);
    // only the first n move
    std::vector<LaneSegment> w = {seg(1, 0), seg(3, 1), seg(9, 2)};
    InsertSort(w, 2, 0);
    EXPECT_EQ(w[0][0], 3);
    EXPECT_EQ(w[2][0], 9);
}

TEST_F(AvmLines, edge_support_of_a_segment) {
    // a vertical edge in column 20, rows 0..19, and one in column 0
    cv::Mat edges = cv::Mat::zeros(30, 40, CV_8UC1);
    edges(cv::Rect(20, 0, 1, 20)).setTo(255);
    edges(cv::Rect(0, 0, 1, 20)).setTo(255);
    // The picture is only 40 columns by 30 rows, so the last segment, ending at (40, 40), also
    // leaves it on the right and at the bottom. The cases at two and three columns mark how far
    // beside the segment an edge pixel still counts.
    const struct {
        LaneSegment l;
        int want;
        const char* why;
    } cases[] = {
        {LaneSegment(10, 10, 20, 5), 0, "slope -0.5"},
        {LaneSegment(10, 10, 30, 15), 0, "slope 0.25"},
        {LaneSegment(10, 10, 5, 5), 1, "slope 1 upwards, picture not read"},
        {LaneSegment(20, 0, 20, 20), 1, "on the edge"},
        {LaneSegment(22, 0, 22, 20), 1, "two columns off still touches"},
        {LaneSegment(23, 0, 23, 20), 0, "three columns off"},
        {LaneSegment(20, 0, 20, 23), 1, "three rows past the edge"},
        {LaneSegment(20, 0, 20, 24), 0, "four rows past the edge"},
        {LaneSegment(1, 0, 1, 20), 1, "left border column"},
        {LaneSegment(20, 0, 40, 40), 0, "slope 2 off the edge"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkLineValid(c.l, edges, edges), c.want) << c.why;
    }
}

// Grey picture whose rows are bright between two edges; no edge pixels.
struct PairPicture {
    cv::Mat grey = cv::Mat(600, 360, CV_8UC1, cv::Scalar(100));
    cv::Mat edges = cv::Mat::zeros(600, 360, CV_8UC1);
};

TEST_F(AvmLines, segments_outside_the_window_or_too_flat_are_dropped) {
    PairPicture pic;
    const struct {
        LaneSegment a, b;
        int line;  // lane line that should be found, 0 for none
        const char* why;
    } cases[] = {
        {LaneSegment(10, 150, 10, 400), LaneSegment(25, 150, 25, 400), 0, "x1 = 10 left of the window"},
        {LaneSegment(11, 150, 11, 400), LaneSegment(26, 150, 26, 400), 5, "x1 = 11 inside"},
        {LaneSegment(50, 200, 60, 219), LaneSegment(65, 200, 75, 219), 0, "slope 19/10"},
        {LaneSegment(50, 200, 60, 220), LaneSegment(65, 200, 75, 220), 5, "slope 20/10"},
        {LaneSegment(60, 220, 50, 200), LaneSegment(75, 220, 65, 200), 5, "lower end first"},
        {LaneSegment(100, 150, 100, 400), LaneSegment(115, 150, 115, 400), 0, "x1 = 100 too near the area"},
        {LaneSegment(40, 0, 40, 70), LaneSegment(55, 0, 55, 70), 1, "top zone, above the front seams"},
        {LaneSegment(40, 78, 40, 300), LaneSegment(55, 78, 55, 300), 5, "upper end between the front seams"},
        {LaneSegment(40, 530, 40, 599), LaneSegment(55, 530, 55, 599), 3, "bottom zone"},
        {LaneSegment(40, 300, 40, 512), LaneSegment(55, 300, 55, 512), 5, "lower end between the rear seams"},
        {LaneSegment(260, 150, 260, 400), LaneSegment(275, 150, 275, 400), 6, "right side"},
        {LaneSegment(335, 150, 335, 400), LaneSegment(350, 150, 350, 400), 0, "x1 = 350 = w - 10"},
    };
    for (const auto& c : cases) {
        // Flags and stored edges survive a call, so without the reset a line found in one case
        // would still count in the next.
        lines = LaneLines{};
        pic.grey.setTo(100);
        // fill each row between the two lines
        for (int y = 0; y < 600; y++) {
            // Gives the column of a segment in row y, with the upper end put first so that both
            // directions work. Rows beyond the ends are extrapolated, and a vertical segment
            // returns early, before the division.
            auto col = [y](const LaneSegment& s) {
                const int y1 = std::min(s[1], s[3]);
                const LaneSegment u = s[1] <= s[3] ? s : LaneSegment(s[2], s[3], s[0], s[1]);
                return u[0] == u[2] ? u[0] : u[0] + (y - y1) * (u[2] - u[0]) / (u[3] - u[1]);
            };
            const int xa = col(c.a), xb = col(c.b);
            // Extrapolation can leave the picture: the segment from (50, 200) to (60, 220) is at
            // column -50 in row 0. Such rows stay grey, as colRange would throw on them.
            if (xb > xa + 1 && xa >= 0 && xb <= 360) {
                pic.grey.row(y).colRange(xa + 1, xb).setTo(160);
            }
        }
        placeLaneSegments({c.a, c.b}, pic.grey, pic.edges, lines.refs());
        for (int k = 1; k <= 6; k++) {
            EXPECT_EQ(lines.laneEdgeFound[2 * (k - 1)], k == c.line ? 1 : 0) << c.why << ", lane line " << k;
        }
    }
}

TEST_F(AvmLines, stripe_must_be_brighter_than_both_sides_by_more_than_ten) {
    // The margin applies to each side on its own: 111 against 100 is 11 and passes, while 110
    // against 100 or 111 against 101 is only 10 and fails.
    const struct {
        int inner, left, right;
        int want;
    } cases[] = {
        {111, 100, 100, 1}, {110, 100, 100, 0}, {111, 101, 100, 0}, {111, 100, 101, 0}, {200, 189, 60, 1},
    };
    const LaneSegment A(40, 150, 40, 400), B(55, 150, 55, 400);
    for (const auto& c : cases) {
        PairPicture pic;
        // Columns 40 and 55, where the edges themselves lie, keep the grey of 100; only the areas
        // next to them take the values of the case.
        pic.grey.colRange(0, 40).setTo(c.left);
        pic.grey.colRange(41, 55).setTo(c.inner);
        pic.grey.colRange(56, 360).setTo(c.right);
        lines = LaneLines{};
        EXPECT_EQ(getLaneLine2(5, A, B, pic.grey, pic.edges, lines.refs()), c.want)
            << c.inner << " inside " << c.left << " and " << c.right;
        EXPECT_EQ(lines.laneWidthCount[4], c.want);
        // an edge pixel inside the stripe refuses even a bright one
        pic.edges.at<uint8_t>(275, 47) = 255;
        EXPECT_EQ(getLaneLine2(5, A, B, pic.grey, pic.edges, lines.refs()), 0);
    }
}

TEST_F(AvmLines, stored_right_edge_limits_the_shift_of_a_new_one) {
    const int shift = p->laneMaxShiftPx;
    ASSERT_EQ(shift, 12);
    const LaneSegment A(40, 150, 40, 400);
    // a stripe from A to a right edge at column xb, dark beyond
    auto pair = [&](int xb, int y1, int y2) {
        PairPicture pic;
        pic.grey.colRange(41, xb).setTo(200);
        return getLaneLine2(5, A, LaneSegment(xb, y1, xb, y2), pic.grey, pic.edges, lines.refs());
    };
    ASSERT_EQ(pair(50, 200, 300), 1);
    setLaneLine(5, A, LaneSegment(50, 200, 50, 300), lines.refs());
    // widths stay within 10..40 units, only the shift differs
    EXPECT_EQ(pair(50 + shift + 1, 150, 400), 0);
    EXPECT_EQ(lines.laneWidthCount[4], 1);
    EXPECT_EQ(pair(50 + shift, 150, 400), 1);
    EXPECT_EQ(lines.laneWidthCount[4], 2);
    // a second pair lengthens the stored edges, never shortens them
    setLaneLine(5, A, LaneSegment(50, 100, 50, 250), lines.refs());
    EXPECT_EQ(lines.laneEdges[9][1], 100);
    EXPECT_EQ(lines.laneEdges[9][3], 300);
    EXPECT_EQ(lines.laneEdgeFound[9], 1);
}

TEST_F(AvmLines, round_finds_stripes_ten_to_forty_units_wide_beside_the_area) {
    const struct {
        float width;
        bool found;
    } cases[] = {{25, true}, {14, true}, {36, true}, {6, false}, {60, false}};
    // The stripes run over the full height on both sides, so one round should find either all six
    // lane lines or none.
    for (const auto& c : cases) {
        LaneLines found{};
        const cv::Mat picture =
            AvmStripePicture({{-150, -150 + c.width, 200}, {125, 125 + c.width, 200}});
        cv::Mat out;
        EXPECT_EQ(LdwDetection(picture, out, found.refs()), 0);
        EXPECT_EQ(out.size(), picture.size());
        for (int k = 1; k <= 6; k++) {
            const int j = 2 * (k - 1);
            EXPECT_EQ(found.laneEdgeFound[j], c.found ? 1 : 0) << c.width << " units, lane line " << k;
            if (c.found && found.laneEdgeFound[j] == 1) {
                const float w = found.laneEdges[j + 1][0] - found.laneEdges[j][0];
                // The tolerance of 2.5 pixels leaves room for painted columns being cut to whole
                // pixels and for edges found beside the true border: 25 units are 15.6 pixels.
                EXPECT_NEAR(w, c.width * 600 / 963, 2.5) << c.width << " units, lane line " << k;
                // Also holds for the lines at the top and bottom: more than 300 units, or 186
                // pixels, of the edge must be kept.
                EXPECT_GT(found.laneEdges[j][3] - found.laneEdges[j][1], p->laneLongLengthPx);
                EXPECT_GT(found.laneWidthCount[k - 1], 0);
            }
        }
    }
    // nothing to find on a blank or saturated picture, nor before the Hough
    // parameters are set
    for (uint8_t level : {0, 255}) {
        LaneLines found{};
        cv::Mat out;
        LdwDetection(AvmStripePicture({}, level), out, found.refs());
        EXPECT_EQ(found.laneEdgeFound[0] + found.laneEdgeFound[1], 0);
    }
    // the grey picture weighs R as blue and B as red, as the thresholds were
    // tuned: a blue stripe on dark green stands out, with the true weights
    // it would be 6 levels above its sides
    {
        cv::Mat picture = AvmStripePicture(AvmStartStripes());
        picture.setTo(cv::Scalar(0, 40, 0, 255));
        for (float x0 : {-150.0f, 125.0f}) {
            float a, b, y;
            AvmWorldPoint2Pixcel(x0, 0, &a, &y);
            AvmWorldPoint2Pixcel(x0 + 25, 0, &b, &y);
            // In R, G, B, A order this is pure blue. Weighted as red it gives 0.299 * 255 = 76
            // against 0.587 * 40 = 23 for the background, well above the required margin of 10.
            picture.colRange((int)a, (int)b).setTo(cv::Scalar(0, 0, 255, 255));
        }
        LaneLines found{};
        cv::Mat out;
        LdwDetection(picture, out, found.refs());
        EXPECT_EQ(found.laneEdgeFound[0], 1);
        EXPECT_EQ(found.laneEdgeFound[2], 1);
    }
    // A zero Hough parameter must end the round with nothing found, and an empty picture must
    // return as well.
    HoughLinesP1 = 0;
    LaneLines found{};
    cv::Mat out;
    LdwDetection(AvmStripePicture(AvmStartStripes()), out, found.refs());
    EXPECT_EQ(found.laneEdgeFound[0], 0);
    LdwDetection(cv::Mat(), out, found.refs());
}

}  // namespace
