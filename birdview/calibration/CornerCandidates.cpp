/*
 * Turns an image into a short list of likely checkerboard corners and a matrix of the distances
 * between them. Pixels that pass the corner test are flagged in a byte map, each cluster of flags
 * is reduced to its rounded mean, and the points are sorted by y. Distances outside the wanted
 * range become 0, and points with too few neighbours are then taken out of list and matrix
 * together. The order matters, since matrix indices refer to the sorted list.
 */
#include "CornerCandidates.h"

#include "ChessCornerTest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

void FindNearbyFlag(unsigned char* flags, int width, int x, int y, unsigned int* count,
                    unsigned int* sumX, unsigned int* sumY, int height)
{
    // Explicit stack: a long chain of flags must not exhaust the call stack.
    // The visiting order does not change the cluster or its sums.
    std::vector<std::pair<int, int>> stack;
    // The starting pixel is not counted here: the caller must have cleared its flag and put it
    // into count and sums already.
    stack.emplace_back(x, y);
    while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        // Looks at the same row and the three below, not upwards, since the caller scans from the
        // top. A flag that could be reached only upwards starts a cluster of its own.
        for (int yy = cy; yy <= cy + 3; ++yy) {
            if (yy >= height) {
                break;
            }
            for (int xx = cx - 3; xx <= cx + 3; ++xx) {
                if (xx < 0 || xx >= width) {
                    continue;
                }
                unsigned char& f = flags[yy * width + xx];
                if (f == 1) {
                    // Clearing the flag on discovery keeps it from being pushed and summed twice.
                    f = 0;
                    *sumX += static_cast<unsigned int>(xx);
                    *sumY += static_cast<unsigned int>(yy);
                    ++*count;
                    stack.emplace_back(xx, yy);
                }
            }
        }
    }
}

// Closes the gap in the list and packs the matrix in place to count - 1 rows and columns. The
// caller must lower its own count afterwards, as the row width changes with it.
void RemoveMatrixPt(unsigned short* points, unsigned short* matrix, int index, int count)
{
    if (points == nullptr || index < 0 || index >= count) {
        return;
    }
    for (int i = index; i < count - 1; ++i) {
        points[2 * i] = points[2 * (i + 1)];
        points[2 * i + 1] = points[2 * (i + 1) + 1];
    }
    if (matrix == nullptr) {
        return;
    }
    int out = 0;
    for (int r = 0; r < count; ++r) {
        if (r == index) {
            continue;
        }
        for (int c = 0; c < count; ++c) {
            if (c != index) {
                // Writing over the source works because out does not overtake the read position:
                // with count 3 and index 1, entries 0, 2, 6, 8 move to 0, 1, 2, 3.
                matrix[out++] = matrix[r * count + c];
            }
        }
    }
}

void FlagCorners(const unsigned char* image, int stride, int width, int height,
                 CornerPixelTest test, CornerRowFilter filter, std::vector<unsigned char>& flags)
{
    // Starts as all ones, so without a filter each pixel inside the border is tested.
    std::vector<unsigned char> worth(static_cast<size_t>(std::max(width, 0)), 1);
    for (int y = 10; y <= height - 11; ++y) {
        unsigned char* row = flags.data() + static_cast<size_t>(y) * width;
        if (filter != nullptr) {
            filter(image, stride, y, 10, width - 11, worth.data());
        }
        for (int x = 10; x <= width - 11; ++x) {
            // Covers x to width - 11, the last column of the loop.
            const void* next = std::memchr(worth.data() + x, 1, static_cast<size_t>(width - 10 - x));
            if (next == nullptr) {
                break;
            }
            x = static_cast<int>(static_cast<const unsigned char*>(next) - worth.data());
            // A pixel flagged beforehand as a seed keeps its flag without being tested.
            if (row[x] == 0 && test(image, stride, height, x, y)) {
                row[x] = 1;
            }
        }
    }
}

int ClusterFlags(std::vector<unsigned char>& flags, int width, int height, unsigned short* points,
                 int limit)
{
    int count = 0;
    for (int y = 10; y <= height - 11 && count < limit; ++y) {
        unsigned char* row = flags.data() + static_cast<size_t>(y) * width;
        for (int x = 10; x <= width - 11 && count < limit; ++x) {
            // most of the map is clear: jump to its next flag
            const void* next = std::memchr(row + x, 1, static_cast<size_t>(width - 10 - x));
            if (next == nullptr) {
                break;
            }
            x = static_cast<int>(static_cast<const unsigned char*>(next) - row);
            unsigned char& f = row[x];
            // This pixel is already in n and the sums, so its flag must go before the walk, which
            // would otherwise count it again.
            f = 0;
            unsigned int n = 1, sumX = x, sumY = y;
            FindNearbyFlag(flags.data(), width, x, y, &n, &sumX, &sumY, height);
            float mx = static_cast<float>(sumX) / static_cast<float>(n);
            float my = static_cast<float>(sumY) / static_cast<float>(n);
            // Rounds halves up: flags at x = 20 and 21 have the mean 20.5 and give 21.
            points[2 * count] = static_cast<unsigned short>(std::floor(static_cast<double>(mx) + 0.5));
            points[2 * count + 1] = static_cast<unsigned short>(std::floor(static_cast<double>(my) + 0.5));
            ++count;
        }
    }
    return count;
}

