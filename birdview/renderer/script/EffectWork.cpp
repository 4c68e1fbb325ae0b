/*
 * Runs full-picture shader passes for Lua scripts, drawing into a set of equally sized textures
 * that later passes can read. A script creates the module, loads shaders, calls Effect_RenderBegin
 * to bind the module's framebuffer, then alternates Effect_SetTarget and Effect_ProcessEffect; a
 * negative target returns to the framebuffer bound before. The functions find the current
 * EffectWork through one registry key, so the newest module is the one in use. Lua's collector
 * owns both modules and shader tables, and uniforms are sent by the type the program declares. All
 * of it needs the GL context to be current.
 */
#include "EffectWork.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

#include "GLUtil.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "GlState.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptArgs.h"

int EffectWork::m_moduleIndex = RenderFrame::RegistModule(EffectWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "EffectWorkInst";
const char kModuleMeta[] = "EffectWork.Module";
const char kShaderMeta[] = "EffectWork.Shader";
// DrawPass feeds positions to attribute 0 and texture coordinates to attribute 1, the order of
// this list; the null ends it.
const char* const kAttributes[] = {"a_position", "a_texcoord", nullptr};

// Triangle strip order: bottom left, bottom right, top left, top right. The texture coordinates in
// DrawPass follow the same order.
constexpr GLfloat kQuadPositions[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};

const char kBaseVertex[] =
    "//Effect_Base_Vert\n"
    "#version 100\n"
    "attribute vec4 a_position;\n"
    "attribute vec2 a_texcoord;\n"
    "varying vec2 v_texcoord;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = a_position;\n"
    "    v_texcoord = a_texcoord;\n"
    "}\n";

const char kBaseFragment[] =
    "//Effect_Base_Frag\n"
    "#version 100\n"
    "precision mediump int;\n"
    "precision mediump float;\n"
    "uniform sampler2D inputTexture;\n"
    "varying vec2 v_texcoord;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = texture2D(inputTexture, v_texcoord);\n"
    "}\n";

// Null when no module is registered; the script functions then do nothing.
EffectWork* Instance(lua_State* L) { return static_cast<EffectWork*>(LuaContext(L).GetRegistryUserData(kInstanceKey)); }

// A whole number of the int range, saturated beyond it.
GLint ToInt(double v)
{
    // Casting a double outside the int range is undefined, so the limits are tested first. The
    // negated comparison also catches NaN, which becomes 0; 3e9 becomes INT_MAX and -2.7 becomes
    // -2.
    if (!(v > double(INT_MIN))) return std::isnan(v) ? 0 : INT_MIN;
    if (!(v < double(INT_MAX))) return INT_MAX;
    return static_cast<GLint>(v);
}

// A number with a whole value, as LuaContext::IsInt reads it.
bool IsWhole(lua_State* L, int position)
{
    if (lua_isinteger(L, position)) return true;
    if (lua_type(L, position) != LUA_TNUMBER) return false;
    const double d = lua_tonumber(L, position);
    // Infinity equals its own floor, hence the separate finiteness test. A float such as 2.0
    // counts as whole, a numeric string does not.
    return std::isfinite(d) && d == std::floor(d);
}

// The int at the position (default def); fractions are truncated.
int IntArgument(lua_State* L, int position, int def)
{
    return lua_type(L, position) == LUA_TNUMBER ? ToInt(lua_tonumber(L, position)) : def;
}

// What the program declares at a location: a whole-number uniform (int,
// bool, sampler), a float one, or something else or unknown.
enum class UniformKind { Unknown, Whole, Float };

// Vector and matrix types come out as Unknown, so for them SendWhole goes by the Lua value.
UniformKind KindOf(GLenum type)
{
    switch (type) {
    case GL_FLOAT:
        return UniformKind::Float;
    case GL_INT:
    case GL_BOOL:
    case GL_SAMPLER_2D:
    case GL_SAMPLER_3D:
    case GL_SAMPLER_CUBE:
    case GL_SAMPLER_2D_SHADOW:
    case GL_SAMPLER_2D_ARRAY:
    case GL_SAMPLER_EXTERNAL_OES:
        return UniformKind::Whole;
    default:
        return UniformKind::Unknown;
    }
}

// The declared kinds by location of the program's active uniforms (array
// uniforms by their first element).
std::vector<std::pair<GLint, UniformKind>> DeclaredKinds(GLuint program)
{
    std::vector<std::pair<GLint, UniformKind>> kinds;
    GLint count = 0, longest = 0;
    GlContext::GetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    GlContext::GetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
    // At least two characters, so the buffer is usable even when the program reports no uniforms.
    std::vector<GLchar> name(size_t(std::max(longest, 1)) + 1);
    for (GLint i = 0; i < count; ++i) {
        GLint size = 0;
        GLenum type = 0;
        GLsizei length = 0;
        GlContext::GetActiveUniform(program, GLuint(i), GLsizei(name.size()), &length, &size, &type, name.data());
        const GLint location = GlContext::GetUniformLocation(program, name.data());
        // Members of uniform blocks have no location and are left out. An array is listed once, so
        // the locations of its later elements are later found as Unknown.
        if (location >= 0) kinds.emplace_back(location, KindOf(type));
    }
    return kinds;
}

// Whether the value goes as whole numbers: as the program declares the
// uniform, else by the Lua value. Deciding by the value alone sent a whole
// number meant for a float uniform (time = 2.0, colour {0, 0.5, 1, 1})
// with the int call, which GL refuses, and the uniform kept its old value.
bool SendWhole(UniformKind declared, bool wholeValue)
{
    if (declared == UniformKind::Float) return false;
    if (declared == UniformKind::Whole) return true;
    return wholeValue;
}

// The value on top of the stack to the uniform at location.
void ApplyValue(lua_State* L, GLint location, UniformKind declared)
{
    switch (lua_type(L, -1)) {
    case LUA_TUSERDATA:
        // only a matrix of the math module: any other user data is shorter
        // or means something else
        if (const Matrix4x4* m = MathWork::GetMatrix(L, lua_gettop(L)))
            GlContext::UniformMatrix4fv(location, 1, GL_TRUE, m->GetData());
        break;
    case LUA_TNUMBER:
        if (SendWhole(declared, IsWhole(L, -1))) GlContext::Uniform1i(location, ToInt(lua_tonumber(L, -1)));
        else GlContext::Uniform1f(location, static_cast<GLfloat>(lua_tonumber(L, -1)));
        break;
    case LUA_TTABLE: {
        const int table = lua_gettop(L);
        const lua_Unsigned n = lua_rawlen(L, table);
        // An empty table has no first element to judge by, and GL takes the count as an int.
        if (n == 0 || n > lua_Unsigned(INT_MAX)) break;
        lua_rawgeti(L, table, 1);
        // One call sends the whole table, so it needs a single type. For an Unknown uniform the
        // first element decides: {0.5, 1} goes as floats, {1, 0.5} as the whole numbers 1 and 0.
        const bool whole = SendWhole(declared, IsWhole(L, -1));
        lua_pop(L, 1);
        std::vector<GLint> ints;
        std::vector<GLfloat> floats;
        for (lua_Unsigned i = 1; i <= n; ++i) {
            lua_rawgeti(L, table, lua_Integer(i));
            // An entry that is no number is sent as 0, which keeps the following ones in their
            // places.
            const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
            lua_pop(L, 1);
            if (whole) ints.push_back(ToInt(v));
            else floats.push_back(static_cast<GLfloat>(v));
        }
        if (whole) GlContext::Uniform1iv(location, GLsizei(n), ints.data());
        else GlContext::Uniform1fv(location, GLsizei(n), floats.data());
        break;
    }
    default:
        break;
    }
}

int LuaDeleteModule(lua_State* L)
{
    auto** slot = static_cast<EffectWork**>(luaL_testudata(L, 1, kModuleMeta));
    // The slot is cleared after deletion, so a second call on the same user data finds null and
    // stops here.
    if (!slot || !*slot) return 0;
    LuaContext lua(L);
    // Collecting an old module must not unregister a newer one that has replaced it under the key.
    if (lua.GetRegistryUserData(kInstanceKey) == *slot) lua.SetRegistyUserData(kInstanceKey, nullptr);
    delete *slot;
    *slot = nullptr;
    return 0;
}

// The program of an effect shader table at the position, 0 when none.
GLuint ShaderIdOf(lua_State* L, int position)
{
    if (!lua_istable(L, position)) return 0;
    lua_getfield(L, position, "ShaderId");
    int isNumber = 0;
    const lua_Integer id = lua_tointegerx(L, -1, &isNumber);
    lua_pop(L, 1);
    // The range is checked before narrowing: 4294967297 would otherwise turn into program 1.
    return isNumber && id > 0 && id <= lua_Integer{UINT_MAX} ? static_cast<GLuint>(id) : 0;
}

// Deletes the table's program once: the id is cleared, so a later
// collection or a second delete does not take a reference that another
// table sharing the program still holds.
void ReleaseShaderTable(lua_State* L, int position)
{
    // The position must not be relative to the stack top, because it is used again after the 0 has
    // been pushed.
    const GLuint program = ShaderIdOf(L, position);
    if (program == 0) return;
    GlContext::DeleteProgram(program);
    lua_pushinteger(L, 0);
    lua_setfield(L, position, "ShaderId");
}

int LuaDeleteShader(lua_State* L)
{
    ReleaseShaderTable(L, 1);
    return 0;
}

// Takes width, height and number of targets. Refused values return nothing, so the script gets nil
// and a module registered earlier stays current.
int CreateModule(lua_State* L)
{
    const int width = IntArgument(L, 1, 0), height = IntArgument(L, 2, 0), count = IntArgument(L, 3, 0);
    GLint maxSize = 0;
    GlContext::GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxSize);
    if (width < 0 || height < 0 || width > maxSize || height > maxSize || count < 0 ||
        count > EffectWork::kMaxTargets) {
        std::printf("Effect_CreateModule: %d x %d with %d targets refused\n", width, height, count);
        std::fflush(stdout);
        return 0;
    }
    // The user data holds only a pointer. It gets its metatable after the pointer is stored, so
    // the collector function never reads an unset slot.
    auto** slot = static_cast<EffectWork**>(lua_newuserdatauv(L, sizeof(EffectWork*), 0));
    *slot = new EffectWork(width, height, count);
    if (luaL_newmetatable(L, kModuleMeta)) {
        lua_pushcfunction(L, LuaDeleteModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    LuaContext(L).SetRegistyUserData(kInstanceKey, *slot);
    return 1;
}

int RenderBeginFunction(lua_State* L)
{
    if (EffectWork* work = Instance(L)) work->RenderBegin(IntArgument(L, 1, 0), IntArgument(L, 2, 0));
    return 0;
}

// Takes a target index and an optional table of settings. When the index is refused the settings
// are skipped too, so the depth and blend states stay as they were.
int SetTargetFunction(lua_State* L)
{
    EffectWork* work = Instance(L);
    if (!work || !work->SetTarget(IntArgument(L, 1, 0)) || !lua_istable(L, 2)) return 0;
    auto toggle = [](GLenum cap, bool on) { on ? GlContext::Enable(cap) : GlContext::Disable(cap); };
    toggle(GL_DEPTH_TEST, ScriptArgs::FieldBoolean(L, 2, "Depth"));
    toggle(GL_BLEND, ScriptArgs::FieldBoolean(L, 2, "Blend"));
    if (ScriptArgs::FieldBoolean(L, 2, "Clear")) {
        // GL limits a clear to the scissor box, so the test is switched off to reach the whole
        // target. It is on afterwards, whatever it was before. Depth is not cleared here.
        GlContext::Disable(GL_SCISSOR_TEST);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        GlContext::Enable(GL_SCISSOR_TEST);
    }
    return 0;
}

// The shader of the table's source field, else the built-in one.
GLuint LoadSource(lua_State* L, const char* key, const char* builtIn, GLenum type)
{
    const char* source = builtIn;
    if (lua_istable(L, 1) && ScriptArgs::FieldType(L, 1, key) == LUA_TSTRING) {
        lua_getfield(L, 1, key);
        source = lua_tostring(L, -1);
        lua_pop(L, 1);  // the table still holds the string
    }
    return GlShaderProgram::GetInstance().LoadShaderSource(source, type);
}

// Each stage falls back to its built-in source by itself, so a script may give just a fragment
// shader, or no table at all for a plain copy. A table is returned even on failure, with ShaderId
// 0, which Effect_ProcessEffect ignores.
int LoadShaderFunction(lua_State* L)
{
    GlShaderProgram& shaders = GlShaderProgram::GetInstance();
    const GLuint vertex = LoadSource(L, "VertexSource", kBaseVertex, GL_VERTEX_SHADER);
    const GLuint fragment = LoadSource(L, "FragmentSource", kBaseFragment, GL_FRAGMENT_SHADER);
    GLuint program = 0;
    if (vertex && fragment) {
        // The lists end with 0, so each holds one shader.
        const GLuint vertexList[] = {vertex, 0};
        const GLuint fragmentList[] = {fragment, 0};
        program = shaders.CreateProgramByShader(vertexList, fragmentList, kAttributes);
    }
    if (!program) {
        // Without a program nothing would hold the new stages. One that is still in use elsewhere
        // is kept.
        for (GLuint id : {vertex, fragment}) {
            GlShader* shader = shaders.GetShader(id);
            if (shader && !shader->IsInUse()) shaders.RemoveShader(id);
        }
    }
    if (program && lua_istable(L, 1) && ScriptArgs::FieldType(L, 1, "Uniforms") == LUA_TTABLE) {
        // Uniform calls act on the program in use, so it has to be selected first. GL keeps the
        // values with the program, so these serve as defaults until a pass sends others.
        GlContext::UseProgram(program);
        lua_getfield(L, 1, "Uniforms");
        EffectWork::ApplyUniforms(program, L, lua_gettop(L));
        lua_pop(L, 1);
    }
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, program);
    lua_setfield(L, -2, "ShaderId");
    // Lua marks a table for finalisation only if __gc is already in the metatable when it is set,
    // so the field must be filled before lua_setmetatable.
    if (luaL_newmetatable(L, kShaderMeta)) {
        lua_pushcfunction(L, LuaDeleteShader);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return 1;
}

int DeleteShaderFunction(lua_State* L)
{
    ReleaseShaderTable(L, 1);
    return 0;
}

// Takes the shader table, uniforms, input targets, then source and destination sizes. Without a
// module or a valid program nothing is drawn.
int ProcessEffectFunction(lua_State* L)
{
    EffectWork* work = Instance(L);
    const GLuint program = ShaderIdOf(L, 1);
    if (!work || program == 0) return 0;
    GlContext::UseProgram(program);
    if (lua_istable(L, 2)) EffectWork::ApplyUniforms(program, L, 2);
    if (lua_istable(L, 3)) {
        const lua_Unsigned n = lua_rawlen(L, 3);
        // Entry i goes to texture unit i, so unit 0 is left alone: {0, 2} binds target 0 to unit 1
        // and target 2 to unit 2. The script has to set its sampler uniforms to match. Entries
        // that are no number leave their unit as it was.
        for (lua_Unsigned i = 1; i <= n && i < lua_Unsigned(GlState::kTextureUnits); ++i) {
            lua_rawgeti(L, 3, lua_Integer(i));
            if (lua_type(L, -1) == LUA_TNUMBER) work->BindInput(int(i), ToInt(lua_tonumber(L, -1)));
            lua_pop(L, 1);
        }
        // Later texture binds elsewhere that choose no unit then reach unit 0 again.
        GlContext::ActiveTexture(GL_TEXTURE0);
    }
    work->DrawPass(IntArgument(L, 4, 0), IntArgument(L, 5, 0), IntArgument(L, 6, 0), IntArgument(L, 7, 0));
    return 0;
}

}  // namespace

void EffectWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Effect_CreateModule", CreateModule);
    context->RegisterFunction("Effect_RenderBegin", RenderBeginFunction);
    context->RegisterFunction("Effect_SetTarget", SetTargetFunction);
    context->RegisterFunction("Effect_LoadShader", LoadShaderFunction);
    context->RegisterFunction("Effect_DeleteShader", DeleteShaderFunction);
    context->RegisterFunction("Effect_ProcessEffect", ProcessEffectFunction);
}

