/*
 * Asks GL itself about the context: the version, and the viewport, which starts at the size of the
 * surface the context is first made current with.
 */
#include "platform/render_pbuffer_context.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

TEST(RenderPbufferContext, gives_a_gles3_context_of_the_screen_size_without_a_display)
{
    RenderPbufferContext context(1920, 720);
    ASSERT_TRUE(context.IsCurrent());
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    EXPECT_GE(major, 3);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 1920);
    EXPECT_EQ(viewport[3], 720);
}
