#pragma once

// Four square blocks on the ground, one beyond each corner of the blank area
// round the car; cameras 0 (front), 1 (+z side), 2 (rear) and 3 (-z side)
// each see two of them. A camera's eight block corners are both its major
// points (found in the camera picture) and its minor points (found again in
// a top view rendered through the first fit).

#include "RectanglePattern.h"

class BlockFourPattern : public RectanglePattern {
public:
    static BlockFourPattern* GetInstance();
    static const char* mClassName;
    // Output arrays of detection hold this many points: a band may yield up
    // to 25 quads at index 4.
    static constexpr int kDetectPoints = 104;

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

    virtual const char* GetClassName() const { return mClassName; }
    virtual void SortPatternPixel(Vector2f* points, int camera) const;
    // Minor corners in minor-image pixels; the sharpened minor picture goes to
    // outImage when it is given. Returns the corners found (0, 4 or 8).
    virtual int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                   unsigned char* outImage, int& width, int& height);
    virtual void GenerateMinorParams(int camera, int& width, int& height, int& bandWidth,
                                     Vector3f& origin, Vector3f& axisX, Vector3f& axisY) const;
    virtual int DetectOneQuad(const unsigned char* view, int stride, int camera, int x, int y,
                              int w, int h, int maxLength, int minLength, float* out) const;

    int DetectMajorBlocks(const unsigned char* view, int stride, int camera, int x, int y, int w,
                          int h, Vector2f* out, bool fromPrevious) const;
    void RetainTallestQuad(Vector2f* points, int count) const;
    void ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, int count,
                                        Vector2f* out) const;
    void GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                              unsigned char* image, int& width, int& height, Vector2f* points,
                              int& count);
    int PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                      const Vector2f* points, int count);

protected:
    BlockFourPattern() = default;

    int mBlockSize = 0;
    int mFrontMargin = 0;
    int mBlankLength = 0;
    int mBlankWidth = 0;

    // Frame of a camera's fitted pose.
    void CameraFrame(int camera, Vector3f& position, Vector3f& forward, Vector3f& up,
                     Vector3f& right) const;

private:
    bool CameraPresent(int camera) const;
};
