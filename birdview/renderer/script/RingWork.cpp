/*
 * Builds a top-down picture of the ground around and under the car from pictures captured as it
 * moves. UpdateSample adds up the motion and, once a car corner has moved by the threshold, lets
 * the script draw into the next ring texture, then redraws one of two square textures from the
 * other one and the ring. UpdateBlend writes a faded copy instead, and RenderSquare draws the
 * current square into the caller's framebuffer. UpdateConfig has to run before the first capture,
 * as it sets the geometry, view and projection.
 */
#include "RingWork.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "GLUtil.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptArgs.h"

int RingWork::m_moduleIndex = RenderFrame::RegistModule(RingWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "RingWorkInst";
const char kModuleMeta[] = "RingWork.Module";
const char* const kAttributes[] = {"a_position", "a_texcoord", nullptr};

// Vertices are numbered along the rows of UpdateConfig: 0-3, 4-7, 8-13, 14-19, 20-23 and 24-27. No
// triangle covers the quad 10, 11, 16, 17, the car's rectangle, so earlier pictures stay visible
// there. Other rows would need new indices here and new corner numbers in UpdateConfig.
constexpr GLushort kRingTriangles[RingWork::kRingIndices] = {
    0,  4,  1,  1,  4,  5,  1,  5,  2,  2,  5,  6,  2,  6,  3,  3,  6,  7,  4,  8,  5,  5,  8,  9,  5,  9,  10, 5,  10, 6,
    6,  10, 11, 6,  11, 12, 6,  12, 7,  7,  12, 13, 8,  14, 9,  9,  14, 15, 9,  15, 10, 10, 15, 16, 11, 17, 12, 12, 17, 18,
    12, 18, 13, 13, 18, 19, 14, 20, 15, 15, 20, 21, 15, 21, 16, 16, 21, 17, 17, 21, 22, 17, 22, 18, 18, 22, 23, 18, 23, 19,
    20, 24, 21, 21, 24, 25, 21, 25, 22, 22, 25, 26, 22, 26, 23, 23, 26, 27};
// Two texture coordinates and a weight for each corner, in the order of the positions UpdateConfig
// writes; the front edge has the second coordinate 1.
constexpr GLfloat kSquareAttributes[] = {0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1};

RingWork* Instance(lua_State* L) { return static_cast<RingWork*>(LuaContext(L).GetRegistryUserData(kInstanceKey)); }

int CreateModule(lua_State* L)
{
    const double count = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) : 0;
    // The negated test also refuses NaN, and a count of another type has become 0 above. A
    // fraction is cut below, so 2.7 makes a ring of 2. After a refusal an earlier module stays in
    // place.
    if (!(count >= 1 && count <= RingWork::kMaxRing)) {
        // a ring of none would be indexed modulo zero
        std::printf("Ring_CreateModule: a ring of %g refused\n", count);
        std::fflush(stdout);
        return 0;
    }
    const char* path = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : ".";
    const float margin = float(lua_tonumber(L, 3)), threshold = float(lua_tonumber(L, 4));
    auto** slot = static_cast<RingWork**>(lua_newuserdatauv(L, sizeof(RingWork*), 0));
    *slot = new RingWork(int(count), path, margin, threshold);
    if (luaL_newmetatable(L, kModuleMeta)) {
        lua_pushcfunction(L, RingWork::LuaDeleteStreamModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    // Stores the bare pointer, which does not keep the userdata alive: the script has to hold the
    // returned value as long as it wants the module.
    LuaContext(L).SetRegistyUserData(kInstanceKey, *slot);
    return 1;
}

int UpdateConfigFunction(lua_State* L)
{
    RingWork* work = Instance(L);
    if (!work) return 0;
    float squareWidth = 0, squareHeight = 0;
    if (lua_istable(L, 1)) {
        squareWidth = float(ScriptArgs::FieldNumber(L, 1, "SquareWidth", 0));
        squareHeight = float(ScriptArgs::FieldNumber(L, 1, "SquareHeight", 0));
    }
    float rectWidth = 0, rectLength = 0;
    if (lua_getglobal(L, "CalibInfo") == LUA_TTABLE) {
        const int info = lua_gettop(L);
        rectWidth = float(ScriptArgs::FieldInt(L, info, "CalibRectWidth", 0));
        rectLength = float(ScriptArgs::FieldInt(L, info, "CalibRectLength", 0));
    }
    lua_pop(L, 1);
    work->UpdateConfig(squareWidth, squareHeight, rectWidth, rectLength);
    return 0;
}

int UpdateSampleFunction(lua_State* L)
{
    RingWork* work = Instance(L);
    Matrix4x4* motion = MathWork::GetMatrix(L, 1);
    if (!work || !motion) return 0;
    const Matrix4x4 m = *motion;  // the script may let its matrix go during the capture
    const double alpha = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0;
    // A fade of 0.01 or more replaces the capture in this call; a smaller or missing one goes on
    // to UpdateSample.
    if (alpha >= 0.01) {
        work->UpdateBlend(m, float(alpha));
        return 0;
    }
    // The capture runs script code, during which the collector may finalise the module's userdata.
    // While the count is above zero LuaDeleteStreamModule only marks the module, and the outermost
    // call deletes it after its last use. A count, unlike a flag, also covers a script that calls
    // Ring_UpdateSample inside the capture.
    ++work->m_inCapture;
    work->UpdateSample(L, m);
    if (--work->m_inCapture == 0 && work->m_collected) delete work;
    return 0;
}

int RenderSquareFunction(lua_State* L)
{
    RingWork* work = Instance(L);
    Matrix4x4* a = MathWork::GetMatrix(L, 1);
    Matrix4x4* b = MathWork::GetMatrix(L, 2);
    if (work && a && b) work->RenderSquare(*a * *b);
    return 0;
}

int ClearTextureFunction(lua_State* L)
{
    if (RingWork* work = Instance(L)) work->ClearAllTextures();
    return 0;
}

}  // namespace

int RingWork::LuaDeleteStreamModule(lua_State* L)
{
    auto** slot = static_cast<RingWork**>(luaL_testudata(L, 1, kModuleMeta));
    if (!slot || !*slot) return 0;
    RingWork* work = *slot;
    *slot = nullptr;
    LuaContext lua(L);
    // A newer module may hold the registry entry by now, and the scripts would lose it if the
    // entry were cleared unconditionally.
    if (lua.GetRegistryUserData(kInstanceKey) == work) lua.SetRegistyUserData(kInstanceKey, nullptr);
    if (work->m_inCapture > 0) work->m_collected = true;
    else delete work;
    return 0;
}

void RingWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Ring_CreateModule", CreateModule);
    context->RegisterFunction("Ring_UpdateConfig", UpdateConfigFunction);
    context->RegisterFunction("Ring_UpdateSample", UpdateSampleFunction);
    context->RegisterFunction("Ring_RenderSquare", RenderSquareFunction);
    context->RegisterFunction("Ring_ClearTexture", ClearTextureFunction);
}

