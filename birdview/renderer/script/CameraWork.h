#pragma once
// Calibration queries on the first four cameras for the scene scripts:
// the ground point seen at a picture position, its viewing angle and the
// lens centre in picture coordinates. Render thread only.

class LuaContext;

class CameraWork {
public:
    static constexpr int kCameras = 4;

    static void RegisterToScript(LuaContext* context);

    static int m_moduleIndex;
};
