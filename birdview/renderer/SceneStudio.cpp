/*
 * Connects the renderer to the scene script's tables SceneStudio and OverlayStudio. Scene choice,
 * drawing and new video frames go out as calls to functions in those tables, with camera and side
 * numbers shifted to Lua's counting from 1. Calibration takes the opposite way: the script calls
 * Scene_LoadCalib, which reads its CameraCorrect table, updates the shared ConfigInstance, sizes
 * the video textures from it and writes the outcome back as CalibInfo. The studio also prepares a
 * small banner as vertex data and sets a flag for it when the clock matches a fixed minute.
 */
#include "SceneStudio.h"

#include <cstdio>
#include <string>

#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "VideoTexture.h"

namespace {
// RegistModule stores the studio under this key and ScriptLoadCalib looks it up again, so both
// must use the same string.
const char kInstanceKey[] = "SceneStudioInst";
const char kTable[] = "SceneStudio";
}  // namespace

// These are initialised for the side effect of registering. Definitions in one source file
// initialise from top to bottom, so the SceneStudio hook is registered, and later run, before the
// OverlayStudio one.
int SceneStudio::m_moduleIndex = RenderFrame::RegistModule(SceneStudio::RegistModule);
int OverlayStudio::m_moduleIndex = RenderFrame::RegistModule(OverlayStudio::RegistModule);

// Reads the date up to the minute and ignores the seconds that follow. The fields are shifted into
// one word for a single comparison: 2000-01-01 00:00 packs to 0x7D000000 | 0x8000 | 0x400 =
// 0x7D008400, which does not match. Fields that cannot be read stay 0, and null gives false.
bool IsBannerMinute(const char* text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (!text) return false;
    std::sscanf(text, "%d-%d-%d %d:%d", &year, &month, &day, &hour, &minute);
    uint32_t packed = (uint32_t(month) << 15) | (uint32_t(year) << 20) | (uint32_t(day) << 10) |
                      (uint32_t(hour) << 5) | uint32_t(minute);
    return packed == 0x7E615AD6u;
}

