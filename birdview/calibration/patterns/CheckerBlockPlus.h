#pragma once

// The fixed checkerboards of VelkoCheckerFix with four dark blocks of 5 x 5
// squares at the corners of the pattern area as minor points, each block
// seen by two neighbouring cameras. The blocks are searched as quads from
// lines in a rendered top view, and a block's corners are where its edges,
// fitted along the middle of each side, cross; one block found at the wrong
// size corrects the camera's focal length.

#include "VelkoCheckerFix.h"

// Tallest of count / 4 quads moved to the front; a later quad wins only by
// more than the integer part of the best height so far.
void KeepTallestQuad(Vector2f* points, int count);
// Four corners of a block into far-left, far-right, near-left, near-right,
// for a block at the left or at the right of a picture.
void SortLeftPatternPixel(Vector2f* points);
void SortRightPatternPixel(Vector2f* points);

class CheckerBlockPlus : public VelkoCheckerFix {
public:
    static CheckerBlockPlus* GetInstance();
    static const char* mClassName;

    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    int DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                           int width, int height, Vector2f* out, bool fromPrevious) const override;
    int AdjustMajorPattern(int camera, const Vector2f* pixels, int count) override;
    const char* GetClassName() const override { return mClassName; }
    using VelkoCheckerFix::DetectMinorPattern;
    int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                           unsigned char* image, int& width, int& height) override;
    bool GenerateMinorParams(int camera, int& width, int& height, int& leftWidth, int& rightWidth,
                             Vector3f& origin, Vector3f& axisX, Vector3f& axisY) const override;

private:
    CheckerBlockPlus() = default;
};
