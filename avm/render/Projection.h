#pragma once
// Ground points (x right, y forward, z up) into the 1280 x 720 camera
// pictures through the working calibration set. Each returns 0, or -1 when
// u or v was clamped.

#include <stdint.h>

int32_t avmProjectPoint(double x, double y, double z, double* u, double* v, int32_t c);
int32_t avmProjectPoint2(double x, double y, double z, double* u, double* v, int32_t c);
// Narrow side views: moves the point sideways until a side camera shows it
// within columns 280..1000; xUsed, yUsed get the ground point finally used.
int32_t avmProjectPoint3(double x, double y, double z, double* u, double* v, int32_t c,
                         double* xUsed, double* yUsed);
// Guide lines: moves a point forward that the front camera shows in the
// wrong upper quarter.
int32_t avmProjectPoint_track(double x, double y, double z, double* u, double* v, int32_t c);

// Unit steps a correcting loop takes at most; a calibration under which the
// point never comes back into the band would otherwise never end it.
constexpr int kAvmProjectMaxSteps = 2000;
