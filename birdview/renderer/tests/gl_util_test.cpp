// Textures from PNG and JPEG files through the image library: component
// counts, colours drawn through the programs that show picture files, and
// bad files; cube maps and screen dumps.
#include <gtest/gtest.h>

#include <filesystem>

#include "EncryptedFileReader.h"
#include "GLUtil.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "gl_call_counter.h"
#include "renderer_test_support.h"

namespace {

// Ends with nullptr because the list is passed on without a length.
const char* const kAttributes[] = {"a_position", "a_texcoord", "a_color", nullptr};

// Shader source files that are joined into one program. Both vectors must end with nullptr, since
// Build hands over just their data pointers and no sizes.
struct ProgramFiles {
    const char* what;
    std::vector<const char*> vertex;
    std::vector<const char*> fragment;
};

// The programs that draw pictures loaded from files, and one that draws
// textures the renderer made itself.
const ProgramFiles kPicturePrograms[] = {
    {"texture program", {"mvp.vert", "texcoord2d.vert", "main_pos_tex.vert", nullptr},
     {"texture_bgra.frag", "main_tex_ucolor.frag", nullptr}},
    {"geometry program", {"color.vert", "mvp.vert", "texcoord2d.vert", "main_pos_tex_color.vert", nullptr},
     {"texture_bgra.frag", "main_tex_acolor_ucolor.frag", nullptr}},
};
// Same as the texture program but for the first fragment file, so a difference in the drawn
// colours comes from that header alone.
const ProgramFiles kRenderedTextureProgram = {
    "rendered-texture program", {"mvp.vert", "texcoord2d.vert", "main_pos_tex.vert", nullptr},
    {"texture_rgba.frag", "main_tex_ucolor.frag", nullptr}};

// The shader path is set before the files are named, because the names in the lists carry no
// directory. The caller checks for 0 and deletes the program.
GLuint Build(const ProgramFiles& files)
{
    GlShaderProgram::GetInstance().SetShaderPath(ShaderFixtureDir().c_str());
    return GlShaderProgram::GetInstance().CreateProgramByFile(files.vertex.data(), files.fragment.data(), kAttributes);
}

// Compares channel by channel, so with a tolerance of 6 a red of 249 still passes for 255. The
// size check comes first because the loop indexes both vectors by the length of want; when it
// fails, it leaves this helper but not the calling test.
void ExpectPixels(const std::vector<Rgba>& got, const std::vector<Rgba>& want, int tolerance, const char* what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].r, want[i].r, tolerance) << what << " pixel " << i;
        EXPECT_NEAR(got[i].g, want[i].g, tolerance) << what << " pixel " << i;
        EXPECT_NEAR(got[i].b, want[i].b, tolerance) << what << " pixel " << i;
        EXPECT_NEAR(got[i].a, want[i].a, tolerance) << what << " pixel " << i;
    }
}

class Textures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs without a context.
        ASSERT_TRUE(EnsureGlContext());
        GLUtil::Initialized();
    }
    void TearDown() override
    {
        // Read before Deinitialized, so that an error seen here was raised by the test and not by
        // the cleanup. A test that provokes an error on purpose has to consume it first.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        GLUtil::Deinitialized();
    }
    // gtest builds a new fixture object for each test, so each one starts with its own directory.
    TempDir m_dir;
};

const Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

}  // namespace

