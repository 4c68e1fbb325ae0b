// The stitching shaders drawn over patches of ground and read back, against
// the seam and brightness rules worked out per sector and corner.
#include "AvmGl.h"
#include "AvmShaders.h"

#include <platform/render_pbuffer_context.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

constexpr int kSize = 64;

// Seam lines of one corner group: y = k x + b.
struct Group {
    float k1, b1, k2, b2, k3, b3, k4, b4, x1, y1, y2;
};

// The corner rules as listed per corner: which side of x1 and y1 is the near
// zone, which side of a line belongs to the front or rear camera, the W of
// the near formula and the xA outside y2.
struct CornerRule {
    bool nearRightOfX1;  // px > x1
    bool front;  // py < y1 near, py > line on the f side, py > y2 beyond
    float nearW;  // + W or - W
    float xAOutside;
};

// Weight of the front or rear camera at (px, py), and the brightness ramp
// of the blend for a corner value v, with the ramp denominators xT + rampW
// and y + rampL.
struct Blend {
    float front, ramp;
};
Blend blendAt(const Group& g, const CornerRule& r, float px, float py, float v = 0, float rampW = 0,
              float rampL = 0) {
    bool nearX = r.nearRightOfX1 ? px > g.x1 : px < g.x1;
    bool nearY = r.front ? py < g.y1 : py > g.y1;
    auto fSide = [&](float k, float b) { return r.front ? py > k * px + b : py < k * px + b; };
    // weights within [0, 1]
    auto clamped = [](float k) { return std::min(0.5f, std::max(-0.5f, k)); };
    auto towardsFront = [&](float xT, float k) {
        k = clamped(k);
        return Blend{k + 0.5f, (1 - (xT - px) / (xT + rampW)) * v - (0.5f - k) * v * 2};
    };
    auto towardsSide = [&](float yLine, float k) {
        k = clamped(k);
        return Blend{0.5f - k, (1 - (yLine - py) / (yLine + rampL)) * (-v) - (0.5f - k) * (-v) * 2};
    };
    if (nearX && nearY) {
        if (fSide(g.k1, g.b1)) {
            float xT = (py - g.b1) / g.k1;
            return towardsFront(xT, (xT - px) / (xT + r.nearW) * 0.5f);
        }
        float ya = g.k1 * px + g.b1, yb = g.k4 * px + g.b4;
        return towardsSide(ya, (ya - py) / (ya - yb) * 0.5f);
    }
    if (fSide(g.k2, g.b2)) {
        float xB = (py - g.b2) / g.k2;
        bool beyond = r.front ? py > g.y2 : py < g.y2;
        float xA = beyond ? (py - g.b3) / g.k3 : r.xAOutside;
        return towardsFront(xB, (xB - px) / (xB - xA) * 0.5f);
    }
    float ya = g.k2 * px + g.b2, yb = g.k4 * px + g.b4;
    return towardsSide(ya, (ya - py) / (ya - yb) * 0.5f);
}

constexpr float kW = 85, kL = 251.5f;

struct CornerCase {
    int part;
    Group g;
    CornerRule rule;
    float x0, y0;  // patch corner on the ground
};

std::vector<CornerCase> flatCorners() {
    // Seam lines of the flat model at start-up: 20 degrees and 65.57 in
    // front, 15 degrees and 60.33 behind, around a 170 x 503 rectangle.
    const float W = kW, L = kL;
    const double sF = tan(20 * M_PI / 180), oF = 65.566299, sR = tan(15 * M_PI / 180), oR = 60.333221;
    const double c0 = L - W * sF, cM = c0 + oF * 0.5, cO = c0 + oF, yF = L + oF;
    const double tF = tan(atan(sF) + (M_PI / 2 - atan(sF)) * 0.5), cB = L - tF * W;
    const double xF = (cB - cM) / (sF - tF), yI = (sF * cB - tF * cM) / (sF - tF);
    const double d0 = -L + W * sR, dM = d0 - oR * 0.5, dO = d0 - oR, yR = L + oR;
    const double tR = tan(atan(sR) + (M_PI / 2 - atan(sR)) * 0.5), dB = -L + tR * W;
    const double xR = (dB - dM) / (tR - sR), yJ = (-sR * dB + tR * dM) / (tR - sR);
    auto group = [](double k1, double b1, double k2, double b2, double k3, double b3, double k4, double b4, double x1,
                    double y1, double y2) {
        return Group{(float)k1, (float)b1, (float)k2, (float)b2, (float)k3, (float)b3, (float)k4, (float)b4,
                     (float)x1, (float)y1, (float)y2};
    };
    return {
        {4, group(-tF, cB, -sF, cM, -sF, cO, -sF, c0, -xF, yI, yF), {true, true, +W, -W}, -W - 200, L},
        {5, group(tF, cB, sF, cM, sF, cO, sF, c0, xF, yI, yF), {false, true, -W, +W}, W, L},
        {6, group(tR, dB, sR, dM, sR, dO, sR, d0, -xR, yJ, -yR), {true, false, +W, -W}, -W - 200, -L - 200},
        {7, group(-tR, dB, -sR, dM, -sR, dO, -sR, d0, xR, yJ, -yR), {false, false, -W, +W}, W, -L - 200},
    };
}

