// Car models through the scene-script functions on llvmpipe: loading by
// extension (plain and enciphered), the preparation's group order and
// joints, lights, materials and textures, the drawn colour read back, the
// cached top view, turning wheels, extra groups, and user data of the
// wrong kind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "AdjustUtilities.h"
#include "BaseCarModel.h"
#include "ConfigInstance.h"
#include "EncryptedFileReader.h"
#include "GLUtil.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "RvmModel.h"
#include "VehicleModel.h"
#include "car_model_writer.h"
#include "gl_call_counter.h"
#include "renderer_test_support.h"

// The level-29 build of these tests names its cases apart.
#if HEADUNIT_PLATFORM_LEVEL == 29
#define CarModelScript CarModelScript29
#endif

namespace {

// Side of the square viewport. The projection shows 6 units across it, so a unit is 21.3 pixels
// and the origin falls on pixel 64.
constexpr int kView = 128;

// One square at height 1 over x in x0-1..x0+1 and z in -1..1, facing up,
// on no joint.
FixtureModel Square(const char* material = "body", float x0 = 0)
{
    FixtureModel m;
    // In x and z the corners run (-1, -1), (-1, 1), (1, 1), (1, -1) about x0. The edges from
    // corner 0 to 1 and to 2 have the cross product (0, 4, 0), so the winding also faces up and is
    // counter-clockwise seen from above.
    m.vertices = {{{x0 - 1, 1, -1}, 0}, {{x0 - 1, 1, 1}, 0}, {{x0 + 1, 1, 1}, 0}, {{x0 + 1, 1, -1}, 0}};
    auto c = [](uint32_t v) { return FixtureCorner{v, {0, 1, 0}, 0, 0}; };
    m.triangles = {{{c(0), c(1), c(2)}}, {{c(0), c(2), c(3)}}};
    m.materials = {{material, {0.1f, 0.1f, 0.1f, 1}, ""}};
    // A group is its name, the index of its material and the list of its triangles.
    m.groups = {{"all", 0, {0, 1}}};
    return m;
}

// The Lua state, the GL context and the file keys are shared by all tests of the process. What a
// test leaves in them is undone in TearDown or set again by SetUp and Clear; only the directory
// and the model files belong to one test.
class CarModelScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_L = m_lua->GetState();
        WriteBytes(m_dir.File("car.vmd"), WriteVmd(FixtureCar()));
        WriteBytes(m_dir.File("car.rvm"), WriteRvm(FixtureCar()));
        WriteBytes(m_dir.File("square.rvm"), WriteRvm(Square()));
        Run("shaders = Model_LoadShader('" + ShaderFixtureDir() + "')");
        // Looking down from y = 10: screen x is +z, screen y is +x.
        Matrix4x4 view, projection;
        view.LookAt(Vector3f(0, 10, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0));
        // The eye is at height 10, so a square at height 1 lies 9 away, within the 1..20 depth
        // range. Its 2 units cover about 43 of the 128 pixels.
        projection.Ortho(-3, 3, -3, 3, 1, 20);
        SetMatrix("view", view);
        SetMatrix("projection", projection);
    }
    void TearDown() override
    {
        // Clearing the globals drops the references to the models and shader sets. Lua frees an
        // object with a finalizer in a later cycle than the one that finalizes it, hence two
        // collections; the context is still current here.
        Run("m = nil; shaders = nil; lame = nil; sq = nil; collectgarbage(); collectgarbage()");
        // The keys are static state: left in place, they would let a later test open enciphered
        // files without loading any.
        EncryptedFileReader::ClearDataFileKeys();
        RestoreDrawState();
    }
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // A missing global reads as NAN, which fails both the EXPECT_EQ and the EXPECT_NEAR
    // comparisons.
    double Number(const char* global) { return m_lua->GetNumber(global, 0, NAN); }
    void SetMatrix(const char* name, const Matrix4x4& m)
    {
        *MathWork::PushMatrix(m_L) = m;
        // Pops the matrix that PushMatrix left on the stack, so the stack keeps its height.
        lua_setglobal(m_L, name);
    }
    // The model held by the global, or null.
    BaseCarModel* Global(const char* name)
    {
        lua_getglobal(m_L, name);
        VehicleModel* model = VehicleModel::GetModel(m_L, -1);
        lua_pop(m_L, 1);
        // Also null when the user data is a vehicle model of another class. The model belongs to
        // Lua: the pointer holds only while a script value still refers to it, so callers fetch it
        // again after assigning the global anew.
        return dynamic_cast<BaseCarModel*>(model);
    }
    // Puts all the state that a clear and the following draw depend on into a known condition. The
    // scissor box and the write masks limit glClear itself, so they have to be set before it.
    void Clear()
    {
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Viewport(0, 0, kView, kView);
        GlContext::Scissor(0, 0, kView, kView);
        // Alpha 0 marks the background: the tests take a pixel with any other alpha as drawn.
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::DepthFunc(GL_LEQUAL);  // as the birdview module sets it
        GlContext::FrontFace(GL_CCW);     // other scripts' mirrored views turn it
        GlContext::DepthMask(GL_TRUE);
        GlContext::ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    // Reads from the bound framebuffer, with (0, 0) at the lower left. The zeroed start value
    // makes a read that fails look like background.
    Rgba Pixel(int x, int y)
    {
        Rgba p{};
        GlContext::ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        return p;
    }

    TempDir m_dir;
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
    lua_State* m_L = nullptr;
};

}  // namespace

