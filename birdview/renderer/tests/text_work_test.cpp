// The scripts' glyph-atlas text on llvmpipe: the glyph quads of a set, the
// placement of each alignment read back as the atlas colours, the 1024-byte
// cut, and sets the script broke or made itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GlContext.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// With the projection set in SetUp, x = (pixel - 32) / 8, and y likewise from the bottom row.
// Pixel 36 is 0.5 and pixel 44 is 1.5, so the pixels tested below sit half a unit from the cell
// edges, where filtering at the edges does not reach.
constexpr int kSize = 64;  // 8 pixels per unit: x, y from -4 to 4
const Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kClear{0, 0, 0, 0};

// Gives the script a full user data of 16 zero bytes, room for four floats. That is too short for
// a 4 x 4 float matrix of 64 bytes and for the vertices of even one glyph, which take 48.
int SmallUserData(lua_State* L)
{
    std::memset(lua_newuserdatauv(L, 16, 0), 0, 16);
    return 1;
}

// Tests share one GL context and one Lua state. SetUp fills the globals again for every test, and
// TearDown sets them to nil and collects, so that glyph sets do not live on into the next test.
class ScriptText : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_lua->RegisterFunction("Test_SmallUserData", SmallUserData);
        // The rectangles are x, y, width and height in atlas pixels. C is twice as wide as it is
        // high, and Z is deliberately no rectangle. A, B and C show up as red, green and blue,
        // which lets a pixel tell which glyph was drawn there.
        Run("TextModule = Text_CreateModule('" + ShaderFixtureDir() + "')\n"
            "A = Math_CreateMatrix(); Math_MatrixOrtho(A, -4, 4, 4, -4); B = Math_CreateMatrix()\n"
            "Chars = {A = {0, 0, 20, 20}, B = {20, 0, 20, 20}, C = {40, 0, 40, 20}, a = {0, 0, 10, 20}, Z = 5}\n"
            "G = Text_LoadGlyph({TextureFile = '" + FixturePath("glyphs.png") + "', Characters = Chars})");
        ASSERT_EQ(m_lua->GetType("G", 0), LUA_TTABLE);
    }
    void TearDown() override
    {
        m_frame->LoadScriptString("TextModule = nil; G = nil; F = nil; S = nil; collectgarbage()");
        GlContext::Disable(GL_BLEND);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // The assertion leaves this function only. A caller such as Draw carries on after a failed
    // script, and the test is still marked as failed.
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    std::vector<Rgba> Draw(const std::string& call)
    {
        // Sets all the state the picture depends on, because earlier draws and tests use the same
        // context. The clear colour equals kClear, so an untouched pixel can be told from a drawn
        // black one by its alpha.
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Viewport(0, 0, kSize, kSize);
        GlContext::Disable(GL_SCISSOR_TEST);
        GlContext::Disable(GL_DEPTH_TEST);
        GlContext::Disable(GL_CULL_FACE);
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        Run(call);
        std::vector<Rgba> pixels(kSize * kSize);
        GlContext::ReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    // A float array of the glyph set in the global.
    std::vector<float> Floats(const char* set, const char* field)
    {
        lua_State* L = m_lua->GetState();
        lua_getglobal(L, set);
        // The global has to be a table here, since indexing nil raises a Lua error. SetUp checks
        // this for G.
        lua_getfield(L, -1, field);
        std::vector<float> out;
        // Another type gives an empty vector, which the size assertions of the caller then catch.
        // The length comes in bytes: 240 bytes are 60 floats.
        if (lua_type(L, -1) == LUA_TUSERDATA) {
            const auto* f = static_cast<const float*>(lua_touserdata(L, -1));
            out.assign(f, f + lua_rawlen(L, -1) / sizeof(float));
        }
        // Takes off both the field and the set, whichever way the test above went, so the stack
        // ends as it began.
        lua_pop(L, 2);
        return out;
    }

    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

struct Expected {
    int x, y;
    Rgba colour;
};

void ExpectPixels(const std::vector<Rgba>& pixels, std::initializer_list<Expected> expected, const std::string& what)
{
    for (const Expected& e : expected) {
        // ReadPixels delivers the bottom row first, so y counts upwards: pixel (36, 28) is element
        // 28 * 64 + 36 = 1828.
        const Rgba& p = pixels[e.y * kSize + e.x];
        EXPECT_TRUE(std::abs(p.r - e.colour.r) <= 2 && std::abs(p.g - e.colour.g) <= 2 &&
                    std::abs(p.b - e.colour.b) <= 2 && std::abs(p.a - e.colour.a) <= 2)
            << what << " at (" << e.x << ", " << e.y << "): " << int(p.r) << " " << int(p.g) << " " << int(p.b)
            << " " << int(p.a);
    }
}

}  // namespace

TEST_F(ScriptText, glyph_quads_have_unit_height_and_the_atlas_rectangle)
{
    ASSERT_TRUE(m_lua->BeginTable("G", 0));
    ASSERT_TRUE(m_lua->BeginTable("CharacterOffset", 0));
    // sorted keys A B C Z a: four vertices each
    EXPECT_EQ(m_lua->GetInt("A", 0, -1), 0);
    // Offsets count vertices, so the third glyph starts at 2 * 4 = 8. Keys sort by byte value,
    // which puts the small a behind Z and makes it the fifth, at 16. The default of -1 keeps a
    // missing entry apart from a real offset of 0.
    EXPECT_EQ(m_lua->GetInt("C", 0, -1), 8);
    EXPECT_EQ(m_lua->GetInt("a", 0, -1), 16);
    m_lua->EndAllTable();
    const std::vector<float> v = Floats("G", "VertexData"), t = Floats("G", "TexcoordData");
    // Five glyphs with four vertices of three floats each, and below with two texture coordinates
    // each.
    ASSERT_EQ(v.size(), 5u * 12);
    ASSERT_EQ(t.size(), 5u * 8);
    // C measures 40 x 20 pixels, so at height 1 it is 2 wide. The corners run lower left, lower
    // right, upper left, upper right.
    const float c[12] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 2, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(v[2 * 12 + i], c[i]) << "C vertex value " << i;
    // (0, 0, 10, 20) on the 100 x 200 atlas
    EXPECT_FLOAT_EQ(v[4 * 12 + 3], 0.5f);
    // The coordinates are moved by half a pixel: 0.5 / 100 = 0.005 and 0.5 / 200 = 0.0025 at the
    // first corner, 10.5 / 100 = 0.105 and 20.5 / 200 = 0.1025 at the last.
    EXPECT_FLOAT_EQ(t[4 * 8 + 0], 0.005f);
    EXPECT_FLOAT_EQ(t[4 * 8 + 1], 0.0025f);
    EXPECT_FLOAT_EQ(t[4 * 8 + 6], 0.105f);
    EXPECT_FLOAT_EQ(t[4 * 8 + 7], 0.1025f);
    // The unusable entry still takes up its twelve values, which keeps the offset of every later
    // glyph a multiple of four.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(v[3 * 12 + i], 0) << "Z has no rectangle";

    Run("F = Text_LoadGlyph({TextureFile = '" + FixturePath("glyphs.png") +
        "', Characters = Chars, FixWidth = 16, FixHeight = 32})");
    const std::vector<float> fixed = Floats("F", "VertexData");
    ASSERT_EQ(fixed.size(), 5u * 12);
    // The fixed size replaces the glyph's own proportions: 16 / 32 = 0.5 even for C, which was 2
    // wide above. Glyph 3 is Z and is left out.
    for (int glyph : {0, 1, 2, 4}) EXPECT_FLOAT_EQ(fixed[glyph * 12 + 3], 0.5f) << "glyph " << glyph;
}

TEST_F(ScriptText, each_alignment_places_the_lines_where_expected)
{
    struct Case {
        const char* options;
        const char* text;
        std::initializer_list<Expected> pixels;
    };
    // The doubled backslash leaves an escape for Lua to turn into the line break. AB and C are
    // both two units wide, so centring starts each line at x = -1, and the red A is found at pixel
    // 28, which is x = -0.5.
    const Case cases[] = {
        // A at (0, -1), B at (1, -1), C at (0, -2)
        {"{Align = 'Top'}", "AB\\nC",
         {{36, 28, kRed}, {44, 28, kGreen}, {36, 20, kBlue}, {44, 20, kBlue}, {36, 36, kClear}, {28, 28, kClear}}},
        // both lines centred on x = 0, spanning y from -1 to 1
        {"{Align = 'HCenter VCenter'}", "AB\\nC",
         {{28, 36, kRed}, {36, 36, kGreen}, {28, 28, kBlue}, {36, 28, kBlue}, {28, 44, kClear}, {28, 20, kClear}}},
        // right aligned on x = 0, the last line's bottom at y = 0
        {"{Align = 'Right'}", "AB\\nC",
         {{20, 44, kRed}, {28, 44, kGreen}, {20, 36, kBlue}, {28, 36, kBlue}, {36, 44, kClear}, {20, 28, kClear}}},
        // no options: no shift at all
        {"nil", "AB\\nC", {{36, 36, kRed}, {44, 36, kGreen}, {36, 28, kBlue}, {28, 36, kClear}}},
        {"", "AB\\nC", {{36, 36, kRed}, {44, 36, kGreen}, {36, 28, kBlue}, {28, 36, kClear}}},
        // a byte without a glyph takes the first one
        {"{Align = 'Top'}", "A?", {{36, 28, kRed}, {44, 28, kRed}}},
        {"{Align = 'Top', Color = {0.5, 1, 1, 1}}", "A", {{36, 28, {128, 0, 0, 255}}}},
    };
    for (const Case& c : cases) {
        // An empty options string leaves the fifth argument out altogether, while "nil" passes it
        // explicitly. Both must give the same picture.
        const std::string call = std::string("Text_RenderGlyph(G, '") + c.text + "', A, B" +
                                 (*c.options ? std::string(", ") + c.options : "") + ")";
        ExpectPixels(Draw(call), c.pixels, call);
    }
}

TEST_F(ScriptText, only_the_first_1024_bytes_are_drawn)
{
    // byte 1024 is an A on line 1024, moved up to y = 0; the Bs after it are not drawn
    m_lua->SetString("Long", 0, (std::string(1023, '\n') + "A" + std::string(976, 'B')).c_str());
    // The text has 1023 + 1 + 976 = 2000 bytes. The 1023 line breaks put the A 1023 units down,
    // far outside the view, and this matrix brings it back.
    Run("Up = Math_CreateMatrix(); Math_MatrixTranslate(Up, {0, 1023, 0})");
    ExpectPixels(Draw("Text_RenderGlyph(G, Long, A, Up)"), {{36, 36, kRed}, {44, 36, kClear}}, "long text");
}

TEST_F(ScriptText, broken_and_foreign_sets_draw_nothing_or_the_first_glyph)
{
    const char* const nothing[] = {"{TextureFile = '/no/such/atlas.png', Characters = Chars}", "{}", "'x'", ""};
    for (const char* argument : nothing) {
        // S is set to 1 first, so a nil afterwards must come from the call and cannot be left over
        // from the previous round.
        Run(std::string("S = 1; S = Text_LoadGlyph(") + argument + ")");
        EXPECT_EQ(m_lua->GetType("S", 0), LUA_TNIL) << argument;
    }
    const std::string atlas = "TextureFile = '" + FixturePath("glyphs.png") + "'";
    // The first four sets each lack something a draw needs: the characters, the offsets, enough
    // vertex bytes or the texture coordinates. The last has all its arrays, but its offsets fit no
    // glyph: the arrays hold 20 vertices, so 4000 lies past them, and 2 is no multiple of four.
    struct Case {
        std::string setup;
        std::initializer_list<Expected> pixels;
    } const cases[] = {
        {"S = Text_LoadGlyph({" + atlas + "})", {{36, 28, kClear}}},
        {"S = {TextureId = G.TextureId, VertexData = G.VertexData, TexcoordData = G.TexcoordData}", {{36, 28, kClear}}},
        {"S = Text_LoadGlyph({" + atlas + ", Characters = Chars}); S.VertexData = Test_SmallUserData()",
         {{36, 28, kClear}}},
        {"S = Text_LoadGlyph({" + atlas + ", Characters = Chars}); S.TexcoordData = nil", {{36, 28, kClear}}},
        // offsets past the arrays, negative or inside a glyph: the first glyph
        {"S = Text_LoadGlyph({" + atlas + ", Characters = Chars}); S.CharacterOffset = {A = 4000, B = -4, C = 2}",
         {{36, 28, kRed}, {44, 28, kRed}, {52, 28, kRed}}},
    };
    for (const Case& c : cases) {
        Run(c.setup);
        ExpectPixels(Draw("Text_RenderGlyph(S, 'ABC', A, B, {Align = 'Top'})"), c.pixels, c.setup);
    }
    // One wrong argument each: a matrix of 16 bytes, a number as text, no glyph set. Run also
    // requires the script itself to succeed, so the draw call has to put up with them quietly.
    const char* const calls[] = {
        "Text_RenderGlyph(G, 'ABC', A, Test_SmallUserData(), {Align = 'Top'})",
        "Text_RenderGlyph(G, 42, A, B, {Align = 'Top'})",
        "Text_RenderGlyph(nil, 'ABC', A, B)",
    };
    for (const char* call : calls) ExpectPixels(Draw(call), {{36, 28, kClear}}, call);
}

TEST_F(ScriptText, collecting_the_set_deletes_its_atlas)
{
    Run("Id = G.TextureId");
    // The name is copied out while the table still exists. Id is a plain number and does not keep
    // the set alive.
    const GLuint id = GLuint(m_lua->GetInt("Id", 0, 0));
    ASSERT_TRUE(glIsTexture(id));
    // Lua runs a finalizer in the cycle that finds the object unreachable and frees its memory in
    // a later one, hence two full collections.
    Run("G = nil; collectgarbage(); collectgarbage()");
    EXPECT_FALSE(glIsTexture(id));
}
