/*
 * Judges from the 8-bit pixels around a point whether it is a checkerboard crossing, a dark corner
 * or a generic corner. The crossing test samples closed rings, splits them by a threshold into
 * bright and dark runs, and asks for four alternating, balanced runs that grow from the inner ring
 * to the outer; a check of the two edges comes last. The smaller ring sets the threshold and the
 * larger one reuses it. The run limits exist in a block form, a scalar form and the full test, and
 * must change together, or the filters no longer match that test.
 */
#include "ChessCornerTest.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Size of the stack buffers that hold one ring; BadRingSize turns away a larger n before
// SampleRing could write past them.
constexpr int kMaxRing = 256;

inline int Pixel(const unsigned char* image, int stride, int x, int y)
{
    return image[y * stride + x];
}

// Takes a quarter of the ring's length, not the length itself: 24 pixels give q = 6 and a reach of
// 4, 36 give 9 and 6, and other sizes are capped at 8. The reach is also the border margin a ring
// needs.
int RingRadius(int q)
{
    if (q == 6) {
        return 4;
    }
    if (q == 9) {
        return 6;
    }
    return 8;
}

// Closed ring of n pixels around (x, y), starting at the left point and
// running clockwise on screen, its corners cut at 45 degrees.
// Offsets of the rings the detectors use, built once.
struct RingOffsets {
    // The arrays hold 48 entries, the largest ring built here; a longer table needs bigger arrays
    // as well as its own case in SampleRing.
    int n = 0;
    int dx[48] = {};
    int dy[48] = {};
};

// Each i yields one point per quarter, the first point turned by 90 degrees three times. For n =
// 24, q is 6 and l is 4, so the first quarter runs (-4,0), (-4,-1), (-4,-2), (-3,-3), (-2,-4),
// (-1,-4) and the second starts at (0,-4).
RingOffsets MakeRing(int n)
{
    RingOffsets r;
    r.n = n;
    int q = n / 4;
    int l = RingRadius(q);
    for (int i = 0; i < q; ++i) {
        int a = std::min(i, l);
        int b = std::min(q - i, l);
        r.dx[i] = -b, r.dy[i] = -a;
        r.dx[q + i] = a, r.dy[q + i] = -b;
        r.dx[2 * q + i] = b, r.dy[2 * q + i] = a;
        r.dx[3 * q + i] = -a, r.dy[3 * q + i] = b;
    }
    return r;
}

const RingOffsets kRing24 = MakeRing(24);
const RingOffsets kRing36 = MakeRing(36);
const RingOffsets kRing48 = MakeRing(48);

// The table path and the computed path give the same points in the same order, so run labels do
// not depend on which one is taken. n must be a multiple of 4, ring must hold n values, and
// nothing here checks the image bounds.
void SampleRing(const unsigned char* image, int x, int y, int stride, int n, int* ring)
{
    const RingOffsets* known = n == 24 ? &kRing24 : n == 36 ? &kRing36 : n == 48 ? &kRing48 : nullptr;
    if (known != nullptr) {
        const unsigned char* centre = image + static_cast<std::ptrdiff_t>(y) * stride + x;
        for (int i = 0; i < n; ++i) {
            ring[i] = centre[static_cast<std::ptrdiff_t>(known->dy[i]) * stride + known->dx[i]];
        }
        return;
    }
    int q = n / 4;
    int l = RingRadius(q);
    for (int i = 0; i < q; ++i) {
        int a = std::min(i, l);
        int b = std::min(q - i, l);
        ring[i] = Pixel(image, stride, x - b, y - a);
        ring[q + i] = Pixel(image, stride, x + a, y - b);
        ring[2 * q + i] = Pixel(image, stride, x + b, y + a);
        ring[3 * q + i] = Pixel(image, stride, x - a, y + b);
    }
}

// Compares the centre with the four pixels 3 away along the axes. A difference of 9 still counts
// as flat and 10 does not; MarkUnflat uses the same limit, so the row pass and the single-pixel
// test agree. The point needs a margin of 3 pixels.
bool IsFlat(const unsigned char* image, int stride, int x, int y)
{
    int c = Pixel(image, stride, x, y);
    return std::abs(Pixel(image, stride, x, y - 3) - c) <= 9 &&
           std::abs(Pixel(image, stride, x, y + 3) - c) <= 9 &&
           std::abs(Pixel(image, stride, x - 3, y) - c) <= 9 &&
           std::abs(Pixel(image, stride, x + 3, y) - c) <= 9;
}

} // namespace