TEST_F(CarModelScript, models_load_by_their_lower_case_extension)
{
    // Half of a valid file, so the name is right and only the contents can refuse it.
    WriteBytes(m_dir.File("short.rvm"), [] {
        std::vector<uint8_t> b = WriteRvm(FixtureCar());
        b.resize(b.size() / 2);
        return b;
    }());
    // The extension stands in the directory's name and the file itself has none: a search for
    // ".vmd" anywhere in the path would wrongly find it.
    std::filesystem::create_directories(m_dir.File("dir.vmd"));
    WriteBytes(m_dir.File("dir.vmd/car"), WriteVmd(FixtureCar()));
    WriteBytes(m_dir.File("car.VMD"), WriteVmd(FixtureCar()));
    struct { const char* file; bool loads; } cases[] = {
        {"car.vmd", true}, {"car.rvm", true}, {"car.VMD", false}, {"dir.vmd/car", false},
        {"short.rvm", false}, {"missing.rvm", false},
    };
    for (const auto& c : cases) {
        // The count is 1 for a loaded model and 0 when nothing is returned; a returned nil would
        // count as 1 and fail the refused cases.
        Run("n = select('#', Model_LoadModel('" + m_dir.File(c.file) + "'))");
        EXPECT_EQ(Number("n"), c.loads ? 1 : 0) << c.file;
    }
    Run("m = Model_LoadModel('" + m_dir.File("car.rvm") + "')\n"
        "groups = Model_GetGroups(m)\n g1 = groups[1]; g2 = groups[2]; g3 = groups[3]\n"
        "size = Model_GetSize(m)\n dx = size[1]; dy = size[2]; dz = size[3]\n"
        "sk = {}\n Model_GetSkeleton(m, sk)\n"
        "joints = #sk; j3 = sk[3].Name; p3 = sk[3].ParentName; x3 = sk[3].Position[1]\n"
        "hi, lo = Model_GetBound(m)\n hx = hi[1]; lx = lo[1]");
    EXPECT_STREQ(m_lua->GetString("g1", 0), "Car_Paint");
    EXPECT_STREQ(m_lua->GetString("g2", 0), "wheel");
    EXPECT_STREQ(m_lua->GetString("g3", 0), "glass");
    EXPECT_NEAR(Number("dx"), 4.4, 1e-5);
    EXPECT_NEAR(Number("dy"), 1.7, 1e-5);
    EXPECT_NEAR(Number("dz"), 1.8, 1e-5);
    // Lua counts from 1, so sk[3] is the joint with index 2 in the model's own data.
    EXPECT_EQ(Number("joints"), 4);
    EXPECT_STREQ(m_lua->GetString("j3", 0), "frontRight");
    EXPECT_STREQ(m_lua->GetString("p3", 0), "root");
    EXPECT_NEAR(Number("x3"), 1.4, 1e-5);
    // The bounds 2.2 and -2.2 enclose the 4.4 that Model_GetSize gives along x.
    EXPECT_NEAR(Number("hx"), 2.2, 1e-5);
    EXPECT_NEAR(Number("lx"), -2.2, 1e-5);
    // A model without joints has no bound.
    Run("sq = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n n = select('#', Model_GetBound(sq))");
    EXPECT_EQ(Number("n"), 0);
}

TEST_F(CarModelScript, enciphered_rvm_loads_through_the_data_file_keys)
{
    const std::vector<uint8_t> plain = WriteRvm(FixtureCar());
    WriteBytes(m_dir.File("secret.rvm"), EncipherDataFile(plain));
    WriteText(m_dir.File("other_keys.txt"), "DataFileKey1=0f0e0d0c0b0a09080706050403020100\n"
                                            "DataFileKey2=3c4fcf098815f7aba6d2ae2816157e2b\n");
    struct { const char* keys; bool loads; } cases[] = {
        {"test_data_keys.txt", true}, {"other_keys.txt", false}, {nullptr, false}};
    for (const auto& c : cases) {
        // Keys from the round before must go first, or the last case, which loads none, would
        // still run with some.
        EncryptedFileReader::ClearDataFileKeys();
        if (c.keys) {
            const std::string keys = std::string(c.keys) == "test_data_keys.txt" ? FixturePath(c.keys) : m_dir.File(c.keys);
            ASSERT_TRUE(EncryptedFileReader::LoadDataFileKeys(keys.c_str()));
        }
        // A refused load returns no value, which sets m to nil. The model of an earlier round can
        // therefore not be mistaken for this one's.
        Run("m = Model_LoadModel('" + m_dir.File("secret.rvm") + "')");
        BaseCarModel* model = Global("m");
        ASSERT_EQ(model != nullptr, c.loads) << (c.keys ? c.keys : "no keys");
        if (!model) continue;
        CarModelData direct;
        // The same bytes parsed without encipherment are the reference, so the comparison shows
        // that deciphering gave back the original geometry.
        ASSERT_TRUE(RvmModel::LoadBuffer(plain.data(), plain.size(), direct));
        EXPECT_EQ(model->Data().positions, direct.positions);
        EXPECT_EQ(model->Data().groups.size(), direct.groups.size());
    }
}

