#pragma once
// Quads of the single views (front, rear, left, right) and of the four
// left/right pairs of the narrow views, for the view drawing: four corners
// top-left, top-right, bottom-left, bottom-right as composite (s, t).
extern float singleViewQuads[4][8];
extern float narrowViewQuads[8][8];
