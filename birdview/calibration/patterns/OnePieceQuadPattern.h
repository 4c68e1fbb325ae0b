/*
 * Declares a single shared pattern object whose whole own state is two integers read from the
 * parameters. ParseParams has to run first: with the initial unit of zero the layout positions all
 * fall together and minor detection gives up at once. Detection of minor points also reads the
 * camera records inherited from the base class, so it follows the major fit.
 */
#pragma once

// One ground cloth of squares of side u around a car seen by four cameras
// (0 front, 1 and 3 the sides, 2 rear). Major points: a checker grid per
// camera; minor points: square corners found in a top-down world image
// resampled through the camera's fit.

#include "RectanglePattern.h"

class OnePieceQuadPattern : public RectanglePattern {
public:
    static OnePieceQuadPattern* GetInstance();
    // Its initialiser also registers the class, so the definition in the registry source must stay
    // linked in.
    static const char* mClassName;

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
    // Declaring this overload hides the base class ones of the same name; the using-declaration
    // after it makes them callable again through this class.
    int TuningAdjust(const unsigned char* view, int stride, int camera, const Vector2f* points,
                     int count) override;
    using RectanglePattern::TuningAdjust;
    void GetMainQuad(int camera, int* quad) const override;
    virtual const char* GetClassName() const { return mClassName; }
    virtual void GetMinorQuad(int camera, int* quad) const;

    int DetectFrontRearMinorPattern(const unsigned char* view, int camera, int stride, Vector2f* out);
    int DetectRightLeftMinorPattern(const unsigned char* view, int camera, int stride, Vector2f* out);

private:
    OnePieceQuadPattern() = default;
    // Guards the four-row tables, which are indexed directly by camera.
    static bool Known(int camera) { return camera >= 0 && camera < 4; }

    // Zero stands for no usable square, and ParseParams falls back to it for values out of range.
    int mUnit = 0;
    int mFrontOffset = 0;
};