TEST_F(CarModelScript, preparation_orders_groups_and_finds_parents)
{
    FixtureModel m = Square();
    // Listed in an order the preparation has to change, with groups a to d on materials 0 to 3.
    m.materials = {{"glass", {1, 1, 1, 0.5f}, ""}, {"body", {1, 1, 1, 1}, ""},
                   {"Car_Paint", {1, 1, 1, 1}, ""}, {"wheel", {1, 1, 1, 1}, ""}};
    m.groups = {{"a", 0, {0}}, {"b", 1, {1}}, {"c", 2, {0}}, {"d", 3, {1}}};
    // One joint listed before its parent, one without a parent and one whose parent's name matches
    // no joint.
    m.joints = {{"child", "root", {0, 0, 0}, {0, 1, 0}}, {"root", "", {0, 0, 0}, {1, 2, 3}},
                {"orphan", "nobody", {0, 0, 0}, {0, 0, 0}}};
    WriteBytes(m_dir.File("order.vmd"), WriteVmd(m));
    Run("m = Model_LoadModel('" + m_dir.File("order.vmd") + "')\n"
        "g = Model_GetGroups(m)\n order = table.concat(g, ',')");
    // Groups are reported by material name: c, b, d, a, with the paint first and the see-through
    // glass last.
    EXPECT_STREQ(m_lua->GetString("order", 0), "Car_Paint,body,wheel,glass");
    const CarModelData& d = Global("m")->Data();
    // A parent becomes its index in the list; an empty or unknown parent name becomes -1.
    EXPECT_EQ(d.joints[0].parent, 1);
    EXPECT_EQ(d.joints[1].parent, -1);
    EXPECT_EQ(d.joints[2].parent, -1);
    EXPECT_TRUE(d.materials[0].reflective);   // see-through
    EXPECT_TRUE(d.materials[2].reflective);   // Car_Paint
    EXPECT_FALSE(d.materials[1].reflective);
    EXPECT_FLOAT_EQ(d.materials[2].noiseFactor, 0.001f);
    EXPECT_FLOAT_EQ(d.materials[0].noiseFactor, 0);
    // The child listed before its parent takes the parent's bind global
    // as it stood then: identity.
    EXPECT_FLOAT_EQ(d.joints[0].bindGlobal.GetData()[13], 1);
    EXPECT_FLOAT_EQ(d.joints[0].bindGlobal.GetData()[12], 0);
}

TEST_F(CarModelScript, joints_move_to_the_given_position)
{
    FixtureModel m = Square();
    // The parent comes first here, so its global pose is ready when the child's is worked out.
    m.joints = {{"free", "", {0, 0, 0}, {1, 2, 3}}, {"child", "free", {0, 0, 0}, {0, 1, 0}}};
    WriteBytes(m_dir.File("joints.vmd"), WriteVmd(m));
    Run("m = Model_LoadModel('" + m_dir.File("joints.vmd") + "')");
    BaseCarModel* model = Global("m");
    ASSERT_TRUE(model);
    // Looks the joint up again on each call, so it gives the pose after the latest script.
    auto translation = [&](int joint, bool global) {
        const ms3d_joint& j = model->Data().joints[joint];
        const float* t = (global ? j.poseGlobal : j.poseLocal).GetData();
        return Vector3f(t[12], t[13], t[14]);
    };
    Run("Model_SetJoint(m, 'free', {Position = {4, 5, 6}})");
    // The position replaces the local translation (1, 2, 3); added to it, the result would be (5,
    // 7, 9).
    EXPECT_EQ(translation(0, false), Vector3f(4, 5, 6));
    // The child keeps its own offset: (4, 5, 6) + (0, 1, 0).
    EXPECT_EQ(translation(1, true), Vector3f(4, 6, 6));
    // The skin carries the bind pose to the new one.
    const Vector3f moved = model->Data().skinning[0].TransformPoint(Vector3f(1, 2, 3));
    // (1, 2, 3) is where the joint stood in the bind pose, so the skin must take that point to the
    // joint's new place.
    EXPECT_NEAR((moved - Vector3f(4, 5, 6)).Length(), 0, 1e-5);
    Run("Model_SetJoint(m, 'free', {})");
    // A table without Position puts the joint at zero, not back at its bind place (1, 2, 3).
    EXPECT_EQ(translation(0, false), Vector3f(0, 0, 0));
    Run("Model_SetJoint(m, 'nobody', {Position = {9, 9, 9}})");
    // An unknown name is ignored without an error, and the other joints stay where they are.
    EXPECT_EQ(translation(0, false), Vector3f(0, 0, 0));
}

