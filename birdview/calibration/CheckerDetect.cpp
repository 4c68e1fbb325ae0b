/*
 * Finds checkerboard corners in an 8-bit picture and returns them as x, y pairs in grid order. The
 * region is filtered into a detection image and searched for quads of eight floats; if too few
 * come back, other filter sequences and local thresholds are tried. SortQuadsToChecker then joins
 * quads through their shared corners into one grid, working in place on the quad list. Counts
 * travel as return values, and 0 means no board. Board searches work in region coordinates and add
 * the region's origin just before writing the caller's array.
 */
#include "CheckerDetect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CornerRefine.h"
#include "ImageProcess.h"

namespace {

// Two floats per point: 250 points make 500 floats, room for 62 whole quads.
constexpr int kListFloats = 2 * PatternDetect::kCornerListPoints;
constexpr int kRowChain = 64;
// Sizes the stack copy in TransposePoints, which leaves larger grids unchanged.
constexpr int kTransposeMax = 64;

// The pointer does not carry the length of its array, so count must be kept equal to it by hand.
struct OpSequence {
    const int* ops;
    int count;
};

constexpr int kFirstOps[] = {6, 1, 2, 2, 1};
constexpr int kRound0a[] = {1, 2, 2, 1, 3};
constexpr int kRound0c[] = {1, 1, 2, 2};
constexpr int kRound1a[] = {1, 2, 2, 1};
constexpr int kRound2a[] = {5, 1, 2, 2, 1};
constexpr int kRound2c[] = {5};
constexpr int kAfterBands[] = {6, 1, 1, 2, 2};
constexpr int kAfterTiles[] = {6, 1, 2, 2, 1};

// Each inner list is one round. A round starts from a fresh copy, and its sequences pile up on
// that copy with a search after each one.
const std::array<std::vector<OpSequence>, 3> kRetryRounds = {{
    {{kRound0a, 5}, {kFirstOps, 5}, {kRound0c, 4}, {kFirstOps, 5}},
    {{kRound1a, 4}, {kFirstOps, 5}},
    {{kRound2a, 5}, {kFirstOps, 5}, {kRound2c, 1}},
}};

constexpr float kTileScales[] = {1.7f, 1.3f, 1.1f, 0.7f, 0.5f, 0.3f};

enum class Board { Plain, Side, Chess };

// Sizes are checked before multiplying: a product that wraps could pass the
// limit and let the grid index past the list.
bool FitsCornerList(int rows, int columns)
{
    return static_cast<int64_t>(rows) * columns <= PatternDetect::kCornerListPoints;
}

struct Corner {
    float x;
    float y;
};

// The neighbour tests rely on corners 0 to 3 running round the quad: top left, top right, bottom
// right, bottom left.
inline Corner At(const float* quads, int q, int c) { return {quads[8 * q + 2 * c], quads[8 * q + 2 * c + 1]}; }

// Shared corners come out of the same refinement; compare them as integers.
inline bool Same(Corner a, Corner b)
{
    // The cast cuts off the fraction, so 17.2 and 17.9 match while 17.9 and 18.1 do not.
    return static_cast<int>(a.x) == static_cast<int>(b.x) && static_cast<int>(a.y) == static_cast<int>(b.y);
}

// Takes the longer diagonal, so a 30 by 40 quad has size 50 and a skewed square does not count as
// small.
float QuadSize(const float* q)
{
    float d02 = std::hypot(q[4] - q[0], q[5] - q[1]);
    float d13 = std::hypot(q[2] - q[6], q[3] - q[7]);
    return std::max(d02, d13);
}

float QuadCentreX(const float* q) { return (q[0] + q[2] + q[4] + q[6]) / 4.0f; }

// Drops a stray square at either end of the x-sorted list.
int TrimEnds(float* quads, int n)
{
    // With one or two quads there is no telling which of them is the stray.
    if (n < 3) {
        return n;
    }
    PatternDetect::SortFloatArray(quads, n, 8, 0);
    // A first quad with a diagonal of 50 is dropped when the next centre lies more than 75 pixels
    // to its right.
    if (1.5 * QuadSize(quads) < QuadCentreX(quads + 8) - QuadCentreX(quads)) {
        std::memmove(quads, quads + 8, static_cast<size_t>(n - 1) * 8 * sizeof(float));
        --n;
        std::fill(quads + 8 * n, quads + 8 * n + 8, 0.0f);
    }
    // At least two quads are left at this point, so the one before the last exists.
    const float* last = quads + 8 * (n - 1);
    if (1.5 * QuadSize(last) < QuadCentreX(last) - QuadCentreX(last - 8)) {
        --n;
        std::fill(quads + 8 * n, quads + 8 * n + 8, 0.0f);
    }
    return n;
}

// The detectors are not told how many quads the list already holds, so a zero x marks its end.
// With 62 quads the mark goes to index 496 and still fits.
void EndList(float* quads, int n)
{
    if (8 * n < kListFloats) {
        quads[8 * n] = 0.0f;
    }
}

void Shift(float* quads, int n, float dx, float dy)
{
    for (int k = 0; k < 4 * n; ++k) {
        quads[2 * k] += dx;
        quads[2 * k + 1] += dy;
    }
}

// The width is also passed as the stride, so the image must be packed without row padding. The
// plain detector does not take the ratio.
int Pass(Board kind, const unsigned char* image, int width, int height, int expected,
         int maxDistance, int minDistance, float* quads, float ratio)
{
    switch (kind) {
    case Board::Plain:
        return PatternDetect::DetectQuads(image, width, width, height, expected, maxDistance,
                                          minDistance, quads);
    case Board::Side:
        return PatternDetect::DetectSideQuads(image, width, width, height, expected, maxDistance,
                                              minDistance, quads, ratio);
    case Board::Chess:
        return PatternDetect::DetectChessQuads(image, width, width, height, expected, maxDistance,
                                               minDistance, quads, ratio);
    }
    return 0;
}

// Measures the bottom edge, from corner 3 to corner 2, and starts from the value passed in, so the
// result never falls below it.
int WidestSquare(const float* quads, int n, int widest)
{
    for (int q = 0; q < n; ++q) {
        widest = std::max(widest, static_cast<int>(quads[8 * q + 4] - quads[8 * q + 6]));
    }
    return widest;
}

void BinariseBlock(const unsigned char* src, unsigned char* dst, int stride, int x, int y, int w, int h)
{
    // Leftover strips of a tiling can have zero width or height; skipping them here spares the
    // callers the test.
    if (w <= 0 || h <= 0) {
        return;
    }
    ImageProcess::BinaryImage(src + y * stride + x, w, h, stride, dst + y * stride + x, stride, 0);
}

// Plain and side boards: retry around the squares already found.
int RetryAround(const std::vector<unsigned char>& detect, int width, int height, int columns,
                int rows, int expected, int maxDistance, int minDistance, float* quads, int n)
{
    int minX = width, minY = height, maxX = 0, maxY = 0;
    for (int k = 0; k < 4 * n; ++k) {
        int cx = static_cast<int>(quads[2 * k]), cy = static_cast<int>(quads[2 * k + 1]);
        minX = std::min(minX, cx);
        maxX = std::max(maxX, cx);
        minY = std::min(minY, cy);
        maxY = std::max(maxY, cy);
    }
    // The margin is about one square: corners spanning 240 pixels in 7 columns give 240 / 6 = 40.
    // The caller has made sure that columns is at least 2.
    int m = (maxX - minX) / (columns - 1);
    int x0 = std::max(minX - m, 10), x1 = std::min(maxX + m, width - 10);
    int y0 = std::max(minY - m, 10), y1 = std::min(maxY + m, height - 10);
    int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0) {
        return 0;
    }
    // The list goes into the searches below along with the cropped image, so both must use the
    // same origin until the shift back at the end.
    Shift(quads, n, static_cast<float>(-x0), static_cast<float>(-y0));
    // Taken after the shift, so the band tries can restart from these quads in crop coordinates.
    std::vector<float> saved(quads, quads + kListFloats);
    const int savedCount = n;

