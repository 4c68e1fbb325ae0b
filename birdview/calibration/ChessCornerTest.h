#pragma once

#include "PatternDetect.h"

// X-corner test for bird's-eye world images (rings of 36 and 48 pixels).
bool CheckPixelEx(const unsigned char* image, int x, int y, int stride);
// 1 when the two crossing edges through (x, y) pass close to the point.
int CheckGradient(const unsigned char* image, int x, int y, int width, int height);
// Generic corner: more than 9 of the 16 radius-3 circle pixels differ by over 25.
bool isCorner(const unsigned char* image, int stride, int x, int y);
