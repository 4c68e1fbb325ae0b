/*
 * Keeps a picture of the ground the car has driven over and draws it as a square around the car.
 * The script creates the module, configures it and then sends it motions; the configuration must
 * come before the first sample, since the position buffers start without data. Motions add up
 * until the car has moved far enough; then the script is called back to draw a stripe, and the
 * square is rebuilt from an older square plus the stripes since. The two squares swap roles, one
 * the base and the other the result on show. A fade redraws the result from the unfaded base
 * instead.
 */
#include "StreamWork.h"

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

int StreamWork::m_moduleIndex = RenderFrame::RegistModule(StreamWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "StreamWorkInst";
const char kModuleMeta[] = "StreamWork.Module";
const char* const kAttributes[] = {"a_position", "a_texcoord", nullptr};

constexpr GLfloat kSquareTexcoords[] = {0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1};
constexpr int kStripVertices = 6;

StreamWork* Instance(lua_State* L)
{
    return static_cast<StreamWork*>(LuaContext(L).GetRegistryUserData(kInstanceKey));
}

int LuaDeleteModule(lua_State* L)
{
    auto** slot = static_cast<StreamWork**>(luaL_testudata(L, 1, kModuleMeta));
    if (!slot || !*slot) return 0;
    StreamWork* work = *slot;
    *slot = nullptr;
    LuaContext lua(L);
    // The registry may already name a newer module, which must stay current.
    if (lua.GetRegistryUserData(kInstanceKey) == work) lua.SetRegistyUserData(kInstanceKey, nullptr);
    // Inside a capture UpdateSample is still running on this object, so only a mark is left and
    // UpdateSampleFunction deletes it afterwards.
    if (work->m_inCapture > 0) work->m_collected = true;
    else delete work;
    return 0;
}

int CreateModule(lua_State* L)
{
    const double count = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) : 0;
    // Written as a negation so that NaN is refused too; a fraction within the range is cut, 2.7
    // giving 2.
    if (!(count >= 1 && count <= StreamWork::kMaxStripes)) {
        // no stripes would be indexed modulo zero
        std::printf("Stream_CreateModule: %g stripes refused\n", count);
        std::fflush(stdout);
        return 0;
    }
    const char* path = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : ".";
    const float fade = float(lua_tonumber(L, 3)), take = float(lua_tonumber(L, 4));
    auto** slot = static_cast<StreamWork**>(lua_newuserdatauv(L, sizeof(StreamWork*), 0));
    *slot = new StreamWork(int(count), path, fade, take);
    // The metatable needs __gc before lua_setmetatable, because Lua marks an object for finalising
    // only if the field exists at that moment.
    if (luaL_newmetatable(L, kModuleMeta)) {
        lua_pushcfunction(L, LuaDeleteModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    LuaContext(L).SetRegistyUserData(kInstanceKey, *slot);
    return 1;
}

int UpdateConfigFunction(lua_State* L)
{
    StreamWork* work = Instance(L);
    if (!work) return 0;
    StreamConfig c = work->GetConfig();
    if (lua_istable(L, 1)) {
        // A table replaces the whole configuration: a field it leaves out becomes 0 rather than
        // keeping its earlier value. Without a table the present configuration is uploaded again.
        c = StreamConfig{};
        c.squareWidth = float(ScriptArgs::FieldNumber(L, 1, "SquareWidth", 0));
        c.squareHeight = float(ScriptArgs::FieldNumber(L, 1, "SquareHeight", 0));
        c.stripeWidth = float(ScriptArgs::FieldNumber(L, 1, "StripeWidth", 0));
        c.stripeHeight = float(ScriptArgs::FieldNumber(L, 1, "StripeHeight", 0));
        c.stripeCenter = float(ScriptArgs::FieldNumber(L, 1, "StripeCenter", 0));
    }
    work->UpdateConfig(c);
    return 0;
}

int UpdateSampleFunction(lua_State* L)
{
    StreamWork* work = Instance(L);
    Matrix4x4* motion = MathWork::GetMatrix(L, 1);
    if (!work || !motion) return 0;
    const Matrix4x4 m = *motion;  // the script may let its matrix go during the capture
    const double direction = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0;
    const double fade = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : 0;
    // From 0.01 up the picture only fades and no stripe is captured; below that, a missing fade
    // included, it is a normal sample.
    if (fade >= 0.01) {
        work->UpdateBlend(m, float(fade));
        return 0;
    }
    ++work->m_inCapture;
    work->UpdateSample(L, m, direction > -2147483648.0 && direction < 2147483648.0 ? int(direction) : 0);
    // The count covers captures nested through the script, so only the outermost one deletes a
    // module collected meanwhile.
    if (--work->m_inCapture == 0 && work->m_collected) delete work;
    return 0;
}

int RenderSquareFunction(lua_State* L)
{
    StreamWork* work = Instance(L);
    Matrix4x4* p = MathWork::GetMatrix(L, 1);
    Matrix4x4* q = MathWork::GetMatrix(L, 2);
    if (work && p && q) work->RenderSquare(*p * *q);
    return 0;
}

int ClearTextureFunction(lua_State* L)
{
    if (StreamWork* work = Instance(L)) work->ClearAllTextures();
    return 0;
}

}  // namespace

void StreamWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Stream_CreateModule", CreateModule);
    context->RegisterFunction("Stream_UpdateConfig", UpdateConfigFunction);
    context->RegisterFunction("Stream_UpdateSample", UpdateSampleFunction);
    context->RegisterFunction("Stream_RenderSquare", RenderSquareFunction);
    context->RegisterFunction("Stream_ClearTexture", ClearTextureFunction);
}

