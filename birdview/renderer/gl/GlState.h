#pragma once
// Shadow copy of the GL state that GlContext compares requests against.
// One GL context on one thread (the render thread), so it is process-wide
// and unlocked. Valid only while every state change goes through GlContext.

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

class GlState {
public:
    static constexpr int kTextureUnits = 32;

    // Reads the current GL state into the shadow and creates the white
    // texture (bound on the active unit).
    static void InitializeStates();

    static GLuint m_whiteTexture;
    static bool m_bDepthTest;
    static bool m_bStencilTest;
    static bool m_bScissorTest;
    static bool m_bBlend;
    static bool m_bCullFace;
    static GLint m_activeTexture;
    static GLint m_arrayBufferBind;
    static GLint m_indexBufferBind;
    static GLint m_frameBufferBind;
    static GLint m_renderBufferBind;
    static GLint m_textureBind[kTextureUnits];
    static GLfloat m_blendColor[4];
    static GLint m_blendEquation[2];
    static GLint m_blendFunc[4];
    static GLfloat m_clearColor[4];
    static GLfloat m_clearDepth;
    static GLint m_clearStencil;
    static bool m_colorMask[4];
    static GLint m_cullFace;
    static GLint m_depthFunc;
    static bool m_depthMask;
    static GLfloat m_depthRange[2];
    static GLint m_frontFace;
    static GLfloat m_lineWidth;
    static GLfloat m_polyOffset[2];
    static GLint m_scissor[4];
    static GLint m_stencilMask[2];
    static GLint m_programUse;
    static GLint m_viewport[4];
    static GLint m_currentQuery;

    // Slot of the active unit in m_textureBind.
    static int ActiveUnitIndex();
    // The flag that shadows cap, or null for a cap that is not shadowed.
    static bool* EnableFlag(GLenum cap);
};
