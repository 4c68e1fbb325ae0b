#pragma once

#include "PatternDetect.h"

// Sub-pixel corner of the picture near (x, y), reads kept inside the
// width x height picture. Writes (x, y) itself when the gradients around it
// fix no point (flat or straight-edge windows) or when the fit lands more
// than reach pixels away (kRefineReach unless given, at most kMaxRefineReach).
constexpr float kRefineReach = 3.0f;
constexpr float kMaxRefineReach = 5.0f;

void RefineCorner(const unsigned char* image, int stride, int width, int height, float x, float y,
                  float* outX, float* outY, float reach = kRefineReach);
