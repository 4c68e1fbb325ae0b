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
    // Applies the script's CameraCorrect table, loads the calibration file
    // into the calibration configuration, resizes the video textures and
    // publishes the result as the script table CalibInfo.
    bool LoadCalibConfigPrivate(const char* path);
    bool BannerShown() const { return m_banner; }

    // The banner: a line strip of kBannerVertices positions (x, y, z) and
    // colours (r, g, b, a) built from the built-in picture; entries past
    // the picture's stay zero (invisible).
    static constexpr int kBannerVertices = 8832;
    static constexpr int kBannerRows = 23;
    static constexpr int kBannerWords = 12;
    const float* BannerPositions() const { return m_bannerPositions; }
    const float* BannerColours() const { return m_bannerColours; }
    static const uint32_t kBannerPicture[kBannerRows][kBannerWords];

    static int m_moduleIndex;

private:
    SceneStudio();
    static int ScriptLoadCalib(lua_State* state);
    void BuildBanner();

    int64_t m_currentScene = -1;
    bool m_banner = false;
    float m_bannerPositions[kBannerVertices * 3] = {};
    float m_bannerColours[kBannerVertices * 4] = {};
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
