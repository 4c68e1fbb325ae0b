/*
 * Turns straight segments into quads. DetectQuadByLines gives every usable segment a signed
 * contrast (polarity), lengthens and optionally merges the lines, and CalculateLineCross then
 * fills an n by n matrix of signed crossing distances. ClearLessMatrixElement thins that matrix,
 * GetQuadFromLineCross walks it from line to line to collect four corners, and the corners are
 * finally refined on the contrast picture and filtered by their diagonals. The steps change the
 * shared line array and matrix in place, so their order is fixed, and after CalculateLineCross
 * both line indices and matrix stride follow the count it returns.
 */
#include "QuadByLines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kEps = 1e-6f;
// The contrast and corner tests read up to about 12 pixels around a point;
// the contrast picture carries a replicated border this wide.
constexpr int kPad = 16;

// Tests a position along a segment, 0 at its start and 1 at its end, with a small tolerance at
// both ends. NaN from a 0/0 division fails both comparisons and is refused.
bool Accepted(float t)
{
    return t > -kEps && t < 1.000001f;
}

Vector2f P1(const LineData& l)
{
    return {l.x1, l.y1};
}
Vector2f P2(const LineData& l)
{
    return {l.x2, l.y2};
}
Vector2f Mid(const LineData& l)
{
    return {l.cx, l.cy};
}
Vector2f Dir(const LineData& l)
{
    return {l.ux, l.uy};
}

float Cross(const Vector2f& p, const Vector2f& q)
{
    return p.x * q.y - p.y * q.x;
}

// The matrix is row-major with stride n, so n must be the count the matrix was last packed for.
short& At(short* m, int n, int i, int j)
{
    return m[static_cast<size_t>(i) * n + j];
}

// Whether the far end of one line, projected on the other, falls inside it.
bool ProjectsInside(const Vector2f& end, const LineData& other)
{
    // The foot must lie less than half a length from the middle of the other line. The cast to int
    // also refuses a foot within one pixel of that line's first end.
    Vector2f foot = end.GetPointOnLine(P1(other), P2(other));
    return (foot - Mid(other)).Length() < other.length / 2.0f &&
           static_cast<int>((foot - P1(other)).Length()) != 0;
}

} // namespace

// Slope and intercept of y = k * x + intercept. For (0, 1) and (2, 5), k = -4 / -2 = 2 and
// intercept = (1 * 2 - 0 * 5) / 2 = 1. Once the ends are at most one pixel apart in x, k is pinned
// to 1e6.
void GetLineKB(Vector2f a, Vector2f b, float& k, float& intercept)
{
    float dx = b.x - a.x;
    float divisor;
    if (std::fabs(dx) < 1e-6f) {
        k = 1e6f;
        divisor = 1.0f;
    } else if (std::fabs(dx) <= 1.0f) {
        k = 1e6f;
        divisor = a.x < b.x ? 1.0f : -1.0f;
    } else {
        k = (a.y - b.y) / (a.x - b.x);
        divisor = dx;
    }
    intercept = (a.y * b.x - a.x * b.y) / divisor;
}

// Here the tolerance for "vertical" grows with the length, and for such a line intercept holds the
// mean x instead of a y value. For (10, 0) to (12, 50) the length is about 50, the tolerance 4 and
// dx 2, so k = 1e6 and intercept = 11.
void GetLineSlopeAndInteract(const float* p1, const float* p2, float& k, float& intercept)
{
    float len = std::hypot(p2[0] - p1[0], p2[1] - p1[1]);
    float tol = len < 40.0f ? 3.0f : (len < 90.0f ? 4.0f : 6.0f);
    if (std::fabs(p1[0] - p2[0]) <= tol) {
        k = 1e6f;
        intercept = (p1[0] + p2[0]) / 2.0f;
    } else {
        k = (p1[1] - p2[1]) / (p1[0] - p2[0]);
        intercept = (p1[1] * p2[0] - p1[0] * p2[1]) / (p2[0] - p1[0]);
    }
}

