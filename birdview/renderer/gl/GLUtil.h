#pragma once
// GL utilities: empty textures, textures and cube maps decoded from image
// files through the image library, viewport dumps and error printing.
// Render thread only.
//
// Decoded pixels are uploaded in the image library's memory order, which on
// this little-endian target is blue, green, red (alpha); the shader header
// "texture_bgra.frag" of the programs that draw such textures swaps it back.

#include <GLES3/gl3.h>

#include <cstdint>

struct TextureInfo {
    GLuint texture = 0;
    int width = 0;
    int height = 0;
    int components = 0;  // 3 RGB, 4 RGBA, 0 unknown
};

class GLUtil {
public:
    static void Initialized();
    static void Deinitialized();

    static GLuint GenerateTexture(int format, int width, int height, bool mipmapped);
    static void GenerateTextures(GLuint* names, int count, int format, int width, int height, bool mipmapped);

    // The zero record when nothing could be decoded (a cube map keeps the
    // texture name it created).
    static TextureInfo LoadTextureFromData(const char* name, uint8_t* bytes, long size);
    static TextureInfo LoadTextureFromFile(const char* path);
    static TextureInfo LoadCubeMapTexture(const char* paths[6]);

    // Dumps the viewport to "<directory>/Sanp<n>_<w>x<h>.rgba".
    static void SnapScreen(const char* directory);

    static void CheckGLError(const char* name);
    static void CheckEGLError(const char* name);
};
