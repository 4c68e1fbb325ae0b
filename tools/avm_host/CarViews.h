#pragma once
// The demo's car in the AVM views: cameras fitted to the calibration demo's
// ground points, the four raw pictures as the camera composite, and views
// drawn by the frame loop into PNG files.

// calibDir holds avm_camera0..3.png, avm_points0..3.txt and avm_area.txt;
// the pictures go to outDir. 0 when all views were written.
int AvmDrawCarViews(const char* filesDir, int width, int height, const char* calibDir, const char* outDir);