GLuint solidTexture(unsigned char r, unsigned char g, unsigned char b) {
    GLuint t;
    CreateTexture(&t, 1);
    const unsigned char texel[4] = {r, g, b, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    return t;
}

// Ground patch [x0, x0 + ex] x [y0, y0 + ey], drawn over the whole viewport.
struct Patch {
    float x0, y0, ex, ey;
};

std::vector<unsigned char> drawPatch(GLuint program, const Patch& patch) {
    const float x0 = patch.x0, y0 = patch.y0, ex = patch.ex, ey = patch.ey;
    const float proj[16] = {2 / ex, 0, 0, 0, 0, 2 / ey, 0, 0, 0, 0, 1, 0, -1 - 2 * x0 / ex, -1 - 2 * y0 / ey, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(program, "u_matProj"), 1, GL_FALSE, proj);
    const float quad[12] = {x0, y0, 0, x0 + ex, y0, 0, x0, y0 + ey, 0, x0 + ex, y0 + ey, 0};
    const float tex[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    GLint pos = glGetAttribLocation(program, "a_vPosition");
    glEnableVertexAttribArray(pos);
    glVertexAttribPointer(pos, 3, GL_FLOAT, GL_FALSE, 0, quad);
    for (const char* name : {"a_vTexCoord1", "a_vTexCoord2"}) {
        GLint at = glGetAttribLocation(program, name);
        if (at >= 0) {
            glEnableVertexAttribArray(at);
            glVertexAttribPointer(at, 2, GL_FLOAT, GL_FALSE, 0, tex);
        }
    }
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    std::vector<unsigned char> pixels(kSize * kSize * 4);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Draws the patch and compares the red channel of every pixel with
// want(px, py) at its centre, where that is not saturated; enough pixels,
// and at least minSpread between the least and the most, must show for the
// rules to be seen.
void expectRed(GLuint program, const Patch& patch, const std::function<float(float, float)>& want,
               float minSpread = 0.05f) {
    std::vector<unsigned char> pixels = drawPatch(program, patch);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    int checked = 0;
    float low = 1, high = 0;
    for (int row = 0; row < kSize; row++) {
        for (int col = 0; col < kSize; col++) {
            float px = patch.x0 + (col + 0.5f) * patch.ex / kSize;
            float py = patch.y0 + (row + 0.5f) * patch.ey / kSize;
            float w = want(px, py);
            if (!(w > 0.01f && w < 0.99f)) {
                continue;
            }
            ASSERT_NEAR(pixels[4 * (row * kSize + col)] / 255.0f, w, 2.5f / 255) << px << "," << py;
            checked++;
            low = std::min(low, w);
            high = std::max(high, w);
        }
    }
    EXPECT_GT(checked, 500);
    EXPECT_GE(high - low, minSpread);
}

void commonUniforms(GLuint program, const float* luma) {
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(program, "u_matView"), 1, GL_FALSE, identity);
    glUniform1i(glGetUniformLocation(program, "bMirrorFlag"), 0);
    glUniform1fv(glGetUniformLocation(program, "lumaArray"), 5, luma);
}

// The corner's group in its place of mergeArray, the others left zero.
void cornerUniforms(GLuint program, const CornerCase& c) {
    float merge[46] = {};
    const float* gv = &c.g.k1;
    for (int i = 0; i < 11; i++) {
        merge[(c.part - 4) * 11 + i] = gv[i];
    }
    merge[44] = kW;
    merge[45] = kL;
    glUniform1fv(glGetUniformLocation(program, "mergeArray"), 46, merge);
    glUniform1i(glGetUniformLocation(program, "part_index"), c.part);
}

constexpr float kCornerPatch = 200;

TEST(AvmStitch, corner_blend_follows_the_seam_rules_of_each_corner) {
    RenderPbufferContext gl(kSize, kSize);
    ASSERT_TRUE(gl.IsCurrent());
    GLuint program = 0;
    ASSERT_EQ(LoadShaders2(shader_360_vert, shader_360_frag2_luma_pic, &program), 1);
    glUseProgram(program);
    glViewport(0, 0, kSize, kSize);
    // front or rear camera red, side camera green
    GLuint f = solidTexture(200, 0, 0), s = solidTexture(0, 200, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, f);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, s);
    glUniform1i(glGetUniformLocation(program, "texture1"), 0);
    glUniform1i(glGetUniformLocation(program, "texture2"), 1);
    const float luma[5] = {0, 0, 0, 0, 0};
    commonUniforms(program, luma);
    for (const CornerCase& c : flatCorners()) {
        SCOPED_TRACE("part " + std::to_string(c.part));
        cornerUniforms(program, c);
        expectRed(program, {c.x0, c.y0, kCornerPatch, kCornerPatch},
                  [&c](float px, float py) { return 200 / 255.0f * blendAt(c.g, c.rule, px, py).front; });
    }
    glDeleteProgram(program);
}

TEST(AvmStitch, corner_blend_stays_between_its_two_cameras) {
    RenderPbufferContext gl(kSize, kSize);
    ASSERT_TRUE(gl.IsCurrent());
    GLuint program = 0;
    ASSERT_EQ(LoadShaders2(shader_360_vert, shader_360_frag2_luma_pic, &program), 1);
    glUseProgram(program);
    glViewport(0, 0, kSize, kSize);
    // front or rear camera in red, side camera in green: every pixel is a
    // mix with weights in [0, 1], no channel above the camera's own
    GLuint f = solidTexture(200, 0, 0), s = solidTexture(0, 200, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, f);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, s);
    glUniform1i(glGetUniformLocation(program, "texture1"), 0);
    glUniform1i(glGetUniformLocation(program, "texture2"), 1);
    const float luma[5] = {0, 0, 0, 0, 0};
    commonUniforms(program, luma);
    for (const CornerCase& c : flatCorners()) {
        SCOPED_TRACE("part " + std::to_string(c.part));
        cornerUniforms(program, c);
        std::vector<unsigned char> pixels = drawPatch(program, {c.x0, c.y0, kCornerPatch, kCornerPatch});
        int front = 0, side = 0;
        for (int i = 0; i < kSize * kSize; i++) {
            const int red = pixels[4 * i], green = pixels[4 * i + 1];
            ASSERT_LE(red, 201) << i;
            ASSERT_LE(green, 201) << i;
            ASSERT_NEAR(red + green, 200, 2) << i;
            front += red >= 199;
            side += green >= 199;
        }
        // both cameras show alone somewhere in the patch
        EXPECT_GT(front, 50);
        EXPECT_GT(side, 50);
    }
    glDeleteProgram(program);
}

