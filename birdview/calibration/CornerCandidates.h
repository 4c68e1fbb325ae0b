#pragma once

#include "PatternDetect.h"

#include <vector>

// Collects the 4-connected-downwards cluster of flags around (x, y) into the
// sums; width is the flag map's row length, height its row count.
void FindNearbyFlag(unsigned char* flags, int width, int x, int y, unsigned int* count,
                    unsigned int* sumX, unsigned int* sumY, int height);

// Pixel test of a corner detector: (image, stride, height, x, y).
using CornerPixelTest = bool (*)(const unsigned char*, int, int, int, int);

// Marks the pixels of row y from x0 to x1 worth the full test (1) or not (0).
using CornerRowFilter = void (*)(const unsigned char* image, int stride, int y, int x0, int x1,
                                 unsigned char* candidates);

// Flags (1) every pixel of rows and columns 10 .. size - 11 that the test
// passes; pixels flagged already are not tested again, nor those the row
// filter (when given) rules out.
void FlagCorners(const unsigned char* image, int stride, int width, int height,
                 CornerPixelTest test, CornerRowFilter filter, std::vector<unsigned char>& flags);
// Turns the flag clusters of the same area, in scan order, into points at
// their rounded centroids (x, y pairs); stops once limit points exist and
// returns their number.
int ClusterFlags(std::vector<unsigned char>& flags, int width, int height, unsigned short* points,
                 int limit);
// Drops point index and its row and column of the count x count matrix.
void RemoveMatrixPt(unsigned short* points, unsigned short* matrix, int index, int count);
