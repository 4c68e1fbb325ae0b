// The camera composite drawn on the surround models with the seam blending,
// as single-camera views through texture quads and as raw quarters.
#include "AvmViews.h"

#include "AvmBirdFrame.h"
#include "AvmGlobals.h"
#include "AvmMatrix.h"
#include "AvmMesh.h"
#include "AvmSingleViews.h"
#include "ViewParam.h"

#include <GLES2/gl2ext.h>

#include <opencv2/core.hpp>

namespace {

// The target has to agree with the program stitchSet picks from the same flag: a sampler for
// external images cannot read a 2D texture, nor the other way round.
GLenum cameraTarget(const ViewParam& p) {
    return p.pictureTextures == 1 ? GL_TEXTURE_2D : GL_TEXTURE_EXTERNAL_OES;
}

const StitchProgramSet& stitchSet(const ViewParam& p) {
    return p.pictureTextures == 1 ? p.stitchPic : p.stitchExt;
}

void bindCamera(const ViewParam& p) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(cameraTarget(p), p.cameraTexture);
}

// Points an attribute at tightly packed floats from the start of the buffer. A negative location
// means the linked program has no such active attribute, and passing it on would turn into a huge
// unsigned index, so it is skipped here and in disable.
void attribute(GLint loc, GLuint buffer, int size) {
    if (loc < 0) {
        return;
    }
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glVertexAttribPointer((GLuint)loc, size, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray((GLuint)loc);
}

void disable(GLint loc) {
    if (loc >= 0) {
        glDisableVertexAttribArray((GLuint)loc);
    }
}

// Arguments shared by a run of sectors. The pointers are borrowed and must stay valid until the
// last drawSector call; merge needs kMergeCount floats and luma needs 5.
struct SectorDraw {
    const float* view;
    const float* proj;
    const float* merge;
    const float* luma;
    int bPicture;
    int mirror;
};

// Sector k of a model with the one-camera program (k < 4) or the corner
// program; indexCount is the count to draw.
template <class Model>
void drawSector(const StitchProgramSet& set, const Model& m, int k, int32_t indexCount, const SectorDraw& d) {
    const int which = k < 4 ? 0 : 1;
    const GLint* loc = set.loc[which];
    glUseProgram(set.program[which]);
    glUniformMatrix4fv(loc[STITCH_U_MAT_VIEW], 1, GL_FALSE, d.view);
    glUniformMatrix4fv(loc[STITCH_U_MAT_PROJ], 1, GL_FALSE, d.proj);
    glUniform1fv(loc[STITCH_MERGE_ARRAY], kMergeCount, d.merge);
    glUniform1fv(loc[STITCH_LUMA_ARRAY], 5, d.luma);
    glUniform1i(loc[STITCH_B_PICTURE], d.bPicture);
    glUniform1i(loc[STITCH_PART_INDEX], k);
    glUniform1i(loc[STITCH_B_MIRROR], d.mirror);
    // Sampler unit 0 is where bindCamera put the composite, so bindCamera has to run before any
    // sector is drawn.
    glUniform1i(loc[STITCH_TEXTURE1], 0);
    attribute(loc[STITCH_A_POSITION], m.vertexBuffer[k], 3);
    attribute(loc[STITCH_A_TEXCOORD1], m.texCoordBuffer[AvmTexSlot(k, 0)], 2);
    // A corner is seen by two cameras. Both samplers read the same composite on unit 0, and just
    // the second set of texture coordinates differs.
    if (which == 1) {
        glUniform1i(set.texture2, 0);
        attribute(set.a_vTexCoord2, m.texCoordBuffer[AvmTexSlot(k, 1)], 2);
    }
    // Indices are 16 bits wide, so one sector can address at most 65536 vertices. The count comes
    // from the caller because a prefix of the buffer is also a valid mesh.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indexBuffer[k]);
    glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_SHORT, nullptr);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    disable(loc[STITCH_A_POSITION]);
    disable(loc[STITCH_A_TEXCOORD1]);
    if (which == 1) {
        disable(set.a_vTexCoord2);
    }
}