// A camera picture of one grey level as an external (OES) texture, through
// an EGL image of a plain texture.
GLuint externalGrey(EGLDisplay display, unsigned char grey) {
    GLuint plain = solidTexture(grey, grey, grey);
    auto createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto targetTexture =
        reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (createImage == nullptr || targetTexture == nullptr) {
        return 0;
    }
    const EGLint attribs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = createImage(display, eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
                                    reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(plain)), attribs);
    if (image == EGL_NO_IMAGE_KHR) {
        return 0;
    }
    GLuint ext;
    glGenTextures(1, &ext);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, ext);
    targetTexture(GL_TEXTURE_EXTERNAL_OES, image);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    return ext;
}

// Brightness ramp of a sector from its two corners, as listed per sector.
float sectorRamp(const float* m, const float* luma, int part, float px, float py) {
    const float W = m[44], L = m[45];
    auto g = [m](int base, int i) { return m[base + i]; };
    auto alongX = [&](int base, bool front, float denomW, float value) {
        bool line1 = front ? py < g(base, 9) : py > g(base, 9);
        float xT = line1 ? (py - g(base, 1)) / g(base, 0) : (py - g(base, 3)) / g(base, 2);
        float k = (xT - px) / (xT + denomW);
        return k < 1 ? (1 - k) * value : 0.0f;
    };
    auto alongY = [&](int base, bool left, float denomL, float value) {
        bool line1 = left ? px > g(base, 8) : px < g(base, 8);
        float yT = line1 ? g(base, 0) * px + g(base, 1) : g(base, 2) * px + g(base, 3);
        float k = (yT - py) / (yT + denomL);
        return k < 1 ? -(1 - k) * value : 0.0f;
    };
    switch (part) {
        case 0:
            return alongX(11, true, W, luma[1]) + alongX(0, true, -W, luma[0]);
        case 1:
            return alongX(33, false, W, luma[3]) + alongX(22, false, -W, luma[2]);
        case 2:
            return alongY(0, true, L, luma[0]) + alongY(22, true, -L, luma[2]);
        default:
            return alongY(11, false, L, luma[1]) + alongY(33, false, -L, luma[3]);
    }
}

