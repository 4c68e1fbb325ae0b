#pragma once
// The renderer's Lua host: owns the main LuaContext the scene script runs
// in, keeps the registry of work modules that expose functions to the
// script, publishes the script table RenderFrame, and calls functions in
// the script's module tables for the rest of the renderer. Render thread
// only.

#include <cstdint>
#include <string>

#include <lua.hpp>

class LuaContext;

class RenderFrame {
public:
    using ModuleRegistration = void (*)(LuaContext*);
    static constexpr int kMaxModules = 512;

    static RenderFrame* GetInstance();
    static LuaContext* GetLuaContext();
    // Called from static initialisers, before any RenderFrame exists.
    // Returns the module's index, or -1 when the registry is full.
    static int RegistModule(ModuleRegistration registration);

    // The setting StartupScript: a chunk run before the scene script at
    // every initialisation (empty by default).
    static void SetStartupScript(const char* text);

    // Runs the startup chunk and the scene script (when path is given),
    // hands the calibration tables to the calibration library and calls the
    // script's SystemInitialize(); false when the script or the call fails.
    bool Initialize(const char* path);
    void Release();
    void SetScreenSize(int32_t width, int32_t height);
    int32_t GetScreenWidth() const { return m_screenWidth; }
    int32_t GetScreenHeight() const { return m_screenHeight; }

    // Calls a function of the global table `table` as the call format
    // describes; false when the table is missing or the call fails.
    bool CallModuleFunction(const char* table, const char* format, ...);
    // False when the file cannot be read or the chunk fails (Lua's message
    // is logged).
    bool LoadScriptFile(const char* path);
    bool LoadScriptString(const char* text);
    void CheckReInit(const char* text);
    int InitAllModules();

    ~RenderFrame();

private:
    RenderFrame();
    RenderFrame(const RenderFrame&) = delete;
    RenderFrame& operator=(const RenderFrame&) = delete;

    // Calls a function of the table RenderFrame; a no-op when it is missing.
    void CallHandler(const char* format, ...);
    bool RunChunk(const char* text, const char* what);

    static int ScriptSetViewport(lua_State* state);
    static int ScriptSetScissor(lua_State* state);
    static int ScriptGetScreenSize(lua_State* state);
    static int ScriptSetScreenSize(lua_State* state);
    static RenderFrame* FromState(lua_State* state);

    static ModuleRegistration m_modules[kMaxModules];
    static int m_moduleCount;

    int32_t m_screenWidth = 0;
    int32_t m_screenHeight = 0;
    LuaContext* m_lua = nullptr;
};

// The viewport and scissor rule: fractions of the screen and a rotation in
// degrees to a GL box in pixels.
struct ScreenBox {
    int32_t x, y, width, height;
};
ScreenBox RotatedScreenBox(float x, float y, float w, float h, int rotation, int32_t screenWidth,
                           int32_t screenHeight);