RingWork::RingWork(int count, const char* shaderPath, float margin, float threshold)
    : m_count(count), m_ringMatrices(size_t(count)), m_cumulative(size_t(count)), m_ringTextures(size_t(count)),
      m_margin(margin), m_threshold(threshold)
{
    GlShaderProgram& shaders = GlShaderProgram::GetInstance();
    // The shader path belongs to the shared GlShaderProgram, so it is put back after the build.
    const std::string previous = shaders.GetShaderPath();
    shaders.SetShaderPath(shaderPath ? shaderPath : ".");
    const char* vertex[] = {"mvp.vert", "texcoord3d.vert", "main_pos_tex.vert", nullptr};
    const char* fragment[] = {"texture_rgba.frag", "main_texrgb_valpha.frag", nullptr};
    m_program = shaders.CreateProgramByFile(vertex, fragment, kAttributes);
    shaders.SetShaderPath(previous.c_str());
    if (m_program) {
        GlContext::UseProgram(m_program);
        const GLint sampler = GlContext::GetUniformLocation(m_program, "texture0");
        if (sampler >= 0) GlContext::Uniform1i(sampler, 0);
        m_mvp = GlContext::GetUniformLocation(m_program, "mvp_matrix");
    }
    GLuint buffers[5] = {};
    GlContext::GenBuffers(5, buffers);
    m_ringPositions = buffers[0];
    m_ringAttributes = buffers[1];
    m_ringIndexBuffer = buffers[2];
    m_squarePositions = buffers[3];
    m_squareAttributes = buffers[4];
    // Allocates the storage that UpdateConfig fills with BufferSubData, which cannot enlarge a
    // buffer. Until then the vertices coincide and the triangles cover nothing.
    const GLfloat zeros[kRingVertices * 3] = {};
    for (GLuint b : {m_ringPositions, m_ringAttributes}) {
        GlContext::BindBuffer(GL_ARRAY_BUFFER, b);
        GlContext::BufferData(GL_ARRAY_BUFFER, sizeof zeros, zeros, GL_STATIC_DRAW);
    }
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squarePositions);
    GlContext::BufferData(GL_ARRAY_BUFFER, 4 * 3 * sizeof(GLfloat), zeros, GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squareAttributes);
    GlContext::BufferData(GL_ARRAY_BUFFER, sizeof kSquareAttributes, kSquareAttributes, GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_ringIndexBuffer);
    GlContext::BufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kRingTriangles, kRingTriangles, GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GlContext::GenFramebuffers(1, &m_framebuffer);
    // The squares need an alpha channel, as RenderSquare blends with it; the ring pictures are
    // stored without one.
    GLUtil::GenerateTextures(m_ringTextures.data(), count, GL_RGB, kTextureWidth, kTextureHeight, false);
    GLUtil::GenerateTextures(m_squareTextures.data(), 2, GL_RGBA, kTextureWidth, kTextureHeight, false);
}

