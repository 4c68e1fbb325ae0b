/*
 * Builds meshes from Lua tables, uploads them to GL buffers and draws camera pictures on them.
 * Mesh_CreateModule makes the MeshWork, owned by the user data it returns and also reachable
 * through a registry entry; the other bindings look it up with Instance and do nothing without it.
 * A Mesh_Generate function turns table fields into parameters, runs a Build function and passes
 * the result to PushMesh, whose handle the script later gives to Mesh_RenderMesh or
 * Mesh_RenderBlendSide. Programs and buffers are freed from __gc handlers, so the GL context must
 * be current whenever Lua may collect garbage or close.
 */
#include "MeshWork.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "ConfigInstance.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptArgs.h"

int MeshWork::m_moduleIndex = RenderFrame::RegistModule(MeshWork::RegisterToScript);

namespace {

using ScriptArgs::FieldBoolean;
using ScriptArgs::FieldInt;
using ScriptArgs::FieldNumber;
using ScriptArgs::FieldType;

const char kInstanceKey[] = "MeshWorkInst";
const char kModuleMeta[] = "MeshWork.Module";
// The order matters: the draw methods feed positions to attribute 0 and texture coordinates to
// attribute 1. The null ends the list.
const char* const kAttributes[] = {"a_position", "a_texcoord", nullptr};
// Cameras 0 and 2 come before 1 and 3. RenderMesh blends with the depth test off, so where parts
// overlap, the later cameras lie on top of the earlier ones.
constexpr int kDrawOrder[] = {0, 2, 1, 3};

MeshWork* Instance(lua_State* L)
{
    LuaContext lua(L);
    return static_cast<MeshWork*>(lua.GetRegistryUserData(kInstanceKey));
}

// A 1-based camera number from a script as a 0-based id; -1 for none.
int CameraArgument(double number)
{
    // NaN fails both comparisons and is refused as well. Callers that use lua_tonumber get 0 for
    // an argument that is no number, which also ends up as -1; camera 3 becomes id 2.
    if (!(number >= 1 && number <= MeshWork::kCameras)) return -1;
    return static_cast<int>(number) - 1;
}

// The collector's handler for a module. A newer module may have taken over the registry entry, so
// it is cleared just when it still points to this one, and before the delete, so that Instance
// can't return a freed object. The emptied slot makes a second call harmless.
int LuaDeleteMeshModule(lua_State* L)
{
    auto** slot = static_cast<MeshWork**>(luaL_testudata(L, 1, kModuleMeta));
    if (!slot || !*slot) return 0;
    LuaContext lua(L);
    if (lua.GetRegistryUserData(kInstanceKey) == *slot) lua.SetRegistyUserData(kInstanceKey, nullptr);
    delete *slot;
    *slot = nullptr;
    return 0;
}

// The collector's handler for a mesh. Index buffers exist just for cameras with a nonzero count,
// the same condition under which PushMesh creates them. Resetting the struct afterwards clears the
// counts and names, so a repeated call doesn't delete buffer names that GL may have given out
// again.
int LuaReleaseMesh(lua_State* L)
{
    MeshInst* mesh = MeshWork::GetMesh(L, 1);
    if (!mesh) return 0;
    GlContext::DeleteBuffers(1, &mesh->positionBuffer);
    GlContext::DeleteBuffers(1, &mesh->attributeBuffer);
    for (int i = 0; i < MeshWork::kCameras; ++i) {
        if (mesh->indexCounts[i] != 0) GlContext::DeleteBuffers(1, &mesh->indexBuffers[i]);
    }
    *mesh = MeshInst{};
    return 0;
}

int CreateModule(lua_State* L)
{
    const char* path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : ".";
    // Lua's memory holds just a pointer; the MeshWork itself lives on the C++ heap until the __gc
    // handler deletes it.
    auto** slot = static_cast<MeshWork**>(lua_newuserdatauv(L, sizeof(MeshWork*), 0));
    *slot = new MeshWork(path);
    // True just the first time in a Lua state, so the handler is installed once. The metatable is
    // pushed either way, ready for lua_setmetatable.
    if (luaL_newmetatable(L, kModuleMeta)) {
        lua_pushcfunction(L, LuaDeleteMeshModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    // The newest module becomes the one the other functions use. The registry receives the bare
    // object pointer, which does not keep the user data alive, so the script must hold on to the
    // returned value or the module will be collected.
    LuaContext(L).SetRegistyUserData(kInstanceKey, *slot);
    return 1;
}

int LoadShadersFunction(lua_State* L)
{
    if (MeshWork* work = Instance(L)) work->LoadShaders(lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : ".");
    return 0;
}

int UpdateConfigFunction(lua_State* L)
{
    MeshWork* work = Instance(L);
    if (!work) return 0;
    work->UpdateConfig();
    LuaContext lua(L);
    work->UpdateMappedSide(lua);
    return 0;
}

int UpdateSampleFunction(lua_State* L)
{
    if (MeshWork* work = Instance(L)) work->UpdateSample();
    return 0;
}

// Lua truth applies: no argument, nil and false switch it off, while anything else, even the
// number 0, switches it on.
int EnableRedScaleFunction(lua_State* L)
{
    if (MeshWork* work = Instance(L)) work->EnableRedScale(lua_toboolean(L, 1));
    return 0;
}

int UpdateVideoParamFunction(lua_State* L)
{
    MeshWork* work = Instance(L);
    if (!work) return 0;
    const bool table = lua_istable(L, 1);
    // A missing field means the neutral 1, not the current value. Passing {Contrast = 1.2}
    // therefore also puts brightness and saturation back to 1, and a call without a table resets
    // the three of them.
    auto value = [&](const char* key) { return table ? float(FieldNumber(L, 1, key, 1.0)) : 1.0f; };
    work->UpdateVideoParam(value("Brightness"), value("Contrast"), value("Saturation"));
    return 0;
}

// Argument 1 must already be known to be a table. Missing numbers become 0 and are passed on like
// that; whether such values make a mesh is for the Build function to decide through its result.
BowlParams ReadBowl(lua_State* L)
{
    BowlParams p;
    p.groundLength = float(FieldNumber(L, 1, "GroundLength", 0));
    p.groundWidth = float(FieldNumber(L, 1, "GroundWidth", 0));
    p.blendAngle = float(FieldNumber(L, 1, "BlendAngle", 0));
    p.singleAngle = float(FieldNumber(L, 1, "SingleAngle", 0));
    p.frontAngle = float(FieldNumber(L, 1, "FrontAngle", 0));
    p.rearAngle = float(FieldNumber(L, 1, "RearAngle", 0));
    p.divideLevel = FieldInt(L, 1, "DivideLevel", 0);
    p.lengthSmooth = float(FieldNumber(L, 1, "LengthSmooth", 0));
    p.heightSmooth = float(FieldNumber(L, 1, "HeightSmooth", 0));
    // one key read both ways: a bool for the inner edge, an integer for
    // the fading ground rows
    p.borderBlur = FieldBoolean(L, 1, "BorderBlur");
    // Negative row counts are raised to 0, so -3 means no fading rows.
    p.borderBlurRows = std::max(0, FieldInt(L, 1, "BorderBlur", 0));
    p.outRangeTrans = FieldBoolean(L, 1, "OutRangeTrans");
    // The second table is optional; without it the offsets keep the defaults of BowlParams.
    if (lua_istable(L, 2)) {
        p.frontOffset = FieldInt(L, 2, "FrontOffset", 0);
        p.rearOffset = FieldInt(L, 2, "RearOffset", 0);
        p.sideOffset = FieldInt(L, 2, "SideOffset", 0);
    }
    return p;
}

// The generator's result: the mesh, or nothing when it refused.
int Generated(lua_State* L, bool built, const MeshBuild& build)
{
    if (!built) return 0;
    MeshWork::PushMesh(L, build);
    return 1;
}

int GenerateCircle(lua_State* L)
{
    // Checked first because ReadBowl indexes argument 1. Returning 0 gives the script nil instead
    // of an error.
    if (!Instance(L) || !lua_istable(L, 1)) return 0;
    MeshBuild build;
    const bool built = BuildCircle(ReadBowl(L), build);
    return Generated(L, built, build);
}

// Shares ReadBowl with the circle, then clears the offsets, the fading rows and the out-of-range
// option, so these have no effect on a rectangle even when the script sets them.
int GenerateRectangle(lua_State* L)
{
    if (!Instance(L) || !lua_istable(L, 1)) return 0;
    BowlParams p = ReadBowl(L);
    p.frontOffset = p.rearOffset = p.sideOffset = 0;
    p.borderBlurRows = 0;
    p.outRangeTrans = false;
    MeshBuild build;
    const bool built = BuildRectangle(p, build);
    return Generated(L, built, build);
}

// "CameraIndex" (1-based, default 1) as an id, -1 (logged) when it names no camera.
int CameraIndex(lua_State* L, const char* what)
{
    const double number = FieldNumber(L, 1, "CameraIndex", 1);
    const int camera = CameraArgument(number);
    if (camera < 0) std::printf("Mesh_Generate%s: CameraIndex %g names no camera, no mesh\n", what, number);
    return camera;
}

int GenerateSphere(lua_State* L)
{
    if (!Instance(L) || !lua_istable(L, 1)) return 0;
    SphereParams p;
    p.singleAngle = float(FieldNumber(L, 1, "SingleAngle", 0));
    p.divideLevel = FieldInt(L, 1, "DivideLevel", 0);
    p.radius = float(FieldNumber(L, 1, "Radius", 0));
    p.outRangeTrans = FieldBoolean(L, 1, "OutRangeTrans");
    p.camera = CameraIndex(L, "Sphere");
    // Stops before the build, so that -1 does not reach BuildSphere as a camera id.
    if (p.camera < 0) return 0;
    MeshBuild build;
    const bool built = BuildSphere(p, build);
    return Generated(L, built, build);
}

int GenerateDome(lua_State* L)
{
    if (!Instance(L) || !lua_istable(L, 1)) return 0;
    DomeParams p;
    p.xSplit = float(FieldNumber(L, 1, "XSplit", 0));
    p.ySplit = FieldInt(L, 1, "YSplit", 0);
    p.radius = float(FieldNumber(L, 1, "Radius", 0));
    p.borderBlur = FieldBoolean(L, 1, "BorderBlur");
    p.maxAngle = float(FieldNumber(L, 1, "MaxAngle", 0));
    p.camera = CameraIndex(L, "Dome");
    if (p.camera < 0) return 0;
    MeshBuild build;
    const bool built = BuildDome(p, build);
    return Generated(L, built, build);
}

int GeneratePlane(lua_State* L)
{
    if (!Instance(L) || !lua_istable(L, 1)) return 0;
    PlaneParams p;
    p.groundLength = float(FieldNumber(L, 1, "GroundLength", 0));
    p.groundWidth = float(FieldNumber(L, 1, "GroundWidth", 0));
    p.divideLevel = FieldInt(L, 1, "DivideLevel", 0);
    p.divideVertical = FieldInt(L, 1, "DivideVertical", 0);
    p.blankDistance = FieldInt(L, 1, "BlankDistance", 0);
    p.noFront = FieldBoolean(L, 1, "NoFront");
    p.noRear = FieldBoolean(L, 1, "NoRear");
    p.blendDist = FieldInt(L, 1, "BlendDist", 0);
    MeshBuild build;
    const bool built = BuildPlane(p, build);
    return Generated(L, built, build);
}

int RenderMeshFunction(lua_State* L)
{
    MeshWork* work = Instance(L);
    MeshInst* mesh = MeshWork::GetMesh(L, 1);
    Matrix4x4* a = MathWork::GetMatrix(L, 2);
    Matrix4x4* b = MathWork::GetMatrix(L, 3);
    // The product is taken in the order the script gives the matrices, and swapping them changes
    // the result. A missing module, mesh or matrix means nothing is drawn.
    if (work && mesh && a && b) work->RenderMesh(*mesh, *a * *b);
    return 0;
}

int RenderSideFunction(lua_State* L)
{
    MeshWork* work = Instance(L);
    const int camera = CameraArgument(lua_tonumber(L, 1));
    Matrix4x4* m = MathWork::GetMatrix(L, 2);
    if (!work || camera < 0 || !m) return 0;
    // Argument 3 asks for the mapped side picture. A camera that has none falls back to the flat
    // view, so the script need not know which cameras are mapped.
    if (lua_toboolean(L, 3) && work->HasMappedSide(camera)) {
        work->RenderMappedSide(camera, *m);
    } else {
        work->RenderSideView(camera, *m);
    }
    return 0;
}

// Arguments are the mesh, two matrices to multiply, the camera number, the side view's matrix and
// the blend factor, which is 0 when left out.
int RenderBlendSideFunction(lua_State* L)
{
    MeshWork* work = Instance(L);
    MeshInst* mesh = MeshWork::GetMesh(L, 1);
    Matrix4x4* a = MathWork::GetMatrix(L, 2);
    Matrix4x4* b = MathWork::GetMatrix(L, 3);
    const int camera = CameraArgument(lua_tonumber(L, 4));
    Matrix4x4* side = MathWork::GetMatrix(L, 5);
    if (work && mesh && a && b && camera >= 0 && side)
        work->RenderBlendSide(*mesh, *a * *b, camera, *side, static_cast<float>(lua_tonumber(L, 6)));
    return 0;
}

constexpr struct {
    const char* name;
    lua_CFunction function;
} kFunctions[] = {
    {"Mesh_CreateModule", CreateModule},
    {"Mesh_LoadShaders", LoadShadersFunction},
    {"Mesh_UpdateConfig", UpdateConfigFunction},
    {"Mesh_UpdateSample", UpdateSampleFunction},
    {"Mesh_EnableRedScale", EnableRedScaleFunction},
    {"Mesh_UpdateVideoParam", UpdateVideoParamFunction},
    {"Mesh_GenerateCircle", GenerateCircle},
    {"Mesh_GenerateRectangle", GenerateRectangle},
    {"Mesh_GenerateSphere", GenerateSphere},
    {"Mesh_GenerateDome", GenerateDome},
    {"Mesh_GeneratePlane", GeneratePlane},
    {"Mesh_RenderMesh", RenderMeshFunction},
    {"Mesh_RenderSide", RenderSideFunction},
    {"Mesh_RenderBlendSide", RenderBlendSideFunction},
};

}  // namespace

void MeshWork::RegisterToScript(LuaContext* context)
{
    for (const auto& f : kFunctions) context->RegisterFunction(f.name, f.function);
}

// Needs a current GL context, as the programs are built here. The luminances start at 0.5 because
// UseMain sends them to the shader, and a draw may come before other values are set.
MeshWork::MeshWork(const char* shaderPath)
{
    std::fill(std::begin(m_avgLum), std::end(m_avgLum), 0.5f);
    LoadShaders(shaderPath);
}

MeshWork::~MeshWork()
{
    GlContext::DeleteBuffers(1, &m_sidePositions);
    GlContext::DeleteBuffers(1, &m_sideIndices);
    GlContext::DeleteBuffers(4, m_sideAttributes);
    ReleaseShaders();
}

// Builds a program and looks up its uniforms once, so drawing needs no lookups by name. If the
// build fails, program stays 0 and the caller gets an otherwise default Program. On success the
// new program is left current.
MeshWork::Program MeshWork::BuildProgram(const char* const* vertex, const char* const* fragment)
{
    Program p;
    p.program = GlShaderProgram::GetInstance().CreateProgramByFile(vertex, fragment, kAttributes);
    if (!p.program) return p;
    // GL sets uniforms on the current program, so this must come before the Uniform calls below.
    GlContext::UseProgram(p.program);
    for (const char* sampler : {"texture0", "texture1", "texture2"}) {
        const GLint at = GlContext::GetUniformLocation(p.program, sampler);
        // Character 7 of the name is its digit, so "texture1" gives '1' - '0' = 1 and the sampler
        // reads texture unit 1. A sampler that the program doesn't use has location -1 and is
        // skipped.
        if (at >= 0) GlContext::Uniform1i(at, sampler[7] - '0');
    }
    p.mvp = GlContext::GetUniformLocation(p.program, "mvp_matrix");
    p.rgbBias = GlContext::GetUniformLocation(p.program, "rgb_bias");
    p.avgLum = GlContext::GetUniformLocation(p.program, "avg_lum");
    p.brightness = GlContext::GetUniformLocation(p.program, "brightness");
    p.contrast = GlContext::GetUniformLocation(p.program, "contrast");
    p.saturation = GlContext::GetUniformLocation(p.program, "saturation");
    p.redFac = GlContext::GetUniformLocation(p.program, "redFac");
    p.sideMatrix = GlContext::GetUniformLocation(p.program, "side_matrix");
    p.blendFactor = GlContext::GetUniformLocation(p.program, "blend_factor");
    // GL starts uniforms at 0, so the three picture factors are set to 1 here and have a neutral
    // value until UpdateVideoParam is called.
    for (GLint at : {p.brightness, p.contrast, p.saturation}) {
        if (at >= 0) GlContext::Uniform1f(at, 1.0f);
    }
    return p;
}

// Can be called again to switch shader folders; the old programs are released first. Newly built
// programs start with brightness, contrast and saturation at 1, so call UpdateVideoParam
// afterwards if other values are wanted.
void MeshWork::LoadShaders(const char* shaderPath)
{
    ReleaseShaders();
    m_shaderPath = shaderPath ? shaderPath : ".";
    GlShaderProgram& shaders = GlShaderProgram::GetInstance();
    // The shader path belongs to a singleton shared with other users, so it is put back at the
    // end. Keeping it as a std::string makes a copy that survives the SetShaderPath call in
    // between.
    const std::string previous = shaders.GetShaderPath();
    shaders.SetShaderPath(m_shaderPath.c_str());
    const char* header = VideoTextureManager::GetInstance()->GetFragmentHeader();
    const char* mainVertex[] = {"mvp.vert", "texcoord3d.vert", "main_pos_tex.vert", nullptr};
    const char* sideVertex[] = {"mvp.vert", "mvp_blend_side.vert", "main_pos_tex.vert", nullptr};
    const char* biasFragment[] = {header, "main_video_bias.frag", nullptr};
    const char* redFragment[] = {header, "main_video_red_scale.frag", nullptr};
    m_main = BuildProgram(mainVertex, biasFragment);
    m_blendSide = BuildProgram(sideVertex, biasFragment);
    m_redScale = BuildProgram(sideVertex, redFragment);
    shaders.SetShaderPath(previous.c_str());
}

// Serves both the destructor and a reload. Emptying each Program after deletion makes a repeated
// call harmless and leaves no stale uniform locations behind.
void MeshWork::ReleaseShaders()
{
    for (Program* p : {&m_main, &m_blendSide, &m_redScale}) {
        if (p->program) GlContext::DeleteProgram(p->program);
        *p = Program{};
    }
}

// Uniform values stay stored in a program, so they are sent here once and not at each draw. The
// red scale program is not among those updated. The last program touched stays current, which is
// why the draw methods select their own.
void MeshWork::UpdateVideoParam(float brightness, float contrast, float saturation)
{
    m_contrast = contrast;
    for (const Program* p : {&m_main, &m_blendSide}) {
        if (!p->program) continue;
        GlContext::UseProgram(p->program);
        if (p->brightness >= 0) GlContext::Uniform1f(p->brightness, brightness);
        if (p->contrast >= 0) GlContext::Uniform1f(p->contrast, contrast);
        if (p->saturation >= 0) GlContext::Uniform1f(p->saturation, saturation);
    }
}

// Callers treat false as nothing to draw and skip the camera. In a tiled picture the cameras share
// one texture and differ by their texture coordinates alone, so width and height serve just as
// outputs that TiledSize requires.
bool MeshWork::BindCamera(int camera)
{
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    // every camera of a tiled picture is in camera 0's texture
    float width, height;
    if (ConfigInstance::GetInstance()->TiledSize(width, height)) return video->BindCameraTexture(0);
    return video->BindCameraTexture(camera);
}

// Program p must already be current, and camera must be a valid index into the bias and luminance
// arrays.
void MeshWork::UseMain(const Program& p, int camera, bool withBias)
{
    if (p.rgbBias >= 0) {
        const float* bias = m_rgbBias[camera];
        if (withBias) GlContext::Uniform3f(p.rgbBias, bias[0], bias[1], bias[2]);
        else GlContext::Uniform3f(p.rgbBias, 0, 0, 0);
    }
    if (p.avgLum >= 0) GlContext::Uniform3f(p.avgLum, m_avgLum[camera], m_avgLum[camera], m_avgLum[camera]);
}

void MeshWork::RenderMesh(const MeshInst& mesh, const Matrix4x4& mvp)
{
    GlContext::Disable(GL_DEPTH_TEST);
    // Counts the cameras among the first four that have triangles. only ends as the last one
    // found, so it identifies the camera just when filled is 1.
    int filled = 0, only = -1;
    for (int i = 0; i < 4; ++i) {
        if (mesh.indexCounts[i] > 0) {
            ++filled;
            only = i;
        }
    }
    // Red scaling applies to a mesh that shows camera 2 alone: index counts {0, 0, 50, 0} give
    // filled 1 and only 2. With a second camera filled, the main program is used, whatever the
    // factor.
    const bool red = filled == 1 && only == 2 && m_redFactor > 0 && m_redScaleEnabled;
    const Program& p = red ? m_redScale : m_main;
    GlContext::UseProgram(p.program);
    if (p.mvp >= 0) GlContext::UniformMatrix4fv(p.mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh.positionBuffer);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh.attributeBuffer);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The attribute pointers have already recorded their buffers, so unbinding here does not
    // affect the draws below.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::Enable(GL_BLEND);
    // Colours blend as usual, but alpha is added up, so that translucent parts don't lower the
    // target's alpha. Drawing alpha 0.5 over 1 would give 0.75 with the colour factors; here it
    // gives 1.5, which a normalised target clamps to 1.
    GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    // The colour bias is applied just when the first four cameras are drawn together; a mesh with
    // fewer of them gets a zero bias.
    const bool allFour = filled == 4;
    for (int n = 0; n < kCameras; ++n) {
        // The first four passes follow kDrawOrder, so n = 1 draws camera 2; later cameras follow
        // in their own order.
        const int camera = n < 4 ? kDrawOrder[n] : n;
        if (mesh.indexCounts[camera] <= 0 || !BindCamera(camera)) continue;
        if (red) {
            if (p.redFac >= 0) GlContext::Uniform1f(p.redFac, m_redFactor);
        } else {
            UseMain(p, camera, allFour);
        }
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[camera]);
        GlContext::DrawElements(GL_TRIANGLE_STRIP, mesh.indexCounts[camera], GL_UNSIGNED_INT, nullptr);
    }
    // Depth testing ends up on and blending off whatever the state was before, so a caller that
    // needs something else must set it again.
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GlContext::Disable(GL_BLEND);
    GlContext::Enable(GL_DEPTH_TEST);
}

