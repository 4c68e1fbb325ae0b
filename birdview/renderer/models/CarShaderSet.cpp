/*
 * Builds the five shader programs of the car model together with an off-screen target, and ties
 * their lifetime to a Lua userdata. LuaLoadShader allocates the set and calls Build, which stores
 * uniform locations and fixes sampler units; the drawing code then reads these fields directly. A
 * program that is absent stays 0, which the drawing code tests before using it. Release deletes
 * the GL objects and runs when Lua collects the userdata, so creation and collection both need the
 * GL context current.
 */
#include "CarShaderSet.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "GLUtil.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "VehicleModel.h"
#include "VideoTexture.h"

namespace {

// The order sets the attribute indices the drawing code relies on: 0 position, 1 texture
// coordinate, 2 normal. The null ends the list for the loop in Build.
const char* const kAttributes[] = {"a_position", "a_texcoord", "a_normal", nullptr};
const char* const kColourAttributes[] = {"a_position", "a_texcoord", nullptr};

// Both file lists and the name list must end in a null pointer. Returns 0 when no program could be
// made.
GLuint Build(const char* const* vertex, const char* const* fragment, const char* const* attributes)
{
    const GLuint program = GlShaderProgram::GetInstance().CreateProgramByFile(vertex, fragment, attributes);
    // Registered attributes are switched off when another program takes
    // over (the halo sprites come from client memory).
    if (program != 0)
        for (int i = 0; attributes[i]; ++i) GlContext::GetAttribLocation(program, attributes[i]);
    return program;
}

GLint Uniform(GLuint program, const char* name) { return GlContext::GetUniformLocation(program, name); }

// A uniform is written to the program in use, hence the UseProgram, which stays in effect
// afterwards. Units need setting just once because the program remembers them.
void Sampler(GLuint program, const char* name, int unit)
{
    GlContext::UseProgram(program);
    GlContext::Uniform1i(Uniform(program, name), unit);
}

// The __gc handler. A value of another type yields null and is ignored.
int LuaReleaseShaderSet(lua_State* L)
{
    if (CarShaderSet* set = CarShaderSet::Get(L, 1)) set->Release();
    return 0;
}

}  // namespace

// Returns null instead of raising a Lua error when the value is not a shader set, so callers must
// test the result.
CarShaderSet* CarShaderSet::Get(lua_State* L, int position)
{
    return static_cast<CarShaderSet*>(luaL_testudata(L, position, VehicleModel::kShaderSetMeta));
}

