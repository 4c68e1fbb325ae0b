// Shader files: merged, plain and enciphered (by the openssl command line),
// compiled, linked and drawn; bad files fail with a logged message.
#include <gtest/gtest.h>

#include <filesystem>

#include "EncryptedFileReader.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// Hands a_position through as the clip-space position, so the quad in DrawCentre covers the whole
// viewport without any matrix.
const char kPlainVertex[] = "#version 100\nattribute vec4 a_position;\nvoid main() { gl_Position = a_position; }\n";
// Repeats the version, precision and uniform lines that kMainFragment has too, so a merge has
// duplicates to drop. It also defines Shade(), which kMainFragment calls without declaring, so the
// two compile only together and with this one first.
const char kHeaderFragment[] =
    "#version 100\nprecision mediump float;\nuniform vec4 shade;\n// shared note\nvec4 Shade() { return shade; }\n";
// The last line has no newline.
const char kMainFragment[] =
    "#version 100\nprecision mediump float;\nuniform vec4 shade;\n// shared note\n"
    "void main() { gl_FragColor = Shade() + vec4(1.0, 0.5, 0.25, 1.0); }";
// The list ends at the null pointer. DrawCentre feeds attribute 0, so the one name here has to end
// up at location 0 of the linked program.
const char* const kAttributes[] = {"a_position", nullptr};

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string SourceOf(GLuint shader)
{
    char source[4096] = {};
    glGetShaderSource(shader, sizeof source, nullptr, source);
    return source;
}

// The colour in the middle of a full-screen draw of the program.
Rgba DrawCentre(GLuint program)
{
    // Four vertices of x, y, z, w in triangle-strip order: lower left, lower right, upper left,
    // upper right. The corners at -1 and 1 are the edges of clip space, so the pixel read back
    // below lies well inside the quad.
    static const GLfloat kQuad[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
    GlContext::Viewport(0, 0, 64, 64);
    GlContext::ClearColor(0, 0, 0, 0);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    GlContext::UseProgram(program);
    // With no array buffer bound, the last argument of VertexAttribPointer is an address in client
    // memory. With a buffer bound, GL would take kQuad as an offset into it.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kQuad);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    Rgba centre{};
    GlContext::ReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &centre);
    GlContext::UseProgram(0);
    return centre;
}

// The tolerance of 2 absorbs the rounding to bytes: 0.5 * 255 is 127.5 and 0.25 * 255 is 63.75,
// compared with 128 and 64. Alpha is not compared.
void ExpectColour(const Rgba& got, int r, int g, int b, const char* what)
{
    EXPECT_NEAR(got.r, r, 2) << what;
    EXPECT_NEAR(got.g, g, 2) << what;
    EXPECT_NEAR(got.b, b, 2) << what;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The shader registry and the data file keys outlive a single test, while gtest builds a new
// fixture, and with it a new m_dir, for each one. SetUp therefore points the registry at the new
// directory and loads the keys every time.
class ShaderFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        RenderFrame::GetInstance()->Initialize(nullptr);  // hands the reader to the registry
        // Needed before every test, not just the first, because
        // bad_shader_files_fail_with_a_message_and_no_gl_error ends with the keys cleared.
        ASSERT_TRUE(EncryptedFileReader::LoadDataFileKeys(FixturePath("test_data_keys.txt").c_str()));
        GlShaderProgram::GetInstance().SetShaderPath(m_dir.Path().c_str());
    }
    // Reading the error also resets it, so an error left behind is reported by the test that
    // caused it and does not spill into the next.
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }
    void Write(const char* name, const std::string& text) { WriteText(m_dir.File(name), text); }
    void WriteEnciphered(const char* name, const std::string& text) { WriteBytes(m_dir.File(name), EncipherDataFile(Bytes(text))); }
    TempDir m_dir;
};

}  // namespace

