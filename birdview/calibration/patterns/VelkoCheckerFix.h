#pragma once

// A fixed 6 x 4 corner checkerboard beside each camera around a blank area
// of Lp by Wp: ahead of camera 0, behind camera 2, beside cameras 1 and 3
// and the further side cameras 4 and 5, which may deliver their pictures a
// quarter turn rotated. Minor points: the corners of rectangles beside the
// car.

#include "CheckerPattern.h"

class VelkoCheckerFix : public CheckerPattern {
public:
    static VelkoCheckerFix* GetInstance();
    static const char* mClassName;

    Vector3f GetBlankRectSize() override;
    float GetFrontPosition() override;
    void ParseParams(float* params) override;
    void GetMajorDetectRegion(int camera, float* region) const override;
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
    using CheckerPattern::TuningAdjust;
    void GetMainQuad(int camera, int* quad) const override;
    int GetCentralRow(int /*camera*/) const override { return mRotated ? 6 : 4; }
    int GetCentralCol(int /*camera*/) const override { return mRotated ? 4 : 6; }
    virtual const char* GetClassName() const { return mClassName; }
    // Searches the rectangles in the camera's minor image; the corners (found
    // or expected) in minor pixels, the picture to image when it is not null
    // (at most the camera picture's size). The corners found: 4 per rectangle.
    virtual int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                   unsigned char* image, int& width, int& height);
    // The minor image of a camera: size, its two searched bands, and where
    // pixel (u, v) lies: origin + u * axisX - v * axisY. False when the
    // pattern or the camera has none.
    virtual bool GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                     int& rightWidth, Vector3f& origin, Vector3f& axisX,
                                     Vector3f& axisY) const;
    // The operator's picture and starting points for one step: phase 0 the
    // four corners of the board's main quad in the camera picture, phase 1
    // the rectangle corners in the minor image.
    virtual int GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                     unsigned char* image, int& width, int& height,
                                     Vector2f* points, int& count);
    // Fits the camera to the operator's points of one step; 0, or why not.
    virtual int PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                              const Vector2f* points, int count);

    // Renders both bands of the minor image with the camera's pose (minor
    // and mask hold width x height; mask may be null).
    void GenerateMinorImage(const unsigned char* view, int stride, int camera, unsigned char* minor,
                            bool* mask, int& width, int& height) const;
    // GetMinorPointCount(camera) minor pixels to camera pixels; in and out
    // may be the same array.
    void ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, Vector2f* out) const;

    bool Rotated() const { return mRotated; }
    int ManualStep() const { return mManualStep; }

    // Minor corners of the picture-generator layout: at most this many.
    static constexpr int kMinorCorners = 8;
    // Largest minor image (pixels) the class renders.
    static constexpr int kMaxMinorPixels = 4 << 20;
    // Two steps (board, rectangles) for each of cameras 0 to 5.
    static constexpr int kManualSteps = 12;

protected:
    VelkoCheckerFix() = default;
    int PatternLength() const { return mPatternLength; }

private:
    bool Present(int camera) const;
    // Picks of one step in order and inside what the operator was shown.
    bool PicksUsable(const Vector2f* points, int count, int width, int height) const;

    int mFrontOffset = 0;
    int mPatternLength = 0;
    int mPatternWidth = 0;
    int mSideOffset = 0;
    // set once a camera above 3 was found only as a rotated grid
    mutable bool mRotated = false;
};