StreamWork::StreamWork(int count, const char* shaderPath, float fadePosition, float takeDistance)
    : m_count(count), m_stripeMotions(size_t(count)), m_stripeTransforms(size_t(count)),
      m_stripePictures(size_t(count)), m_stripeDirections(size_t(count)), m_fadePosition(fadePosition),
      m_takeDistance(takeDistance)
{
    GlShaderProgram& shaders = GlShaderProgram::GetInstance();
    const std::string previous = shaders.GetShaderPath();
    // The shader program object is shared, so its search path is copied first and put back once
    // this program is made.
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
    GlContext::GenFramebuffers(1, &m_framebuffer);
    GLUtil::GenerateTextures(m_squarePictures.data(), 2, GL_RGBA, kSquareSize, kSquareSize, false);
    GLUtil::GenerateTextures(m_stripePictures.data(), count, GL_RGB, kStripeWidth, kStripeHeight, false);

    const float f = fadePosition;
    // Two strips of six vertices. The third component rises from 0 at the edge nearest the car to
    // 1 at row f in the first strip, and to 1 at the middle row in the second;
    // RenderStripeTextures picks between them.
    const GLfloat stripeTexcoords[] = {0, 0, 0, 1, 0, 0, 0, f, 1, 1, f, 1, 0, 1, 1, 1, 1, 1,
                                       0, 0, 0, 1, 0, 0, 0, 0.5f, 1, 1, 0.5f, 1, 0, 1, 1, 1, 1, 1};
    GLuint buffers[4] = {};
    GlContext::GenBuffers(4, buffers);
    m_stripePositions = buffers[0];
    m_stripeTexcoords = buffers[1];
    m_squarePositions = buffers[2];
    m_squareTexcoords = buffers[3];
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_stripeTexcoords);
    GlContext::BufferData(GL_ARRAY_BUFFER, sizeof stripeTexcoords, stripeTexcoords, GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squareTexcoords);
    GlContext::BufferData(GL_ARRAY_BUFFER, sizeof kSquareTexcoords, kSquareTexcoords, GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squarePositions);
    GlContext::BufferData(GL_ARRAY_BUFFER, 48, nullptr, GL_DYNAMIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_stripePositions);
    GlContext::BufferData(GL_ARRAY_BUFFER, 144, nullptr, GL_DYNAMIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
}

