/*
 * Hosts the Lua side of the renderer: one shared Lua state runs the scene script, and C++ and
 * script call each other through global tables and functions. Static initialisers put registration
 * hooks into a fixed array; building the single instance publishes the table RenderFrame and runs
 * those hooks, before Initialize loads the scene script. Chunks loaded later run in the same state
 * and end in CheckReInit, which either initialises again or reports the assigned key to the
 * script. Script callbacks find the instance through the Lua registry.
 */
#include "RenderFrame.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "AdjustUtilities.h"
#include "EncryptedFileReader.h"
#include "FileBytes.h"
#include "LuaContext.h"
#include "gl/GLUtil.h"
#include "gl/GlContext.h"
#include "gl/GlShaderProgram.h"

namespace {

const char kInstanceKey[] = "RenderFrameInst";
const char kTable[] = "RenderFrame";

// A function-local static, so the string is constructed at first use even if a static initialiser
// elsewhere sets the script early.
std::string& StartupScript()
{
    static std::string text;
    return text;
}

// Rounded to the nearest integer, halves away from zero.
int32_t RoundPixels(double fraction, int32_t size)
{
    return static_cast<int32_t>(std::lround(fraction * size));
}

}  // namespace

// Both are constant-initialised before dynamic initialisers run, so other source files can
// register their hooks in whatever order those files start up.
RenderFrame::ModuleRegistration RenderFrame::m_modules[RenderFrame::kMaxModules] = {};
int RenderFrame::m_moduleCount = 0;

// With rotation 90 on an 800x480 screen, the box 0, 0, 0.5, 0.25 becomes X = 0, Y = 1 - 0 - 0.5 =
// 0.5, width 0.25 and height 0.5, which gives 0, 240, 200, 240 in pixels. A quarter turn swaps the
// extents, but x values still scale by the screen's width and y values by its height. Angles
// without a case, such as 45 or 360, leave the box unrotated.
ScreenBox RotatedScreenBox(float x, float y, float w, float h, int rotation, int32_t screenWidth,
                           int32_t screenHeight)
{
    double X = x, Y = y, width = w, height = h;
    switch (rotation) {
    case 90:
        X = y;
        Y = 1.0 - double(x) - double(w);
        width = h;
        height = w;
        break;
    case 270:
    case -90:
        X = 1.0 - double(y) - double(h);
        Y = x;
        width = h;
        height = w;
        break;
    case 180:
    case -180:
        X = 1.0 - double(x) - double(w);
        Y = 1.0 - double(y) - double(h);
        break;
    default:
        break;
    }
    return {RoundPixels(X, screenWidth), RoundPixels(Y, screenHeight), RoundPixels(width, screenWidth),
            RoundPixels(height, screenHeight)};
}

int RenderFrame::RegistModule(ModuleRegistration registration)
{
    if (!registration || m_moduleCount >= kMaxModules) return -1;
    m_modules[m_moduleCount] = registration;
    return m_moduleCount++;
}

void RenderFrame::SetStartupScript(const char* text)
{
    StartupScript() = text ? text : "";
}

namespace {
// The scene scripts use the base functions, tables, strings and maths; of
// os only the clock (the studio reads the date through os.date). Nothing
// that runs programs, ends the process or touches files by name.
void OpenSceneLibraries(LuaContext& context)
{
    context.OpenLibraries(LuaContext::LIB_BASE | LuaContext::LIB_TABLE | LuaContext::LIB_STRING |
                          LuaContext::LIB_MATH | LuaContext::LIB_OS);
    // Lua allows existing fields to be set to nil during a pairs traversal. Names absent from keep
    // read as nil there, which is what removes them from os.
    context.DoString(
        "do local keep = {date = os.date, time = os.time, clock = os.clock, difftime = os.difftime}\n"
        "for name in pairs(os) do os[name] = keep[name] end end");
}
}  // namespace

// The context is built once, and without touching the RenderFrame instance. Since the constructor
// calls this, the context is complete before the instance is and is destroyed after it, so the
// destructor can still use m_lua.
LuaContext* RenderFrame::GetLuaContext()
{
    static LuaContext* context = [] {
        static LuaContext owned;
        OpenSceneLibraries(owned);
        return &owned;
    }();
    return context;
}

RenderFrame* RenderFrame::GetInstance()
{
    static RenderFrame instance;
    return &instance;
}

