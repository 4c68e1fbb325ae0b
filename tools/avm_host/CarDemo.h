#pragma once
// The demo's installed car: a car folder written here, packed with the
// tools' package writer, installed and selected through the library, and
// drawn in view 0 with its guide lines at 30 degrees into a PNG.

// 0 when the car was installed and the frame shows it and its lines.
int AvmDrawCarDemo(const char* filesDir, int width, int height, const char* outPng);
