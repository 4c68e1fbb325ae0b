#pragma once
// Start-up of the AVM library on the host's GL thread.

#include <stdint.h>

constexpr int kAvmInitSteps = 17;

// Gives the block its start values, loads or makes the camera parameters,
// reads the settings, lays out the screen, builds the meshes and compiles
// the programs. 1 ready; -1 a program did not build (the library must not
// count as initialised); -9 no block.
int32_t AvmInit(int32_t width, int32_t height, int32_t, int32_t);

// Microseconds each step of the last AvmInit took, steps 1..17 at [0]..[16].
extern double AvmInitStepMicros[kAvmInitSteps];