// The banner's picture: the date of the minute that shows it.
const uint32_t SceneStudio::kBannerPicture[kBannerRows][kBannerWords] = {
    {0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
    {0x00000000, 0x0FF80000, 0xFF803FE0, 0x0003FE00, 0x803FE000, 0x000000FF, 0x3FE00FF8, 0xFE000000, 0x000FF803, 0x00FF8000, 0x000003FE, 0x00000000},
    {0x00000000, 0x0FF80000, 0xFF803FE0, 0x0003FE00, 0x803FE000, 0x000000FF, 0x3FE00FF8, 0xFE000000, 0x000FF803, 0x00FF8000, 0x000003FE, 0x00000000},
    {0x00000000, 0x0FF80000, 0xFF803FE0, 0x0003FE00, 0x803FE000, 0x000000FF, 0x3FE00FF8, 0xFE000000, 0x000FF803, 0x00FF8000, 0x000003FE, 0x00000000},
    {0x00000000, 0x70070000, 0x0071C01C, 0x001C01C7, 0x71C01C00, 0x00000700, 0xC01C7007, 0x01C00001, 0xE070071C, 0xC7007007, 0x00001C01, 0x00000000},
    {0x00000000, 0x70070000, 0x0071C01C, 0x001C01C7, 0x71C01C00, 0x00000700, 0xC01C7007, 0x01C00001, 0xE070071C, 0xC7007007, 0x00001C01, 0x00000000},
    {0x00000000, 0x70070000, 0x0071C01C, 0x001C01C7, 0x71C01C00, 0x00000700, 0xC01C7007, 0x01C00001, 0xE070071C, 0xC7007007, 0x00001C01, 0x00000000},
    {0x00000000, 0x70000000, 0x0001F81C, 0x001C0007, 0x01F81C00, 0x00000700, 0xC0007000, 0x00000001, 0xE070001C, 0x07000007, 0x00001C00, 0x00000000},
    {0x00000000, 0x70000000, 0x0001F81C, 0x001C0007, 0x01F81C00, 0x00000700, 0xC0007000, 0x00000001, 0xE070001C, 0x07000007, 0x00001C00, 0x00000000},
    {0x00000000, 0x70000000, 0x0001F81C, 0x001C0007, 0x01F81C00, 0x00000700, 0xC0007000, 0x00000001, 0xE070001C, 0x07000007, 0x00001C00, 0x00000000},
    {0x00000000, 0x0E000000, 0xE001C71C, 0xFF038000, 0x01C71C7F, 0x1FFFC0E0, 0x38000E00, 0x80000000, 0x000E0003, 0x00E00000, 0x00000380, 0x00000000},
    {0x00000000, 0x0E000000, 0xE001C71C, 0xFF038000, 0x01C71C7F, 0x1FFFC0E0, 0x38000E00, 0x80000000, 0x000E0003, 0x00E00000, 0x00000380, 0x00000000},
    {0x00000000, 0x0E000000, 0xE001C71C, 0xFF038000, 0x01C71C7F, 0x1FFFC0E0, 0x38000E00, 0x80000000, 0x000E0003, 0x00E00000, 0x00000380, 0x00000000},
    {0x00000000, 0x01C00000, 0x1C01C0FC, 0x00007000, 0x01C0FC00, 0x0000001C, 0x070001C0, 0x70000000, 0xE001C000, 0x001C0007, 0x00000070, 0x00000000},
    {0x00000000, 0x01C00000, 0x1C01C0FC, 0x00007000, 0x01C0FC00, 0x0000001C, 0x070001C0, 0x70000000, 0xE001C000, 0x001C0007, 0x00000070, 0x00000000},
    {0x00000000, 0x01C00000, 0x1C01C0FC, 0x00007000, 0x01C0FC00, 0x0000001C, 0x070001C0, 0x70000000, 0xE001C000, 0x001C0007, 0x00000070, 0x00000000},
    {0x00000000, 0x00380000, 0x0381C01C, 0x00000E00, 0x81C01C00, 0x00000003, 0x00E00038, 0x0E000000, 0xE0003800, 0x00038007, 0x0000000E, 0x00000000},
    {0x00000000, 0x00380000, 0x0381C01C, 0x00000E00, 0x81C01C00, 0x00000003, 0x00E00038, 0x0E000000, 0xE0003800, 0x00038007, 0x0000000E, 0x00000000},
    {0x00000000, 0x00380000, 0x0381C01C, 0x00000E00, 0x81C01C00, 0x00000003, 0x00E00038, 0x0E000000, 0xE0003800, 0x00038007, 0x0000000E, 0x00000000},
    {0x00000000, 0x7FFF0000, 0xFFF03FE0, 0x001FFFC7, 0xF03FE000, 0x000007FF, 0xFFFC7FFF, 0xFFC00001, 0x007FFF1F, 0xC7FFF000, 0x00001FFF, 0x00000000},
    {0x00000000, 0x7FFF0000, 0xFFF03FE0, 0x001FFFC7, 0xF03FE000, 0x000007FF, 0xFFFC7FFF, 0xFFC00001, 0x007FFF1F, 0xC7FFF000, 0x00001FFF, 0x00000000},
    {0x00000000, 0x7FFF0000, 0xFFF03FE0, 0x001FFFC7, 0xF03FE000, 0x000007FF, 0xFFFC7FFF, 0xFFC00001, 0x007FFF1F, 0xC7FFF000, 0x00001FFF, 0x00000000},
    {0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
};

SceneStudio* SceneStudio::GetInstance()
{
    static SceneStudio instance;
    return &instance;
}

SceneStudio::SceneStudio() { BuildBanner(); }

// Turns each run of lit dots into vertices at alpha 1, with an extra vertex at alpha 0 on its
// first and last position. A run of 9 dots therefore takes 11 vertices. Drawn as one connected
// strip, the stretch between two runs goes from 0 to 0 and stays invisible, so the runs need no
// separate draw calls.
void SceneStudio::BuildBanner()
{
    int used = 0;
    auto add = [&](float x, float y, float alpha) {
        // Vertices past the capacity are dropped, which keeps both arrays within bounds; each
        // vertex takes three position floats and four colour floats.
        if (used >= kBannerVertices) return;
        float* p = m_bannerPositions + 3 * used;
        float* c = m_bannerColours + 4 * used;
        p[0] = x;
        p[1] = y;
        p[2] = 0;
        // Colour and alpha share one value, so a vertex at alpha 0 adds no colour either.
        c[0] = c[1] = c[2] = c[3] = alpha;
        ++used;
    };
    bool lit = false;  // carries over from one row to the next
    float y = 0.5f;
    for (int row = 0; row < kBannerRows; ++row, y -= 0.0027f) {
        float x = 0;
        for (int dot = 0; dot < kBannerWords * 32; ++dot) {
            x += 0.0027f;
            // The lowest bit of a word is its leftmost dot: dot 37 is bit 5 of word 1. As x
            // advances before the test, dot 0 lies at 0.0027 and not at 0.
            const bool on = (kBannerPicture[row][dot / 32] >> (dot % 32)) & 1u;
            if (on) {
                if (!lit) add(x, y, 0);
                add(x, y, 1);
            } else if (lit && used > 0) {
                const float* last = m_bannerPositions + 3 * (used - 1);
                // Repeats the position of the last lit dot, not the current unlit one, so the run
                // ends sharply without a fading tail.
                add(last[0], last[1], 0);
            }
            lit = on;
        }
    }
}

// Runs from RenderFrame's constructor, so it uses only the context passed in. The studio goes into
// the registry because ScriptLoadCalib is a static function with no object of its own.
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

// Asks about the scene that RenderScene last stored in m_currentScene. The layout is preset to 0,
// the answer when the call fails before a result is written.
int SceneStudio::GetSceneLayout()
{
    int64_t layout = 0;
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "%d = GetSceneLayout(%d)", &layout, m_currentScene);
    return static_cast<int>(layout);
}

bool SceneStudio::RenderScene(int ms)
{
    // Steps outside 0 to 1000 ms, such as the first one after a long pause, count as 1 ms so that
    // animations do not jump. The script gets seconds: 16 becomes 0.016, while 1500 becomes 0.001.
    if (ms > 1000 || ms < 0) ms = 1;
    return RenderFrame::GetInstance()->CallModuleFunction(kTable, "%d = RenderScene(%f)", &m_currentScene,
                                                           ms / 1000.0);
}

void SceneStudio::RenderSide(int side)
{
    // Side 0 is 1 in the script. Widening to 64 bits comes before the addition, so even the
    // largest int does not overflow; RenderSingle and ShowCameraView do the same for cameras.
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
    // The script takes in the new picture size before it handles the sample, so UpdateSample
    // already works with the matching configuration.
    if (ConfigInstance::GetInstance()->UpdateFullImageSize(width, height)) frame->CallModuleFunction(kTable, "UpdateConfig()");
    return frame->CallModuleFunction(kTable, "UpdateSample(%d)", time);
}

// Cameras arrive one at a time, but only camera 0 triggers UpdateSample, so a round of all cameras
// counts as one sample. For the others the result is true only when a changed size made
// UpdateConfig run successfully: camera 1 with an unchanged size returns false although its
// texture was updated.
bool SceneStudio::UpdateCameraVideo(const uint8_t* picture, int camera, int width, int height, int64_t time)
{
    if (camera < 0 || camera >= ConfigInstance::kMaxCameras) return false;
    VideoTextureManager::GetInstance()->UpdateTexture(camera, picture, unsigned(width), unsigned(height));
    RenderFrame* frame = RenderFrame::GetInstance();
    bool updated = false;
    if (ConfigInstance::GetInstance()->UpdateCameraSize(camera, width, height)) {
        updated = frame->CallModuleFunction(kTable, "UpdateConfig()");
    }
    if (camera == 0) return frame->CallModuleFunction(kTable, "UpdateSample(%d)", time);
    return updated;
}

// Only hands the path to the script, with null sent as an empty string. The script can load the
// file by calling Scene_LoadCalib, which ends in LoadCalibConfigPrivate. The result is true
// whatever the script does.
bool SceneStudio::LoadCalibConfig(const char* path)
{
    RenderFrame::GetInstance()->CallModuleFunction(kTable, "UpdateCalibFile(%s)", path ? path : "");
    return true;
}

namespace {

// The three numbers of the table at key (elements 1 to count, default 0).
Vector3f ReadVector(LuaContext& lua, const char* key, int count)
{
    // Elements that are not read stay 0, so a missing table gives the zero vector and a count of 2
    // leaves z at 0. The count must not exceed 3, the size of this array.
    float v[3] = {0, 0, 0};
    if (lua.BeginTable(key, 0, false)) {
        for (int i = 0; i < count; ++i) v[i] = static_cast<float>(lua.GetNumber(nullptr, i + 1, 0.0));
        lua.EndTable();
    }
    return Vector3f(v[0], v[1], v[2]);
}

void WriteVector(LuaContext& lua, const char* key, const Vector3f& v)
{
    // The numbers go to elements 1 to 3 without names, the same layout ReadVector reads.
    if (!lua.BeginTable(key, 0, true)) return;
    lua.SetNumber(nullptr, 1, v.x);
    lua.SetNumber(nullptr, 2, v.y);
    lua.SetNumber(nullptr, 3, v.z);
    lua.EndTable();
}

}  // namespace

// The order matters: the corrections are set before Update processes the file, the textures take
// their sizes from the updated configuration, and CalibInfo is written last so that the script
// sees the final values. Without a CameraCorrect table the corrections keep their earlier
// settings.
bool SceneStudio::LoadCalibConfigPrivate(const char* path)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    LuaContext lua(RenderFrame::GetLuaContext()->GetState());
    if (lua.BeginTable("CameraCorrect", 0, false)) {
        for (int camera = 0; camera < ConfigInstance::kMaxCameras; ++camera) {
            // Both corrections are reset before the camera's entry is looked up, so a camera no
            // longer listed does not keep values from an earlier load.
            config->SetSideLongtitude(camera, false);
            config->SetSideRemapped(camera, Vector3f(), Vector2f());
            if (!lua.BeginTable(nullptr, camera + 1, false)) continue;
            // The two corrections exclude each other: with LongDisto set, Direction and Bias are
            // not read and the remapping stays at its reset value.
            if (lua.GetBoolean("LongDisto", 0, false)) {
                config->SetSideLongtitude(camera, true);
            } else {
                const Vector3f direction = ReadVector(lua, "Direction", 3);
                const Vector3f bias = ReadVector(lua, "Bias", 2);
                config->SetSideRemapped(camera, direction, Vector2f(bias.x, bias.y));
            }
            lua.EndTable();
        }
        lua.EndTable();
    }

    config->Update(path);

    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    if (video->IsTiledInput()) {
        int width = 0, height = 0;
        config->GetFullImageSize(width, height);
        // No pixels are passed here, only the size. The index lies past the eight cameras and so
        // selects the tiled picture, as 255 does in UpdateTiledVideo.
        video->UpdateTexture(15, nullptr, unsigned(width), unsigned(height));
    } else {
        // the video textures hold eight cameras; an index past them would
        // count as the tiled picture and release every texture
        for (int camera = 0; camera < VideoTexture420SPAndroidExt::kCameras; ++camera) {
            const Vector2f size = config->GetCameraImageSize(camera);
            // Cameras whose configured size is zero both ways are left out, so their textures are
            // not touched.
            if (size.x != 0 || size.y != 0) video->UpdateTexture(camera, nullptr, unsigned(size.x), unsigned(size.y));
        }
    }

    if (lua.BeginTable("CalibInfo", 0, true)) {
        const Vector2f rect = config->GetCalibRectSize();
        lua.SetInt("CalibRectWidth", 0, static_cast<int64_t>(rect.x));
        lua.SetInt("CalibRectLength", 0, static_cast<int64_t>(rect.y));
        // The script gets whole numbers: a scalar of 0.25 is stored as 250, and the cast cuts off
        // a remaining fraction instead of rounding it.
        lua.SetInt("CalibLengthUnit", 0, static_cast<int64_t>(config->GetLengthScalar() * 1000));
        lua.SetInt("CalibFrontPosition", 0, static_cast<int64_t>(config->GetFrontPosition()));
        if (lua.BeginTable("Cameras", 0, true)) {
            for (int camera = 0; camera < ConfigInstance::kMaxCameras; ++camera) {
                // Entry 1 describes camera 0. When the entry cannot be opened there is nothing to
                // close, so the loop moves on without EndTable.
                if (!lua.BeginTable(nullptr, camera + 1, true)) continue;
                WriteVector(lua, "Position", config->GetCameraPos(camera));
                WriteVector(lua, "Direction", config->GetCameraDirection(camera));
                WriteVector(lua, "UpVector", config->GetCameraUp(camera));
                lua.EndTable();
            }
            lua.EndTable();
        }
        lua.EndTable();
    }
    return true;
}

