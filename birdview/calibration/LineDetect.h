#pragma once

#include <cstdint>

// Working records and steps of PatternDetect::DetectLines, exposed for the
// quad finder and the tests.

// Rectangle approximation of a line-support region.
struct LSDRect {
    float x1, y1, x2, y2; // end points of the centre line
    float width;
    float x, y;   // centre
    float theta;  // angle
    float dx, dy; // unit direction
    float prec;   // angle tolerance
    float p;      // probability of a point with angle within prec
};

// Walks the pixels inside an LSDRect column by column.
struct LSDRectIter {
    float vx[4];
    float vy[4];
    float ys, ye;
    int32_t x, y;
};

// One point of a growing region.
struct LSDPoint {
    uint16_t x, y;
};

constexpr float kLsdNotDef = -1024.0f;
constexpr int kLsdInvTableSize = 100000;

bool IsEqual(float a, float b);
float AngleDiff(float a, float b);
float AngleDiffSigned(float a, float b);
bool CheckAligned(int x, int y, int width, int height, const float* angles, float theta,
                  float prec);
float InterpolateLow(float x, float x1, float y1, float x2, float y2);
float InterpolateHi(float x, float x1, float y1, float x2, float y2);
void InitRectIter(const LSDRect& rect, LSDRectIter& it);
void IncRectIter(LSDRectIter& it);
bool IsRectIterEnd(const LSDRectIter& it);
// -log10 of the binomial tail, minus logNT; inv caches 1/i (0 = not yet).
float NFA(int n, int k, float p, float logNT, float* inv);
float RectNFA(const LSDRect& rect, const float* angles, int width, int height, float logNT,
              float* inv);
// Angles, magnitudes and the pseudo-ordered pixel list; returns the first
// index of the list or -1.
int GetAngleGradient(const uint8_t* image, int width, int height, float threshold, int bins,
                     float* angles, float* magnitudes, int32_t* next);
void RegionGrow(int x, int y, const float* angles, int width, int height, LSDPoint* region,
                int& size, float& regionAngle, uint8_t* used, float prec);
float GetTheta(const LSDPoint* region, int size, float x, float y, const float* magnitudes,
               int width, float regionAngle, float prec);
bool RegionToRect(const LSDPoint* region, int size, const float* magnitudes, int width,
                  float regionAngle, float prec, float p, LSDRect& rect);
bool ReduceRegionRadius(LSDPoint* region, int& size, const float* magnitudes, int width,
                        float regionAngle, float prec, float p, LSDRect& rect, uint8_t* used,
                        float densityTh);
bool Refine(LSDPoint* region, int& size, const float* magnitudes, int width, int height,
            float regionAngle, float prec, float p, LSDRect& rect, uint8_t* used,
            const float* angles, float densityTh);
float RectImprove(LSDRect& rect, const float* angles, int width, int height, float logNT,
                  float* inv);
