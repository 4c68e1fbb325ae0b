#pragma once
// Helpers shared by the renderer's tests: fixture paths, files, the
// openssl command line as the cipher oracle, and (GL tests) one headless
// context with a textured full-screen draw.

#include <GLES3/gl3.h>

#include <cstdint>
#include <string>
#include <vector>

// The test fixtures' keys (tests/fixtures/test_data_keys.txt).
extern const char kTestKey1Hex[];
extern const char kTestKey2Hex[];

std::string FixturePath(const char* name);
std::string ShaderFixtureDir();
std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);

// A fresh folder under the build's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string File(const char* name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// AES-128-ECB of the whole blocks of bytes by the openssl command line;
// the bytes after them are left as they are.
std::vector<uint8_t> OpensslEcb(bool decrypt, const char* keyHex, const std::vector<uint8_t>& bytes);
// A plain file stored by the data-file chunk rule, made with openssl:
// enciphered chunks hold AES(key1, AES(key2, plain)).
std::vector<uint8_t> EncipherDataFile(const std::vector<uint8_t>& plain);
// The inverse, also by openssl.
std::vector<uint8_t> DecipherDataFile(const std::vector<uint8_t>& stored);

// GL tests: makes the one 1920x720 pbuffer context current and sets up the
// wrapper; false when no context could be made.
bool EnsureGlContext();

// Back to GL's defaults for what the model and geometry drawing turns on
// (depth test, culling, blending), so the next test starts from them.
void RestoreDrawState();

struct Rgba {
    uint8_t r, g, b, a;
};
// Draws a textured quad over the viewport (0, 0, width, height) with the
// program ("a_position" 0, "a_texcoord" 1, mvp_matrix identity, base_color
// white, texture0 on unit 0) and reads the pixels back, bottom row first.
std::vector<Rgba> DrawTexture(GLuint program, GLuint texture, int width, int height);