// points is both input and output: it brings seeds and returns the corners, so it needs room for
// kMaxCandidates pairs. On success the matrix is allocated with new[] and passes to the caller,
// even when no point is left; on failure it stays null and the result is 0.
int PatternDetect::DetectPoints(const unsigned char* image, int stride, int width, int height,
                                int maxDistance, int minDistance, unsigned short* points,
                                unsigned short** matrix)
{
    if (matrix != nullptr) {
        *matrix = nullptr;
    }
    if (image == nullptr || points == nullptr || matrix == nullptr || width <= 0 || height <= 0 ||
        stride < width) {
        return 0;
    }
    std::vector<unsigned char> flags(static_cast<size_t>(width) * height, 0);
    // Seeds anywhere in the map are flagged; the cluster walk stays inside it.
    for (int i = 0; i < kMaxCandidates && points[2 * i] != 0; ++i) {
        // The list ends at the first x of 0, so a seed in column 0 cannot be given.
        int sx = points[2 * i], sy = points[2 * i + 1];
        if (sx < width && sy < height) {
            flags[static_cast<size_t>(sy) * width + sx] = 1;
        }
    }
    // The row filter has done the pre-tests, so the pixel test can start directly with the rings.
    FlagCorners(image, stride, width, height,
                [](const unsigned char* img, int st, int h, int x, int y) {
                    return CheckCheckerCrossRings(img, st, h, x, y) == 1;
                },
                &MarkCrossCandidates, flags);
    int count = ClusterFlags(flags, width, height, points, kMaxCandidates);
    SortShortArray(points, count, 2, 1);

    // The extra element keeps the size above zero when there are no points.
    unsigned short* m = new (std::nothrow) unsigned short[static_cast<size_t>(count) * count + 1];
    if (m == nullptr) {
        return 0;
    }
    std::memset(m, 0, (static_cast<size_t>(count) * count + 1) * sizeof(unsigned short));
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            float dx = static_cast<float>(points[2 * i] - points[2 * j]);
            float dy = static_cast<float>(points[2 * i + 1] - points[2 * j + 1]);
            // The fraction is cut off before the comparison and both limits are exclusive: with
            // minDistance 5, a distance of 5.9 becomes 5 and is dropped.
            int d = static_cast<int>(std::sqrt(dx * dx + dy * dy));
            if (d > minDistance && d < maxDistance) {
                m[i * count + j] = static_cast<unsigned short>(d);
                m[j * count + i] = static_cast<unsigned short>(d);
            }
        }
    }
    int i = 0;
    // After a removal the next point moves into slot i, so i stays. Earlier points are not counted
    // again and may end with fewer than three neighbours.
    while (i < count) {
        int neighbours = 0;
        for (int j = 0; j < count && neighbours < 3; ++j) {
            if (m[i * count + j] != 0) {
                ++neighbours;
            }
        }
        if (neighbours < 3) {
            RemoveMatrixPt(points, m, i, count);
            --count;
        } else {
            ++i;
        }
    }
    *matrix = m;
    return count;
}

namespace {

// Swaps whole records of the given number of values, so a point's x and y stay together. A key
// outside the record leaves the data unsorted, and equal keys may change their order.
template <typename T, typename Less>
void ExchangeSort(T* records, int count, int values, int key, Less less)
{
    if (records == nullptr || count <= 1 || key < 0 || key >= values) {
        return;
    }
    for (int i = 0; i < count - 1; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (less(records[j * values + key], records[i * values + key])) {
                for (int v = 0; v < values; ++v) {
                    std::swap(records[i * values + v], records[j * values + v]);
                }
            }
        }
    }
}

} // namespace

void PatternDetect::SortShortArray(unsigned short* records, int count, int values, int key)
{
    ExchangeSort(records, count, values, key, [](unsigned short a, unsigned short b) { return a < b; });
}

void PatternDetect::SortFloatArray(float* records, int count, int values, int key)
{
    ExchangeSort(records, count, values, key, [](float a, float b) { return a < b; });
}

void PatternDetect::SortFloatArrayRev(float* records, int count, int values, int key)
{
    ExchangeSort(records, count, values, key, [](float a, float b) { return a > b; });
}