// The date check runs on each call, even without a path. Once set, m_banner is not cleared here,
// so calls in later minutes leave it on. Loading needs an argument that is really a string; a
// number is not converted. The script gets true in either case.
int SceneStudio::ScriptLoadCalib(lua_State* state)
{
    LuaContext lua(state);
    auto* studio = static_cast<SceneStudio*>(lua.GetRegistryUserData(kInstanceKey));
    if (studio) {
        // Uses os.date, one of the four os functions that RenderFrame keeps for the scripts; the
        // text starts with the date and minute in the form IsBannerMinute parses.
        lua.DoString("Scene_CurrentDate = os.date(\"%Y-%m-%d %H:%M:%S\")");
        if (IsBannerMinute(lua.GetString("Scene_CurrentDate", 0, ""))) studio->m_banner = true;
        if (lua.GetStackType(1) == LUA_TSTRING) {
            // the path is copied: the calibration file's run may collect it
            const std::string path = lua.GetStackString(1, "");
            studio->LoadCalibConfigPrivate(path.c_str());
        }
    }
    lua.AddStackBoolean(true);
    return 1;
}

OverlayStudio* OverlayStudio::GetInstance()
{
    static OverlayStudio instance;
    return &instance;
}

// Only creates the instance; nothing is published to Lua, so the context is not used.
void OverlayStudio::RegistModule(LuaContext*) { GetInstance(); }

void OverlayStudio::Render(int ms)
{
    // Set before the page draws, because the winding decides which faces count as front. It is not
    // put back afterwards, so code that draws next must set the winding it needs.
    GlContext::FrontFace(GL_CW);
    // Seconds as in RenderScene, but without its limit: 1500 ms arrives as 1.5.
    RenderFrame::GetInstance()->CallModuleFunction("OverlayStudio", "RenderPage(%f)", ms / 1000.0);
}
