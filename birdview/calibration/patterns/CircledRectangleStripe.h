#pragma once

// Six cameras along a long vehicle: camera 0 ahead, 1 and 4 along the +z
// side, 3 and 5 along the -z side; camera 2 has no marks. Ahead lie two
// 3 x 3 blocks of marks, rows 800 apart; along each side columns of three
// marks: the side cameras' 3 x 3 grids behind the front blocks, then four
// single columns 3000, 4200, 5600 and 7300 behind the front. The minor image
// and its column walk are those of the full circled layout, over this
// layout's blocks; the bands, the first searches and the picking are its own.

#include "CircledRectangleFull.h"

class CircledRectangleStripe : public CircledRectangleFull {
public:
    static constexpr int kStripeSpan = 10000;

    static CircledRectangleStripe* GetInstance();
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
    int AdjustMinorPattern(int camera, const Vector2f* pixels, int count) override;
    void GetMainQuad(int camera, int* quad) const override;
    const char* GetClassName() const override { return mClassName; }
    using CircledRectangleFull::DetectMinorPattern;
    int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                           unsigned char* outImage, int& width, int& height) override;
    bool GenerateMinorParams(int camera, int& width, int& height, int& leftWidth, int& rightWidth,
                             int& margin, Vector3f& origin, Vector3f& axisX,
                             Vector3f& axisY) const override;
    int GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                             unsigned char* out, int& width, int& height, Vector2f* points,
                             int& count) override;
    int PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                      const Vector2f* points, int count) override;
    // Camera 0's eight picks into the left and then the right block's
    // top-left, top-right, bottom-left, bottom-right; the other cameras'
    // four into one such quad.
    virtual void SortMajorPicking(Vector2f* points, int camera) const;

    // The two front blocks in the region: 18 points when both were found.
    int DetectFrontMajor(const unsigned char* image, int stride, int x, int y, int w, int h,
                         Vector2f* out) const;

    // Columns of three marks in the left and right block of a camera's
    // minor image.
    static int BlockColumns(int camera, bool left);

protected:
    int MinorBlockColumns(int camera, bool left) const override;
    bool WalkStartsInverted(int camera, bool leftward) const override;
    int SearchRightBlockAgain(const MinorPlanes& mp, int camera, const unsigned char* picture, unsigned char* band,
                              Vector2f* out) const override;

private:
    CircledRectangleStripe() = default;

    int mStripeWidth = 0;
    int mStripeSpan = kStripeSpan;
};
