#pragma once

#include <cstdint>

#include <Vector2f.h>

// One segment of the quad finder; twelve floats and the polarity, so the
// records sort with PatternDetect::SortFloatArray as 13 fields.
struct LineData {
    float x1, y1, x2, y2; // end points after extension
    float cx, cy;         // midpoint
    float ux, uy;         // unit direction from the first end point
    float k, b;           // slope and intercept
    float length;         // 0 marks a line merged away
    float angle;          // orientation in [-pi/2, pi/2]
    int32_t polarity;     // signed contrast across the line
};
static_assert(sizeof(LineData) == 13 * sizeof(float), "LineData sorts as 13 fields");

// Quads a walk stores and lines a walk follows at most.
constexpr int kMaxLineQuads = 25;
constexpr int kMaxWalkLines = 64;

void InitLineDatas(const float* segment, LineData* line, float extendFactor);
void GetLineKB(Vector2f a, Vector2f b, float& k, float& intercept);
void GetLineSlopeAndInteract(const float* p1, const float* p2, float& k, float& intercept);
bool Between(float v, float a, float b);
bool DetectIntersect(Vector2f a, Vector2f b, Vector2f c, Vector2f d, float* point);
int MergeLine(LineData* lines, int n, float maxGap);
int CalculateLineCross(LineData* lines, short* matrix, int n, float tolerance, float xMin,
                       float xMax, float yMin, float yMax);
void ClearLineCross(short* matrix, int n, int line);
int ClearLessMatrixElement(short* matrix, int n, int ignored, int* list);
// corners holds 4 * kMaxLineQuads points.
int GetQuadFromLineCross(LineData* lines, short* matrix, int n, int* list, int listCount,
                         float* corners);
