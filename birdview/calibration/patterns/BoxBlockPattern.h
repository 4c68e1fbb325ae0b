#pragma once

// Four cameras inside a calibration box, each facing one of its vertical
// walls, on which four square blocks stand in two rows of two. The sixteen
// block corners are the major points; there are no minor points. The face
// is laid onto the ground for the rectangle fits and the fitted camera
// turned back with it.

#include "RectanglePattern.h"

class BoxBlockPattern : public RectanglePattern {
public:
    static BoxBlockPattern* GetInstance();
    static const char* mClassName;
    static constexpr int kFacePoints = 16;

    Vector3f GetBlankRectSize() override;
    float GetFrontPosition() override;
    void ParseParams(float* params) override;
    void GetMajorDetectRegion(int camera, float* region) const override;
    int GetMajorPointCount(int camera) const override;
    int GetMinorPointCount(int camera) const override;
    void FillMajorPatternPos(Vector3f* out, int camera) const override;
    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    int DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                           int width, int height, Vector2f* out, bool fromPrevious) const override;
    int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out) override;
    int AdjustMinorPattern(int camera, const Vector2f* pixels, int count) override;
    int GenerateManualImage(const unsigned char* const* views, int stride, unsigned char* image,
                            int& width, int& height, Vector2f* points, int& count) override;
    int GenerateTuningImage(const unsigned char* view, int stride, int camera,
                            unsigned char* image, int& width, int& height, Vector2f* points,
                            int& count) override;
    int ManualAdjust(const unsigned char* const* views, int stride, const Vector2f* points,
                     int count) override;
    int TuningAdjust(const unsigned char* view, int stride, int camera, const Vector2f* points,
                     int count) override;
    using RectanglePattern::TuningAdjust;
    void GetMainQuad(int camera, int* quad) const override;
    // Lays the face onto the ground, fits, and turns the camera back. Without
    // a quad (point tuning) the fixed quad 0, 5, 10, 15 is used; points that
    // do not reach it cannot fix the face and give ADJUST_ERR_DEGENERATE.
    int AdjustPattern(CameraInternal* internal, CameraExternal* external, const Vector2f* pixels,
                      Vector3f* world, int count, int* quad) const override;
    virtual const char* GetClassName() const { return mClassName; }

    int DetectMajorBlocks(const unsigned char* view, int stride, int camera, int x, int y, int width,
                          int height, Vector2f* out) const;

private:
    BoxBlockPattern() = default;

    int mBlockSize = 0;
    int mRowGap = 0;
    int mColumnGap = 0;
    int mBoxSizeZ = 0;
    int mBoxSizeX = 0;
};
