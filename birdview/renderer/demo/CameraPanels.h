#pragma once
// The demo's drawing vocabulary for scene scripts (the surround meshes are
// not part of this renderer yet): Panels_DrawCamera(camera) draws camera's
// current picture (1-based) over the viewport; Panels_SaveFrame(n) writes
// the screen as <dir>/birdview_frame_<n>.png.

#include <string>

class LuaContext;

class CameraPanels {
public:
    // Joins the Lua host; call before the host's first use.
    static void Register();
    static void SetOutputDir(const std::string& dir);
    // Reads the current framebuffer (width x height) and writes it as a PNG,
    // top row first.
    static bool SaveScreen(const std::string& path, int width, int height);
};