    std::vector<unsigned char> a(static_cast<size_t>(w) * h);
    for (const auto& round : kRetryRounds) {
        // Every round restarts from the first detection image, not from the camera picture.
        ImageProcess::CopyImage(detect.data() + y0 * width + x0, w, h, width, a.data(), w);
        for (const OpSequence& seq : round) {
            if (n >= expected) {
                break;
            }
            ImageProcess::GenerateDetectImage(a.data(), w, a.data(), w, 0, 0, w, h, seq.ops, seq.count);
            EndList(quads, n);
            n = PatternDetect::DetectQuads(a.data(), w, w, h, expected, maxDistance, minDistance, quads);
        }
        if (n >= expected) {
            break;
        }
    }
    std::vector<unsigned char> b(static_cast<size_t>(w) * h);
    // Band counts run from 2 * rows down to rows - 2, but not below 1: 5 rows try 10, 9 and so on
    // to 3. Binarising each band separately lessens the effect of light that changes down the
    // picture.
    for (int bands = 2 * rows; n < expected && bands >= 1 && bands >= rows - 2; --bands) {
        // The division drops the remainder: with h = 103 and 10 bands, the last 3 rows keep the 0
        // of the fill.
        int bandHeight = h / bands;
        std::fill(b.begin(), b.end(), 0);
        for (int k = 0; k < bands; ++k) {
            BinariseBlock(a.data(), b.data(), w, 0, k * bandHeight, w, bandHeight);
        }
        ImageProcess::GenerateDetectImage(b.data(), w, b.data(), w, 0, 0, w, h, kAfterBands, 5);
        // Quads from the previous band count are thrown away, so wrong finds do not build up.
        std::copy(saved.begin(), saved.end(), quads);
        n = savedCount;
        EndList(quads, n);
        n = PatternDetect::DetectQuads(b.data(), w, w, h, expected, maxDistance, minDistance, quads);
    }
    // The shift covers the quads found since as well. A list that is still short is then reported
    // as 0, not as a partial board.
    Shift(quads, n, static_cast<float>(x0), static_cast<float>(y0));
    return n < expected ? 0 : n;
}