// The flat viewport in read-back order, bottom row first; empty for a bird
// view of no size.
cv::Mat readBird(const ViewParam& p) {
    const int w = (int)p.birdViewport[2], h = (int)p.birdViewport[3];
    cv::Mat picture;
    if (w > 0 && h > 0) {
        picture.create(h, w, CV_8UC4);
        // Rows are packed without padding to match the freshly created Mat. The setting stays in
        // force for later reads in this context.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels((int)p.birdViewport[0], (int)p.birdViewport[1], w, h, GL_RGBA, GL_UNSIGNED_BYTE, picture.data);
    }
    return picture;
}

void drawFlat(bool forLane) {
    ViewParam& p = *pViewParam;
    const StitchProgramSet& set = stitchSet(p);
    // The flat scale goes into a copy, so the block's viewMatrix stays unscaled and repeated
    // passes do not compound it. GetMatrix2D gives overlayMatrix the same scale, which keeps the
    // overlays on the picture.
    float view[16];
    CopyMatrix4x4(p.viewMatrix, view);
    ScaleMatrix4x4(view, p.flatScaleX, p.flatScaleY, p.flatScaleZ);
    const bool picture = p.pictureTextures == 1;
    const SectorDraw d = {view, p.projMatrix, p.flat.mergeArray, picture ? p.lumaOffsets : p.lumaRamps,
                          picture ? 0 : 1, 0};
    bindCamera(p);
    for (int k = 0; k < 4; k++) {
        drawSector(set, p.flat, k, p.flat.indexCount[k], d);
    }
    // Offered between the two loops: at this point the framebuffer holds the four one-camera
    // sectors but not yet the blended corners. Moving this call changes what the read-back
    // contains.
    AvmOfferBirdFrame(forLane ? kBirdLane : kBirdStartline, [&p] { return readBird(p); });
    for (int k = 4; k < kSectors; k++) {
        drawSector(set, p.flat, k, p.flat.indexCount[k], d);
    }
    glUseProgram(0);
}

// Strip corners top-left, top-right, bottom-left, bottom-right.
const float kStripVertices[12] = {-1, 1, 0, 1, 1, 0, -1, -1, 0, 1, -1, 0};
const float kWholeComposite[8] = {0, 0, 1, 0, 0, 1, 1, 1};
// Texture coordinates in the corner order of kStripVertices, one quarter of the two by two
// composite per row. Row 1 starts at u 1 and falls to 0.5, which flips it left to right.
const float kQuarters[4][8] = {
    {0, 0, 0.5f, 0, 0, 0.5f, 0.5f, 0.5f},
    {1, 0, 0.5f, 0, 1, 0.5f, 0.5f, 0.5f},  // rear, always mirrored
    {0, 0.5f, 0.5f, 0.5f, 0, 1, 0.5f, 1},
    {0.5f, 0.5f, 1, 0.5f, 0.5f, 1, 1, 1},
};

// Fills the viewport with one piece of the composite. The corners are already in clip space, so
// the identity matrix is enough. texCoords needs 8 floats that live until the draw call returns.
void drawQuad(const float* texCoords) {
    ViewParam& p = *pViewParam;
    const ShaderProgramRec& prog = p.pictureTextures == 1 ? p.singlePicProg : p.singleProg;
    static const uint16_t indices[4] = {0, 1, 2, 3};
    bindCamera(p);
    glUseProgram(prog.program);
    glUniformMatrix4fv(prog.loc[SINGLE_U_MAT_PROJ], 1, GL_FALSE, MyIdentityMatrix);
    glUniform1i(prog.loc[SINGLE_TEXTURE], 0);
    glUniform1i(prog.loc[SINGLE_B_PICTURE], p.pictureTextures);
    glUniform1f(prog.loc[SINGLE_LUMA_ALL], p.lumaOffsets[4]);
    // Vertices, coordinates and indices come from client memory here. With a buffer still bound,
    // GL would take these pointers as offsets into that buffer.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    const GLint pos = prog.loc[SINGLE_A_POSITION], tex = prog.loc[SINGLE_A_TEXCOORD];
    if (pos >= 0) {
        glVertexAttribPointer((GLuint)pos, 3, GL_FLOAT, GL_FALSE, 0, kStripVertices);
        glEnableVertexAttribArray((GLuint)pos);
    }
    if (tex >= 0) {
        glVertexAttribPointer((GLuint)tex, 2, GL_FLOAT, GL_FALSE, 0, texCoords);
        glEnableVertexAttribArray((GLuint)tex);
    }
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, indices);
    disable(pos);
    disable(tex);
    glUseProgram(0);
}

}  // namespace

