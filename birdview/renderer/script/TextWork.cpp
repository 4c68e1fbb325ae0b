/*
 * Turns a glyph atlas and strings into textured quads for the scene scripts. Text_LoadGlyph loads
 * the atlas picture and builds a set table from it: the texture, vertex and texcoord arrays, and a
 * map from character to first vertex. Text_RenderGlyph takes that table back, checks its fields
 * again because the script can change them, places the text with Layout and passes the places to
 * Render, which draws one quad for each. Text_CreateModule has to run before drawing, since
 * drawing looks the module up in the Lua state and gives up without it.
 */
#include "TextWork.h"

#include <cmath>
#include <cstring>
#include <string>

#include "GLUtil.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptModule.h"
#include "ScriptArgs.h"

int TextWork::m_moduleIndex = RenderFrame::RegistModule(TextWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "TextInst";
const char kModuleMeta[] = "TextWork.Module";
const char kGlyphSetMeta[] = "TextWork.GlyphSet";

TextWork* Instance(lua_State* L) { return ScriptModule::Instance<TextWork>(L, kInstanceKey); }

int CreateModule(lua_State* L)
{
    const char* path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : ".";
    ScriptModule::Push<TextWork, kModuleMeta, kInstanceKey>(L, new TextWork(path));
    return 1;
}

// Entry i (1-based) of the table on top of the stack as a whole number, 0
// when it is no number.
int Entry(lua_State* L, int i)
{
    lua_rawgeti(L, -1, i);
    const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
    lua_pop(L, 1);
    // NaN fails both comparisons and gives 0, as does a value outside the int range, whose
    // conversion would be undefined. Fractions are cut, so 12.9 becomes 12.
    return v > -2147483648.0 && v < 2147483648.0 ? static_cast<int>(v) : 0;
}

// The quads of one glyph at its atlas rectangle; a zero height leaves them
// unset (all zero) rather than infinitely wide.
void FillGlyph(float* vertices, float* texcoords, int x, int y, int w, int h, float atlasW, float atlasH)
{
    if (h == 0) return;
    // Quads are one unit high and keep the picture's proportions: a rectangle 24 wide and 32 high
    // gives width 0.75. The vertices run lower left, lower right, upper left, upper right, as a
    // triangle strip needs.
    const float width = float(w) / float(h);
    const float v[12] = {0, 0, 0, width, 0, 0, 0, 1, 0, width, 1, 0};
    // Both edges move by half a texel: x 10 and w 20 in an atlas 100 wide give 0.105 to 0.305.
    const float s0 = (float(x) + 0.5f) / atlasW, s1 = (float(x) + float(w) + 0.5f) / atlasW;
    const float t0 = (float(y) + 0.5f) / atlasH, t1 = (float(y) + float(h) + 0.5f) / atlasH;
    const float t[8] = {s0, t0, s1, t0, s0, t1, s1, t1};
    std::memcpy(vertices, v, sizeof v);
    std::memcpy(texcoords, t, sizeof t);
}

int LoadGlyphFunction(lua_State* L)
{
    if (!lua_istable(L, 1) || ScriptArgs::FieldType(L, 1, "TextureFile") != LUA_TSTRING) return 0;
    lua_getfield(L, 1, "TextureFile");
    const std::string file = lua_tostring(L, -1);
    lua_pop(L, 1);
    const TextureInfo atlas = GLUtil::LoadTextureFromFile(file.c_str());
    if (atlas.texture == 0) return 0;

    const bool hasCharacters = ScriptArgs::FieldType(L, 1, "Characters") == LUA_TTABLE;
    const char* keys[TextWork::kMaxGlyphs];
    int keyCount = TextWork::kMaxGlyphs, indexCount = 0;
    LuaContext lua(L);
    if (hasCharacters) {
        lua_getfield(L, 1, "Characters");
        const int characters = lua_gettop(L);
        lua.BeginTable(nullptr, characters);
        lua.GetTableKeys(keys, nullptr, keyCount, indexCount);
        lua.EndTable();
    } else {
        keyCount = 0;
        // The nil stands in for the missing table, so that one slot lies on top in both branches
        // and the removal at the end fits both. With no keys the loop does not index it.
        lua_pushnil(L);
    }
    const int characters = lua_gettop(L);

    lua_createtable(L, 0, 4);
    const int set = lua_gettop(L);
    // True only the first time in a Lua state. The finalizer has to be in the metatable before
    // lua_setmetatable, because Lua marks an object for finalization at that call.
    if (luaL_newmetatable(L, kGlyphSetMeta)) {
        lua_pushcfunction(L, ScriptModule::DeleteTableTexture);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, set);
    lua_pushinteger(L, atlas.texture);
    lua_setfield(L, set, "TextureId");
    auto* vertices = static_cast<float*>(lua_newuserdatauv(L, size_t(keyCount) * TextWork::kVertexBytes, 0));
    // Zeroed because glyphs without a usable rectangle are skipped below; they then draw nothing
    // and advance by 0.
    std::memset(vertices, 0, size_t(keyCount) * TextWork::kVertexBytes);
    lua_setfield(L, set, "VertexData");
    auto* texcoords = static_cast<float*>(lua_newuserdatauv(L, size_t(keyCount) * TextWork::kTexcoordBytes, 0));
    std::memset(texcoords, 0, size_t(keyCount) * TextWork::kTexcoordBytes);
    lua_setfield(L, set, "TexcoordData");

    const int fixWidth = ScriptArgs::FieldInt(L, 1, "FixWidth", 0);
    const int fixHeight = ScriptArgs::FieldInt(L, 1, "FixHeight", 0);
    lua_createtable(L, 0, keyCount);
    for (int i = 0; i < keyCount; ++i) {
        lua_pushstring(L, keys[i]);
        // The offset counts vertices, not floats: the third key (i = 2) gets 8, and its data
        // starts at float 24 of the positions and 16 of the texcoords.
        lua_pushinteger(L, 4 * i);
        lua_rawset(L, -3);
        lua_pushstring(L, keys[i]);
        if (lua_rawget(L, characters) == LUA_TTABLE) {
            int w = Entry(L, 3), h = Entry(L, 4);
            // A non-zero FixWidth replaces both sizes of the rectangle, so without FixHeight the
            // height is 0 and the quad stays empty.
            if (fixWidth != 0) {
                w = fixWidth;
                h = fixHeight;
            }
            FillGlyph(vertices + 12 * i, texcoords + 8 * i, Entry(L, 1), Entry(L, 2), w, h, float(atlas.width),
                      float(atlas.height));
        }
        lua_pop(L, 1);
    }
    lua_setfield(L, set, "CharacterOffset");
    // Takes out the slot below the set, which leaves the set on top as the one result.
    lua_remove(L, characters);
    return 1;
}

// A full user data field of the table at position: its memory and size.
const float* FloatField(lua_State* L, int table, const char* key, size_t& bytes)
{
    lua_getfield(L, table, key);
    const float* data = nullptr;
    bytes = 0;
    // Light user data has a type of its own and is turned away here: it carries no size to check
    // against.
    if (lua_type(L, -1) == LUA_TUSERDATA) {
        data = static_cast<const float*>(lua_touserdata(L, -1));
        bytes = lua_rawlen(L, -1);
    }
    lua_pop(L, 1);  // the set still holds it
    return data;
}

// Searches the option for words, so "VCenter Right" sets both axes. Top wins over VCenter and
// Right over HCenter; an axis without a word falls to bottom or left. Without an options table the
// result is 0 and Layout shifts nothing: three lines sit at y 0, -1, -2, where bottom alignment
// gives 2, 1, 0.
unsigned AlignFlags(lua_State* L, int options)
{
    if (!lua_istable(L, options)) return 0;
    std::string align;
    if (ScriptArgs::FieldType(L, options, "Align") == LUA_TSTRING) {
        lua_getfield(L, options, "Align");
        align = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    auto has = [&align](const char* word) { return align.find(word) != std::string::npos; };
    unsigned flags = has("Top") ? kAlignTop : has("VCenter") ? kAlignVCenter : kAlignBottom;
    flags |= has("Right") ? kAlignRight : has("HCenter") ? kAlignHCenter : kAlignLeft;
    return flags;
}

// Arguments are the glyph set, the text, two matrices multiplied in that order, and an optional
// table with Align and Color. Unusable arguments end the call without drawing.
int RenderGlyphFunction(lua_State* L)
{
    TextWork* work = Instance(L);
    Matrix4x4* a = MathWork::GetMatrix(L, 3);
    Matrix4x4* b = MathWork::GetMatrix(L, 4);
    if (!work || !lua_istable(L, 1) || lua_type(L, 2) != LUA_TSTRING || !a || !b) return 0;
    if (ScriptArgs::FieldType(L, 1, "CharacterOffset") != LUA_TTABLE) return 0;
    size_t vertexBytes = 0, texcoordBytes = 0;
    const float* vertices = FloatField(L, 1, "VertexData", vertexBytes);
    const float* texcoords = FloatField(L, 1, "TexcoordData", texcoordBytes);
    // a set the script changed may hold arrays of other sizes: glyphs are
    // drawn only from vertices both arrays have
    const size_t glyphs = std::min(vertexBytes / TextWork::kVertexBytes, texcoordBytes / TextWork::kTexcoordBytes);
    if (!vertices || !texcoords || glyphs == 0) return 0;
    // The smaller array decides: 480 vertex bytes hold 10 glyphs and 256 texcoord bytes hold 8, so
    // 32 vertices may be used.
    const int vertexCount = int(std::min<size_t>(glyphs, TextWork::kMaxGlyphs) * 4);
    lua_Integer atlas = 0;
    if (ScriptArgs::FieldType(L, 1, "TextureId") == LUA_TNUMBER) {
        lua_getfield(L, 1, "TextureId");
        atlas = lua_tointeger(L, -1);
        lua_pop(L, 1);
    }

    float colour[4] = {1, 1, 1, 1};
    if (lua_istable(L, 5) && ScriptArgs::FieldType(L, 5, "Color") == LUA_TTABLE) {
        lua_getfield(L, 5, "Color");
        for (int i = 0; i < 4; ++i) {
            lua_rawgeti(L, -1, i + 1);
            // A component that is missing or no number keeps its 1, so an RGB table stays opaque.
            if (lua_type(L, -1) == LUA_TNUMBER) colour[i] = float(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }

    // before anything is pushed: with four arguments, position 5 is ours
    const unsigned flags = AlignFlags(L, 5);
    lua_getfield(L, 1, "CharacterOffset");
    const int offsets = lua_gettop(L);
    // Accepts an offset only if it starts a glyph and its four vertices fit: with 40 vertices, 36
    // passes and 40 gives -1, which Layout replaces by the first glyph.
    auto firstVertex = [L, offsets, vertexCount](unsigned char byte) {
        const char key = char(byte);
        // The explicit length lets a zero byte be a key too.
        lua_pushlstring(L, &key, 1);
        lua_rawget(L, offsets);
        int isNumber = 0;
        const lua_Integer v = lua_tointegerx(L, -1, &isNumber);
        lua_pop(L, 1);
        return isNumber && v >= 0 && v % 4 == 0 && v + 4 <= vertexCount ? int(v) : -1;
    };
    // The x of a glyph's second vertex is its width, because the first one lies at x 0.
    auto advance = [vertices](int first) { return vertices[first * 3 + 3]; };
    size_t length = 0;
    const char* text = lua_tolstring(L, 2, &length);
    const std::vector<GlyphPlace> places = TextWork::Layout(text, length, flags, firstVertex, advance);
    // The offsets must stay on the stack until Layout is done, since firstVertex reads them by
    // position.
    lua_pop(L, 1);
    work->Render(GLuint(atlas), vertices, texcoords, places, *a * *b, colour);
    return 0;
}

}  // namespace

void TextWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Text_CreateModule", CreateModule);
    context->RegisterFunction("Text_LoadGlyph", LoadGlyphFunction);
    context->RegisterFunction("Text_RenderGlyph", RenderGlyphFunction);
}

TextWork::TextWork(const char* shaderPath) { m_picture.Build(shaderPath ? shaderPath : "."); }

TextWork::~TextWork() { m_picture.Release(); }

void TextWork::Render(GLuint atlas, const float* vertices, const float* texcoords,
                      const std::vector<GlyphPlace>& places, const Matrix4x4& mvp, const float colour[4])
{
    if (!m_picture.program) return;
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GlContext::UseProgram(m_picture.program);
    // With no buffer bound, GL takes the attribute pointers below as memory addresses instead of
    // buffer offsets. The arrays must therefore live until the last draw call.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    if (m_picture.baseColor >= 0)
        GlContext::Uniform4f(m_picture.baseColor, colour[0], colour[1], colour[2], colour[3]);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, atlas);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, texcoords);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, vertices);
    for (const GlyphPlace& p : places) {
        // Each glyph starts again from mvp, so the shifts do not add up. Places are in line
        // heights, and mvp brings them to their size on screen.
        Matrix4x4 m = mvp;
        m.Translate(p.x, p.y, 0);
        if (m_picture.mvp >= 0) GlContext::UniformMatrix4fv(m_picture.mvp, 1, GL_FALSE, m.GetData());
        GlContext::DrawArrays(GL_TRIANGLE_STRIP, p.firstVertex, 4);
    }
}
