// The scripts' post effects on llvmpipe: uniforms read back from the
// program, a chain of passes through two targets to the screen, the
// sampled part of the targets, refusals of absurd modules, targets and
// inputs, and one program shared by two shader tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// Runs Lua snippets through the shared RenderFrame and checks what they leave behind in GL:
// uniform values read back from the linked program, pixels of the default framebuffer, attachment
// names and error codes. Scripts keep their modules and shader tables in Lua globals such as E, S
// and Copy, and the C++ side finds a program by reading ShaderId from the global of that name. The
// module is created before any shader is loaded or drawn with. The shader sources here are Lua
// assignments themselves, so a test puts them in front of its own script text.
const char kUniformShaders[] =
    "VS = [[//EffectTest_Vert\n#version 100\nattribute vec4 a_position;\nattribute vec2 a_texcoord;\n"
    "varying vec2 v_texcoord;\nuniform mat4 m;\n"
    "void main() { gl_Position = m * a_position; v_texcoord = a_texcoord; }]]\n"
    "FS = [[//EffectTest_Uniforms\n#version 100\nprecision mediump float;\n"
    "uniform float time; uniform int mode; uniform float third; uniform int ia[2]; uniform float fa[2];\n"
    "void main() { gl_FragColor = vec4(time + float(mode) + third + float(ia[0] + ia[1]) + fa[0] + fa[1]); }]]\n";

// None of these has a vertex shader beside it. The tests load them with FragmentSource alone, so
// v_texcoord has to come from the vertex shader that Effect_LoadShader supplies. SECOND halves
// green, which makes its output differ from a plain copy of its input.
const char kPassShaders[] =
    "FILL = [[//EffectTest_Fill\n#version 100\nprecision mediump float;\nuniform float fill[4];\n"
    "void main() { gl_FragColor = vec4(fill[0], fill[1], fill[2], fill[3]); }]]\n"
    "SECOND = [[//EffectTest_Second\n#version 100\nprecision mediump float;\nuniform sampler2D second;\n"
    "varying vec2 v_texcoord;\nvoid main() { gl_FragColor = texture2D(second, v_texcoord) * vec4(1.0, 0.5, 1.0, 1.0); }]]\n"
    "TEXCOORD = [[//EffectTest_Texcoord\n#version 100\nprecision mediump float;\nvarying vec2 v_texcoord;\n"
    "void main() { gl_FragColor = vec4(v_texcoord, 0.0, 1.0); }]]\n";

Matrix4x4 gLoose;

// Test_LightMatrix() is a light user data on a matrix: no size, no kind.
int LightMatrix(lua_State* L)
{
    // Lua keeps just this address and neither copies nor frees the matrix, so it must point to an
    // object that outlives the script.
    lua_pushlightuserdata(L, &gLoose);
    return 1;
}

int ForeignUserData(lua_State* L)
{
    // 64 bytes are sixteen floats, exactly what a mat4 uniform takes, but the block has no
    // metatable. Its size alone cannot tell it from a matrix, and the sevens would show in the
    // uniform if it were applied.
    auto* f = static_cast<float*>(lua_newuserdatauv(L, 64, 0));
    for (int i = 0; i < 16; ++i) f[i] = 7;
    return 1;
}

