// The scripts' matrix and vector functions against glm, and their refusal
// of user data that are not matrices.
#include <gtest/gtest.h>

#define GLM_FORCE_CTOR_INIT
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>
#include <cstring>

#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// A full user data of n bytes, all 0x5A, without a metatable: what another
// module's record looks like to the math functions.
int NewForeignUserData(lua_State* L)
{
    // A size that isn't an integer raises a Lua error here. The new block stays on the stack, and
    // the returned 1 hands it to the script as the result.
    const size_t n = static_cast<size_t>(luaL_checkinteger(L, 1));
    std::memset(lua_newuserdatauv(L, n, 0), 0x5A, n);
    return 1;
}

// Tests run a script that leaves its results in globals, then read them back with Matrix, Number
// or ExpectMatrix. The configuration is a shared singleton and one test loads another calibration,
// so SetUp sets the length unit anew each time.
class ScriptMath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_lua->RegisterFunction("Test_ForeignUserData", NewForeignUserData);
        // a length unit of 1: BlankArea length 4800
        WriteText(m_dir.File("calib.lua"), "CalibInfos = { BlankArea = { 2000, 4800 } }");
        ConfigInstance::GetInstance()->Update(m_dir.File("calib.lua").c_str());
        // The expected matrices use the scripts' coordinates unscaled, so with another unit the
        // tests would compare the wrong numbers.
        ASSERT_EQ(ConfigInstance::GetInstance()->GetLengthScalar(), 1.0f);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on and its own checks run
    // too.
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // Gives null when the global isn't a matrix. The pointer is used after the pop, which holds
    // only while the global still refers to the value.
    const float* Matrix(const char* global)
    {
        lua_State* L = m_lua->GetState();
        lua_getglobal(L, global);
        Matrix4x4* m = MathWork::GetMatrix(L, -1);
        lua_pop(L, 1);
        return m ? m->GetData() : nullptr;
    }
    double Number(const char* global) { return m_lua->GetNumber(global, 0, NAN); }
    void ExpectMatrix(const char* global, const glm::mat4& expected, float tolerance = 1e-4f)
    {
        const float* m = Matrix(global);
        ASSERT_NE(m, nullptr) << global;
        const float* e = glm::value_ptr(expected);
        // The tolerance is absolute up to 1 and relative above it: an element of 50 may be off by
        // 0.005. Both sides are compared in glm's column order.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], e[i], tolerance * std::max(1.0f, std::fabs(e[i]))) << global << "[" << i << "]";
    }

    TempDir m_dir;
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

}  // namespace

TEST_F(ScriptMath, projections_match_the_frustum_and_ortho_matrices)
{
    Run("M = Math_CreateMatrix(); Math_MatrixProject(16/9, 0.1, 100, 60, M, 0, 0)\n"
        "R = Math_CreateMatrix(); Math_MatrixProject(16/9, 0.1, 100, 60, R, 0, 0, 1, 90)\n"
        "S = Math_CreateMatrix(); Math_MatrixProject(16/9, 0.1, 100, 60, S, 0.25, -0.5)\n"
        "O = Math_CreateMatrix(); Math_MatrixOrtho(O, -1, 1, 1, -1)");
    // 60 degrees is the full vertical angle, so half of it at the near distance 0.1 gives the half
    // height, and the aspect 16/9 gives the half width from that.
    const float halfH = std::tan(30.0f * 0.017453292f) * 0.1f, halfW = 16.0f / 9.0f * halfH;
    EXPECT_NEAR(halfH, 0.0577, 1e-4);
    EXPECT_NEAR(halfW, 0.1026, 1e-4);
    ExpectMatrix("M", glm::frustum(-halfW, halfW, -halfH, halfH, 0.1f, 100.0f));
    // A turn of 90 degrees swaps the two half sizes.
    ExpectMatrix("R", glm::frustum(-halfH, halfH, -halfW, halfW, 0.1f, 100.0f));
    // The shifts are shares of the full width and height: 0.25 moves the centre right by about
    // 0.051, and -0.5 moves it down by about 0.058, so the top edge ends at 0.
    const float cx = 2 * halfW * 0.25f, cy = 2 * halfH * -0.5f;
    ExpectMatrix("S", glm::frustum(cx - halfW, cx + halfW, cy - halfH, cy + halfH, 0.1f, 100.0f));
    ExpectMatrix("O", glm::ortho(-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f));
}

