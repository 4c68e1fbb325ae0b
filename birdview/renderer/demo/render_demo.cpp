// The renderer's demo: on a headless GLES 3 context it loads a scene script,
// draws one frame with a merged shader program and a picture texture as the
// script lays it out, and writes the frame as a PNG.
//
//   birdview_render_demo --scene FILE --shaders DIR --texture FILE --out FILE.png
//                        [--keys KEYFILE] [--width W] [--height H]

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "EncryptedFileReader.h"
#include "GLUtil.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "RenderFrame.h"
#include "platform/render_pbuffer_context.h"

namespace {

// An empty string means the option was not given; keys is the only one that may stay empty.
struct Options {
    std::string scene, shaders, texture, out, keys;
    int width = 1280;
    int height = 480;
};

// False on an unknown key, a missing required option or a size that is not positive; "--width abc"
// gives 0 and is refused as well. A last key without a value is not looked at.
bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--scene") o.scene = value;
        else if (key == "--shaders") o.shaders = value;
        else if (key == "--texture") o.texture = value;
        else if (key == "--out") o.out = value;
        else if (key == "--keys") o.keys = value;
        else if (key == "--width") o.width = std::atoi(value.c_str());
        else if (key == "--height") o.height = std::atoi(value.c_str());
        else return false;
    }
    return !o.scene.empty() && !o.shaders.empty() && !o.texture.empty() && !o.out.empty() && o.width > 0 &&
           o.height > 0;
}

// "a.vert b.vert" -> {"a.vert", "b.vert", null}; the strings live in words.
std::vector<const char*> FileList(const std::string& text, std::vector<std::string>& words)
{
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    // The pointers are taken only once words is complete: a later push_back could move the strings
    // and leave the earlier pointers dangling. For the same reason the caller must keep words
    // alive and unchanged as long as the list is used.
    std::vector<const char*> list;
    for (const std::string& w : words) list.push_back(w.c_str());
    list.push_back(nullptr);
    return list;
}

