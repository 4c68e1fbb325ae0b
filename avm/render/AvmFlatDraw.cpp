/*
 * Draws the flat ground model from its vertex, texture-coordinate and index buffers, and can read
 * the result back as a picture. The reader sets up a projection that fits the model to the
 * viewport, draws through the same routine with the still-picture programs, and converts the
 * pixels to OpenCV's layout. Everything here needs a current GL context, and the drawing goes to
 * whichever framebuffer is bound.
 */
#include "AvmFlatDraw.h"

#include "AvmMesh.h"

#include <GLES2/gl2ext.h>

#include <opencv2/imgproc.hpp>

void AvmDrawFlatModel(const StitchProgramSet& set, GLuint composite, const float* proj, const float* lumaArray,
                      int bPicture) {
    if (pViewParam == nullptr) {
        return;
    }
    const FlatModel& f = pViewParam->flat;
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, composite);
    for (int k = 0; k < kSectors; k++) {
        // Sectors 0 to 3 use program 0 with one set of texture coordinates; from 4 on, program 1
        // blends two, so it needs a second coordinate buffer and sampler.
        const int which = k < 4 ? 0 : 1;
        const GLint* loc = set.loc[which];
        // Has to precede the uniform calls, which write to the program in use.
        glUseProgram(set.program[which]);
        glUniformMatrix4fv(loc[STITCH_U_MAT_VIEW], 1, GL_FALSE, identity);
        glUniformMatrix4fv(loc[STITCH_U_MAT_PROJ], 1, GL_FALSE, proj);
        glUniform1fv(loc[STITCH_MERGE_ARRAY], kMergeCount, f.mergeArray);
        glUniform1fv(loc[STITCH_LUMA_ARRAY], 5, lumaArray);
        glUniform1i(loc[STITCH_B_PICTURE], bPicture);
        glUniform1i(loc[STITCH_PART_INDEX], k);
        glUniform1i(loc[STITCH_B_MIRROR], 0);
        glUniform1i(loc[STITCH_TEXTURE1], 0);
        glBindBuffer(GL_ARRAY_BUFFER, f.vertexBuffer[k]);
        // The attribute pointer remembers the buffer bound at this moment, so each glBindBuffer
        // must come directly before its own pointer call. Stride 0 means tightly packed values.
        glVertexAttribPointer((GLuint)loc[STITCH_A_POSITION], 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)loc[STITCH_A_POSITION]);
        glBindBuffer(GL_ARRAY_BUFFER, f.texCoordBuffer[AvmTexSlot(k, 0)]);
        glVertexAttribPointer((GLuint)loc[STITCH_A_TEXCOORD1], 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)loc[STITCH_A_TEXCOORD1]);
        if (which == 1) {
            glUniform1i(set.texture2, 0);
            glBindBuffer(GL_ARRAY_BUFFER, f.texCoordBuffer[AvmTexSlot(k, 1)]);
            glVertexAttribPointer((GLuint)set.a_vTexCoord2, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
            glEnableVertexAttribArray((GLuint)set.a_vTexCoord2);
        }
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, f.indexBuffer[k]);
        glDrawElements(GL_TRIANGLES, f.indexCount[k], GL_UNSIGNED_SHORT, nullptr);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// The caller owns the returned texture, which is left bound on the active unit. The wrap and
// filter settings also let pictures with sides that are not powers of two work without mipmaps.
GLuint AvmNearestTexture(const cv::Mat& rgba) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // GLES2 has no row-length setting for uploads, so a picture with gaps between its rows, such
    // as a region cut from a larger one, is first copied into a gapless one.
    cv::Mat packed = rgba.isContinuous() ? rgba : rgba.clone();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, packed.cols, packed.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, packed.data);
    return t;
}

cv::Mat AvmReadTopView(GLuint composite, int width, int height) {
    if (pViewParam == nullptr || width < 1 || height < 1) {
        return cv::Mat();
    }
    const float X = pViewParam->flat.halfWidth, Y = pViewParam->flat.halfLength;
    // Scales ground units to clip space: with a halfWidth of 400, x = 400 becomes 1 and x = -400
    // becomes -1, so the model exactly fills the viewport.
    const float proj[16] = {1 / X, 0, 0, 0, 0, 1 / Y, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float luma[5] = {0, 0, 0, 0, 0};
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    AvmDrawFlatModel(pViewParam->stitchPic, composite, proj, luma, 0);
    cv::Mat rgba(height, width, CV_8UC4), bgr;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    // Reports any error still pending in the context, including one raised before this function
    // was called.
    if (glGetError() != GL_NO_ERROR) {
        return cv::Mat();
    }
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    // glReadPixels delivers the bottom row first, while the picture is expected to start at the
    // top.
    cv::flip(bgr, bgr, 0);
    return bgr;
}