// Enough quads, and they make the board: the validation can keep as many
// quads as the board has while some of them belong to a neighbouring board.
bool Assembles(const float* quads, int n, int expected, int rows, int columns)
{
    if (n < expected) {
        return false;
    }
    // Sorting overwrites its input with the grid, so the trial runs on a copy and the quads remain
    // usable for a further pass.
    std::vector<float> copy(quads, quads + kListFloats);
    return SortQuadsToChecker(copy.data(), n, rows, columns) > 0;
}

// Chess boards: retry on the whole region, last with tiled thresholds, until
// the quads make the board (not merely count as many).
int RetryChess(const unsigned char* image, int stride, int x, int y, int width, int height,
               int rows, int columns, int expected, int maxDistance, int minDistance, float* quads,
               int n, float ratio, int widest)
{
    // Captures by reference, so each call judges the quads and the count as they are at that
    // moment.
    auto done = [&] { return Assembles(quads, n, expected, rows, columns); };
    std::vector<float> firstPass(quads, quads + kListFloats);
    const int firstCount = n;
    std::vector<unsigned char> a(static_cast<size_t>(width) * height);
    for (const auto& round : kRetryRounds) {
        // Unlike RetryAround, each round here goes back to the camera picture, so nothing of the
        // first filtering remains.
        ImageProcess::CopyImage(image + y * stride + x, width, height, stride, a.data(), width);
        for (const OpSequence& seq : round) {
            if (done()) {
                break;
            }
            ImageProcess::GenerateDetectImage(a.data(), width, a.data(), width, 0, 0, width, height,
                                              seq.ops, seq.count);
            EndList(quads, n);
            n = Pass(Board::Chess, a.data(), width, height, expected, maxDistance, minDistance, quads, ratio);
            widest = WidestSquare(quads, n, widest);
        }
        if (done()) {
            break;
        }
    }
    std::vector<unsigned char> b(static_cast<size_t>(width) * height);
    for (float scale : kTileScales) {
        if (done()) {
            break;
        }
        // A widest square of 40 pixels gives tiles of 68 at scale 1.7 and 20 at scale 0.5. The
        // width is updated after each pass, so later tiles follow newly found squares.
        int t = static_cast<int>(scale * static_cast<float>(widest));
        // No tile can be formed from a zero width, and the divisions below need t above 0.
        if (t <= 0) {
            break;
        }
        std::fill(b.begin(), b.end(), 0);
        // Whole tiles come first, then the strip below, the strip to the right and the last
        // corner. A 100 by 70 region with t = 40 has 2 by 1 tiles, with 20 columns and 30 rows
        // left over.
        int tilesX = width / t, tilesY = height / t;
        int restX = width % t, restY = height % t;
        for (int ty = 0; ty < tilesY; ++ty) {
            for (int tx = 0; tx < tilesX; ++tx) {
                BinariseBlock(a.data(), b.data(), width, tx * t, ty * t, t, t);
            }
        }
        for (int tx = 0; tx < tilesX; ++tx) {
            BinariseBlock(a.data(), b.data(), width, tx * t, tilesY * t, t, restY);
        }
        for (int ty = 0; ty < tilesY; ++ty) {
            BinariseBlock(a.data(), b.data(), width, tilesX * t, ty * t, restX, t);
        }
        BinariseBlock(a.data(), b.data(), width, tilesX * t, tilesY * t, restX, restY);
        ImageProcess::GenerateDetectImage(b.data(), width, b.data(), width, 0, 0, width, height,
                                          kAfterTiles, 5);
        // Each scale restarts from the first pass, so quads found with one tile size do not carry
        // over to the next.
        std::copy(firstPass.begin(), firstPass.end(), quads);
        n = firstCount;
        EndList(quads, n);
        n = Pass(Board::Chess, b.data(), width, height, expected, maxDistance, minDistance, quads, ratio);
        widest = WidestSquare(quads, n, widest);
    }
    // Only the count is tested here; the caller's sort still decides whether the quads form the
    // board.
    return n < expected ? 0 : n;
}

