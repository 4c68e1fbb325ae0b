#pragma once
// Screen presets, viewports and the narrow side-view source rectangles.

#include <stdint.h>

// lr2Offset, lr2Angle, screen width, screen height; rows 0..19 landscape,
// 20..39 portrait.
constexpr int kScreenPresets = 40;
extern const int32_t lr_offset_angle[kScreenPresets][4];

// The preset row whose aspect is nearest to width / height; ties keep the
// earlier row.
int32_t AvmGetScreenIndex(int32_t width, int32_t height);

// Viewports, aspects, lr2Offset and lr2Angle from screenPreset, screenWidth,
// screenHeight, screenTop, birdViewInset and layoutMode82.
void AvmSetScreen();

// narrowRect from leftRect and rightRect.
void AvmUpdateNarrowSourceRect();

// Start-up's share of AvmSetScreen: the viewports alone.
void AvmLayoutViewports();
// mainAspect and sideAspect from the viewports.
void AvmUpdateAspects();
// Row screenPreset, or row 0 when the block holds no valid row.
int32_t AvmPresetRow();
