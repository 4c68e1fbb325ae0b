// The cloth detector on the generated car's pictures, its small helpers on
// hand-made contours and pictures, and the driver on saved pictures.
#include "AvmCalibration.h"
#include "ClothCar.h"
#include "ClothCorner.h"
#include "ViewParam.h"
#include "../../render/tests/avm_test_root.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <math.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace {

cv::Mat render(const avm_cloth_gen::ClothCar& car, int c) {
    cv::Mat grey(720, 1280, CV_8U);
    avm_cloth_gen::RenderCamera(car, c, grey.data);
    return grey;
}

// The pictures of one cloth type, rendered once for the whole run.
const cv::Mat& picture(int type, int c) {
    static std::map<int, cv::Mat> cache;
    cv::Mat& m = cache[type * 4 + c];
    if (m.empty()) {
        m = render(avm_cloth_gen::MakeClothCar(type, 523, 190, 160, 440), c);
    }
    return m;
}

enum class Spoil { kNone, kBlur, kNoise };

cv::Mat spoiled(const cv::Mat& grey, Spoil s) {
    cv::Mat out = grey.clone();
    if (s == Spoil::kBlur) {
        cv::GaussianBlur(grey, out, cv::Size(0, 0), 1.5);
    } else if (s == Spoil::kNoise) {
        cv::Mat noise(grey.size(), CV_16S), wide;
        cv::theRNG().state = 54;
        cv::randn(noise, 0, 5);
        grey.convertTo(wide, CV_16S);
        wide += noise;
        wide.convertTo(out, CV_8U);
    }
    return out;
}

double pointError(cv::Point2f p, const float* truth) {
    return std::hypot(p.x - truth[0], p.y - truth[1]);
}

bool zeros(const CornerList& l) {
    for (const cv::Point2f& p : l) {
        if (p.x != 0 || p.y != 0) {
            return false;
        }
    }
    return l.size() == 4;
}

// ------------------------------------------------------- generated pictures

// Corners of the sharp pictures that end more than a pixel from the truth,
// per table group (1 for cloth type 1), camera, side and corner: on the two
// refused ones window 1 does not move the corner off its pixel inside the
// square and window 2 moves it more than 1.5 px; on the others the 3 x 3
// window's move is itself that far off.
struct Coarse {
    int group, camera, side, corner;
} const kCoarse[] = {
    {0, 1, 0, 0},  // refused, 1.56 px
    {0, 3, 1, 0},  // 1.21 px
    {1, 0, 0, 1},  // 1.11 px
    {1, 0, 0, 3},  // 1.28 px
    {1, 1, 1, 1},  // 1.12 px
    {1, 2, 1, 1},  // 1.19 px
    {1, 3, 1, 1},  // refused, 1.98 px
};

bool coarse(int type, int camera, int side, int corner) {
    for (const Coarse& k : kCoarse) {
        if (k.group == (type == 1 ? 1 : 0) && k.camera == camera && k.side == side && k.corner == corner) {
            return true;
        }
    }
    return false;
}

