// A rectangle candidate's corners taken from its contour and moved onto the
// edge of its dark region in the binary picture, within 5 pixels.
#include "ClothCorner.h"

#include <cmath>
#include <functional>

namespace {

// Replaces the rough corners of a four-sided contour by pixels on the border of the white region
// in the binary picture. GetRectInBinary drives it: GetRectInContour picks a left, right, top and
// bottom corner from the contour, CheckBinaryEdge and CheckValidPoint filter the pixels around
// each, and the outermost survivors become the quad. whiteAt computes y * cols + x with no bounds
// check, so points must lie inside the picture, which FixPoint ensures for generated ones, and
// rows must be stored without padding.
bool whiteAt(const cv::Mat& binary, cv::Point p) {
    return binary.data[p.y * binary.cols + p.x] == 255;
}

// The first point of list (in order) that better() prefers to all others.
cv::Point firstBest(const std::vector<cv::Point>& list, const std::function<bool(cv::Point, cv::Point)>& better) {
    cv::Point best = list.empty() ? cv::Point(0, 0) : list[0];
    for (size_t i = 1; i < list.size(); i++) {
        if (better(list[i], best)) {
            best = list[i];
        }
    }
    return best;
}

std::vector<cv::Point> where(const std::vector<cv::Point>& list, const std::function<bool(cv::Point)>& keep) {
    std::vector<cv::Point> out;
    for (const cv::Point& p : list) {
        if (keep(p)) {
            out.push_back(p);
        }
    }
    return out;
}

double distanceTo(cv::Point p, cv::Point a, cv::Point b) {
    return PointToSegmentDistance(p.x, p.y, a.x, a.y, b.x, b.y);
}

}  // namespace

// Projects the point onto the segment and measures to an end when the foot falls outside. For (0,
// 0) to (10, 0), point (4, 3) gives dot 40 of 100, foot (4, 0) and distance 3; (12, 0) gives dot
// 120 and distance 2. A segment of zero length gives dot 0 and returns before the division.
double PointToSegmentDistance(double px, double py, double x1, double y1, double x2, double y2) {
    const double dx = x2 - x1, dy = y2 - y1;
    const double dot = dx * (px - x1) + dy * (py - y1);
    if (dot <= 0) {
        return std::hypot(px - x1, py - y1);
    }
    const double len2 = dx * dx + dy * dy;
    if (dot >= len2) {
        return std::hypot(px - x2, py - y2);
    }
    const double r = dot / len2;
    return std::hypot(px - (x1 + r * dx), py - (y1 + r * dy));
}

void Corner::FixPoint(cv::Point& p, int rows, int cols) {
    if (p.x < 0) {
        p.x = 0;
    }
    if (p.y < 0) {
        p.y = 0;
    }
    if (p.x >= cols) {
        p.x = cols - 1;
    }
    if (p.y >= rows) {
        p.y = rows - 1;
    }
}

int Corner::CheckBinaryEdge(cv::Point p, const cv::Mat& binary) {
    FixPoint(p, binary.rows, binary.cols);
    if (!whiteAt(binary, p)) {
        return 0;
    }
    const cv::Point around[4] = {{p.x, p.y - 1}, {p.x, p.y + 1}, {p.x - 1, p.y}, {p.x + 1, p.y}};
    int count = 0;
    for (cv::Point n : around) {
        // Past the picture's edge the neighbour clamps back to p itself and counts as white.
        FixPoint(n, binary.rows, binary.cols);
        count += whiteAt(binary, n) ? 1 : 0;
    }
    // Four white neighbours mean the inside of the region, none an isolated pixel; one to three
    // mean its border.
    return count >= 1 && count <= 3 ? 1 : 0;
}

