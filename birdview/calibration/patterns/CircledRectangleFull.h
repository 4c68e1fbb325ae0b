#pragma once

// Four cameras around the car, each with a 3 x 3 major grid of marks in front
// of it (cameras 1 and 3 extended by a 2 x 3 side checker) and minor 3 x 3
// blocks to both sides of it, shared with the neighbouring cameras; the side
// cameras also see two middle columns of three marks. The minor marks are
// searched in a rectified top view of the ground band through the major grid
// (the minor image), rendered with the pose fitted to the major grid.
// Operators correct a calibration by picking the main-quad corners of the
// major grid and of the outer minor blocks, camera by camera.

#include "CheckerPattern.h"

class CircledRectangleFull : public CheckerPattern {
public:
    static constexpr int kMinorPixelsPerUnit = 50;
    static constexpr int kMaxMinorWidth = 4096;
    static constexpr int kMaxMinorHeight = 1024;
    static constexpr int kWorkPoints = 64;
    // A pick whose corner the fitted pose puts farther away than this (camera
    // pixels) is refused: the picks do not describe one pose.
    static constexpr float kPickTolerance = 12.0f;

    static CircledRectangleFull* GetInstance();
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
    int GetCentralRow(int /*camera*/) const override { return 3; }
    int GetCentralCol(int /*camera*/) const override { return 3; }
    virtual const char* GetClassName() const { return mClassName; }

    // With outImage the points come back in minor-image pixels and the minor
    // image (width x height) is copied there; else in camera pixels.
    virtual int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                   unsigned char* outImage, int& width, int& height);
    // false when the camera or the parameters give no minor image of sane size
    virtual bool GenerateMinorParams(int camera, int& width, int& height, int& leftWidth,
                                     int& rightWidth, int& margin, Vector3f& origin,
                                     Vector3f& axisX, Vector3f& axisY) const;
    // Phase 0: the camera picture and the four main-quad corners of the major
    // grid; phase 1: the minor image and the main-quad corners of its outer
    // blocks. out must hold the camera picture.
    virtual int GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                     unsigned char* out, int& width, int& height, Vector2f* points,
                                     int& count);
    virtual int PickingAdjust(const unsigned char* view, int stride, int camera, int phase,
                              const Vector2f* points, int count);

    int DetectMajorCircle(const unsigned char* image, int stride, int camera, int x, int y, int w,
                          int h, Vector2f* out) const;
    bool GenerateMinorImage(const unsigned char* image, int stride, int camera, unsigned char* minor,
                            bool* mask, int& width, int& height) const;
    // count 0 means GetMinorPointCount(camera); in and out may be the same
    void ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, Vector2f* out, int count) const;
    void ConvertCameraPixelToMinorPixel(int camera, const Vector2f* in, Vector2f* out, int count) const;

    int ManualStep() const { return mManualStep; }
    // Skips the first whole-block search of the minor image, so that the
    // column walk finds the blocks (for tests of the walk).
    void ForceColumnWalk(bool on) { mForceColumnWalk = on; }

protected:
    CircledRectangleFull() = default;

    int Half() const { return mPatternLength / 2; }
    int Reach() const;  // A: the x of the outer minor columns

    // One minor picture being searched: its size, bands and work planes.
    struct MinorPlanes {
        int Wm = 0, Hm = 0, lw = 0, rw = 0, c = 0, R = 0;
        float ps = 0.0f;
        unsigned char* scratch = nullptr;
        bool* mask = nullptr;

        // A grid of nx x ny in the band of width bw at column x0 of img, in
        // minor-image columns, in column order when transposed; nx * ny when
        // found.
        int Grid(const unsigned char* img, int x0, int bw, int nx, int ny, int pitchX, int pitchY, bool transpose,
                 Vector2f* dst) const;
    };

    // Columns of three marks in the left and right block of the minor image.
    virtual int MinorBlockColumns(int camera, bool left) const;
    // Whether a column walk starts on an inverted band.
    virtual bool WalkStartsInverted(int camera, bool leftward) const;
    // The missing right block searched once more as a whole in the
    // re-rendered picture (band: a work plane of the picture's size); its
    // points in minor pixels, or 0.
    virtual int SearchRightBlockAgain(const MinorPlanes& mp, int camera, const unsigned char* picture,
                                      unsigned char* band, Vector2f* out) const;
    // The fallback of the minor search: the pose refitted over what is known
    // and the blocks the first pass missed walked column by column from the
    // major grid outwards; left and right are the counts of the blocks found.
    void WalkMinorBlocks(const unsigned char* view, int stride, int camera, Vector2f* out, unsigned char* picture,
                         const unsigned char* untouched, const MinorPlanes& mp, int& left, int& right);

    // Picks of a step: finite and inside what the operator was shown.
    bool PicksInside(int camera, int phase, const Vector2f* points, int count) const;
    // The fitted pose puts every picked corner back within the pick tolerance.
    bool PicksMatchPose(int camera, const Vector2f* pixels, const Vector3f* world, int count) const;

    int mFrontOffset = 0;
    int mMiddleGap = 0;
    int mPatternLength = 0;

private:
    struct MinorView;
    int DetectMajorCircleIn(const unsigned char* image, int imageWidth, int imageHeight, int stride,
                            int camera, int x, int y, int w, int h, Vector2f* out) const;

    bool mForceColumnWalk = false;
};
