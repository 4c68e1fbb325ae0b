/*
 * Finds quads in a grey image and returns them as refined corner points, four per quad, in the
 * caller's float list. The public methods differ just in the PassKind and ratio they hand to
 * QuadPass, which takes seed points from that same list, has DetectPoints build candidates and a
 * distance matrix, and runs FindQuad at falling contrast thresholds until enough quads turn up.
 * ValidChessQuad filters the chess passes, and RefineCorner gives the final positions. The corner
 * list is input and output at once, so it must be initialised before the call.
 */
#include "QuadDetect.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CornerRefine.h"
#include "QuadFinder.h"

namespace {

// Side and Chess both switch on FindQuad's side mode and pass the caller's ratio; Chess also drops
// quads that fail ValidChessQuad before they count towards minQuads.
enum class PassKind { Plain, Side, Chess };

float Cross(const Vector2f& a, const Vector2f& b) { return a.x * b.y - a.y * b.x; }

// Convex, and its interior uniformly brighter or darker than around it.
bool ValidChessQuad(const unsigned char* image, int stride, int width, int height,
                    const unsigned short* q, int threshold)
{
    Vector2f p[4];
    for (int k = 0; k < 4; ++k) {
        p[k] = Vector2f(q[2 * k], q[2 * k + 1]);
    }
    Vector2f c(0.0f, 0.0f);
    Vector2f::GetLineCross(c, p[0], p[2], p[1], p[3]);
    float o = Cross(p[1] - p[0], p[2] - p[1]);
    for (int k = 0; k < 4; ++k) {
        if (o * Cross(p[(k + 1) % 4] - p[k], c - p[k]) < 0.0f) {
            return false;
        }
    }
    // a degenerate crossing can land outside the picture
    if (!(c.x >= 0.0f && c.y >= 0.0f && c.x < static_cast<float>(width) &&
          c.y < static_cast<float>(height))) {
        // The test is negated so that NaN, which slips through the loop above because < is false
        // for it, ends here before the casts to int.
        return false;
    }
    int cx = static_cast<int>(c.x), cy = static_cast<int>(c.y);
    // Half the mean side length, so each scan runs from the centre to about the edge: sides of 40
    // and 44 give 84 * 0.25 = 21 steps.
    int lv = static_cast<int>(((p[1] - p[2]).Length() + (p[0] - p[3]).Length()) * 0.25f);
    int lh = static_cast<int>(((p[0] - p[1]).Length() + (p[2] - p[3]).Length()) * 0.25f);
    auto at = [&](int x, int y) { return static_cast<int>(image[y * stride + x]); };
    int up = 0, down = 0, left = 0, right = 0;
    for (int k = 0; k < lv; ++k) {
        // Keeps the first difference over 3 pixels that exceeds the threshold; 0 means none yet. A
        // positive value means the inner pixel is brighter, so one missing or opposite sign among
        // the four directions rejects the quad.
        if (up == 0 && cy - 3 - k >= 1) {
            int d = at(cx, cy - k) - at(cx, cy - k - 3);
            if (std::abs(d) > threshold) {
                up = d;
            }
        }
        if (down == 0 && cy + 3 + k < height) {
            int d = at(cx, cy + k) - at(cx, cy + k + 3);
            if (std::abs(d) > threshold) {
                down = d;
            }
        }
    }
    for (int k = 0; k < lh; ++k) {
        if (left == 0 && cx - 3 - k >= 1) {
            int d = at(cx - k, cy) - at(cx - k - 3, cy);
            if (std::abs(d) > threshold) {
                left = d;
            }
        }
        if (right == 0 && cx + 3 + k < width) {
            int d = at(cx + k, cy) - at(cx + k + 3, cy);
            if (std::abs(d) > threshold) {
                right = d;
            }
        }
    }
    return (up > 0 && down > 0 && left > 0 && right > 0) || (up < 0 && down < 0 && left < 0 && right < 0);
}

int QuadPass(const unsigned char* image, int stride, int width, int height, int minQuads,
             int maxDistance, int minDistance, float* corners, PassKind kind, float ratio)
{
    if (image == nullptr || corners == nullptr || width <= 0 || height <= 0 || stride < width) {
        return 0;
    }
    std::vector<unsigned short> candidates(2 * PatternDetect::kMaxCandidates, 0);
    // The seeds end at the first x that is not above 0, so a caller without seeds must set
    // corners[0] to 0.
    for (int i = 0; i < PatternDetect::kMaxCandidates - 1 && i < PatternDetect::kCornerListPoints; ++i) {
        float x = corners[2 * i], y = corners[2 * i + 1];
        if (!(x > 0.0f)) {
            break;
        }
        // seeds beyond 16 bits are no position in the picture
        if (!(x < 65536.0f && y >= 0.0f && y < 65536.0f)) {
            break;
        }
        candidates[2 * i] = static_cast<unsigned short>(x);
        candidates[2 * i + 1] = static_cast<unsigned short>(y);
    }
    unsigned short* matrix = nullptr;
    int n = PatternDetect::DetectPoints(image, stride, width, height, maxDistance, minDistance,
                                        candidates.data(), &matrix);
    if (matrix == nullptr) {
        return 0;
    }
    // FindQuad overwrites the candidates with its quads, while the matrix still indexes the points
    // as detected, so each retry needs this copy.
    std::vector<unsigned short> saved(candidates.begin(), candidates.begin() + 2 * n);

    int q = 0;
    int threshold = 200;
    // Tries 200, 100 and 50. If even 50 yields fewer than minQuads, its quads are still returned,
    // so callers must check the count.
    for (; threshold >= 50; threshold /= 2) {
        q = FindQuad(image, stride, candidates.data(), matrix, &n, maxDistance, threshold,
                     kind != PassKind::Plain, kind == PassKind::Plain ? 1.0f : ratio, width, height);
        if (kind == PassKind::Chess) {
            int k = 0;
            while (k < q) {
                if (ValidChessQuad(image, stride, width, height, &candidates[8 * k], threshold)) {
                    ++k;
                    continue;
                }
                std::memmove(&candidates[8 * k], &candidates[8 * (k + 1)],
                             static_cast<size_t>(q - k - 1) * 8 * sizeof(unsigned short));
                --q;
            }
        }
        if (q >= minQuads) {
            break;
        }
        // After the round at 50 the candidates must stay as they are: they hold the result.
        if (threshold > 50) {
            std::copy(saved.begin(), saved.end(), candidates.begin());
        }
    }
    delete[] matrix;

    // The caller's list holds 250 points: at most 62 quads fit.
    q = std::min(q, PatternDetect::kMaxQuads);
    for (int k = 0; k < 4 * q; ++k) {
        float x = candidates[2 * k], y = candidates[2 * k + 1];
        if (!(x < width && y < height)) {
            return 0;
        }
        // neighbouring quads share their corners: refine each candidate once
        int earlier = 0;
        while (earlier < k && (candidates[2 * earlier] != candidates[2 * k] ||
                               candidates[2 * earlier + 1] != candidates[2 * k + 1])) {
            ++earlier;
        }
        if (earlier < k) {
            // Copying the refined value keeps a shared corner identical in all its quads; since
            // earlier < k, it has already been written.
            corners[2 * k] = corners[2 * earlier];
            corners[2 * k + 1] = corners[2 * earlier + 1];
            continue;
        }
        RefineCorner(image, stride, width, height, x, y, &corners[2 * k], &corners[2 * k + 1]);
    }
    return q;
}

} // namespace

int PatternDetect::DetectQuads(const unsigned char* image, int stride, int width, int height,
                               int minQuads, int maxDistance, int minDistance, float* corners)
{
    return QuadPass(image, stride, width, height, minQuads, maxDistance, minDistance, corners,
                    PassKind::Plain, 1.0f);
}

int PatternDetect::DetectSideQuads(const unsigned char* image, int stride, int width, int height,
                                   int minQuads, int maxDistance, int minDistance, float* corners,
                                   float sideRatio)
{
    return QuadPass(image, stride, width, height, minQuads, maxDistance, minDistance, corners,
                    PassKind::Side, sideRatio);
}

int PatternDetect::DetectChessQuads(const unsigned char* image, int stride, int width, int height,
                                    int minQuads, int maxDistance, int minDistance, float* corners,
                                    float sideRatio)
{
    return QuadPass(image, stride, width, height, minQuads, maxDistance, minDistance, corners,
                    PassKind::Chess, sideRatio);
}
