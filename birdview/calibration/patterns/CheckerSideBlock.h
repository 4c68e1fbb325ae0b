#pragma once

// The four local checkerboards of VelkoCheckerQuad with a dark block of
// 3 x 3 squares on either side of each board as minor points, each block
// shared by the two cameras beside it. The blocks are searched as quads
// from lines in the top view round each board; a block's corners are where
// its edges, fitted along the middle of each side, cross.

#include "VelkoCheckerQuad.h"

// Tallest of count / 4 quads moved to the front; a later quad wins only by
// more than the integer part of the best height so far.
void RetainTallestQuad(Vector2f* points, int count);

class CheckerSideBlock : public VelkoCheckerQuad {
public:
    static CheckerSideBlock* GetInstance();
    static const char* mClassName;

    void FillMinorPatternPos(Vector3f* out, int camera) const override;
    const char* GetClassName() const override { return mClassName; }
    using VelkoCheckerQuad::DetectMinorPattern;
    int DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                           unsigned char* image, int& width, int& height) override;

private:
    CheckerSideBlock() = default;
};