// One framebuffer and one depth buffer serve all targets, which works because they have the same
// size; switching target only swaps the colour texture. The previous framebuffer is bound again at
// the end, but depth test and face culling stay enabled.
EffectWork::EffectWork(int width, int height, int count) : m_targets(size_t(count)), m_width(width), m_height(height)
{
    GLint remembered = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &remembered);
    // Stored already here, so that SetTarget(-1) has a framebuffer to return to before the first
    // RenderBegin.
    m_savedFramebuffer = remembered;
    GLint units = 0;
    GlContext::GetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    // BindInput checks against this number, which respects both the driver's limit and the units
    // GlState can track.
    m_units = std::min(int(units), GlState::kTextureUnits);
    GlContext::GenRenderbuffers(1, &m_depthBuffer);
    GlContext::BindRenderbuffer(GL_RENDERBUFFER, m_depthBuffer);
    GlContext::RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    GLUtil::GenerateTextures(m_targets.data(), count, GL_RGBA, width, height, false);
    GlContext::GenFramebuffers(1, &m_framebuffer);
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    GlContext::Enable(GL_DEPTH_TEST);
    GlContext::Enable(GL_CULL_FACE);
    GlContext::FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depthBuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                    m_targets.empty() ? 0 : m_targets[0], 0);
    // An incomplete framebuffer is only reported; the object is still created.
    if (GlContext::CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("ERROR: Frame buffer not set up correctly\n");
        std::fflush(stdout);
    }
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, GLuint(remembered));
}

