#pragma once

#include "PatternDetect.h"

// Assembles quads (8 floats each) into a rows x columns corner grid written
// over the quad array; rows * columns or 0 when the board is incomplete.
int SortQuadsToChecker(float* quads, int count, int rows, int columns);
// Chains quads into rows of quadsPerRow[r] squares and writes their corners
// row by row over the quad array; returns the number of points written.
int SortQuadsToRows(float* quads, int count, const int* quadsPerRow, int rowCount);