// Tests whether a path of white pixels joins the two points. It steps in x while it can, in y when
// x is blocked, and never turns back. From (10, 10) to (12, 11) with (12, 10) black it goes (11,
// 10), (11, 11), (12, 11) and returns 1.
int Corner::CheckValidPoint(cv::Point from, cv::Point to, const cv::Mat& binary) {
    if (!whiteAt(binary, from)) {
        const cv::Point around[4] = {
            {from.x, from.y - 1}, {from.x, from.y + 1}, {from.x - 1, from.y}, {from.x + 1, from.y}};
        bool moved = false;
        for (cv::Point n : around) {
            FixPoint(n, binary.rows, binary.cols);
            if (whiteAt(binary, n)) {
                from = n;
                moved = true;
                break;
            }
        }
        // With no white pixel at or beside the start, the path is not tested and the answer is 1.
        if (!moved) {
            return 1;
        }
    }
    const int sx = (to.x > from.x) - (to.x < from.x);
    const int sy = (to.y > from.y) - (to.y < from.y);
    int x = from.x, y = from.y;
    for (;;) {
        if (x != to.x) {
            if (whiteAt(binary, {x + sx, y})) {
                x += sx;
            } else if (y == to.y) {
                return 0;
            } else if (whiteAt(binary, {x, y + sy})) {
                y += sy;
            } else {
                return 0;
            }
        } else {
            if (y == to.y) {
                return 1;
            }
            if (!whiteAt(binary, {x, y + sy})) {
                return 0;
            }
            y += sy;
        }
    }
}

// Left, right and bottom are extreme points of the contour; the top is the point farthest from the
// line between left and right, on the stretch that does not pass the bottom. The contour must not
// be empty, and its points must follow the outline in order.
void Corner::GetRectInContour(const std::vector<cv::Point>& contour, bool right, Quad& out) {
    const int n = (int)contour.size();
    int minX = contour[0].x, maxX = contour[0].x, minY = contour[0].y, maxY = contour[0].y;
    int iL = 0, iR = 0, iB = 0;
    for (int i = 0; i < n; i++) {
        const cv::Point& p = contour[i];
        if (p.x <= minX) {
            minX = p.x;
            iL = i;
        } else if (p.x >= maxX) {
            maxX = p.x;
            iR = i;
        }
        if (p.y <= minY) {
            minY = p.y;
        } else if (p.y >= maxY) {
            maxY = p.y;
            iB = i;
        }
    }
    const std::vector<cv::Point> Lx = where(contour, [&](cv::Point p) { return p.x == minX; });
    const std::vector<cv::Point> Rx = where(contour, [&](cv::Point p) { return p.x == maxX && p.x != minX; });
    const std::vector<cv::Point> By = where(contour, [&](cv::Point p) { return p.y == maxY && p.y != minY; });
    cv::Point Lpt, Rpt, Bpt;
    // Several points can share an extreme column or row. On the right side the highest left,
    // lowest right and leftmost bottom point are taken; the left side mirrors this.
    if (right) {
        Lpt = firstBest(Lx, [](cv::Point a, cv::Point b) { return a.y < b.y; });
        Rpt = firstBest(Rx, [](cv::Point a, cv::Point b) { return a.y > b.y; });
        Bpt = firstBest(By, [](cv::Point a, cv::Point b) { return a.x < b.x; });
    } else {
        Lpt = firstBest(Lx, [](cv::Point a, cv::Point b) { return a.y > b.y; });
        Rpt = firstBest(Rx, [](cv::Point a, cv::Point b) { return a.y < b.y; });
        Bpt = firstBest(By, [](cv::Point a, cv::Point b) { return a.x > b.x; });
    }
    cv::Point T(0, 0);
    double best = 0;
    auto visit = [&](int i) {
        const cv::Point& P = contour[i];
        const double d = distanceTo(P, Lpt, Rpt);
        const double diff = d - best;
        // A point more than 0.35 farther wins outright; within 0.35 the higher one wins, even if
        // slightly nearer. With T at y 210 and distance 40.0, a point at y 208 and 39.8 replaces
        // it, and best drops to 39.8.
        if (diff > 0.35 || (diff > -0.35 && P.y < T.y) || (T.y >= P.y && diff > 0.000001)) {
            T = P;
            best = d;
        }
    };
    const int i1 = std::min(iL, iR), i2 = std::max(iL, iR);
    // The contour is a closed ring, so the stretch without the bottom may wrap past its end. With
    // 400 points, left at 50, right at 250 and bottom at 150, indices 0 to 49 and 250 to 399 are
    // visited.
    if (i1 < iB && iB < i2) {
        for (int i = 0; i < i1; i++) {
            visit(i);
        }
        for (int i = i2; i < n; i++) {
            visit(i);
        }
    } else if (i1 < i2) {
        for (int i = i1; i < i2; i++) {
            visit(i);
        }
    }
    out = {Lpt, Rpt, T, Bpt};
}