void MarkUnflat(const unsigned char* image, int stride, int y, int x0, int x1,
                unsigned char* candidates)
{
    // The rows y - 3 and y + 3 are read as well, and the columns x0 - 3 to x1 + 3, so the caller
    // has to keep that margin.
    const unsigned char* row = image + static_cast<std::ptrdiff_t>(y) * stride;
    const unsigned char* up = row - 3 * static_cast<std::ptrdiff_t>(stride);
    const unsigned char* down = row + 3 * static_cast<std::ptrdiff_t>(stride);
    // byte arithmetic throughout keeps the loop in 16 lanes, not 4
    auto far = [](unsigned char a, unsigned char c) {
        // Larger minus smaller stays within 0 to 255, so the narrowing loses nothing, whereas a
        // signed difference would not fit in a byte.
        return static_cast<unsigned char>(static_cast<unsigned char>(std::max(a, c) - std::min(a, c)) > 9);
    };
    for (int x = x0; x <= x1; ++x) {
        unsigned char c = row[x];
        candidates[x] = static_cast<unsigned char>(far(up[x], c) | far(down[x], c) | far(row[x - 3], c) |
                                                   far(row[x + 3], c));
    }
}

namespace {

constexpr int kBlock = 64;

// Transitions and run lengths of one ring around kBlock neighbouring pixels,
// as GetChessChanges counts them: the first sample is dark at the threshold
// itself, the others below it. With four transitions its early stop never
// comes, so the lengths are the whole runs.
template <int N>
void RingRuns(const unsigned char* centre, int stride, const RingOffsets& offsets, int len,
              const unsigned char* threshold, unsigned char* transitions, unsigned char (*runs)[kBlock])
{
    const unsigned char* ring[N];
    for (int i = 0; i < N; ++i) {
        ring[i] = centre + static_cast<std::ptrdiff_t>(offsets.dy[i]) * stride + offsets.dx[i];
    }
    for (int k = 0; k < len; ++k) {
        const unsigned char t = threshold[k];
        unsigned char first = ring[0][k];
        unsigned char dark = first <= t;
        // The ring is closed, so the step from the last sample to the first counts as a transition
        // too. Both ends are compared with > t here, as in GetChessChanges, although later samples
        // are dark only below t.
        unsigned char changes = static_cast<unsigned char>((first > t) != (ring[N - 1][k] > t));
        // Even runs are bright and odd ones dark, so a dark first sample starts in run 1 and the
        // order is then 1, 2, 3, 0. The four lengths add up to N and fit in a byte for the ring
        // sizes used.
        unsigned char run = dark, c0 = run == 0, c1 = run == 1, c2 = 0, c3 = 0;
#pragma GCC unroll 48
        for (int i = 1; i < N; ++i) {
            unsigned char sampleDark = ring[i][k] < t;
            unsigned char change = sampleDark != dark;
            changes = static_cast<unsigned char>(changes + change);
            // Wrapping at 4 joins the tail of the ring to its start: when both ends have the same
            // tone, four changes lead back to the starting run, and its two pieces are counted as
            // one.
            run = static_cast<unsigned char>((run + change) & 3);
            dark = sampleDark;
            c0 = static_cast<unsigned char>(c0 + (run == 0));
            c1 = static_cast<unsigned char>(c1 + (run == 1));
            c2 = static_cast<unsigned char>(c2 + (run == 2));
            c3 = static_cast<unsigned char>(c3 + (run == 3));
        }
        transitions[k] = changes;
        runs[0][k] = c0;
        runs[1][k] = c1;
        runs[2][k] = c2;
        runs[3][k] = c3;
    }
}

inline unsigned char Apart(unsigned char a, unsigned char b)
{
    return static_cast<unsigned char>(std::max(a, b) - std::min(a, b));
}

} // namespace

