#pragma once
// Start-up steps that need the surround meshes, their caches, the seam
// coefficients, the single views, the luma rectangles and the camera
// calibration (AvmCalibration.h), and the car geometry of the current car.

#include <stdint.h>


// Cuts the four-camera calibration picture into one picture per camera.
void AvmSplite();

// Loads every mesh cache that exists and passes its checks into the heap
// arrays of the models; builds and writes the others.
void build();
// Creates the buffer objects and uploads every mesh, releasing the arrays.
void GenVbo();
// Uploads rebuilt meshes into the existing buffers (next frame after a rebuild).
void updateVbo();

// Seam coefficients of the flat model and of models[type], type 1..5.
void GetShaderValue();
void GetShaderValue3D(int32_t type);
// Area geometry from CalibBlock after a calibration, seams, car geometry; 1.
int32_t updateParams();

// Texture-coordinate quads of the single and narrow views.
void buildSingleView();
void buildSingleViewNarrow();

// Brightness of the still picture, and the eight luma sample rectangles.
void GetPicLuma();
void AvmGetLumaRect(int32_t* rects);
// Mean grey level of a composite rectangle of the still picture; -1 when the
// rectangle leaves the picture or is empty, or the picture cannot be read.
int calLuma(int x, int y, int w, int h);

// Car geometry file of the current car into the car globals and scales.
void AvmCalScale();
extern int32_t carSizeCur[3];
extern int32_t carTiresOffsetCur[16];
extern int32_t carCordCur[768];
extern float carTop2Cur[5];
extern float carPlateCordCur[24];
extern float carTiresParamsCur[6];
extern float carLookatAllCur[6];
extern float carPicSizeCur[4];
extern int32_t carLampsOffset[48];
extern int32_t carDoorsOffset[72];

// Plate and tyre-pressure pictures under common/plate/ and common/pressure/.
void genPlate(int firstGlyph, const char* text, int type);
void AvmGenPlate(int firstGlyph, const char* text, int type);
int genTirePressure(int pressure, int pressureAlert, int temperature, int temperatureAlert, int status);
int GetPicSize(char* unused);
int AvmGetPicSize(char* unused);
