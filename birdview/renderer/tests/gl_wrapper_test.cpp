// The GL state wrapper skips redundant calls (counted by the interposed GL
// layer) and still leaves GL in the state asked for.
#include <gtest/gtest.h>

#include <functional>

#include "GlContext.h"
#include "GlShaderProgram.h"
#include "GlState.h"
#include "gl_call_counter.h"
#include "renderer_test_support.h"

namespace {

// Each uniform feeds the output, because a compiler may drop an unused one and its location would
// then be -1. There is one uniform for each setter under test: float, vec2, vec4 and int.
const char* const kProbeVertex[] = {
    "//probe.vert\n"
    "#version 100\n"
    "attribute vec4 a_position;\n"
    "attribute vec4 a_color;\n"
    "uniform float u_scale;\n"
    "uniform vec2 u_offset;\n"
    "uniform vec4 u_tint;\n"
    "uniform int u_mode;\n"
    "varying vec4 v_color;\n"
    "void main() { gl_Position = vec4(a_position.xy * u_scale + u_offset, 0.0, 1.0);\n"
    "  v_color = a_color * u_tint * float(u_mode); }\n",
    nullptr};
const char* const kProbeFragment[] = {
    "//probe.frag\n"
    "#version 100\n"
    "precision mediump float;\n"
    "varying vec4 v_color;\n"
    "void main() { gl_FragColor = v_color; }\n",
    nullptr};
// The tests address attributes by their place in this list: 0 for a_position, 2 for a_color. The
// probe shader has no a_texcoord, but the entry keeps a_color at 2.
const char* const kProbeAttributes[] = {"a_position", "a_texcoord", "a_color", nullptr};

// Gives each test a freshly requested probe program that is already in use. The members are public
// because the lambdas in the case table reach them from outside the class. TearDown deletes
// m_program, so a test that deletes it must store a new one there.
class GlWrapper : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_program = GlShaderProgram::GetInstance().CreateProgramBySource(kProbeVertex, kProbeFragment, kProbeAttributes);
        ASSERT_NE(m_program, 0u);
        // The glUniform calls act on the program in use, so the uniform cases depend on this.
        GlContext::UseProgram(m_program);
    }
    void TearDown() override
    {
        // Taken out of use before the delete, because GL only marks a program that is still
        // current and keeps it alive until then.
        GlContext::UseProgram(0);
        GlContext::DeleteProgram(m_program);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    GLint Uniform(const char* name) { return GlContext::GetUniformLocation(m_program, name); }
    GLuint m_program = 0;
};

// One row of the table: bring the wrapper to a known state, run the counted calls, then compare
// the number of calls that reached the GL function named in entry. Other GL functions called on
// the way are not checked.
struct RedundantCase {
    const char* what;
    std::function<void(GlWrapper&)> before;  // not counted
    std::function<void(GlWrapper&)> counted;
    const char* entry;
    int calls;
};

}  // namespace