EffectWork::~EffectWork()
{
    if (!m_targets.empty()) GlContext::DeleteTextures(GLsizei(m_targets.size()), m_targets.data());
    GlContext::DeleteRenderbuffers(1, &m_depthBuffer);
    GlContext::DeleteFramebuffers(1, &m_framebuffer);
}

// Must come before SetTarget with a target index, which changes the attachment of whichever
// framebuffer is bound. The binding is read anew on each call, so a pass can return to a different
// framebuffer each time. Drawing starts on target 0.
void EffectWork::RenderBegin(int width, int height)
{
    GLint bound = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    m_savedFramebuffer = bound;
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                    m_targets.empty() ? 0 : m_targets[0], 0);
    GlContext::Viewport(0, 0, width, height);
    GlContext::Scissor(0, 0, width, height);
    GlContext::Enable(GL_DEPTH_TEST);
    // With the scissor test on, only the given width x height area is cleared.
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    GlContext::Clear(GL_DEPTH_BUFFER_BIT);
}

bool EffectWork::SetTarget(int index)
{
    // Returns to the framebuffer that RenderBegin found. The viewport and scissor box are not
    // restored; the next DrawPass sets its own.
    if (index < 0) {
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, GLuint(m_savedFramebuffer));
        return true;
    }
    if (index >= GetTargetCount()) return false;
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_targets[size_t(index)], 0);
    return true;
}

