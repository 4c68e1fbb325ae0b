// The scripts' textures on llvmpipe: what loads and what gives nothing,
// the texture's end with its table, and the quad drawn in the space of the
// two matrices, from the unit square or the script's own vertices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GlContext.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

constexpr int kSize = 64;

// Test_Floats({...}) makes a full user data of the numbers as floats, as a
// vertex array of another module looks to the script.
int NewFloats(lua_State* L)
{
    // Raises a Lua error for anything but a table, so the code below can rely on its length.
    luaL_checktype(L, 1, LUA_TTABLE);
    const lua_Integer n = luaL_len(L, 1);
    // The block is exactly n floats long, which lets a script choose the size it wants to test:
    // eight numbers give 32 bytes, where a quad of four vertices needs 48.
    auto* f = static_cast<float*>(lua_newuserdatauv(L, size_t(n) * sizeof(float), 0));
    for (lua_Integer i = 0; i < n; ++i) {
        // Lua arrays start at 1 and the C array at 0. The pop further down takes the number off
        // again, so the user data is back on top when the function returns it.
        lua_rawgeti(L, 1, i + 1);
        f[i] = static_cast<float>(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    return 1;
}

// As the context and the Lua state are shared by all tests, SetUp creates the module, the matrices
// and the red texture anew, and TearDown releases them before it looks for a GL error.
class ScriptTextures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_lua->RegisterFunction("Test_Floats", NewFloats);
        // A maps 0 to 2 onto the 64 pixels of the viewport in both directions, which is 32 pixels
        // per unit. B is handed over as Math_CreateMatrix returns it.
        Run("TextureModule = Texture_CreateModule('" + ShaderFixtureDir() + "')\n"
            "A = Math_CreateMatrix(); Math_MatrixOrtho(A, 0, 2, 2, 0); B = Math_CreateMatrix()\n"
            "Red = Texture_LoadTexture('" + FixturePath("red.png") + "')");
        // Creating the module must leave its instance in the Lua registry under this key. Without
        // it the draw tests would have nothing to work with.
        ASSERT_NE(m_lua->GetRegistryUserData("TextureInstKey"), nullptr);
    }
    void TearDown() override
    {
        m_frame->LoadScriptString("TextureModule = nil; Red = nil; T = nil; collectgarbage()");
        GlContext::Disable(GL_BLEND);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // Runs the draw call on a cleared 64 x 64 viewport; the pixels, bottom row first.
    std::vector<Rgba> Draw(const std::string& call)
    {
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Viewport(0, 0, kSize, kSize);
        GlContext::Disable(GL_SCISSOR_TEST);
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        Run(call);
        std::vector<Rgba> pixels(kSize * kSize);
        GlContext::ReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    // Compares exactly, without a tolerance. A pixel that is partly blended is neither red nor
    // clear and fails both checks.
    static bool IsRed(const Rgba& p) { return p.r == 255 && p.g == 0 && p.b == 0 && p.a == 255; }
    static bool IsClear(const Rgba& p) { return p.r == 0 && p.g == 0 && p.b == 0 && p.a == 0; }
    // Returns a reference into the vector, so the pixels must outlive its use.
    static const Rgba& At(const std::vector<Rgba>& pixels, int x, int y) { return pixels[y * kSize + x]; }

    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

}  // namespace

TEST_F(ScriptTextures, pictures_load_as_tables_and_bad_arguments_give_nothing)
{
    Run("T = Texture_LoadTexture('" + FixturePath("rgba.png") + "')");
    ASSERT_TRUE(m_lua->BeginTable("T", 0));
    EXPECT_EQ(m_lua->GetInt("TextureWidth", 0, -1), 2);
    EXPECT_EQ(m_lua->GetInt("TextureHeight", 0, -1), 2);
    EXPECT_EQ(m_lua->GetInt("TextureDepth", 0, -1), 4);
    const int id = int(m_lua->GetInt("TextureId", 0, 0));
    EXPECT_TRUE(m_lua->IsInt("TextureId", 0));
    m_lua->EndTable();
    // Zero is never the name of a texture, so the default of GetInt above would fail here too.
    EXPECT_TRUE(glIsTexture(GLuint(id)));

    const char* const nothing[] = {"''", "'/no/such/picture.png'", "42", "nil", "true"};
    for (const char* argument : nothing) {
        // The 1 assigned first makes sure that the nil checked below was returned by this very
        // call.
        Run(std::string("N = 1; N = Texture_LoadTexture(") + argument + ")");
        EXPECT_EQ(m_lua->GetType("N", 0), LUA_TNIL) << argument;
    }
}

TEST_F(ScriptTextures, six_paths_load_one_cube_map)
{
    // One picture serves for all six faces, which a cube map requires to be square and equal in
    // size. The width and depth checked below are those of a single face.
    const std::string red = "'" + FixturePath("red.png") + "'";
    Run("T = Texture_LoadTexture({" + red + "," + red + "," + red + "," + red + "," + red + "," + red + "})");
    ASSERT_TRUE(m_lua->BeginTable("T", 0));
    const GLuint id = GLuint(m_lua->GetInt("TextureId", 0, 0));
    EXPECT_EQ(m_lua->GetInt("TextureWidth", 0, -1), 4);
    EXPECT_EQ(m_lua->GetInt("TextureDepth", 0, -1), 3);
    m_lua->EndTable();
    ASSERT_NE(id, 0u);
    GlContext::ActiveTexture(GL_TEXTURE0);
    // GL fixes the kind of a texture when it is first bound. Binding a two-dimensional one to this
    // target would raise GL_INVALID_OPERATION, so the absence of an error shows that it is a cube
    // map.
    GlContext::BindTexture(GL_TEXTURE_CUBE_MAP, id);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "not a cube map";
    GlContext::BindTexture(GL_TEXTURE_CUBE_MAP, 0);
}

TEST_F(ScriptTextures, collecting_the_table_deletes_its_texture)
{
    // The number is kept in a global of its own, so the texture can still be asked for after its
    // table has gone.
    Run("T = Texture_LoadTexture('" + FixturePath("red.png") + "'); Id = T.TextureId");
    const GLuint id = GLuint(m_lua->GetInt("Id", 0, 0));
    ASSERT_TRUE(glIsTexture(id));
    Run("T = nil; collectgarbage(); collectgarbage()");
    EXPECT_FALSE(glIsTexture(id));
}

TEST_F(ScriptTextures, without_vertices_the_unit_square_is_drawn_in_the_space_of_the_matrices)
{
    // A maps 0..2 onto the viewport: the unit square is its lower left quarter
    const std::vector<Rgba> pixels = Draw("Texture_DrawTexture(Red.TextureId, A, B)");
    // At 32 pixels per unit the square covers pixels 0 to 31. Pixel 29 is just inside its edges
    // and 34 just outside, so a wrong scale or a shift of a few pixels is noticed.
    EXPECT_TRUE(IsRed(At(pixels, 2, 2)));
    EXPECT_TRUE(IsRed(At(pixels, 29, 29)));
    EXPECT_TRUE(IsClear(At(pixels, 34, 10)));
    EXPECT_TRUE(IsClear(At(pixels, 10, 34)));
    EXPECT_TRUE(IsClear(At(pixels, 48, 48)));
}

TEST_F(ScriptTextures, vertices_of_the_script_place_the_quad)
{
    const std::vector<Rgba> pixels =
        Draw("V = Test_Floats({1, 1, 0, 2, 1, 0, 1, 2, 0, 2, 2, 0}); Texture_DrawTexture(Red.TextureId, A, B, V)");
    // The corners from 1 to 2 cover pixels 32 to 63. The second check makes sure that the script's
    // vertices replace the unit square and are not drawn in addition to it.
    EXPECT_TRUE(IsRed(At(pixels, 48, 48)));
    EXPECT_TRUE(IsClear(At(pixels, 16, 16)));
}

TEST_F(ScriptTextures, short_vertex_arrays_and_foreign_matrices_draw_nothing)
{
    // The user data given as the second matrix has the right size, 16 floats, and even the values
    // of an identity matrix, so its length alone gives no ground to refuse it.
    const char* const calls[] = {
        // eight floats: the quad would be read past the array
        "Texture_DrawTexture(Red.TextureId, A, B, Test_Floats({1, 1, 0, 2, 1, 0, 1, 2}))",
        "Texture_DrawTexture(Red.TextureId, A, B, 7)",
        "Texture_DrawTexture(Red.TextureId, A, Test_Floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}))",
        "Texture_DrawTexture(Red.TextureId, A)",
        "Texture_DrawTexture('x', A, B)",
    };
    for (const char* call : calls) {
        const std::vector<Rgba> pixels = Draw(call);
        // This pixel lies in the default unit square and the next one in the quad from 1 to 2.
        // Falling back to the unit square when the vertices are unusable would therefore fail as
        // well.
        EXPECT_TRUE(IsClear(At(pixels, 16, 16))) << call;
        EXPECT_TRUE(IsClear(At(pixels, 48, 48))) << call;
    }
}