TEST_F(Textures, png_and_jpeg_fixtures_load_with_their_components_and_colours)
{
    // pixels bottom row first, as GL reads them back
    struct Case {
        const char* file;
        // Palette and grey files are expected to arrive with three components, and only the file
        // with alpha has four. PNG is lossless and gets tolerance 0; the JPEG cases allow for
        // rounding in the codec.
        int components, width, height, tolerance;
        // In a 2x2 case the first two entries are the lower row: blue, white, red, green means red
        // and green on top, blue and white below.
        std::vector<Rgba> pixels;
    } const cases[] = {
        {"palette.png", 3, 2, 2, 0, {kBlue, kWhite, kRed, kGreen}},
        {"grey.png", 3, 2, 2, 0, {{170, 170, 170, 255}, kWhite, {0, 0, 0, 255}, {85, 85, 85, 255}}},
        {"rgba.png", 4, 2, 2, 0, {{0, 0, 255, 64}, kWhite, kRed, {0, 255, 0, 128}}},
        {"rgb.png", 3, 2, 2, 0, {kBlue, kWhite, kRed, kGreen}},
        {"red.jpg", 3, 8, 8, 6, std::vector<Rgba>(64, kRed)},
        {"grey.jpg", 3, 8, 8, 3, std::vector<Rgba>(64, {128, 128, 128, 255})},
    };
    GLuint program = Build(kPicturePrograms[0]);
    ASSERT_NE(program, 0u);
    for (const Case& c : cases) {
        TextureInfo info = GLUtil::LoadTextureFromFile(FixturePath(c.file).c_str());
        ASSERT_NE(info.texture, 0u) << c.file;
        EXPECT_EQ(info.components, c.components) << c.file;
        EXPECT_EQ(info.width, c.width) << c.file;
        EXPECT_EQ(info.height, c.height) << c.file;
        // Drawn at the size of the picture, so the result has one pixel per texel: 4 for the 2x2
        // files and 64 for the 8x8 ones.
        ExpectPixels(DrawTexture(program, info.texture, c.width, c.height), c.pixels, c.tolerance, c.file);
        GlContext::DeleteTextures(1, &info.texture);
    }
    GlContext::DeleteProgram(program);
}

TEST_F(Textures, red_png_renders_red_through_each_picture_program)
{
    TextureInfo info = GLUtil::LoadTextureFromFile(FixturePath("red.png").c_str());
    ASSERT_NE(info.texture, 0u);
    for (const ProgramFiles& files : kPicturePrograms) {
        GLuint program = Build(files);
        ASSERT_NE(program, 0u) << files.what;
        ExpectPixels(DrawTexture(program, info.texture, 4, 4), std::vector<Rgba>(16, kRed), 0, files.what);
        GlContext::DeleteProgram(program);
    }
    // The image library's blue-green-red order is left to the shader header:
    // the header for the renderer's own textures shows the picture swapped.
    GLuint program = Build(kRenderedTextureProgram);
    ASSERT_NE(program, 0u);
    // Swapping the first and third channel turns 255,0,0 into 0,0,255. A green or grey picture
    // would look the same either way and prove nothing.
    ExpectPixels(DrawTexture(program, info.texture, 4, 4), std::vector<Rgba>(16, kBlue), 0, kRenderedTextureProgram.what);
    GlContext::DeleteProgram(program);
    GlContext::DeleteTextures(1, &info.texture);
}