RenderFrame::RenderFrame()
{
    GLUtil::Initialized();
    m_lua = GetLuaContext();
    m_lua->SetRegistyUserData(kInstanceKey, this);
    if (m_lua->BeginTable(kTable, 0, true)) {
        m_lua->SetFunction("SetViewport", 0, ScriptSetViewport);
        m_lua->SetFunction("SetScissor", 0, ScriptSetScissor);
        m_lua->SetFunction("GetScreenSize", 0, ScriptGetScreenSize);
        m_lua->SetFunction("SetScreenSize", 0, ScriptSetScreenSize);
        m_lua->EndTable();
    }
    // The hooks run while GetInstance is still initialising its static, so a hook must work with
    // the context it is given and not call RenderFrame::GetInstance.
    InitAllModules();
}

RenderFrame::~RenderFrame()
{
    // SystemRelease runs while the registry entry still points here, so script functions it calls
    // find the instance; once the entry is null, those callbacks return without effect.
    Release();
    m_lua->SetRegistyUserData(kInstanceKey, nullptr);
    GLUtil::Deinitialized();
}

int RenderFrame::InitAllModules()
{
    for (int i = 0; i < m_moduleCount; ++i) m_modules[i](m_lua);
    return m_moduleCount;
}

bool RenderFrame::RunChunk(const char* text, const char* what)
{
    // The binding logs Lua's own message; this line says which chunk it was.
    if (m_lua->DoString(text)) return true;
    std::printf("RenderFrame: script %s failed\n", what);
    std::fflush(stdout);
    return false;
}

// A failing startup chunk is only logged, while a failing scene script or SystemInitialize ends
// the call with false. A null path skips the scene script and reuses the globals already in the
// state, which is how CheckReInit initialises again.
bool RenderFrame::Initialize(const char* path)
{
    if (!StartupScript().empty()) RunChunk(StartupScript().c_str(), "StartupScript");
    GlShaderProgram::GetInstance().SetEncryptReader(EncryptedFileReader::ReadEncryptedFile);

    if (path && !m_lua->DoFile(path)) {
        std::printf("RenderFrame: scene script %s failed\n", path);
        std::fflush(stdout);
        return false;
    }

    LuaContext lua(m_lua->GetState());
    // Read after the scene script, which may define this table. The strings are copied before
    // EndTable, so they no longer depend on values held by Lua.
    if (lua.BeginTable("CameraDistoration", 0, false)) {
        std::string lens = lua.GetString("LensSpec", 0, "");
        std::string sensor = lua.GetString("SensorSpec", 0, "");
        lua.EndTable();
        AdjustUtilities::Initialize(lens.c_str(), sensor.c_str());
    }

    // The function is optional. The result starts as true, and both a failed call and a returned
    // false count as failure.
    if (lua.GetType("SystemInitialize", 0) == LUA_TFUNCTION) {
        bool result = true;
        if (!lua.CallFunction("%b = SystemInitialize()", &result) || !result) {
            std::printf("RenderFrame: SystemInitialize failed\n");
            std::fflush(stdout);
            return false;
        }
    }

    // Cleared last, so a flag set by the scripts or by SystemInitialize itself does not trigger
    // another initialisation. The early returns above leave it as it was.
    if (lua.BeginTable("SystemFlag", 0, true)) {
        lua.SetBoolean("SystemReinit", 0, false);
        lua.EndTable();
    }
    GlContext::ClearColor(0, 0, 0, 0);
    return true;
}

void RenderFrame::Release()
{
    LuaContext lua(m_lua->GetState());
    if (lua.GetType("SystemRelease", 0) == LUA_TFUNCTION) lua.CallFunction("SystemRelease()");
}

// The format must start with the function's name: "OnScreenResize(%d, %d)" is cut after 14
// characters and looked up as OnScreenResize. A result prefix such as "%d = " would become part of
// the name, and the lookup would miss.
void RenderFrame::CallHandler(const char* format, ...)
{
    LuaContext lua(m_lua->GetState());
    if (!lua.BeginTable(kTable, 0, false)) return;
    // the function's name is what precedes the argument list
    std::string name(format, std::strcspn(format, "("));
    if (lua.GetType(name.c_str(), 0) == LUA_TFUNCTION) {
        va_list args;
        va_start(args, format);
        lua.ExecFunction(format, args);
        va_end(args);
    }
    lua.EndTable();
}

void RenderFrame::SetScreenSize(int32_t width, int32_t height)
{
    // Stored before the handler runs, so GetScreenSize called from OnScreenResize returns the new
    // size.
    m_screenWidth = width;
    m_screenHeight = height;
    CallHandler("OnScreenResize(%d, %d)", int64_t{width}, int64_t{height});
}