void MarkCrossCandidates(const unsigned char* image, int stride, int y, int x0, int x1,
                         unsigned char* candidates)
{
    // Fills the whole range with 0 or 1 first. The later steps join their results with &, so they
    // can clear a mark but not bring back a flat pixel.
    MarkUnflat(image, stride, y, x0, x1, candidates);
    // The ring counts of CheckCheckerCross for a block of pixels at once:
    // ring sample i of neighbouring pixels lies in one row, so each step is a
    // run of contiguous bytes the compiler turns into vector code. Every
    // test is in bytes and joined with & rather than &&, so no branch leaves
    // the vector lanes.
    const unsigned char* row = image + static_cast<std::ptrdiff_t>(y) * stride;
    for (int bx = x0; bx <= x1; bx += kBlock) {
        const int len = std::min(kBlock, x1 - bx + 1);
        // A block without a mark already holds its final zeros.
        if (std::memchr(candidates + bx, 1, static_cast<size_t>(len)) == nullptr) {
            continue;
        }
        const unsigned char* centre = row + bx;
        const unsigned char* ring[24];
        for (int i = 0; i < 24; ++i) {
            ring[i] = centre + static_cast<std::ptrdiff_t>(kRing24.dy[i]) * stride + kRing24.dx[i];
        }
        unsigned char threshold[kBlock], wide[kBlock];
        for (int k = 0; k < len; ++k) {
            unsigned char mn = ring[0][k], mx = mn;
            // 24 samples of at most 255 add up to 6120, which fits in 16 bits.
            unsigned short sum = mn;
#pragma GCC unroll 24
            for (int i = 1; i < 24; ++i) {
                unsigned char v = ring[i][k];
                mn = std::min(mn, v);
                mx = std::max(mx, v);
                sum = static_cast<unsigned short>(sum + v);
            }
            auto mean = static_cast<unsigned short>(sum / 24);
            auto middle = static_cast<unsigned short>((static_cast<unsigned short>(mn) + mx) >> 1);
            // Halfway between the mean and the middle of the range, then moved 10 away from
            // mid-grey. Samples from 40 to 200 with mean 130 give middle 120, base 125 and
            // threshold 115. The integer divisions must stay as in GetChessChanges, or the two
            // would split a ring differently.
            auto base = static_cast<unsigned char>((mean + middle) >> 1);
            threshold[k] = static_cast<unsigned char>(base > 128 ? base + 10 : base - 10);
            wide[k] = mx - mn >= 31;
        }
        unsigned char inner[kBlock], outer[kBlock];
        unsigned char c[4][kBlock], d[4][kBlock];
        RingRuns<24>(centre, stride, kRing24, len, threshold, inner, c);
        unsigned char anyInner = 0;
        for (int k = 0; k < len; ++k) {
            // Besides four non-empty runs, opposite runs (0 with 2, 1 with 3) may differ by 3
            // samples at most. Lengths 6, 5, 7, 6 pass; 9, 3, 5, 7 fail because 9 and 5 are 4
            // apart.
            candidates[bx + k] = static_cast<unsigned char>(
                candidates[bx + k] & wide[k] & (inner[k] == 4) & (c[0][k] >= 1) & (c[1][k] >= 1) &
                (c[2][k] >= 1) & (c[3][k] >= 1) & (Apart(c[0][k], c[2][k]) <= 3) &
                (Apart(c[1][k], c[3][k]) <= 3));
            anyInner = static_cast<unsigned char>(anyInner | candidates[bx + k]);
        }
        // the outer ring only where the inner one passed somewhere in the block
        if (anyInner == 0) {
            continue;
        }
        // Takes the thresholds found on the inner ring instead of deriving new ones, as the full
        // test does with its second ring.
        RingRuns<36>(centre, stride, kRing36, len, threshold, outer, d);
        for (int k = 0; k < len; ++k) {
            unsigned char outerFits = static_cast<unsigned char>(
                (outer[k] == 4) & (d[0][k] >= 2) & (d[1][k] >= 2) & (d[2][k] >= 2) & (d[3][k] >= 2) &
                (Apart(d[0][k], d[2][k]) <= 5) & (Apart(d[1][k], d[3][k]) <= 5));
            // Each quadrant must cover more samples on the outer ring than on the inner one. Run
            // labels depend on the quadrant the left point falls in: if the inner ring starts in a
            // bright quadrant, that is run 0, but if the outer ring starts in the dark quadrant
            // before it, the same bright quadrant becomes run 2. The second line pairs the runs
            // for that shift by two.
            unsigned char grows = static_cast<unsigned char>(
                ((d[0][k] > c[0][k]) & (d[1][k] > c[1][k]) & (d[2][k] > c[2][k]) & (d[3][k] > c[3][k])) |
                ((d[2][k] > c[0][k]) & (d[3][k] > c[1][k]) & (d[0][k] > c[2][k]) & (d[1][k] > c[3][k])));
            candidates[bx + k] = static_cast<unsigned char>(candidates[bx + k] & outerFits & grows);
        }
    }
}