void MeshWork::RenderSideView(int camera, const Matrix4x4& mvp)
{
    static const GLfloat kPositions[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
    ConfigInstance* config = ConfigInstance::GetInstance();
    // Texture v runs downward here: the quad's bottom left corner gets (0, 1) and its top left (0,
    // 0), so the first row of the picture lands at the top. The third component is 1 at the four
    // corners.
    GLfloat tex[12] = {0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1};
    float width, height;
    if (config->TiledSize(width, height)) {
        // In a tiled picture the quad must show just this camera's tile, from t0 to t1. For a tile
        // covering x 0.5 to 1 and y 0 to 0.5, the bottom left corner gets (0.5, 0.5) and the top
        // right (1, 0).
        const Vector2f t0 = config->CameraPixelToTexcoord(Vector2f(0, 0), camera);
        const Vector2f t1 = config->CameraPixelToTexcoord(config->CameraCoordToCameraPixel(Vector2f(1, 1), camera), camera);
        const GLfloat tiled[12] = {t0.x, t1.y, 1, t1.x, t1.y, 1, t0.x, t0.y, 1, t1.x, t0.y, 1};
        std::copy(std::begin(tiled), std::end(tiled), tex);
    }
    if (!BindCamera(camera)) return;
    const bool red = camera == 2 && m_redFactor > 0 && m_redScaleEnabled;
    const Program& p = red ? m_redScale : m_main;
    GlContext::UseProgram(p.program);
    if (p.mvp >= 0) GlContext::UniformMatrix4fv(p.mvp, 1, GL_FALSE, mvp.GetData());
    if (red) {
        if (p.redFac >= 0) GlContext::Uniform1f(p.redFac, m_redFactor);
    } else {
        UseMain(p, camera, false);
    }
    // A mirrored matrix reverses the quad's winding, and with culling on the picture could
    // disappear.
    GlContext::Disable(GL_CULL_FACE);
    // With no buffer bound, GL takes the pointers below as addresses in client memory. With one
    // still bound they would be read as offsets into it. The arrays are read during DrawArrays,
    // while tex is still in scope.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, kPositions);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, tex);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Draws one camera's part of the mesh while its texture coordinates can follow the flat side view.
// For that the shader gets a matrix that leads from the side view's screen position back to the
// camera picture, along with a blend factor.
void MeshWork::RenderBlendSide(const MeshInst& mesh, const Matrix4x4& mvp, int camera, const Matrix4x4& side,
                               float blend)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    GlContext::Disable(GL_DEPTH_TEST);
    const Program& p = m_blendSide;
    GlContext::UseProgram(p.program);
    const Vector2f t0 = config->CameraPixelToTexcoord(config->CameraCoordToCameraPixel(Vector2f(0, 0), camera), camera);
    const Vector2f t1 = config->CameraPixelToTexcoord(config->CameraCoordToCameraPixel(Vector2f(1, 1), camera), camera);
    // The steps apply to a point from the last to the first. The inverse of side takes it back to
    // the quad that RenderSideView draws, from -1 to 1; halving and shifting give 0 to 1 with y
    // turned over; the rest fits that into the camera's tile. For a tile from x 0.5 to 1, x = -1
    // becomes 0, then 0.5, and x = 1 becomes 1, then 1.
    Matrix4x4 texture;
    texture.Translate(t0.x, t0.y, 0);
    texture.Scale(t1.x - t0.x, t1.y - t0.y, 1);
    texture.Translate(0.5f, 0.5f, 0);
    texture.Scale(0.5f, -0.5f, 1);
    texture *= side.GetInvert();
    if (p.sideMatrix >= 0) GlContext::UniformMatrix4fv(p.sideMatrix, 1, GL_FALSE, texture.GetData());
    if (p.mvp >= 0) GlContext::UniformMatrix4fv(p.mvp, 1, GL_FALSE, mvp.GetData());
    if (p.blendFactor >= 0) GlContext::Uniform1f(p.blendFactor, blend);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh.positionBuffer);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh.attributeBuffer);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // A camera without triangles in this mesh, or without a texture to bind, draws nothing, but
    // the state below is still restored.
    if (mesh.indexCounts[camera] > 0 && BindCamera(camera)) {
        UseMain(p, camera, false);
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[camera]);
        GlContext::DrawElements(GL_TRIANGLE_STRIP, mesh.indexCounts[camera], GL_UNSIGNED_INT, nullptr);
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
    GlContext::Disable(GL_BLEND);
    GlContext::Enable(GL_DEPTH_TEST);
}