RingWork::~RingWork()
{
    if (m_program) GlContext::DeleteProgram(m_program);
    const GLuint buffers[5] = {m_ringPositions, m_ringAttributes, m_ringIndexBuffer, m_squarePositions,
                               m_squareAttributes};
    GlContext::DeleteBuffers(5, buffers);
    GlContext::DeleteFramebuffers(1, &m_framebuffer);
    GlContext::DeleteTextures(GLsizei(m_ringTextures.size()), m_ringTextures.data());
    GlContext::DeleteTextures(2, m_squareTextures.data());
}

// Lays the ring out around the origin, x along the car and z across it: the car's rectangle, a
// band as wide as the margin around it, and the rest out to the square's edge.
void RingWork::UpdateConfig(float squareWidth, float squareHeight, float rectWidth, float rectLength)
{
    m_squareWidth = squareWidth;
    m_squareHeight = squareHeight;
    const float sw = squareWidth / 2, sh = squareHeight / 2, l = rectLength / 2, w = rectWidth / 2, t = m_margin;
    struct Row {
        float x;
        int count;  // 4: square edges and car sides; 6: with the margin band's sides too
    } const rows[] = {{sh, 4}, {l + t, 4}, {l, 6}, {-l, 6}, {-l - t, 4}, {-sh, 4}};
    GLfloat positions[kRingVertices * 3], attributes[kRingVertices * 3];
    int n = 0;
    for (const Row& row : rows) {
        const float four[] = {-sw, -w, w, sw};
        const float six[] = {-sw, -w - t, -w, w, w + t, sw};
        for (int k = 0; k < row.count; ++k) {
            const float z = row.count == 4 ? four[k] : six[k];
            positions[3 * n] = row.x;
            positions[3 * n + 1] = 0;
            positions[3 * n + 2] = z;
            // With a square width of 4000, z = -1000 gives (-1000 + 2000) / 4000 = 0.25. A size of
            // 0 gives 0 instead of a division by zero.
            attributes[3 * n] = squareWidth != 0 ? (z + sw) / squareWidth : 0;
            attributes[3 * n + 1] = squareHeight != 0 ? (row.x + sh) / squareHeight : 0;
            // the car rectangle's corners: the band fades to nothing at the car
            attributes[3 * n + 2] = (n == 10 || n == 11 || n == 16 || n == 17) ? 0.0f : 1.0f;
            ++n;
        }
    }
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_ringPositions);
    GlContext::BufferSubData(GL_ARRAY_BUFFER, 0, sizeof positions, positions);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_ringAttributes);
    GlContext::BufferSubData(GL_ARRAY_BUFFER, 0, sizeof attributes, attributes);
    const GLfloat square[] = {sh, 0, -sw, -sh, 0, -sw, sh, 0, sw, -sh, 0, sw};
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squarePositions);
    GlContext::BufferSubData(GL_ARRAY_BUFFER, 0, sizeof square, square);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    m_corners = {Vector3f(l, 0, -w), Vector3f(l, 0, w), Vector3f(-l, 0, -w), Vector3f(-l, 0, w)};
    m_view = Matrix4x4();
    // The eye looks straight down from 1500, so the ground lies midway in the depth range 1000 to
    // 2000 set below.
    m_view.LookAt(Vector3f(0, 1500, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0));
    // forward (+X) at the top of the pictures, where the meshes' texture
    // coordinates expect it; the other way round every pasted square came
    // out mirrored against the captures pasted with it
    m_projection = Matrix4x4();
    m_projection.Ortho(-sw, sw, -sh, sh, 1000, 2000);
    ClearAllTextures();
}