// The squares' corners of every picture sit in their truth order: on sharp
// pictures each within a pixel of the truth but the few above, blurred and
// noisy pictures within the bounds of their rows; the boards' outer corners
// within 0.3 px. The errors are printed per camera.
TEST(ClothPictures, every_camera_finds_its_squares_and_expected_board_near_the_truth) {
    struct Case {
        const char* name;
        Spoil spoil;
        // over all pictures, over one picture's eight corners, per corner
        double meanBound, pictureBound, cornerBound, coarseBound;
    } cases[] = {
        {"sharp", Spoil::kNone, 0.65, 1.0, 1.0, 2.0},
        {"blur 1.5 px", Spoil::kBlur, 0.95, 1.2, 3.3, 3.3},
        {"noise 5 grey levels", Spoil::kNoise, 0.7, 0.9, 1.8, 1.8},
    };
    for (const Case& k : cases) {
        double total = 0, overall = 0;
        int count = 0;
        for (int type : {0, 1, 3, 4}) {
            const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(type, 523, 190, 160, 440);
            for (int c = 0; c < 4; c++) {
                SCOPED_TRACE(std::string(k.name) + ", type " + std::to_string(type) + ", camera " + std::to_string(c));
                Corner d;
                d.camera = c;
                d.clothType = type;
                ASSERT_EQ(d.StartDetect(spoiled(picture(type, c), k.spoil)), 1);
                ASSERT_EQ(d.pointSets.size(), type == 0 ? 2u : 3u);
                double sum = 0, worst = 0;
                for (int side = 0; side < 2; side++) {
                    for (int i = 0; i < 4; i++) {
                        const double e = pointError(d.pointSets[side][i], car.points + 16 * c + 8 * side + 2 * i);
                        EXPECT_LE(e, coarse(type, c, side, i) ? k.coarseBound : k.cornerBound)
                            << "side " << side << " corner " << i;
                        sum += e;
                        worst = std::max(worst, e);
                    }
                }
                total += sum;
                count += 8;
                overall = std::max(overall, worst);
                std::printf("%-20s type %d camera %d: squares' mean error %.2f px, worst %.2f px", k.name, type, c,
                            sum / 8, worst);
                EXPECT_LE(sum / 8, k.pictureBound);
                if (car.board[c]) {
                    double boardWorst = 0;
                    for (int i = 0; i < 4; i++) {
                        boardWorst = std::max(boardWorst, pointError(d.pointSets[2][i], car.points + 64 + 8 * c + 2 * i));
                    }
                    std::printf(", board's worst %.2f px", boardWorst);
                    EXPECT_LE(boardWorst, 0.3);
                } else if (type != 0) {
                    EXPECT_TRUE(zeros(d.pointSets[2]));
                }
                std::printf("\n");
            }
        }
        std::printf("%-20s all pictures: squares' mean error %.3f px, worst %.2f px\n", k.name, total / count, overall);
        EXPECT_LE(total / count, k.meanBound) << k.name;
    }
}

TEST(ClothPictures, a_uniform_picture_finds_nothing_and_still_reports_1) {
    for (int grey : {0, 128, 255}) {
        Corner d;
        d.camera = 1;
        d.clothType = 0;
        EXPECT_EQ(d.StartDetect(cv::Mat(720, 1280, CV_8U, cv::Scalar(grey))), 1) << grey;
        ASSERT_EQ(d.pointSets.size(), 2u);
        EXPECT_TRUE(zeros(d.pointSets[0]) && zeros(d.pointSets[1])) << grey;
    }
}

TEST(ClothPictures, camera_2_without_a_board_takes_its_default_box) {
    Corner d;
    d.camera = 2;
    d.clothType = 3;
    // the type 0 cloth has no boards
    ASSERT_EQ(d.StartDetect(picture(0, 2)), 1);
    EXPECT_EQ(d.boardMinX, 353);
    EXPECT_EQ(d.boardMinY, 331);
    EXPECT_EQ(d.boardMaxX, 690);
    EXPECT_EQ(d.boardMaxY, 516);
    EXPECT_EQ(d.boardColumns, 6);
    EXPECT_EQ(d.boardRows, 4);
    ASSERT_EQ(d.pointSets.size(), 3u);
    EXPECT_TRUE(zeros(d.pointSets[2]));
}

TEST(ClothPictures, a_found_board_gives_its_outer_corners_and_their_box) {
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    Corner d;
    d.camera = 1;
    d.clothType = 3;
    d.pointSets.assign(3, CornerList(4, cv::Point2f(0, 0)));
    ASSERT_EQ(d.GetChessboardPoints(picture(3, 1)), 1);
    const float* truth = car.points + 64 + 8;
    for (int i = 0; i < 4; i++) {
        EXPECT_LT(pointError(d.pointSets[2][i], truth + 2 * i), 0.5) << i;
    }
    // the box holds every inner corner, so it reaches past the outer ones
    EXPECT_LE(d.boardMinX, std::min(truth[0], truth[4]) + 1);
    EXPECT_GE(d.boardMaxX, std::max(truth[2], truth[6]) - 1);
    EXPECT_LE(d.boardMinY, std::min(truth[1], truth[3]) + 1);
    EXPECT_GE(d.boardMaxY, std::max(truth[5], truth[7]) - 1);
    EXPECT_LT(d.boardMaxY - d.boardMinY, 200);
}

// ------------------------------------------------------------------ helpers

TEST(ClothHelpers, point_to_segment_distance) {
    struct Case {
        double px, py, x1, y1, x2, y2, want;
    } cases[] = {
        {0, 5, -10, 0, 10, 0, 5},    // over the middle
        {-13, 4, -10, 0, 10, 0, 5},  // before the start
        {13, -4, -10, 0, 10, 0, 5},  // past the end
        {3, 4, 0, 0, 0, 0, 5},       // a segment of no length
        {2, 2, 0, 0, 4, 4, 0},       // on it
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(PointToSegmentDistance(c.px, c.py, c.x1, c.y1, c.x2, c.y2), c.want, 1e-12) << c.px << "," << c.py;
    }
}

