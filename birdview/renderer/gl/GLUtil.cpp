/*
 * Turns pictures into GL textures by way of FreeImage, makes empty textures, dumps the viewport to
 * a file and prints pending GL and EGL errors. A picture travels from ReadWholeFile through Decode
 * to Upload, which fills the record handed to the caller. A failed 2D load gives a zero record,
 * while a cube map keeps its texture name and shows failure by a zero size. The GL work goes
 * through GlContext and needs a current context; new textures are left bound. Bitmaps are freed
 * before a loader returns, and the snapshot counter is the only state kept between calls.
 */
#include "GLUtil.h"

#include <EGL/egl.h>
#include <FreeImage.h>

#include <cstdio>
#include <vector>

#include "FileBytes.h"
#include "GlContext.h"

namespace {

// The format serves as both internal format and pixel format in the upload; 0 marks a depth that
// cannot be uploaded.
struct PixelFormat {
    GLenum format;
    int components;
};

// By bits per pixel; below 24 bits the picture is converted to 24 first.
// Any other depth has no format: the caller gets the zero record rather
// than a texture uploaded with format 0.
PixelFormat FormatOf(unsigned bpp)
{
    if (bpp == 24) return {GL_RGB, 3};
    if (bpp == 32) return {GL_RGBA, 4};
    return {0, 0};
}

// Opens and decodes an image in memory; converts depths below 24 bits.
// Null when it cannot be decoded.
FIBITMAP* Decode(const char* name, uint8_t* bytes, long size)
{
    if (!bytes || size <= 0) return nullptr;
    FIMEMORY* stream = FreeImage_OpenMemory(bytes, static_cast<DWORD>(size));
    if (!stream) return nullptr;
    FREE_IMAGE_FORMAT type = FreeImage_GetFileTypeFromMemory(stream, 0);
    // The content decides the type; the name's extension is only a fallback for formats without a
    // signature, such as TGA.
    if (type == FIF_UNKNOWN && name) type = FreeImage_GetFIFFromFilename(name);
    FIBITMAP* image = nullptr;
    if (type != FIF_UNKNOWN && FreeImage_FIFSupportsReading(type))
        image = FreeImage_LoadFromMemory(type, stream, 0);
    // The bitmap has its own copy of the decoded pixels, so the stream can go now. The encoded
    // bytes remain the caller's.
    FreeImage_CloseMemory(stream);
    if (image && FreeImage_GetBPP(image) < 24) {
        // The conversion makes a new bitmap, so the old one is freed here. If it fails, the null
        // is passed on as a failed decode.
        FIBITMAP* converted = FreeImage_ConvertTo24Bits(image);
        FreeImage_Unload(image);
        image = converted;
    }
    return image;
}

// Rows of FreeImage bitmaps are 4-byte aligned, which is GL's default
// unpack alignment.
bool Upload(GLenum target, FIBITMAP* image, TextureInfo& info)
{
    // The caller must have bound a texture to the target and still owns the bitmap afterwards. On
    // false neither the texture nor info has been touched.
    PixelFormat pixel = FormatOf(FreeImage_GetBPP(image));
    BYTE* bits = FreeImage_GetBits(image);
    int width = static_cast<int>(FreeImage_GetWidth(image));
    int height = static_cast<int>(FreeImage_GetHeight(image));
    if (pixel.format == 0 || !bits || width == 0 || height == 0) return false;
    GlContext::TexImage2D(target, 0, pixel.format, width, height, 0, pixel.format, GL_UNSIGNED_BYTE, bits);
    info.width = width;
    info.height = height;
    info.components = pixel.components;
    return true;
}

// Numbers the snapshots of one run; it starts at 0 again in the next run, which then overwrites
// files of the same name.
int gSnapCounter = 0;

}  // namespace

void GLUtil::Initialized() { FreeImage_Initialise(FALSE); }
void GLUtil::Deinitialized() { FreeImage_DeInitialise(); }

GLuint GLUtil::GenerateTexture(int format, int width, int height, bool mipmapped)
{
    GLuint name = 0;
    GenerateTextures(&name, 1, format, width, height, mipmapped);
    return name;
}

void GLUtil::GenerateTextures(GLuint* names, int count, int format, int width, int height, bool mipmapped)
{
    if (!names || count <= 0) return;
    GlContext::GenTextures(count, names);
    for (int i = 0; i < count; ++i) {
        GlContext::BindTexture(GL_TEXTURE_2D, names[i]);
        // Only level 0 is allocated below, so a mipmapped texture is incomplete until the caller
        // has filled the other levels, for instance with GenerateMipmap.
        GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
        GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The null pointer reserves storage without filling it; the contents are undefined until
        // something is uploaded or rendered.
        GlContext::TexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, nullptr);
    }
}