TEST_F(ShaderFiles, merged_files_keep_declarations_once_and_the_last_line_without_newline)
{
    Write("plain.vert", kPlainVertex);
    Write("header.frag", kHeaderFragment);
    Write("main.frag", kMainFragment);
    GlShaderProgram& registry = GlShaderProgram::GetInstance();
    const char* const order1[] = {"header.frag", "main.frag", nullptr};
    const char* const order2[] = {"main.frag", "header.frag", nullptr};
    GLuint shader = registry.LoadMultiShaderFile(order1, GL_FRAGMENT_SHADER);
    ASSERT_NE(shader, 0u);
    // same key whichever order; this order would not even compile
    EXPECT_EQ(registry.LoadMultiShaderFile(order2, GL_FRAGMENT_SHADER), shader);

    std::string source = SourceOf(shader);
    // The merged text starts with a comment line that names the files in the given order, each
    // followed by '#'. Searching backwards from position 0 can match at the start only, which
    // makes this a prefix test.
    EXPECT_EQ(source.rfind("//header.frag#main.frag#\n", 0), 0u) << source;
    // Both files hold this line and the uniform line below, so a count of 1 shows that the second
    // copy was dropped, and a count of 0 would show that both were lost.
    EXPECT_EQ(Count(source, "precision mediump float;"), 1);
    EXPECT_EQ(Count(source, "uniform vec4 shade;"), 1);
    EXPECT_EQ(Count(source, "// shared note"), 2) << "plain lines are all kept";
    EXPECT_EQ(Count(source, "void main()"), 1) << "the last line without newline is kept";

    const char* const vertex[] = {"plain.vert", nullptr};
    GLuint program = registry.CreateProgramByFile(vertex, order1, kAttributes);
    ASSERT_NE(program, 0u);
    // The uniform shade is not set here, and GL starts uniforms at zero after linking, so Shade()
    // adds nothing and the colour is (1.0, 0.5, 0.25), which is 255, 128, 64 in bytes.
    ExpectColour(DrawCentre(program), 255, 128, 64, "merged program");
    GlContext::DeleteProgram(program);
}

TEST_F(ShaderFiles, openssl_enciphered_pair_decrypts_links_and_draws)
{
    WriteEnciphered("secret.vert", kPlainVertex);
    WriteEnciphered("header.frag", kHeaderFragment);
    WriteEnciphered("main.frag", kMainFragment);
    // the single-file path deciphers too, like the merged one
    const char* const vertex[] = {"secret.vert", nullptr};
    const char* const fragment[] = {"header.frag", "main.frag", nullptr};
    GLuint program = GlShaderProgram::GetInstance().CreateProgramByFile(vertex, fragment, kAttributes);
    ASSERT_NE(program, 0u);
    ExpectColour(DrawCentre(program), 255, 128, 64, "enciphered program");
    GlContext::DeleteProgram(program);
}

TEST_F(ShaderFiles, enciphered_shader_larger_than_the_read_buffer_fails)
{
    // A complete shader that fits the buffer. Its success shows that keys and deciphering work, so
    // the failure of the large file below can be put down to its size.
    WriteEnciphered("small.frag", std::string(kHeaderFragment) + "void main() { gl_FragColor = Shade(); }\n");
    // Grows by whole comment lines until the text is longer than kSourceBufferSize, so it passes
    // the limit by less than one filler line.
    std::string large = kMainFragment;
    large += "\n";
    while (large.size() <= GlShaderProgram::kSourceBufferSize) large += "// filler line of a long shader file\n";
    WriteEnciphered("large.frag", large);
    GlShaderProgram& registry = GlShaderProgram::GetInstance();
    ASSERT_NE(registry.LoadShaderFile("small.frag", GL_FRAGMENT_SHADER), 0u) << "read before the large one";
    testing::internal::CaptureStdout();
    EXPECT_EQ(registry.LoadShaderFile("large.frag", GL_FRAGMENT_SHADER), 0u);
    // The result 0 alone would prove little, because this source calls Shade() without defining it
    // and could not compile either. The message shows that it failed while being read.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot Read Encrypted Shader File"), std::string::npos);
}

