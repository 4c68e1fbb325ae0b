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

    bool Rotated() const { return mRotated; }

private:
    VelkoCheckerFix() = default;

    int mFrontOffset = 0;
    int mPatternLength = 0;
    int mPatternWidth = 0;
    int mSideOffset = 0;
    // set once a camera above 3 was found only as a rotated grid
    mutable bool mRotated = false;
};