TEST(ClothHelpers, fix_point_clamps_into_the_picture) {
    struct Case {
        cv::Point in, want;
    } cases[] = {{{-3, 4}, {0, 4}}, {{5, -1}, {5, 0}}, {{10, 2}, {9, 2}}, {{3, 8}, {3, 7}}, {{12, 9}, {9, 7}}};
    for (const Case& c : cases) {
        cv::Point p = c.in;
        Corner::FixPoint(p, 8, 10);
        EXPECT_EQ(p, c.want) << c.in;
    }
}

TEST(ClothHelpers, corner_sort_orders_by_side_and_tilt) {
    struct Case {
        Quad in;
        int result;
        Quad want;
        int side;  // 0 left, 1 right, -1 none
    } cases[] = {
        // left: leftmost corner low, rightmost high
        {{{100, 300}, {200, 220}, {260, 250}, {160, 340}}, 1, {{200, 220}, {260, 250}, {100, 300}, {160, 340}}, 0},
        // right: leftmost corner high, rightmost low
        {{{800, 250}, {900, 230}, {960, 330}, {860, 350}}, 1, {{800, 250}, {900, 230}, {860, 350}, {960, 330}}, 1},
        // a corner on x = 640 belongs to neither side
        {{{640, 250}, {900, 230}, {960, 330}, {860, 350}}, 0, {{640, 250}, {900, 230}, {960, 330}, {860, 350}}, -1},
        // straddling the middle
        {{{600, 300}, {650, 220}, {700, 250}, {620, 340}}, 0, {{600, 300}, {650, 220}, {700, 250}, {620, 340}}, -1},
        // left with the other two corners level: the later one first
        {{{100, 300}, {160, 260}, {260, 250}, {200, 260}}, 1, {{200, 260}, {260, 250}, {100, 300}, {160, 260}}, 0},
    };
    for (const Case& c : cases) {
        Quad q = c.in;
        std::vector<Quad> left, right;
        EXPECT_EQ(Corner::CornerSort(q, 1280, left, right), c.result) << c.in[0];
        EXPECT_EQ(q, c.want) << c.in[0];
        EXPECT_EQ(left.size(), c.side == 0 ? 1u : 0u);
        EXPECT_EQ(right.size(), c.side == 1 ? 1u : 0u);
    }
}

TEST(ClothHelpers, the_candidate_lowest_in_the_picture_wins) {
    auto quad = [](int y2, int y3) { return Quad{{0, 0}, {0, 0}, {0, y2}, {0, y3}}; };
    struct Case {
        std::vector<Quad> list;
        int which, want;
    } cases[] = {
        {{}, 1, 0},
        {{quad(0, 500), quad(0, 520)}, 1, 1},
        {{quad(0, 520), quad(0, 520)}, 1, 0},
        {{quad(530, 500), quad(510, 520)}, 0, 0},
        {{quad(0, 0), quad(0, 0)}, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Corner::GetBottomRectIndex(c.list, c.which), c.want) << c.list.size() << " " << c.which;
    }
}

// A tiny binary picture from rows of '#' (255) and '.' (0).
cv::Mat binaryOf(const std::vector<std::string>& rows) {
    cv::Mat m((int)rows.size(), (int)rows[0].size(), CV_8U);
    for (int y = 0; y < m.rows; y++) {
        for (int x = 0; x < m.cols; x++) {
            m.at<unsigned char>(y, x) = rows[y][x] == '#' ? 255 : 0;
        }
    }
    return m;
}

TEST(ClothHelpers, a_point_is_joined_through_white_pixels_only) {
    const cv::Mat b = binaryOf({
        "#####...",
        "#...#...",
        "#.#.#...",
        "###.#..#",
        "....##..",
    });
    struct Case {
        cv::Point from, to;
        int want;
    } cases[] = {
        {{0, 0}, {4, 0}, 1},  // along the top row
        {{0, 0}, {4, 4}, 1},  // right first, then down
        {{0, 0}, {2, 3}, 0},  // right along the top, then down is black
        {{0, 1}, {2, 3}, 1},  // right is black, so down, and right when it can
        {{2, 2}, {0, 0}, 0},  // left first is black at once and down... blocked
        {{4, 4}, {7, 3}, 0},  // across black
        {{1, 1}, {0, 3}, 1},  // a black start moves to its first white neighbour
        {{6, 1}, {7, 3}, 1},  // a black start without white neighbours counts as joined
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Corner::CheckValidPoint(c.from, c.to, b), c.want) << c.from << " -> " << c.to;
    }
}

