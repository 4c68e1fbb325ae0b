#pragma once

#include "PatternDetect.h"

// Collects the 4-connected-downwards cluster of flags around (x, y) into the
// sums; width is the flag map's row length, height its row count.
void FindNearbyFlag(unsigned char* flags, int width, int x, int y, unsigned int* count,
                    unsigned int* sumX, unsigned int* sumY, int height = 0);
// Drops point index and its row and column of the count x count matrix.
void RemoveMatrixPt(unsigned short* points, unsigned short* matrix, int index, int count);