// Runs one whole search at one scale and returns rows * columns or 0. It writes to out only once
// the grid is assembled, and out must then hold two floats per corner. The picture's height is not
// passed in, so the caller has to keep y + height within it.
int DetectBoardAtScale(Board kind, const unsigned char* image, int stride, int x, int y, int width,
                       int height, int columns, int rows, int maxDistance, int minDistance,
                       float* out, float ratio)
{
    if (image == nullptr || out == nullptr || width <= 0 || height <= 0 ||
        !RegionFits(x, y, width, stride) || columns < 2 || rows < 2) {
        return 0;
    }
    // larger boards do not fit the 250-point quad list
    if (!FitsCornerList(rows, columns)) {
        return 0;
    }
    // Counts squares, not corners: 7 columns by 5 rows of corners make 6 * 4 = 24 quads.
    const int expected = (columns - 1) * (rows - 1);
    if (expected > PatternDetect::kMaxQuads) {
        return 0;
    }
    std::vector<unsigned char> detect(static_cast<size_t>(width) * height);
    ImageProcess::GenerateDetectImage(image, stride, detect.data(), width, x, y, width, height,
                                      kFirstOps, 5);
    std::vector<float> quads(kListFloats, 0.0f);
    int n = Pass(kind, detect.data(), width, height, expected, maxDistance, minDistance,
                 quads.data(), ratio);

    if (kind == Board::Chess) {
        if (!Assembles(quads.data(), n, expected, rows, columns)) {
            // With no quad to measure, maxDistance stands in for the square width; a width of 0
            // would end the tiled retries at once.
            int widest = WidestSquare(quads.data(), n, n == 0 ? maxDistance : 0);
            n = RetryChess(image, stride, x, y, width, height, rows, columns, expected, maxDistance,
                           minDistance, quads.data(), n, ratio, widest);
        }
    } else {
        // Trimming comes before the count, so a stray square cannot make up for a missing one.
        n = TrimEnds(quads.data(), n);
        if (n < expected) {
            // The retry needs something to build on: of 24 expected quads, 13 are enough and 12
            // are not. Boards of fewer than five squares are not retried.
            if (expected >= 5 && n > expected / 2) {
                n = RetryAround(detect, width, height, columns, rows, expected, maxDistance,
                                minDistance, quads.data(), n);
            } else {
                n = 0;
            }
        }
    }
    // An n of 0 comes back as 0, so a failed search skips the loop below and leaves out untouched.
    int m = SortQuadsToChecker(quads.data(), n, rows, columns);
    // The passes refine on the processed detection image, whose closing and
    // opening flatten the edges near each corner; the grid is refined once
    // more on the camera picture itself.
    const unsigned char* region = image + static_cast<std::ptrdiff_t>(y) * stride + x;
    for (int k = 0; k < m; ++k) {
        float cx = quads[2 * k], cy = quads[2 * k + 1];
        RefineCorner(region, stride, width, height, cx, cy, &cx, &cy);
        out[2 * k] = cx + static_cast<float>(x);
        out[2 * k + 1] = cy + static_cast<float>(y);
    }
    return m;
}