bool RenderFrame::CallModuleFunction(const char* table, const char* format, ...)
{
    if (!table || !format) return false;
    // One context for these calls: string results stay valid until the next.
    static LuaContext calls(GetLuaContext()->GetState());
    // The context is shared between calls, so tables left open by an earlier one are closed first
    // and the lookup of the module's table starts afresh.
    calls.EndAllTable();
    if (!calls.BeginTable(table, 0, false)) return false;
    va_list args;
    va_start(args, format);
    bool ok = calls.ExecFunction(format, args);
    va_end(args);
    calls.EndTable();
    return ok;
}

bool RenderFrame::LoadScriptFile(const char* path)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        std::printf("RenderFrame: cannot open script %s\n", path ? path : "(null)");
        std::fflush(stdout);
        return false;
    }
    bool ok = RunChunk(text.c_str(), path);
    // Runs even when the chunk failed, because it may have set SystemReinit before the error.
    CheckReInit(text.c_str());
    return ok;
}

bool RenderFrame::LoadScriptString(const char* text)
{
    if (!text) return false;
    bool ok = RunChunk(text, "command");
    CheckReInit(text);
    return ok;
}

// A set SystemReinit flag takes precedence, and no key is reported then. Otherwise the text before
// the first '=' is the key: "Gain=3" calls OnScriptKey with Gain. Text without '=' reports
// nothing.
void RenderFrame::CheckReInit(const char* text)
{
    LuaContext lua(m_lua->GetState());
    bool reinit = false;
    if (lua.BeginTable("SystemFlag", 0, false)) {
        reinit = lua.GetBoolean("SystemReinit", 0, false);
        lua.EndTable();
    }
    if (reinit) {
        CallHandler("OnBeforeReinit()");
        Initialize(nullptr);
        CallHandler("OnAfterReinit()");
        // The size itself is unchanged; it is sent again so that the newly initialised script can
        // set up for it.
        CallHandler("OnScreenResize(%d, %d)", int64_t{m_screenWidth}, int64_t{m_screenHeight});
        return;
    }
    const char* equals = text ? std::strchr(text, '=') : nullptr;
    if (!equals) return;
    std::string key(text, static_cast<size_t>(equals - text));
    CallHandler("OnScriptKey(%s)", key.c_str());
}

// ---- the script table RenderFrame ----

RenderFrame* RenderFrame::FromState(lua_State* state)
{
    LuaContext lua(state);
    return static_cast<RenderFrame*>(lua.GetRegistryUserData(kInstanceKey));
}

// SetViewport and SetScissor: the box of the rotation rule goes to apply.
static int ApplyScreenBox(lua_State* state, void (*apply)(GLint, GLint, GLsizei, GLsizei))
{
    LuaContext lua(state);
    auto* frame = static_cast<RenderFrame*>(lua.GetRegistryUserData(kInstanceKey));
    if (!frame) return 0;
    ScreenBox box = RotatedScreenBox(
        static_cast<float>(lua.GetStackNumber(1)), static_cast<float>(lua.GetStackNumber(2)),
        static_cast<float>(lua.GetStackNumber(3)), static_cast<float>(lua.GetStackNumber(4)),
        static_cast<int>(lua.GetStackInt(5, 0)), frame->GetScreenWidth(), frame->GetScreenHeight());
    apply(box.x, box.y, box.width, box.height);
    return 0;
}

int RenderFrame::ScriptSetViewport(lua_State* state) { return ApplyScreenBox(state, GlContext::Viewport); }
int RenderFrame::ScriptSetScissor(lua_State* state) { return ApplyScreenBox(state, GlContext::Scissor); }

int RenderFrame::ScriptGetScreenSize(lua_State* state)
{
    RenderFrame* frame = FromState(state);
    // Returning 0 tells Lua there are no results, so the script reads nil for both values.
    if (!frame) return 0;
    LuaContext lua(state);
    lua.AddStackInt(frame->m_screenWidth);
    lua.AddStackInt(frame->m_screenHeight);
    return 2;
}

int RenderFrame::ScriptSetScreenSize(lua_State* state)
{
    RenderFrame* frame = FromState(state);
    if (!frame) return 0;
    LuaContext lua(state);
    // Goes through the member function, so a size set by the script also raises OnScreenResize; a
    // handler that sets the size unconditionally would call itself without end.
    frame->SetScreenSize(static_cast<int32_t>(lua.GetStackInt(1)), static_cast<int32_t>(lua.GetStackInt(2)));
    return 0;
}