TEST(AvmStitch, sector_shader_adds_camera_offsets_or_corner_ramps) {
    RenderPbufferContext gl(kSize, kSize);
    ASSERT_TRUE(gl.IsCurrent());
    GLuint program = 0;
    ASSERT_EQ(LoadShaders2(shader_360_vert, shader_360_frag1_v3, &program), 1);
    glUseProgram(program);
    glViewport(0, 0, kSize, kSize);
    glActiveTexture(GL_TEXTURE0);
    GLuint camera = externalGrey(gl.Display(), 100);
    ASSERT_NE(camera, 0u) << "no external textures here";
    glUniform1i(glGetUniformLocation(program, "texture1_Ext"), 0);
    // seam lines: the bisector through each car corner, middle lines further
    // out; front corners (y > 0) and rear corners mirrored
    const float W = 85, L = 251.5f;
    float merge[46] = {
        -1.43f, 130.1f, -0.364f, 253.3f, -0.364f, 286.1f, -0.364f, 220.6f, -115.8f, 295.5f, 317.1f,
        1.43f, 130.1f, 0.364f, 253.3f, 0.364f, 286.1f, 0.364f, 220.6f, 115.8f, 295.5f, 317.1f,
        1.30f, -140.7f, 0.268f, -258.9f, 0.268f, -289.1f, 0.268f, -228.7f, -114.1f, -289.5f, -311.8f,
        -1.30f, -140.7f, -0.268f, -258.9f, -0.268f, -289.1f, -0.268f, -228.7f, 114.1f, -289.5f, -311.8f,
        W, L,
    };
    glUniform1fv(glGetUniformLocation(program, "mergeArray"), 46, merge);
    const float luma[5] = {0.06f, 0.12f, 0.09f, 0.15f, 0.03f};
    commonUniforms(program, luma);
    const float base = 100 / 255.0f;

    // each sector's patch: the band beside its side of the car
    const struct {
        int part;
        float x0, y0, ex, ey;
    } sectors[] = {
        {0, -W, L, 2 * W, 150}, {1, -W, -L - 150, 2 * W, 150}, {2, -W - 150, -L, 150, 2 * L}, {3, W, -L, 150, 2 * L},
    };
    for (int bPicture : {0, 1}) {
        glUniform1i(glGetUniformLocation(program, "bPicture"), bPicture);
        for (const auto& sct : sectors) {
            SCOPED_TRACE("part " + std::to_string(sct.part) + " bPicture " + std::to_string(bPicture));
            glUniform1i(glGetUniformLocation(program, "part_index"), sct.part);
            expectRed(program, {sct.x0, sct.y0, sct.ex, sct.ey}, [&](float px, float py) {
                float add = bPicture == 1 ? sectorRamp(merge, luma, sct.part, px, py) : luma[sct.part];
                return base + add + luma[4];
            }, bPicture == 1 ? 0.02f : 0.0f);
        }
    }
    glDeleteProgram(program);
}

TEST(AvmStitch, corner_shader_adds_offsets_by_weight_or_the_seam_ramp) {
    RenderPbufferContext gl(kSize, kSize);
    ASSERT_TRUE(gl.IsCurrent());
    GLuint program = 0;
    ASSERT_EQ(LoadShaders2(shader_360_vert, shader_360_frag2_v3, &program), 1);
    glUseProgram(program);
    glViewport(0, 0, kSize, kSize);
    glActiveTexture(GL_TEXTURE0);
    // both cameras of a corner read the one composite picture, here one grey
    ASSERT_NE(externalGrey(gl.Display(), 100), 0u);
    glUniform1i(glGetUniformLocation(program, "texture1_Ext"), 0);
    glUniform1i(glGetUniformLocation(program, "texture2_Ext"), 0);
    const float luma[5] = {0.06f, 0.12f, 0.09f, 0.15f, 0.03f};
    commonUniforms(program, luma);
    const float base = 100 / 255.0f;
    for (int bPicture : {0, 1}) {
        glUniform1i(glGetUniformLocation(program, "bPicture"), bPicture);
        for (const CornerCase& c : flatCorners()) {
            SCOPED_TRACE("part " + std::to_string(c.part) + " bPicture " + std::to_string(bPicture));
            cornerUniforms(program, c);
            const int corner = c.part - 4;
            const bool front = corner < 2, left = corner == 0 || corner == 2;
            const float rampW = left ? -kW : kW, rampL = front ? kL : -kL;
            expectRed(program, {c.x0, c.y0, kCornerPatch, kCornerPatch}, [&](float px, float py) {
                Blend b = blendAt(c.g, c.rule, px, py, luma[corner], rampW, rampL);
                float add = bPicture == 1 ? b.ramp : luma[front ? 0 : 1] * b.front + luma[left ? 2 : 3] * (1 - b.front);
                return base + add + luma[4];
            }, 0.025f);  // the two offsets of the front-left corner lie 0.03 apart
        }
    }
    glDeleteProgram(program);
}

}  // namespace