// The ends may come in either order: v = 3 between 5 and 1 gives -2 / -4 = 0.5. With a equal to b
// the quotient is infinite or NaN, so the answer is false.
bool Between(float v, float a, float b)
{
    return Accepted((v - a) / (b - a));
}

// Fills everything derived from the two end points. Polarity is left alone, so the caller has to
// set it.
void InitLineDatas(const float* segment, LineData* line, float extendFactor)
{
    line->x1 = segment[0];
    line->y1 = segment[1];
    line->x2 = segment[2];
    line->y2 = segment[3];
    float dx = line->x2 - line->x1, dy = line->y2 - line->y1;
    line->length = std::sqrt(dx * dx + dy * dy);
    line->cx = (line->x1 + line->x2) / 2.0f;
    line->cy = (line->y1 + line->y2) / 2.0f;
    // A zero-length segment gets the direction (1, 0) to avoid dividing by zero.
    line->ux = line->length > 0.0f ? dx / line->length : 1.0f;
    line->uy = line->length > 0.0f ? dy / line->length : 0.0f;
    GetLineKB(P1(*line), P2(*line), line->k, line->b);
    // Folds the direction into -pi/2 to pi/2, so that a slanted line has the same angle whichever
    // end comes first: (-0.6, 0.8) and (0.6, -0.8) both give asin(-0.8).
    line->angle = line->ux >= 0.0f ? std::asin(line->uy) : std::asin(-line->uy);
    if (extendFactor > 1.0f) {
        // The line grows by 10 to 100 pixels in total, half at each end, so the middle stays put.
        // With factor 1.2, length 100 becomes 120, while length 20 becomes 30 because 4 is raised
        // to 10.
        float extra = std::clamp((extendFactor - 1.0f) * line->length, 10.0f, 100.0f);
        line->length += extra;
        line->x1 = line->cx - line->ux * line->length / 2.0f;
        line->y1 = line->cy - line->uy * line->length / 2.0f;
        line->x2 = line->cx + line->ux * line->length / 2.0f;
        line->y2 = line->cy + line->uy * line->length / 2.0f;
    }
}

// Crossing of segments ab and cd. Vertical segments are handled first because they have no finite
// slope. A false result may still leave a value in point: it is written before the last range
// test, but not for parallel lines.
bool DetectIntersect(Vector2f a, Vector2f b, Vector2f c, Vector2f d, float* point)
{
    if (std::fabs(a.x - b.x) < kEps) {
        if (std::fabs(c.x - d.x) < kEps) {
            return false;
        }
        if (!Accepted((a.x - c.x) / (d.x - c.x))) {
            return false;
        }
        float yy = c.y + (a.x - c.x) * (d.y - c.y) / (d.x - c.x);
        point[0] = a.x;
        point[1] = yy;
        return Accepted((yy - a.y) / (b.y - a.y));
    }
    if (std::fabs(c.x - d.x) < kEps) {
        if (!Accepted((c.x - a.x) / (b.x - a.x))) {
            return false;
        }
        float yy = b.y + (c.x - b.x) * (b.y - a.y) / (b.x - a.x);
        point[0] = c.x;
        point[1] = yy;
        return Accepted((yy - c.y) / (d.y - c.y));
    }
    // in double: a nearly vertical line has a slope near 1e7, and its
    // products lose the crossing to rounding in single precision
    double k1 = (static_cast<double>(b.y) - a.y) / (static_cast<double>(b.x) - a.x);
    double k2 = (static_cast<double>(d.y) - c.y) / (static_cast<double>(d.x) - c.x);
    if (std::fabs(k1 - k2) < 1e-6) {
        return false;
    }
    // Solves a.y + k1 * (x - a.x) = c.y + k2 * (x - c.x). For (0,0)-(4,4) and (0,4)-(4,0) the
    // slopes are 1 and -1, so x = 4 / 2 = 2 and y = 2.
    double xd = ((static_cast<double>(c.y) - a.y) - (c.x * k2 - a.x * k1)) / (k1 - k2);
    double yd = a.y + k1 * (xd - a.x);
    float xx = static_cast<float>(xd);
    point[0] = xx;
    point[1] = static_cast<float>(yd);
    // Neither segment is vertical here, so checking x alone places the crossing on both.
    return Accepted((xx - a.x) / (b.x - a.x)) && Accepted((xx - c.x) / (d.x - c.x));
}

