#pragma once
// The flat bird's-eye model drawn from its uploaded buffers: the four
// one-camera sectors, then the four corners, each with its stitching program
// and the flat seam coefficients, both samplers reading the camera
// composite on texture unit 0.

#include "ViewParam.h"

// proj: column-major 4 x 4 projection of ground points; lumaArray: five
// values as the stitching shaders take them.
void AvmDrawFlatModel(const StitchProgramSet& set, GLuint composite, const float* proj, const float* lumaArray,
                      int bPicture);