// Can run from Lua's collector, so the GL context must be current whenever a module may be
// collected.
StreamWork::~StreamWork()
{
    if (m_program) GlContext::DeleteProgram(m_program);
    const GLuint buffers[4] = {m_stripePositions, m_stripeTexcoords, m_squarePositions, m_squareTexcoords};
    GlContext::DeleteBuffers(4, buffers);
    GlContext::DeleteFramebuffers(1, &m_framebuffer);
    GlContext::DeleteTextures(2, m_squarePictures.data());
    GlContext::DeleteTextures(GLsizei(m_stripePictures.size()), m_stripePictures.data());
}

void StreamWork::UpdateConfig(const StreamConfig& config)
{
    m_config = config;
    const float W = config.squareWidth / 2, H = config.squareHeight / 2;
    const float w = config.stripeWidth / 2, h = config.stripeHeight / 2, c = config.stripeCenter;
    // Puts the fade row where its texture coordinate is: a fade position of 0.25 and a height of
    // 400 give -100, a quarter of the way from -200 to 200.
    const float fadeRow = (m_fadePosition - 0.5f) * config.stripeHeight;
    const GLfloat square[] = {H, 0, -W, -H, 0, -W, H, 0, W, -H, 0, W};
    const GLfloat stripe[] = {-h, 0, -w, -h, 0, w, fadeRow, 0, -w, fadeRow, 0, w, h, 0, -w, h, 0, w,
                              -h, 0, -w, -h, 0, w, 0,       0, -w, 0,       0, w, h, 0, -w, h, 0, w};
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squarePositions);
    GlContext::BufferSubData(GL_ARRAY_BUFFER, 0, sizeof square, square);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_stripePositions);
    GlContext::BufferSubData(GL_ARRAY_BUFFER, 0, sizeof stripe, stripe);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    // The near edges of a stripe ahead and of one behind. With c 1500 and h 500 they lie at x 1000
    // and -1000; UpdateSample measures the movement there.
    m_corners = {Vector3f(c - h, 0, -w), Vector3f(c - h, 0, w), Vector3f(h - c, 0, -w), Vector3f(h - c, 0, w)};
}

void StreamWork::Attach(GLuint texture, int width, int height)
{
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    GlContext::Viewport(0, 0, width, height);
    GlContext::Scissor(0, 0, width, height);
}

// Takes the picture off before restoring the caller's framebuffer, so it can be sampled without
// also being a render target. Viewport and scissor stay as Attach left them.
void StreamWork::Detach(GLint caller)
{
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, GLuint(caller));
    GlContext::Disable(GL_BLEND);
}

// Straight down, forward (+X) at the top of the picture, where the square's
// texture coordinates expect it; the other way round the history came out
// mirrored against the stripes pasted into it.
Matrix4x4 StreamWork::SquareViewProjection() const
{
    Matrix4x4 view, projection;
    view.LookAt(Vector3f(0, 1500, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0));
    projection.Ortho(-m_config.squareWidth / 2, m_config.squareWidth / 2, -m_config.squareHeight / 2,
                     m_config.squareHeight / 2, 1000, 2000);
    return projection * view;
}