// Joins nearly collinear lines that touch or almost touch. An absorbed line is marked by length 0
// and squeezed out at the end. Passes repeat until nothing merges, because a grown line may now
// reach others; each merge removes one line, so this ends.
int MergeLine(LineData* lines, int n, float maxGap)
{
    if (n < 2) {
        return n;
    }
    // Treats each record as 13 consecutive 4-byte values, so the layout of LineData must match
    // this count and key. The early break below relies on the lines being ordered by angle.
    PatternDetect::SortFloatArray(reinterpret_cast<float*>(lines), n, 13, 11);
    bool merged = true;
    while (merged) {
        merged = false;
        for (int i = 0; i < n; ++i) {
            if (lines[i].length == 0.0f) {
                continue;
            }
            for (int step = 1; step < n; ++step) {
                int j = (i + step) % n;
                if (lines[j].length == 0.0f) {
                    continue;
                }
                LineData& li = lines[i];
                LineData& lj = lines[j];
                // Past the end of the array the search wraps to the smallest angles, which are
                // half a turn away from the largest. Angles 1.55 and -1.55 differ by -1.55 + 3.14
                // - 1.55 = 0.04, so two nearly vertical lines still meet.
                double diff = i + step >= n ? lj.angle + kPi - li.angle
                                            : static_cast<double>(lj.angle) - li.angle;
                // About 5 degrees. In angle order the lines further on differ even more, so the
                // search for partners of line i stops.
                if (diff > 0.08726) {
                    break;
                }
                const LineData& s = li.length <= lj.length ? li : lj;
                const LineData& g = li.length <= lj.length ? lj : li;
                // From here s is the shorter line and g the longer one; e is the end of s closer
                // to the middle of g, f the other.
                bool firstNearer = (P1(s) - Mid(g)).Length() <= (P2(s) - Mid(g)).Length();
                Vector2f e = firstNearer ? P1(s) : P2(s);
                Vector2f f = firstNearer ? P2(s) : P1(s);
                float t = std::clamp(g.length / 30.0f, 1.0f, 5.0f);
                // The sum of distances from e to both ends of g equals g.length on the segment and
                // grows by twice the overshoot beyond it, so a maxGap of 5 allows a gap of about
                // 2.5 pixels. Both ends of s must also lie close to g: within 3 pixels for a g of
                // length 90.
                if (!((e - P1(g)).Length() + (e - P2(g)).Length() < g.length + maxGap &&
                      e.DistanceToLine(P1(g), P2(g)) < t && f.DistanceToLine(P1(g), P2(g)) < t)) {
                    continue;
                }
                float cand[6] = {li.length,
                                 lj.length,
                                 (P1(li) - P1(lj)).Length(),
                                 (P1(li) - P2(lj)).Length(),
                                 (P2(li) - P1(lj)).Length(),
                                 (P2(li) - P2(lj)).Length()};
                // The merged line is the longest span among the two lines and the four pairs of
                // their ends. Index 0 means line i already covers it and stays unchanged.
                int best = 0;
                for (int c = 1; c < 6; ++c) {
                    if (cand[c] > cand[best]) {
                        best = c;
                    }
                }
                if (best != 0) {
                    float seg[4];
                    int32_t polarity = li.polarity;
                    Vector2f a, b;
                    switch (best) {
                    case 1: a = P1(lj); b = P2(lj); polarity = lj.polarity; break;
                    case 2: a = P1(li); b = P1(lj); break;
                    case 3: a = P1(li); b = P2(lj); break;
                    case 4: a = P2(li); b = P1(lj); break;
                    default: a = P2(li); b = P2(lj); break;
                    }
                    // keep line i's direction, which its polarity refers to
                    if ((b - a).Dot(Dir(li)) < 0.0f) {
                        std::swap(a, b);
                    }
                    seg[0] = a.x;
                    seg[1] = a.y;
                    seg[2] = b.x;
                    seg[3] = b.y;
                    li.polarity = polarity;
                    // Factor 1 recomputes the derived values without lengthening the line a second
                    // time.
                    InitLineDatas(seg, &li, 1.0f);
                }
                lj.length = 0.0f;
                merged = true;
            }
        }
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (lines[i].length > 0.0f) {
            lines[kept++] = lines[i];
        }
    }
    return kept;
}