TEST_F(CarModelScript, lights_and_materials_colour_the_drawn_car)
{
    // With ambient and specular at 0 the drawn colour is material times light diffuse: 255 * 0.5 =
    // 127.5 and 128 * 0.5 = 64 in the second case. The checks allow 1 for rounding.
    struct { const char* light; uint8_t r, g; } cases[] = {
        {"{LightPos = {0, 0, 1000}, Ambient = {0, 0, 0}}", 255, 128},
        {"{LightPos = {0, 0, 1000}, Ambient = {0, 0, 0}, Diffuse = {0.5, 0.5, 0.5}}", 128, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.light);
        // A newly loaded model in each round keeps the light and material of the round before out
        // of this one.
        Run("m = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n Model_SetShader(m, shaders)\n"
            "Model_SetLightParam(m, " + std::string(c.light) + ")\n"
            "Model_SetMaterial(m, 'body', {Diffuse = {255, 128, 0}, Ambient = {0, 0, 0}, Specular = {0, 0, 0}})");
        const CarMaterial& body = Global("m")->Data().materials[0];
        // Script colours run 0..255 and are stored as 0..1. Three components were given, so the
        // fourth, alpha, stays 1.
        EXPECT_FLOAT_EQ(body.diffuse[1], 128 / 255.0f);
        EXPECT_FLOAT_EQ(body.diffuse[3], 1);
        Clear();
        Run("Model_RenderModel(m, projection, view, {}, {})");
        const Rgba p = Pixel(kView / 2, kView / 2);
        EXPECT_NEAR(p.r, c.r, 1);
        EXPECT_NEAR(p.g, c.g, 1);
        EXPECT_EQ(p.b, 0);
        EXPECT_EQ(p.a, 255);
        // Outside the square nothing is drawn.
        EXPECT_EQ(Pixel(4, 4).a, 0);
    }
    // Without a table: the defaults, direction (1, 0, 0) / sqrt 2.
    Run("Model_SetLightParam(m, {})");
    BaseCarModel* model = Global("m");
    EXPECT_NEAR(model->GetLightDirection().x, 0.70711, 1e-5);
    EXPECT_EQ(model->GetLightDirection().y, 0);
    EXPECT_FLOAT_EQ(model->GetLightAmbient()[1], 0.5f);
    EXPECT_FLOAT_EQ(model->GetLightDiffuse()[2], 1);
    lua_getglobal(m_L, "shaders");
    const CarShaderSet* set = static_cast<const CarShaderSet*>(lua_touserdata(m_L, -1));
    lua_pop(m_L, 1);
    GLfloat sent[3] = {};
    // Nothing has been drawn since Model_SetLightParam, so finding the direction in the program
    // shows that the call itself sends it.
    GlContext::GetUniformfv(set->lit.program, set->lit.light, sent);
    EXPECT_NEAR(sent[0], 0.70711, 1e-5);
}

TEST_F(CarModelScript, material_textures_are_replaced_in_their_slots)
{
    const std::string red = FixturePath("red.png"), grey = FixturePath("grey.png");
    FixtureModel car = FixtureCar();
    // Four slots: the paint and three more.
    for (const char* name : {"a.png", "b.png", "c.png"}) car.textures.push_back({name, {}});
    WriteBytes(m_dir.File("slots.vmd"), WriteVmd(car));
    Run("m = Model_LoadModel('" + m_dir.File("slots.vmd") + "')");
    BaseCarModel* model = Global("m");
    ASSERT_EQ(model->Data().textures.size(), 4u);
    Run("Model_SetMaterial(m, 'wheel', {TextureFile = '" + red + "'})");
    // The first replacement doubles the four slots to eight and puts the new picture in slot 4,
    // behind those that came with the model.
    ASSERT_EQ(model->Data().textures.size(), 8u);
    const GLuint first = model->Data().textures[4].textureId;
    EXPECT_NE(first, 0u);
    EXPECT_EQ(model->Data().textures[4].name, red);
    Run("Model_SetMaterial(m, 'wheel', {TextureFile = '" + grey + "'})");
    // The second replacement goes into the material's own slot 4, so the list does not grow again
    // with every change.
    EXPECT_EQ(model->Data().textures.size(), 8u);
    EXPECT_EQ(model->Data().textures[4].name, grey);
    EXPECT_EQ(model->Data().textures[4].useCount, 1);
    // The old texture has to be gone. GL may hand its name to the new one, though, so a name that
    // is still in use passes if slot 4 holds it now.
    EXPECT_FALSE(GlContext::IsTexture(first) && first != model->Data().textures[4].textureId);
    const CarMaterial* wheel = nullptr;
    // The pointer leads into the model's material list; the edits below change that entry in
    // place, so it shows them.
    for (const CarMaterial& mat : model->Data().materials)
        if (mat.name == "wheel") wheel = &mat;
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->textureId, model->Data().textures[4].textureId);
    // A file that does not load changes nothing.
    Run("Model_SetMaterial(m, 'wheel', {TextureFile = '" + m_dir.File("none.png") + "'})");
    EXPECT_EQ(wheel->textureId, model->Data().textures[4].textureId);
    // "Alpha" belongs to the platform-level-29 build.
    Run("Model_SetMaterial(m, 'wheel', {Alpha = 0.25})");
