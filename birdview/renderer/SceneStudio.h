#pragma once
// The render thread's vocabulary towards the scene script: scene selection,
// layout, rendering, side and camera views, new camera pictures and
// calibration files become calls into the script's table SceneStudio; the
// overlay studio calls the script's OverlayStudio after every scene.

#include <cstdint>

class LuaContext;
struct lua_State;

class SceneStudio {
public:
    static SceneStudio* GetInstance();
    static void RegistModule(LuaContext* context);

    void SelectScene(unsigned scene);
    int GetCurrentScene() const { return static_cast<int>(m_currentScene); }
    int GetSceneLayout();
    // ms above 1000 or below 0 count as 1; false when the script's call fails.
    bool RenderScene(int ms);
    void RenderSide(int side);
    void RenderSingle(int camera);
    void ShowCameraView(int camera);
    bool UpdateTiledVideo(const uint8_t* picture, int width, int height, int64_t time);
    bool UpdateCameraVideo(const uint8_t* picture, int camera, int width, int height, int64_t time);
    bool LoadCalibConfig(const char* path);
    bool BannerShown() const { return m_banner; }

    static int m_moduleIndex;

private:
    SceneStudio() = default;
    static int ScriptLoadCalib(lua_State* state);

    int64_t m_currentScene = -1;
    bool m_banner = false;
    // Picture sizes last seen, whose changes make the script update its
    // configuration.
    int m_fullWidth = 0, m_fullHeight = 0;
    int m_cameraWidth[32] = {}, m_cameraHeight[32] = {};
};

class OverlayStudio {
public:
    static OverlayStudio* GetInstance();
    static void RegistModule(LuaContext* context);
    void Render(int ms);
    void ShowPage(const char*) {}

    static int m_moduleIndex;
};

// The minute that shows the banner: (month << 15) | (year << 20) |
// (day << 10) | (hour << 5) | minute of the date text "%Y-%m-%d %H:%M:%S".
bool IsBannerMinute(const char* dateText);
