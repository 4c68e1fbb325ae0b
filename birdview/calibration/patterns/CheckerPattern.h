#pragma once

// Patterns whose major points are the inner corners of a checkerboard on the
// ground in front of a camera: R rows of C corners, row by row from the top
// row of the picture, each row from the left.

#include "RectanglePattern.h"

class CheckerPattern : public RectanglePattern {
public:
    static constexpr int kManualPoints = 64;   // picked corners and their neighbours
    static constexpr int kSquareListPoints = 250;

    void ParseParams(float* params) override;
    int GetMajorPointCount(int camera) const override;
    void GetMainQuad(int camera, int* quad) const override;
    int DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                           int width, int height, Vector2f* out, bool fromPrevious) const override;
    virtual int GetCentralRow(int /*camera*/) const { return 4; }
    virtual int GetCentralCol(int /*camera*/) const { return 6; }

    // Fits the camera to four picked corners of the main quad (top-left,
    // top-right, bottom-left, bottom-right) and the squares found next to
    // them in view (may be null); AdjustPattern's result.
    int AdjustManualMajor(const unsigned char* view, int stride, int camera,
                          const Vector2f* picked, int count, bool columnMajor);

    // Four picked corners, in any order, into top-left, top-right,
    // bottom-left, bottom-right: by y, then each pair by x (in and out may be
    // the same array).
    static void SortPickedQuad(const Vector2f* in, Vector2f* out);
    // Eight picked corners of two quads side by side: split by x, then each
    // quad as above.
    static void SortPickedQuads(Vector2f* points);

protected:
    int mSquareSize = 0;
};