TEST_F(GlWrapper, redundant_state_changes_reach_gl_once)
{
    // Static, because with no buffer bound GL keeps the address itself and not a copy of the data.
    static const GLfloat kArray[8] = {};
    GLuint texture = 0;
    GlContext::GenTextures(1, &texture);
    // The rows run in this order in one context, so a row without a setup step starts from what
    // SetUp and the rows before it left behind. The tolerance rows come in pairs where both sides
    // of the limit matter: alpha going from 0 to 0.004 is skipped, while 0.006 goes through. A
    // change in a single component is enough, as with the 0.99 in the Uniform4f row.
    // VertexAttrib3f leaves w at 1, which is why it can match an earlier VertexAttrib4f of 1, 0,
    // 0, 1.
    const RedundantCase cases[] = {
        {"Enable(GL_BLEND) twice", [](GlWrapper&) { GlContext::Disable(GL_BLEND); },
         [](GlWrapper&) { GlContext::Enable(GL_BLEND); GlContext::Enable(GL_BLEND); }, "glEnable", 1},
        {"Enable(GL_DITHER) is not shadowed", nullptr,
         [](GlWrapper&) { GlContext::Enable(GL_DITHER); GlContext::Enable(GL_DITHER); }, "glEnable", 2},
        {"ClearColor within 0.005", [](GlWrapper&) { GlContext::ClearColor(0, 0, 0, 0); },
         [](GlWrapper&) { GlContext::ClearColor(0, 0, 0, 0.004f); }, "glClearColor", 0},
        {"ClearColor beyond 0.005", [](GlWrapper&) { GlContext::ClearColor(0, 0, 0, 0); },
         [](GlWrapper&) { GlContext::ClearColor(0, 0, 0, 0.006f); }, "glClearColor", 1},
        {"BindBuffer of another target", nullptr,
         [](GlWrapper&) { GlContext::BindBuffer(GL_PIXEL_PACK_BUFFER, 7); }, "glBindBuffer", 0},
        {"LineWidth within 0.05", [](GlWrapper&) { GlContext::LineWidth(4); },
         [](GlWrapper&) { GlContext::LineWidth(4.02f); }, "glLineWidth", 0},
        {"one texture per unit whatever the target", [](GlWrapper&) { GlContext::BindTexture(GL_TEXTURE_2D, 0); },
         [texture](GlWrapper&) {
             // The unit remembers one texture name and not its target, so the second bind with the
             // same name is expected to be skipped although the target differs.
             GlContext::BindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
             GlContext::BindTexture(GL_TEXTURE_2D, texture);
         }, "glBindTexture", 1},
        {"BlendFunc then the same as separate factors", [](GlWrapper&) { GlContext::BlendFunc(GL_ONE, GL_ZERO); },
         [](GlWrapper&) {
             // BlendFunc uses its pair for both colour and alpha, so the separate call with that
             // pair given twice asks for the state already set.
             GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
             GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
         }, "glBlendFunc", 1},
        {"Viewport twice", nullptr,
         [](GlWrapper&) { GlContext::Viewport(1, 2, 300, 400); GlContext::Viewport(1, 2, 300, 400); }, "glViewport", 1},
        {"PolygonOffset units within 0.00001", [](GlWrapper&) { GlContext::PolygonOffset(1, 0); },
         [](GlWrapper&) { GlContext::PolygonOffset(1.0005f, 0.000005f); }, "glPolygonOffset", 0},
        {"UseProgram of the program in use", nullptr,
         [](GlWrapper& t) { GlContext::UseProgram(t.m_program); }, "glUseProgram", 0},
        {"Uniform1f within 0.0001", [](GlWrapper& t) { GlContext::Uniform1f(t.Uniform("u_scale"), 1.0f); },
         [](GlWrapper& t) { GlContext::Uniform1f(t.Uniform("u_scale"), 1.00005f); }, "glUniform1f", 0},
        {"Uniform1f beyond 0.0001", [](GlWrapper& t) { GlContext::Uniform1f(t.Uniform("u_scale"), 1.0f); },
         [](GlWrapper& t) { GlContext::Uniform1f(t.Uniform("u_scale"), 1.0002f); }, "glUniform1f", 1},
        {"Uniform2f within 0.001", [](GlWrapper& t) { GlContext::Uniform2f(t.Uniform("u_offset"), 0.5f, 0.5f); },
         [](GlWrapper& t) { GlContext::Uniform2f(t.Uniform("u_offset"), 0.5005f, 0.5f); }, "glUniform2f", 0},
        {"Uniform4f within 0.001", [](GlWrapper& t) { GlContext::Uniform4f(t.Uniform("u_tint"), 1, 1, 1, 1); },
         [](GlWrapper& t) { GlContext::Uniform4f(t.Uniform("u_tint"), 1, 1, 1, 1.0005f); }, "glUniform4f", 0},
        {"Uniform4f beyond 0.001", [](GlWrapper& t) { GlContext::Uniform4f(t.Uniform("u_tint"), 1, 1, 1, 1); },
         [](GlWrapper& t) { GlContext::Uniform4f(t.Uniform("u_tint"), 1, 1, 0.99f, 1); }, "glUniform4f", 1},
        {"Uniform1i unchanged", [](GlWrapper& t) { GlContext::Uniform1i(t.Uniform("u_mode"), 3); },
         [](GlWrapper& t) { GlContext::Uniform1i(t.Uniform("u_mode"), 3); }, "glUniform1i", 0},
        {"constant attribute within 0.001", [](GlWrapper&) { GlContext::VertexAttrib4f(2, 1, 0, 0, 1); },
         [](GlWrapper&) { GlContext::VertexAttrib3f(2, 1, 0.0005f, 0); }, "glVertexAttrib4f", 0},
        {"attribute array enabled twice", [](GlWrapper&) { GlContext::DisableVertexAttribArray(0); },
         [](GlWrapper&) { GlContext::EnableVertexAttribArray(0); GlContext::EnableVertexAttribArray(0); },
         "glEnableVertexAttribArray", 1},
        {"same array layout twice", [](GlWrapper&) { GlContext::BindBuffer(GL_ARRAY_BUFFER, 0); },
         [](GlWrapper&) {
             // The setup step unbinds the array buffer, so the last argument is a client address
             // and not an offset into a buffer.
             GlContext::VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kArray);
             GlContext::VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kArray);
         }, "glVertexAttribPointer", 1},
    };
    for (const RedundantCase& c : cases) {
        // Calling an empty std::function throws, so rows with nullptr as setup must be passed
        // over.
        if (c.before) c.before(*this);
        // Comes after the setup step, whose own GL calls would otherwise be included in the count.
        glcount::Reset();
        c.counted(*this);
        EXPECT_EQ(glcount::Calls(c.entry), c.calls) << c.what;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << c.what;
    }
    GlContext::Disable(GL_DITHER);
    GlContext::BindTexture(GL_TEXTURE_2D, 0);
    GlContext::DeleteTextures(1, &texture);
}

