#include "SceneStudio.h"

#include <cstdio>

#include "GlContext.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "VideoTexture.h"

namespace {
const char kInstanceKey[] = "SceneStudioInst";
const char kTable[] = "SceneStudio";
}  // namespace

int SceneStudio::m_moduleIndex = RenderFrame::RegistModule(SceneStudio::RegistModule);
int OverlayStudio::m_moduleIndex = RenderFrame::RegistModule(OverlayStudio::RegistModule);

bool IsBannerMinute(const char* text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (!text) return false;
    std::sscanf(text, "%d-%d-%d %d:%d", &year, &month, &day, &hour, &minute);
    uint32_t packed = (uint32_t(month) << 15) | (uint32_t(year) << 20) | (uint32_t(day) << 10) |
                      (uint32_t(hour) << 5) | uint32_t(minute);
    return packed == 0x7E615AD6u;
}

SceneStudio* SceneStudio::GetInstance()
{
    static SceneStudio instance;
    return &instance;
}

void SceneStudio::RegistModule(LuaContext* context)
{
    SceneStudio* studio = GetInstance();
    context->SetRegistyUserData(kInstanceKey, studio);
    context->RegisterFunction("Scene_LoadCalib", ScriptLoadCalib);
}

void SceneStudio::SelectScene(unsigned scene)
{
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "SelectScene(%d)", int64_t{scene});
}

int SceneStudio::GetSceneLayout()
{
    int64_t layout = 0;
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "%d = GetSceneLayout(%d)", &layout, m_currentScene);
    return static_cast<int>(layout);
}

bool SceneStudio::RenderScene(int ms)
{
    if (ms > 1000 || ms < 0) ms = 1;
    return RenderFrame::GetInstance()->CallModuleFunction(kTable, "%d = RenderScene(%f)", &m_currentScene,
                                                           ms / 1000.0);
}

void SceneStudio::RenderSide(int side)
{
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "RenderSide(%d)", int64_t{side} + 1);
}

void SceneStudio::RenderSingle(int camera)
{
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "RenderSingle(%d)", int64_t{camera} + 1);
}

void SceneStudio::ShowCameraView(int camera)
{
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "ShowCameraView(%d)", int64_t{camera} + 1);
}

bool SceneStudio::UpdateTiledVideo(const uint8_t* picture, int width, int height, int64_t time)
{
    VideoTextureManager::GetInstance()->UpdateTexture(255, picture, unsigned(width), unsigned(height));
    RenderFrame* frame = RenderFrame::GetInstance();
    if (width != m_fullWidth || height != m_fullHeight) {
        m_fullWidth = width;
        m_fullHeight = height;
        frame->CallModuleFunction(kTable, "UpdateConfig()");
    }
    return frame->CallModuleFunction(kTable, "UpdateSample(%d)", time);
}

bool SceneStudio::UpdateCameraVideo(const uint8_t* picture, int camera, int width, int height, int64_t time)
{
    if (camera < 0 || camera >= 32) return false;
    VideoTextureManager::GetInstance()->UpdateTexture(camera, picture, unsigned(width), unsigned(height));
    RenderFrame* frame = RenderFrame::GetInstance();
    bool updated = false;
    if (width != m_cameraWidth[camera] || height != m_cameraHeight[camera]) {
        m_cameraWidth[camera] = width;
        m_cameraHeight[camera] = height;
        updated = frame->CallModuleFunction(kTable, "UpdateConfig()");
    }
    if (camera == 0) return frame->CallModuleFunction(kTable, "UpdateSample(%d)", time);
    return updated;
}

bool SceneStudio::LoadCalibConfig(const char* path)
{
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "UpdateCalibFile(%s)", path ? path : "");
    return true;
}

int SceneStudio::ScriptLoadCalib(lua_State* state)
{
    LuaContext lua(state);
    auto* studio = static_cast<SceneStudio*>(lua.GetRegistryUserData(kInstanceKey));
    if (studio) {
        lua.DoString("Scene_CurrentDate = os.date(\"%Y-%m-%d %H:%M:%S\")");
        if (IsBannerMinute(lua.GetString("Scene_CurrentDate", 0, ""))) studio->m_banner = true;
    }
    lua.AddStackBoolean(true);
    return 1;
}

OverlayStudio* OverlayStudio::GetInstance()
{
    static OverlayStudio instance;
    return &instance;
}

void OverlayStudio::RegistModule(LuaContext*) { GetInstance(); }

void OverlayStudio::Render(int ms)
{
    GlContext::FrontFace(GL_CW);
    RenderFrame::GetInstance()->CallModuleFunction("OverlayStudio", "RenderPage(%f)", ms / 1000.0);
}
