/*
 * Builds overlay geometries from Lua tables or files, hands them to the script as userdata and
 * draws them with one shader program. The script has to create the module first: that object holds
 * the program, is found again through the Lua registry, and without it a render call draws
 * nothing. Generating reads a table into a local geometry, projected into a camera's picture if
 * asked, and pushes it once its indices have passed. Rendering sets GL state from the geometry,
 * draws from client memory and then hands the labels to the script's TextModule. Garbage
 * collection frees geometries and module.
 */
#include "GeometryWork.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ConfigInstance.h"
#include "FileBytes.h"
#include "GLUtil.h"
#include "GeometryObject.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptArgs.h"

// Runs during static initialisation, so the script functions are announced without any explicit
// call from elsewhere.
int GeometryWork::m_moduleIndex = RenderFrame::RegistModule(GeometryWork::RegisterToScript);

namespace {

using ScriptArgs::FieldBoolean;
using ScriptArgs::FieldInt;
using ScriptArgs::FieldNumber;

// One less than the 256-byte text fields of the file form, which leaves room for the closing zero.
constexpr size_t kTextMax = 255;
// Picture cameras whose hidden vertices also turn transparent.
constexpr int kMainCameras = 4;

GeometryWork* Module(lua_State* L)
{
    return static_cast<GeometryWork*>(LuaContext(L).GetRegistryUserData(GeometryWork::kInstanceKey));
}

// Up to n numbers of the array at the stack top into out; the others stay.
void ReadNumbers(lua_State* L, float* out, int n)
{
    // Entries are tested by type, so a numeric string such as "0.5" is skipped like a missing
    // entry and the caller's default stays in place.
    for (int i = 0; i < n; ++i) {
        lua_rawgeti(L, -1, i + 1);
        if (lua_type(L, -1) == LUA_TNUMBER) out[i] = static_cast<float>(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
}

// Array size of the table field (0 when it is no table).
size_t FieldLength(lua_State* L, int table, const char* key)
{
    size_t n = 0;
    if (lua_getfield(L, table, key) == LUA_TTABLE) n = lua_rawlen(L, -1);
    lua_pop(L, 1);
    return n;
}

std::string FieldText(lua_State* L, int table, const char* key)
{
    // The type test comes before lua_tostring, which would otherwise turn a number into a string
    // inside the stack slot. A missing or non-string field gives an empty text.
    std::string s;
    if (lua_getfield(L, table, key) == LUA_TSTRING) s = lua_tostring(L, -1);
    lua_pop(L, 1);
    return s.substr(0, kTextMax);
}

// The picture position of a world point in the camera as drawn geometry:
// x, y in -1..1 and z 2 (outside the depth range) when it cannot be seen.
Vector3f PicturePoint(const Vector3f& point, int camera, float* v = nullptr)
{
    // The point goes from world to camera pixel, to mapped pixel, to coordinates that count from
    // the top left. The last line turns these into GL's range: (0.5, 0.25) becomes x = 0, y = 0.5.
    // If either of the first two steps fails, z becomes 2 and clipping removes the point.
    const ConfigInstance* config = ConfigInstance::GetInstance();
    bool ok1 = false;
    const Vector2f pixel = config->WorldToCameraPixel(point, camera, &ok1);
    bool ok2 = ok1;
    const Vector2f mapped = config->CameraPixelToMappedPixel(pixel, camera, &ok2);
    const Vector2f uv = config->CameraPixelToCameraCoord(mapped, camera);
    // The raw vertical coordinate, which grows downwards; label heights are measured with it.
    if (v) *v = uv.y;
    return Vector3f(2 * uv.x - 1, 1 - 2 * uv.y, ok1 && ok2 ? 0.0f : 2.0f);
}

int LuaReleaseGeometry(lua_State* L)
{
    // luaL_testudata gives null for a foreign value instead of raising an error. Clearing the slot
    // makes a second call harmless. The texture goes here too, at whatever moment Lua chooses to
    // collect.
    auto** slot = static_cast<GeometryObject**>(luaL_testudata(L, 1, GeometryWork::kGeometryMeta));
    if (slot && *slot) {
        (*slot)->Release();
        delete *slot;
        *slot = nullptr;
    }
    return 0;
}

int LuaDeleteModule(lua_State* L)
{
    auto** slot = static_cast<GeometryWork**>(luaL_testudata(L, 1, GeometryWork::kModuleMeta));
    if (!slot || !*slot) return 0;
    LuaContext lua(L);
    // A newer module may have taken over the registry entry. If a script creates A and then B,
    // collecting A must leave B registered.
    if (lua.GetRegistryUserData(GeometryWork::kInstanceKey) == *slot)
        lua.SetRegistyUserData(GeometryWork::kInstanceKey, nullptr);
    delete *slot;
    *slot = nullptr;
    return 0;
}

int CreateGeometryModule(lua_State* L)
{
    const char* path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    auto** slot = static_cast<GeometryWork**>(lua_newuserdatauv(L, sizeof(GeometryWork*), 0));
    *slot = new GeometryWork(path);
    if (luaL_newmetatable(L, GeometryWork::kModuleMeta)) {
        lua_pushcfunction(L, LuaDeleteModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    // The registry gets the bare C++ pointer, which does not keep the userdata alive. The script
    // must hold on to the returned value, or collection deletes the module and rendering stops.
    LuaContext(L).SetRegistyUserData(GeometryWork::kInstanceKey, *slot);
    return 1;
}

int GenerateWorldGeo(lua_State* L)
{
    return GeometryWork::GenerateGeometry(L, -1) ? 1 : 0;
}

int GenerateCameraGeo(lua_State* L)
{
    // Camera numbers from 1; none or 0 builds world geometry.
    const double number = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0;
    // Written as a negated range so that NaN is refused as well. Fractions are cut: 2.7 becomes
    // camera index 1, and 0 becomes -1, the mark for world geometry.
    if (!(number >= 0 && number < ConfigInstance::kMaxCameras + 1)) return 0;
    return GeometryWork::GenerateGeometry(L, static_cast<int>(number) - 1) ? 1 : 0;
}

// TextModule.RenderString(text, A, L, TempTextParam). The matrices go as
// matrices of the math module: light user data is no matrix to the text
// module.
void CallRenderString(lua_State* L, const char* text, const Matrix4x4& a, const Matrix4x4& l)
{
    // Room for the table, the function, its four arguments and some spare. Giving up here merely
    // loses one label.
    if (!lua_checkstack(L, 8)) return;
    const int base = lua_gettop(L);
    if (lua_getglobal(L, "TextModule") == LUA_TTABLE && lua_getfield(L, -1, "RenderString") == LUA_TFUNCTION) {
        lua_pushstring(L, text);
        *MathWork::PushMatrix(L) = a;
        *MathWork::PushMatrix(L) = l;
        lua_getglobal(L, "TempTextParam");
        // The protected call keeps an error in the script's text code from unwinding through the
        // renderer and skipping the state that RenderGeoInst restores after the labels.
        if (lua_pcall(L, 4, 0, 0) != LUA_OK)
            std::printf("TextModule.RenderString: %s\n", lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?");
    }
    // Drops whatever is left on the stack, be it the module table, a value that was no function or
    // an error message.
    lua_settop(L, base);
}

// Each label gets its own matrix l and a temporary global parameter table, and is then drawn by
// the script under the projection a. Culling is off meanwhile because a mirroring matrix turns the
// winding of the text round; RenderGeoInst switches it on again.
void RenderLabels(lua_State* L, const GeometryObject& g, const Matrix4x4& a, const Matrix4x4* b)
{
    GlContext::Disable(GL_CULL_FACE);
    for (const GeometryLabel& label : g.labels) {
        Matrix4x4 l = b ? *b : Matrix4x4();
        l.Translate(Vector3f(label.position[0], label.position[1], label.position[2]));
        // For an affine b, the inverse takes its rotation and scale back out of the text's axes,
        // so that only a shift remains and the text is not turned with the geometry.
        if (b) l = l * b->GetInvert();
        float size = label.height;
        // A fixed-size label gives its height as a share of the picture. One unit upwards is
        // projected, and half the difference in y is its share, as the range -1..1 spans 2. With y
        // at 0.1 and 0.3, h is 0.1, so a height of 0.05 gives scale 0.5.
        if (label.fixSize) {
            const Matrix4x4 al = a * l;
            const Vector4f p0 = al.TransformVector(Vector4f(0, 0, 0, 1));
            const Vector4f p1 = al.TransformVector(Vector4f(0, 1, 0, 1));
            const float h = std::fabs(p0.y / p0.w - p1.y / p1.w) * 0.5f;
            size = label.height / h;
        }
        l.Scale(size, size, size);
        // A negative x scale in a mirrors the picture; flipping the text once more keeps it
        // readable.
        if (!b && a.GetData()[0] < 0) l.Scale(-1, 1, 1);

        lua_createtable(L, 0, 2);
        lua_pushstring(L, label.alignment.c_str());
        lua_setfield(L, -2, "Align");
        lua_createtable(L, 4, 0);
        const float colour[4] = {label.colour[0], label.colour[1], label.colour[2], 1};
        for (int i = 0; i < 4; ++i) {
            lua_pushnumber(L, colour[i]);
            lua_rawseti(L, -2, i + 1);
        }
        lua_setfield(L, -2, "Color");
        lua_setglobal(L, "TempTextParam");
        CallRenderString(L, label.text.c_str(), a, l);
        // Clears the global so that one label's settings do not linger in the script's environment
        // and the table can be collected.
        lua_pushnil(L);
        lua_setglobal(L, "TempTextParam");
    }
}

// Takes the geometry, a matrix a and an optional matrix b; the arrays are drawn with a * b. Depth
// writes are off during the draw, so overlays can be hidden by the scene but do not hide later
// drawing. Depth writes and culling are switched on again at the end, while blending, depth test
// and line width stay as set here.
int RenderGeoInst(lua_State* L)
{
    GeometryWork* module = Module(L);
    GeometryObject* g = GeometryWork::GetGeometry(L, 1);
    const Matrix4x4* a = MathWork::GetMatrix(L, 2);
    if (!module || !g || !a) return 0;
    const Matrix4x4* b = MathWork::GetMatrix(L, 3);
    const Matrix4x4 m = b ? *a * *b : *a;

    GlContext::Enable(GL_BLEND);
    GlContext::BlendFuncSeparate(g->srcRgbBlend, g->dstRgbBlend, g->srcAlphaBlend, g->dstAlphaBlend);
    // A width of 0 means unset: the width of an earlier draw then stays in force.
    if (g->lineWidth > 0.01f) GlContext::LineWidth(g->lineWidth);
    if (g->depthTest)
        GlContext::Enable(GL_DEPTH_TEST);
    else
        GlContext::Disable(GL_DEPTH_TEST);
    if (g->cullDisable)
        GlContext::Disable(GL_CULL_FACE);
    else
        GlContext::Enable(GL_CULL_FACE);
    GlContext::DepthMask(GL_FALSE);
    const GLsizei count = static_cast<GLsizei>(g->indices.empty() ? g->VertexCount() : g->indices.size());
    module->RenderMemoryGeo(static_cast<GLenum>(g->primitiveMode), count, m,
                            g->vertices.empty() ? nullptr : g->vertices.data(),
                            g->texcoords.empty() ? nullptr : g->texcoords.data(),
                            g->colours.empty() ? nullptr : g->colours.data(), g->singleColour, g->texture,
                            g->indices.empty() ? nullptr : g->indices.data());
    if (!g->labels.empty()) RenderLabels(L, *g, *a, b);
    GlContext::DepthMask(GL_TRUE);
    GlContext::Enable(GL_CULL_FACE);
    return 0;
}

// Gives the script raw pointers into the geometry's own arrays. The table does not keep the
// geometry alive, so the script must hold the geometry for as long as it uses the pointers.
int UnpackGeoInst(lua_State* L)
{
    GeometryObject* g = GeometryWork::GetGeometry(L, 1);
    if (!g) return 0;
    auto pointer = [](const void* p) { return const_cast<void*>(p); };
    lua_createtable(L, 0, 7);
    lua_pushlightuserdata(L, g->singleColour);
    lua_setfield(L, -2, "SingleColor");
    if (g->texture != 0) {
        lua_pushinteger(L, g->texture);
        lua_setfield(L, -2, "TextureId");
    }
    lua_pushinteger(L, g->indices.empty() ? g->VertexCount() : static_cast<lua_Integer>(g->indices.size()));
    lua_setfield(L, -2, "GeometryLength");
    const struct {
        const char* key;
        const void* array;
    } arrays[] = {{"VertexArray", g->vertices.empty() ? nullptr : g->vertices.data()},
                  {"ColorArray", g->colours.empty() ? nullptr : g->colours.data()},
                  {"TexcoordArray", g->texcoords.empty() ? nullptr : g->texcoords.data()},
                  {"IndexArray", g->indices.empty() ? nullptr : g->indices.data()}};
    // A missing array becomes a null light userdata, which Lua counts as true. The key is
    // therefore present in any case, unlike TextureId, which is left out when there is no texture.
    for (const auto& a : arrays) {
        lua_pushlightuserdata(L, pointer(a.array));
        lua_setfield(L, -2, a.key);
    }
    return 1;
}

int SaveGeoInst(lua_State* L)
{
    GeometryObject* g = GeometryWork::GetGeometry(L, 1);
    if (!g) return 0;
    // A path that is not a string yields false; a first argument that is no geometry yields no
    // result at all.
    lua_pushboolean(L, lua_type(L, 2) == LUA_TSTRING && g->Save(lua_tostring(L, 2)));
    return 1;
}

int LoadGeoInst(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TSTRING) return 0;
    const std::string path = lua_tostring(L, 1);
    // Pushed before loading so that Lua owns the object from the start; after a failure the pop is
    // enough and the collector frees it.
    GeometryObject* g = GeometryWork::PushGeometry(L);
    if (!g->Load(path.c_str())) {
        lua_pop(L, 1);
        return 0;
    }
    return 1;
}

constexpr struct {
    const char* name;
    lua_CFunction function;
} kFunctions[] = {
    {"Geometry_CreateGeometryModule", CreateGeometryModule},
    {"Geometry_GenerateWorldGeo", GenerateWorldGeo},
    {"Geometry_GenerateCameraGeo", GenerateCameraGeo},
    {"Geometry_RenderGeoInst", RenderGeoInst},
    {"Geometry_UnpackGeoInst", UnpackGeoInst},
    {"Geometry_SaveGeoInst", SaveGeoInst},
    {"Geometry_LoadGeoInst", LoadGeoInst},
};

}  // namespace

// Builds the program and looks up its uniforms once. The order of kAttributes must agree with the
// attribute numbers 0, 1 and 2 that RenderMemoryGeo uses for position, texture coordinate and
// colour. If the program cannot be made, m_program is 0 and later draws return at once.
GeometryWork::GeometryWork(const char* shaderPath)
{
    static const char* const kVertex[] = {"color.vert", "mvp.vert", "texcoord2d.vert", "main_pos_tex_color.vert",
                                          nullptr};
    static const char* const kFragment[] = {"texture_bgra.frag", "main_tex_acolor_ucolor.frag", nullptr};
    static const char* const kAttributes[] = {"a_position", "a_texcoord", "a_color", nullptr};
    GlShaderProgram& programs = GlShaderProgram::GetInstance();
    programs.SetShaderPath(shaderPath);
    m_program = programs.CreateProgramByFile(kVertex, kFragment, kAttributes);
    if (m_program == 0) return;
    // Registered attributes are switched off when another program takes
    // over, so no later draw reads these client arrays after they are gone.
    for (int i = 0; kAttributes[i]; ++i) GlContext::GetAttribLocation(m_program, kAttributes[i]);
    m_mvp = GlContext::GetUniformLocation(m_program, "mvp_matrix");
    m_baseColour = GlContext::GetUniformLocation(m_program, "base_color");
    // glUniform calls act on the program in use, so it has to be selected before the sampler is
    // tied to unit 0, the unit RenderMemoryGeo binds to.
    GlContext::UseProgram(m_program);
    GlContext::Uniform1i(GlContext::GetUniformLocation(m_program, "texture0"), 0);
}

GeometryWork::~GeometryWork()
{
    if (m_program != 0) GlContext::DeleteProgram(m_program);
}

void GeometryWork::RegisterToScript(LuaContext* context)
{
    for (const auto& f : kFunctions) context->RegisterFunction(f.name, f.function);
}

// Draws count indices, or count vertices when indices is null. The arrays are read from client
// memory during the call, so they need to live only until it returns, but the default vertex array
// object must be bound.
void GeometryWork::RenderMemoryGeo(GLenum mode, GLsizei count, const Matrix4x4& mvp, const float* vertices,
                                   const float* texcoords, const float* colours, const float* singleColour,
                                   GLuint texture, const int32_t* indices)
{
    if (m_program == 0 || !vertices || count <= 0) return;
    GlContext::UseProgram(m_program);
    // With a buffer bound, GL would take the pointers below for offsets into it; the element
    // buffer is unbound further down for the same reason.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::UniformMatrix4fv(m_mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::Uniform4f(m_baseColour, singleColour[0], singleColour[1], singleColour[2], singleColour[3]);
    GlContext::ActiveTexture(GL_TEXTURE0);
    if (texcoords) {
        GlContext::BindTexture(GL_TEXTURE_2D, texture);
        GlContext::EnableVertexAttribArray(1);
        GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, texcoords);
    } else {
        // Without coordinates the given texture is not used at all, even if it is not 0.
        GlContext::BindWhiteTexture(GL_TEXTURE_2D);
        GlContext::DisableVertexAttribArray(1);
    }
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, vertices);
    if (colours) {
        GlContext::EnableVertexAttribArray(2);
        GlContext::VertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 0, colours);
    } else {
        GlContext::DisableVertexAttribArray(2);
        // With its array off, the attribute takes this constant for all vertices; otherwise the
        // constant set last by another draw would show.
        GlContext::VertexAttrib4f(2, 1, 1, 1, 1);
    }
    if (indices) {
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        GlContext::DrawElements(mode, count, GL_UNSIGNED_INT, indices);
    } else {
        GlContext::DrawArrays(mode, 0, count);
    }
}

GeometryObject* GeometryWork::GetGeometry(lua_State* L, int position)
{
    auto** slot = static_cast<GeometryObject**>(luaL_testudata(L, position, kGeometryMeta));
    return slot ? *slot : nullptr;
}

// The slot is null before the metatable with __gc goes on, and the object is created last. If Lua
// raises an error in between, the collector finds a null slot, which LuaReleaseGeometry skips.
GeometryObject* GeometryWork::PushGeometry(lua_State* L)
{
    auto** slot = static_cast<GeometryObject**>(lua_newuserdatauv(L, sizeof(GeometryObject*), 0));
    *slot = nullptr;
    if (luaL_newmetatable(L, kGeometryMeta)) {
        lua_pushcfunction(L, LuaReleaseGeometry);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    *slot = new GeometryObject;
    return *slot;
}

// A negative camera keeps world coordinates; otherwise positions are projected into that camera's
// picture. A first argument that is no table gives an empty geometry and true. On false nothing is
// left on the stack.
bool GeometryWork::GenerateGeometry(lua_State* L, int camera)
{
    if (!lua_istable(L, 1)) {
        PushGeometry(L);
        return true;
    }
    GeometryObject built;
    GeometryObject& g = built;
    const std::string textureFile = FieldText(L, 1, "TextureFile");
    const size_t c = FieldLength(L, 1, "VertexData");
    // Optional arrays count only if they cover all vertices: 3 colours for 4 vertices are ignored
    // altogether.
    const bool withColours = c > 0 && FieldLength(L, 1, "ColorData") >= c;
    const bool withTexcoords = c > 0 && FieldLength(L, 1, "TexcoordData") >= c;
    const size_t indexCount = FieldLength(L, 1, "IndexData");
    const size_t labelCount = FieldLength(L, 1, "LabelData");
    g.vertices.assign(3 * c, 0);
    if (withColours) g.colours.assign(4 * c, 0);
    if (withTexcoords) g.texcoords.assign(2 * c, 0);
    g.indices.assign(indexCount, 0);
    g.labels.assign(labelCount, GeometryLabel{});
    // Starts from black instead of the struct's white, so components missing from a Color table
    // read as 0. A label without any Color is set to white further down.
    for (GeometryLabel& label : g.labels) label.colour[0] = label.colour[1] = label.colour[2] = 0;

    // Missing fields become 0, not the struct's defaults. In GL that is GL_POINTS for the mode and
    // GL_ZERO for a blend factor, so a table should name them all.
    g.primitiveMode = FieldInt(L, 1, "GeoMode", 0);
    g.srcRgbBlend = FieldInt(L, 1, "SrcRGBBlend", 0);
    g.dstRgbBlend = FieldInt(L, 1, "DstRGBBlend", 0);
    g.srcAlphaBlend = FieldInt(L, 1, "SrcAlphaBlend", 0);
    g.dstAlphaBlend = FieldInt(L, 1, "DstAlphaBlend", 0);
    g.depthTest = FieldBoolean(L, 1, "DepthTest");
    g.lineWidth = static_cast<float>(FieldNumber(L, 1, "LineWidth", 0));
    g.cullDisable = FieldBoolean(L, 1, "CullDisable");

    lua_getfield(L, 1, "VertexData");
    // The first entry that is no table ends the loop, and the remaining vertices stay at the
    // origin.
    for (size_t i = 0; i < c; ++i) {
        if (lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1)) != LUA_TTABLE) {
            lua_pop(L, 1);
            break;
        }
        float xyz[3] = {0, 0, 0};
        ReadNumbers(L, xyz, 3);
        lua_pop(L, 1);
        const Vector3f p = camera < 0 ? Vector3f(xyz[0], xyz[1], xyz[2])
                                      : PicturePoint(Vector3f(xyz[0], xyz[1], xyz[2]), camera);
        g.vertices[3 * i] = p.x, g.vertices[3 * i + 1] = p.y, g.vertices[3 * i + 2] = p.z;
    }
    lua_pop(L, 1);

