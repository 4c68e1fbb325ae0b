#pragma once
// Pictures of the selected car: the angle pictures around it, the top
// pictures with their door variants, and the side pictures composed from a
// base, steered and turning wheels, lights and open doors. Pictures are read
// as four 8-bit channels in the order the GL reads as red, green, blue, alpha.

#include <GLES2/gl2.h>

#include <opencv2/core.hpp>

#include <stddef.h>

#include <string>

constexpr int kCarAngles = 192;

// A car picture with four 8-bit channels; empty when it cannot be read.
cv::Mat AvmReadCarPicture(const std::string& path);
// Every pixel of pic whose alpha is not 0 replaces base at (x, y) + its
// place; whatever falls outside base is left out.
void AvmPastePicture(cv::Mat& base, const cv::Mat& pic, int x, int y);
// Row by row, the span from the first to the last pixel whose alpha is not 0.
void AvmPasteDoor(cv::Mat& base, const cv::Mat& pic, int x, int y);
// The picture as the texture's level 0 (nothing for an empty one).
void AvmUploadPicture(GLuint texture, const cv::Mat& rgba);

// Path of a file of the selected car: the format's first three arguments
// are filesPath, ".tmp/" and carName, then the numbers given.
std::string AvmCarFile(const char* format, int a = 0, int b = 0);

// Path of the top picture named name.
void get_top_name(char* buffer, size_t size, const char* name);

// The compositions the loaders below upload.
cv::Mat AvmComposeTop();
cv::Mat AvmComposeSide(int side, int wheelFrame, int lightPhase);
cv::Mat AvmComposeDoors(int view, int lightPhase);
// Steering class of the side's front wheel: 0 straight, 10, 20 or 30.
int AvmSteeringClass(int side, double steerAngle);

int load_texture_top(int texture);
int load_texture_top2(int texture);
int load_textureLR(int side, int wheelFrame, int lightPhase, int texture);
int load_texture_doors(int view, int lightPhase, int texture);
int load_textureAll(int texture);
int load_textureAll2(int texture, int index);
int resetCarModle();