bool EffectWork::BindInput(int unit, int index)
{
    // Refusing leaves the active unit and its texture untouched.
    if (index < 0 || index >= GetTargetCount() || unit < 0 || unit >= m_units) return false;
    GlContext::ActiveTexture(GL_TEXTURE0 + GLenum(unit));
    GlContext::BindTexture(GL_TEXTURE_2D, m_targets[size_t(index)]);
    return true;
}

// Stretches the lower left sw x sh part of the inputs over a dw x dh area of the current target,
// so a pass can scale. The program and inputs must already be bound.
void EffectWork::DrawPass(int sw, int sh, int dw, int dh)
{
    GlContext::Viewport(0, 0, dw, dh);
    GlContext::Scissor(0, 0, dw, dh);
    GlContext::FrontFace(GL_CCW);
    // Source size as a fraction of the target textures: 960 of a width of 1920 gives 0.5. A module
    // of width or height 0 gives 0 instead of a division by zero.
    const GLfloat s = m_width > 0 ? GLfloat(sw) / GLfloat(m_width) : 0.0f;
    const GLfloat t = m_height > 0 ? GLfloat(sh) / GLfloat(m_height) : 0.0f;
    const GLfloat texcoords[] = {0, 0, s, 0, 0, t, s, t};
    // With no buffer bound GL takes the pointers as addresses in memory. The local texcoords array
    // is enough, since the draw call reads it before it returns.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, kQuadPositions);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, texcoords);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Text keys are taken as uniform names and integer keys directly as locations. The program must be
// in use. The keys are collected first and the values fetched afterwards, so no table traversal is
// open while values are pushed.
void EffectWork::ApplyUniforms(GLuint program, lua_State* L, int table)
{
    if (!lua_istable(L, table) || !lua_checkstack(L, 8)) return;
    // A negative index would point elsewhere once values are pushed.
    table = lua_absindex(L, table);
    LuaContext lua(L);
    if (!lua.BeginTable(nullptr, table)) return;
    const char* names[kMaxUniformNames];
    int indexes[kMaxUniformIndexes];
    // Go in as the capacity of the two arrays and are then used as the number of keys found.
    int nameCount = kMaxUniformNames, indexCount = kMaxUniformIndexes;
    lua.GetTableKeys(names, indexes, nameCount, indexCount);
    lua.EndTable();
    const std::vector<std::pair<GLint, UniformKind>> kinds = DeclaredKinds(program);
    auto declared = [&kinds](GLint location) {
        for (const auto& k : kinds)
            if (k.first == location) return k.second;
        return UniformKind::Unknown;
    };
    for (int i = 0; i < nameCount; ++i) {
        const GLint location = GlContext::GetUniformLocation(program, names[i]);
        // The program has no active uniform of this name; the compiler also drops declared ones
        // that are not used.
        if (location < 0) continue;
        lua_pushstring(L, names[i]);
        // Replaces the pushed name by its value, so a single pop restores the stack. Raw access
        // bypasses metamethods.
        lua_rawget(L, table);
        ApplyValue(L, location, declared(location));
        lua_pop(L, 1);
    }
    for (int i = 0; i < indexCount; ++i) {
        // Negative numbers are no uniform locations; GL itself uses -1 for a name not found.
        if (indexes[i] < 0) continue;
        lua_rawgeti(L, table, indexes[i]);
        ApplyValue(L, indexes[i], declared(indexes[i]));
        lua_pop(L, 1);
    }
}