TEST(ClothHelpers, an_edge_pixel_is_white_with_one_to_three_white_neighbours) {
    const cv::Mat b = binaryOf({
        "###....",
        "###..#.",
        "###...#",
    });
    // a neighbour clamped back onto the picture is the pixel itself
    struct Case {
        cv::Point p;
        int want;
    } cases[] = {{{1, 1}, 0}, {{2, 1}, 1}, {{0, 0}, 0}, {{-2, 1}, 0}, {{5, 1}, 0},
                 {{3, 1}, 0}, {{6, 2}, 1}, {{9, 9}, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Corner::CheckBinaryEdge(c.p, b), c.want) << c.p;
    }
}

TEST(ClothHelpers, contour_corners_are_the_extremes_and_the_top_of_the_arc) {
    // a diamond walked from its top: top, right, bottom, left
    std::vector<cv::Point> diamond;
    for (int i = 0; i < 4; i++) diamond.push_back({10 + i, 0 + i});
    for (int i = 0; i < 4; i++) diamond.push_back({14 - i, 4 + i});
    for (int i = 0; i < 4; i++) diamond.push_back({10 - i, 8 - i});
    for (int i = 0; i < 4; i++) diamond.push_back({6 + i, 4 - i});
    struct Case {
        bool right;
        Quad want;
    } cases[] = {
        // the bottom lies between the extremes in contour order, so the walk
        // goes round the other way and meets the top
        {false, {{6, 4}, {14, 4}, {10, 0}, {10, 8}}},
        {true, {{6, 4}, {14, 4}, {10, 0}, {10, 8}}},
    };
    for (const Case& c : cases) {
        Quad out;
        Corner::GetRectInContour(diamond, c.right, out);
        EXPECT_EQ(out, c.want) << c.right;
    }
    // started at the left corner the bottom is not between the extremes: the
    // walk runs from left to right over the top
    std::vector<cv::Point> fromLeft(diamond.begin() + 12, diamond.end());
    fromLeft.insert(fromLeft.end(), diamond.begin(), diamond.begin() + 12);
    Quad out;
    Corner::GetRectInContour(fromLeft, false, out);
    EXPECT_EQ(out, (Quad{{6, 4}, {14, 4}, {10, 0}, {10, 8}}));
    // equal distances: the higher point wins
    const std::vector<cv::Point> flatTop = {{0, 5}, {2, 1}, {4, 0}, {6, 1}, {8, 5}, {4, 9}};
    Corner::GetRectInContour(flatTop, false, out);
    EXPECT_EQ(out[2], cv::Point(4, 0));
}

TEST(ClothHelpers, corners_move_onto_the_dark_region_unless_the_quad_straddles_the_middle) {
    // a left square: leftmost corner low, rightmost high
    cv::Mat binary(720, 1280, CV_8U, cv::Scalar(0));
    const cv::Point drawn[4] = {{300, 300}, {380, 340}, {330, 430}, {250, 390}};
    cv::fillConvexPoly(binary, drawn, 4, cv::Scalar(255));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    ASSERT_EQ(contours.size(), 1u);
    Quad quad;
    cv::approxPolyDP(contours[0], quad, 5, true);
    ASSERT_EQ(quad.size(), 4u);
    Corner::GetRectInBinary(binary, contours[0], quad);
    // top, bottom, right, left
    const cv::Point want[4] = {drawn[0], drawn[2], drawn[1], drawn[3]};
    for (int i = 0; i < 4; i++) {
        EXPECT_LE(cv::norm(quad[i] - want[i]), 1.5) << i << ": " << quad[i];
    }

    const Quad straddling = {{600, 300}, {700, 300}, {700, 400}, {600, 400}};
    const Quad onTheMiddle = {{640, 300}, {700, 300}, {700, 400}, {660, 400}};
    for (const Quad& q : {straddling, onTheMiddle}) {
        Quad moved = q;
        Corner::GetRectInBinary(binary, contours[0], moved);
        EXPECT_EQ(moved, q);
    }
}

