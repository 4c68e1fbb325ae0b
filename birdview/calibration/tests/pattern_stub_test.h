/*
 * Derives from whichever pattern class it is given and overrides part of its interface with bodies
 * that return zero or nothing, leaving their output arguments untouched.
 */
#pragma once
// Shared by the pattern tests: the slots a test pattern does not use, as
// no-ops over any pattern class.

#include <Vector2f.h>
#include <Vector3f.h>

template <class Pattern>
class StubSlots : public Pattern {
public:
    Vector3f GetBlankRectSize() override { return {}; }
    float GetFrontPosition() override { return 0.0f; }
    int GetMinorPointCount(int) const override { return 0; }
    void FillMinorPatternPos(Vector3f*, int) const override {}
    int DetectMinorPattern(const unsigned char*, int, int, Vector2f*) override { return 0; }
    int AdjustMinorPattern(int, const Vector2f*, int) override { return 0; }
    // Width, height and count keep the caller's values, so a test has to set them before reading
    // them.
    int GenerateManualImage(const unsigned char* const*, int, unsigned char*, int&, int&, Vector2f*, int&) override
    {
        return 0;
    }
    int GenerateTuningImage(const unsigned char*, int, int, unsigned char*, int&, int&, Vector2f*, int&) override
    {
        return 0;
    }
    int ManualAdjust(const unsigned char* const*, int, const Vector2f*, int) override { return 0; }
    // Declaring this override hides the base's other TuningAdjust overloads, which the
    // using-declaration below makes visible again.
    int TuningAdjust(const unsigned char*, int, int, const Vector2f*, int) override { return 0; }
    using Pattern::TuningAdjust;
};