// Regions up to a camera picture are enlarged for the second search.
constexpr int64_t kMaxEnlargedArea = 1920 * 1080;

// A board whose squares are a few pixels across (far ahead of the camera)
// is below the corner tests' reach: it is searched once more in the region
// enlarged twice. Its corners keep the refinement made there; refined again
// at picture scale, the window of the refinement takes in the neighbouring
// corners of squares that small. The chess search has retries at its own
// scales and is not run again.
int DetectBoard(Board kind, const unsigned char* image, int stride, int x, int y, int width,
                int height, int columns, int rows, int maxDistance, int minDistance, float* out,
                float ratio)
{
    int m = DetectBoardAtScale(kind, image, stride, x, y, width, height, columns, rows, maxDistance,
                               minDistance, out, ratio);
    // A 0 from the first search can also mean bad arguments, so they are tested again before the
    // region is read and enlarged.
    if (m > 0 || kind == Board::Chess || image == nullptr || out == nullptr || width <= 0 || height <= 0 ||
        !RegionFits(x, y, width, stride) || static_cast<int64_t>(width) * height > kMaxEnlargedArea) {
        return m;
    }
    const unsigned char* region = image + static_cast<std::ptrdiff_t>(y) * stride + x;
    std::vector<unsigned char> big(static_cast<size_t>(4) * width * height);
    ImageProcess::EnlargeTwice(region, width, height, stride, big.data(), 2 * width);
    std::vector<float> found(kListFloats, 0.0f);
    // The distance limits are passed on unchanged, so a limit of 10 now spans only 5 pixels of the
    // original picture.
    m = DetectBoardAtScale(kind, big.data(), 2 * width, 0, 0, 2 * width, 2 * height, columns, rows,
                           maxDistance, minDistance, found.data(), ratio);
    for (int k = 0; k < m; ++k) {
        // Goes through pixel centres: pixel 10 covers enlarged columns 20 and 21, whose middle
        // 20.5 maps back to 10. A plain halving would shift each corner by a quarter of a pixel.
        float cx = (found[2 * k] + 0.5f) * 0.5f - 0.5f;
        float cy = (found[2 * k + 1] + 0.5f) * 0.5f - 0.5f;
        out[2 * k] = cx + static_cast<float>(x);
        out[2 * k + 1] = cy + static_cast<float>(y);
    }
    return m;
}

} // namespace