namespace {

// Longest circular run of bright (bright == true) or dark samples around the
// ring; shared by GetBWDiff and GetBWDiffRev.
int BWLongestRun(const unsigned char* image, int x, int y, int stride, int n,
                 unsigned char* threshold, bool bright, bool* rejected)
{
    *rejected = true;
    int ring[kMaxRing];
    SampleRing(image, x, y, stride, n, ring);
    int c = Pixel(image, stride, x, y);
    int mn = 256, mx = -1, minIndex = 0;
    for (int i = 0; i < n; ++i) {
        // With <= the last of several equal minima wins. Starting the walk at a darkest sample
        // keeps a bright run in one piece: either that sample is not above t, or the whole ring is
        // bright.
        if (ring[i] <= mn) {
            mn = ring[i];
            minIndex = i;
        }
        mx = std::max(mx, ring[i]);
    }
    int range = mx - mn;
    // The centre must lie in the darkest third of the ring's range or below it. With mn 20 and mx
    // 200 a centre of 80 passes (60 against 60), while 81 is rejected (61 against 59).
    if (c - mn > (mx - c) / 2 || range < 31) {
        return 0;
    }
    // Zero stands for not set yet. The first ring puts the limit a quarter of its range above the
    // centre, or above mn if the centre is darker still, and a later ring reuses it: centre 80 and
    // range 180 give 80 + 45 = 125.
    if (*threshold == 0) {
        *threshold = static_cast<unsigned char>(std::max(c, mn) + range / 4);
    }
    int t = *threshold;
    int longest = 0, run = 0;
    for (int k = 0; k < n; ++k) {
        int v = ring[(minIndex + k) % n];
        bool in = bright ? v > t : v < t;
        if (in) {
            ++run;
        } else {
            longest = std::max(longest, run);
            run = 0;
        }
    }
    // A run that lasts to the end of the walk has no sample after it to close it, so it is
    // compared here.
    longest = std::max(longest, run);
    *rejected = false;
    return longest;
}

// Rings are built from four equal quarters; a length that is not a multiple of 4 would leave the
// last samples of the buffer unset.
bool BadRingSize(int n) { return n <= 0 || n % 4 != 0 || n > kMaxRing; }

// One scan of CheckGradient: strongest 3-pixel difference along a row
// (vertical == false) or column.
struct EdgeScan {
    // Signed: the first pixel minus the one 3 further on, so a positive value is a step from
    // bright to dark. It stays 0 when no step was found, which then fails the minimum of 25.
    int g = 0;
    int pos = 0;
};

} // namespace