// Entry (i, j) is the rounded distance from the middle of line i to its crossing with line j,
// negative when the crossing lies in the half of its first end; 0 means no crossing. Entries (i,
// j) and (j, i) are set together. Lines without a crossing are removed, and the matrix is repacked
// to the returned count.
int CalculateLineCross(LineData* lines, short* matrix, int n, float tolerance, float xMin,
                       float xMax, float yMin, float yMax)
{
    std::fill(matrix, matrix + static_cast<size_t>(n) * n, static_cast<short>(0));
    std::vector<int> kept;
    for (int i = 0; i < n; ++i) {
        const LineData& li = lines[i];
        for (int j = i + 1; j < n; ++j) {
            const LineData& lj = lines[j];
            float pt[2] = {0.0f, 0.0f};
            if (!DetectIntersect(P1(li), P2(li), P1(lj), P2(lj), pt)) {
                continue;
            }
            Vector2f xp(pt[0], pt[1]);
            if (!(xp.x > xMin && xp.x < xMax && xp.y > yMin && xp.y < yMax)) {
                continue;
            }
            float di = (xp - Mid(li)).Length(), dj = (xp - Mid(lj)).Length();
            // Corners belong near the ends of both lines, so a crossing too close to either middle
            // is dropped.
            if (!(di / li.length > tolerance && dj / lj.length > tolerance)) {
                continue;
            }
            short mij = static_cast<short>(std::lround(std::min(di, 32767.0f)));
            short mji = static_cast<short>(std::lround(std::min(dj, 32767.0f)));
            if ((xp - P1(li)).Length() / li.length < 0.5f) {
                mij = static_cast<short>(-mij);
            }
            if ((xp - P1(lj)).Length() / lj.length < 0.5f) {
                mji = static_cast<short>(-mji);
            }
            // Around a quad whose sides share one polarity, one side ends where the next begins.
            // With equal polarities, +40 and -30 pass while +40 and +30 are refused; with opposite
            // polarities it is the reverse. Starting the product in double keeps it from
            // overflowing int.
            if (static_cast<double>(li.polarity) * lj.polarity * mij * mji > 0.0) {
                continue;
            }
            Vector2f ui = Dir(li), uj = Dir(lj);
            float c = std::fabs(ui.Dot(uj));
            // Lines within about 10 degrees of each other skip the turn test, since they may be
            // two pieces of one side.
            if (c < 0.985f) {
                // Allows just one turning sense per polarity. With both polarities positive, ui =
                // (1, 0), mij > 0 and mji < 0, a uj of (0, 1) gives a cross product of -0.71 and
                // is refused, while (0, -1) gives +0.71 and passes.
                float si = li.polarity > 0 ? 1.0f : -1.0f;
                float sj = lj.polarity > 0 ? 1.0f : -1.0f;
                Vector2f sv = (ui * si + uj * sj).Normalized();
                Vector2f bv = (ui + uj).Normalized();
                bool reject;
                if (mij < 0 && mji < 0) {
                    reject = Cross(sv, bv) > 0.0f;
                } else if (mij > 0 && mji > 0) {
                    reject = Cross(sv, bv) < 0.0f;
                } else {
                    Vector2f v = mij > 0 ? ui : uj;
                    reject = Cross(sv, v) < 0.0f;
                }
                // Between about 10 and 15 degrees the two lines may lie alongside each other
                // instead of forming a corner. That is the case when the end away from the
                // crossing projects inside the other line.
                if (!reject && c > 0.965f) {
                    Vector2f farI = mij < 0 ? P2(li) : P1(li);
                    Vector2f farJ = mji < 0 ? P2(lj) : P1(lj);
                    reject = ProjectsInside(farI, lj) || ProjectsInside(farJ, li);
                }
                if (reject) {
                    continue;
                }
            }
            At(matrix, n, i, j) = mij;
            At(matrix, n, j, i) = mji;
        }
        // Row i is complete at this point: earlier lines wrote their mirrored entries and the loop
        // above added the later ones.
        bool any = false;
        for (int j = 0; j < n && !any; ++j) {
            any = At(matrix, n, i, j) != 0;
        }
        if (any) {
            kept.push_back(i);
        }
    }
    const int m = static_cast<int>(kept.size());
    std::vector<short> sub(static_cast<size_t>(m) * m);
    for (int a = 0; a < m; ++a) {
        for (int b = 0; b < m; ++b) {
            sub[static_cast<size_t>(a) * m + b] = At(matrix, n, kept[a], kept[b]);
        }
    }
    for (int a = 0; a < m; ++a) {
        // Copying in place works because kept is ascending, so kept[a] is never below a.
        lines[a] = lines[kept[a]];
    }
    std::copy(sub.begin(), sub.end(), matrix);
    return m;
}

