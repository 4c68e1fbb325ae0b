#pragma once

#include <cstdint>

#include <Vector2f.h>

// Chessboard, quad and grid detectors of the calibration library. Every
// member is a pure function of its arguments; results go to caller-owned
// fixed arrays and counts are returned, 0 meaning nothing was found.
class PatternDetect {
public:
    // Capacities of the callers' arrays: corner lists hold 250 float points,
    // candidate lists 500 16-bit points.
    static constexpr int kCornerListPoints = 250;
    static constexpr int kMaxQuads = kCornerListPoints / 4;
    static constexpr int kMaxCandidates = 500;

    // Pixel-level corner tests.
    static int GetChessChanges(const unsigned char* image, int x, int y, int stride, int n,
                               unsigned char* threshold, int* runs);
    static int CheckCheckerCross(const unsigned char* image, int stride, int height, int x, int y);
    static int GetBWDiff(const unsigned char* image, int x, int y, int stride, int n,
                         unsigned char* threshold, int* unused);
    static int GetBWDiffRev(const unsigned char* image, int x, int y, int stride, int n,
                            unsigned char* threshold, int* unused);
    static int CheckBlackCorner(const unsigned char* image, int stride, int x, int y);
    static int CheckBlackCornerRev(const unsigned char* image, int stride, int x, int y);
    static int DetectCorners(const unsigned char* image, int stride, int x0, int y0, int width,
                             int height, float* out);
    static int CheckMiddleGradientMax(const unsigned char* image, int stride, int half,
                                      const Vector2f& p, const Vector2f& q);

    static void GetAccuratePoint(const unsigned char* image, int stride, float x, float y,
                                 float* outX, float* outY);

    // Candidate corners and the neighbour distance matrix (owned by the caller, delete[]).
    static int DetectPoints(const unsigned char* image, int stride, int width, int height,
                            int maxDistance, int minDistance, unsigned short* points,
                            unsigned short** matrix);
    static void SortShortArray(unsigned short* records, int count, int values, int key);
    static void SortFloatArray(float* records, int count, int values, int key);
    static void SortFloatArrayRev(float* records, int count, int values, int key);

    static void CheckTotalLeftAndRight(const unsigned char* image, int stride, int d,
                                       const unsigned short* a, const unsigned short* b,
                                       int* firstSide, int* secondSide);

    // Quad passes: corners is a 250-point list, seeds in, 4 corners per quad out.
    static int DetectQuads(const unsigned char* image, int stride, int width, int height,
                           int minQuads, int maxDistance, int minDistance, float* corners);
    static int DetectSideQuads(const unsigned char* image, int stride, int width, int height,
                               int minQuads, int maxDistance, int minDistance, float* corners,
                               float sideRatio);
    static int DetectChessQuads(const unsigned char* image, int stride, int width, int height,
                                int minQuads, int maxDistance, int minDistance, float* corners,
                                float sideRatio);

    // Board detectors: columns x rows corner grid, row-major from the top-left.
    static int DetectChecker(const unsigned char* image, int stride, int x, int y, int width,
                             int height, int columns, int rows, int maxDistance, int minDistance,
                             float* out);
    static int DetectSideChecker(const unsigned char* image, int stride, int x, int y, int width,
                                 int height, int columns, int rows, int maxDistance,
                                 int minDistance, float* out, float sideRatio);
    static int DetectChessChecker(const unsigned char* image, int stride, int x, int y, int width,
                                  int height, int columns, int rows, int maxDistance,
                                  int minDistance, float* out, float sideRatio);
    static int DetectQuadRows(const unsigned char* image, int stride, int x, int y, int width,
                              int height, int* quadsPerRow, int rowCount, int maxDistance,
                              int minDistance, float* out);
    static void TransposePoints(float* points, int a, int b);

    // Straight segments of a region, four floats (x1, y1, x2, y2) each in
    // picture coordinates; out holds maxLines segments.
    static int DetectLines(const uint8_t* picture, int stride, int x, int y, int width,
                           int height, float scale, float angleTh, int maxLines, int maxLength,
                           int minLength, float* out);
    // Quads closed by crossing segments, four corners each (upper pair left
    // to right, then lower pair left to right); corners holds
    // kCornerListPoints points. Returns the number of corners.
    static int DetectQuadByLines(const uint8_t* picture, int stride, int x, int y, int width,
                                 int height, float scale, float extendFactor, float angleTh,
                                 int maxLines, int maxLength, int minLength, int searchRadius,
                                 bool merge, float* corners);

    // Grids of X corners in bird's-eye world images.
    static int DetectRectFromWorldImage(const unsigned char* image, unsigned char* work,
                                        const bool* mask, int width, int height, int stride,
                                        int nx, int ny, int sx, int sy, float* out);
    static int DetectRectFromWorld(const unsigned char* detect, const unsigned char* refine,
                                   int width, int height, int stride, int nx, int ny, int sx,
                                   int sy, float* out);
    static void GetMiddleGradient(const unsigned char* image, int stride, const short* segment,
                                  int d, short* horizontal, short* vertical);
};