#if HEADUNIT_PLATFORM_LEVEL == 29
    EXPECT_EQ(wheel->diffuse[3], 0.25f);
    EXPECT_EQ(wheel->mode & 0x40, 0x40);
#else
    EXPECT_EQ(wheel->diffuse[3], 1);
    EXPECT_EQ(wheel->mode & 0x40, 0);
#endif
}

TEST_F(CarModelScript, top_view_is_drawn_once_and_again_after_an_edit)
{
    Run("m = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n Model_SetShader(m, shaders)\n"
        "Model_SetLightParam(m, {LightPos = {0, 0, 1000}, Ambient = {0, 0, 0}})\n"
        "Model_SetMaterial(m, 'body', {Diffuse = {0, 255, 0}, Ambient = {0, 0, 0}, Specular = {0, 0, 0}})");
    // Passes into the off-screen target bind its framebuffer and back.
    const char* steps[][2] = {{"", "2"}, {"", "0"}, {"Model_SetMaterial(m, 'body', {})", "2"},
                              {"Model_SetJoint(m, 'nobody', {})", "0"}, {"Model_SetLightParam(m, {LightPos = {0, 0, 1000}, Ambient = {0, 0, 0}})", "2"}};
    // The steps share one model, so their order matters. The first draw makes the picture (2
    // binds) and the second reuses it (0). Setting a material or the light makes it stale even if
    // no value changes; naming an unknown joint does not.
    for (const auto& step : steps) {
        Run(step[0]);
        Clear();
        // Clear binds a framebuffer too, so the counting starts after it.
        glcount::Reset();
        Run("Model_RenderModel(m, projection, view, {}, {Prerender = true})");
        EXPECT_EQ(glcount::Calls("glBindFramebuffer"), std::atoi(step[1])) << step[0];
        // One call in the steps that renew the picture as well as in those that reuse it: laying
        // the picture on the screen.
        EXPECT_EQ(glcount::Calls("glDrawArrays"), 1) << "the picture";
        EXPECT_TRUE(Global("m")->IsPrerendered());
        const Rgba p = Pixel(kView / 2, kView / 2);
        EXPECT_GT(p.g, 200) << step[0];
        EXPECT_EQ(Pixel(2, 2).a, 0);
    }
}

TEST_F(CarModelScript, wheels_roll_and_the_front_ones_steer)
{
    // WheelAngle is in degrees, WheelRotate in radians: 30 degrees of steering and half a turn of
    // rolling.
    Run("m = Model_LoadModel('" + m_dir.File("car.vmd") + "')\n Model_SetShader(m, shaders)\n"
        "Model_RenderWheel(m, projection, view, {}, {WheelAngle = 30, WheelRotate = 3.14159})");
    const CarModelData& d = Global("m")->Data();
    const Vector3f front(1.4f, 0.35f, 0.8f), rear(-1.4f, 0.35f, 0);
    // A point ahead of each axle: rolled half a turn, the front one also
    // steered by -30 degrees about Y.
    const Vector3f f = d.skinning[2].TransformPoint(front + Vector3f(0.35f, 0, 0)) - front;
    // Half a turn takes the offset (0.35, 0, 0) to (-0.35, 0, 0); the steering then gives (-0.303,
    // 0, -0.175). 0.5236 is 30 degrees in radians.
    EXPECT_NEAR(f.x, -0.35 * std::cos(0.5236), 1e-4);
    EXPECT_NEAR(f.y, 0, 1e-4);
    EXPECT_NEAR(f.z, -0.35 * std::sin(0.5236), 1e-4);
    const Vector3f r = d.skinning[1].TransformPoint(rear + Vector3f(0.35f, 0, 0)) - rear;
    // The rear wheel only rolls, so its z stays 0 although a steering angle was given.
    EXPECT_NEAR(r.x, -0.35, 1e-4);
    EXPECT_NEAR(r.z, 0, 1e-4);
    // A quarter turn forward takes the front of the wheel down.
    Run("Model_RenderWheel(m, projection, view, {}, {WheelRotate = 1.5707963})");
    // The pose is built from the bind pose on each call. Added to the half turn before, a quarter
    // turn would leave this point above the axle instead of below it.
    const Vector3f q = d.skinning[1].TransformPoint(rear + Vector3f(0.35f, 0, 0)) - rear;
    EXPECT_NEAR(q.x, 0, 1e-4);
    EXPECT_NEAR(q.y, -0.35, 1e-4);
    // Without a front pair or a parent the wheels keep their skin.
    FixtureModel car = FixtureCar();
    // The rear axis loses its parent, and one front wheel gets a name that no longer makes a pair
    // with the other.
    car.joints[1].parent = "";
    car.joints[3].name = "frontLeftish";
    WriteBytes(m_dir.File("lame.vmd"), WriteVmd(car));
    Run("lame = Model_LoadModel('" + m_dir.File("lame.vmd") + "')\n Model_SetShader(lame, shaders)\n"
        "Model_RenderModel(lame, projection, view, {}, {WheelAngle = 30, WheelRotate = 1})");
    const CarModelData& l = Global("lame")->Data();
    // Joint 1 is the rear axis and joint 2 the remaining front wheel. An unchanged point means an
    // identity skin, in spite of the angles given.
    for (int joint : {1, 2})
        EXPECT_EQ(l.skinning[joint].TransformPoint(Vector3f(1, 2, 3)), Vector3f(1, 2, 3)) << "joint " << joint;
}