// Viewport and scissor go with the target: an enabled scissor test with the caller's box would
// also limit ClearAttached.
void RingWork::Attach(GLuint texture)
{
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    GlContext::Viewport(0, 0, kTextureWidth, kTextureHeight);
    GlContext::Scissor(0, 0, kTextureWidth, kTextureHeight);
}

// Viewport and scissor stay at the texture's size, so a caller that draws next has to set its own.
void RingWork::Detach(GLint caller)
{
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, GLuint(caller));
    GlContext::Disable(GL_BLEND);
}

void RingWork::ClearAttached()
{
    GlContext::ClearColor(0, 0, 0, 0);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
}

void RingWork::DrawSquareMesh(GLuint texture, const Matrix4x4& mvp)
{
    if (!m_program) return;
    GlContext::UseProgram(m_program);
    if (m_mvp >= 0) GlContext::UniformMatrix4fv(m_mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squareAttributes);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squarePositions);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void RingWork::DrawRingMesh(GLuint texture, const Matrix4x4& mvp)
{
    if (!m_program) return;
    GlContext::UseProgram(m_program);
    if (m_mvp >= 0) GlContext::UniformMatrix4fv(m_mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_ringAttributes);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_ringPositions);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_ringIndexBuffer);
    GlContext::DrawElements(GL_TRIANGLES, kRingIndices, GL_UNSIGNED_SHORT, nullptr);
    // With this buffer left bound, a later DrawElements would take its index pointer for an offset
    // into it.
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void RingWork::UpdateSample(lua_State* L, const Matrix4x4& motion)
{
    m_accumulated = m_accumulated * motion;
    bool moved = false;
    for (const Vector3f& c : m_corners) {
        // Measuring at the corners makes turning on the spot count too. With a threshold of 100,
        // straight steps of 40 capture on the third call, at 120; a threshold of 0 captures on
        // every call.
        if ((m_accumulated.TransformPoint(c) - c).Length() >= m_threshold) moved = true;
    }
    if (!moved) {
        m_squareMatrices[size_t(m_current)] = motion * m_squareMatrices[size_t(m_current)];
        return;
    }
    const Matrix4x4 previous = m_accumulated;
    m_accumulated.LoadIdentity();
    int o = m_current;
    // At the start of a round the finished square becomes the base and the other one is drawn.
    // Later captures redraw that same square from the same base, so a ring of 3 changes its base
    // every third capture. After a blend the squares are already swapped, and a second swap would
    // make the faded copy the base.
    if (m_ringIndex == 0 && !m_blended) m_current = 1 - m_current;
    else o = 1 - m_current;

    GLint caller = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &caller);
    Attach(m_ringTextures[size_t(m_ringIndex)]);
    GlContext::FrontFace(GL_CCW);
    // The script may leave other GL state behind, so target, depth test and blending are set again
    // after it.
    MathWork::CallWithMatrices(L, "RingModule", "RenderToRing", {&m_projection, &m_view});

    GlContext::Disable(GL_DEPTH_TEST);
    Attach(m_squareTextures[size_t(m_current)]);
    ClearAttached();
    m_ringMatrices[size_t(m_ringIndex)].LoadIdentity();
    // The motion since the last capture belongs to the picture before this one; the new picture
    // starts at identity.
    if (m_ringIndex > 0) m_ringMatrices[size_t(m_ringIndex - 1)] = previous;
    Matrix4x4 running;
    // Goes from the newest picture to the oldest, so that each product carries its picture to the
    // present place. At index 2, entry 2 is the identity, entry 1 is matrix 1 and entry 0 is
    // matrix 1 * matrix 0. The last product also places the base square.
    for (int k = m_ringIndex; k >= 0; --k) {
        running = running * m_ringMatrices[size_t(k)];
        m_cumulative[size_t(k)] = running;
    }
    const Matrix4x4 pv = m_projection * m_view;
    GlContext::Disable(GL_BLEND);
    // The base is copied without blending. It is never the attached texture, since reading the
    // texture being drawn to is undefined in GL.
    DrawSquareMesh(m_squareTextures[size_t(o)], pv * (running * m_squareMatrices[size_t(o)]));
    GlContext::Enable(GL_BLEND);
    // Colour is mixed by the source alpha, while alpha adds up and stops at 1: 0.5 over 0.8 leaves
    // 1. The loop draws the oldest picture first, so newer ones lie on top.
    GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    for (int i = 0; i <= m_ringIndex; ++i) DrawRingMesh(m_ringTextures[size_t(i)], pv * m_cumulative[size_t(i)]);
    m_blended = false;
    m_ringIndex = (m_ringIndex + 1) % m_count;
    m_squareMatrices[size_t(m_current)].LoadIdentity();
    Detach(caller);
}