// Null for anything without the mesh metatable. Lua owns the struct, so the pointer is good while
// the script's value is reachable. A mesh already released still passes this test, but its zero
// counts make the draw methods skip it.
MeshInst* MeshWork::GetMesh(lua_State* L, int position)
{
    return static_cast<MeshInst*>(luaL_testudata(L, position, kMeshMeta));
}

// Uploads a finished build and leaves its handle on the stack. GL copies the data during
// BufferData, so build may be destroyed right after. A GL context must be current.
MeshInst* MeshWork::PushMesh(lua_State* L, const MeshBuild& build)
{
    // Initialised before the metatable with its __gc is attached, so the handler can't meet raw
    // memory. The handler resets the struct but runs no destructor, so MeshInst should hold plain
    // values.
    auto* mesh = new (lua_newuserdatauv(L, sizeof(MeshInst), 0)) MeshInst{};
    if (luaL_newmetatable(L, kMeshMeta)) {
        lua_pushcfunction(L, LuaReleaseMesh);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    GlContext::GenBuffers(1, &mesh->positionBuffer);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh->positionBuffer);
    GlContext::BufferData(GL_ARRAY_BUFFER, GLsizeiptr(build.positions.size() * sizeof(float)), build.positions.data(),
                          GL_STATIC_DRAW);
    GlContext::GenBuffers(1, &mesh->attributeBuffer);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh->attributeBuffer);
    GlContext::BufferData(GL_ARRAY_BUFFER, GLsizeiptr(build.attributes.size() * sizeof(float)),
                          build.attributes.data(), GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    for (int i = 0; i < kCameras; ++i) {
        // A camera without indices gets no buffer and keeps count 0, the mark that drawing and
        // release go by.
        if (build.indices[i].empty()) continue;
        GlContext::GenBuffers(1, &mesh->indexBuffers[i]);
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh->indexBuffers[i]);
        GlContext::BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(build.indices[i].size() * sizeof(uint32_t)),
                              build.indices[i].data(), GL_STATIC_DRAW);
        // Counts indices, not bytes, as DrawElements expects: 6 indices upload 24 bytes and store
        // 6.
        mesh->indexCounts[i] = GLsizei(build.indices[i].size());
    }
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    return mesh;
}