TEST_F(CarModelScript, extra_groups_draw_only_the_groups_they_name)
{
    Run("m = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n Model_SetShader(m, shaders)");
    // Group numbers count from 1 and the model has one group, so 0, 2, -1 and 99999 name nothing.
    // Such numbers are passed over: {0, 1} still draws group 1.
    struct { const char* groups; bool drawn; } cases[] = {
        {"{1}", true}, {"{0}", false}, {"{2}", false}, {"{-1, 99999}", false}, {"{0, 1}", true}, {"{}", false}};
    for (const auto& c : cases) {
        Clear();
        Run(std::string("Model_RenderExtraGroup(m, ") + c.groups + ", projection, view, {}, {1, 0, 1, 1}, false)");
        const Rgba p = Pixel(kView / 2, kView / 2);
        // The magenta comes from the colour argument, not from the dark grey material; the cleared
        // background has red 0 and so counts as not drawn.
        EXPECT_EQ(p.r == 255 && p.g == 0 && p.b == 255, c.drawn) << c.groups;
    }
}

TEST_F(CarModelScript, see_through_models_lay_their_depth_first)
{
    Run("m = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n Model_SetShader(m, shaders)");
    // At alpha 0.5 colour writing is switched off for the depth pass and on again, two mask calls.
    // An opaque model needs no such pass; at alpha 0, or without a number, nothing is drawn.
    struct { const char* alpha; int colourMasks; bool drawn; } cases[] = {
        {"1", 0, true}, {"0.5", 2, true}, {"0", 0, false}, {"nil", 0, false}};
    for (const auto& c : cases) {
        Run(std::string("Model_SetAlpha(m, ") + c.alpha + ")");
        Clear();
        // Clear sets the colour mask as well, so the counter is reset after it.
        glcount::Reset();
        Run("Model_RenderModel(m, projection, view, {}, {})");
        EXPECT_EQ(glcount::Calls("glColorMask"), c.colourMasks) << c.alpha;
        EXPECT_EQ(Pixel(kView / 2, kView / 2).a != 0, c.drawn) << c.alpha;
    }
}

TEST_F(CarModelScript, user_data_of_another_kind_is_refused)
{
    Run("m = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n Model_SetShader(m, shaders)\n"
        "Model_SetLightParam(m, {LightPos = {0, 0, 1000}})");
    // Each entry puts a matrix, a shader set, a model or a plain Lua value where another kind
    // belongs, in the first argument or a later one.
    const char* calls[] = {
        "Model_RenderModel(projection, projection, view, {}, {})",
        "Model_RenderModel(shaders, projection, view, {}, {})",
        "Model_RenderModel(m, m, view, {}, {})",
        "Model_RenderModel(m, projection, shaders, {}, {})",
        "Model_RenderWheel(view, projection, view, {}, {})",
        "Model_RenderExtraGroup(m, {1}, shaders, view, {}, {1, 1, 1, 1}, false)",
        "Model_SetShader(m, view); Model_RenderModel(m, projection, view, {}, {})",
        "Model_SetMaterial(shaders, 'body', {Diffuse = {1, 2, 3}})",
        "Model_SetJoint(projection, 'root', {})",
        "n = select('#', Model_GetSize(view)) + select('#', Model_GetGroups(shaders))",
        "Model_SetShader(shaders, m)",
        "Model_SetAlpha(io or print, 1)",
    };
    for (const char* call : calls) {
        Clear();
        // n starts at 0, so entries that do not set it pass the last check, while the counting
        // entry has to bring it to 0 itself. Run also demands that a refusal raises no script
        // error.
        Run(std::string("n = 0\n") + call);
        const Rgba p = Pixel(kView / 2, kView / 2);
        // The one model call with a good model draws with its own shader set.
        const bool drawn = std::string(call).rfind("Model_SetShader(m, view)", 0) == 0;
        EXPECT_EQ(p.a != 0, drawn) << call;
        EXPECT_EQ(Number("n"), 0) << call;
    }
}