TEST(ClothHelpers, sub_pixel_step_keeps_zeros_and_refuses_large_moves) {
    cv::Mat grey(100, 100, CV_8U, cv::Scalar(220));
    cv::rectangle(grey, cv::Rect(40, 40, 40, 40), cv::Scalar(30), cv::FILLED);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.0);
    // window 1 moves none of these; window 2 moves the first 0.9 px, window 4
    // the second 3.3 px onto the corner
    std::vector<CornerList> sets = {
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{40.6f, 40.0f}, {43.0f, 40.0f}, {60.0f, 60.0f}, {10.0f, 10.0f}},
        {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
    };
    const std::vector<CornerList> before = sets;
    Corner::CornerSubPix(grey, sets);
    EXPECT_EQ(sets[0], before[0]);
    EXPECT_EQ(sets[2], before[2]);
    CornerList atWindow2 = {before[1][0]};
    cv::cornerSubPix(grey, atWindow2, cv::Size(2, 2), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
    EXPECT_EQ(sets[1][0], atWindow2[0]) << "the first window that moves it decides";
    EXPECT_LT(std::hypot(sets[1][0].x - 39.5f, sets[1][0].y - 39.5f), 0.6);
    EXPECT_EQ(sets[1][1], before[1][1]) << "a move beyond 1.5 px is refused for good";
    EXPECT_EQ(sets[1][2], before[1][2]) << "inside a flat dark region nothing moves";
    EXPECT_EQ(sets[1][3], before[1][3]) << "on flat ground nothing moves";
}

// SelectRect's per-camera rules on filled quads of a binary picture.
TEST(ClothHelpers, camera_rules_pick_candidates) {
    struct Case {
        int camera;
        Quad candidate;  // TL, TR, BL, BR
        bool left, accepted;
    } cases[] = {
        // top edge twice the bottom one: camera 0's left side takes it
        {0, {{200, 300}, {400, 300}, {250, 420}, {350, 420}}, true, true},
        {1, {{200, 300}, {400, 300}, {250, 420}, {350, 420}}, true, false},
        // left edge 1.4 times the top: camera 3 refuses, camera 2 passes
        {3, {{950, 300}, {1000, 300}, {950, 370}, {1000, 370}}, false, false},
        {2, {{950, 300}, {1000, 300}, {950, 370}, {1000, 370}}, false, true},
        {3, {{950, 300}, {1000, 300}, {950, 380}, {1000, 380}}, false, true},
        // outside camera 1's left region
        {1, {{60, 300}, {200, 300}, {60, 420}, {200, 420}}, true, false},
    };
    for (const Case& c : cases) {
        cv::Mat binary(720, 1280, CV_8U, cv::Scalar(0));
        const cv::Point poly[4] = {c.candidate[0], c.candidate[1], c.candidate[3], c.candidate[2]};
        cv::fillConvexPoly(binary, poly, 4, cv::Scalar(255));
        Corner d;
        d.camera = c.camera;
        d.clothType = 0;
        std::vector<Quad> left, right;
        (c.left ? left : right).push_back(c.candidate);
        std::vector<CornerList> found;
        d.SelectRect(binary, left, right, found, c.camera);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_TRUE(left.empty() && right.empty());
        EXPECT_EQ(!zeros(found[c.left ? 0 : 1]), c.accepted) << "camera " << c.camera << " " << c.candidate[0];
        EXPECT_TRUE(zeros(found[c.left ? 1 : 0]));
    }
}

TEST(ClothHelpers, a_polygon_over_the_board_is_dropped_only_when_a_board_is_expected) {
    // one dark square left of the middle, over the default board box's x
    cv::Mat grey(720, 1280, CV_8U, cv::Scalar(220));
    const cv::Point poly[4] = {{420, 420}, {480, 300}, {560, 320}, {500, 440}};
    cv::fillConvexPoly(grey, poly, 4, cv::Scalar(30));
    for (int type : {0, 3}) {
        Corner d;
        d.camera = 0;
        d.clothType = type;
        d.pointSets.assign(3, CornerList(4, cv::Point2f(0, 0)));
        d.boardMinX = 488;
        d.boardMinY = 380;
        d.boardMaxX = 843;
        d.boardMaxY = 516;
        cv::Mat binary, edges;
        cv::adaptiveThreshold(grey, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 151, 0);
        cv::Canny(binary, edges, 100, 250);
        std::vector<CornerList> found;
        EXPECT_EQ(d.GetRect(grey, binary, edges, 0, found), 1);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(zeros(found[0]), type == 3) << "type " << type;
    }
}

