#pragma once

#include "PatternDetect.h"

// Marks in candidates[x0 .. x1] the pixels of row y that the flatness
// pre-test of PatternDetect::CheckCheckerCross lets through (1), the others 0;
// one pass over the row, so the full test runs only where it can succeed.
void MarkUnflat(const unsigned char* image, int stride, int y, int x0, int x1,
                unsigned char* candidates);
// The pre-tests of PatternDetect::CheckCheckerCross for one pixel: not flat,
// and the transitions and run lengths of its 24- and 36-rings can pass.
bool CheckCheckerCrossPreTests(const unsigned char* image, int stride, int x, int y);
// CheckCheckerCrossPreTests for the pixels x0 .. x1 of row y in one pass
// (1 passed, 0 not).
void MarkCrossCandidates(const unsigned char* image, int stride, int y, int x0, int x1,
                         unsigned char* candidates);
// PatternDetect::CheckCheckerCross after its pre-tests, for the pixels
// MarkCrossCandidates lets through.
int CheckCheckerCrossRings(const unsigned char* image, int stride, int height, int x, int y);

// X-corner test for bird's-eye world images (rings of 36 and 48 pixels).
bool CheckPixelEx(const unsigned char* image, int x, int y, int stride);
// 1 when the two crossing edges through (x, y) pass close to the point.
int CheckGradient(const unsigned char* image, int x, int y, int width, int height);
// Generic corner: more than 9 of the 16 radius-3 circle pixels differ by over 25.
bool isCorner(const unsigned char* image, int stride, int x, int y);
