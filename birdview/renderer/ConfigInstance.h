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

    // A negative camera: the average position of the main cameras.
    Vector3f GetCameraPos(int camera) const;
    Vector3f GetCameraDirection(int camera) const { return m_directions[camera]; }
    Vector3f GetCameraUp(int camera) const { return m_externals[camera].CameraUp; }
    Vector2f GetCameraCenter(int camera) const;
    Vector2f GetMappedCenter(int camera) const;
    Vector2f GetCameraImageSize(int camera) const;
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
