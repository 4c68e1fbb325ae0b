// Random pictures through every detector entry: no fault, no hang, and
// nothing found in pure noise. Runs under ASan and UBSan in CI.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// A single xorshift generator supplies the pictures, masks, limits and seed corners of the sweep,
// so a failing round depends on the draws before it and repeats exactly from the same start value.
// Each round builds a picture, runs the detectors on it, checks their summed count if it is noise,
// then overwrites the corner list with random seeds for DetectQuads and goes on to the image
// routines.
struct Random {
    // Must start non-zero: the three xor-shifts map 0 to 0, so the generator would stay there.
    uint32_t s;
    uint32_t Next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Needs n > 0 and gives 0..n-1. The modulo is unsigned, as a draw with its top bit set would
    // be negative as an int.
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

enum class Kind { Noise, Blocks, BrokenChecker };

// Noise, random grey blocks, or a checker with random cells flipped and
// noise on top, whose corners drive the quad and grid walks.
std::vector<uint8_t> Picture(Random& rnd, int stride, int height, Kind kind)
{
    std::vector<uint8_t> img(static_cast<size_t>(stride) * height);
    const int cell = 6 + rnd.Below(kind == Kind::BrokenChecker ? 34 : 20);
    const uint32_t salt = rnd.Next();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < stride; ++x) {
            // Pixels of one cell share both quotients and therefore the hash, so no table of cells
            // is kept. The unsigned factors make the arithmetic wrap instead of overflow.
            uint32_t hash = ((x / cell) * 7919u + (y / cell) * 104729u + salt) * 2654435761u;
            uint32_t v = 0;
            switch (kind) {
            case Kind::Noise: v = rnd.Next() >> 24; break;
            case Kind::Blocks: v = hash >> 24; break;
            case Kind::BrokenChecker: {
                // The != works as an exclusive or: a cell whose top four hash bits are 0, about
                // one in 16, takes the opposite colour.
                bool dark = ((x / cell + y / cell) % 2 == 0) != ((hash >> 28) == 0);
                // The noise term is 0..15 less 8, so dark cells span 22..37 and bright ones
                // 212..227, and the cast to a byte cannot wrap.
                v = (dark ? 30 : 220) + (rnd.Next() >> 28) - 8;
                break;
            }
            }
            img[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(v);
        }
    }
    return img;
}

} // namespace

TEST(NoiseSweep, detectors_survive_random_pictures_and_find_nothing_in_noise)
{
    Random rnd{12345};
    const int sizes[][2] = {{1, 1}, {7, 5}, {21, 21}, {23, 40}, {64, 48}, {160, 120}, {203, 97}, {320, 240}};
    for (int round = 0; round < 24; ++round) {
        const int w = sizes[round % 8][0], h = sizes[round % 8][1];
        const int stride = w + rnd.Below(5);
        // 8 sizes and 3 kinds share no factor, so the 24 rounds meet each pairing exactly once;
        // round 9, for example, is noise at 7 x 5.
        const Kind kind = static_cast<Kind>(round % 3);
        auto img = Picture(rnd, stride, h, kind);
        // A plain array, because std::vector<bool> packs its bits and cannot hand out a bool
        // pointer.
        std::unique_ptr<bool[]> mask(new bool[static_cast<size_t>(stride) * h]);
        for (int i = 0; i < stride * h; ++i) {
            mask[i] = (rnd.Next() & 3) != 0;
        }
        // Shared by the detectors, which overwrite each other's points; the seeding loop below
        // needs room for 40 points.
        std::vector<float> out(2 * PatternDetect::kCornerListPoints, 0.0f);
        const int maxDist = 10 + rnd.Below(200), minDist = rnd.Below(10);
        int n = PatternDetect::DetectChecker(img.data(), stride, 0, 0, w, h, 4, 3, maxDist, minDist, out.data());
        n += PatternDetect::DetectSideChecker(img.data(), stride, 0, 0, w, h, 3, 3, maxDist, minDist, out.data(), 2.0f);
        n += PatternDetect::DetectChessChecker(img.data(), stride, 0, 0, w, h, 3, 3, maxDist, minDist, out.data(), 1.3f);
        int perRow[2] = {2, 2};
        n += PatternDetect::DetectQuadRows(img.data(), stride, 0, 0, w, h, perRow, 2, maxDist, minDist, out.data());
        n += PatternDetect::DetectRectFromWorldImage(img.data(), nullptr, mask.get(), w, h, stride, 2, 2,
                                                     10 + rnd.Below(40), 10 + rnd.Below(40), out.data());
        if (kind == Kind::Noise) {
            EXPECT_EQ(n, 0) << "round " << round;
        }

        // seeds anywhere, also on the border and beyond the picture
        for (int i = 0; i < 40; ++i) {
            out[2 * i] = static_cast<float>(1 + rnd.Below(w + 20));
            out[2 * i + 1] = static_cast<float>(rnd.Below(h + 20));
        }
        PatternDetect::DetectQuads(img.data(), stride, w, h, 3, maxDist, minDist, out.data());

        std::vector<uint8_t> dst(static_cast<size_t>(stride) * h);
        // The count of 14 passed below must match this list.
        const int ops[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0};
        ImageProcess::GenerateDetectImage(img.data(), stride, dst.data(), stride, 0, 0, w, h, ops, 14, mask.get());
        std::vector<uint8_t> big(static_cast<size_t>(4 * w) * 4 * h);
        ImageProcess::ScaleImage(img.data(), w, h, stride, big.data(), 4 * w, 4 * h, 4 * w);
        std::vector<uint8_t> down(static_cast<size_t>(w) * h + 16);
        ImageProcess::GaussSample(img.data(), stride, down.data(), 0, 0, w, h, 0.5f);
    }
}
