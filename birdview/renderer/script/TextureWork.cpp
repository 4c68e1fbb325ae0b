/*
 * Loads picture files into Lua tables and draws a texture on a quad, and also builds the shader
 * program that the text module shares. Texture_LoadTexture needs no module; Texture_DrawTexture
 * finds the one made by Texture_CreateModule in the Lua state and returns without drawing if there
 * is none. Drawing goes by texture id alone, so a script must keep the loaded table for as long as
 * it uses the id: collecting the table deletes the texture.
 */
#include "TextureWork.h"

#include <string>

#include "GLUtil.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptModule.h"

int TextureWork::m_moduleIndex = RenderFrame::RegistModule(TextureWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "TextureInstKey";
const char kModuleMeta[] = "TextureWork.Module";
const char kTextureMeta[] = "TextureWork.Texture";
// The order matches the attribute indices used when drawing: 0 for positions, 1 for texcoords. The
// null ends the list.
const char* const kAttributes[] = {"a_position", "a_texcoord", nullptr};

// Lower left, lower right, upper left, upper right: the order a triangle strip needs, shared by
// the texcoords below.
constexpr GLfloat kQuadPositions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
constexpr GLfloat kQuadTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
constexpr size_t kPositionBytes = sizeof kQuadPositions;

TextureWork* Instance(lua_State* L) { return ScriptModule::Instance<TextureWork>(L, kInstanceKey); }

int CreateModule(lua_State* L)
{
    const char* path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : ".";
    ScriptModule::Push<TextureWork, kModuleMeta, kInstanceKey>(L, new TextureWork(path));
    return 1;
}

void SetIntField(lua_State* L, const char* key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

int LoadTextureFunction(lua_State* L)
{
    TextureInfo info;
    if (lua_istable(L, 1)) {
        // the six faces in the order of LoadCubeMapTexture; a missing entry
        // is a face that does not load
        std::string names[6];
        const char* paths[6] = {};
        for (int face = 0; face < 6; ++face) {
            // The type is compared because lua_tostring would also turn a number into a string.
            // The name is copied before the pop, after which the stack no longer holds it.
            if (lua_rawgeti(L, 1, face + 1) == LUA_TSTRING) {
                names[face] = lua_tostring(L, -1);
                paths[face] = names[face].c_str();
            }
            lua_pop(L, 1);
        }
        info = GLUtil::LoadCubeMapTexture(paths);
    } else if (lua_type(L, 1) == LUA_TSTRING && lua_rawlen(L, 1) > 0) {
        info = GLUtil::LoadTextureFromFile(lua_tostring(L, 1));
    }
    // Returning no value makes the script see nil for a picture that did not load.
    if (info.texture == 0) return 0;
    lua_createtable(L, 0, 4);
    SetIntField(L, "TextureId", info.texture);
    SetIntField(L, "TextureWidth", info.width);
    SetIntField(L, "TextureHeight", info.height);
    SetIntField(L, "TextureDepth", info.components);
    // The metatable is filled once per Lua state, and before it is attached, because Lua looks for
    // __gc at that moment.
    if (luaL_newmetatable(L, kTextureMeta)) {
        lua_pushcfunction(L, ScriptModule::DeleteTableTexture);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return 1;
}

// Arguments are the texture id, two matrices multiplied in that order, and optional positions.
// Positions of the wrong kind or size cancel the drawing; they do not fall back to the unit
// square.
int DrawTextureFunction(lua_State* L)
{
    TextureWork* work = Instance(L);
    Matrix4x4* a = MathWork::GetMatrix(L, 2);
    Matrix4x4* b = MathWork::GetMatrix(L, 3);
    int isNumber = 0;
    const lua_Integer id = lua_tointegerx(L, 1, &isNumber);
    if (!work || !a || !b || !isNumber) return 0;
    const float* positions = nullptr;
    if (!lua_isnoneornil(L, 4)) {
        // only a full user data carries its size; anything shorter than the
        // quad would be read past its end
        if (lua_type(L, 4) != LUA_TUSERDATA || lua_rawlen(L, 4) < kPositionBytes) return 0;
        positions = static_cast<const float*>(lua_touserdata(L, 4));
    }
    work->DrawTexture(static_cast<GLuint>(id), *a * *b, positions);
    return 0;
}

}  // namespace

void PictureProgram::Build(const char* shaderPath)
{
    // Building again first deletes the program held so far.
    Release();
    GlShaderProgram& shaders = GlShaderProgram::GetInstance();
    const std::string previous = shaders.GetShaderPath();
    shaders.SetShaderPath(shaderPath);
    const char* vertex[] = {"mvp.vert", "texcoord2d.vert", "main_pos_tex.vert", nullptr};
    const char* fragment[] = {"texture_bgra.frag", "main_tex_ucolor.frag", nullptr};
    program = shaders.CreateProgramByFile(vertex, fragment, kAttributes);
    // The shader path belongs to the shared GlShaderProgram, so it is put back before the result
    // is checked and a failed build restores it too.
    shaders.SetShaderPath(previous.c_str());
    if (!program) return;
    // Uniform1i acts on the program in use. The value stays with the program, so setting the
    // sampler once is enough.
    GlContext::UseProgram(program);
    const GLint sampler = GlContext::GetUniformLocation(program, "texture0");
    if (sampler >= 0) GlContext::Uniform1i(sampler, 0);
    mvp = GlContext::GetUniformLocation(program, "mvp_matrix");
    baseColor = GlContext::GetUniformLocation(program, "base_color");
}

// Resets the locations along with the program, so a second call does nothing.
void PictureProgram::Release()
{
    if (program) GlContext::DeleteProgram(program);
    *this = PictureProgram{};
}

void TextureWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Texture_CreateModule", CreateModule);
    context->RegisterFunction("Texture_LoadTexture", LoadTextureFunction);
    context->RegisterFunction("Texture_DrawTexture", DrawTextureFunction);
}

TextureWork::TextureWork(const char* shaderPath) { m_picture.Build(shaderPath ? shaderPath : "."); }

TextureWork::~TextureWork() { m_picture.Release(); }

void TextureWork::DrawTexture(GLuint texture, const Matrix4x4& mvp, const float* positions)
{
    if (!m_picture.program) return;
    // The depth test stays off and blending stays on after the call; later drawing has to set what
    // it needs.
    GlContext::Disable(GL_DEPTH_TEST);
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GlContext::UseProgram(m_picture.program);
    // Both pointers below are plain memory, which GL reads as such only while no array buffer is
    // bound.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    // White leaves the picture's own colours unchanged.
    if (m_picture.baseColor >= 0) GlContext::Uniform4f(m_picture.baseColor, 1, 1, 1, 1);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kQuadTexcoords);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, positions ? positions : kQuadPositions);
    if (m_picture.mvp >= 0) GlContext::UniformMatrix4fv(m_picture.mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, kQuadVertices);
}
