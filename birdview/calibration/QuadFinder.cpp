/*
 * Builds quads out of candidate points, using a matrix of pairwise distances, where 0 means two
 * points are not linked, and the contrast across the lines between them. FindQuad takes a point P,
 * splits its higher-index links into roughly level edges and the rest, then picks a level partner
 * A, a corner B next to P and a closing corner C. Finder bundles the inputs and measures contrast
 * through EdgeSums. Accepted quads gather in a separate list, since the points must stay readable
 * until the quads overwrite them at the end.
 */
#include "QuadFinder.h"

#include "ImageProcess.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWorkQuads = 250;
constexpr int kNeighbourList = 256;
constexpr int kOutputQuads = PatternDetect::kMaxCandidates / 4;

struct Pt {
    int x;
    int y;
};

inline int RoundHalfAway(float v) { return static_cast<int>(std::lround(v)); }

// Sums five pixels on each side of the middle of a-b, d pixels off the line. For a = (10, 20), b =
// (30, 20) and d = 4, the first sum covers x 18 to 22 at y 16, the second the same x at y 24.
// Coincident points give two zero sums.
void EdgeSums(const unsigned char* image, int stride, int width, int height, int d,
              const unsigned short* a, const unsigned short* b, int* first, int* second)
{
    *first = 0;
    *second = 0;
    int mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2;
    float dx = static_cast<float>(b[0] - a[0]), dy = static_cast<float>(b[1] - a[1]);
    float len = std::sqrt(dx * dx + dy * dy);
    if (!(len > 0.0f)) {
        return;
    }
    float ux = dx / len, uy = dy / len;
    float m = std::max(std::fabs(ux), std::fabs(uy));
    auto read = [&](int x, int y) { return ClampedPixel(image, stride, width, height, x, y); };
    for (int k = -2; k <= 2; ++k) {
        float sx = k * ux / m, sy = k * uy / m;
        *first += read(RoundHalfAway(mx + uy * d + sx), RoundHalfAway(my - ux * d + sy));
        *second += read(RoundHalfAway(mx - uy * d + sx), RoundHalfAway(my + ux * d + sy));
    }
}

struct Finder {
    const unsigned char* image;
    int stride;
    int width;
    int height;
    const unsigned short* points;
    const unsigned short* matrix;
    int count;
    int maxDistance;
    int threshold;
    bool side;
    float ratio;

    int Dist(int i, int j) const { return matrix[i * count + j]; }
    Pt P(int i) const { return {points[2 * i], points[2 * i + 1]}; }

    int FirstEdgeOffset(float length) const
    {
        if (!side) {
            return maxDistance / 40;
        }
        // Works out to about length / 40, but at least 4: with maxDistance 400, a length of 200
        // gives 10 / 2 = 5, while 100 gives 2, raised to 4.
        int g = static_cast<int>(static_cast<float>(maxDistance / 40) /
                                 (static_cast<float>(maxDistance) / length));
        return static_cast<short>(std::max(4, g));
    }

    int EdgeOffset(int d1, int d2) const
    {
        if (!side) {
            return maxDistance / 40;
        }
        // The same scaling in integers, from the mean of two distances. A mean above maxDistance
        // makes per 0, and the minimum of 4 applies.
        int l = d1 / 2 + d2 / 2;
        int per = l > 0 ? maxDistance / l : 0;
        int g = per > 0 ? (maxDistance / 40) / per : 0;
        return static_cast<short>(std::max(4, g));
    }

    // Signed contrast: second-side sum minus first-side sum.
    int Contrast(int a, int b, int offset) const
    {
        int first = 0, second = 0;
        EdgeSums(image, stride, width, height, offset, points + 2 * a, points + 2 * b, &first, &second);
        return second - first;
    }
};

