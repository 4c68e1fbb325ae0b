#pragma once
// Start-up steps that need the surround meshes, their caches, the seam
// coefficients, the single views, the luma rectangles and the camera
// calibration. Their bodies are stand-ins for now (AvmGeometryStandIns.cpp).

#include <stdint.h>

// Calibrates camera c from the cloth points into the fresh set; 1 or 0.
int32_t avmCalibrateExt(int32_t* calibBlock, const float* points, int32_t camera);

// Loads or builds every mesh cache into the heap arrays of the models.
void build();
// Creates the buffer objects and uploads every mesh, releasing the arrays.
void GenVbo();
// Uploads rebuilt meshes into the existing buffers (next frame after a rebuild).
void updateVbo();

// Seam coefficients of the flat model and of models[type], type 1..5.
void GetShaderValue();
void GetShaderValue3D(int32_t type);

// Texture-coordinate quads of the single and narrow views.
void buildSingleView();
void buildSingleViewNarrow();

// Brightness of the still picture, and the eight luma sample rectangles.
void GetPicLuma();
void AvmGetLumaRect(int32_t* rects);