TEST_F(ShaderFiles, bad_shader_files_fail_with_a_message_and_no_gl_error)
{
    Write("plain.vert", kPlainVertex);
    Write("good.frag", kMainFragment);
    Write("header.frag", kHeaderFragment);
    const char* const good[] = {"header.frag", "good.frag", nullptr};
    const char* const plainVertex[] = {"plain.vert", nullptr};
    // This program uses the vertex shader from plain.vert, which the failing cases below ask for
    // as well. It is kept alive to show that their clean-up leaves the shared shader alone.
    GLuint working = GlShaderProgram::GetInstance().CreateProgramByFile(plainVertex, good, kAttributes);
    ASSERT_NE(working, 0u);
    // Two damaged copies of the same enciphered text: one keeps its length but has a single bit of
    // byte 20 flipped, the other loses its second half.
    std::vector<uint8_t> tampered = EncipherDataFile(Bytes(kMainFragment));
    tampered[20] ^= 0x40;
    std::vector<uint8_t> truncated = EncipherDataFile(Bytes(kMainFragment));
    truncated.resize(truncated.size() / 2);
    // A case with write set to false leaves the file absent, unlike empty.frag, which exists with
    // no bytes. cut.frag keeps 60 characters: the lines of 13, 25 and 20 characters with their
    // line ends make 58, then the two slashes of the comment follow, so it has no main().
    struct Case {
        const char* name;
        std::vector<uint8_t> content;
        bool write;
    } const cases[] = {
        {"missing.frag", {}, false},
        {"empty.frag", {}, true},
        {"cut.frag", Bytes(std::string(kMainFragment).substr(0, 60)), true},
        {"tampered.frag", tampered, true},
        {"truncated.frag", truncated, true},
    };
    const char* const vertex[] = {"plain.vert", nullptr};
    for (const Case& c : cases) {
        if (c.write) WriteBytes(m_dir.File(c.name), c.content);
        const char* const fragment[] = {c.name, nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(GlShaderProgram::GetInstance().CreateProgramByFile(vertex, fragment, kAttributes), 0u) << c.name;
        // Any output will do here, because the cases fail at different stages and their messages
        // differ.
        EXPECT_FALSE(testing::internal::GetCapturedStdout().empty()) << c.name;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << c.name;
    }
    // without keys an enciphered file cannot be read at all
    WriteEnciphered("locked.frag", kMainFragment);
    // Comes after the table of cases, since the damaged enciphered files should fail because of
    // their content and not for want of keys.
    EncryptedFileReader::ClearDataFileKeys();
    const char* const locked[] = {"locked.frag", nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(GlShaderProgram::GetInstance().CreateProgramByFile(vertex, locked, kAttributes), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no data file keys"), std::string::npos);
    // the failures took no shader away from the program that uses it
    GLuint shared = GlShaderProgram::GetInstance().GetProgram(working)->GetAttachedShader(0);
    // A failed program creation must release only its own hold on the shader. If it dropped the
    // entry itself, this lookup would give null although the working program still has the shader
    // attached.
    EXPECT_NE(GlShaderProgram::GetInstance().GetShader(shared), nullptr);
    ExpectColour(DrawCentre(working), 255, 128, 64, "program sharing the vertex shader");
    GlContext::DeleteProgram(working);
}

TEST_F(ShaderFiles, sources_must_begin_with_a_comment_line)
{
    // The vertex source starts with its version line and is the bad one. The fragment source
    // starts with "//ok.frag", and that first line is also the name under which the last check
    // looks it up.
    const char* const vertex[] = {kPlainVertex, nullptr};
    const char* const fragment[] = {"//ok.frag\n#version 100\nvoid main() { gl_FragColor = vec4(1.0); }\n", nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(GlShaderProgram::GetInstance().CreateProgramBySource(vertex, fragment, kAttributes), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Must Begin With A Comment Row"), std::string::npos);
    EXPECT_EQ(GlShaderProgram::GetInstance().GetShader("//ok.frag"), nullptr) << "the other shader is not kept";
}