TEST(ClothHelpers, canny_thresholds_follow_the_magnitude_histogram) {
    cv::Mat src(90, 120, CV_8U);
    cv::theRNG().state = 7;
    cv::randu(src, 0, 256);
    cv::GaussianBlur(src, src, cv::Size(0, 0), 2.0);
    cv::Mat dx, dy;
    cv::Sobel(src, dx, CV_16S, 1, 0, 3);
    cv::Sobel(src, dy, CV_16S, 0, 1, 3);
    cv::Mat magnitude = cv::abs(dx) + cv::abs(dy);
    magnitude.convertTo(magnitude, CV_32F);
    double maxv = 0;
    cv::minMaxLoc(magnitude, nullptr, &maxv);
    const int bins = (int)std::min(255.0, maxv);
    const float range[2] = {0, (float)maxv};
    const float* ranges[1] = {range};
    cv::Mat hist;
    cv::calcHist(&magnitude, 1, nullptr, cv::Mat(), hist, 1, &bins, ranges);
    const int total = (int)(src.rows * src.cols * 0.7);
    double sum = 0;
    int i = 0;
    for (; i < bins; i++) {
        sum += hist.at<float>(i);
        if (sum > total) {
            break;
        }
    }
    const double high = (float)(i + 1) * (float)maxv / (float)bins;
    double low = -1, got = -1;
    Corner::AdaptiveFindThreshold(dx, dy, &low, &got);
    EXPECT_DOUBLE_EQ(got, high);
    EXPECT_DOUBLE_EQ(low, high * 0.4);
    Corner::FindThreshold(src, &low, &got, 3);
    EXPECT_DOUBLE_EQ(got, high);

    const cv::Mat flat(20, 30, CV_8U, cv::Scalar(77));
    Corner::FindThreshold(flat, &low, &got, 3);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(got, 0);
}

// ------------------------------------------------------------------- driver

std::string logText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClothDriver : public ::testing::Test {
public:
    void SetUp() override {
        setenv("HEADUNIT_LOG", log.c_str(), 1);
        std::ofstream(log, std::ios::trunc);
    }
    void TearDown() override {
        unsetenv("HEADUNIT_LOG");
        unlink(log.c_str());
    }
    void save(int c, const cv::Mat& grey) {
        ASSERT_TRUE(cv::imwrite(root.path("/sdcard/avm/" + std::to_string(c + 1) + ".bmp"), grey));
    }
    std::vector<float> defaults() const { return std::vector<float>(ImagesPoints, ImagesPoints + 96); }
    std::vector<float> points() const { return std::vector<float>(pViewParam->CalibPoints, pViewParam->CalibPoints + 96); }
    size_t count(const std::string& line) const {
        const std::string text = logText(log);
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            n++;
        }
        return n;
    }
    AvmTestRoot root;
    std::string log = "/tmp/avm_cloth_corner_test_" + std::to_string(getpid()) + ".log";
};

TEST_F(ClothDriver, detects_the_four_cameras_into_the_points) {
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(4, 523, 190, 160, 440);
    for (int c = 0; c < 4; c++) {
        save(c, picture(4, c));
    }
    pViewParam->CalibBlock[4] = 4;
    AvmDetectCorner();
    const std::vector<float> got = points();
    for (int c = 0; c < 4; c++) {
        for (int i = 0; i < 8; i++) {
            const int at = 16 * c + 2 * i;
            EXPECT_LT(std::hypot(got[at] - car.points[at], got[at + 1] - car.points[at + 1]), 1.6) << c << " " << i;
        }
        for (int i = 0; i < 8; i++) {
            const int at = 64 + 8 * c + i;
            if (c < 2) {
                EXPECT_NEAR(got[at], car.points[at], 1.0) << c;
            } else {
                EXPECT_EQ(got[at], ImagesPoints[at]) << "type 4 has no side boards";
            }
        }
    }
    // both squares of every picture at the first offset: one search each
    EXPECT_EQ(count("leftPoint:"), 4u);
    EXPECT_EQ(count("GetPoints chessboard sucess!,"), 2u);
    EXPECT_EQ(count("GetPoints chessboard failed!,"), 0u);
    EXPECT_EQ(count("---GetPoints,debug cloth type:4"), 4u);
    EXPECT_EQ(count("GetPoints finish,3"), 1u);
}

