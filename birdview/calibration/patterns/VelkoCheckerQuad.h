#pragma once

// Four cameras, each before its own 6 x 4 corner checkerboard with a small
// rectangle on either side of it, every camera's pattern in a frame of its
// own: x away from the camera across its board, z to its right. Each camera
// is fitted to its board, its lens scale and principal point to the ground
// distances between its rectangles' corners; the rectangles neighbouring
// cameras share then bring all into one frame, whose origin lies midway
// between the front and rear cameras' boards, front at +x.

#include "CheckerPattern.h"

class VelkoCheckerQuad : public CheckerPattern {
public:
    static VelkoCheckerQuad* GetInstance();
    static const char* mClassName;

    static constexpr int kMinorCorners = 8;
    static constexpr int kManualSteps = 8;
    static constexpr int kMaxPairs = 16;
    // Largest minor image (pixels) the class renders.
    static constexpr long kMaxMinorPixels = 4L << 20;

    int GetSupportedFuction() override { return mExported ? 15 : 7; }
    void MergeCameraExternals(Vector3f** points, int count, int pointCount) override;
    Vector3f GetBlankRectSize() override;
    float GetFrontPosition() override { return static_cast<float>(mFrontPosition); }
    void ParseParams(float* params) override;
    void GetMajorDetectRegion(int camera, float* region) const override;
    int GetMinorPointCount(int camera) const override;
    void FillMajorPatternPos(Vector3f* out, int camera) const override;
    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    int GetMergePointCount() const override { return kMinorCorners; }
    void FillMergePoints(int camera, Vector3f* out) override;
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
    const char* GetClassName() const override { return mClassName; }

    // Minor corners in minor-image pixels (found, or where expected); the
    // minor picture to image when it is given. The corners found: 0, 4 or 8.
    virtual int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                   unsigned char* image, int& width, int& height);
    // The top view round a camera's board at 20 pixels a square; false for
    // a camera or parameters without one.
    bool GenerateMinorParams(int camera, int& width, int& height, int& halfSpan, float& top,
                             float& length, Vector3f& origin, Vector3f& axisX, Vector3f& axisY) const;
    void GenerateMinorImage(const unsigned char* view, int stride, int camera, unsigned char* minor,
                            bool* mask, int& width, int& height, int& bandWidth) const;
    void ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, Vector2f* out) const;
    // Index pairs of the minor corners whose ground distances the lens fit
    // matches, ended by -1; their count.
    int FillMinorPatternOrder(int* pairs, int camera) const;
    // Half a board depth beyond the board's near edge, on the ground, through
    // the given camera from its stored board corners; false without them.
    bool ReferencePoint(int camera, const CameraInternal& internal, const CameraExternal& external,
                        Vector3f& point) const;
    void GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                              unsigned char* image, int& width, int& height, Vector2f* points,
                              int& count);
    int PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                      const Vector2f* points, int count);

    static void OptimizeInternalByDistance(float* p, float* hx, int m, int n, void* data);
    static void OptimizeExternalByDistance(float* q, float* hx, int m, int n, void* data);

    int ManualStep() const { return mManualStep; }

protected:
    VelkoCheckerQuad() = default;
    // The length of the side pattern an odd camera sees.
    int SideWidth(int camera) const { return camera == 1 ? mSideWidth1 : mSideWidth3; }

private:
    int mFrontOffset = 0;
    int mSideWidth1 = 0;
    int mSideWidth3 = 0;
    int mFrontPosition = 0;
};