// Shares one GL context and one Lua state across the tests, so SetUp starts from a cleared screen
// and TearDown drops the script globals and resets the GL state that scripts may have changed.
class ScriptEffects : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_lua->RegisterFunction("Test_LightMatrix", LightMatrix);
        m_lua->RegisterFunction("Test_ForeignUserData", ForeignUserData);
        ClearScreen();
    }
    void TearDown() override
    {
        // Setting the globals to nil makes the tables unreachable, and the explicit collection
        // runs their finalizers now. Otherwise GL objects would be released at some random point
        // of a later test.
        m_frame->LoadScriptString("E = nil; S = nil; S1 = nil; S2 = nil; Fill = nil; Copy = nil; Second = nil; "
                                  "T = nil; collectgarbage()");
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        for (GLenum cap : {GL_CULL_FACE, GL_DEPTH_TEST, GL_SCISSOR_TEST, GL_BLEND}) GlContext::Disable(cap);
        // A GL error stays recorded until it is read, so reading it here pins it on the test that
        // caused it instead of the next one.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // The assertion returns from Run only. After a failed script the calling test goes on, so
    // later checks may fail as a consequence.
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // Gives 0 both when the global is no table and when the table has no ShaderId, so 0 stands for
    // "no program". EndTable is due only after a BeginTable that succeeded.
    GLuint ShaderId(const char* global)
    {
        if (!m_lua->BeginTable(global, 0)) return 0;
        const GLuint id = GLuint(m_lua->GetInt("ShaderId", 0, 0));
        m_lua->EndTable();
        return id;
    }
    // Clearing obeys the scissor box, so the scissor test goes off first. The clear alpha of 0
    // lets later checks tell an untouched pixel from one drawn with alpha 1.
    static void ClearScreen()
    {
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Disable(GL_SCISSOR_TEST);
        GlContext::Disable(GL_DEPTH_TEST);
        GlContext::Viewport(0, 0, 64, 64);
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
    }
    // Reads from whichever framebuffer is bound at the moment, with y counted from the bottom. The
    // screen must be bound again before this is used to check it.
    static Rgba Pixel(int x, int y)
    {
        Rgba p{};
        GlContext::ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        return p;
    }
    // For a name without a location GL reports an error and leaves v alone. The NAN then compares
    // unequal to everything, so a missing uniform cannot pass.
    static float UniformFloat(GLuint program, const char* name)
    {
        GLfloat v = NAN;
        glGetUniformfv(program, glGetUniformLocation(program, name), &v);
        return v;
    }
    // Works like UniformFloat, with -1 as the mark of a failed query; expected values must
    // therefore not be -1.
    static GLint UniformInt(GLuint program, const char* name)
    {
        GLint v = -1;
        glGetUniformiv(program, glGetUniformLocation(program, name), &v);
        return v;
    }

    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

}  // namespace

TEST_F(ScriptEffects, uniform_tables_set_floats_ints_arrays_and_matrices_by_lua_type)
{
    Run(std::string(kUniformShaders) + "E = Effect_CreateModule(4, 4, 1)\n"
        "S = Effect_LoadShader({VertexSource = VS, FragmentSource = FS, Uniforms = {time = 3}})");
    const GLuint program = ShaderId("S");
    ASSERT_NE(program, 0u);
    EXPECT_FLOAT_EQ(UniformFloat(program, "time"), 3) << "the load's own uniforms";
    // The location is used below as a numeric key of the uniform table. The shader's sum reads
    // every uniform it declares, because the linker may drop an unread one and its location would
    // be -1.
    const GLint third = glGetUniformLocation(program, "third");
    ASSERT_GE(third, 0);
    // The arrays mix Lua number types: ia = {1, 2.5} has to arrive as 1 and 2, and fa = {2.5, 1}
    // as 2.5 and 1.0. The string and the function match no uniform and must be passed over without
    // an error.
    Run("M = Math_CreateMatrix(); Math_MatrixTranslate(M, {1, 2, 3})\n"
        "Effect_ProcessEffect(S, {time = 1.5, mode = 2, [" + std::to_string(third) + "] = 0.25, ia = {1, 2.5}, "
        "fa = {2.5, 1}, m = M, name = 'text', f = print}, nil, 4, 4, 4, 4)");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "a uniform set with the call of another type";
    EXPECT_FLOAT_EQ(UniformFloat(program, "time"), 1.5f);
    EXPECT_EQ(UniformInt(program, "mode"), 2);
    EXPECT_FLOAT_EQ(UniformFloat(program, "third"), 0.25f);
    EXPECT_EQ(UniformInt(program, "ia[0]"), 1);
    EXPECT_EQ(UniformInt(program, "ia[1]"), 2);
    EXPECT_FLOAT_EQ(UniformFloat(program, "fa[0]"), 2.5f);
    EXPECT_FLOAT_EQ(UniformFloat(program, "fa[1]"), 1.0f);
    // sent transposed: the translation lands in the last row
    GLfloat m[16] = {};
    glGetUniformfv(program, glGetUniformLocation(program, "m"), m);
    // GL returns matrices column by column, so 3, 7 and 11 are the bottom elements of the first
    // three columns. Sent untransposed, (1, 2, 3) would sit at 12, 13 and 14, which the zero at 12
    // rules out.
    EXPECT_FLOAT_EQ(m[3], 1);
    EXPECT_FLOAT_EQ(m[7], 2);
    EXPECT_FLOAT_EQ(m[11], 3);
    EXPECT_FLOAT_EQ(m[12], 0);

    // user data that are no matrix of the math module are not applied
    Run("Effect_ProcessEffect(S, {m = Test_LightMatrix()}, nil, 4, 4, 4, 4)\n"
        "Effect_ProcessEffect(S, {m = Test_ForeignUserData()}, nil, 4, 4, 4, 4)");
    // Uniforms keep their values between draws, so the matrix of the earlier pass must still be
    // there; the foreign block would have put 7 at both places.
    glGetUniformfv(program, glGetUniformLocation(program, "m"), m);
    EXPECT_FLOAT_EQ(m[3], 1);
    EXPECT_FLOAT_EQ(m[0], 1);
}