// Consecutive calls fade the same untouched source, so alpha is the total fade and not a step:
// 0.25 and then 0.5 leave half the strength, not 0.375. The first call swaps the squares and
// restarts the ring, whose pictures are already in the source.
void RingWork::UpdateBlend(const Matrix4x4& motion, float alpha)
{
    int o = m_current;
    if (m_blended) {
        o = 1 - m_current;
    } else {
        m_current = 1 - m_current;
        m_ringIndex = 0;
    }
    GLint caller = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &caller);
    GlContext::Disable(GL_DEPTH_TEST);
    Attach(m_squareTextures[size_t(m_current)]);
    ClearAttached();
    m_accumulated = m_accumulated * motion;
    m_squareMatrices[size_t(o)] = m_squareMatrices[size_t(o)] * motion;
    GlContext::BlendColor(0, 0, 0, alpha);
    GlContext::Enable(GL_BLEND);
    // The target has just been cleared to 0, so colour and alpha both end as the source times 1 -
    // alpha; an alpha of 0.25 keeps 0.75.
    GlContext::BlendFuncSeparate(GL_ONE_MINUS_CONSTANT_ALPHA, GL_ZERO, GL_ONE_MINUS_CONSTANT_ALPHA, GL_CONSTANT_ALPHA);
    DrawSquareMesh(m_squareTextures[size_t(o)], m_projection * m_view * m_squareMatrices[size_t(o)]);
    m_squareMatrices[size_t(m_current)].LoadIdentity();
    Detach(caller);
    m_blended = true;
}

void RingWork::RenderSquare(const Matrix4x4& mvp)
{
    GlContext::Disable(GL_DEPTH_TEST);
    GlContext::Enable(GL_BLEND);
    // The source colour counts in full, as UpdateBlend has scaled it together with its alpha;
    // another factor here would darken a faded square twice.
    GlContext::BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    DrawSquareMesh(m_squareTextures[size_t(m_current)], mvp * m_squareMatrices[size_t(m_current)]);
    GlContext::Disable(GL_BLEND);
}

void RingWork::ClearAllTextures()
{
    GLint caller = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &caller);
    for (GLuint texture : m_squareTextures) {
        Attach(texture);
        ClearAttached();
    }
    for (GLuint texture : m_ringTextures) {
        Attach(texture);
        ClearAttached();
    }
    // Empty pictures have no motion to catch up with, and the next capture starts again at ring
    // texture 0.
    for (Matrix4x4& m : m_squareMatrices) m.LoadIdentity();
    for (Matrix4x4& m : m_ringMatrices) m.LoadIdentity();
    m_ringIndex = 0;
    Detach(caller);
}