// Finds a top left square, checks that enough squares hang below it, collects the top two corner
// rows and fills the rest downwards. On success the grid replaces the quads, row by row; on
// failure they are left sorted by x.
int SortQuadsToChecker(float* quads, int count, int rows, int columns)
{
    if (quads == nullptr || count <= 0 || rows < 2 || columns < 2 || !FitsCornerList(rows, columns)) {
        return 0;
    }
    const int n = count;
    // The row scans below go forward through the list only, so neighbours to the right must come
    // later in it.
    PatternDetect::SortFloatArray(quads, n, 8, 0);
    std::vector<Corner> grid(PatternDetect::kCornerListPoints, Corner{0.0f, 0.0f});
    // Lays a quad over the grid's first four points. Corner 3 goes to the left and corner 2 to the
    // right, because the corners run round the quad.
    auto place = [&](int q) {
        grid[0] = At(quads, q, 0);
        grid[1] = At(quads, q, 1);
        grid[columns] = At(quads, q, 3);
        grid[columns + 1] = At(quads, q, 2);
    };

    bool found = false;
    for (int s = 0; s < n && !found; ++s) {
        place(s);
        int start = s;
        for (int j = s + 1; j < n; ++j) {
            // Only a quad whose bottom edge is the current top edge can move the start up a row.
            if (!Same(At(quads, j, 3), grid[0]) || !Same(At(quads, j, 2), grid[1])) {
                continue;
            }
            int current = j, reach = 0;
            for (int l = j + 1; l < n; ++l) {
                if (Same(At(quads, l, 0), At(quads, current, 1)) &&
                    static_cast<int>(At(quads, l, 3).x) == static_cast<int>(At(quads, current, 2).x) &&
                    static_cast<int>(At(quads, l, 3).y) == static_cast<int>(At(quads, current, 2).y)) {
                    current = l;
                    ++reach;
                }
            }
            // Quad j and columns - 2 more to its right make a full row: 7 columns need 5 further
            // squares. A lone square above the board fails this and does not become the start.
            if (reach >= columns - 2) {
                place(j);
                start = j;
            }
        }

        // One square already spans two corner rows, and each square found below adds one.
        int cornerRows = 2;
        int current = start;
        // The guard bounds the walk to n steps, so corners that match in a circle cannot keep it
        // going.
        for (int guard = 0; guard < n; ++guard) {
            int next = -1;
            for (int k = 0; k < n; ++k) {
                if (k != current && Same(At(quads, k, 0), At(quads, current, 3)) &&
                    Same(At(quads, k, 1), At(quads, current, 2))) {
                    next = k;
                    break;
                }
            }
            if (next < 0) {
                break;
            }
            ++cornerRows;
            current = next;
        }
        if (cornerRows < rows) {
            continue;
        }

        // The start square supplies the first two columns; each neighbour to its right adds one
        // corner to both rows.
        int filled = 2;
        int rightmost = start;
        for (int k = s + 1; k < n && filled < columns; ++k) {
            if (Same(At(quads, k, 0), At(quads, rightmost, 1)) &&
                Same(At(quads, k, 3), At(quads, rightmost, 2))) {
                grid[filled] = At(quads, k, 1);
                grid[columns + filled] = At(quads, k, 2);
                rightmost = k;
                ++filled;
            }
        }
        found = filled >= columns;
    }
    if (!found) {
        return 0;
    }

    // Each square is looked up by its top edge, which must already be in the grid. Going down a
    // column before moving right ensures this, as row r - 1 is written before row r needs it.
    for (int c = 0; c <= columns - 2; ++c) {
        for (int r = 2; r < rows; ++r) {
            Corner left = grid[(r - 1) * columns + c];
            Corner right = grid[(r - 1) * columns + c + 1];
            int hit = -1;
            for (int k = 0; k < n; ++k) {
                if (Same(At(quads, k, 0), left) && Same(At(quads, k, 1), right)) {
                    hit = k;
                    break;
                }
            }
            if (hit < 0) {
                // One missing square fails the whole board, so no unfilled grid point is handed
                // out.
                return 0;
            }
            grid[r * columns + c] = At(quads, hit, 3);
            grid[r * columns + c + 1] = At(quads, hit, 2);
        }
    }
    for (int k = 0; k < rows * columns; ++k) {
        quads[2 * k] = grid[k].x;
        quads[2 * k + 1] = grid[k].y;
    }
    return rows * columns;
}