TEST_F(ScriptEffects, passes_chain_through_targets_and_inputs_reach_their_units)
{
    // Fill writes (0, 0.5, 1, 1) to target 0, Second reads that and writes to target 1, and
    // SetTarget(-1) returns to the screen, where Copy shows target 1 in the lower left 32 by 32
    // pixels. The position in the input list picks the texture unit, and the value picks the
    // target.
    Run(std::string(kPassShaders) + "E = Effect_CreateModule(64, 64, 2)\n"
        "Fill = Effect_LoadShader({FragmentSource = FILL}); Copy = Effect_LoadShader({})\n"
        "Second = Effect_LoadShader({FragmentSource = SECOND})\n"
        "Effect_RenderBegin(64, 64)\n"
        "Effect_ProcessEffect(Fill, {fill = {0, 0.5, 1, 1}}, nil, 64, 64, 64, 64)\n"
        "Effect_SetTarget(1, {Clear = true})\n"
        // the second entry goes to unit 2; the first, negative, binds nothing
        "Effect_ProcessEffect(Second, {second = 2}, {-1, 0}, 64, 64, 64, 64)\n"
        "Effect_SetTarget(-1)\n"
        "Effect_ProcessEffect(Copy, {inputTexture = 1}, {1}, 64, 64, 32, 32)");
    ASSERT_NE(ShaderId("Copy"), 0u) << "built-in pass-through";
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0) << "the saved framebuffer";
    // One sample lies within the 32 by 32 output and one beyond it.
    const Rgba inside = Pixel(16, 16), outside = Pixel(48, 48);
    EXPECT_EQ(inside.r, 0);
    // Green goes 0.5 * 0.5 * 255 = 63.75, so about 64. Showing target 0 by mistake would give
    // about 128.
    EXPECT_NEAR(inside.g, 64, 1) << "not the second pass's target";
    EXPECT_EQ(inside.b, 255);
    EXPECT_EQ(inside.a, 255);
    EXPECT_EQ(outside.a, 0) << "drawn past the output size";
}

TEST_F(ScriptEffects, the_source_size_selects_the_sampled_part_of_the_targets)
{
    // A source of 512 by 256 in targets of 1024 by 1024 covers half the width and a quarter of the
    // height.
    Run(std::string(kPassShaders) + "E = Effect_CreateModule(1024, 1024, 1)\n"
        "T = Effect_LoadShader({FragmentSource = TEXCOORD})");
    ClearScreen();
    Run("Effect_ProcessEffect(T, nil, nil, 512, 256, 64, 64)");
    // pixel centres: s and t reach 0.5 and 0.25 at the top right corner
    const Rgba low = Pixel(0, 0), high = Pixel(63, 63);
    EXPECT_NEAR(low.r, 0.5 / 64 * 0.5 * 255, 1.5);
    EXPECT_NEAR(low.g, 0.5 / 64 * 0.25 * 255, 1.5);
    // 63.5 / 64 * 0.5 * 255 is about 126.5 for red, and green comes to about 63.3. Ignoring the
    // source size would give about 253 for both.
    EXPECT_NEAR(high.r, 63.5 / 64 * 0.5 * 255, 1.5);
    EXPECT_NEAR(high.g, 63.5 / 64 * 0.25 * 255, 1.5);
}