void DrawVideo3DVBO() {
    ViewParam& p = *pViewParam;
    const int view = p.viewMode;
    // By default the full model 1 is drawn. The single-camera views pick their own model and one
    // sector of it: view 35, for example, gives model 5, sector 3 and mirror 1.
    int model = 1, only = -1;
    switch (view) {
        case 8: case 28: model = 2, only = 0; break;
        case 9: case 29: model = 3, only = 1; break;
        case 16: case 34: case 40: model = 4, only = 2; break;
        case 17: case 35: case 41: model = 5, only = 3; break;
        default: break;
    }
    const ModelParam& m = p.models[model];
    float view16[16];
    CopyMatrix4x4(p.viewMatrix, view16);
    if (view >= 5 && view <= 7) {
        ScaleMatrix4x4(view16, m.carModelScaleX, m.carModelScaleY, m.carModelScaleZ);
    }
    static const float zeros[5] = {0, 0, 0, 0, 0};
    const int mirror = view == 34 || view == 35 ? 1 : 0;
    // The reduced count stops the index buffer after the lower wall rings, as emit in BowlMesh.cpp
    // recorded it, so the upper wall disappears without a second mesh.
    const bool reduced = view == 5 && p.cmdFlag[21] == 0;
    const StitchProgramSet& set = stitchSet(p);
    bindCamera(p);
    const SectorDraw sectors = {view16, p.projMatrix, m.mergeArray, view >= 5 && view <= 7 ? p.lumaOffsets : zeros,
                                0, mirror};
    for (int k = 0; k < 4; k++) {
        if (only < 0 || only == k) {
            drawSector(set, m, k, reduced ? m.altIndexCount[k] : m.indexCount[k], sectors);
        }
    }
    if (only < 0) {
        // Corners take the luma offsets in whatever view draws them, while the one-camera sectors
        // get zeros outside views 5 to 7.
        const SectorDraw corners = {view16, p.projMatrix, m.mergeArray, p.lumaOffsets, 0, mirror};
        for (int k = 4; k < kSectors; k++) {
            drawSector(set, m, k, reduced ? m.altIndexCount[k] : m.indexCount[k], corners);
        }
    }
    glUseProgram(0);
}

void DrawVideo2DVBO() {
    drawFlat(false);
}

// Draws the same picture as DrawVideo2DVBO and differs in the consumer the bird frame is offered
// to. It binds no framebuffer, so the caller chooses where the picture goes.
void DrawVideo2DFBO() {
    drawFlat(true);
}

void DrawVideoSingle() {
    const int view = pViewParam->viewMode;
    if (view >= 0 && view < 4) {
        drawQuad(singleViewQuads[view]);
    } else if (view == 4) {
        drawQuad(kWholeComposite);
    }
}

// Types 4 to 11 index the narrow quads from zero, so type 6 draws narrowViewQuads[2]. Other values
// draw nothing.
void DrawVideoSingle2(int type) {
    if (type >= 0 && type < 4) {
        drawQuad(kQuarters[type]);
    } else if (type >= 4 && type < 12) {
        drawQuad(narrowViewQuads[type - 4]);
    }
}
