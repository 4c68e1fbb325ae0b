#pragma once

// In-memory camera records built from the settings tree and shared with the
// renderer; copied by value.

#include <cstdint>

#include <Vector3f.h>

constexpr int CAMERA_NAME_SIZE = 32;

struct CameraInternal {
    uint16_t height;        // image height in pixels
    uint16_t width;         // image width in pixels
    float centerX;          // optical centre in pixels
    float centerY;
    uint8_t mirror;         // picture mirrored horizontally
    char sensor[CAMERA_NAME_SIZE];
    char lens[CAMERA_NAME_SIZE];   // empty when the camera names no lens
    float focal;            // in the sensor table's length unit
    float distorParam[4];   // k1..k4, absolute coefficients
    float sensorWidth;      // pitch x columns
    float sensorHeight;     // pitch x rows
    float maxAngle;         // radians from the optical axis
    float maxHeight;        // image height on the sensor at maxAngle
};

struct CameraExternal {
    Vector3f CameraPos;
    Vector3f LookatPos;
    Vector3f CameraUp;
};

// Copies name into a fixed name field, cut to fit and always terminated.
void CopyCameraName(char* field, int size, const char* name);
