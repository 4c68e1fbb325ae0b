#pragma once

// Turtle block patterns: blocks twice as long along the car as they are wide,
// just outside the car's width, found as single 2 x 2 corner grids by the
// chessboard detector in the camera picture and in the minor image.
// ValidTurtle has four cameras and four corner blocks; HexTurtle six cameras
// and a block more on each side.

#include "BlockFourPattern.h"

class ValidTurtle : public BlockFourPattern {
public:
    static ValidTurtle* GetInstance();
    static const char* mClassName;

    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    int DetectOneQuad(const unsigned char* view, int stride, int camera, int x, int y, int w, int h,
                      int maxLength, int minLength, float* out) const override;
    // The detector gives the grid row by row, already the block order.
    void SortPatternPixel(Vector2f*, int) const override {}
    void GenerateMinorParams(int camera, int& width, int& height, int& bandWidth, Vector3f& origin,
                             Vector3f& axisX, Vector3f& axisY) const override;
    using BlockFourPattern::DetectMinorPattern;
    int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                           unsigned char* outImage, int& width, int& height) override;
    const char* GetClassName() const override { return mClassName; }

protected:
    ValidTurtle() = default;
    // The corner blocks a camera sees (front left, front right, rear right,
    // rear left), as ranges x0, x1, z0, z1; false for cameras without blocks.
    virtual bool CameraBlocks(int camera, int blocks[2][4]) const;
    void CornerBlocks(int blocks[4][4]) const;
};

class HexTurtle : public ValidTurtle {
public:
    static HexTurtle* GetInstance();
    static const char* mClassName;

    void ParseParams(float* params) override;
    void GetMajorDetectRegion(int camera, float* region) const override;
    const char* GetClassName() const override { return mClassName; }

protected:
    HexTurtle() = default;
    bool CameraBlocks(int camera, int blocks[2][4]) const override;
    int mSideBlockOffset = 0;
};