// Draws the picture over the whole current viewport, multiplying nothing by hand: place and size
// come from the viewport set beforehand, the colour from tint.
void DrawPanel(GLuint program, GLuint texture, const float tint[4])
{
    // Corners as x, y, z, w in strip order: bottom left, bottom right, top left, top right.
    // Texture coordinate (0, 0) sits at the bottom left, which fits a picture uploaded with its
    // bottom row first, so no flip is needed.
    static const GLfloat kQuad[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
    static const GLfloat kTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    static const GLfloat kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    GlContext::UseProgram(program);
    GlContext::UniformMatrix4fv(GlContext::GetUniformLocation(program, "mvp_matrix"), 1, GL_FALSE, kIdentity);
    GlContext::Uniform4f(GlContext::GetUniformLocation(program, "base_color"), tint[0], tint[1], tint[2], tint[3]);
    GlContext::Uniform1i(GlContext::GetUniformLocation(program, "texture0"), 0);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, texture);
    // With a buffer bound, GL would take the two array addresses below as offsets into it.
    // Attributes 0 and 1 follow the order in which main names a_position and a_texcoord.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kQuad);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// GL rows run bottom to top, as the image library keeps them; its pixels
// are blue, green, red, alpha in memory.
bool WritePng(const std::string& path, int width, int height)
{
    // The cast makes the product size_t from the start, so a large picture does not overflow int.
    // Four bytes per pixel also keep each row a multiple of 4, so GL's default pack alignment adds
    // no padding: a width of 3 gives rows of 12 bytes.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    GlContext::ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    FIBITMAP* image = FreeImage_Allocate(width, height, 32);
    if (!image) return false;
    for (int y = 0; y < height; ++y) {
        // Scan lines are asked for one by one because the bitmap has its own row pitch; row y goes
        // to scan line y, both counted from the bottom.
        BYTE* row = FreeImage_GetScanLine(image, y);
        const uint8_t* from = &pixels[static_cast<size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x, from += 4, row += 4) {
            row[FI_RGBA_RED] = from[0];
            row[FI_RGBA_GREEN] = from[1];
            row[FI_RGBA_BLUE] = from[2];
            row[FI_RGBA_ALPHA] = from[3];
        }
    }
    bool saved = FreeImage_Save(FIF_PNG, image, path.c_str(), 0);
    FreeImage_Unload(image);
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: birdview_render_demo --scene FILE --shaders DIR --texture FILE --out FILE.png "
                     "[--keys KEYFILE] [--width W] [--height H]\n");
        return 2;
    }
    // Everything below that touches GL needs this context to be current, so it comes first and
    // lives until main returns.
    RenderPbufferContext context(o.width, o.height);
    if (!context.IsCurrent()) return 1;
    GlContext::InitGlContext();
    // The keys are loaded before the scene, the shaders or the texture are opened.
    if (!o.keys.empty() && !EncryptedFileReader::LoadDataFileKeys(o.keys.c_str())) return 1;

    RenderFrame* frame = RenderFrame::GetInstance();
    frame->SetScreenSize(o.width, o.height);
    if (!frame->Initialize(o.scene.c_str())) {
        std::printf("scene %s did not initialise\n", o.scene.c_str());
        return 1;
    }
    const char* vertexText = nullptr;
    const char* fragmentText = nullptr;
    // The left side of the format names the results, stored in turn through the pointers;
    // arguments for the placeholders in the brackets follow them, as in the RenderPanel call
    // below. Both texts are checked, since FileList would build a stream from them.
    if (!frame->CallModuleFunction("DemoScene", "%s, %s = GetShaderFiles()", &vertexText, &fragmentText) ||
        !vertexText || !fragmentText)
        return 1;
    // These vectors own the file names that the two pointer lists refer to, so they must outlive
    // the CreateProgramByFile call.
    std::vector<std::string> vertexWords, fragmentWords;
    std::vector<const char*> vertex = FileList(vertexText, vertexWords);
    std::vector<const char*> fragment = FileList(fragmentText, fragmentWords);
    GlShaderProgram::GetInstance().SetShaderPath(o.shaders.c_str());
    // The temporary vector of attribute names lives until the end of this statement, long enough
    // for the call; the null marks its end as in the file lists.
    GLuint program = GlShaderProgram::GetInstance().CreateProgramByFile(
        vertex.data(), fragment.data(), std::vector<const char*>{"a_position", "a_texcoord", nullptr}.data());
    TextureInfo texture = GLUtil::LoadTextureFromFile(o.texture.c_str());
    std::printf("program %u from vertex [%s] fragment [%s]\n", program, vertexText, fragmentText);
    std::printf("texture %s: %dx%d, %d components\n", o.texture.c_str(), texture.width, texture.height,
                texture.components);
    // Tested after the printing, so a failed run still shows which of the two came back as 0.
    if (!program || !texture.texture) return 1;

    GlContext::Viewport(0, 0, o.width, o.height);
    GlContext::ClearColor(0.05f, 0.05f, 0.1f, 1.0f);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    // Integers pass to and from the script as int64_t. Starting from 0 means that without a count
    // the loop draws no panel and the picture shows just the background.
    int64_t panels = 0;
    frame->CallModuleFunction("DemoScene", "%d = GetPanelCount()", &panels);
    // Panels are numbered from 1. RenderPanel both sets the viewport and returns the tint, so it
    // has to run before DrawPanel for the same panel.
    for (int64_t i = 1; i <= panels; ++i) {
        // the script sets the panel's viewport through RenderFrame.SetViewport
        double tint[4] = {1, 1, 1, 1};
        if (!frame->CallModuleFunction("DemoScene", "%f, %f, %f, %f = RenderPanel(%d)", &tint[0], &tint[1],
                                       &tint[2], &tint[3], i))
            return 1;
        // The script's %f results arrive as doubles; the uniform takes floats.
        const float tintf[4] = {float(tint[0]), float(tint[1]), float(tint[2]), float(tint[3])};
        DrawPanel(program, texture.texture, tintf);
    }
    GLUtil::CheckGLError("RenderPanel");
    // The viewport is still that of the last panel here.
    GlContext::Viewport(0, 0, o.width, o.height);
    if (!WritePng(o.out, o.width, o.height)) {
        std::printf("cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("frame %dx%d with %lld panels written to %s\n", o.width, o.height, static_cast<long long>(panels),
                o.out.c_str());
    return 0;
}
