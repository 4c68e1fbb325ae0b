#pragma once

// Abstract calibration pattern: the per-camera state of one calibration run,
// its import from and export to the settings tree, and the fixed flows
// (automatic, batch, manual wizard, tuning). Concrete patterns supply the
// layout, detection and fits through the virtual operations.

#include <cmath>

#include <LuaContext.h>
#include <Vector2f.h>
#include <Vector3f.h>

#include "AdjustCommon.h"
#include "CameraRecords.h"

// An int from a pattern parameter; values an int cannot hold read as 0.
inline int PatternInt(double v) { return std::isfinite(v) && std::fabs(v) < 2.0e9 ? static_cast<int>(v) : 0; }

// A point on the ground plane (y = 0).
inline Vector3f GroundAt(double x, double z) { return Vector3f(static_cast<float>(x), 0.0f, static_cast<float>(z)); }

class BasePattern;
using PatternFactory = BasePattern* (*)();

class BasePattern {
public:
    static constexpr int kMaxPoints = 128;        // per camera and detection
    static constexpr int kMaxParams = 16;         // "PatternParams" numbers
    static constexpr int kMaxMergePoints = 256;   // per camera

    BasePattern();
    virtual ~BasePattern() = default;
    BasePattern(const BasePattern&) = delete;
    BasePattern& operator=(const BasePattern&) = delete;

    // The name the class is registered under.
    virtual const char* GetClassName() const { return nullptr; }
    virtual int GetSupportedFuction() = 0;
    virtual void MergeCameraExternals(Vector3f** points, int count, int pointCount);
    virtual Vector3f GetBlankRectSize() = 0;
    virtual float GetFrontPosition() = 0;
    virtual void ParseParams(float* params) = 0;
    virtual void GetMajorDetectRegion(int camera, float* region) const = 0;
    virtual int GetMajorPointCount(int camera) const = 0;
    virtual int GetMinorPointCount(int camera) const = 0;
    virtual void FillMajorPatternPos(Vector3f* out, int camera) const = 0;
    virtual void FillMinorPatternPos(Vector3f* out, int camera) const = 0;
    virtual int GetMergePointCount() const { return 0; }
    virtual void FillMergePoints(int /*camera*/, Vector3f* /*out*/) {}
    virtual int DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                                   int width, int height, Vector2f* out,
                                   bool fromPrevious) const = 0;
    virtual int DetectMinorPattern(const unsigned char* view, int stride, int camera,
                                   Vector2f* out) = 0;
    virtual int AdjustMajorPattern(int camera, const Vector2f* pixels, int count) = 0;
    virtual int AdjustMinorPattern(int camera, const Vector2f* pixels, int count) = 0;
    virtual int GenerateManualImage(const unsigned char* const* views, int stride,
                                    unsigned char* image, int& width, int& height,
                                    Vector2f* points, int& count) = 0;
    virtual int GenerateTuningImage(const unsigned char* view, int stride, int camera,
                                    unsigned char* image, int& width, int& height,
                                    Vector2f* points, int& count) = 0;
    virtual int GenerateTuningPoint(int camera, Vector3f* points, int& count) = 0;
    virtual int ManualAdjust(const unsigned char* const* views, int stride,
                             const Vector2f* points, int count) = 0;
    virtual int TuningAdjust(int camera, const float* values, int count) = 0;
    virtual int TuningAdjust(const unsigned char* view, int stride, int camera,
                             const Vector2f* points, int count) = 0;
    virtual int TuningAdjust(int camera, const Vector3f* points, int count) = 0;

    // Flows of the calibration interface.
    int AutoAdjustCameras(const unsigned char* const* views, int stride, LuaContext* ctx,
                          unsigned int cameraMask);
    int AutoAdjustCameras(const unsigned char* const* views, int stride, unsigned int mask);
    int BatchAdjustCameras(const char* const* files, int fileCount, LuaContext* ctx,
                           unsigned int cameraMask);
    int BatchAdjustCameras(const char* const* files, int fileCount, int stride, int rows,
                           const int* offsets, unsigned int mask);
    int GenerateManualImage(const unsigned char* const* views, int stride, LuaContext* ctx,
                            unsigned char* image, int& width, int& height, Vector2f* points,
                            int& count, bool restart);
    int GenerateTuningImage(const unsigned char* view, int stride, LuaContext* ctx, int camera,
                            unsigned char* image, int& width, int& height, Vector2f* points,
                            int& count, bool restart);
    int GenerateTuningPoint(LuaContext* ctx, int camera, Vector3f* points, int& count);
    int ManualAdjustCamera(const unsigned char* const* views, int stride, LuaContext* ctx,
                           const Vector2f* points, int count);
    int TuningAdjustCamera(LuaContext* ctx, int camera, const float* values, int count);
    int TuningAdjustCamera(const unsigned char* view, int stride, LuaContext* ctx, int camera,
                           const Vector2f* points, int count);
    int TuningAdjustCamera(LuaContext* ctx, int camera, const Vector3f* points, int count);

    void ImportParams(LuaContext* ctx, bool useDefaults);
    void ImportParam(LuaContext* ctx, int camera);
    void ExportParams(LuaContext* ctx);
    void ExportParam(LuaContext* ctx, int camera);
    void MergeExternals();

    void ClearMajorPatternPixel(int camera);
    void ClearMinorPatternPixel(int camera);
    void UpdateMajorPatternPixel(int camera, const Vector2f* pixels, int count);
    void UpdateMinorPatternPixel(int camera, const Vector2f* pixels, int count);
    // Stores at most capacity points; the stored count comes back.
    int RetrieveMajorPatternPixel(int camera, Vector2f* out, int capacity = kMaxPoints) const;
    int RetrieveMinorPatternPixel(int camera, Vector2f* out, int capacity = kMaxPoints) const;
    Vector2f GetMajorPatternPixel(int camera, int index) const;
    Vector2f GetMinorPatternPixel(int camera, int index) const;
    void GenerateFullImage(const unsigned char* view, int stride, const CameraInternal* internal,
                           unsigned char* image, int& width, int& height) const;

    static const char* RegistPattern(const char* name, PatternFactory factory);

    const CameraInternal& Internal(int camera) const { return mCameraInternals[camera]; }
    const CameraExternal& External(int camera) const { return mCameraExternals[camera]; }

protected:
    static bool ValidCamera(int camera) { return camera >= 0 && camera < ADJUST_MAX_CAMERAS; }
    // The per-camera steps of automatic calibration for one camera.
    int AdjustOneCamera(const unsigned char* view, int stride, int camera, bool skipUnused);
    // Export after a successful tuning: everything when the pattern merges,
    // else the one camera.
    void ExportTuned(LuaContext* ctx, int camera);
    void WriteFrameValues(LuaContext* ctx);
    // With the cursor in "CalibInfos": hands "PatternParams" to ParseParams.
    void ReadPatternParams(LuaContext* ctx);

    LuaContext* mContext = nullptr;
    CameraExternal mCameraExternals[ADJUST_MAX_CAMERAS];
    CameraInternal mCameraInternals[ADJUST_MAX_CAMERAS];
    int mCameraCount = 0;
    int mMaxCameraId = 0;
    int mManualStep = 0;
    int mTuningStep = 0;
    int mCameraIds[ADJUST_MAX_CAMERAS];
    bool mDetectFromPrevious = false;
    bool mExported = false;
    // Cameras ExportParams writes: a camera-mask run exports only the
    // cameras it processed, so the others keep their stored calibration.
    unsigned int mExportMask = ~0u;
};
