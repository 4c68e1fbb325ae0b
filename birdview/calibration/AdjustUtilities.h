#pragma once

// Camera-model utilities: the settings-tree records of each camera and the
// conversions between world points, viewing rays and camera pixels.
// Static and stateless apart from the lens and sensor tables.

#include <LuaContext.h>
#include <Vector2f.h>
#include <Vector3f.h>

#include "AdjustCommon.h"
#include "CameraRecords.h"

class AdjustUtilities {
public:
    // Loads the lens and sensor tables; 0, or the first loader's error code.
    static int Initialize(const char* lensFile, const char* sensorFile);

    // Ids (entry index - 1) of the table entries of "Cameras", ascending;
    // at most capacity of them.
    static int GetCameraCount(LuaContext* ctx, int* ids, int capacity = ADJUST_MAX_CAMERAS);
    static CameraInternal GetCameraInternal(int camera, LuaContext* ctx, bool useDefaults);
    static CameraExternal GetCameraExternal(int camera, LuaContext* ctx);
    // 0, or ADJUST_ERR_BAD_VALUE when "Scale" could not be written (lens
    // with no focal length); everything else is still written.
    static int SetCameraInternal(const CameraInternal* internal, int camera, LuaContext* ctx);
    static void SetCameraExternal(const CameraExternal* external, int camera, LuaContext* ctx);
    // Rescales the tree's pixel values to a new combined frame size; false
    // when nothing changed (same size, or no usable old or new size).
    static bool AdjustImageSize(LuaContext* ctx, int width, int height);
    static bool AdjustImageSize(LuaContext* ctx, int index, int width, int height);

    static Vector2f GetCameraPixel(const CameraInternal* internal, const CameraExternal* external,
                                   const Vector3f& point, bool* valid);
    static Vector2f GetCameraPixel(const CameraInternal* internal, const Vector3f& position,
                                   const Vector3f& forward, const Vector3f& up,
                                   const Vector3f& right, const Vector3f& point, bool* valid);
    static Vector2f GetCameraPixel(const CameraInternal* internal, const Vector2f& projection,
                                   bool* valid);

    static Vector2f GetProject(const CameraInternal* internal, const Vector2f& pixel);
    static Vector2f GetProject(const CameraInternal* internal, const CameraExternal* external,
                               const Vector3f& point);

    static Vector3f GetPosition(const CameraInternal* internal, const CameraExternal* external,
                                const Vector2f& pixel, float height);
    static Vector3f GetPosition(const CameraExternal* external, float angle, float azimuth,
                                float height);
    static Vector3f GetPosition(const Vector3f& position, const Vector3f& forward,
                                const Vector3f& right, float angle, float azimuth, float height);
    static Vector3f GetPosition(const CameraInternal* internal, const Vector3f& position,
                                const Vector3f& forward, const Vector3f& right, Vector2f pixel,
                                float height);
    static Vector3f GetPosition(const CameraExternal* external, const CameraInternal* internal,
                                const Vector2f& projection, float height);
    static Vector3f GetPosition(const CameraInternal* internal, const Vector3f& position,
                                const Vector3f& forward, const Vector3f& right, float distance,
                                const Vector2f& pixel);

    static Vector2f GetMappedPixel(const CameraInternal* internal, const Vector2f& pixel,
                                   const Vector3f& axis, const Vector3f& side, bool* valid);
    static Vector2f GetUnmappedPixel(const CameraInternal* internal, const Vector2f& mapped,
                                     const Vector3f& axis, const Vector3f& side, bool* valid);
    static Vector2f GetLongedPixel(const CameraInternal* internal, const Vector2f& pixel,
                                   bool* valid);
    static Vector2f GetUnlongedPixel(const CameraInternal* internal, const Vector2f& longed,
                                     bool* valid);

    static void GetCameraPixelAngle(const CameraInternal* internal, const Vector2f& pixel,
                                    float& angle, float& azimuth);
};