TEST_F(Textures, bad_picture_files_give_the_empty_record_and_no_gl_error)
{
    std::vector<uint8_t> png = ReadBytes(FixturePath("rgb.png"));
    WriteBytes(m_dir.File("empty.png"), {});
    // A PNG signature takes 8 bytes and the header chunk 25, so 40 bytes hold a complete header
    // with the picture size but stop inside the start of the next chunk.
    WriteBytes(m_dir.File("cut.png"), std::vector<uint8_t>(png.begin(), png.begin() + 40));
    WriteBytes(m_dir.File("noise.bin"), std::vector<uint8_t>(300, 0x5a));
    WriteText(m_dir.File("text.png"), "not a picture at all");
    const std::string paths[] = {
        m_dir.File("missing.png"), m_dir.File("empty.png"), m_dir.File("cut.png"), m_dir.File("noise.bin"),
        m_dir.File("text.png"),
        FixturePath("rgb16.png"),  // 48 bits per pixel: no upload format
    };
    for (const std::string& path : paths) {
        // Reset for each path, so that an upload is blamed on the file that caused it.
        glcount::Reset();
        TextureInfo info = GLUtil::LoadTextureFromFile(path.c_str());
        EXPECT_EQ(info.texture, 0u) << path;
        // The bitwise or is 0 only if all three fields are 0; a 2x2 picture with 3 components
        // would give 3.
        EXPECT_EQ(info.width | info.height | info.components, 0) << path;
        EXPECT_EQ(glcount::Calls("glTexImage2D"), 0) << path;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << path;
    }
    std::vector<uint8_t> tampered = png;
    // Byte 41 is the first data byte of the chunk after the header: 33 bytes of signature and
    // header, then 8 of length and type. The last 12 bytes are the end chunk. Both stay intact, so
    // the file still looks like a PNG while what lies between is inverted. The subtraction is
    // unsigned and needs a file of at least 12 bytes.
    for (size_t i = 41; i < tampered.size() - 12; ++i) tampered[i] ^= 0xff;
    WriteBytes(m_dir.File("tampered.png"), tampered);
    TextureInfo info = GLUtil::LoadTextureFromFile(m_dir.File("tampered.png").c_str());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Whether a picture with damaged data loads is left open; the test only demands that GL
    // reports no error, so a texture may or may not be there to delete.
    if (info.texture) GlContext::DeleteTextures(1, &info.texture);
}

TEST_F(Textures, cube_map_with_its_third_file_missing_gets_five_faces)
{
    std::string red = FixturePath("red.png"), missing = m_dir.File("missing.png");
    const char* paths[6] = {red.c_str(), red.c_str(), missing.c_str(), red.c_str(), red.c_str(), red.c_str()};
    glcount::Reset();
    TextureInfo info = GLUtil::LoadCubeMapTexture(paths);
    EXPECT_NE(info.texture, 0u);
    // Six paths with one missing leave five uploads; the missing face neither stops the later ones
    // nor costs the whole texture.
    EXPECT_EQ(glcount::Calls("glTexImage2D"), 5);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.components, 3);
    GlContext::BindTexture(GL_TEXTURE_CUBE_MAP, 0);
    GlContext::DeleteTextures(1, &info.texture);
}

TEST_F(Textures, screen_dumps_count_up_and_hold_the_viewport)
{
    GlContext::Viewport(0, 0, 1920, 720);
    GLUtil::SnapScreen(m_dir.Path().c_str());
    GLUtil::SnapScreen(m_dir.Path().c_str());
    // The names carry a running number and the viewport size, and the numbering is expected to
    // start at 0. The size is 1920 * 720 * 4 bytes = 5529600, with no file header. A missing file
    // makes file_size throw, which fails the test.
    for (const char* name : {"Sanp0_1920x720.rgba", "Sanp1_1920x720.rgba"})
        EXPECT_EQ(std::filesystem::file_size(m_dir.File(name)), 5529600u) << name;
}

TEST_F(Textures, empty_textures_and_error_reports)
{
    GLuint names[2] = {};
    GLUtil::GenerateTextures(names, 2, GL_RGBA, 64, 32, true);
    for (GLuint name : names) {
        ASSERT_NE(name, 0u);
        GlContext::BindTexture(GL_TEXTURE_2D, name);
        // Zero is neither of the expected values, so a query that writes nothing is noticed.
        GLint minFilter = 0, wrap = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
        EXPECT_EQ(minFilter, GL_LINEAR_MIPMAP_LINEAR);
        EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
    }
    GlContext::BindTexture(GL_TEXTURE_2D, 0);
    GlContext::DeleteTextures(2, names);

    glEnable(0x7fff);  // no such capability
    testing::internal::CaptureStdout();
    GLUtil::CheckGLError("probe");
    // 0x500 is GL_INVALID_ENUM, raised by the line with the unknown capability. The report must
    // also clear the error, or the check in TearDown would fail.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after probe() glError (0x500)\n");
}