TEST_F(ScriptEffects, absurd_modules_targets_inputs_and_shaders_are_refused)
{
    const char* const modules[] = {"64, 64, 1000", "64, 64, -1", "-5, 4, 1", "1e9, 4, 1", "4, 1e12, 1"};
    for (const char* arguments : modules) {
        // E is set to 1 first, so a nil afterwards proves that the call ran and returned no
        // module.
        Run(std::string("E = 1; E = Effect_CreateModule(") + arguments + ")");
        EXPECT_EQ(m_lua->GetType("E", 0), LUA_TNIL) << arguments;
    }
    Run(std::string(kPassShaders) + "E = Effect_CreateModule(16, 16, 2); Copy = Effect_LoadShader({})\n"
        "Effect_RenderBegin(16, 16)");
    // Names the object on colour attachment 0 of the framebuffer bound at the time of the call, so
    // a changed result means that another target was attached.
    auto attached = [] {
        GLint name = -1;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        return name;
    };
    const GLint first = attached();
    ASSERT_GT(first, 0);
    // With two targets the valid numbers are 0 and 1, so 2 is the first one past the end. The
    // others do not fit an int or are no number.
    Run("Effect_SetTarget(2, {Clear = true}); Effect_SetTarget(1e12); Effect_SetTarget('x')");
    EXPECT_EQ(attached(), first) << "a target past the count attached";
    // Together with the zeros this makes 45 entries, five of them no valid target. Selecting a
    // texture unit beyond the context's limit would leave a GL error.
    std::string many = "{7, -3, 1e12, 'x', {}";
    for (int i = 0; i < 40; ++i) many += ", 0";
    Run("Effect_ProcessEffect(Copy, {inputTexture = 1}, " + many + "}, 16, 16, 16, 16)");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The doubled backslash leaves the newline escape to Lua, whose quoted strings cannot hold a
    // raw line break. S2 differs from the other sources in having no leading comment line, and it
    // gets no program either.
    Run("S1 = Effect_LoadShader({FragmentSource = '//EffectTest_Broken\\nvoid main() { nonsense }'})\n"
        "S2 = Effect_LoadShader({FragmentSource = 'void main() {}'})");
    EXPECT_EQ(ShaderId("S1"), 0u);
    EXPECT_EQ(ShaderId("S2"), 0u);
    // The earlier RenderBegin left a target bound. Without this the pixel check would not look at
    // the screen.
    ClearScreen();
    Run("Effect_ProcessEffect(S1, nil, nil, 16, 16, 64, 64); Effect_ProcessEffect({ShaderId = 0}, nil, nil, 16, 16, 64, 64)\n"
        "Effect_ProcessEffect('x'); Effect_ProcessEffect(); Effect_DeleteShader(); Effect_DeleteShader(7)");
    EXPECT_EQ(Pixel(8, 8).a, 0);
}

TEST_F(ScriptEffects, a_deleted_shader_table_gives_up_its_program_reference_once)
{
    // equal sources link one program, referenced by both tables
    Run("E = Effect_CreateModule(4, 4, 1); S1 = Effect_LoadShader({}); S2 = Effect_LoadShader({})");
    const GLuint program = ShaderId("S2");
    ASSERT_NE(program, 0u);
    ASSERT_EQ(ShaderId("S1"), program);
    // Two explicit deletions and the finalizer all get a chance to release S1's reference, but the
    // count may drop by one only.
    Run("Effect_DeleteShader(S1); Effect_DeleteShader(S1); S1 = nil; collectgarbage(); collectgarbage()");
    EXPECT_TRUE(glIsProgram(program)) << "the other table's program went with the first";
    Run("S2 = nil; collectgarbage(); collectgarbage()");
    // GL keeps a deleted program alive while it is in use, so this also requires that it is no
    // longer the current program.
    EXPECT_FALSE(glIsProgram(program));
}
