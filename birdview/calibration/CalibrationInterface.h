#pragma once

// Entry of the calibration library: each operation checks the caller's
// settings tree, finds the pattern it names and runs one pattern flow.

#include <LuaContext.h>
#include <Vector2f.h>
#include <Vector3f.h>

class CalibrationInterface {
public:
    // 0, -1 ("CalibInfos" or "Cameras" missing), -2 (pattern not registered,
    // camera without "Internal"), -3 (a lens name the lens table lacks), -4
    // (sensor not in the sensor table).
    static int ValidateParam(LuaContext* ctx);
    static int GetSupportFunction(LuaContext* ctx);
    static int AutoCalibrateCameras(const unsigned char* const* views, int stride, LuaContext* ctx,
                                    unsigned int cameraMask);
    static int GenerateManualImage(const unsigned char* const* views, int stride, LuaContext* ctx,
                                   unsigned char* image, int& width, int& height, Vector2f* points,
                                   int& count, bool restart);
    static int GenerateTuningImage(const unsigned char* view, int stride, LuaContext* ctx,
                                   int camera, unsigned char* image, int& width, int& height,
                                   Vector2f* points, int& count, bool restart);
    static int GenerateTuningPoint(LuaContext* ctx, int camera, Vector3f* points, int& count);
    static int ManualAdjustCamera(const unsigned char* const* views, int stride, LuaContext* ctx,
                                  const Vector2f* points, int count);
    static int TuningAdjustCamera(LuaContext* ctx, int camera, const float* values, int count);
    static int TuningAdjustCamera(const unsigned char* view, int stride, LuaContext* ctx,
                                  int camera, const Vector2f* points, int count);
    static int TuningAdjustCamera(LuaContext* ctx, int camera, const Vector3f* points, int count);
};