TEST_F(CarModelScript, models_keep_their_shader_set_alive)
{
    // The shader set is handed over without a global of its own, so after the collections only the
    // model can still be holding it.
    Run("m = Model_LoadModel('" + m_dir.File("square.rvm") + "')\n"
        "Model_SetShader(m, Model_LoadShader('" + ShaderFixtureDir() + "'))\n"
        "Model_SetLightParam(m, {LightPos = {0, 0, 1000}})\n"
        "collectgarbage(); collectgarbage()");
    Clear();
    Run("Model_RenderModel(m, projection, view, {}, {})");
    EXPECT_NE(Pixel(kView / 2, kView / 2).a, 0);
    // Drawing with a deleted program would leave a GL error behind.
    EXPECT_EQ(GlContext::GetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(CarModelScript, shader_sets_build_every_program_and_their_target)
{
    const std::string fixtures = CALIBRATION_FIXTURES;
    ASSERT_EQ(AdjustUtilities::Initialize((fixtures + "/lenses.lua").c_str(), (fixtures + "/sensors.lua").c_str()), 0);
    WriteText(m_dir.File("calib.lua"),
              "CalibInfos = { BlankArea = { 2000, 4800 }, Cameras = {\n"
              "{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = 1000,\n"
              "  DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
              "  External = { CameraPos = { 2400, 800, 0 }, LookatPos = { 3400, 0, 0 }, CameraUp = { 0, 1, 0 } } } } }\n");
    // Model_UpdateConfig, in the script below, passes the cameras on to the shader set, so the
    // calibration has to be loaded before it.
    ConfigInstance::GetInstance()->Update(m_dir.File("calib.lua").c_str());
    Run("env = Model_LoadShader('" + ShaderFixtureDir() + "', 256, 128, true)\n"
        "m = Model_LoadModel('" + m_dir.File("car.rvm") + "')\n Model_SetShader(m, env)\n Model_UpdateConfig(m)\n"
        "Model_SetReflectTexture(m, 0, 0.5)\n"
        "Model_RenderModel(m, projection, view, {}, {})\n"
        "bad = Model_LoadShader('" + ShaderFixtureDir() + "', 0, 0)");
    EXPECT_EQ(GlContext::GetError(), static_cast<GLenum>(GL_NO_ERROR));
    lua_getglobal(m_L, "env");
    const CarShaderSet* set = CarShaderSet::Get(m_L, -1);
    lua_pop(m_L, 1);
    // The pointer outlives the pop because the global env still refers to the set.
    ASSERT_TRUE(set);
    // A program name of 0 is what GL gives for no program.
    for (GLuint program : {set->lit.program, set->environment.program, set->reflection.program, set->colour.program,
                           set->picture.program})
        EXPECT_NE(program, 0u);
    EXPECT_EQ(set->targetWidth, 256);
    EXPECT_EQ(set->targetHeight, 128);
    GLfloat factor = 0;
    GlContext::GetUniformfv(set->reflection.program, set->reflection.reflectFac, &factor);
    EXPECT_FLOAT_EQ(factor, 0.5f);
    // The environment program reflects the calibrated cameras.
    const ConfigInstance* config = ConfigInstance::GetInstance();
    GLfloat direction[3] = {}, right[3] = {};
    GlContext::GetUniformfv(set->environment.program, set->environment.cameraDirection, direction);
    GlContext::GetUniformfv(set->environment.program, set->environment.cameraRight, right);
    EXPECT_EQ(Vector3f(direction[0], direction[1], direction[2]), config->GetCameraDirection(0));
    const Vector3f r = (config->GetCameraDirection(0) ^ config->GetCameraUp(0)).Normalized();
    // A normalized vector has length 1; this rules out a zero vector, which uniforms that were
    // never set would match.
    ASSERT_GT(r.Length(), 0.5f);
    EXPECT_NEAR((Vector3f(right[0], right[1], right[2]) - r).Length(), 0, 1e-5);
    // An unusable target is reported and the set still returned.
    lua_getglobal(m_L, "bad");
    EXPECT_TRUE(CarShaderSet::Get(m_L, -1));
    lua_pop(m_L, 1);
    // GL can hold several error flags and returns one per call. All are drained, so that the bad
    // target's errors do not fail the next test that checks GetError.
    while (GlContext::GetError() != GL_NO_ERROR) {}
    // TearDown does not clear env and bad, so they are released here.
    Run("env = nil; bad = nil; m = nil; collectgarbage()");
}

TEST_F(CarModelScript, halos_shrink_with_distance_and_skip_lamps_behind_the_centre_line)
{
    // The lamp group's centre (x0, 1, 0) seen edge-on from (D, 1, 0); the
    // model is 2 long (L), so the centre lies D - x0 from the eye.
    WriteBytes(m_dir.File("front.rvm"), WriteRvm(Square("lamp", 1)));
    WriteBytes(m_dir.File("rear.rvm"), WriteRvm(Square("lamp", -1)));
    // Used as the projection, it makes view space and clip space the same, so a halo's size does
    // not depend on a camera's scale.
    SetMatrix("identity", Matrix4x4());
    GlContext::ActiveTexture(GL_TEXTURE0);
    const GLuint halo = GLUtil::LoadTextureFromFile(FixturePath("red.png").c_str()).texture;
    ASSERT_NE(halo, 0u);
    // With L = 2 and the front lamp at x = 1, the eyes at 2, 3, 6 and 11 are 1, 2, 5 and 10 away.
    // The widths are the fractions of 128 pixels: 0.75 gives 96, 0.5 gives 64 and 0.125 gives 16,
    // below which it does not shrink.
    struct { const char* file; float eye; int width; } cases[] = {
        {"front.rvm", 2, 96},   // d = L / 2: 0.75
        {"front.rvm", 3, 64},   // d = L: 0.5
        {"front.rvm", 6, 16},   // d = 2.5 L: 0.125
        {"front.rvm", 11, 16},  // farther: 0.125
        {"rear.rvm", 3, 0},     // behind the centre line: none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " from " << c.eye);
        Matrix4x4 side;
        // The eye is level with the square at height 1, so the lamp's own surface is seen as a
        // line and adds no width of its own.
        side.LookAt(Vector3f(c.eye, 1, 0), Vector3f(0, 1, 0), Vector3f(0, 1, 0));
        SetMatrix("side", side);
        Run("m = Model_LoadModel('" + m_dir.File(c.file) + "')\n Model_SetShader(m, shaders)");
        Clear();
        Run("Model_RenderExtraGroup(m, {1}, identity, side, {}, {0, 1, 0, 1}, false, " + std::to_string(halo) + ")");
        int width = 0;
        // Counts the green pixels along the middle row, which runs through the halo's centre.
        for (int x = 0; x < kView; ++x) width += Pixel(x, kView / 2).g > 200;
        EXPECT_NEAR(width, c.width, 1);
    }
    // The script received the texture as a bare number, so it is released here, after the last
    // draw.
    GlContext::DeleteTextures(1, &halo);
}

TEST_F(CarModelScript, a_failed_load_frees_what_it_made)
{
    // The first embedded picture decodes into a texture; the second record
    // runs past the end of the file.
    FixtureModel car = FixtureCar();
    car.textures[0].bytes = ReadBytes(FixturePath("red.png"));
    car.textures.push_back({"more.png", std::vector<uint8_t>(64, 1)});
    std::vector<uint8_t> file = WriteVmd(car);
    // One byte less is enough: the last record still announces its full 64 bytes.
    file.pop_back();
    WriteBytes(m_dir.File("cut.vmd"), file);
    glcount::Reset();
    Run("n = select('#', Model_LoadModel('" + m_dir.File("cut.vmd") + "'))");
    EXPECT_EQ(Number("n"), 0);
    // Counted from just before the load, so the one deletion belongs to the picture that had
    // already become a texture.
    EXPECT_EQ(glcount::Calls("glDeleteTextures"), 1);
}

TEST_F(CarModelScript, wheels_alone_draw_only_the_wheel_triangles)
{
    // One group: a square on the rear axis joint ahead, one on the body
    // joint behind.
    FixtureModel m = Square("mixed", 1.5f);
    const FixtureModel behind = Square("mixed", -1.5f);
    // These become vertices 4 to 7, behind the four of the first square.
    for (auto v : behind.vertices) m.vertices.push_back(v);
    // Compares addresses within the one vector: the first four vertices go to joint 1, the rear
    // axis, the others to joint 0. It has to follow the appending, which may move the vector's
    // storage.
    for (auto& v : m.vertices) v.joint = &v < &m.vertices[4] ? 1 : 0;
    auto c = [](uint32_t v) { return FixtureCorner{v, {0, 1, 0}, 0, 0}; };
    m.triangles.push_back({{c(4), c(5), c(6)}});
    m.triangles.push_back({{c(4), c(6), c(7)}});
    // Body and wheel triangles alternate in the list, so drawing a leading part of it as it stands
    // would show the wrong ones; the loader has to gather the two wheel triangles.
    m.groups = {{"mixed", 0, {2, 0, 3, 1}}};
    m.joints = {{"root", "", {0, 0, 0}, {0, 0, 0}}, {"rearAxis", "root", {0, 0, 0}, {1.5f, 1, 0}}};
    WriteBytes(m_dir.File("mixed.rvm"), WriteRvm(m));
    Run("m = Model_LoadModel('" + m_dir.File("mixed.rvm") + "')\n Model_SetShader(m, shaders)");
    ASSERT_EQ(Global("m")->Data().groups[0].wheelTriangleCount, 2);
    Clear();
    Run("Model_RenderWheel(m, projection, view, {}, {})");
    // From above: screen x is z, screen y is x, 3 units to the edge.
    auto at = [&](float x, float z) {
        // Turns ground coordinates into a pixel: x = 1.5 gives row 64 + 1.5 / 3 * 64 = 96, x =
        // -1.5 gives row 32. The squares cover x from 0.5 to 2.5 and from -2.5 to -0.5, so they do
        // not overlap.
        return Pixel(static_cast<int>(kView / 2 + z / 3 * kView / 2), static_cast<int>(kView / 2 + x / 3 * kView / 2));
    };
    EXPECT_EQ(at(1.5f, 0).a, 255) << "the wheel's square";
    EXPECT_EQ(at(-1.5f, 0).a, 0) << "the body's square";
}