TEST_F(ScriptMath, view_styles_build_their_look_at_matrices)
{
    Run("Orbit = Math_CreateMatrix()\n"
        "Math_MatrixTransform({ EyeDist = 5, Yaw = 30, Pitch = -20, CenPos = { 1, 2, 3 }, CenBias = { 0, 1, 0 } }, Orbit)\n"
        "Free = Math_CreateMatrix()\n"
        "Math_MatrixTransform({ Position = { 4, 5, 6 }, CenPos = { 0, 0, 0 }, UpDirection = { 0, 1, 0 } }, Free, 90)\n"
        "Cam = Math_CreateMatrix()\n"
        "Math_MatrixTransform({ Position = { 1, 1, 0 }, Direction = { 1, -1, 0 }, Pitch = 10 }, Cam)");
    // The eye sits EyeDist back along x from CenPos, at (-4, 2, 3). Each glm call multiplies on
    // the right, so a point meets the bias first, then yaw, then pitch, and the view last.
    glm::mat4 orbit = glm::lookAt(glm::vec3(1 - 5, 2, 3), glm::vec3(1, 2, 3), glm::vec3(0, 1, 0));
    orbit = glm::rotate(orbit, glm::radians(-20.0f), glm::vec3(0, 0, 1));
    orbit = glm::rotate(orbit, glm::radians(30.0f), glm::vec3(0, 1, 0));
    orbit = glm::translate(orbit, glm::vec3(0, 1, 0));
    ExpectMatrix("Orbit", orbit);
    // The 90 passed to the script turns the finished view by -90 degrees about z, hence the
    // rotation on the left.
    glm::mat4 free = glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), glm::vec3(0, 0, 1));
    free = free * glm::lookAt(glm::vec3(4, 5, 6), glm::vec3(0, 0, 0), glm::vec3(0, 1, 0));
    ExpectMatrix("Free", free);
    glm::mat4 cam = glm::rotate(glm::mat4(1.0f), glm::radians(10.0f), glm::vec3(1, 0, 0));
    // Direction is relative: the target is Position plus Direction, (2, 0, 0). Without an
    // UpDirection, y is up.
    cam = cam * glm::lookAt(glm::vec3(1, 1, 0), glm::vec3(2, 0, 0), glm::vec3(0, 1, 0));
    ExpectMatrix("Cam", cam);
}

TEST_F(ScriptMath, picture_style_mirrors_x_for_a_mirrored_camera)
{
    ConfigInstance::GetInstance()->Update((std::string(CALIBRATION_FIXTURES) + "/calib_tree.lua").c_str());
    // The script counts cameras from 1, so its Camera = 2 is camera 1 here. Unless that one is
    // mirrored, the sign expected below means nothing.
    ASSERT_TRUE(ConfigInstance::GetInstance()->IsCameraMirror(1));
    Run("P = Math_CreateMatrix(); Math_MatrixTransform({ Camera = 2, XScale = 2 }, P)");
    EXPECT_EQ(Matrix("P")[0], -2.0f);
    GLint front = 0;
    GlContext::GetIntegerv(GL_FRONT_FACE, &front);
    EXPECT_EQ(front, GL_CCW);
    Run("Q = Math_CreateMatrix(); Math_MatrixTransform({ Camera = 1, XScale = -2 }, Q)");
    // The same -2 as for P, reached through a negative XScale instead of a mirrored camera. Only
    // this case turns the front face to clockwise, so the matrix alone doesn't tell the winding.
    EXPECT_EQ(Matrix("Q")[0], -2.0f);
    GlContext::GetIntegerv(GL_FRONT_FACE, &front);
    EXPECT_EQ(front, GL_CW);
}