TEST_F(GlWrapper, skipped_calls_leave_gl_in_the_state_asked_for)
{
    GlContext::Enable(GL_BLEND);
    GlContext::Enable(GL_BLEND);
    GlContext::Viewport(10, 20, 640, 360);
    GlContext::ClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    GlContext::ClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    // Asks GL directly and not the wrapper, so a wrapper that remembers a state without ever
    // setting it is caught.
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{10, 20, 640, 360}));
    GLfloat clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_FLOAT_EQ(clear[1], 0.4f);
    // The second Enable was redundant, but a change back must still get through.
    GlContext::Disable(GL_BLEND);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST_F(GlWrapper, switching_programs_drops_the_arrays_of_the_previous_one)
{
    static const GLfloat kArray[8] = {};
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kArray);
    // Leaving a program must switch off its arrays in GL too, since an enabled client array would
    // be read by the next draw even if the new program has no use for it.
    GlContext::UseProgram(0);
    // Starts at the opposite of the expected value, so an unanswered query can't pass.
    GLint enabled = 1;
    glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0);
    GlContext::UseProgram(m_program);
    glcount::Reset();
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kArray);
    // Same index, layout and address as before the switch, yet both calls must reach GL: the
    // switch also has to clear what the wrapper remembers. Had it kept the old record, both counts
    // would be 0 and the array would stay off.
    EXPECT_EQ(glcount::Calls("glEnableVertexAttribArray"), 1);
    EXPECT_EQ(glcount::Calls("glVertexAttribPointer"), 1);
}

TEST_F(GlWrapper, arrays_of_other_types_reach_gl_as_given)
{
    static const GLubyte kColours[16] = {};
    static const GLfloat kFloats[16] = {};
    // With GL_TRUE a byte of 255 reaches the shader as 1.0; the type and this flag must both
    // arrive unchanged.
    GlContext::VertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, kColours);
    GLint type = 0, normalized = 0;
    glGetVertexAttribiv(2, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
    glGetVertexAttribiv(2, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &normalized);
    EXPECT_EQ(type, GL_UNSIGNED_BYTE);
    EXPECT_EQ(normalized, GL_TRUE);
    // a float layout of the same size and stride afterwards is set for real
    GlContext::VertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 0, kFloats);
    // The same address, size and stride as in the byte call, now with the float type, so the type
    // read back shows that the float layout replaced it. Nothing is drawn, so the bytes are never
    // read as floats.
    GlContext::VertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 0, kColours);
    glGetVertexAttribiv(2, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
    EXPECT_EQ(type, GL_FLOAT);
}

