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

#include <opencv2/core.hpp>

// A 2-D texture of a four-channel 8-bit picture, sampled at the nearest
// texel so that no camera's quarter of a composite bleeds into the next.
GLuint AvmNearestTexture(const cv::Mat& rgba);

// The flat model over a width x height viewport, seen from above (x to the
// right, y up the picture, the model's half sizes filling it), read back as
// a BGR picture with its first row at the top; empty on a GL error.
cv::Mat AvmReadTopView(GLuint composite, int width, int height);