// Walks the ring once, sorts its samples into alternating runs and returns the number of
// transitions, or 0 when the tones do not fit a crossing; 5 stands for more than four. runs must
// come in zeroed, because the walk sets only the starting run and increments the others. With too
// little contrast, neither runs nor threshold is written.
int PatternDetect::GetChessChanges(const unsigned char* image, int x, int y, int stride, int n,
                                   unsigned char* threshold, int* runs)
{
    if (BadRingSize(n) || image == nullptr || runs == nullptr || threshold == nullptr) {
        return 0;
    }
    int ring[kMaxRing];
    SampleRing(image, x, y, stride, n, ring);
    int mn = 255, mx = 0, sum = 0;
    for (int i = 0; i < n; ++i) {
        mn = std::min(mn, ring[i]);
        mx = std::max(mx, ring[i]);
        sum += ring[i];
    }
    int range = mx - mn;
    if (range < 31) {
        return 0;
    }
    // A caller passes 0 for its first ring and gets the derived value back, to hand on to the next
    // ring.
    if (*threshold == 0) {
        int base = (sum / n + (mn + mx) / 2) / 2;
        *threshold = static_cast<unsigned char>(base > 128 ? base + 10 : base - 10);
    }
    int t = *threshold;

    int sums[4] = {};
    // Bright runs keep their maximum and dark runs their minimum. Starting at t works for both, as
    // bright samples are not below t and dark ones not above it.
    int extremes[4] = {t, t, t, t};
    bool dark = ring[0] <= t;
    int run = dark ? 1 : 0;
    runs[run] = 1;
    sums[run] = ring[0];
    extremes[run] = ring[0];
    int transitions = ((ring[0] > t) != (ring[n - 1] > t)) ? 1 : 0;
    for (int i = 1; i < n; ++i) {
        bool sampleDark = ring[i] < t;
        if (sampleDark != dark) {
            // A change after the fourth transition settles the result, so the walk stops at 5 and
            // runs then covers only part of the ring.
            if (transitions > 3) {
                ++transitions;
                break;
            }
            run = (run + 1) % 4;
            ++transitions;
            dark = !dark;
        }
        ++runs[run];
        sums[run] += ring[i];
        extremes[run] = (run % 2 == 1) ? std::min(extremes[run], ring[i])
                                        : std::max(extremes[run], ring[i]);
    }
    int means[4] = {};
    for (int r = 0; r < 4; ++r) {
        if (runs[r] >= 1) {
            means[r] = sums[r] / runs[r];
        } else {
            // A plain edge has two transitions and leaves at least one run empty, so it ends up as
            // 0 rather than 2.
            transitions = 0;
        }
    }
    if (transitions >= 1) {
        int m0 = means[0], m1 = means[1], m2 = means[2], m3 = means[3];
        // The two bright runs may differ by 60 at most in their means, and each of the four
        // neighbouring pairs around the ring must be at least 10 apart. This drops rings whose
        // alternation is mere noise about the threshold.
        if ((m0 > m1 && std::abs(m0 - m2) > 60) || (m0 < m1 && std::abs(m1 - m3) > 60) ||
            std::abs(m0 - m1) < 10 || std::abs(m2 - m3) < 10 || std::abs(m0 - m3) < 10 ||
            std::abs(m1 - m2) < 10) {
            transitions = 0;
        }
    }
    // Opposite quadrants should also reach similar peaks: with a range of 120, the brightest
    // samples of runs 0 and 2, or the darkest of 1 and 3, may be 60 apart but not 61.
    if (std::abs(extremes[2] - extremes[0]) > range / 2 ||
        std::abs(extremes[3] - extremes[1]) > range / 2) {
        transitions = 0;
    }
    return transitions;
}

// Takes no image size, so the caller must keep x + 10 and y + 10 inside the image. The left and
// top need only the 8 pixels of the larger ring, as the diagonal test is skipped there.
bool CheckPixelEx(const unsigned char* image, int x, int y, int stride)
{
    if (x >= 10 && y >= 10) {
        int tl = Pixel(image, stride, x - 10, y - 10);
        int tr = Pixel(image, stride, x + 10, y - 10);
        int bl = Pixel(image, stride, x - 10, y + 10);
        int br = Pixel(image, stride, x + 10, y + 10);
        // At a crossing with edges along the axes, the four diagonal pixels lie in four different
        // squares, so any two that share a side must differ in tone, here by at least 45.
        if (std::abs(tl - bl) < 45 || std::abs(tl - tr) < 45 || std::abs(br - bl) < 45 ||
            std::abs(br - tr) < 45) {
            return false;
        }
    }
    unsigned char threshold = 0;
    int c[4] = {};
    if (PatternDetect::GetChessChanges(image, x, y, stride, 36, &threshold, c) != 4) {
        return false;
    }
    if (c[0] < 1 || c[1] < 1 || c[2] < 1 || c[3] < 1 || std::abs(c[0] - c[2]) > 3 ||
        std::abs(c[1] - c[3]) > 3) {
        return false;
    }
    int d[4] = {};
    // threshold still holds the value from the 36-ring, so both rings are split at the same level.
    // The longer ring gets more slack, 5 samples instead of 3, but needs at least 2 in each run.
    if (PatternDetect::GetChessChanges(image, x, y, stride, 48, &threshold, d) != 4) {
        return false;
    }
    return d[0] >= 2 && d[1] >= 2 && d[2] >= 2 && d[3] >= 2 && std::abs(d[0] - d[2]) <= 5 &&
           std::abs(d[1] - d[3]) <= 5;
}

