/*
 * Gives scene scripts two functions, one drawing a camera's current external texture over the
 * viewport and one saving the framebuffer as a PNG. RegisterToScript, passed on by Register, binds
 * both names to a script context. Drawing relies on a texture already filled in
 * VideoTextureManager and on a shader program built at the first draw and again when the current
 * EGL context changes. Both functions hand the script one boolean telling whether they worked.
 */
#include "CameraPanels.h"

#include <EGL/egl.h>
#include <FreeImage.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <cstdio>
#include <vector>

#include "GlContext.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "VideoTexture.h"

namespace {

std::string gOutputDir = ".";

// Needs no vertex buffer: ids 0 to 3 give the corners (0,0), (1,0), (0,1), (1,1) of a triangle
// strip, and the flipped y puts the picture's first row at the top.
const char kVertex[] = R"(#version 300 es
out vec2 v_texcoord;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    v_texcoord = vec2(corner.x, 1.0 - corner.y);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
})";
const char kFragment[] = R"(#version 300 es
#extension GL_OES_EGL_image_external_essl3 : require
precision mediump float;
uniform samplerExternalOES texture0;
in vec2 v_texcoord;
out vec4 colour;
void main() { colour = texture(texture0, v_texcoord); })";

GLuint Compile(GLenum type, const char* source)
{
    GLuint shader = GlContext::CreateShader(type);
    GlContext::ShaderSource(shader, 1, &source, nullptr);
    GlContext::CompileShader(shader);
    GLint ok = 0;
    GlContext::GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // A failure is only printed; the shader is returned all the same.
    if (!ok) {
        char log[512] = {};
        GlContext::GetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::printf("CameraPanels: shader: %s\n", log);
    }
    return shader;
}

// One program per context: the module makes a new context at every start.
GLuint Program()
{
    static EGLContext madeFor = EGL_NO_CONTEXT;
    static GLuint program = 0;
    // A program name means nothing in an unrelated context, so a change of context leads to a new
    // build.
    if (program && madeFor == eglGetCurrentContext()) return program;
    program = GlContext::CreateProgram();
    GLuint vs = Compile(GL_VERTEX_SHADER, kVertex), fs = Compile(GL_FRAGMENT_SHADER, kFragment);
    GlContext::AttachShader(program, vs);
    GlContext::AttachShader(program, fs);
    GlContext::LinkProgram(program);
    // The shaders are only flagged here; GL frees them once the program they are attached to is
    // gone.
    GlContext::DeleteShader(vs);
    GlContext::DeleteShader(fs);
    madeFor = eglGetCurrentContext();
    return program;
}

int DrawCamera(lua_State* state)
{
    LuaContext lua(state);
    // Script camera 1 is index 0; a 0 becomes -1, which BindCameraTexture refuses.
    int camera = static_cast<int>(lua.GetStackInt(1, 0)) - 1;
    bool drawn = VideoTextureManager::GetInstance()->BindCameraTexture(camera);
    if (drawn) {
        GLuint program = Program();
        GlContext::UseProgram(program);
        GlContext::Uniform1i(GlContext::GetUniformLocation(program, "texture0"), 0);
        // These stay off afterwards, so later drawing has to enable what it needs.
        GlContext::Disable(GL_CULL_FACE);
        GlContext::Disable(GL_DEPTH_TEST);
        GlContext::Disable(GL_BLEND);
        GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    lua.AddStackBoolean(drawn);
    return 1;
}

int SaveFrame(lua_State* state)
{
    LuaContext lua(state);
    RenderFrame* frame = RenderFrame::GetInstance();
    char path[512];
    std::snprintf(path, sizeof path, "%s/birdview_frame_%d.png", gOutputDir.c_str(),
                  static_cast<int>(lua.GetStackInt(1, 0)));
    lua.AddStackBoolean(CameraPanels::SaveScreen(path, frame->GetScreenWidth(), frame->GetScreenHeight()));
    return 1;
}

void RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Panels_DrawCamera", DrawCamera);
    context->RegisterFunction("Panels_SaveFrame", SaveFrame);
}

}  // namespace

void CameraPanels::Register() { RenderFrame::RegistModule(RegisterToScript); }

void CameraPanels::SetOutputDir(const std::string& dir) { gOutputDir = dir; }

bool CameraPanels::SaveScreen(const std::string& path, int width, int height)
{
    if (width <= 0 || height <= 0) return false;
    // Widened first, so that the product is not computed in int.
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    GlContext::ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 32);
    if (!bitmap) return false;
    for (int row = 0; row < height; ++row) {  // both bottom row first
        BYTE* line = FreeImage_GetScanLine(bitmap, row);
        const uint8_t* in = rgba.data() + size_t(row) * width * 4;
        for (int x = 0; x < width; ++x) {
            // The FI_RGBA constants carry the library's channel order, which depends on the
            // platform.
            line[4 * x + FI_RGBA_RED] = in[4 * x];
            line[4 * x + FI_RGBA_GREEN] = in[4 * x + 1];
            line[4 * x + FI_RGBA_BLUE] = in[4 * x + 2];
            line[4 * x + FI_RGBA_ALPHA] = in[4 * x + 3];
        }
    }
    bool ok = FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0) != 0;
    FreeImage_Unload(bitmap);
    return ok;
}
