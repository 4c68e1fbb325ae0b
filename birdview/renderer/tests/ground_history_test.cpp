// The ground history modules on llvmpipe: the scene script draws a red
// front half of the ground into each capture through the matrices it is
// handed; the history square is read back from above with forward up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "RingWork.h"
#include "StreamWork.h"
#include "renderer_test_support.h"

namespace {

// Ground() scales by this size: with a half size of 500 one pixel covers about 15.6 units, with a
// half size of 5 about 0.16, so test points must keep that far from colour edges.
constexpr int kSize = 64;

// Packs a Lua array of numbers into one block of floats, the form in which the draw callbacks pass
// vertices. Lua owns the block, so a global has to hold it for as long as it is drawn from. An
// entry that is no number becomes 0.
int NewFloats(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    const lua_Integer n = luaL_len(L, 1);
    auto* f = static_cast<float*>(lua_newuserdatauv(L, size_t(n) * sizeof(float), 0));
    for (lua_Integer i = 0; i < n; ++i) {
        lua_rawgeti(L, 1, i + 1);
        f[i] = static_cast<float>(lua_tonumber(L, -1));
        // Popping the element leaves the new block on top of the stack, which is what the return
        // count of 1 hands back.
        lua_pop(L, 1);
    }
    return 1;
}

// Returns sixteen floats that form an identity matrix but carry no metatable. The contents are
// plausible, so a function that refuses this value must have checked its type and not its numbers.
int ForeignUserData(lua_State* L)
{
    auto* f = static_cast<float*>(lua_newuserdatauv(L, 64, 0));
    for (int i = 0; i < 16; ++i) f[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    return 1;
}

// The ground from above, forward (+X) up the screen and +Z to the right,
// X and Z from -half to half over the viewport.
Matrix4x4 TopProjection(float half)
{
    Matrix4x4 p;
    // The eye of TopView stands 1500 above the ground, so the ground lies midway in the depth
    // range of 1 to 3000.
    p.Ortho(-half, half, -half, half, 1, 3000);
    return p;
}
Matrix4x4 TopView()
{
    Matrix4x4 v;
    // The view looks straight down, so Y cannot serve as the up vector; taking +X instead is what
    // puts forward at the top of the screen.
    v.LookAt(Vector3f(0, 1500, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0));
    return v;
}

// Drives the ring and stream modules through Lua as a scene script would, then looks at them from
// three sides: the number of callback calls, the getters of the C++ object found in the registry,
// and pixels read back by Show().
class GroundHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_lua->RegisterFunction("Test_Floats", NewFloats);
        m_lua->RegisterFunction("Test_ForeignUserData", ForeignUserData);
        SetMatrix("P", TopProjection(500));
        SetMatrix("P5", TopProjection(5));
        SetMatrix("V", TopView());
        // Seen from above, the corners of Front and Whole run clockwise, which GL's default
        // winding treats as a back face.
        GlContext::Disable(GL_CULL_FACE);
        // the scene: the front half of the ground (X 0 .. 500) red
        Run("CalibInfo = {CalibRectWidth = 200, CalibRectLength = 400}; Calls = 0\n"
            "TextureModule = Texture_CreateModule('" + ShaderFixtureDir() + "')\n"
            "Red = Texture_LoadTexture('" + FixturePath("red.png") + "')\n"
            "Front = Test_Floats({0, 0, -500, 500, 0, -500, 0, 0, 500, 500, 0, 500})\n"
            "Seen = Math_CreateMatrix()\n"
            "function DrawFront(p, v) Calls = Calls + 1; Math_MatrixMultiply(Seen, p, v); "
            "Texture_DrawTexture(Red.TextureId, p, v, Front) end\n"
            "RingModule = {RenderToRing = DrawFront}\n"
            // the stream's scene: the whole ground red while Paint is set
            "Whole = Test_Floats({-50, 0, -50, 50, 0, -50, -50, 0, 50, 50, 0, 50}); Paint = true\n"
            "Step = 0; Log = {}; Identity = Math_CreateMatrix()\n"
            "function DrawStripe(p, v) Calls = Calls + 1; Log[#Log + 1] = Step; "
            "Math_MatrixMultiply(Seen, p, Identity); "
            "if Paint then Texture_DrawTexture(Red.TextureId, p, v, Paint == 'front' and Front or Whole) end end\n"
            "StreamModule = {RenderToStripe = DrawStripe}\n"
            "function Move(x) local m = Math_CreateMatrix(); Math_MatrixTranslate(m, {x, 0, 0}); return m end");
    }
    // Clears the module globals and collects at once, so that finalizers run here and not at some
    // later moment inside another test. The error check comes last and therefore also covers what
    // the finalizers do in GL.
    void TearDown() override
    {
        m_frame->LoadScriptString("Ring = nil; RingModule = nil; Stream = nil; StreamModule = nil; TextureModule = nil; "
                                  "Red = nil; collectgarbage()");
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Disable(GL_BLEND);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // A failing assertion leaves this helper but not the test that called it, so later lines still
    // run; the script text is printed to tell which call failed.
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // The matrix is filled in while it sits on the Lua stack; setting the global pops it and gives
    // it the reference that keeps it alive.
    void SetMatrix(const char* global, const Matrix4x4& m)
    {
        lua_State* L = m_lua->GetState();
        *MathWork::PushMatrix(L) = m;
        lua_setglobal(L, global);
    }
    int Calls() { return int(m_lua->GetInt("Calls", 0, -1)); }
    // Looks the object up anew on each call, since a script can drop the ring; the result is null
    // once the ring has been collected.
    RingWork* Ring() { return static_cast<RingWork*>(m_lua->GetRegistryUserData("RingWorkInst")); }
    StreamWork* Stream() { return static_cast<StreamWork*>(m_lua->GetRegistryUserData("StreamWorkInst")); }
    // Creates a stream with a stripe count of 4. Clearing comes after the configuration, so a test
    // begins with a last direction of 0 and its first sample with direction 1 counts as a change.
    void CreateStream(float fadePosition, float takeDistance, const char* config)
    {
        Run("Stream = Stream_CreateModule(4, '" + ShaderFixtureDir() + "', " + std::to_string(fadePosition) + ", " +
            std::to_string(takeDistance) + ")\nStream_UpdateConfig(" + config + ")\nStream_ClearTexture()");
        ASSERT_NE(Stream(), nullptr);
    }
    // The square drawn by the call on a cleared 64 x 64 viewport.
    std::vector<Rgba> Show(const char* call)
    {
        // Captures draw with a framebuffer and viewport of their own, so both are set again before
        // the square is shown.
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Viewport(0, 0, kSize, kSize);
        // The scissor test would also limit the clear and leave pixels of an earlier picture
        // behind.
        GlContext::Disable(GL_SCISSOR_TEST);
        // Zero alpha in the background separates ground that was never captured (0, 0, 0, 0) from
        // ground that was captured with nothing drawn on it (0, 0, 0, 255).
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        Run(call);
        std::vector<Rgba> pixels(kSize * kSize);
        GlContext::ReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    // The pixel of the ground point (X forward, Z to the side).
    static Rgba Ground(const std::vector<Rgba>& pixels, float x, float z, float half = 500)
    {
        // Rows are read bottom first, so a larger X gives a higher row: with half 500, X 400 gives
        // 900 / 1000 * 64 = 57.6, row 57, and Z 0 gives column 32. A coordinate equal to half
        // would give 64, one past the end.
        const int px = int((z + half) / (2 * half) * kSize), py = int((x + half) / (2 * half) * kSize);
        return pixels[py * kSize + px];
    }

    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

// Allows 3 steps out of 255 per channel, since a fade rarely lands on a whole number: 0.7 * 255 is
// 178.5.
void ExpectRgba(const Rgba& p, int r, int g, int b, int a, const char* what)
{

    EXPECT_NEAR(p.r, r, 3) << what;
    EXPECT_NEAR(p.g, g, 3) << what;
    EXPECT_NEAR(p.b, b, 3) << what;
    EXPECT_NEAR(p.a, a, 3) << what;
}

}  // namespace

TEST_F(GroundHistory, ring_motion_below_the_threshold_only_moves_the_square)
{
    Run("Ring = Ring_CreateModule(3, '" + ShaderFixtureDir() + "', 50, 10)\n"
        "Ring_UpdateConfig({SquareWidth = 1000, SquareHeight = 1000})\n"
        "for i = 1, 5 do Ring_UpdateSample(Move(1)) end");
    ASSERT_NE(Ring(), nullptr);
    EXPECT_EQ(Calls(), 0);
    EXPECT_EQ(Ring()->GetRingIndex(), 0);
    // Element 12 is the X translation of a column-major matrix: five moves of 1 add up to 5, half
    // of the threshold of 10.
    EXPECT_FLOAT_EQ(Ring()->GetSquareMatrix(Ring()->GetCurrentSquare()).GetData()[12], 5);
    // the sixth step brings a corner 10 away from where the ring was taken
    Run("Ring_UpdateSample(Move(5))");
    // The sum is now exactly 10, so reaching the threshold is enough and it need not be passed.
    EXPECT_EQ(Calls(), 1);
}

TEST_F(GroundHistory, ring_captures_through_real_matrices_keep_forward_up_and_wrap_after_n)
{
    Run("Ring = Ring_CreateModule(3, '" + ShaderFixtureDir() + "', 50, 10)\n"
        "Ring_UpdateConfig({SquareWidth = 1000, SquareHeight = 1000})\n"
        "Ring_UpdateSample(Move(20))");
    ASSERT_EQ(Calls(), 1);
    // the callback got matrices the math module multiplies: the top view
    lua_State* L = m_lua->GetState();
    lua_getglobal(L, "Seen");
    // The pointer leads into memory owned by Lua; the global Seen keeps it valid while the points
    // are checked.
    const Matrix4x4* seen = MathWork::GetMatrix(L, -1);
    ASSERT_NE(seen, nullptr);
    EXPECT_NEAR(seen->TransformPoint(Vector3f(500, 0, 0)).y, 1, 1e-4) << "front at the picture's top";
    EXPECT_NEAR(seen->TransformPoint(Vector3f(0, 0, 500)).x, 1, 1e-4);
    lua_pop(L, 1);

    const std::vector<Rgba> square = Show("Ring_RenderSquare(P, V)");
    ExpectRgba(Ground(square, 400, 0), 255, 0, 0, 255, "front");
    ExpectRgba(Ground(square, -400, 0), 0, 0, 0, 255, "rear: captured, nothing drawn");
    ExpectRgba(Ground(square, 0, 0), 0, 0, 0, 0, "under the car: never seen");

    EXPECT_EQ(Ring()->GetRingIndex(), 1);
    // The index goes from 1 to 2 and back to 0, each move of 20 being above the threshold of 10.
    Run("Ring_UpdateSample(Move(20)); Ring_UpdateSample(Move(20))");
    EXPECT_EQ(Calls(), 3);
    EXPECT_EQ(Ring()->GetRingIndex(), 0) << "three captures wrap a ring of three";
}

TEST_F(GroundHistory, ring_fades_from_the_unfaded_square_and_composes_on_it_again)
{
    // a ring of one and a threshold of 200: the square moves by the
    // sub-threshold motion, bringing red under the car
    Run("Ring = Ring_CreateModule(1, '" + ShaderFixtureDir() + "', 50, 200)\n"
        "Ring_UpdateConfig({SquareWidth = 1000, SquareHeight = 1000})\n"
        "Ring_UpdateSample(Move(200)); Ring_UpdateSample(Move(-150))");
    // The move of 200 reaches the threshold and captures; the move of -150 does not, and shifts
    // the picture so that ground captured at X 300 now appears at 150.
    ASSERT_EQ(Calls(), 1);
    ExpectRgba(Ground(Show("Ring_RenderSquare(P, V)"), 150, 0), 255, 0, 0, 255, "moved under the car");

    // the captures draw with their own viewport: the square is shown after them
    Run("Ring_UpdateSample(Move(0), 0.3)");
    ExpectRgba(Ground(Show("Ring_RenderSquare(P, V)"), 150, 0), 178, 0, 0, 178, "faded by 0.3");
    // From the unfaded square this gives 0.4 * 255 = 102. Fading the already faded square would
    // give 0.7 * 0.4 * 255, about 71.
    Run("Ring_UpdateSample(Move(0), 0.6)");
    ExpectRgba(Ground(Show("Ring_RenderSquare(P, V)"), 150, 0), 102, 0, 0, 102, "faded by 0.6 from the unfaded square");
    EXPECT_TRUE(Ring()->IsBlended());

    // the next capture's base is the unfaded square: full red under the car
    Run("Ring_UpdateSample(Move(-200))");
    const std::vector<Rgba> after = Show("Ring_RenderSquare(P, V)");
    EXPECT_EQ(Calls(), 2);
    EXPECT_FALSE(Ring()->IsBlended());
    // Full red shows that the fade was not baked into the history when the new capture was
    // composed on it.
    ExpectRgba(Ground(after, 150, 0), 255, 0, 0, 255, "base under the car");
}

TEST_F(GroundHistory, ring_refuses_absurd_sizes_and_foreign_arguments)
{
    const char* const sizes[] = {"0", "-1", "1e9", "'x'", "nil"};
    for (const char* n : sizes) {
        // Ring is set to 1 first, so finding nil afterwards proves that the call itself returned
        // nil.
        Run(std::string("Ring = 1; Ring = Ring_CreateModule(") + n + ", '" + ShaderFixtureDir() + "', 50, 10)");
        EXPECT_EQ(m_lua->GetType("Ring", 0), LUA_TNIL) << n;
    }
    // No ring exists at this point. Run() demands that the script finishes, so these calls have to
    // return quietly and not raise an error.
    Run("Ring_UpdateSample(Move(100)); Ring_RenderSquare(P, V); Ring_ClearTexture(); Ring_UpdateConfig({})");
    Run("Ring = Ring_CreateModule(2, '" + ShaderFixtureDir() + "', 50, 10)\n"
        "Ring_UpdateConfig({SquareWidth = 1000, SquareHeight = 1000})\n"
        "Ring_UpdateSample(Test_ForeignUserData()); Ring_UpdateSample(); Ring_UpdateSample(42, 0.5)\n"
        "Ring_RenderSquare(P, Test_ForeignUserData()); Ring_UpdateConfig('x')");
    EXPECT_EQ(Calls(), 0);
    // a script that lets the ring go inside its own capture
    Run("RingModule = {RenderToRing = function(p, v) Calls = Calls + 1; Ring = nil; collectgarbage(); "
        "collectgarbage() end}\n"
        "Ring_UpdateSample(Move(100)); collectgarbage(); Ring_UpdateSample(Move(100))");
    EXPECT_EQ(Calls(), 1);
    EXPECT_EQ(Ring(), nullptr);
}

TEST_F(GroundHistory, stream_first_sample_takes_a_stripe_and_clearing_keeps_the_flags)
{
    CreateStream(0.5f, 0.45f, "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 4, StripeHeight = 0.4}");
    // A move of 0.01 is far below the take distance of 0.45, so the change of direction alone
    // accounts for the stripe.
    Run("Stream_UpdateSample(Move(0.01), 1)");
    EXPECT_EQ(Calls(), 1) << "the last direction 0 differs from 1";
    EXPECT_TRUE(Stream()->IsDirectionChanged());
    EXPECT_EQ(Stream()->GetLastDirection(), 1);
    Run("Stream_ClearTexture()");
    EXPECT_EQ(Stream()->GetLastDirection(), 0);
    EXPECT_TRUE(Stream()->IsDirectionChanged());
    // The third argument asks for a fade. The direction differs from the cleared 0 again, yet the
    // count stays at 1, and the faded flag outlives the clearing just as the direction flag does.
    Run("Stream_UpdateSample(Move(0), 1, 0.3); Stream_ClearTexture()");
    EXPECT_TRUE(Stream()->IsFaded());
    EXPECT_EQ(Calls(), 1) << "a fade takes no stripe";
}

TEST_F(GroundHistory, stream_takes_a_stripe_every_fifth_step_of_a_tenth)
{
    CreateStream(0.5f, 0.45f, "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 4, StripeHeight = 0.4}");
    // the first stripe sets the direction flag, which clears once the car
    // has moved half a stripe; from then on every 0.5 takes one
    Run("for i = 1, 16 do Step = i; Stream_UpdateSample(Move(0.1), 1) end\n"
        "LogText = table.concat(Log, ' ')");
    EXPECT_STREQ(m_lua->GetString("LogText", 0, ""), "1 6 11 16");
    EXPECT_FALSE(Stream()->IsDirectionChanged());
}

TEST_F(GroundHistory, stream_reversing_takes_a_stripe_at_once_and_draws_it_with_strip_b)
{
    // a fade position of 0.9 makes strip A transparent where strip B is opaque
    CreateStream(0.9f, 0.45f, "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 8, StripeHeight = 4}");
    // Nothing is painted at first, so any red seen later belongs to the last stripe. The first
    // sample takes a stripe for its direction; the two moves of 1 add one more and together cover
    // half the stripe height of 4, which clears the direction flag.
    Run("Paint = false; Stream_UpdateSample(Move(0.1), 1); Stream_UpdateSample(Move(1), 1); "
        "Stream_UpdateSample(Move(1), 1)");
    ASSERT_EQ(Calls(), 2);
    ASSERT_FALSE(Stream()->IsDirectionChanged());
    ASSERT_EQ(Stream()->GetStripeIndex(), 1);
    // The move is again too short to take a stripe by distance, so the third call comes from the
    // reversed direction.
    Run("Paint = true; Stream_UpdateSample(Move(-0.1), -1)");
    EXPECT_EQ(Calls(), 3);
    EXPECT_TRUE(Stream()->IsDirectionChanged());
    EXPECT_EQ(Stream()->GetStripeIndex(), 0);
    // behind the car, turned round: strip B is opaque from its middle row on
    ExpectRgba(Ground(Show("Stream_RenderSquare(P5, V)"), -0.5f, 0, 5), 255, 0, 0, 255, "newest stripe");
}

TEST_F(GroundHistory, stream_fades_from_the_unfaded_history_and_composes_on_it_again)
{
    CreateStream(0.5f, 3, "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 8, StripeHeight = 1}");
    // a red stripe, then a move below the take distance carries it to X -2.5 .. -1.5
    Run("Stream_UpdateSample(Move(0.1), 1); Stream_UpdateSample(Move(-2), 1)");
    ASSERT_EQ(Calls(), 1);
    ExpectRgba(Ground(Show("Stream_RenderSquare(P5, V)"), -1.75f, 0, 5), 255, 0, 0, 255, "moved history");
    Run("Stream_UpdateSample(Move(0), 1, 0.3)");
    ExpectRgba(Ground(Show("Stream_RenderSquare(P5, V)"), -1.75f, 0, 5), 178, 0, 0, 178, "fade 0.3");
    // As with the ring, 102 means a fade from the full red; fading the 0.3 result further would
    // read about 71.
    Run("Stream_UpdateSample(Move(0), 1, 0.6)");
    ExpectRgba(Ground(Show("Stream_RenderSquare(P5, V)"), -1.75f, 0, 5), 102, 0, 0, 102, "fade 0.6");
    EXPECT_EQ(Calls(), 1);
    // the next stripe (nothing drawn into it) lies on the unfaded history
    Run("Paint = false; Stream_UpdateSample(Move(-2), 1)");
    EXPECT_EQ(Calls(), 2);
    EXPECT_FALSE(Stream()->IsFaded());
    ExpectRgba(Ground(Show("Stream_RenderSquare(P5, V)"), -1.75f, 0, 5), 255, 0, 0, 255, "history under the stripe");
}

TEST_F(GroundHistory, stream_stripes_keep_forward_ahead)
{
    CreateStream(0.5f, 0.45f, "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 8, StripeHeight = 4}");
    // The stripe reaches from X -2 to 2 and 'front' paints from 0 on, so a stripe stored upside
    // down would swap the two points checked below.
    Run("Paint = 'front'; Stream_UpdateSample(Move(0.1), 1)");
    ASSERT_EQ(Calls(), 1);
    const std::vector<Rgba> square = Show("Stream_RenderSquare(P5, V)");
    ExpectRgba(Ground(square, 1, 0, 5), 255, 0, 0, 255, "front half of the stripe");
    EXPECT_EQ(Ground(square, -1, 0, 5).r, 0) << "rear half of the stripe";
}

TEST_F(GroundHistory, stream_window_follows_the_whole_part_of_the_stripe_centre)
{
    CreateStream(0.5f, 0.45f,
                 "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 8, StripeHeight = 1, StripeCenter = 2.7}");
    Run("Stream_UpdateSample(Move(0.1), 1)");
    ASSERT_EQ(Calls(), 1);
    lua_State* L = m_lua->GetState();
    lua_getglobal(L, "Seen");
    const Matrix4x4* projection = MathWork::GetMatrix(L, -1);
    ASSERT_NE(projection, nullptr);
    // The centre 2.7 counts as 2, so a stripe of height 1 spans 1.5 to 2.5; keeping the fraction
    // would give 2.2 to 3.2. The points are in eye space, with -1500 as depth, because Seen holds
    // the projection without the view.
    EXPECT_NEAR(projection->TransformPoint(Vector3f(0, 1.5f, -1500)).y, -1, 1e-4);
    EXPECT_NEAR(projection->TransformPoint(Vector3f(0, 2.5f, -1500)).y, 1, 1e-4);
    lua_pop(L, 1);
}

TEST_F(GroundHistory, stream_refuses_absurd_sizes_and_foreign_arguments)
{
    const char* const sizes[] = {"0", "-3", "1e9", "'x'", "nil"};
    for (const char* n : sizes) {
        Run(std::string("Stream = 1; Stream = Stream_CreateModule(") + n + ", '" + ShaderFixtureDir() + "', 0.5, 1)");
        EXPECT_EQ(m_lua->GetType("Stream", 0), LUA_TNIL) << n;
    }
    Run("Stream_UpdateSample(Move(5), 1); Stream_RenderSquare(P5, V); Stream_ClearTexture(); Stream_UpdateConfig({})");
    CreateStream(0.5f, 0.45f, "{SquareWidth = 10, SquareHeight = 10, StripeWidth = 8, StripeHeight = 1}");
    Run("Stream_UpdateSample(Test_ForeignUserData(), 1); Stream_UpdateSample(); Stream_UpdateSample(7, 1, 0.5)\n"
        "Stream_RenderSquare(Test_ForeignUserData(), V); Stream_UpdateConfig('x'); Stream_UpdateSample(Move(5), 1e300)");
    // The move of 5 passes the take distance of 0.45, so this stripe is taken by distance even
    // though a direction of 0 equals the last one.
    EXPECT_EQ(Calls(), 1) << "only the last, with a direction out of range read as 0";
    // The callback releases its own stream in the middle of an update. That update has to finish,
    // and the next one must find no stream and leave the count at 2.
    Run("StreamModule = {RenderToStripe = function(p, v) Calls = Calls + 1; Stream = nil; collectgarbage(); "
        "collectgarbage() end}\n"
        "Stream_UpdateSample(Move(5), 1); collectgarbage(); Stream_UpdateSample(Move(5), 1)");
    EXPECT_EQ(Calls(), 2);
    EXPECT_EQ(Stream(), nullptr);
}