// Expects a set whose names are all 0: running it on a filled set would overwrite them and leak
// the old objects. The size is also kept as the viewport for the top-view pass.
void CarShaderSet::Build(const char* directory, int width, int height, bool withEnvironment)
{
    // Comes before the builds, which name their shader files without a directory.
    GlShaderProgram::GetInstance().SetShaderPath(directory);
    targetWidth = width;
    targetHeight = height;

    {
        const char* vertex[] = {"joint_pos.vert", "joint_normal.vert", "paint_lighting.vert", "near_blend.vert",
                                "texcoord2d.vert", "main_model_lighting_joint.vert", nullptr};
        const char* fragment[] = {"main_paint_lighting_texture.frag", nullptr};
        Lit& p = lit;
        // The leading :: reaches the helper above, which the member function of the same name
        // would otherwise hide.
        p.program = ::Build(vertex, fragment, kAttributes);
        if (p.program != 0) {
            p.joint = Uniform(p.program, "joint_matrix");
            p.mvp = Uniform(p.program, "mvp_matrix");
            p.normal = Uniform(p.program, "normal_matrix");
            p.light = Uniform(p.program, "light_direction");
            p.diffuse = Uniform(p.program, "diffuse_color");
            p.ambient = Uniform(p.program, "ambient_color");
            p.specular = Uniform(p.program, "specular_color");
            p.shininess = Uniform(p.program, "shininess");
            // Unit 4 is the one the drawing code keeps active while it binds material textures.
            Sampler(p.program, "texture_paint", 4);
        }
    }
    // When this is skipped, the program stays 0 and reflective materials fall back to the
    // reflection program.
    if (withEnvironment) {
        const char* vertex[] = {"joint_pos.vert", "joint_normal.vert", "paint_lighting_reflect.vert",
                                "near_blend.vert", "texcoord2d_env.vert", "main_model_lighting_joint.vert", nullptr};
        // The fragment source begins with a header from the video texture manager, so the manager
        // has to be ready before the set is loaded.
        const char* fragment[] = {VideoTextureManager::GetInstance()->GetFragmentHeader(), "main_env_reflect.frag",
                                  nullptr};
        Environment& p = environment;
        p.program = ::Build(vertex, fragment, kAttributes);
        if (p.program != 0) {
            struct {
                GLint* location;
                const char* name;
            } uniforms[] = {{&p.joint, "joint_matrix"},        {&p.mvp, "mvp_matrix"},
                            {&p.normal, "normal_matrix"},      {&p.light, "light_direction"},
                            {&p.diffuse, "diffuse_color"},     {&p.ambient, "ambient_color"},
                            {&p.reflectFac, "reflect_fac"},    {&p.eyePos, "eye_pos"},
                            {&p.cameraPosition, "camera_position"}, {&p.cameraDirection, "camera_direction"},
                            {&p.cameraUp, "camera_up"},        {&p.cameraRight, "camera_right"},
                            {&p.cameraRange, "camera_range"},  {&p.cameraOffset, "camera_offset"},
                            {&p.modelBound, "model_bound"},    {&p.cameraDisto, "camera_disto"},
                            {&p.cameraFocal, "camera_focal"},  {&p.noiseFactor, "noise_factor"},
                            {&p.maxAngle, "max_angle"}};
            // Fills the fields through their pointers; a new uniform needs one more row above. A
            // name the linked program does not use gives -1, which GL ignores on upload.
            for (const auto& u : uniforms) *u.location = Uniform(p.program, u.name);
            // Three units side by side: 0 for the camera video, 5 for the cube map, 4 for paint.
            Sampler(p.program, "texture0", 0);
            Sampler(p.program, "texture_cube", 5);
            Sampler(p.program, "texture_paint", 4);
        }
    }
    {
        const char* vertex[] = {"joint_pos.vert", "joint_normal.vert", "paint_lighting_reflect.vert", "near_blend.vert",
                                "texcoord2d.vert", "main_model_lighting_joint.vert", nullptr};
        const char* fragment[] = {"main_reflect_texture.frag", nullptr};
        // Built regardless of withEnvironment, because the top-view pass uses it even when the
        // environment program exists.
        Reflection& p = reflection;
        p.program = ::Build(vertex, fragment, kAttributes);
        if (p.program != 0) {
            p.joint = Uniform(p.program, "joint_matrix");
            p.mvp = Uniform(p.program, "mvp_matrix");
            p.normal = Uniform(p.program, "normal_matrix");
            p.light = Uniform(p.program, "light_direction");
            p.diffuse = Uniform(p.program, "diffuse_color");
            p.ambient = Uniform(p.program, "ambient_color");
            p.reflectFac = Uniform(p.program, "reflect_fac");
            p.eyePos = Uniform(p.program, "eye_pos");
            Sampler(p.program, "texture_paint", 4);
            Sampler(p.program, "texture_env", 5);
        }
    }
    {
        const char* vertex[] = {"joint_pos.vert", "texcoord2d.vert", "main_pos_tex.vert", nullptr};
        const char* fragment[] = {"main_uniform_color_texalpha.frag", nullptr};
        // Serves three uses: the depth pass of a faded car, the flat extra groups and their glow
        // sprites.
        Colour& p = colour;
        p.program = ::Build(vertex, fragment, kColourAttributes);
        if (p.program != 0) {
            p.joint = Uniform(p.program, "joint_matrix");
            p.mvp = Uniform(p.program, "mvp_matrix");
            p.colour = Uniform(p.program, "unif_color");
            Sampler(p.program, "texture_image", 4);
        }
    }
    {
        const char* vertex[] = {"mvp.vert", "texcoord2d.vert", "main_pos_tex.vert", nullptr};
        const char* fragment[] = {"texture_rgba.frag", "main_tex_ucolor.frag", nullptr};
        Picture& p = picture;
        p.program = ::Build(vertex, fragment, kColourAttributes);
        if (p.program != 0) {
            p.mvp = Uniform(p.program, "mvp_matrix");
            p.baseColour = Uniform(p.program, "base_color");
            // Unit 0 here, not 4; Render selects it before binding the top-view texture.
            Sampler(p.program, "texture0", 0);
        }
    }

    GLint bound = 0;
    // The caller's framebuffer is remembered and bound again at the end, so loading does not
    // redirect its drawing.
    GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    GlContext::GenRenderbuffers(1, &depthBuffer);
    GlContext::BindRenderbuffer(GL_RENDERBUFFER, depthBuffer);
    // Depth and colour share one size so that the top-view pass can use the whole target.
    GlContext::RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    colourTexture = GLUtil::GenerateTexture(GL_RGBA, width, height, false);
    GlContext::GenFramebuffers(1, &framebuffer);
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    GlContext::Enable(GL_DEPTH_TEST);
    // Culling stays enabled after loading; RenderWheel turns it off for its own loop and back on.
    GlContext::Enable(GL_CULL_FACE);
    GlContext::FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthBuffer);
    GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colourTexture, 0);
    // An incomplete target is reported but loading goes on, and the set is still returned to Lua.
    if (GlContext::CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("ERROR: Frame buffer not set up correctly\n");
        std::fflush(stdout);
    }
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
}

