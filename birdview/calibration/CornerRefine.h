#pragma once

#include "PatternDetect.h"

// Sub-pixel corner of the picture near (x, y), reads kept inside the
// width x height picture. Writes (x, y) itself when the gradients around it
// fix no point (flat or straight-edge windows) or when the fit lands more
// than kRefineReach pixels away.
void RefineCorner(const unsigned char* image, int stride, int width, int height, float x, float y,
                  float* outX, float* outY);

constexpr float kRefineReach = 3.0f;
