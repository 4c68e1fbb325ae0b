#pragma once

#include "PatternDetect.h"

// Builds chessboard squares from candidate corners and their neighbour
// matrix; the quads (4 corners each, top-left first, clockwise) are copied
// over the start of points, which holds 500 points. The contrast samples
// stay inside the width x height picture.
int FindQuad(const unsigned char* image, int stride, unsigned short* points,
             const unsigned short* matrix, const int* count, int maxDistance, int threshold,
             bool sideMode, float sideRatio, int width, int height);