namespace {

// Transitions and run lengths of a ring at threshold t, as GetChessChanges
// counts them until its early stop.
int RingRunsAt(const unsigned char* image, int x, int y, int stride, int n, int t, int* runs)
{
    // Holds 48 samples at most, so n must not exceed that. As in GetChessChanges, runs has to come
    // in zeroed.
    int ring[48];
    SampleRing(image, x, y, stride, n, ring);
    int transitions = (ring[0] > t) != (ring[n - 1] > t);
    bool dark = ring[0] <= t;
    int run = dark ? 1 : 0;
    runs[run] = 1;
    for (int i = 1; i < n; ++i) {
        bool sampleDark = ring[i] < t;
        transitions += sampleDark != dark;
        run = (run + (sampleDark != dark)) % 4;
        dark = sampleDark;
        ++runs[run];
    }
    return transitions;
}

// Whether the rings of CheckCheckerCross can pass: GetChessChanges' threshold,
// transition counts and run lengths and the growth test, without the means
// and extremes, which most pixels next to a plain edge (2 transitions) or in
// speckle never need.
bool RingRunsFit(const unsigned char* image, int x, int y, int stride)
{
    int ring[24];
    SampleRing(image, x, y, stride, 24, ring);
    int mn = 255, mx = 0, sum = 0;
    for (int v : ring) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        sum += v;
    }
    if (mx - mn < 31) {
        return false;
    }
    // Same arithmetic and same narrowing to a byte as in GetChessChanges; the result then serves
    // both rings.
    int base = (sum / 24 + (mn + mx) / 2) / 2;
    int t = static_cast<unsigned char>(base > 128 ? base + 10 : base - 10);
    int c[4] = {}, d[4] = {};
    // four transitions never reach GetChessChanges' early stop
    if (RingRunsAt(image, x, y, stride, 24, t, c) != 4 || c[0] < 1 || c[1] < 1 || c[2] < 1 ||
        c[3] < 1 || std::abs(c[0] - c[2]) > 3 || std::abs(c[1] - c[3]) > 3) {
        return false;
    }
    if (RingRunsAt(image, x, y, stride, 36, t, d) != 4 || d[0] < 2 || d[1] < 2 || d[2] < 2 ||
        d[3] < 2 || std::abs(d[0] - d[2]) > 5 || std::abs(d[1] - d[3]) > 5) {
        return false;
    }
    return (d[0] > c[0] && d[1] > c[1] && d[2] > c[2] && d[3] > c[3]) ||
           (d[2] > c[0] && d[3] > c[1] && d[0] > c[2] && d[1] > c[3]);
}

} // namespace

// The flatness test reads five pixels and comes first, so the 24 ring samples are not fetched on
// plain surface.
bool CheckCheckerCrossPreTests(const unsigned char* image, int stride, int x, int y)
{
    return !IsFlat(image, stride, x, y) && RingRunsFit(image, x, y, stride);
}

int PatternDetect::CheckCheckerCross(const unsigned char* image, int stride, int height, int x, int y)
{
    if (!CheckCheckerCrossPreTests(image, stride, x, y)) {
        return 0;
    }
    return CheckCheckerCrossRings(image, stride, height, x, y);
}

// Counts the runs again although the pre-tests did so, because GetChessChanges also rejects on
// means and extremes, which the pre-tests leave out. Returns 1 for a crossing and 0 otherwise.
int CheckCheckerCrossRings(const unsigned char* image, int stride, int height, int x, int y)
{
    unsigned char threshold = 0;
    int c[4] = {};
    if (PatternDetect::GetChessChanges(image, x, y, stride, 24, &threshold, c) != 4 || c[0] < 1 || c[1] < 1 ||
        c[2] < 1 || c[3] < 1 || std::abs(c[0] - c[2]) > 3 || std::abs(c[1] - c[3]) > 3) {
        return 0;
    }
    int d[4] = {};
    if (PatternDetect::GetChessChanges(image, x, y, stride, 36, &threshold, d) != 4 || d[0] < 2 || d[1] < 2 ||
        d[2] < 2 || d[3] < 2 || std::abs(d[0] - d[2]) > 5 || std::abs(d[1] - d[3]) > 5) {
        return 0;
    }
    // Allows the same two pairings of run labels as MarkCrossCandidates.
    bool grows = (d[0] > c[0] && d[1] > c[1] && d[2] > c[2] && d[3] > c[3]) ||
                 (d[2] > c[0] && d[3] > c[1] && d[0] > c[2] && d[1] > c[3]);
    if (!grows) {
        return 0;
    }
    return CheckGradient(image, x, y, stride, height);
}