    if (withColours) {
        lua_getfield(L, 1, "ColorData");
        for (size_t i = 0; i < c; ++i) {
            if (lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1)) != LUA_TTABLE) {
                lua_pop(L, 1);
                break;
            }
            ReadNumbers(L, &g.colours[4 * i], 4);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        // Has to follow both loops, as it reads the projected z and overwrites the alpha taken
        // from the table. A primitive with one hidden corner (z = 2) fades out towards it.
        if (camera >= 0 && camera < kMainCameras)
            for (size_t i = 0; i < c; ++i)
                if (g.vertices[3 * i + 2] > 1) g.colours[4 * i + 3] = 0;
    }

    if (lua_getfield(L, 1, "SingleColor") == LUA_TTABLE) ReadNumbers(L, g.singleColour, 4);
    lua_pop(L, 1);

    if (withTexcoords) {
        lua_getfield(L, 1, "TexcoordData");
        for (size_t i = 0; i < c; ++i) {
            // A bad entry here only leaves its own coordinates at 0; later entries are still read.
            if (lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1)) == LUA_TTABLE) ReadNumbers(L, &g.texcoords[2 * i], 2);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }

    lua_getfield(L, 1, "IndexData");
    for (size_t i = 0; i < indexCount; ++i) {
        lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1));
        // An entry that is no number counts as index 0, and 2.9 is cut to 2. Negative values and
        // NaN fail the test below, and without vertices so does 0.
        const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
        lua_pop(L, 1);
        // An index past the vertices would draw memory beyond the arrays.
        if (!(v >= 0 && v < static_cast<double>(c))) {
            lua_pop(L, 1);
            return false;
        }
        g.indices[i] = static_cast<int32_t>(v);
    }
    lua_pop(L, 1);

    lua_getfield(L, 1, "LabelData");
    for (size_t i = 0; i < labelCount; ++i) {
        if (lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1)) != LUA_TTABLE) {
            lua_pop(L, 1);
            continue;
        }
        // An absolute position stays right while the field reads below push and pop values.
        const int t = lua_gettop(L);
        GeometryLabel& label = g.labels[i];
        label.text = FieldText(L, t, "Text");
        label.height = static_cast<float>(FieldNumber(L, t, "Height", 0));
        if (lua_getfield(L, t, "Color") == LUA_TTABLE)
            ReadNumbers(L, label.colour, 3);
        else if (lua_isnil(L, -1))
            label.colour[0] = label.colour[1] = label.colour[2] = 1;
        lua_pop(L, 1);
        if (lua_getfield(L, t, "Position") == LUA_TTABLE) ReadNumbers(L, label.position, 3);
        lua_pop(L, 1);
        label.fixSize = FieldBoolean(L, t, "FixSize");
        label.alignment = FieldText(L, t, "Align");
        if (camera >= 0) {
            const Vector3f at(label.position[0], label.position[1], label.position[2]);
            float v = 0, vAbove = 0;
            const Vector3f p = PicturePoint(at, camera, &v);
            // The height turns into the picture distance between the label and the point that far
            // above it: coordinates 0.6 and 0.5 give 0.1.
            PicturePoint(at + Vector3f(0, label.height, 0), camera, &vAbove);
            label.position[0] = p.x, label.position[1] = p.y, label.position[2] = p.z;
            label.height = v - vAbove;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    // Loaded after the last early return, because GeometryObject has no destructor that would
    // delete the texture of a refused table. The name is kept only if loading gave a texture, so a
    // later save does not mention a file that failed.
    g.texture = textureFile.empty() ? 0 : GLUtil::LoadTextureFromFile(textureFile.c_str()).texture;
    if (g.texture != 0) g.textureFile = textureFile;
    *PushGeometry(L) = std::move(built);
    return true;
}

bool GeometryObject::Load(const char* path)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return false;
    GeometryObject loaded;
    if (!loaded.Deserialize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return false;
    // The old texture must be deleted before the move overwrites its name. Doing this only after
    // Deserialize has succeeded keeps the instance intact on failure.
    Release();
    *this = std::move(loaded);
    // The result of the texture load does not affect the return value: the geometry counts as
    // loaded either way.
    if (!textureFile.empty()) texture = GLUtil::LoadTextureFromFile(textureFile.c_str()).texture;
    return true;
}

// Draw settings and textureFile are kept. Setting texture to 0 keeps a second call from deleting
// the same name again.
void GeometryObject::Release()
{
    if (texture != 0) GlContext::DeleteTextures(1, &texture);
    texture = 0;
    vertices.clear();
    texcoords.clear();
    colours.clear();
    indices.clear();
    labels.clear();
}