TEST_F(ScriptMath, vector_functions_give_their_worked_values)
{
    Run("Angle = Math_VectorGetAngle({1, 0, 0}, {0, 2, 0})\n"
        "local c = Math_VectorGetCross({1, 0, 0}, {0, 1, 0}); CrossZ = c[3]; CrossX = c[1]\n"
        "DotCount = select('#', Math_VectorGetDot({1, 0, 0}, {1, 0, 0}))\n"
        "Length = Math_VectorGetLength({3, 4, 0})\n"
        "local r = Math_VectorRotate({1, 0, 0}, 90, {0, 0, 1}); RotY = r[2]\n"
        "A = Math_CreateMatrix(); Math_MatrixTranslate(A, {1, 2, 3})\n"
        "B = Math_CreateMatrix(); Math_MatrixTranslate(B, {1, 2, 3})\n"
        "Inverted = Math_MatrixInvert(A, B)\n"
        "local p = Math_TransformPoint(A, {0, 0, 0}); PointZ = p[3]");
    // The angle is in degrees, and the second vector's length of 2 doesn't affect it.
    EXPECT_NEAR(Number("Angle"), 90, 1e-4);
    EXPECT_EQ(Number("CrossZ"), 1);
    EXPECT_EQ(Number("CrossX"), 0);
    // select('#') counts returned values, so 0 means that the dot function hands nothing back, not
    // even nil.
    EXPECT_EQ(Number("DotCount"), 0);
    EXPECT_EQ(Number("Length"), 5);
    EXPECT_NEAR(Number("RotY"), 1, 1e-6);
    EXPECT_TRUE(m_lua->GetBoolean("Inverted", 0, false));
    EXPECT_EQ(Matrix("A")[14], 3.0f);  // a is left alone
    // Element 14 is the z translation. B began with the same +3 as A, so -3 shows that the inverse
    // was written into it.
    EXPECT_EQ(Matrix("B")[14], -3.0f);
    EXPECT_EQ(Number("PointZ"), 3);
}

TEST_F(ScriptMath, user_data_of_another_kind_is_never_taken_for_a_matrix)
{
    // a 64-byte record (a camera's, say) and a 1-byte one
    Run("Big = Test_ForeignUserData(64); Small = Test_ForeignUserData(1); A = Math_CreateMatrix()\n"
        "Math_MatrixIdentify(Big); Math_MatrixIdentify(Small)\n"
        "Math_MatrixMultiply(Big, A, A); Math_MatrixProject(1, 1, 2, 60, Big, 0, 0)\n"
        "Math_MatrixTransform({ EyeDist = 1 }, Big)\n"
        "BigInverted = Math_MatrixInvert(Big)\n"
        "Math_MatrixMultiply(A, Big, Small)\n"
        "Angle = Math_VectorGetAngle(Small, {1, 0, 0})");
    lua_State* L = m_lua->GetState();
    for (const char* name : {"Big", "Small"}) {
        lua_getglobal(L, name);
        // lua_rawlen gives the block's size, so the loop covers all 64 bytes or the single one. A
        // write by any of the calls would show as a byte other than the fill. At 64 bytes, Big is
        // as large as sixteen floats, so its size alone can't give it away.
        const auto* bytes = static_cast<const uint8_t*>(lua_touserdata(L, -1));
        const size_t n = lua_rawlen(L, -1);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bytes[i], 0x5A) << name << " byte " << i;
        lua_pop(L, 1);
    }
    // The default is true, so a result that was never stored fails the check as well.
    EXPECT_FALSE(m_lua->GetBoolean("BigInverted", 0, true));
    // A was passed along with the foreign records in both multiplications and must still be the
    // identity.
    ExpectMatrix("A", glm::mat4(1.0f));
    // the 1-byte record is not read as a vector: it counts as zero
    EXPECT_TRUE(std::isfinite(Number("Angle")));
}
