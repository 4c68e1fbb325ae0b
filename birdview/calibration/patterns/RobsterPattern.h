#pragma once

// Zig-zag chains of squares touching at corners and two side checkers, each
// part repeated on both sides of the car: a front block ahead of it, a side
// checker, a chela beside its middle and a rear chela just behind that.
// Camera 0 sees both front blocks, cameras 1 and 3 their side's checker,
// cameras 4 and 5 their side's chela; camera 2 has no pattern. After the
// first fit each camera finds two chains again in a top view of the ground
// beside it (the minor points) and is fitted once more.

#include "RectanglePattern.h"

class RobsterPattern : public RectanglePattern {
public:
    static RobsterPattern* GetInstance();
    static const char* mClassName;

    static constexpr int kPartPoints = 13;
    static constexpr int kMinorPoints = 2 * kPartPoints;
    static constexpr int kCameras = 6;
    static constexpr int kManualSteps = 2 * kCameras;
    // A minor band is searched again when its corners reach this count.
    static constexpr int kTooManyCorners = 14;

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
    // The side cameras' fit also starts from the checker's outer corners
    // and keeps the fit whose ground points lie closer to the layout.
    int AdjustMajorPattern(int camera, const Vector2f* pixels, int count) override;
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
    // The top view beside a camera: its size, the widths of its two rendered
    // bands, the ground length it spans, and where pixel (u, v) lies:
    // origin + u * axisX - v * axisY. False for a camera without one.
    virtual bool GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                     int& rightWidth, float& length, Vector3f& origin,
                                     Vector3f& axisX, Vector3f& axisY) const;

    // Corners of one part (0 front block, 1 side checker, 2 chela, 3 rear
    // chela) on one side (sign of side).
    void FillPatternPartPos(Vector3f* points, int part, int side) const;
    int DetectMajorBlocks(const unsigned char* view, int stride, int camera, int x, int y, int w,
                          int h, Vector2f* out) const;
    // The two front blocks, 13 corners each; a block found with any other
    // count is left out, so the count stays short of 26.
    int DetectFrontBlocks(const unsigned char* view, int stride, int x, int y, int w, int h,
                          Vector2f* out) const;
    int DetectSideChelas(const unsigned char* view, int stride, int camera, int x, int y, int w,
                         int h, Vector2f* out) const;
    void SortPatternPixel(Vector2f* points, int count, int camera) const;
    // Minor corners in minor-image pixels (13 per band found, the right
    // band's at index 13); the minor picture to outImage when it is given.
    int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                           unsigned char* outImage, int& width, int& height);
    void ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, int count,
                                        Vector2f* out) const;
    void GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                              unsigned char* image, int& width, int& height, Vector2f* points,
                              int& count);
    int PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                      const Vector2f* points, int count);
    // The pattern corners the operator places in a step; their count.
    int GetManualIndex(int camera, int phase, int* indexes) const;
    void GetMinorQuad(int camera, int* quad) const;

    int ManualStep() const { return mManualStep; }

private:
    RobsterPattern() = default;
    // A wizard step whose camera is in the tree and has a pattern.
    bool StepUsable(int step) const;
    void CameraFrame(int camera, Vector3f& position, Vector3f& forward, Vector3f& up,
                     Vector3f& right) const;

    int mBlockSize = 0;
    int mFrontMargin = 0;
    int mBlankWidth = 0;
    int mFrontGap = 0;
    int mCheckerGap = 0;
    int mChelaGap = 0;
};

// Merges the corners of quads (four points each) that lie within half a
// mean quad side of an earlier one into their average; the new count.
int MergeNearPoints(Vector2f* points, int count);