TextureInfo GLUtil::LoadTextureFromData(const char* name, uint8_t* bytes, long size)
{
    TextureInfo info;
    FIBITMAP* image = Decode(name, bytes, size);
    if (!image) return info;
    // The same conditions that Upload tests, checked before a texture name exists. A bad picture
    // therefore leaves no texture behind, and the result of Upload further down needs no test.
    if (FormatOf(FreeImage_GetBPP(image)).format == 0 || !FreeImage_GetBits(image) ||
        FreeImage_GetWidth(image) == 0 || FreeImage_GetHeight(image) == 0) {
        FreeImage_Unload(image);
        return info;
    }
    GLuint texture = 0;
    GlContext::GenTextures(1, &texture);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    Upload(GL_TEXTURE_2D, image, info);
    // Has to follow the upload, as the levels are computed from level 0. The minifying filter set
    // above samples them, so without this step the texture would be incomplete.
    GlContext::GenerateMipmap(GL_TEXTURE_2D);
    FreeImage_Unload(image);
    info.texture = texture;
    return info;
}

TextureInfo GLUtil::LoadTextureFromFile(const char* path)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return {};
    return LoadTextureFromData(path, reinterpret_cast<uint8_t*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Paths are taken in GL's face order: +X, -X, +Y, -Y, +Z, -Z. A file that cannot be read is
// skipped and its face stays empty; one that cannot be decoded or uploaded ends the load. The size
// returned is that of the last face uploaded.
TextureInfo GLUtil::LoadCubeMapTexture(const char* paths[6])
{
    TextureInfo info;
    GlContext::GenTextures(1, &info.texture);
    GlContext::BindTexture(GL_TEXTURE_CUBE_MAP, info.texture);
    GlContext::TexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    GlContext::TexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    GlContext::TexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    GlContext::TexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    for (int face = 0; paths && face < 6; ++face) {
        std::string bytes;
        if (!ReadWholeFile(paths[face], bytes)) continue;
        FIBITMAP* image = Decode(paths[face], reinterpret_cast<uint8_t*>(bytes.data()), static_cast<long>(bytes.size()));
        TextureInfo faceInfo;
        bool uploaded = false;
        if (image) {
            // FreeImage keeps the bottom row first, while cube map faces are addressed from the
            // top row.
            FreeImage_FlipVertical(image);
            uploaded = Upload(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, image, faceInfo);
            FreeImage_Unload(image);
        }
        // The name is returned even now, so the caller can still delete the texture; width 0 tells
        // it that the load failed.
        if (!uploaded) return {info.texture, 0, 0, 0};
        info.width = faceInfo.width;
        info.height = faceInfo.height;
        info.components = faceInfo.components;
    }
    return info;
}

void GLUtil::SnapScreen(const char* directory)
{
    GLint viewport[4] = {};
    GlContext::GetIntegerv(GL_VIEWPORT, viewport);
    char path[1024];
    // The first snapshot of a 1280x720 viewport is called Sanp0_1280x720.rgba. The file has no
    // header, so the name is the only record of its size. The number is used up even if the file
    // cannot be opened.
    std::snprintf(path, sizeof path, "%s/Sanp%d_%dx%d.rgba", directory ? directory : ".", gSnapCounter++,
                  viewport[2], viewport[3]);
    FILE* file = std::fopen(path, "wb");
    if (!file) return;
    // Four bytes per pixel, 3686400 for 1280x720, written bottom row first as GL delivers them.
    std::vector<uint8_t> pixels(static_cast<size_t>(viewport[2]) * viewport[3] * 4);
    GlContext::ReadPixels(viewport[0], viewport[1], viewport[2], viewport[3], GL_RGBA, GL_UNSIGNED_BYTE,
                          pixels.data());
    std::fwrite(pixels.data(), 1, pixels.size(), file);
    std::fclose(file);
}

void GLUtil::CheckGLError(const char* name)
{
    // GL can hold several error flags and each call returns and clears one, so the loop runs until
    // none is left. An error may stem from any earlier call, not just the one named.
    for (GLenum error = GlContext::GetError(); error != GL_NO_ERROR; error = GlContext::GetError())
        std::printf("after %s() glError (0x%x)\n", name, error);
    std::fflush(stdout);
}

void GLUtil::CheckEGLError(const char* name)
{
    // eglGetError reports the thread's latest EGL call and resets the state to EGL_SUCCESS, so
    // earlier errors are already lost here.
    for (EGLint error = eglGetError(); error != EGL_SUCCESS; error = eglGetError())
        std::printf("after %s() EglError (0x%x)\n", name, error);
    std::fflush(stdout);
}