// A quad side needs a crossing at both ends. A row with entries of one sign only, such as +40 and
// +12, is erased together with its mirrored entries. Each partner is then checked again, since it
// may have lost its only crossing at one end. The recursion ends because every further step
// removes entries.
void ClearLineCross(short* matrix, int n, int line)
{
    bool pos = false, neg = false, any = false;
    for (int j = 0; j < n; ++j) {
        short v = At(matrix, n, line, j);
        any = any || v != 0;
        pos = pos || v > 0;
        neg = neg || v < 0;
    }
    if (!any || (pos && neg)) {
        return;
    }
    std::vector<int> cleared;
    for (int j = 0; j < n; ++j) {
        if (At(matrix, n, line, j) != 0) {
            At(matrix, n, line, j) = 0;
            At(matrix, n, j, line) = 0;
            cleared.push_back(j);
        }
    }
    for (int j : cleared) {
        ClearLineCross(matrix, n, j);
    }
}

namespace {

int ListRows(const short* matrix, int n, int* list)
{
    int count = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (matrix[static_cast<size_t>(i) * n + j] != 0) {
                list[count++] = i;
                break;
            }
        }
    }
    return count;
}

} // namespace

// Leaves each listed line at most one crossing per end, the one nearest its middle: of +40, +55
// and -38 the +55 goes. Distances of 10000 or more are never kept. list needs room for n entries
// and receives the rows that are still in use, in ascending order.
int ClearLessMatrixElement(short* matrix, int n, int /*ignored*/, int* list)
{
    for (int i = 0; i < n; ++i) {
        ClearLineCross(matrix, n, i);
    }
    int count = ListRows(matrix, n, list);
    for (int ai = 0; ai < count; ++ai) {
        int a = list[ai];
        int bestPos = -1, bestNeg = -1;
        short minPos = 10000, maxNeg = -10000;
        for (int bi = 0; bi < count; ++bi) {
            int b = list[bi];
            short v = At(matrix, n, a, b);
            if (v == 0) {
                continue;
            }
            int loser = -1;
            if (v > 0) {
                if (v < minPos) {
                    loser = bestPos;
                    bestPos = b;
                    minPos = v;
                } else {
                    loser = b;
                }
            } else {
                if (v > maxNeg) {
                    loser = bestNeg;
                    bestNeg = b;
                    maxNeg = v;
                } else {
                    loser = b;
                }
            }
            // The first crossing found at an end displaces nothing, so loser stays -1. Otherwise
            // the dropped pair is cleared on both sides and the losing line is checked again for a
            // missing end.
            if (loser >= 0) {
                At(matrix, n, a, loser) = 0;
                At(matrix, n, loser, a) = 0;
                ClearLineCross(matrix, n, loser);
            }
        }
    }
    return ListRows(matrix, n, list);
}