TEST_F(GlWrapper, a_texture_name_bound_again_after_deletion_is_bound_for_real)
{
    // Deleting a bound texture unbinds it in GL; the name then stands for a
    // new texture object, which must really be bound.
    GLuint texture = 0;
    GlContext::GenTextures(1, &texture);
    // A unit other than 0, so the wrapper has to forget the name on the unit where it was bound.
    GlContext::ActiveTexture(GL_TEXTURE3);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    GlContext::DeleteTextures(1, &texture);
    glcount::Reset();
    // GLES lets a program bind a name that is no longer in use and creates a new object for it. If
    // the wrapper still held the old name for unit 3, it would skip this call and leave 0 bound.
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    EXPECT_EQ(glcount::Calls("glBindTexture"), 1);
    GLint bound = 0;
    // Answers for the active unit, which is still unit 3 here.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(texture));
    GlContext::BindTexture(GL_TEXTURE_2D, 0);
    GlContext::DeleteTextures(1, &texture);
    // Puts unit 0 back, so later texture calls don't land on unit 3.
    GlContext::ActiveTexture(GL_TEXTURE0);
}

TEST_F(GlWrapper, occlusion_queries_begin_once_and_end_only_when_begun)
{
    ASSERT_TRUE(GlContext::SupportQuery());
    // Ending a query that was never begun is GL_INVALID_OPERATION, so the absence of an error
    // shows that the call was held back.
    GlContext::EndQuery(GL_ANY_SAMPLES_PASSED_EXT);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLuint query = 0;
    GlContext::GenQueries(1, &query);
    GlContext::BeginQuery(GL_ANY_SAMPLES_PASSED_EXT, query);
    // Beginning a query while one is active on that target is an error in GL as well. The two
    // EndQuery calls below repeat the check for the other end: the first closes the query and the
    // second must not reach GL.
    GlContext::BeginQuery(GL_ANY_SAMPLES_PASSED_EXT, query);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GlContext::EndQuery(GL_ANY_SAMPLES_PASSED_EXT);
    GlContext::EndQuery(GL_ANY_SAMPLES_PASSED_EXT);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GlContext::DeleteQueries(1, &query);
}

TEST_F(GlWrapper, same_program_twice_shares_one_name_until_the_last_delete)
{
    GlShaderProgram& registry = GlShaderProgram::GetInstance();
    // SetUp already created this program from the same sources, so the name now has two users and
    // needs two deletes.
    GLuint again = registry.CreateProgramBySource(kProbeVertex, kProbeFragment, kProbeAttributes);
    EXPECT_EQ(again, m_program);
    GlContext::DeleteProgram(again);
    EXPECT_NE(registry.GetProgram(m_program), nullptr);
    // Fetched while the program is still registered, because after the last delete there is no
    // record left to ask.
    GLuint shader = registry.GetProgram(m_program)->GetAttachedShader(0);
    GlContext::UseProgram(0);
    GlContext::DeleteProgram(m_program);
    EXPECT_EQ(registry.GetProgram(m_program), nullptr);
    EXPECT_EQ(registry.GetShader(shader), nullptr) << "its shaders went with it";
    // TearDown deletes m_program, so it needs a live program again.
    m_program = registry.CreateProgramBySource(kProbeVertex, kProbeFragment, kProbeAttributes);
    ASSERT_NE(m_program, 0u);
}

TEST_F(GlWrapper, deleting_the_program_in_use_drops_its_arrays_and_its_shadow)
{
    static const GLfloat kArray[8] = {};
    GlContext::GetAttribLocation(m_program, "a_color");
    GlContext::EnableVertexAttribArray(2);
    GlContext::VertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, kArray);
    // Deleted while in use, with no UseProgram(0) first. Plain GL would keep such a program
    // current until another is chosen, so the 0 expected below means that the wrapper takes it out
    // of use itself.
    GlContext::DeleteProgram(m_program);
    // Both start at values the test does not expect, so an unanswered query fails.
    GLint enabled = 1, current = -1;
    glGetVertexAttribiv(2, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(enabled, 0) << "a client array left on for whichever program comes next";
    EXPECT_EQ(current, 0);
    // A new program that takes the same name is put in use for real.
    m_program = GlShaderProgram::GetInstance().CreateProgramBySource(kProbeVertex, kProbeFragment, kProbeAttributes);
    ASSERT_NE(m_program, 0u);
    glcount::Reset();
    GlContext::UseProgram(m_program);
    // GL may hand out the freed name again. If the wrapper still took that name for the one in
    // use, it would skip the call and the count would be 0.
    EXPECT_EQ(glcount::Calls("glUseProgram"), 1);
}