void Corner::GetRectInBinary(const cv::Mat& binary, const std::vector<cv::Point>& contour, Quad& quad) {
    bool allLeft = true, allRight = true;
    for (const cv::Point& p : quad) {
        allLeft = allLeft && p.x <= 639;
        allRight = allRight && p.x > 640;
    }
    // The incoming corners only decide the side. A quad that crosses the middle, or has a corner
    // at x = 640, is left as it came.
    if (!allLeft && !allRight) {
        return;
    }
    const bool right = allRight;
    Quad W;
    GetRectInContour(contour, right, W);
    std::vector<cv::Point> candidates[4];
    for (int k = 0; k < 4; k++) {
        for (int dy = -5; dy <= 5; dy++) {
            for (int dx = -5; dx <= 5; dx++) {
                cv::Point P = W[k] + cv::Point(dx, dy);
                FixPoint(P, binary.rows, binary.cols);
                if (CheckBinaryEdge(P, binary) == 1 && CheckValidPoint(W[k], P, binary) == 1) {
                    candidates[k].push_back(P);
                }
            }
        }
        // Falling back to the contour corner keeps the list non-empty for the [0] reads below.
        if (candidates[k].empty()) {
            candidates[k].push_back(W[k]);
        }
    }
    // the last point on the extreme column wins its y
    int e = candidates[0][0].x, yL = candidates[0][0].y;
    for (const cv::Point& p : candidates[0]) {
        if (p.x < e) {
            e = p.x;
        }
    }
    for (const cv::Point& p : candidates[0]) {
        if (p.x == e) {
            yL = p.y;
        }
    }
    int l = candidates[1][0].x, yR = candidates[1][0].y;
    for (const cv::Point& p : candidates[1]) {
        if (p.x > l) {
            l = p.x;
        }
    }
    for (const cv::Point& p : candidates[1]) {
        if (p.x == l) {
            yR = p.y;
        }
    }
    int m = candidates[2][0].y, t = candidates[3][0].y;
    for (const cv::Point& p : candidates[2]) {
        m = std::min(m, p.y);
    }
    for (const cv::Point& p : candidates[3]) {
        t = std::max(t, p.y);
    }
    // The reference is the side corner nearest the picture's middle. If the top row m lies below
    // it, row m + 1 may supply the top corner too: m = 300 against 290 considers 300 and 301.
    const int ref = right ? yL : yR;
    const bool near = m > ref;
    const auto S0 = where(candidates[0], [&](cv::Point p) { return p.x == e; });
    const auto S1 = where(candidates[1], [&](cv::Point p) { return p.x == l; });
    const auto S2 = where(candidates[2], [&](cv::Point p) { return p.y == m || (near && p.y == m + 1); });
    const auto S2top = where(candidates[2], [&](cv::Point p) { return p.y == m; });
    const auto S3 = where(candidates[3], [&](cv::Point p) { return p.y == t; });
    if (right) {
        const cv::Point Pl = firstBest(S0, [](cv::Point a, cv::Point b) { return a.y < b.y; });
        const cv::Point Pr = firstBest(S1, [](cv::Point a, cv::Point b) { return a.y > b.y; });
        cv::Point Pt = firstBest(S2, [](cv::Point a, cv::Point b) { return a.x > b.x; });
        const cv::Point Pb = firstBest(S3, [](cv::Point a, cv::Point b) { return a.x < b.x; });
        if (near) {
            const cv::Point c = firstBest(S2top, [](cv::Point a, cv::Point b) { return a.x > b.x; });
            // The pick from both rows gives way to the one from the top row only if that lies
            // farther from the left-right line.
            if (distanceTo(c, Pr, Pl) > distanceTo(Pt, Pr, Pl)) {
                Pt = c;
            }
        }
        quad = {Pb, Pt, Pr, Pl};
    } else {
        const cv::Point Pl = firstBest(S0, [](cv::Point a, cv::Point b) { return a.y > b.y; });
        const cv::Point Pr = firstBest(S1, [](cv::Point a, cv::Point b) { return a.y < b.y; });
        cv::Point Pt = firstBest(S2, [](cv::Point a, cv::Point b) { return a.x < b.x; });
        const cv::Point Pb = firstBest(S3, [](cv::Point a, cv::Point b) { return a.x > b.x; });
        if (near) {
            const cv::Point c = firstBest(S2top, [](cv::Point a, cv::Point b) { return a.x < b.x; });
            if (distanceTo(c, Pr, Pl) > distanceTo(Pt, Pr, Pl)) {
                Pt = c;
            }
        }
        // This order is provisional: CornerSort finds the extremes again and arranges the four.
        quad = {Pt, Pb, Pr, Pl};
    }
}
