// Overlay geometry through the scene-script functions on llvmpipe: what a
// building table gives, camera pictures with hidden vertices, indices that
// name no vertex, the drawn colour, labels handed to the text module, the
// file form through the scripts, and user data of the wrong kind.
#include <gtest/gtest.h>

#include <cmath>

#include "AdjustUtilities.h"
#include "ConfigInstance.h"
#include "GeometryObject.h"
#include "GeometryWork.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// Side of the square viewport in pixels; the drawing tests look at its middle pixel. The tests run
// Lua scripts that build, draw, save or load geometry, leave the results in globals such as g, n
// and back, and then inspect those globals from C++. Drawing goes through the module in the global
// "geometry", which SetUp creates and which must stay alive for anything to appear. The camera
// tests also rely on the calibration that SetUp writes to a temporary file and passes to
// ConfigInstance.
constexpr int kView = 64;

// Sets up lenses and sensors, a calibration with five identical cameras, the global "identity" and
// the geometry module, in that order, for each test.
class GeometryScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        const std::string fixtures = CALIBRATION_FIXTURES;
        ASSERT_EQ(AdjustUtilities::Initialize((fixtures + "/lenses.lua").c_str(), (fixtures + "/sensors.lua").c_str()), 0);
        // Cameras 1 to 5 at x = 2400 look forward and down onto (3400, 0, 0).
        std::string cameras;
        // The principal point (640, 360) is the middle of the 1280 by 720 picture, so the look-at
        // point falls on the picture's centre.
        for (int i = 0; i < 5; ++i)
            cameras += "{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = 1000,\n"
                       "  DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
                       "  External = { CameraPos = { 2400, 800, 0 }, LookatPos = { 3400, 0, 0 }, CameraUp = { 0, 1, 0 } } },\n";
        WriteText(m_dir.File("calib.lua"), "CalibInfos = { BlankArea = { 2000, 4800 }, Cameras = {\n" + cameras + "} }\n");
        // No corrected view left over from other scripts.
        for (int camera = 0; camera < 5; ++camera)
            ConfigInstance::GetInstance()->SetSideRemapped(camera, Vector3f(), Vector2f());
        ConfigInstance::GetInstance()->Update(m_dir.File("calib.lua").c_str());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_L = m_lua->GetState();
        *MathWork::PushMatrix(m_L) = Matrix4x4();
        lua_setglobal(m_L, "identity");
        // The module stays in a global because a script can have it collected by dropping the last
        // reference, after which nothing is drawn.
        Run("geometry = Geometry_CreateGeometryModule('" + ShaderFixtureDir() + "')");
    }
    void TearDown() override
    {
        // Collecting at once releases the instances and the module before the next test builds its
        // own.
        Run("g = nil; back = nil; geometry = nil; TextModule = nil; collectgarbage()");
        RestoreDrawState();
    }
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // A missing global gives NAN, which equals no expected number, so a script that never set it
    // cannot pass.
    double Number(const char* global) { return m_lua->GetNumber(global, 0, NAN); }
    // The object belongs to Lua. Popping the stack does not free it, but the pointer is good only
    // while the global still holds the same instance; after a script assigns g again it must be
    // fetched anew.
    GeometryObject* Global(const char* name)
    {
        lua_getglobal(m_L, name);
        GeometryObject* g = GeometryWork::GetGeometry(m_L, -1);
        lua_pop(m_L, 1);
        return g;
    }
    Rgba DrawnCentre()
    {
        Rgba p{};
        GlContext::ReadPixels(kView / 2, kView / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        return p;
    }
    // Resets what an earlier script may have left, so that a following draw alone decides the
    // middle pixel. Scenes are compared against black with alpha 0.
    void Clear()
    {
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Viewport(0, 0, kView, kView);
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::FrontFace(GL_CCW);  // other scripts' mirrored views turn it
        GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    TempDir m_dir;
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
    lua_State* m_L = nullptr;
};

// A red triangle over the middle of the clip square, blended normally.
const char kTriangle[] =
    "{ GeoMode = 4, SrcRGBBlend = 0x302, DstRGBBlend = 0x303, SrcAlphaBlend = 1, DstAlphaBlend = 0x303,\n"
    "  VertexData = { {-1, -1, 0}, {1, -1, 0}, {0, 1, 0} },\n"
    "  ColorData = { {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1} }, IndexData = { 0, 1, 2 } }";

}  // namespace

