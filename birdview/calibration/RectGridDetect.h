#pragma once

#include "PatternDetect.h"

// Grid walk over X-corner candidates (x, y pairs of 16 bits); the contrast
// reads stay inside the width x height picture.
int GetCorrectPts(const unsigned char* image, int stride, int rows, int columns,
                  unsigned short* points, int count, int rowSpacing, int columnSpacing,
                  unsigned short referenceX, unsigned short referenceY, int width, int height);
int GetFirstPt(const unsigned char* image, int stride, unsigned short* points, int* count,
               int rowSpacing, int columnSpacing, unsigned short referenceX,
               unsigned short referenceY, short* out, int width, int height);
// points must have room for rows * columns points: the grid is written over it.
int GetCorrectPtsEx(int rows, int columns, unsigned short* points, int count, int rowSpacing,
                    int columnSpacing, int firstIndex, int rightward, short* grid);
int GetNearbyPoint(const unsigned short* points, int count, int axis, int spacing, bool forward,
                   const short* reference);