// Joins quads into horizontal chains, starting from the topmost unused one, and accepts a chain
// when its length equals the next entry of quadsPerRow. The result can have fewer rows than asked
// for if the quads run out.
int SortQuadsToRows(float* quads, int count, const int* quadsPerRow, int rowCount)
{
    if (quads == nullptr || quadsPerRow == nullptr || count <= 0 || rowCount <= 0) {
        return 0;
    }
    PatternDetect::SortFloatArray(quads, count, 8, 1);
    std::vector<float> work(quads, quads + 8 * count);
    std::vector<Corner> written;
    written.reserve(4 * count);
    // Using up a quad overwrites the x of its corner 0 with -1 in the working copy; the original
    // list is not changed until the end.
    auto used = [&](int k) { return work[8 * k] == -1.0f; };
    auto corner = [&](int k, int c) { return At(work.data(), k, c); };

    int r = 0;
    while (r < rowCount) {
        int start = -1;
        for (int k = 0; k < count; ++k) {
            if (work[8 * k] > 0.0f) {
                start = k;
                break;
            }
        }
        if (start < 0) {
            break;
        }
        std::vector<int> chain{start};
        // Keeps a quad from joining the same chain twice, which matters because both scans start
        // over after each hit.
        auto inChain = [&](int k) { return std::find(chain.begin(), chain.end(), k) != chain.end(); };
        for (int k = 0; k < count && static_cast<int>(chain.size()) < kRowChain; ++k) {
            if (!used(k) && !inChain(k) && corner(k, 1).x > 0.0f &&
                Same(corner(k, 1), corner(chain.front(), 0)) &&
                Same(corner(k, 2), corner(chain.front(), 3))) {
                chain.insert(chain.begin(), k);
                k = 0; // the scan resumes at the second quad
            }
        }
        for (int k = 0; k < count && static_cast<int>(chain.size()) < kRowChain; ++k) {
            if (!used(k) && !inChain(k) && corner(k, 1).x > 0.0f &&
                Same(corner(k, 0), corner(chain.back(), 1)) &&
                Same(corner(k, 3), corner(chain.back(), 2))) {
                chain.push_back(k);
                // The right end has moved, so quads passed over earlier may fit now.
                k = 0;
            }
        }
        // A chain of the wrong length is used up without advancing r. With 3 quads expected, a
        // single stray above the row is dropped and the next chain is again measured against 3. At
        // least one quad goes each time, so the loop ends.
        if (static_cast<int>(chain.size()) != quadsPerRow[r]) {
            for (int k : chain) {
                work[8 * k] = -1.0f;
            }
            continue;
        }
        const size_t earlier = written.size();
        // Rows can share an edge, whose corners must not be written twice. A corner counts as seen
        // when a point of an earlier row has the same whole-pixel x; y is not compared.
        auto seenBefore = [&](Corner c) {
            for (size_t i = 0; i < earlier; ++i) {
                if (static_cast<int>(written[i].x) == static_cast<int>(c.x)) {
                    return true;
                }
            }
            return false;
        };
        // The first row has nothing above it and writes both its edges: 3 quads give 4 top
        // corners, then 4 bottom ones.
        if (r == 0) {
            for (int k : chain) {
                written.push_back(corner(k, 0));
            }
            written.push_back(corner(chain.back(), 1));
            for (int k : chain) {
                written.push_back(corner(k, 3));
            }
            written.push_back(corner(chain.back(), 2));
        } else {
            // When the top edge is shared, only the bottom corners are added, 4 for 3 quads.
            // Otherwise new top corners are written in between the bottom ones.
            for (int k : chain) {
                if (!seenBefore(corner(k, 0))) {
                    written.push_back(corner(k, 0));
                }
                written.push_back(corner(k, 3));
            }
            if (!seenBefore(corner(chain.back(), 1))) {
                written.push_back(corner(chain.back(), 1));
            }
            written.push_back(corner(chain.back(), 2));
        }
        for (int k : chain) {
            work[8 * k] = -1.0f;
        }
        ++r;
    }
    // every row of k quads writes at most 2k + 2 <= 4k points: they fit the quad array
    int points = std::min(static_cast<int>(written.size()), 4 * count);
    for (int k = 0; k < points; ++k) {
        quads[2 * k] = written[k].x;
        quads[2 * k + 1] = written[k].y;
    }
    return points;
}