// Looks for the strongest step on the row 6 above, the row 6 below, the column 6 left and the
// column 6 right of the point, then tests whether the lines through the opposite finds pass near
// it. width also serves as the row stride, and CheckCheckerCrossRings passes its stride for it.
int CheckGradient(const unsigned char* image, int x, int y, int width, int height)
{
    auto scanRow = [&](int row, int sign, EdgeScan& s) {
        // 23 pairs starting 11 pixels left of x read up to x + 14. Near the right border len
        // shrinks so that the last pair ends at width - 1.
        int xs = std::max(x - 11, 0);
        int len = xs + 26 < width ? 23 : width - 3 - xs;
        for (int k = 0; k < len; ++k) {
            int d = Pixel(image, width, xs + k, row) - Pixel(image, width, xs + k + 3, row);
            // sign 0 takes steps in either direction, while 1 or -1 skips those in the other
            // direction however strong they are. Among equal steps the first is kept.
            if ((sign == 0 || d * sign >= 1) && std::abs(d) > std::abs(s.g)) {
                s.g = d;
                // Position of the second pixel of the pair: a window starting at x - 11 puts it at
                // x - 11 + k + 3.
                s.pos = x - 8 + k;
            }
        }
    };
    auto scanColumn = [&](int column, int sign, EdgeScan& s) {
        int ys = std::max(y - 11, 0);
        int len = ys + 26 < height ? 23 : height - 3 - ys;
        for (int k = 0; k < len; ++k) {
            int d = Pixel(image, width, column, ys + k) - Pixel(image, width, column, ys + k + 3);
            if (d * sign >= 1 && std::abs(d) > std::abs(s.g)) {
                s.g = d;
                s.pos = y - 8 + k;
            }
        }
    };

    EdgeScan top, bottom, left, right;
    scanRow(std::max(y - 6, 0), 0, top);
    if (std::abs(top.g) < 25) {
        return 0;
    }
    scanRow(y + 6 < height ? y + 6 : height - 1, 0, bottom);
    // The squares swap tone across the crossing, so a row going bright to dark above must go dark
    // to bright below.
    if (top.g * bottom.g > 0 || std::abs(bottom.g) < 25) {
        return 0;
    }
    // If the row above goes bright to dark, the upper left square is bright and the lower left
    // dark, so the left column steps with the same sign and the right column with the opposite
    // one.
    int sign = top.g > 0 ? 1 : -1;
    scanColumn(std::max(x - 6, 0), sign, left);
    if (std::abs(left.g) < 25) {
        return 0;
    }
    scanColumn(x + 6 < width ? x + 6 : width - 1, -sign, right);
    if (right.g * left.g > 0 || std::abs(right.g) < 25) {
        return 0;
    }
    // Sideways shift per row over the 12 rows between the two scans. With x = 100, top.pos 98 and
    // bottom.pos 104 the slope is 0.5, and the test value is 100 - 98 - 8 * 0.5 = -2, which is
    // within 5.
    float s1 = static_cast<float>(bottom.pos - top.pos) / 12.0f;
    if (!(std::fabs((x - s1 * y) - (top.pos - s1 * (y - 8))) < 5.0f)) {
        return 0;
    }
    float s2 = static_cast<float>(right.pos - left.pos) / 12.0f;
    return std::fabs((y - s2 * x) - (left.pos - s2 * (x - 8))) < 5.0f ? 1 : 0;
}

// Gives the longest bright run if it fills more than half the ring, otherwise 0: on 24 pixels a
// run of 12 fails and 13 passes. unused is not written, but a null pointer there makes the result
// 0.
int PatternDetect::GetBWDiff(const unsigned char* image, int x, int y, int stride, int n,
                             unsigned char* threshold, int* unused)
{
    if (BadRingSize(n) || image == nullptr || unused == nullptr || threshold == nullptr) {
        return 0;
    }
    bool rejected = false;
    int longest = BWLongestRun(image, x, y, stride, n, threshold, true, &rejected);
    return !rejected && longest > n / 2 ? longest : 0;
}

// Measures the dark run instead and returns the rest of the ring, so the result compares like that
// of GetBWDiff: a dark run of 6 on 24 pixels gives 18. A dark run of half the ring or more gives
// 0.
int PatternDetect::GetBWDiffRev(const unsigned char* image, int x, int y, int stride, int n,
                                unsigned char* threshold, int* unused)
{
    if (BadRingSize(n) || image == nullptr || unused == nullptr || threshold == nullptr) {
        return 0;
    }
    bool rejected = false;
    int longest = BWLongestRun(image, x, y, stride, n, threshold, false, &rejected);
    return !rejected && longest != 0 && longest < n / 2 ? n - longest : 0;
}

