/*
 * Gives the renderer's tests file access, a reference cipher and a shared GL context. The
 * data-file helpers cut their input into chunks of 1024 bytes, send the chosen ones twice through
 * the openssl program by way of files in a TempDir, and put the results back in place. GL tests
 * call EnsureGlContext before the drawing helpers, which work through the wrapper it sets up.
 * State set in that context lasts from one test to the next, so DrawTexture sets what it depends
 * on and RestoreDrawState puts defaults back.
 */
#include "renderer_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "EncryptedFileReader.h"
#include "GlContext.h"
#include "platform/render_pbuffer_context.h"

const char kTestKey1Hex[] = "000102030405060708090a0b0c0d0e0f";
const char kTestKey2Hex[] = "2b7e151628aed2a6abf7158809cf4f3c";

std::string FixturePath(const char* name) { return std::string(RENDERER_FIXTURES) + "/" + name; }
std::string ShaderFixtureDir() { return RENDERER_SHADERS; }

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text)
{
    WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "renderer_test_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with a terminating zero.
    // If it fails, m_path stays empty and the destructor removes nothing.
    name.push_back('\0');
    m_path = mkdtemp(name.data()) ? name.data() : "";
}

TempDir::~TempDir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the process.
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

std::vector<uint8_t> OpensslEcb(bool decrypt, const char* keyHex, const std::vector<uint8_t>& bytes)
{
    // Rounds down to whole blocks: 1000 bytes give 992, and the last 8 are appended unchanged.
    // Input under 16 bytes returns without running openssl.
    size_t whole = bytes.size() / 16 * 16;
    if (whole == 0) return bytes;
    TempDir dir;
    WriteBytes(dir.File("in"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + whole));
    // -nopad keeps the output as long as the input; with padding, openssl would add a block when
    // enciphering.
    std::string command = std::string("openssl enc -aes-128-ecb -nopad ") + (decrypt ? "-d" : "-e") + " -K " +
                          keyHex + " -in " + dir.File("in") + " -out " + dir.File("out");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<uint8_t> result = ReadBytes(dir.File("out"));
    EXPECT_EQ(result.size(), whole);
    result.insert(result.end(), bytes.begin() + whole, bytes.end());
    return result;
}

namespace {

// Below 32768 bytes each chunk is transformed, from there on only every 32nd: 70000 bytes change
// at 0, 32768 and 65536. The transform must keep the length, as its result is copied back over the
// same place.
template <typename Transform>
std::vector<uint8_t> ByChunkRule(const std::vector<uint8_t>& in, Transform transform)
{
    std::vector<uint8_t> out = in;
    const size_t total = in.size();
    for (size_t at = 0, chunk = 0; at < total; at += 1024, ++chunk) {
        if (total >= 32768 && chunk % 32 != 0) continue;
        size_t n = std::min<size_t>(1024, total - at);
        std::vector<uint8_t> piece(in.begin() + at, in.begin() + at + n);
        piece = transform(piece);
        std::copy(piece.begin(), piece.end(), out.begin() + at);
    }
    return out;
}

}  // namespace

std::vector<uint8_t> EncipherDataFile(const std::vector<uint8_t>& plain)
{
    return ByChunkRule(plain, [](const std::vector<uint8_t>& piece) {
        return OpensslEcb(false, kTestKey1Hex, OpensslEcb(false, kTestKey2Hex, piece));
    });
}

// Key 1 went on last, so it comes off first. The length is unchanged, so the rule picks the same
// chunks as when enciphering.
std::vector<uint8_t> DecipherDataFile(const std::vector<uint8_t>& stored)
{
    return ByChunkRule(stored, [](const std::vector<uint8_t>& piece) {
        return OpensslEcb(true, kTestKey2Hex, OpensslEcb(true, kTestKey1Hex, piece));
    });
}

// The static runs its lambda once, so a failed attempt is remembered too and not retried. The
// context is kept until the process ends.
bool EnsureGlContext()
{
    static RenderPbufferContext* context = [] {
        auto* made = new RenderPbufferContext(1920, 720);
        if (made->IsCurrent()) GlContext::InitGlContext();
        return made;
    }();
    return context->IsCurrent();
}

void RestoreDrawState()
{
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
    GlContext::Disable(GL_DEPTH_TEST);
    GlContext::Disable(GL_CULL_FACE);
    GlContext::Disable(GL_BLEND);
    GlContext::DepthMask(GL_TRUE);
    GlContext::DepthFunc(GL_LESS);
    GlContext::ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    GlContext::FrontFace(GL_CCW);
    GlContext::UseProgram(0);
}

std::vector<Rgba> DrawTexture(GLuint program, GLuint texture, int width, int height)
{
    static const GLfloat kPositions[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
    static const GLfloat kTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    static const GLfloat kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
    GlContext::Viewport(0, 0, width, height);
    GlContext::Disable(GL_BLEND);
    GlContext::Disable(GL_DEPTH_TEST);
    // Whatever culling, scissor or colour mask a script left behind.
    GlContext::Disable(GL_CULL_FACE);
    // Scissor and colour mask also limit glClear, so both are reset before it.
    GlContext::Disable(GL_SCISSOR_TEST);
    GlContext::ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    GlContext::ClearColor(0, 0, 0, 0);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    GlContext::UseProgram(program);
    GlContext::UniformMatrix4fv(GlContext::GetUniformLocation(program, "mvp_matrix"), 1, GL_FALSE, kIdentity);
    GlContext::Uniform4f(GlContext::GetUniformLocation(program, "base_color"), 1, 1, 1, 1);
    GlContext::Uniform1i(GlContext::GetUniformLocation(program, "texture0"), 0);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kPositions);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
    // A colour array another draw left enabled would be read instead.
    GlContext::DisableVertexAttribArray(2);
    // With its array off, attribute 2 takes this constant white for each vertex.
    GlContext::VertexAttrib4f(2, 1, 1, 1, 1);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    std::vector<Rgba> pixels(static_cast<size_t>(width) * height);
    GlContext::ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}