namespace {

void ClearPath(short* matrix, int n, const int* path, int length)
{
    // the newest line is left out; the walk closes back on the first line
    int k = length - 1;
    if (k < 2) {
        if (k == 1) {
            return;
        }
        return;
    }
    // For the walk 0, 1, 2, 3, 0 the length is 5 and k is 4, which erases the pairs 0-1, 1-2, 2-3
    // and 3-0.
    for (int i = 0; i < k; ++i) {
        int a = path[i], b = path[(i + 1) % k];
        if (a != b) {
            At(matrix, n, a, b) = 0;
            At(matrix, n, b, a) = 0;
        }
    }
}

} // namespace

// Starts a walk at each listed line and follows crossings until four corners are found. Walked
// pairs are erased, so a later start does not report the same quad again. corners must hold 4 *
// kMaxLineQuads points; the result is the number of corners.
int GetQuadFromLineCross(LineData* lines, short* matrix, int n, int* list, int listCount,
                         float* corners)
{
    if (listCount < 4) {
        return 0;
    }
    int quads[kMaxLineQuads][8];
    int quadCount = 0;
    for (int t = 0; t + 4 <= listCount && quadCount < kMaxLineQuads; ++t) {
        const int a0 = list[t];
        int path[kMaxWalkLines];
        int length = 1;
        path[0] = a0;
        Vector2f ref = Dir(lines[a0]);
        int current = a0;
        int pairs[4][2];
        int cornerLine[4];
        int cornerCount = 0;
        while (true) {
            int before = length >= 2 ? path[length - 2] : -1;
            int b = -1;
            // Lines listed before the start are ignored, and the line just left is excluded so the
            // walk does not turn straight back.
            for (int s = t; s < listCount; ++s) {
                int c = list[s];
                if (At(matrix, n, current, c) != 0 && c != before) {
                    b = c;
                    break;
                }
            }
            // The length limit protects path and also stops a walk that never closes.
            if (b < 0 || length == kMaxWalkLines) {
                break;
            }
            path[length++] = b;
            Vector2f ub = Dir(lines[b]);
            // A line within about 10 degrees of the last one continues the same side: the walk
            // moves on without counting a corner, and ref follows the new piece.
            if (std::fabs(ref.Dot(ub)) >= 0.985f) {
                if (b == a0) {
                    ClearPath(matrix, n, path, length);
                    break;
                }
                current = b;
                ref = ub;
                continue;
            }
            pairs[cornerCount][0] = current;
            pairs[cornerCount][1] = b;
            cornerLine[cornerCount] = b;
            ++cornerCount;
            if (cornerCount == 4) {
                if (b == a0 || std::fabs(ub.Dot(Dir(lines[a0]))) > 0.985f) {
                    for (int c = 0; c < 4; ++c) {
                        quads[quadCount][2 * c] = pairs[c][0];
                        quads[quadCount][2 * c + 1] = pairs[c][1];
                    }
                    ++quadCount;
                }
                ClearPath(matrix, n, path, length);
                break;
            }
            if (cornerCount == 3 && cornerLine[1] == a0) {
                ClearPath(matrix, n, path, length);
                break;
            }
            current = b;
            ref = ub;
        }
    }
    int count = 0;
    for (int q = 0; q < quadCount; ++q) {
        for (int c = 0; c < 4; ++c) {
            const LineData& l1 = lines[quads[q][2 * c]];
            const LineData& l2 = lines[quads[q][2 * c + 1]];
            float pt[2] = {0.0f, 0.0f};
            // If the segment test fails, GetLineCross is tried. If that fails too, pt keeps
            // whatever DetectIntersect wrote, or (0, 0).
            if (!DetectIntersect(P1(l1), P2(l1), P1(l2), P2(l2), pt)) {
                Vector2f x;
                if (Vector2f::GetLineCross(x, P1(l1), P2(l1), P1(l2), P2(l2))) {
                    pt[0] = x.x;
                    pt[1] = x.y;
                }
            }
            corners[2 * count] = pt[0];
            corners[2 * count + 1] = pt[1];
            ++count;
        }
    }
    return count;
}