void StreamWork::RenderSquareTexture(const Matrix4x4& mvp, int k)
{
    if (!m_program) return;
    GlContext::UseProgram(m_program);
    if (m_mvp >= 0) GlContext::UniformMatrix4fv(m_mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, m_squarePictures[size_t(k)]);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squareTexcoords);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_squarePositions);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void StreamWork::RenderStripeTextures(const Matrix4x4& vp, int last)
{
    if (!m_program) return;
    GlContext::UseProgram(m_program);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_stripeTexcoords);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_stripePositions);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    const float c = m_config.stripeCenter;
    Matrix4x4 place;
    place.Translate(c, 0, 0);
    int previous = 1;
    // Oldest first, so that newer stripes lie over older ones.
    for (int i = 0; i <= last; ++i) {
        GlContext::BindTexture(GL_TEXTURE_2D, m_stripePictures[size_t(i)]);
        if (m_stripeDirections[size_t(i)] != previous) {
            // Provided each step applies in the already turned frame, the centre goes from c to -c
            // with the stripe turned round, and the next change brings it back to c.
            place.Translate(-2 * c, 0, 0);
            place.Rotate(180, Vector3f(0, 1, 0));
            previous = m_stripeDirections[size_t(i)];
        }
        if (m_mvp >= 0) {
            const Matrix4x4 mvp = vp * m_stripeTransforms[size_t(i)] * place;
            GlContext::UniformMatrix4fv(m_mvp, 1, GL_FALSE, mvp.GetData());
        }
        // Just after a change of direction the newest stripe uses the second strip, whose fade
        // reaches to the middle.
        const bool stripB = i == last && m_directionChanged;
        GlContext::DrawArrays(GL_TRIANGLE_STRIP, stripB ? kStripVertices : 0, kStripVertices);
    }
}

void StreamWork::UpdateSample(lua_State* L, const Matrix4x4& motion, int direction)
{
    m_pending = motion * m_pending;
    // Forward watches the near edge ahead, any other direction the one behind.
    const int first = direction >= 1 ? 0 : 2;
    const float d1 = (m_pending.TransformPoint(m_corners[size_t(first)]) - m_corners[size_t(first)]).Length();
    const float d2 = (m_pending.TransformPoint(m_corners[size_t(first + 1)]) - m_corners[size_t(first + 1)]).Length();
    bool take = true;
    if (m_directionChanged) {
        const float half = m_config.stripeHeight / 2;
        // After a change of direction, captures wait until one corner has moved half a stripe: 400
        // for a height of 800. Even another change of direction does not cut the wait short.
        if (d1 < half && d2 < half) take = false;
        else m_directionChanged = false;
    }
    // Otherwise a capture needs one corner to reach the distance, or a new direction.
    if (take && !m_directionChanged && d1 < m_takeDistance && d2 < m_takeDistance && direction == m_lastDirection)
        take = false;
    if (!take) {
        m_squareMotions[size_t(m_current)] = motion * m_squareMotions[size_t(m_current)];
        return;
    }

    const Matrix4x4 taken = m_pending;
    m_pending.LoadIdentity();
    if (!m_directionChanged && direction != m_lastDirection) m_directionChanged = true;
    m_lastDirection = direction;
    m_stripeDirections[size_t(m_stripeIndex)] = direction;
    int source;
    // At the start of a ring the square on show becomes the base. Later stripes, and the first one
    // after a fade, keep the base and redraw the other square from it, so the history is not
    // resampled at each capture.
    if (m_stripeIndex == 0 && !m_faded) {
        source = m_current;
        m_current = 1 - m_current;
    } else {
        source = 1 - m_current;
    }

    GLint caller = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &caller);
    Attach(m_stripePictures[size_t(m_stripeIndex)], kStripeWidth, kStripeHeight);
    GlContext::FrontFace(GL_CCW);
    Matrix4x4 view, projection;
    // The up vector follows the direction, so the window lies ahead of the car for 1 and behind it
    // for -1, with the far edge at the top.
    view.LookAt(Vector3f(0, 1500, 0), Vector3f(0, 0, 0), Vector3f(float(direction), 0, 0));
    // the window follows the whole-number part of the centre
    const float centre = std::trunc(m_config.stripeCenter), w = m_config.stripeWidth / 2,
                h = m_config.stripeHeight / 2;
    projection.Ortho(-w, w, centre - h, centre + h, 1000, 2000);
    // The script may change GL state and bindings here, which is why the depth test, framebuffer,
    // viewport and blending are set again below.
    MathWork::CallWithMatrices(L, "StreamModule", "RenderToStripe", {&projection, &view});

    GlContext::Disable(GL_DEPTH_TEST);
    Attach(m_squarePictures[size_t(m_current)], kSquareSize, kSquareSize);
    GlContext::ClearColor(0, 0, 0, 0);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    const Matrix4x4 vp = SquareViewProjection();
    m_stripeMotions[size_t(m_stripeIndex)].LoadIdentity();
    if (m_stripeIndex > 0) m_stripeMotions[size_t(m_stripeIndex - 1)] = taken;
    Matrix4x4 t;
    // Each stripe's transform is the motion since its capture. At index 2, stripe 2 gets the
    // identity, stripe 1 gets M1 and stripe 0 gets M1 * M0; t ends as stripe 0's, which also moves
    // the base.
    for (int k = m_stripeIndex; k >= 0; --k) {
        t = t * m_stripeMotions[size_t(k)];
        m_stripeTransforms[size_t(k)] = t;
    }
    // The base is copied unblended, alpha included; the stripes then go over it, their alpha
    // adding to what is there.
    GlContext::Disable(GL_BLEND);
    RenderSquareTexture(vp * t * m_squareMotions[size_t(source)], source);
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    RenderStripeTextures(vp, m_stripeIndex);
    m_faded = false;
    // A change of direction or a full ring starts again at 0, so the next capture can take the
    // square just drawn as its base.
    m_stripeIndex = m_directionChanged ? 0 : (m_stripeIndex + 1) % m_count;
    m_squareMotions[size_t(m_current)].LoadIdentity();
    Detach(caller);
}