// The 1.0f only fills the ratio parameter, which the plain detector is not given.
int PatternDetect::DetectChecker(const unsigned char* image, int stride, int x, int y, int width,
                                 int height, int columns, int rows, int maxDistance,
                                 int minDistance, float* out)
{
    return DetectBoard(Board::Plain, image, stride, x, y, width, height, columns, rows,
                       maxDistance, minDistance, out, 1.0f);
}

int PatternDetect::DetectSideChecker(const unsigned char* image, int stride, int x, int y,
                                     int width, int height, int columns, int rows,
                                     int maxDistance, int minDistance, float* out, float sideRatio)
{
    return DetectBoard(Board::Side, image, stride, x, y, width, height, columns, rows, maxDistance,
                       minDistance, out, sideRatio);
}

// Chess boards go through RetryChess and get no second search in an enlarged region.
int PatternDetect::DetectChessChecker(const unsigned char* image, int stride, int x, int y,
                                      int width, int height, int columns, int rows,
                                      int maxDistance, int minDistance, float* out, float sideRatio)
{
    return DetectBoard(Board::Chess, image, stride, x, y, width, height, columns, rows,
                       maxDistance, minDistance, out, sideRatio);
}

// The two unnamed parameters are ignored: the search starts at image itself, and the points are
// relative to it. Unlike the board searches, it makes a single pass with no filtering or retry
// here.
int PatternDetect::DetectQuadRows(const unsigned char* image, int stride, int, int, int width,
                                  int height, int* quadsPerRow, int rowCount, int maxDistance,
                                  int minDistance, float* out)
{
    if (image == nullptr || quadsPerRow == nullptr || out == nullptr || rowCount <= 0 ||
        width <= 0 || height <= 0 || stride < width) {
        return 0;
    }
    int total = 0;
    for (int r = 0; r < rowCount; ++r) {
        if (quadsPerRow[r] <= 0) {
            return 0;
        }
        // All rows are searched for in one go, so the detector is asked for the sum of their
        // quads.
        total += quadsPerRow[r];
        if (total > kMaxQuads) {
            return 0;
        }
    }
    std::vector<float> quads(kListFloats, 0.0f);
    int q = DetectQuads(image, stride, width, height, total, maxDistance, minDistance, quads.data());
    if (q < total) {
        return 0;
    }
    int points = SortQuadsToRows(quads.data(), q, quadsPerRow, rowCount);
    // Up to four points per quad can be written, so out must have room for them.
    std::copy(quads.begin(), quads.begin() + 2 * points, out);
    return points;
}

// Turns b rows of a points into a rows of b points, in place. With a = 2 and b = 3, output point 1
// is taken from input point 2. Grids of more than 64 points are left as they are.
void PatternDetect::TransposePoints(float* points, int a, int b)
{
    if (points == nullptr || a <= 0 || b <= 0 || static_cast<int64_t>(a) * b > kTransposeMax) {
        return;
    }
    float in[2 * kTransposeMax];
    // The loop overwrites points it still has to read, so it reads from a copy.
    std::copy(points, points + 2 * a * b, in);
    for (int r = 0; r < a; ++r) {
        for (int c = 0; c < b; ++c) {
            points[2 * (r * b + c)] = in[2 * (c * a + r)];
            points[2 * (r * b + c) + 1] = in[2 * (c * a + r) + 1];
        }
    }
}