TEST_F(ClothDriver, type_2_detects_as_type_0_and_writes_no_board) {
    for (int c = 0; c < 4; c++) {
        save(c, picture(3, c));
    }
    pViewParam->CalibBlock[4] = 2;
    AvmDetectCorner();
    const std::vector<float> got = points();
    EXPECT_EQ(std::vector<float>(got.begin() + 64, got.end()), std::vector<float>(ImagesPoints + 64, ImagesPoints + 96));
    EXPECT_NE(std::vector<float>(got.begin(), got.begin() + 64), std::vector<float>(ImagesPoints, ImagesPoints + 64));
    EXPECT_EQ(count("---GetPoints,debug cloth type:0"), 4u);
    EXPECT_EQ(count("chessboard"), 0u);
    EXPECT_EQ(m_Corner[1].clothType, 0);
    EXPECT_EQ(m_Corner[1].pointSets.size(), 2u);
}

TEST_F(ClothDriver, an_unknown_type_reads_nothing_but_sets_the_cameras) {
    for (int i = 0; i < 4; i++) {
        m_Corner[i].camera = 7;
        m_Corner[i].clothType = 3;
    }
    pViewParam->CalibBlock[4] = 5;
    std::vector<float> mine(96, 9.0f);
    for (int c = 0; c < 4; c++) {
        GetPoints(mine.data(), c);
    }
    EXPECT_EQ(mine, std::vector<float>(96, 9.0f));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m_Corner[i].camera, i);
        EXPECT_EQ(m_Corner[i].clothType, 3);
    }
    EXPECT_EQ(logText(log).find("GetPoints"), std::string::npos);
}

TEST_F(ClothDriver, camera_0_without_its_board_keeps_the_board_points) {
    save(0, picture(0, 0));
    pViewParam->CalibBlock[4] = 3;
    std::vector<float> mine = defaults();
    GetPoints(mine.data(), 0);
    EXPECT_EQ(std::vector<float>(mine.begin() + 64, mine.begin() + 72),
              std::vector<float>(ImagesPoints + 64, ImagesPoints + 72));
    EXPECT_NE(std::vector<float>(mine.begin(), mine.begin() + 16), std::vector<float>(ImagesPoints, ImagesPoints + 16));
    EXPECT_EQ(count("GetPoints chessboard failed!,0"), 1u);
}

// Missing, unreadable, tiny, wrong-sized, black and saturated pictures:
// the camera's points stay, with the failure or the not-found lines.
TEST_F(ClothDriver, bad_pictures_leave_the_points_and_say_why) {
    struct Case {
        const char* name;
        std::function<void(ClothDriver&)> make;
        const char* line;
    } cases[] = {
        {"missing", [](ClothDriver&) {}, "GetPoints failed,1"},
        {"unreadable", [](ClothDriver& t) { t.root.write("/sdcard/avm/2.bmp", {'B', 'M', 1, 2, 3}); },
         "GetPoints failed,1"},
        {"tiny", [](ClothDriver& t) { t.save(1, cv::Mat(3, 2, CV_8U, cv::Scalar(50))); }, "GetPoints failed,1"},
        {"wrong size", [](ClothDriver& t) { t.save(1, cv::Mat(480, 640, CV_8U, cv::Scalar(50))); },
         "GetPoints failed,1"},
        {"black", [](ClothDriver& t) { t.save(1, cv::Mat(720, 1280, CV_8U, cv::Scalar(0))); },
         "GetPoints left failed!,1"},
        {"saturated", [](ClothDriver& t) { t.save(1, cv::Mat(720, 1280, CV_8U, cv::Scalar(255))); },
         "GetPoints right failed!,1"},
    };
    pViewParam->CalibBlock[4] = 1;
    for (const Case& c : cases) {
        std::ofstream(log, std::ios::trunc);
        unlink(root.path("/sdcard/avm/2.bmp").c_str());
        c.make(*this);
        std::vector<float> mine = defaults();
        EXPECT_NO_THROW(GetPoints(mine.data(), 1)) << c.name;
        EXPECT_EQ(mine, defaults()) << c.name;
        EXPECT_EQ(count(c.line), 1u) << c.name << ": " << logText(log);
    }
}

}  // namespace
