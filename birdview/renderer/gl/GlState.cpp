/*
 * Keeps a CPU-side copy of GL state in static members and fills it by querying the driver. The
 * initialisers only stand until InitializeStates runs, which needs a current GL context and
 * replaces them with what that context reports. It also makes a white texture with raw GL calls
 * and then records that binding by hand, so the copy still agrees with GL at the end. The two
 * lookup helpers turn a GL enum into the array slot or flag that shadows it.
 */
#include "GlState.h"

#include <vector>

GLuint GlState::m_whiteTexture = 0;
bool GlState::m_bDepthTest = false;
bool GlState::m_bStencilTest = false;
bool GlState::m_bScissorTest = false;
bool GlState::m_bBlend = false;
bool GlState::m_bCullFace = false;
GLint GlState::m_activeTexture = GL_TEXTURE0;
GLint GlState::m_arrayBufferBind = 0;
GLint GlState::m_indexBufferBind = 0;
GLint GlState::m_frameBufferBind = 0;
GLint GlState::m_renderBufferBind = 0;
GLint GlState::m_textureBind[kTextureUnits] = {};
GLfloat GlState::m_blendColor[4] = {};
GLint GlState::m_blendEquation[2] = {GL_FUNC_ADD, GL_FUNC_ADD};
// Order is source RGB, destination RGB, source alpha, destination alpha, the same as the queries
// in InitializeStates.
GLint GlState::m_blendFunc[4] = {GL_ONE, GL_ZERO, GL_ONE, GL_ZERO};
GLfloat GlState::m_clearColor[4] = {};
GLfloat GlState::m_clearDepth = 1.0f;
GLint GlState::m_clearStencil = 0;
bool GlState::m_colorMask[4] = {true, true, true, true};
GLint GlState::m_cullFace = GL_BACK;
GLint GlState::m_depthFunc = GL_LESS;
bool GlState::m_depthMask = true;
GLfloat GlState::m_depthRange[2] = {0.0f, 1.0f};
GLint GlState::m_frontFace = GL_CCW;
GLfloat GlState::m_lineWidth = 1.0f;
GLfloat GlState::m_polyOffset[2] = {};
GLint GlState::m_scissor[4] = {};
// Front face first, then back; -1 has every bit set, so all stencil planes are writable.
GLint GlState::m_stencilMask[2] = {-1, -1};
GLint GlState::m_programUse = 0;
GLint GlState::m_viewport[4] = {};
GLint GlState::m_currentQuery = 0;

int GlState::ActiveUnitIndex()
{
    // GL_TEXTURE0 + 3 gives slot 3, while GL_TEXTURE0 + 32 is past the array and gives -1, so
    // callers must test the result before indexing.
    int unit = m_activeTexture - GL_TEXTURE0;
    return unit >= 0 && unit < kTextureUnits ? unit : -1;
}

bool* GlState::EnableFlag(GLenum cap)
{
    switch (cap) {
    case GL_DEPTH_TEST: return &m_bDepthTest;
    case GL_STENCIL_TEST: return &m_bStencilTest;
    case GL_SCISSOR_TEST: return &m_bScissorTest;
    case GL_BLEND: return &m_bBlend;
    case GL_CULL_FACE: return &m_bCullFace;
    default: return nullptr;
    }
}

void GlState::InitializeStates()
{
    m_bDepthTest = glIsEnabled(GL_DEPTH_TEST);
    m_bStencilTest = glIsEnabled(GL_STENCIL_TEST);
    m_bScissorTest = glIsEnabled(GL_SCISSOR_TEST);
    m_bBlend = glIsEnabled(GL_BLEND);
    m_bCullFace = glIsEnabled(GL_CULL_FACE);

    GLint units = 0;
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    // A driver may report more units than the array has slots; 96 becomes 32, and units above that
    // are not shadowed.
    if (units > kTextureUnits) units = kTextureUnits;
    // The 2D binding can only be read for the active unit, so each unit is activated in turn.
    // Counting down leaves unit 0 active at the end.
    for (int unit = units - 1; unit >= 0; --unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_textureBind[unit]);
    }

    // Has to follow the loop above, which changes the active unit; read earlier, it would record a
    // unit that is no longer active.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &m_activeTexture);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_arrayBufferBind);
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &m_indexBufferBind);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &m_frameBufferBind);
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &m_renderBufferBind);
    glGetFloatv(GL_BLEND_COLOR, m_blendColor);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_blendEquation[0]);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_blendEquation[1]);
    glGetIntegerv(GL_BLEND_SRC_RGB, &m_blendFunc[0]);
    glGetIntegerv(GL_BLEND_DST_RGB, &m_blendFunc[1]);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_blendFunc[2]);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &m_blendFunc[3]);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, m_clearColor);
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &m_clearDepth);
    glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &m_clearStencil);
    // GL writes GLboolean values, so they land in a temporary and are converted one by one to the
    // bool members.
    GLboolean mask[4] = {};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    for (int i = 0; i < 4; ++i) m_colorMask[i] = mask[i];
    glGetIntegerv(GL_CULL_FACE_MODE, &m_cullFace);
    glGetIntegerv(GL_DEPTH_FUNC, &m_depthFunc);
    GLboolean depthMask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    m_depthMask = depthMask;
    glGetFloatv(GL_DEPTH_RANGE, m_depthRange);
    glGetIntegerv(GL_FRONT_FACE, &m_frontFace);
    glGetFloatv(GL_LINE_WIDTH, &m_lineWidth);
    glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &m_polyOffset[0]);
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &m_polyOffset[1]);
    glGetIntegerv(GL_SCISSOR_BOX, m_scissor);
    glGetIntegerv(GL_STENCIL_WRITEMASK, &m_stencilMask[0]);
    glGetIntegerv(GL_STENCIL_BACK_WRITEMASK, &m_stencilMask[1]);
    glGetIntegerv(GL_CURRENT_PROGRAM, &m_programUse);
    glGetIntegerv(GL_VIEWPORT, m_viewport);
    // Set rather than read: the shadow starts with no current query.
    m_currentQuery = 0;

    constexpr int kWhiteSide = 64;
    std::vector<GLubyte> white(kWhiteSide * kWhiteSide * 4, 255);
    glGenTextures(1, &m_whiteTexture);
    glBindTexture(GL_TEXTURE_2D, m_whiteTexture);
    // Only level 0 is uploaded. GL's default minification filter expects mipmaps and would leave
    // the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWhiteSide, kWhiteSide, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 white.data());
    // The bind above was a direct GL call, so the slot is updated here. Otherwise it would still
    // name the texture bound before.
    int unit = ActiveUnitIndex();
    if (unit >= 0) m_textureBind[unit] = static_cast<GLint>(m_whiteTexture);
}
