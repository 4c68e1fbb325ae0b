#pragma once
// The renderer's record of the camera calibration: intrinsics and
// extrinsics of up to 32 cameras read from the calibration Lua file, their
// viewing directions, the camera tiles of a tiled input picture, the
// optional per-camera view correction and the calibration rectangle.
// Render thread only.

#include <Vector2f.h>
#include <Vector3f.h>

#include "CameraRecords.h"

class ConfigInstance {
public:
    static constexpr int kMaxCameras = 32;

    static ConfigInstance* GetInstance();

    // Reads the calibration file: the cameras it lists are replaced, the
    // others kept.
    void Update(const char* path);
    // Stores normalise(direction) and the bias; applied by the next Update.
    // A zero direction means no correction.
    void SetSideRemapped(int camera, const Vector3f& direction, const Vector2f& bias);
    void SetSideLongtitude(int camera, bool longed);
    // False when the camera already has this size.
    bool UpdateCameraSize(int camera, int width, int height);
    // False when either is 0 or the size is unchanged.
    bool UpdateFullImageSize(int width, int height);

    // Conversions for camera ids 0..31 (callers check ids from scripts).
    Vector2f WorldToCameraPixel(const Vector3f& point, int camera, bool* ok) const;
    Vector2f CameraPixelToCameraCoord(const Vector2f& pixel, int camera) const;
    Vector2f CameraCoordToCameraPixel(const Vector2f& coord, int camera) const;
    // The pixel in the tiled picture (unchanged without one).
    Vector2f CameraPixelToPixel(const Vector2f& pixel, int camera) const;
    Vector2f CameraPixelToTexcoord(const Vector2f& pixel, int camera) const;
    // Where the pixel's ray meets the plane Y = height.
    Vector3f CameraPixelToWorld(const Vector2f& pixel, float height, int camera) const;
    // The point at distance along the pixel's ray.
    Vector3f CameraPixelToDome(const Vector2f& pixel, float distance, int camera) const;
    float CameraPixelToAngle(const Vector2f& pixel, int camera) const;
    Vector2f CameraPixelToMappedPixel(const Vector2f& pixel, int camera, bool* ok) const;
    Vector2f MappedPixelToCameraPixel(const Vector2f& pixel, int camera, bool* ok) const;
    Vector2f FouceCameralToLonged(const Vector2f& pixel, int camera, bool* ok) const;
    Vector2f FouceLongedToCameral(const Vector2f& pixel, int camera, bool* ok) const;

    // A negative camera: the average position of the main cameras. ok (when
    // given) is false, and the position zero, for an id past the cameras or
    // a negative id without main cameras.
    Vector3f GetCameraPos(int camera, bool* ok = nullptr) const;
    Vector3f GetCameraDirection(int camera) const { return m_directions[camera]; }
    Vector3f GetCameraUp(int camera) const { return m_externals[camera].CameraUp; }
    Vector2f GetCameraCenter(int camera) const;
    Vector2f GetMappedCenter(int camera) const;
    // The corrected view's centre pixel; (0, 0) without a correction.
    Vector2f GetRemappedCenter(int camera) const { return m_mappedCenters[camera]; }
    Vector3f GetRemapDirection(int camera) const { return m_remapDirections[camera]; }
    Vector2f GetRemapBias(int camera) const { return m_remapBiases[camera]; }
    Vector2f GetCameraImageSize(int camera) const;
    Vector2f GetCameraSensorSize(int camera) const;
    Vector2f GetCameraPixelOffset(int camera) const { return m_pixelOffsets[camera]; }
    void GetCameraDistortion(int camera, float out[4]) const;
    float GetCameraMaxAngle(int camera) const { return m_internals[camera].maxAngle; }
    float GetCameraFocal(int camera) const { return m_internals[camera].focal; }
    bool IsCameraMirror(int camera) const { return m_internals[camera].mirror != 0; }
    bool IsSideLongtitude(int camera) const { return m_sideLongtitude[camera]; }
    bool IsMainCamera(int camera) const;
    Vector2f GetCalibRectSize() const { return m_calibRectSize; }
    float GetFrontPosition() const { return m_frontPosition; }
    void GetFullImageSize(int& width, int& height) const
    {
        width = m_fullImageWidth;
        height = m_fullImageHeight;
    }
    // The calibration rectangle's second dimension as a length unit.
    float GetLengthScalar() const;

    // The tiled picture's size when the input is tiled and the file gave
    // one; false otherwise (pixels are then the camera's own).
    bool TiledSize(float& width, float& height) const;

private:
    ConfigInstance();
    void UpdateMappedSide(int camera);

    bool m_sideLongtitude[kMaxCameras];
    CameraExternal m_externals[kMaxCameras];
    CameraInternal m_internals[kMaxCameras];
    Vector3f m_directions[kMaxCameras];
    Vector3f m_rights[kMaxCameras];
    Vector2f m_pixelOffsets[kMaxCameras];
    Vector3f m_remapDirections[kMaxCameras];
    Vector2f m_remapBiases[kMaxCameras];
    Vector2f m_mappedCenters[kMaxCameras];
    Vector2f m_mappedOffsets[kMaxCameras];
    Vector3f m_mappedAxes[kMaxCameras];
    Vector3f m_mappedSides[kMaxCameras];
    Vector2f m_calibRectSize;
    int m_mainCameras[kMaxCameras];
    int m_mainCameraCount;
    float m_frontPosition;
    int m_fullImageWidth;
    int m_fullImageHeight;
};
