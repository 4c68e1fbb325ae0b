#pragma once

// Block patterns built on BlockFourPattern: HexBlock, six cameras round six
// blocks (two more on the sides), and ValidBlock, four square blocks a set
// gap outside the car's rectangle.

#include "BlockFourPattern.h"

// Corners of the ground block x in [x0, x1], z in [z0, z1] as a camera sees
// it: far-left, far-right, near-left, near-right (cameras 1 and 4 look to +z,
// 3 and 5 to -z, 0 ahead, 2 back).
void BlockCornersFor(int camera, int x0, int x1, int z0, int z1, Vector3f* out);

class HexBlock : public BlockFourPattern {
public:
    static HexBlock* GetInstance();
    static const char* mClassName;

    void ParseParams(float* params) override;
    void GetMajorDetectRegion(int camera, float* region) const override;
    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    int DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                           int width, int height, Vector2f* out, bool fromPrevious) const override;
    const char* GetClassName() const override { return mClassName; }
    void SortPatternPixel(Vector2f* points, int camera) const override;

protected:
    HexBlock() = default;
    int mSideBlockOffset = 0;
};

class ValidBlock : public BlockFourPattern {
public:
    static ValidBlock* GetInstance();
    static const char* mClassName;

    void ParseParams(float* params) override;
    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    const char* GetClassName() const override { return mClassName; }
    void GenerateMinorParams(int camera, int& width, int& height, int& bandWidth, Vector3f& origin,
                             Vector3f& axisX, Vector3f& axisY) const override;

protected:
    ValidBlock() = default;
    int mBlockGap = 0;
};
