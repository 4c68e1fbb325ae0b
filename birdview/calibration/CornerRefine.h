#pragma once

#include "PatternDetect.h"

// Sub-pixel corner of the picture near (x, y), reads kept inside the
// width x height picture, from the gradients of the (2 half + 1)^2 pixels
// round it: a wider window suits large squares, whose blurred outer corners
// pull a small one inwards. Writes (x, y) itself when the gradients fix no
// point (flat or straight-edge windows) or when the fit lands more than
// reach pixels away.
constexpr float kRefineReach = 3.0f;
constexpr float kMaxRefineReach = 5.0f;
constexpr int kRefineHalf = 5;
constexpr int kMaxRefineHalf = 12;

void RefineCorner(const unsigned char* image, int stride, int width, int height, float x, float y,
                  float* outX, float* outY, float reach = kRefineReach, int half = kRefineHalf);