TEST_F(GeometryScript, building_tables_give_their_arrays_and_settings)
{
    // The vertex count is the length of VertexData, 4 here, whatever the entries are. The short
    // entry {4, 5} gets z = 0, and the number 7 ends the reading, so the last two vertices stay
    // zero.
    Run("g = Geometry_GenerateWorldGeo({ VertexData = { {1, 2, 3}, {4, 5}, 7, {8, 9, 10} },\n"
        "  ColorData = { {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1} }, TexcoordData = { {0, 1}, 5, {1, 0}, {1, 1} },\n"
        "  SingleColor = { 0.5 }, LineWidth = 2, DepthTest = true })\n"
        "u = Geometry_UnpackGeoInst(g)\n length = u.GeometryLength; noColours = u.ColorArray == nil or tostring(u.ColorArray)");
    GeometryObject* g = Global("g");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->VertexCount(), 4);
    // Reading stops at the first entry that is no table.
    EXPECT_EQ(g->vertices, (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(g->colours.empty()) << "3 colours for 4 vertices";
    // Texture coordinates skip entries that are no table.
    EXPECT_EQ(g->texcoords, (std::vector<float>{0, 1, 0, 0, 1, 0, 1, 1}));
    // A table without GeoMode or blend keys gives 0 for these, unlike a call without any table,
    // which is checked at the end.
    EXPECT_EQ(g->primitiveMode, 0);
    EXPECT_EQ(g->srcRgbBlend, 0);
    // The single colour names red alone, and the missing alpha becomes 1.
    EXPECT_EQ(g->singleColour[0], 0.5f);
    EXPECT_EQ(g->singleColour[3], 1);
    EXPECT_TRUE(g->depthTest);
    EXPECT_EQ(Number("length"), 4);

    lua_getglobal(m_L, "u");
    lua_getfield(m_L, -1, "VertexArray");
    // The script receives the address of the vector's own storage, not a copy, so it holds only as
    // long as g lives and its array is not resized.
    EXPECT_EQ(lua_touserdata(m_L, -1), g->vertices.data());
    lua_getfield(m_L, -2, "ColorArray");
    EXPECT_EQ(lua_touserdata(m_L, -1), nullptr);
    // Removes the table and the two fields, which leaves the stack as it was.
    lua_pop(m_L, 3);

    Run("g = Geometry_GenerateWorldGeo({ VertexData = { {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0} },\n"
        "  ColorData = { {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0} } })");
    // Five colours for four vertices: the surplus one is cut off, leaving 16 floats. The last
    // alpha is the 1 of the fourth colour, not the 0 of the fifth.
    EXPECT_EQ(Global("g")->colours.size(), 16u);
    EXPECT_EQ(Global("g")->colours[15], 1);

    // No table at all: the instance defaults, lines.
    Run("g = Geometry_GenerateWorldGeo()");
    EXPECT_EQ(Global("g")->primitiveMode, 1);
    EXPECT_EQ(Global("g")->dstRgbBlend, 0x303);
    EXPECT_EQ(Global("g")->VertexCount(), 0);
}

TEST_F(GeometryScript, camera_geometry_lands_in_the_picture_and_hides_what_it_cannot_see)
{
    // Camera 1's look-at point lands in the middle of its picture; a point
    // behind the camera cannot be seen.
    Run("g = Geometry_GenerateCameraGeo({ VertexData = { {3400, 0, 0}, {0, 0, 0} },\n"
        "  ColorData = { {1, 1, 1, 1}, {1, 1, 1, 1} },\n"
        "  LabelData = { { Text = 'P', Position = {3400, 0, 0}, Height = 100 } } }, 1)");
    GeometryObject* g = Global("g");
    ASSERT_TRUE(g);
    // The middle of the picture is 0 in both directions, because picture positions are given in
    // clip coordinates from -1 to 1.
    EXPECT_NEAR(g->vertices[0], 0, 0.02);
    EXPECT_NEAR(g->vertices[1], 0, 0.02);
    EXPECT_EQ(g->vertices[2], 0);
    // Depth 2 lies outside the clip range of -1 to 1, so the hidden vertex is clipped away; its
    // alpha is set to 0 as well.
    EXPECT_EQ(g->vertices[5], 2);
    EXPECT_EQ(g->colours[3], 1);
    EXPECT_EQ(g->colours[7], 0);
    // The label's height is the picture distance up to a point 100 above.
    EXPECT_NEAR(g->labels[0].position[1], 0, 0.02);
    EXPECT_GT(g->labels[0].height, 0.001);
    EXPECT_EQ(g->labels[0].text, "P");
    EXPECT_EQ(g->labels[0].colour[2], 1) << "no Color key: white";

    // Only cameras 1 to 4 fade what they cannot see.
    Run("g = Geometry_GenerateCameraGeo({ VertexData = { {3400, 0, 0}, {0, 0, 0} },"
        " ColorData = { {1, 1, 1, 1}, {1, 1, 1, 1} } }, 5)");
    // With camera 5 the hidden vertex still gets depth 2, but its colour keeps alpha 1.
    EXPECT_EQ(Global("g")->vertices[2], 0);
    EXPECT_EQ(Global("g")->vertices[5], 2);
    EXPECT_EQ(Global("g")->colours[7], 1);
    // No camera number, or 0: world geometry.
    for (const char* camera : {"", ", 0"}) {
        Run(std::string("g = Geometry_GenerateCameraGeo({ VertexData = { {3400, 0, 0} } }") + camera + ")");
        EXPECT_EQ(Global("g")->vertices[0], 3400) << camera;
    }
    // Camera numbers that name no camera build nothing.
    for (const char* camera : {"33", "-1", "1e300", "0/0"}) {
        // select('#', ...) counts the results, which tells a call that returns nothing from one
        // that returns nil.
        Run(std::string("n = select('#', Geometry_GenerateCameraGeo({ VertexData = { {1, 0, 0} } }, ") + camera + "))");
        EXPECT_EQ(Number("n"), 0) << camera;
    }
}

TEST_F(GeometryScript, indices_must_name_a_vertex)
{
    // With three vertices, 3 is the first bad index. 2^31 is one more than a signed 32-bit integer
    // holds and could turn negative when converted. An empty list is allowed.
    struct { const char* indices; bool built; } cases[] = {
        {"{0, 1, 2}", true}, {"{0, 1, 3}", false}, {"{-1}", false}, {"{0, 2^31}", false}, {"{}", true}};
    for (const auto& c : cases) {
        Run(std::string("n = select('#', Geometry_GenerateWorldGeo({ VertexData = { {0, 0, 0}, {1, 0, 0}, {0, 1, 0} },"
                        " IndexData = ") + c.indices + " }))");
        EXPECT_EQ(Number("n"), c.built ? 1 : 0) << c.indices;
    }
}

TEST_F(GeometryScript, instances_draw_with_their_colours_and_matrices)
{
    Run(std::string("g = Geometry_GenerateWorldGeo(") + kTriangle + ")");
    Clear();
    // With the identity matrix the vertices are clip coordinates already, so the triangle covers
    // the middle pixel.
    Run("Geometry_RenderGeoInst(g, identity)");
    Rgba p = DrawnCentre();
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    // A second matrix moves the triangle off the middle.
    Matrix4x4 away;
    // The clip square is 2 wide, so a shift by 5 takes the whole triangle out of it.
    away.Translate(5, 0, 0);
    *MathWork::PushMatrix(m_L) = away;
    lua_setglobal(m_L, "away");
    Clear();
    Run("Geometry_RenderGeoInst(g, identity, away)");
    EXPECT_EQ(DrawnCentre().r, 0);
    // Wrong kinds draw nothing.
    for (const char* call : {"Geometry_RenderGeoInst(identity, identity)", "Geometry_RenderGeoInst(g, g)",
                             "Geometry_RenderGeoInst(g)", "Geometry_RenderGeoInst(geometry, identity)"}) {
        Clear();
        Run(call);
        EXPECT_EQ(DrawnCentre().r, 0) << call;
    }
    // A second argument of another kind is no second matrix.
    Clear();
    // The wrong third argument is ignored rather than refused: the triangle is drawn as if it had
    // not been given.
    Run("Geometry_RenderGeoInst(g, identity, g)");
    EXPECT_EQ(DrawnCentre().r, 255);
    Run("n = select('#', Geometry_UnpackGeoInst(identity)) + select('#', Geometry_SaveGeoInst(identity, 'x'))");
    EXPECT_EQ(Number("n"), 0);
    // Without the module nothing is drawn.
    Run("geometry = nil; collectgarbage()");
    Clear();
    Run("Geometry_RenderGeoInst(g, identity)");
    EXPECT_EQ(DrawnCentre().r, 0);
    EXPECT_EQ(GlContext::GetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GeometryScript, labels_go_to_the_text_module)
{
    Run("calls = 0\n"
        "TextModule = { RenderString = function(text, a, l, param)\n"
        "  calls = calls + 1; text1 = text; align = param.Align; red = param.Color[1]; blue = param.Color[3]\n"
        "  kinds = type(a) .. type(l) end }\n"
        "g = Geometry_GenerateWorldGeo({ VertexData = { {0, 0, 0} }, LabelData = {\n"
        "  { Text = 'A', Align = 'Top', Color = {0.25, 0.5, 0.75}, Height = 2 },\n"
        "  { Text = 'B', FixSize = true, Height = 1 }, 'skipped' } })\n"
        "Geometry_RenderGeoInst(g, identity)\n after = TempTextParam == nil");
    // The entry 'skipped' is no table, yet it counts as a label with default values. That makes
    // three calls, the last of them with an empty text.
    EXPECT_EQ(Number("calls"), 3);
    EXPECT_STREQ(m_lua->GetString("text1", 0), "");
    EXPECT_STREQ(m_lua->GetString("kinds", 0), "userdatauserdata");
    // The parameter table travels through the global TempTextParam, which must be gone when the
    // draw is over.
    EXPECT_TRUE(m_lua->GetBoolean("after", 0));
    // The label's matrix is a math-module matrix: the label's place,
    // scaled by its height.
    Run("TextModule.RenderString = function(text, a, l, param)\n"
        "  calls = calls + 1; text1 = text; align = param.Align; red = param.Color[1]; blue = param.Color[3]\n"
        "  local o, x = Math_TransformPoint(l, {0, 0, 0}), Math_TransformPoint(l, {1, 0, 0})\n"
        "  ox = o[1]; oy = o[2]; xx = x[1] end\n"
        "calls = 0; g = Geometry_GenerateWorldGeo({ LabelData = { { Text = 'A', Align = 'Top',"
        " Color = {0.25, 0.5, 0.75}, Position = {0.5, 0.25, 0}, Height = 2 } } })\n"
        "Geometry_RenderGeoInst(g, identity)");
    EXPECT_EQ(Number("calls"), 1);
    EXPECT_DOUBLE_EQ(Number("ox"), 0.5);
    EXPECT_DOUBLE_EQ(Number("oy"), 0.25);
    // The label's matrix maps the origin to its position, x = 0.5, and the point (1, 0, 0) to 0.5
    // + 1 * 2 = 2.5, where 2 is the label's height.
    EXPECT_DOUBLE_EQ(Number("xx"), 2.5);
    EXPECT_STREQ(m_lua->GetString("text1", 0), "A");
    EXPECT_STREQ(m_lua->GetString("align", 0), "Top");
    EXPECT_DOUBLE_EQ(Number("red"), 0.25);
    EXPECT_DOUBLE_EQ(Number("blue"), 0.75);
}

TEST_F(GeometryScript, files_save_and_load_back_through_the_scripts)
{
    Run("local vertices, labels = {}, {}\n"
        "for i = 1, 10 do vertices[i] = {i, i * 2, -i}; end\n"
        "for i = 1, 20 do labels[i] = { Text = 'label ' .. i, Position = {i, 0, 0}, Height = 0.5, Align = 'Top' } end\n"
        "g = Geometry_GenerateWorldGeo({ GeoMode = 1, VertexData = vertices, LabelData = labels, IndexData = {0, 9} })\n"
        "saved = Geometry_SaveGeoInst(g, '" + m_dir.File("a.geo") + "')\n"
        "back = Geometry_LoadGeoInst('" + m_dir.File("a.geo") + "')\n"
        "again = Geometry_SaveGeoInst(back, '" + m_dir.File("b.geo") + "')\n"
        "failed = Geometry_SaveGeoInst(g, '" + m_dir.File("none/c.geo") + "')");
    EXPECT_TRUE(m_lua->GetBoolean("saved", 0));
    EXPECT_TRUE(m_lua->GetBoolean("again", 0));
    // The default is true here, so a missing global does not pass for the expected false.
    EXPECT_FALSE(m_lua->GetBoolean("failed", 0, true));
    const std::vector<uint8_t> a = ReadBytes(m_dir.File("a.geo"));
    // A header of 316 bytes, 2 indices of 4 bytes, 10 vertices of 12 bytes and 20 labels of 544
    // bytes; absent colours and texture coordinates take no room.
    EXPECT_EQ(a.size(), 316u + 8 + 120 + 20 * 544);
    EXPECT_EQ(a, ReadBytes(m_dir.File("b.geo")));
    GeometryObject* back = Global("back");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->labels.size(), 20u);
    EXPECT_EQ(back->labels[19].text, "label 20");

    // One byte short of a full header.
    std::vector<uint8_t> cut(a.begin(), a.begin() + 315);
    WriteBytes(m_dir.File("short.geo"), cut);
    std::vector<uint8_t> bad = a;
    // Offset 316 is the low byte of the first index, which turns from 0 into 10, the first value
    // past the vertices.
    bad[316] = 10;  // index 10 of 10 vertices
    WriteBytes(m_dir.File("bad.geo"), bad);
    for (const char* file : {"short.geo", "bad.geo", "missing.geo"}) {
        Run(std::string("n = select('#', Geometry_LoadGeoInst('") + m_dir.File(file) + "'))");
        EXPECT_EQ(Number("n"), 0) << file;
    }
}