int PatternDetect::DetectQuadByLines(const uint8_t* picture, int stride, int x, int y, int width,
                                     int height, float scale, float extendFactor, float angleTh,
                                     int maxLines, int maxLength, int minLength,
                                     int searchRadius, bool merge, float* corners)
{
    // The region is checked against stride but not against the picture's height, which is not
    // passed in; the caller must keep y + height inside the picture.
    if (picture == nullptr || corners == nullptr || maxLines <= 0 || width <= 0 ||
        height <= 0 || x < 0 || y < 0 || x + width > stride) {
        return 0;
    }
    std::vector<float> segments(static_cast<size_t>(maxLines) * 4);
    int segmentCount = DetectLines(picture, stride, x, y, width, height, scale, angleTh, maxLines,
                                   maxLength, minLength, segments.data());
    if (segmentCount == 0) {
        return 0;
    }

    // Contrast picture with a replicated border, so the tests near the region's
    // edge read inside it.
    std::vector<uint8_t> blurred(static_cast<size_t>(width) * height);
    static const int kOps[6] = {6, 1, 2, 2, 1, 3};
    ImageProcess::GenerateDetectImage(picture, stride, blurred.data(), width, x, y, width, height,
                                      kOps, 1);
    const int padStride = width + 2 * kPad;
    std::vector<uint8_t> padded(static_cast<size_t>(padStride) * (height + 2 * kPad));
    for (int v = 0; v < height + 2 * kPad; ++v) {
        for (int u = 0; u < padStride; ++u) {
            padded[static_cast<size_t>(v) * padStride + u] = static_cast<uint8_t>(
                ClampedPixel(blurred.data(), width, width, height, u - kPad, v - kPad));
        }
    }
    // Points at region pixel (0, 0), so coordinates down to -kPad are valid. For a width of 640
    // the stride is 672 and the offset 16 * 672 + 16 = 10768.
    const uint8_t* contrast = padded.data() + kPad * padStride + kPad;

    std::vector<LineData> lines;
    lines.reserve(segmentCount);
    for (int i = 0; i < segmentCount; ++i) {
        const float* s = &segments[4 * static_cast<size_t>(i)];
        // Segments are in picture coordinates, while the contrast picture starts at the region's
        // corner.
        Vector2f p(s[0] - x, s[1] - y), q(s[2] - x, s[3] - y);
        Vector2f m = (p + q) * 0.5f;
        int g1 = CheckMiddleGradientMax(contrast, padStride, 8, p, q);
        if (std::abs(g1) <= 25) {
            continue;
        }
        // Measures the contrast of each half as well, because the value for the whole segment
        // alone may have a misleading sign.
        int g2 = CheckMiddleGradientMax(contrast, padStride, 8, m, q);
        int g3 = CheckMiddleGradientMax(contrast, padStride, 8, p, m);
        int polarity;
        if ((g1 > 0 && g2 > 0 && g3 > 0) || (g1 < 0 && g2 < 0 && g3 < 0)) {
            polarity = g1;
        } else if (static_cast<long long>(g1) * g2 * g3 < 0) {
            // With nonzero values of mixed sign, a negative product means that one is negative and
            // two are positive, so this is a majority vote on the sign: -30, 40 and 35 give +30.
            // The size always comes from the whole segment.
            polarity = std::abs(g1);
        } else {
            polarity = -std::abs(g1);
        }
        LineData line{};
        line.polarity = polarity;
        InitLineDatas(s, &line, extendFactor);
        lines.push_back(line);
    }
    int n = static_cast<int>(lines.size());
    if (merge) {
        n = MergeLine(lines.data(), n, 5.0f);
    }
    if (n < 4) {
        return 0;
    }
    std::vector<short> matrix(static_cast<size_t>(n) * n);
    // Dividing by extendFactor keeps the limit at a quarter of the original length while the
    // extension is not clamped: for factor 1.25, a line of 100 becomes 125 and 0.2 * 125 = 25.
    n = CalculateLineCross(lines.data(), matrix.data(), n, 0.25f / extendFactor,
                           static_cast<float>(x), static_cast<float>(x + width),
                           static_cast<float>(y), static_cast<float>(y + height));
    std::vector<int> list(std::max(n, 1));
    int listCount = ClearLessMatrixElement(matrix.data(), n, 0, list.data());
    float found[8 * kMaxLineQuads];
    int count = GetQuadFromLineCross(lines.data(), matrix.data(), n, list.data(), listCount, found);

    for (int q = 0; q < count / 4; ++q) {
        float* quad = found + 8 * q;
        // Side lengths are measured on the unrefined corners, so moving one corner does not affect
        // the test of the next.
        Vector2f original[4];
        for (int c = 0; c < 4; ++c) {
            original[c] = {quad[2 * c], quad[2 * c + 1]};
        }
        for (int c = 0; c < 4; ++c) {
            if ((original[c] - original[(c + 1) % 4]).Length() < 16.0f ||
                (original[c] - original[(c + 3) % 4]).Length() < 16.0f) {
                continue;
            }
            float fu = original[c].x - x, fv = original[c].y - y;
            // Written so that NaN is skipped too, before the conversion to int.
            if (!(std::fabs(fu) < 1e6f && std::fabs(fv) < 1e6f)) {
                continue;
            }
            int u0 = static_cast<int>(std::lround(fu)), v0 = static_cast<int>(std::lround(fv));
            int best = 0, bu = 0, bv = 0;
            const int r = searchRadius;
            for (int v = std::max(v0 - r, 0); v <= std::min(v0 + r, height - 1); ++v) {
                for (int u = std::max(u0 - r, 0); u <= std::min(u0 + r, width - 1); ++u) {
                    int score = CheckBlackCornerRev(contrast, padStride, u, v);
                    // On equal scores the first pixel in scan order wins. If no pixel scores above
                    // 0, the corner keeps its line crossing instead of moving to a whole pixel.
                    if (score > best) {
                        best = score;
                        bu = u;
                        bv = v;
                    }
                }
            }
            if (best > 0) {
                quad[2 * c] = static_cast<float>(bu + x);
                quad[2 * c + 1] = static_cast<float>(bv + y);
            }
        }
    }

    int kept = 0;
    for (int q = 0; q < count / 4; ++q) {
        const float* quad = found + 8 * q;
        Vector2f c1(quad[0], quad[1]), c2(quad[2], quad[3]), c3(quad[4], quad[5]),
            c4(quad[6], quad[7]);
        Vector2f xp;
        if (!Vector2f::GetLineCross(xp, c1, c3, c2, c4)) {
            continue;
        }
        float d13 = (c1 - c3).Length(), d24 = (c2 - c4).Length();
        // Each diagonal must be crossed between 0.1 and 0.9 of its length, as measured from c1 and
        // c2. On a diagonal of 100, a crossing 5 pixels from c1 gives |0.05 - 0.5| = 0.45 and the
        // quad is dropped. Zero diagonals are caught before the divisions.
        if (!(d13 > 0.0f && d24 > 0.0f) ||
            std::fabs((xp - c1).Length() / d13 - 0.5f) > 0.4f ||
            std::fabs((xp - c2).Length() / d24 - 0.5f) > 0.4f) {
            continue;
        }
        float* outQuad = corners + 8 * kept;
        std::memcpy(outQuad, quad, 8 * sizeof(float));
        // Sorting by y splits the upper from the lower pair, then each pair is sorted by x.
        // (10,50), (60,12), (58,52), (12,10) become (12,10), (60,12), (10,50), (58,52).
        SortFloatArray(outQuad, 4, 2, 1);
        SortFloatArray(outQuad, 2, 2, 0);
        SortFloatArray(outQuad + 4, 2, 2, 0);
        ++kept;
    }
    return kept * 4;
}