namespace {

using RingTest = int (*)(const unsigned char*, int, int, int, int, unsigned char*, int*);

// Runs the given test on both rings with one shared threshold. The part outside the dark corner
// must cover more samples on the larger ring, for example 18 and then 27, and the larger count is
// returned.
int BlackCorner(const unsigned char* image, int stride, int x, int y, RingTest test)
{
    if (image == nullptr || IsFlat(image, stride, x, y)) {
        return 0;
    }
    unsigned char threshold = 0;
    int scratch = 0;
    int r24 = test(image, x, y, stride, 24, &threshold, &scratch);
    if (r24 == 0) {
        return 0;
    }
    int r36 = test(image, x, y, stride, 36, &threshold, &scratch);
    return r36 > r24 ? r36 : 0;
}

} // namespace

int PatternDetect::CheckBlackCorner(const unsigned char* image, int stride, int x, int y)
{
    return BlackCorner(image, stride, x, y, &PatternDetect::GetBWDiff);
}

int PatternDetect::CheckBlackCornerRev(const unsigned char* image, int stride, int x, int y)
{
    return BlackCorner(image, stride, x, y, &PatternDetect::GetBWDiffRev);
}

// Darker and brighter pixels are counted apart, so 8 of each do not make a corner. The hits need
// not be adjacent, and the point needs a margin of 3 pixels.
bool isCorner(const unsigned char* image, int stride, int x, int y)
{
    static constexpr int kCircle[16][2] = {{-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}, {0, 3},  {1, 3},
                                           {2, 2},  {3, 1},  {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                           {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}};
    int c = Pixel(image, stride, x, y);
    int darker = 0, brighter = 0;
    for (const auto& o : kCircle) {
        int v = Pixel(image, stride, x + o[0], y + o[1]);
        if (v < c - 25) {
            ++darker;
        } else if (v > c + 25) {
            ++brighter;
        }
    }
    return darker > 9 || brighter > 9;
}

// Scans column by column, so hits come out ordered by x and then y. out needs two floats per hit
// and no limit is applied, so it must be sized for the area; the 3-pixel border keeps the circle
// inside the rectangle.
int PatternDetect::DetectCorners(const unsigned char* image, int stride, int x0, int y0, int width,
                                 int height, float* out)
{
    if (image == nullptr || out == nullptr) {
        return 0;
    }
    int count = 0;
    for (int x = x0 + 3; x < x0 + width - 3; ++x) {
        for (int y = y0 + 3; y < y0 + height - 3; ++y) {
            if (isCorner(image, stride, x, y)) {
                out[2 * count] = static_cast<float>(x);
                out[2 * count + 1] = static_cast<float>(y);
                ++count;
            }
        }
    }
    return count;
}

// Returns the strongest signed 3-step difference on a line through the midpoint of p and q, at
// right angles to them. For p = (0,0) and q = (10,0) the line runs downwards, so a positive result
// means brighter below. The samples must lie inside the image. Equal points give 0.
int PatternDetect::CheckMiddleGradientMax(const unsigned char* image, int stride, int half,
                                          const Vector2f& p, const Vector2f& q)
{
    float dx = q.x - p.x, dy = q.y - p.y;
    float len = std::sqrt(dx * dx + dy * dy);
    if (image == nullptr || !(len > 0.0f)) {
        return 0;
    }
    float ux = dx / len, uy = dy / len;
    // Scaling the larger component to 1 moves each step t a full pixel along one axis, so no pixel
    // is sampled twice in a row on slanted lines.
    float m = std::max(std::fabs(ux), std::fabs(uy));
    ux /= m;
    uy /= m;
    float nx = -uy, ny = ux;
    float mx = (p.x + q.x) / 2.0f, my = (p.y + q.y) / 2.0f;
    int kept = 0;
    // The second sample lies 3 steps on, so stopping at half - 3 keeps both within half steps of
    // the midpoint; a half below 2 leaves no pair and gives 0.
    for (int t = -half; t <= half - 3; ++t) {
        int ax = static_cast<int>(std::lround(mx + nx * t));
        int ay = static_cast<int>(std::lround(my + ny * t));
        int bx = static_cast<int>(std::lround(mx + nx * (t + 3)));
        int by = static_cast<int>(std::lround(my + ny * (t + 3)));
        int d = Pixel(image, stride, bx, by) - Pixel(image, stride, ax, ay);
        if (std::abs(d) > std::abs(kept)) {
            kept = d;
        }
    }
    return kept;
}
