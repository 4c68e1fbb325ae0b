#pragma once

// Corners of a solid dark block in a top view, from its straight edges.

#include <Vector2f.h>

// A block's corners in block order (far-left, far-right, near-left,
// near-right) as the crossings of its four edges, each fitted along the
// middle of its side: blur rounds a solid block's corners, and a refinement
// near the corner alone finds it inside the block. All four are kept as
// they are when an edge is not found or a corner would move past mostMove
// (minor pixels); reach is half the cross section over an edge.
void RefineBlockCorners(const unsigned char* image, int width, int height, Vector2f* corners,
                        float mostMove = 6.0f, int reach = 6);