void StreamWork::UpdateBlend(const Matrix4x4& motion, float fade)
{
    int source;
    // Only the first call of a fade swaps the squares and ends the stripe ring; later ones draw
    // from the same unfaded square, so fades do not compound.
    if (m_faded) {
        source = 1 - m_current;
    } else {
        source = m_current;
        m_current = 1 - m_current;
        m_stripeIndex = 0;
        m_directionChanged = false;
    }
    GLint caller = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &caller);
    GlContext::Disable(GL_DEPTH_TEST);
    Attach(m_squarePictures[size_t(m_current)], kSquareSize, kSquareSize);
    GlContext::ClearColor(0, 0, 0, 0);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    // the new motion multiplies from the right here, unlike in UpdateSample
    m_pending = m_pending * motion;
    m_squareMotions[size_t(source)] = m_squareMotions[size_t(source)] * motion;
    GlContext::BlendColor(0, 0, 0, 1 - fade);
    GlContext::Enable(GL_BLEND);
    // Colour is copied and alpha scaled by the constant: a fade of 0.3 turns alpha 1 into 0.7, and
    // a next call with 0.5 gives 0.5, not 0.35.
    GlContext::BlendFuncSeparate(GL_ONE, GL_ZERO, GL_CONSTANT_ALPHA, GL_ZERO);
    RenderSquareTexture(SquareViewProjection() * m_squareMotions[size_t(source)], source);
    m_squareMotions[size_t(m_current)].LoadIdentity();
    Detach(caller);
    m_faded = true;
}

void StreamWork::RenderSquare(const Matrix4x4& mvp)
{
    GlContext::Disable(GL_DEPTH_TEST);
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    // Motions that led to no redraw take effect here, through the square's own matrix.
    RenderSquareTexture(mvp * m_squareMotions[size_t(m_current)], m_current);
    GlContext::Disable(GL_BLEND);
}

void StreamWork::ClearAllTextures()
{
    GLint caller = 0;
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &caller);
    GlContext::ClearColor(0, 0, 0, 0);
    for (size_t k = 0; k < m_squarePictures.size(); ++k) {
        Attach(m_squarePictures[k], kSquareSize, kSquareSize);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        m_squareMotions[k].LoadIdentity();
    }
    for (size_t i = 0; i < m_stripePictures.size(); ++i) {
        Attach(m_stripePictures[i], kStripeWidth, kStripeHeight);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        m_stripeMotions[i].LoadIdentity();
    }
    m_stripeIndex = 0;
    // With 0 as the last direction, the next forward or backward sample counts as a change and can
    // be captured without reaching the distance.
    m_lastDirection = 0;
    Detach(caller);
}