// Names are set to 0 once deleted, so a second call does nothing. The programs go first, then the
// target's texture, depth buffer and framebuffer.
void CarShaderSet::Release()
{
    for (GLuint* p : {&lit.program, &environment.program, &reflection.program, &colour.program, &picture.program})
        if (*p != 0) {
            GlContext::DeleteProgram(*p);
            *p = 0;
        }
    if (colourTexture != 0) GlContext::DeleteTextures(1, &colourTexture);
    if (depthBuffer != 0) GlContext::DeleteRenderbuffers(1, &depthBuffer);
    if (framebuffer != 0) GlContext::DeleteFramebuffers(1, &framebuffer);
    colourTexture = depthBuffer = framebuffer = 0;
}

int CarShaderSet::LuaLoadShader(lua_State* L)
{
    const char* directory = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    // The range is tested before the cast, since converting a double outside int is undefined:
    // 1e10 and NaN both give the default. A numeric string does too. Zero and negative sizes pass
    // through.
    auto number = [&](int position, int def) {
        if (lua_type(L, position) != LUA_TNUMBER) return def;
        const double v = lua_tonumber(L, position);
        return v > -2147483648.0 && v < 2147483648.0 ? static_cast<int>(v) : def;
    };
    const int width = number(2, 512), height = number(3, 1024);
    const bool withEnvironment = lua_toboolean(L, 4);
    // Lua owns this memory, so the object is constructed in place and must not be deleted from
    // C++.
    void* memory = lua_newuserdatauv(L, sizeof(CarShaderSet), 0);
    std::memset(memory, 0, sizeof(CarShaderSet));
    auto* set = new (memory) CarShaderSet{};
    // True just on the first load, when the metatable is created and needs its __gc. In both cases
    // the metatable is left on the stack for lua_setmetatable.
    if (luaL_newmetatable(L, VehicleModel::kShaderSetMeta)) {
        lua_pushcfunction(L, LuaReleaseShaderSet);
        lua_setfield(L, -2, "__gc");
    }
    // Attached before Build, so that if a Lua error interrupts the build, the collector can still
    // release what exists; the zeroed names make a half-filled set valid for Release.
    lua_setmetatable(L, -2);
    set->Build(directory, width, height, withEnvironment);
    return 1;
}
