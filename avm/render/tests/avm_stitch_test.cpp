// The corner blend of the picture stitching shader, drawn over a patch of
// ground and read back, against the seam rules worked out per corner.
#include "AvmGl.h"
#include "AvmShaders.h"

#include <platform/render_pbuffer_context.h>

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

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

// Weight of the front or rear camera at (px, py).
float frontWeight(const Group& g, const CornerRule& r, float W, float px, float py) {
    (void)W;
    bool nearX = r.nearRightOfX1 ? px > g.x1 : px < g.x1;
    bool nearY = r.front ? py < g.y1 : py > g.y1;
    auto fSide = [&](float k, float b) { return r.front ? py > k * px + b : py < k * px + b; };
    float k;
    if (nearX && nearY) {
        if (fSide(g.k1, g.b1)) {
            float xT = (py - g.b1) / g.k1;
            k = (xT - px) / (xT + r.nearW) * 0.5f;
            return k + 0.5f;
        }
        float ya = g.k1 * px + g.b1, yb = g.k4 * px + g.b4;
        k = (ya - py) / (ya - yb) * 0.5f;
        return 0.5f - k;
    }
    if (fSide(g.k2, g.b2)) {
        float xB = (py - g.b2) / g.k2;
        bool beyond = r.front ? py > g.y2 : py < g.y2;
        float xA = beyond ? (py - g.b3) / g.k3 : r.xAOutside;
        k = (xB - px) / (xB - xA) * 0.5f;
        return k + 0.5f;
    }
    float ya = g.k2 * px + g.b2, yb = g.k4 * px + g.b4;
    k = (ya - py) / (ya - yb) * 0.5f;
    return 0.5f - k;
}

GLuint solidTexture(unsigned char r, unsigned char g, unsigned char b) {
    GLuint t;
    CreateTexture(&t, 1);
    const unsigned char texel[4] = {r, g, b, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    return t;
}

TEST(AvmStitch, corner_blend_follows_the_seam_rules_of_each_corner) {
    RenderPbufferContext gl(kSize, kSize);
    ASSERT_TRUE(gl.IsCurrent());
    GLuint program = 0;
    ASSERT_EQ(LoadShaders2(shader_360_vert, shader_360_frag2_luma_pic, &program), 1);
    glUseProgram(program);
    glViewport(0, 0, kSize, kSize);

    // Seam lines of the flat model at start-up: 20 degrees and 65.57 in
    // front, 15 degrees and 60.33 behind, around a 170 x 503 rectangle.
    const float W = 85, L = 251.5f;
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
    const struct {
        int part;
        Group g;
        CornerRule rule;
        float x0, y0;  // patch corner on the ground
    } corners[] = {
        {4, group(-tF, cB, -sF, cM, -sF, cO, -sF, c0, -xF, yI, yF), {true, true, +W, -W}, -W - 200, L},
        {5, group(tF, cB, sF, cM, sF, cO, sF, c0, xF, yI, yF), {false, true, -W, +W}, W, L},
        {6, group(tR, dB, sR, dM, sR, dO, sR, d0, -xR, yJ, -yR), {true, false, +W, -W}, -W - 200, -L - 200},
        {7, group(-tR, dB, -sR, dM, -sR, dO, -sR, d0, xR, yJ, -yR), {false, false, -W, +W}, W, -L - 200},
    };
    const float extent = 200;

    GLuint f = solidTexture(200, 0, 0), s = solidTexture(0, 200, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, f);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, s);
    glUniform1i(glGetUniformLocation(program, "texture1"), 0);
    glUniform1i(glGetUniformLocation(program, "texture2"), 1);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(program, "u_matView"), 1, GL_FALSE, identity);
    const float luma[5] = {0, 0, 0, 0, 0};
    glUniform1fv(glGetUniformLocation(program, "lumaArray"), 5, luma);
    glUniform1i(glGetUniformLocation(program, "bMirrorFlag"), 0);

    for (const auto& c : corners) {
        SCOPED_TRACE("part " + std::to_string(c.part));
        float merge[46] = {};
        const float* gv = &c.g.k1;
        for (int i = 0; i < 11; i++) {
            merge[(c.part - 4) * 11 + i] = gv[i];
        }
        merge[44] = W;
        merge[45] = L;
        glUniform1fv(glGetUniformLocation(program, "mergeArray"), 46, merge);
        glUniform1i(glGetUniformLocation(program, "part_index"), c.part);
        // the patch fills the viewport
        const float proj[16] = {2 / extent, 0, 0, 0, 0, 2 / extent, 0, 0, 0, 0, 1, 0,
                                -1 - 2 * c.x0 / extent, -1 - 2 * c.y0 / extent, 0, 1};
        glUniformMatrix4fv(glGetUniformLocation(program, "u_matProj"), 1, GL_FALSE, proj);
        const float quad[12] = {c.x0, c.y0, 0, c.x0 + extent, c.y0, 0, c.x0, c.y0 + extent, 0,
                                c.x0 + extent, c.y0 + extent, 0};
        const float tex[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        GLint pos = glGetAttribLocation(program, "a_vPosition");
        GLint t1 = glGetAttribLocation(program, "a_vTexCoord1");
        GLint t2 = glGetAttribLocation(program, "a_vTexCoord2");
        glEnableVertexAttribArray(pos);
        glVertexAttribPointer(pos, 3, GL_FLOAT, GL_FALSE, 0, quad);
        for (GLint t : {t1, t2}) {
            glEnableVertexAttribArray(t);
            glVertexAttribPointer(t, 2, GL_FLOAT, GL_FALSE, 0, tex);
        }
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        std::vector<unsigned char> pixels(kSize * kSize * 4);
        glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

        int checked = 0, blended = 0;
        for (int row = 0; row < kSize; row++) {
            for (int col = 0; col < kSize; col++) {
                float px = c.x0 + (col + 0.5f) * extent / kSize;
                float py = c.y0 + (row + 0.5f) * extent / kSize;
                float wf = frontWeight(c.g, c.rule, W, px, py);
                if (!(wf > 0.02f && wf < 0.98f)) {
                    continue;  // outside the blend the colour saturates
                }
                const unsigned char* p = &pixels[4 * (row * kSize + col)];
                ASSERT_NEAR(p[0], 200 * wf, 3) << "px " << px << " py " << py;
                ASSERT_NEAR(p[1], 200 * (1 - wf), 3) << "px " << px << " py " << py;
                checked++;
                blended += (wf > 0.2f && wf < 0.8f) ? 1 : 0;
            }
        }
        EXPECT_GT(checked, 500);
        EXPECT_GT(blended, 100);
    }
    glDeleteProgram(program);
}

}  // namespace