// 0 for equal width and height; 60 by 40 gives 120 / 80 - 1 = 0.5. It relies on the corner order
// top left, top right, bottom right, bottom left.
float Squareness(const unsigned short* q)
{
    int w = (q[2] - q[0]) + (q[4] - q[6]);
    int h = (q[7] - q[1]) + (q[5] - q[3]);
    return std::fabs(static_cast<float>(w) / static_cast<float>(h) - 1.0f);
}

} // namespace

void PatternDetect::CheckTotalLeftAndRight(const unsigned char* image, int stride, int d,
                                           const unsigned short* a, const unsigned short* b,
                                           int* firstSide, int* secondSide)
{
    if (image == nullptr || a == nullptr || b == nullptr || firstSide == nullptr ||
        secondSide == nullptr) {
        return;
    }
    // Without the picture size only the row length bounds the reads; negative
    // coordinates read as 0.
    EdgeSums(image, stride, stride, INT_MAX, d, a, b, firstSide, secondSide);
}

int FindQuad(const unsigned char* image, int stride, unsigned short* points,
             const unsigned short* matrix, const int* countPtr, int maxDistance, int threshold,
             bool sideMode, float sideRatio, int width, int height)
{
    if (image == nullptr || points == nullptr || matrix == nullptr || countPtr == nullptr) {
        return 0;
    }
    const int count = std::min(*countPtr, PatternDetect::kMaxCandidates);
    Finder f{image, stride, width, height, points, matrix, count, maxDistance, threshold,
             sideMode, sideRatio};
    // Exactly 1 turns on two extra checks below, on the width of the lower edge and on other
    // candidates inside the quad, whatever sideMode says.
    const bool plain = sideRatio == 1.0f;

    std::vector<unsigned short> quads;
    quads.reserve(kWorkQuads * 8);
    std::vector<unsigned short> horizontal; // (index, distance) records
    std::vector<int> vertical;
    horizontal.reserve(2 * kNeighbourList);
    vertical.reserve(kNeighbourList);

    for (int i = 0; i + 3 < count && static_cast<int>(quads.size()) < kWorkQuads * 8; ++i) {
        const Pt p = f.P(i);
        horizontal.clear();
        vertical.clear();
        for (int j = i + 1; j < count; ++j) {
            if (f.Dist(i, j) == 0) {
                continue;
            }
            const Pt q = f.P(j);
            float slope = std::fabs(static_cast<float>(q.y - p.y) / static_cast<float>(q.x - p.x));
            bool isHorizontal = false;
            if (slope < 0.5f) {
                float len = std::sqrt(static_cast<float>((q.x - p.x) * (q.x - p.x) +
                                                         (q.y - p.y) * (q.y - p.y)));
                isHorizontal = std::abs(f.Contrast(i, j, f.FirstEdgeOffset(len))) > threshold;
            }
            if (isHorizontal) {
                if (static_cast<int>(horizontal.size()) < 2 * kNeighbourList) {
                    horizontal.push_back(static_cast<unsigned short>(j));
                    horizontal.push_back(static_cast<unsigned short>(f.Dist(i, j)));
                }
            } else if (static_cast<int>(vertical.size()) < kNeighbourList) {
                // Takes the linked points that form no level edge with contrast, diagonals
                // included, because both B and C are drawn from this list.
                vertical.push_back(j);
            }
        }
        int hCount = static_cast<int>(horizontal.size()) / 2;
        if (vertical.size() < 2 || hCount == 0) {
            continue;
        }

        int partners[2] = {horizontal[0], -1};
        if (hCount > 1) {
            PatternDetect::SortShortArray(horizontal.data(), hCount, 2, 1);
            partners[0] = horizontal[0];
            const Pt h0 = f.P(horizontal[0]);
            for (int k = 1; k < hCount; ++k) {
                int h = horizontal[2 * k];
                const Pt ph = f.P(h);
                // A second partner must lie on the other side of P and at most 1.5 times as far as
                // the first, so 60 for 40. P can then be the right corner of one quad and the left
                // corner of another.
                if (partners[1] < 0 && 1.5 * horizontal[1] >= horizontal[2 * k + 1] &&
                    (h0.x - p.x) * (ph.x - p.x) < 0) {
                    partners[1] = h;
                } else if (std::fabs(static_cast<float>(ph.y - p.y) / static_cast<float>(ph.x - p.x)) > 0.25f &&
                           static_cast<int>(vertical.size()) < kNeighbourList) {
                    // A wide quad's diagonal can pass as level: 100 by 40 has slope 0.4. Such
                    // points stay available as C.
                    vertical.push_back(h);
                }
            }
        }

        for (int a : partners) {
            if (a < 0 || static_cast<int>(quads.size()) >= kWorkQuads * 8) {
                continue;
            }
            const Pt pa = f.P(a);
            // B: the corner below P, tightest and of highest contrast.
            int limit = 4 * f.Dist(i, a);
            if (sideRatio > 1.0f) {
                limit = static_cast<int>(static_cast<float>(limit) * sideRatio);
            }
            float lenA = std::sqrt(static_cast<float>((pa.x - p.x) * (pa.x - p.x) + (pa.y - p.y) * (pa.y - p.y)));
            float uax = (pa.x - p.x) / lenA, uay = (pa.y - p.y) / lenA;
            int b = -1, best = 0;
            bool pbSecondBrighter = false;
            for (int cand : vertical) {
                const Pt pb = f.P(cand);
                float lenB = std::sqrt(static_cast<float>((pb.x - p.x) * (pb.x - p.x) + (pb.y - p.y) * (pb.y - p.y)));
                float cosine = uax * ((pb.x - p.x) / lenB) + uay * ((pb.y - p.y) / lenB);
                // 0.985 is the cosine of about 10 degrees, so B may not lie nearly in line with
                // PA. The negated form also drops the NaN from a point that coincides with P.
                if (!(std::fabs(static_cast<double>(cosine)) < 0.985)) {
                    continue;
                }
                int dpb = f.Dist(i, cand), dab = f.Dist(a, cand);
                if (dpb == 0 || dab == 0) {
                    continue;
                }
                int s = dpb + dab;
                if (s >= limit) {
                    continue;
                }
                int c = f.Contrast(i, cand, f.EdgeOffset(dab, dpb));
                // Each accepted B tightens both limits, so a later one must be closer and
                // stronger; the outcome can depend on the list order.
                if (std::abs(c) > threshold && std::abs(c) > best) {
                    b = cand;
                    best = std::abs(c);
                    limit = s;
                    pbSecondBrighter = c > 0;
                }
            }
            if (b < 0) {
                continue;
            }
            const Pt pb = f.P(b);

            // C: the corner below A closing the square with the smallest perimeter.
            int limit3 = 3 * maxDistance;
            int c = -1;
            for (int cand : vertical) {
                if (cand == b) {
                    continue;
                }
                const Pt pc = f.P(cand);
                if (p.x > pa.x ? !(pc.x < pb.x) : !(pc.x > pb.x)) {
                    continue;
                }
                int dpc = f.Dist(i, cand), dac = f.Dist(a, cand), dbc = f.Dist(b, cand);
                if (dpc == 0 || dac == 0 || dbc == 0) {
                    continue;
                }
                // BC, AC and the diagonal PC. PA and PB are the same for every candidate, so
                // leaving them out does not alter the ranking.
                int total = dbc + dpc + dac;
                if (total >= limit3) {
                    continue;
                }
                int offset = f.EdgeOffset(dac, dpc);
                int ac = f.Contrast(a, cand, offset);
                // P to B and A to C run the same way along opposite sides, so the interior is on
                // the first side of one and the second side of the other. Equal polarity therefore
                // shows as opposite signs.
                if (std::abs(ac) <= threshold || (pbSecondBrighter ? !(ac < 0) : !(ac > 0))) {
                    continue;
                }
                if (std::abs(f.Contrast(b, cand, offset)) <= threshold) {
                    continue;
                }
                int dotA = (pc.x - pa.x) * (p.x - pa.x) + (pc.y - pa.y) * (p.y - pa.y);
                int dotB = (pc.x - pb.x) * (p.x - pb.x) + (pc.y - pb.y) * (p.y - pb.y);
                // The angles at A and B must stay between about 26 and 154 degrees, where the
                // cosine is below 0.9 in size. The divisors are nonzero because unlinked pairs
                // were skipped.
                double cosA = std::fabs(static_cast<float>(dotA)) / (static_cast<double>(dac) * f.Dist(i, a));
                double cosB = std::fabs(static_cast<float>(dotB)) / (static_cast<double>(dbc) * f.Dist(i, b));
                if (!(cosA < 0.9) || !(cosB < 0.9)) {
                    continue;
                }
                if (plain) {
                    int top = std::abs(p.x - pa.x);
                    // The lower edge may be slightly shorter than the upper one: for top = 40 it
                    // needs more than 36.
                    if (!(std::abs(pc.x - pb.x) - top > -top / 10)) {
                        continue;
                    }
                }
                c = cand;
                limit3 = total;
            }
            if (c < 0) {
                continue;
            }
            const Pt pc = f.P(c);

            int minX = std::min({p.x, pa.x, pb.x, pc.x});
            int maxX = std::max({p.x, pa.x, pb.x, pc.x});
            int maxY = std::max({p.y, pa.y, pb.y, pc.y});
            if (pa.y > (p.y + maxY) / 2) {
                continue;
            }
            if (plain) {
                bool inside = false;
                for (int m = i + 1; m < count && !inside; ++m) {
                    if (m == a || m == b || m == c) {
                        continue;
                    }
                    const Pt pm = f.P(m);
                    // Another candidate in this box, widened by 10 pixels to the left and right,
                    // rejects the quad; p.y serves as the top even where A lies higher.
                    inside = minX - 10 < pm.x && pm.x < maxX + 10 && p.y < pm.y && pm.y < maxY;
                }
                if (inside) {
                    continue;
                }
            }
            auto ratioBelow = [](int d1, int d2, double factor) {
                return std::max(d1, d2) < factor * std::min(d1, d2);
            };
            // Top against bottom, then the two sides, then the diagonals. The limits are strict:
            // 40 against 79 passes the factor 2, 40 against 80 fails.
            if (!ratioBelow(f.Dist(i, a), f.Dist(b, c), 2.0) ||
                !ratioBelow(f.Dist(a, c), f.Dist(b, i), 1.5) ||
                !ratioBelow(f.Dist(i, c), f.Dist(a, b), 3.0)) {
                continue;
            }
            // P may be the left or the right end of the upper edge; both cases are stored in the
            // one corner order that Squareness and ValidChessQuad read.
            const Pt order[4] = {p.x <= pa.x ? p : pa, p.x <= pa.x ? pa : p,
                                 p.x <= pa.x ? pc : pb, p.x <= pa.x ? pb : pc};
            for (const Pt& o : order) {
                quads.push_back(static_cast<unsigned short>(o.x));
                quads.push_back(static_cast<unsigned short>(o.y));
            }
        }
    }

    int n = static_cast<int>(quads.size()) / 8;
    for (int k = 0; k < n; ++k) {
        int m = k + 1;
        while (m < n) {
            unsigned short* qk = &quads[8 * k];
            unsigned short* qm = &quads[8 * m];
            if (qk[0] != qm[0] || qk[1] != qm[1]) {
                ++m;
                continue;
            }
            // Of two quads with the same first corner, the one further from square goes; on a tie
            // it is the later one.
            int victim = Squareness(qk) > Squareness(qm) ? k : m;
            quads.erase(quads.begin() + 8 * victim, quads.begin() + 8 * victim + 8);
            --n;
        }
    }
    n = std::min(n, kOutputQuads);
    std::memcpy(points, quads.data(), static_cast<size_t>(n) * 8 * sizeof(unsigned short));
    return n;
}
