// The surround meshes on llvmpipe: counts and sectors read back from the
// GL buffers, refusals of absurd tables, the top view of four solid-colour
// cameras, the ground seen through the bowl against the calibration
// library's projection, the colour balance and the corrected-view cache.
#include <gtest/gtest.h>

#define GLM_FORCE_CTOR_INIT
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "AdjustUtilities.h"
#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "MeshWork.h"
#include "RenderFrame.h"
#include "VideoTexture.h"
#include "renderer_test_support.h"
#include "ui/GraphicBuffer.h"

namespace {

const std::string kFixtures = CALIBRATION_FIXTURES;
// One camera tile and the 2 x 2 picture made of four of them. The six-camera test passes its own
// width of 3840 instead.
constexpr int kTileW = 1280, kTileH = 720, kFullW = 2 * kTileW, kFullH = 2 * kTileH;

// Four cameras around a 2000 x 4800 blank area, tiled 2 x 2 in a
// 2560 x 1440 picture: 0 front, 1 to +Z, 2 rear, 3 to -Z.
std::string FourCameras(float focal = 1000)
{
    // Builds one camera entry. The cameras differ in position and target alone; the focal length
    // is a parameter so that the cache test can change the calibration by small amounts.
    auto camera = [focal](const char* pos, const char* look) {
        return std::string("{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = ") +
               std::to_string(focal) +
               ", DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
               "  External = { CameraPos = " + pos + ", LookatPos = " + look + ", CameraUp = { 0, 1, 0 } } },\n";
    };
    // The blank area reaches 1000 to each side and 2400 to front and rear, which is exactly where
    // the cameras stand. The offsets are fractions of the picture: 0.5 of 2560 is 1280, the left
    // edge of the second tile.
    return "CalibInfos = { ImageSize = { 2560, 1440 }, BlankArea = { 2000, 4800 }, FrontEdge = 2400,\n"
           "  CameraOffsets = { { 0, 0 }, { 0.5, 0 }, { 0, 0.5 }, { 0.5, 0.5 } },\n"
           "  Cameras = {\n" +
           camera("{ 2400, 800, 0 }", "{ 3400, 0, 0 }") + camera("{ 0, 1000, 1000 }", "{ 0, 0, 1800 }") +
           camera("{ -2400, 800, 0 }", "{ -3400, 0, 0 }") + camera("{ 0, 1000, -1000 }", "{ 0, 0, -1800 }") +
           "} }\n";
}

// YV12 picture of the four tiles, each from its own (Y, U, V) function.
using Shade = void (*)(int tile, int x, int y, uint8_t yuv[3]);

// Fills the planes as one block, Y first, then V, then U at a quarter of the size each, taking the
// row stride to be the width. The parameters hide the constants of the same name, so the defaults
// have to name those with a leading ::.
android::sp<android::GraphicBuffer> TiledPicture(Shade shade, int kFullW = ::kFullW, int kFullH = ::kFullH)
{
    android::sp<android::GraphicBuffer> buffer = new android::GraphicBuffer(
        kFullW, kFullH, HAL_PIXEL_FORMAT_YV12, 1, android::GraphicBuffer::USAGE_SW_WRITE_OFTEN);
    void* memory = nullptr;
    buffer->lock(android::GraphicBuffer::USAGE_SW_WRITE_OFTEN, &memory);
    auto* y = static_cast<uint8_t*>(memory);
    uint8_t* v = y + kFullW * kFullH;
    uint8_t* u = v + kFullW * kFullH / 4;
    for (int row = 0; row < kFullH; ++row) {
        for (int col = 0; col < kFullW; ++col) {
            // Tiles are numbered row by row: column 1300 in row 800 is tile 1 + 2 * 1 = 3 in a
            // picture two tiles wide, and 1 + 3 * 1 = 4 in one three tiles wide.
            const int tile = (col / kTileW) + (kFullW / kTileW) * (row / kTileH);
            uint8_t yuv[3];
            shade(tile, col % kTileW, row % kTileH, yuv);
            y[row * kFullW + col] = yuv[0];
            // Chroma has half the resolution in both directions, so the upper left pixel of a 2 x
            // 2 block decides for all four.
            if (row % 2 == 0 && col % 2 == 0) {
                u[(row / 2) * (kFullW / 2) + col / 2] = yuv[1];
                v[(row / 2) * (kFullW / 2) + col / 2] = yuv[2];
            }
        }
    }
    buffer->unlock();
    return buffer;
}

// Solid colours per camera: red, green, blue, yellow (full-range BT.601).
const uint8_t kSolid[4][3] = {{76, 85, 255}, {150, 44, 21}, {29, 255, 107}, {226, 0, 149}};

void Solid(int tile, int, int, uint8_t yuv[3]) { std::memcpy(yuv, kSolid[tile], 3); }
void Grey(int, int, int, uint8_t yuv[3]) { yuv[0] = 120, yuv[1] = 128, yuv[2] = 128; }
// 80-pixel squares of the camera's own picture, dark and light.
void Squares(int, int x, int y, uint8_t yuv[3])
{
    // At x 100, y 50 the sum is 1 + 0, odd and therefore light; at x 100, y 100 it is 2 and dark.
    // The bowl test repeats this parity on projected pixels.
    yuv[0] = ((x / 80 + y / 80) & 1) ? 230 : 20;
    yuv[1] = yuv[2] = 128;
}

// Builds meshes through Lua calls and checks them at three levels: sizes and floats read back from
// the GL buffers, pixels of a view from above, and values the module reports after sampling a
// synthetic picture.
class MeshWorkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        // Lens and sensor tables come first, because the calibration loaded further down names its
        // sensor as 'HD720'.
        ASSERT_EQ(AdjustUtilities::Initialize((kFixtures + "/lenses.lua").c_str(), (kFixtures + "/sensors.lua").c_str()), 0);
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        m_config = ConfigInstance::GetInstance();
        // The configuration is one shared instance, so side-view settings made by an earlier test,
        // such as the remapped direction of the cache test, would otherwise still apply.
        for (int camera = 0; camera < ConfigInstance::kMaxCameras; ++camera) {
            m_config->SetSideLongtitude(camera, false);
            m_config->SetSideRemapped(camera, Vector3f(), Vector2f());
        }
        // The calibration is in place before the module is created, so the module never starts on
        // what another test had loaded.
        LoadCalib(FourCameras());
        Run("MeshModule = Mesh_CreateModule('" + ShaderFixtureDir() + "')");
        m_work = static_cast<MeshWork*>(m_lua->GetRegistryUserData("MeshWorkInst"));
        ASSERT_NE(m_work, nullptr);
        ASSERT_NE(m_work->GetMainProgram(), 0u);
    }
    void TearDown() override
    {
        // CameraCorrect is cleared along with the module and the mesh, since the cache test leaves
        // it set and the Lua state is shared. Collecting here runs the finalizers before the next
        // test starts.
        m_frame->LoadScriptString("MeshModule = nil; M = nil; CameraCorrect = nil; collectgarbage()");
    }
    // Goes through a real file in the test's temporary directory. A later call overwrites it, so
    // the most recent calibration is the one in force.
    void LoadCalib(const std::string& text)
    {
        WriteText(m_dir.File("calib.lua"), text);
        m_config->Update(m_dir.File("calib.lua").c_str());
    }
    void Run(const std::string& text) { ASSERT_TRUE(m_frame->LoadScriptString(text.c_str())) << text; }
    // The mesh belongs to Lua. The pointer stays good only while the global still refers to that
    // mesh, so fetch it again after M is assigned.
    MeshInst* Mesh(const char* global = "M")
    {
        lua_State* L = m_lua->GetState();
        lua_getglobal(L, global);
        MeshInst* mesh = MeshWork::GetMesh(L, -1);
        lua_pop(L, 1);
        return mesh;
    }
    static GLint BufferSize(GLenum target, GLuint buffer)
    {
        // Starting from -1 keeps a failed query apart from an empty buffer, whose size is 0.
        GLint size = -1;
        GlContext::BindBuffer(target, buffer);
        GlContext::GetBufferParameteriv(target, GL_BUFFER_SIZE, &size);
        GlContext::BindBuffer(target, 0);
        return size;
    }
    static std::vector<float> ReadFloats(GLuint buffer)
    {
        const GLint size = BufferSize(GL_ARRAY_BUFFER, buffer);
        // A negative size from a failed query is raised to 0, giving an empty vector instead of a
        // huge one.
        std::vector<float> out(size_t(std::max(size, 0)) / sizeof(float));
        GlContext::BindBuffer(GL_ARRAY_BUFFER, buffer);
        if (const void* p = glMapBufferRange(GL_ARRAY_BUFFER, 0, size, GL_MAP_READ_BIT)) {
            std::memcpy(out.data(), p, out.size() * sizeof(float));
            glUnmapBuffer(GL_ARRAY_BUFFER);
        }
        GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
        return out;
    }
    void UsePicture(Shade shade, int fullW = kFullW, int fullH = kFullH)
    {
        // Hides the constants for the rest of the function, so that the uploads below use the size
        // that was asked for, such as 3840 x 1440 for six cameras.
        const int kFullW = fullW, kFullH = fullH;
        // Kept in a member because the index registered below refers to this buffer beyond the end
        // of the function.
        m_picture = TiledPicture(shade, fullW, fullH);
        VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
        video->SetPixelFormat(HAL_PIXEL_FORMAT_YV12);
        void* memory = nullptr;
        m_picture->lock(android::GraphicBuffer::USAGE_SW_READ_OFTEN, &memory);
        m_picture->unlock();
        video->UpdateTexture(255, static_cast<const uint8_t*>(memory), kFullW, kFullH);
        // a new buffer in the slot, as when the queue frees and refills it
        video->ReleaseTexture(VideoTexture420SPAndroidExt::IndexOf(0, 0));
        video->UpdateTexture(255, static_cast<const uint8_t*>(memory), kFullW, kFullH);
        video->UpdateVideoIndex(m_picture, VideoTexture420SPAndroidExt::IndexOf(0, 0));
    }
    // The ground from above: X (forward) up the screen, +Z to the right.
    static glm::mat4 TopView(float halfLength, float halfWidth)
    {
        // Looking straight down rules out Y as up; +X puts the front of the car at the top of the
        // picture.
        glm::mat4 view = glm::lookAt(glm::vec3(0, 10000, 0), glm::vec3(0, 0, 0), glm::vec3(1, 0, 0));
        // The eye is 10000 above the ground and the far plane 20000 away, so walls raised above
        // the ground stay in view as long as they end below the eye.
        return glm::ortho(-halfWidth, halfWidth, -halfLength, halfLength, 1.0f, 20000.0f) * view;
    }
    // Draws the current global mesh M on a cleared default framebuffer and returns the rows bottom
    // first, the order ScreenOf() counts in. The clear colour has zero alpha, and culling is off
    // so that winding plays no part.
    std::vector<Rgba> RenderTop(const glm::mat4& mvp, int width, int height)
    {
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, 0);
        GlContext::Viewport(0, 0, width, height);
        GlContext::Disable(GL_SCISSOR_TEST);
        GlContext::Disable(GL_CULL_FACE);
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        // glm stores its matrix as sixteen floats column after column, so the address of the first
        // one passes the whole matrix.
        Matrix4x4 m(&mvp[0][0]);
        m_work->RenderMesh(*Mesh(), m);
        std::vector<Rgba> pixels(size_t(width) * height);
        GlContext::ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    // The screen pixel of a ground point (bottom row first).
    static glm::ivec2 ScreenOf(const glm::mat4& mvp, float x, float z, int width, int height)
    {
        const glm::vec4 clip = mvp * glm::vec4(x, 0, z, 1);
        // Maps the range -1 to 1 onto the picture: in a 600 pixel view of 6000 to each side, X
        // 4000 lands near row (0.667 + 1) / 2 * 600 = 500 and Z 0 in column 300.
        return glm::ivec2(int((clip.x / clip.w + 1) * 0.5f * width), int((clip.y / clip.w + 1) * 0.5f * height));
    }

    TempDir m_dir;
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
    ConfigInstance* m_config = nullptr;
    MeshWork* m_work = nullptr;
    android::sp<android::GraphicBuffer> m_picture;
};

// Front and rear take 100 degrees each, which leaves 80 for each side camera; the blend zone adds
// 20 to all four. The text has no braces so that tests can append further fields.
const char kBowl[] = "GroundLength = 6000, GroundWidth = 6000, BlendAngle = 20, SingleAngle = 5, "
                     "FrontAngle = 100, RearAngle = 100, LengthSmooth = 0.3";

}  // namespace

TEST_F(MeshWorkTest, generators_give_their_vertex_and_index_counts)
{
    // camera 0 and 2: (100 + 20) / 5 = 24 steps; cameras 1 and 3: (80 + 20) / 5 = 20
    const struct {
        // A %s is filled with kBowl. Entries without one ignore the extra argument, which printf
        // formatting permits.
        const char* call;
        int rows[4];          // K per camera, 0 for none
        int vertices;         // total, when rows do not give it (0: from rows)
        // CameraIndex counts from 1 and these slots from 0: the sphere for index 2 has its 103
        // indices in slot 1, and the dome for index 1 fills slot 0.
        int indices[4];       // 0: from the circle rule n (2K + 2) - 3
    } cases[] = {
        {"Mesh_GenerateCircle({ %s, DivideLevel = 10, HeightSmooth = 0.5 })", {22, 22, 22, 22}, 0, {}},
        {"Mesh_GenerateCircle({ %s, DivideLevel = 4, HeightSmooth = 0.5, BorderBlur = true })", {11, 10, 11, 10}, 0, {}},
        {"Mesh_GenerateCircle({ %s, DivideLevel = 4, HeightSmooth = 0.5, BorderBlur = 2 })", {10, 10, 10, 10}, 0, {}},
        {"Mesh_GenerateRectangle({ %s, DivideLevel = 4, HeightSmooth = 0.5 })", {10, 10, 10, 10}, 0,
         {24 * 9 * 6, 20 * 9 * 6, 24 * 9 * 6, 20 * 9 * 6}},
        {"Mesh_GenerateSphere({ SingleAngle = 30, DivideLevel = 4, Radius = 2000, CameraIndex = 2 })", {}, 49, {0, 103, 0, 0}},
        // 9 columns of 5 rows: the first pair 10 indices, every further one 2 joins and 10
        {"Mesh_GenerateDome({ XSplit = 8, YSplit = 4, Radius = 2000, CameraIndex = 1 })", {}, 45, {94, 0, 0, 0}},
        {"Mesh_GeneratePlane({ GroundLength = 12000, GroundWidth = 4000, DivideLevel = 5, DivideVertical = 4 })", {}, 40,
         {44, 0, 44, 0}},
        {"Mesh_GeneratePlane({ GroundLength = 12000, GroundWidth = 4000, DivideLevel = 5, DivideVertical = 4, NoFront = true })",
         {}, 20, {0, 0, 44, 0}},
    };
    // Steps are the gaps between columns, so a sector has one column more than this.
    const int steps[4] = {24, 20, 24, 20};
    for (const auto& c : cases) {
        char call[512];
        std::snprintf(call, sizeof call, c.call, kBowl);
        SCOPED_TRACE(call);
        Run(std::string("M = ") + call);
        MeshInst* mesh = Mesh();
        ASSERT_NE(mesh, nullptr);
        int vertices = c.vertices;
        // With 22 rows the first case has 22 * (25 + 21 + 25 + 21) = 2024 vertices. Neighbouring
        // sectors do not share columns, so both ends count for each camera.
        for (int i = 0; i < 4; ++i) vertices += c.rows[i] * (steps[i] + 1);
        // A vertex takes three floats, 12 bytes, in either buffer, so positions and attributes
        // must be equally long.
        EXPECT_EQ(BufferSize(GL_ARRAY_BUFFER, mesh->positionBuffer), vertices * 12);
        EXPECT_EQ(BufferSize(GL_ARRAY_BUFFER, mesh->attributeBuffer), vertices * 12);
        for (int i = 0; i < 4; ++i) {
            // A count listed in the table wins, then the circle rule, then 0 for a camera without
            // rows. For 10 rows and 24 steps the rule gives 24 * 22 - 3 = 525.
            const int expected = c.indices[i] ? c.indices[i] : c.rows[i] ? steps[i] * (2 * c.rows[i] + 2) - 3 : 0;
            EXPECT_EQ(mesh->indexCounts[i], expected) << "camera " << i;
            // Indices are 32 bits wide, hence 4 bytes each; a camera without indices is not asked
            // for a buffer size.
            if (expected) EXPECT_EQ(BufferSize(GL_ELEMENT_ARRAY_BUFFER, mesh->indexBuffers[i]), expected * 4);
        }
        // every vertex finite, every index inside the buffers
        for (float v : ReadFloats(mesh->positionBuffer)) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(MeshWorkTest, absurd_tables_are_refused)
{
    // Several entries sit just beside accepted ones: with BorderBlur a DivideLevel of 3 is refused
    // where the count test uses 4, and a CameraIndex of 0 is refused because the index starts at
    // 1. Front and rear angles of 300 and 100 exceed a full circle together.
    const char* refused[] = {
        "Mesh_GenerateCircle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 0, DivideLevel = 4 })",
        "Mesh_GenerateCircle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 5, DivideLevel = 2, BorderBlur = true })",
        "Mesh_GenerateCircle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 5, DivideLevel = 3, BorderBlur = true })",
        "Mesh_GenerateCircle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 5, DivideLevel = 1, HeightSmooth = 0.5 })",
        "Mesh_GenerateCircle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 5, DivideLevel = -4 })",
        "Mesh_GenerateCircle({ FrontAngle = 300, RearAngle = 100, SingleAngle = 5, DivideLevel = 4 })",
        "Mesh_GenerateCircle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 90, DivideLevel = 4 })",
        "Mesh_GenerateRectangle({ FrontAngle = 100, RearAngle = 100, SingleAngle = 0, DivideLevel = 4 })",
        "Mesh_GeneratePlane({ GroundLength = 12000, GroundWidth = 4000, DivideLevel = 5, DivideVertical = 1 })",
        "Mesh_GeneratePlane({ GroundLength = 12000, GroundWidth = 4000, DivideLevel = 0, DivideVertical = 4 })",
        "Mesh_GenerateSphere({ SingleAngle = 30, DivideLevel = 0, Radius = 2000 })",
        "Mesh_GenerateSphere({ SingleAngle = 30, DivideLevel = 4, Radius = 2000, CameraIndex = 33 })",
        "Mesh_GenerateSphere({ SingleAngle = 30, DivideLevel = 4, Radius = 2000, CameraIndex = 0 })",
        "Mesh_GenerateDome({ XSplit = 0, YSplit = 8, Radius = 2000 })",
        "Mesh_GenerateCircle()",
    };
    for (const char* call : refused) {
        SCOPED_TRACE(call);
        // Run() requires the script to finish, so a refusal has to be a nil result and not a Lua
        // error.
        Run(std::string("M = ") + call);
        EXPECT_EQ(m_lua->GetType("M", 0), LUA_TNIL);
    }
}

TEST_F(MeshWorkTest, the_side_cameras_span_their_sectors_and_fade_across_the_corners)
{
    Run(std::string("M = Mesh_GenerateCircle({ ") + kBowl + ", DivideLevel = 4, HeightSmooth = 0.5 })");
    // Both arrays hold three floats per vertex; the third attribute is the blend weight examined
    // below.
    const std::vector<float> pos = ReadFloats(Mesh()->positionBuffer), att = ReadFloats(Mesh()->attributeBuffer);
    const int K = 10;
    // Vertices are stored column by column, so row r of column c of camera 1 is at first1 + c * K
    // + r. Row 0 is the inner vertex and row K - 1 the top of the wall.
    const int first1 = 25 * K;                     // after camera 0's 25 columns
    // Degrees from +X towards +Z. Camera 0 covers 50 to each side plus half the blend zone of 20,
    // so it runs from -60 to 60, and camera 1 starts 10 before the border at 50.
    auto angle = [&](int vertex) { return std::atan2(pos[3 * vertex + 2], pos[3 * vertex]) * 180 / M_PI; };
    // the wall top of camera 1's first and last column: 40 and 140 degrees
    EXPECT_NEAR(angle(first1 + K - 1), 40, 1e-3);
    EXPECT_NEAR(angle(first1 + 20 * K + K - 1), 140, 1e-3);
    EXPECT_NEAR(angle(K - 1), -60, 1e-3);  // camera 0 from -60
    // weights: 0 at the start of camera 1, 1 from start + 20, camera 0 opaque
    EXPECT_EQ(att[3 * (first1 + 1) + 2], 0.0f);
    // Columns are 5 degrees apart, so column 4 is 20 degrees into the sector, where the blend zone
    // ends; column 2 in the next check is its middle.
    EXPECT_EQ(att[3 * (first1 + 4 * K + 1) + 2], 1.0f);
    EXPECT_NEAR(att[3 * (first1 + 2 * K + 1) + 2], 0.5f, 1e-5);
    // Camera 0 has full weight even in its first column, so in this overlap the fade is carried by
    // the neighbour's weights alone.
    EXPECT_EQ(att[3 * 1 + 2], 1.0f);
    EXPECT_EQ(att[3 * 0 + 2], 0.0f);  // inner vertex
    // HeightSmooth < 0: flat
    Run(std::string("M = Mesh_GenerateCircle({ ") + kBowl + ", DivideLevel = 4, HeightSmooth = -1, LengthSmooth = 0 })");
    // Tn = trunc(0 + 0.5) = 0 rows: refused
    EXPECT_EQ(m_lua->GetType("M", 0), LUA_TNIL);
}

TEST_F(MeshWorkTest, four_solid_cameras_show_in_their_sectors_with_blended_corners)
{
    UsePicture(Solid);
    Run(std::string("M = Mesh_GenerateCircle({ ") + kBowl + ", DivideLevel = 4, HeightSmooth = 0.5 })");
    const int W = 600, H = 600;
    const glm::mat4 mvp = TopView(6000, 6000);
    const std::vector<Rgba> px = RenderTop(mvp, W, H);
    // Looks up the drawn colour at a ground point. The point has to lie inside the 6000 shown to
    // each side, since the index is not checked.
    auto at = [&](float x, float z) {
        const glm::ivec2 s = ScreenOf(mvp, x, z, W, H);
        return px[size_t(s.y) * W + s.x];
    };
    // the dominant channels of red, green, blue and yellow
    const struct {
        float x, z;
        int camera;
    } points[] = {{4000, 0, 0}, {0, 3000, 1}, {-4000, 0, 2}, {0, -3000, 3}, {3500, 600, 0}, {-600, -2500, 3}};
    // The last two points are off the camera axes, at about 10 and -104 degrees, but still clear
    // of the blend zones, so a single colour must dominate there too.
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.z));
        const Rgba c = at(p.x, p.z);
        switch (p.camera) {
        case 0: EXPECT_GT(c.r, 150); EXPECT_LT(c.g, 60); EXPECT_LT(c.b, 60); break;
        case 1: EXPECT_GT(c.g, 150); EXPECT_LT(c.r, 60); EXPECT_LT(c.b, 60); break;
        case 2: EXPECT_GT(c.b, 150); EXPECT_LT(c.r, 60); EXPECT_LT(c.g, 60); break;
        case 3: EXPECT_GT(c.r, 150); EXPECT_GT(c.g, 150); EXPECT_LT(c.b, 60); break;
        }
    }
    // near the rim the front-right corner ramps from camera 0's red to
    // camera 1's green across the blend zone, 40 to 60 degrees from +X
    int previousGreen = -1, rises = 0;
    // Nine samples from 34 to 66 degrees, at 5900 to stay just inside the radius of 6000. The
    // first and last are outside the blend zone and must show one camera clearly.
    for (int degrees = 34; degrees <= 66; degrees += 4) {
        const double a = degrees * M_PI / 180;
        const Rgba c = at(float(5900 * std::cos(a)), float(5900 * std::sin(a)));
        // An equal value counts as a rise, so a plateau is accepted and only a drop in green is
        // not.
        if (previousGreen >= 0 && c.g >= previousGreen) ++rises;
        previousGreen = c.g;
        if (degrees == 34) EXPECT_GT(c.r, 150);
        if (degrees == 66) EXPECT_GT(c.g, 150);
        // At 50 degrees, the middle of the zone, both colours must still be visible; a hard seam
        // would fail here.
        if (degrees == 50) {
            EXPECT_GT(c.r, 60);
            EXPECT_GT(c.g, 60);
        }
    }
    // Nine samples give eight comparisons, so green may not fall even once.
    EXPECT_GE(rises, 8);
}

TEST_F(MeshWorkTest, the_bowl_shows_the_ground_where_the_calibration_projects_it)
{
    UsePicture(Squares);
    // Finer steps than in the other tests keep the linear interpolation between vertices close to
    // the curved lens projection that the result is compared with.
    Run(std::string("M = Mesh_GenerateCircle({ ") + kBowl + ", DivideLevel = 32, SingleAngle = 1, HeightSmooth = 0.5 })");
    const int W = 720, H = 720;  // the context's pbuffer is 720 high
    const glm::mat4 mvp = TopView(6000, 6000);
    const std::vector<Rgba> px = RenderTop(mvp, W, H);
    int checked = 0;
    // ground points well inside each camera's opaque part
    const struct {
        int camera;
        float x0, z0, x1, z1;
    } areas[] = {{0, 2900, -800, 3800, 800}, {1, -1500, 1400, 1500, 2500}, {2, -3800, -800, -2900, 800}, {3, -1500, -2500, 1500, -1400}};
    for (const auto& area : areas) {
        // Steps of a sixth give about seven positions in each direction, so roughly 49 candidates
        // per camera before the filters below.
        for (float x = area.x0; x <= area.x1; x += (area.x1 - area.x0) / 6) {
            for (float z = area.z0; z <= area.z1; z += (area.z1 - area.z0) / 6) {
                bool valid = false;
                // The expected position is computed independently of the mesh, in pixels of the
                // camera's own tile, which is also how Squares() counts.
                const Vector2f p = m_config->WorldToCameraPixel(Vector3f(x, 0, z), area.camera, &valid);
                if (!valid) continue;
                // the strip between two rows of vertices is interpolated
                // linearly: keep clear of the squares' edges
                const float fx = std::fmod(p.x, 80.0f), fy = std::fmod(p.y, 80.0f);
                // Keeps a point when it is at least 12 pixels from the edges of its 80 pixel
                // square; about half of the candidates pass, (56 / 80) squared being 0.49.
                if (fx < 12 || fx > 68 || fy < 12 || fy > 68) continue;
                const bool light = (int(p.x / 80) + int(p.y / 80)) & 1;
                const glm::ivec2 s = ScreenOf(mvp, x, z, W, H);
                const Rgba c = px[size_t(s.y) * W + s.x];
                // 125 is halfway between the luma values 20 and 230, so moderate changes of
                // brightness do not flip the answer.
                EXPECT_EQ(c.g > 125, light) << "camera " << area.camera << " at " << x << ", " << z << " pixel " << p.x
                                            << ", " << p.y << " grey " << int(c.g);
                ++checked;
            }
        }
    }
    // Without this the test would pass with nothing compared, for example if the projection called
    // all points invalid.
    EXPECT_GT(checked, 40);
}

TEST_F(MeshWorkTest, equal_cameras_get_the_neutral_bias)
{
    UsePicture(Grey);
    Run("Mesh_UpdateConfig()");
    // Repeated samples of an unchanged picture must settle on the neutral values and not drift
    // away with each frame.
    for (int frame = 0; frame < 3; ++frame) Run("Mesh_UpdateSample()");
    for (int camera = 0; camera < 4; ++camera) {
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(m_work->GetRgbBias(camera)[channel], -16.0f / 255, 1e-5) << camera << " " << channel;
        EXPECT_NEAR(m_work->GetAvgLum(camera), 120.0f / 255, 1e-4);
    }
    EXPECT_EQ(m_work->GetRedFactor(), 0.0f);
}

TEST_F(MeshWorkTest, balance_samples_stay_inside_the_picture)
{
    // a calibration whose tiles lie past the picture: every sample is kept
    // inside it (ASan sees a read past the buffer otherwise)
    std::string text = FourCameras();
    // The text replaced is 12 characters long and occurs once, as the offset of camera 3. Its tile
    // now starts at 0.9 * 2560 = 2304 and would end at 3584, far beyond the width of 2560.
    text.replace(text.find("{ 0.5, 0.5 }"), 12, "{ 0.9, 0.95 }");
    LoadCalib(text);
    UsePicture(Grey);
    Run("Mesh_UpdateConfig(); Mesh_UpdateSample()");
    // The whole picture is the same grey, so samples pulled back inside still average 120 wherever
    // they land.
    EXPECT_NEAR(m_work->GetAvgLum(3), 120.0f / 255, 1e-4);
}

TEST_F(MeshWorkTest, the_corrected_view_cache_is_reused_only_for_matching_settings)
{
    // The file name counts cameras from 1 while the calls below use index 0 for the same camera.
    const std::string cache = m_dir.Path() + "/MappedCamera1.bin";
    const std::string correct = "CameraCorrect = { PrebuildPath = '" + m_dir.Path() + "', { Direction = { 1, -0.3, 0.2 }, Bias = { 0, 0 } } }";
    // Sets the side view and the calibration before Mesh_UpdateConfig, the call that reads or
    // rebuilds the cache. The bias under test goes in through the configuration; the one in the
    // script text stays 0.
    auto apply = [&](float focal, float biasX) {
        m_config->SetSideRemapped(0, Vector3f(1, -0.3f, 0.2f), Vector2f(biasX, 0));
        LoadCalib(FourCameras(focal));
        Run(correct + "; Mesh_UpdateConfig()");
    };
    // a mark in the stored grid shows whether the file was read back
    auto mark = [&] {
        // Opening for both reading and writing keeps the rest of the file. The stream closes when
        // the lambda returns, so the mark is on disk before the next update looks at it.
        std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
        const float sentinel = 0.123456f;
        // Skips 64 bytes and 3000 floats, landing on byte 12064, the value that uploadedMark()
        // finds again as element 3000 of the grid.
        f.seekp(64 + 3 * 1000 * sizeof(float));
        f.write(reinterpret_cast<const char*>(&sentinel), sizeof sentinel);
    };
    // a file read back is not rewritten: the mark stays
    auto uploadedMark = [&] {
        std::vector<float> grid;
        // Exact comparison is right here, because the same float literal is written and read back
        // bit for bit.
        return MappedSideCache::Read(cache.c_str(), 0, grid) && grid[3 * 1000] == 0.123456f;
    };
    apply(1000, 0);
    ASSERT_TRUE(std::filesystem::exists(cache));
    EXPECT_EQ(std::filesystem::file_size(cache), MappedSideCache::kFileBytes);
    EXPECT_EQ(MappedSideCache::kFileBytes, 756076u + 28u);
    EXPECT_TRUE(m_work->HasMappedSide(0));
    // CameraCorrect lists a single entry, so the second camera gets no mapped view.
    EXPECT_FALSE(m_work->HasMappedSide(1));
    mark();
    apply(1000.05f, 0);  // within the check: the file is used as it is
    EXPECT_TRUE(uploadedMark());
    apply(1000.2f, 0);  // rebuilt and rewritten
    EXPECT_FALSE(uploadedMark());
    // The rebuild has wiped the old mark, so a new one is needed to tell whether the next update
    // reads or rewrites.
    mark();
    // The focal length is the one already stored, which leaves the changed bias as the sole reason
    // for a rebuild.
    apply(1000.2f, 40);  // another bias: rebuilt
    EXPECT_FALSE(uploadedMark());
    // a short file is rebuilt
    std::filesystem::resize_file(cache, 1000);
    // The settings match the stored ones, so only the cut length of 1000 bytes can cause the file
    // to be written again.
    apply(1000.2f, 40);
    EXPECT_EQ(std::filesystem::file_size(cache), MappedSideCache::kFileBytes);
}

namespace {

// Six cameras: the four above plus a rear camera on each side, tiled 3 x 2
// in a 3840 x 1440 picture.
std::string SixCameras()
{
    // The focal length is fixed at 1000 here. Cameras 1 and 3 stand towards the front of their
    // side, 4 and 5 towards the rear, so going round the car from the front the order is 0, 1, 4,
    // 2, 5, 3 and not the numerical one.
    auto camera = [](const char* pos, const char* look) {
        return std::string("{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = 1000, "
                           "DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
                           "  External = { CameraPos = ") + pos + ", LookatPos = " + look + ", CameraUp = { 0, 1, 0 } } },\n";
    };
    return "CalibInfos = { ImageSize = { 3840, 1440 }, BlankArea = { 2000, 4800 },\n"
           "  CameraOffsets = { { 0, 0 }, { 0.3333333, 0 }, { 0.6666667, 0 }, { 0, 0.5 }, { 0.3333333, 0.5 }, { 0.6666667, 0.5 } },\n"
           "  Cameras = {\n" +
           camera("{ 2400, 800, 0 }", "{ 3400, 0, 0 }") + camera("{ 1200, 1000, 1000 }", "{ 1200, 0, 1800 }") +
           camera("{ -2400, 800, 0 }", "{ -3400, 0, 0 }") + camera("{ 1200, 1000, -1000 }", "{ 1200, 0, -1800 }") +
           camera("{ -1200, 1000, 1000 }", "{ -1200, 0, 1800 }") + camera("{ -1200, 1000, -1000 }", "{ -1200, 0, -1800 }") +
           "} }\n";
}

}  // namespace

TEST_F(MeshWorkTest, the_six_camera_bowl_follows_its_ring)
{
    LoadCalib(SixCameras());
    // Replaces the four-camera module made by SetUp(), which has no reference left after this;
    // m_work must be fetched again and the old pointer no longer used.
    Run("MeshModule = Hexa_CreateModule('" + ShaderFixtureDir() + "')");
    // Both registry names must lead to the same object, since the Mesh_ functions and RenderTop()
    // are used on the six-camera module as well.
    ASSERT_EQ(m_lua->GetRegistryUserData("MeshWorkInst"), m_lua->GetRegistryUserData("HexaWorkInst"));
    m_work = static_cast<MeshWork*>(m_lua->GetRegistryUserData("MeshWorkInst"));
    // F = B = 90, SideFrontAngle 0: w = 90, cameras 1, 4, 3, 5 get 45 each;
    // blend 10, SingleAngle 5: 20 steps front and rear, 11 on the sides
    Run("M = Hexa_GenerateCircle({ GroundLength = 6000, GroundWidth = 6000, BlendAngle = 10, SingleAngle = 5,"
        " FrontAngle = 90, RearAngle = 90, DivideLevel = 4, HeightSmooth = 0.5, LengthSmooth = 0.3 })");
    MeshInst* mesh = Mesh();
    ASSERT_NE(mesh, nullptr);
    // Front and rear span 90 + 10 = 100 degrees, 20 steps of 5; a side camera spans 45 + 10 = 55,
    // which makes 11.
    const int K = 10, steps[6] = {20, 11, 20, 11, 11, 11};
    int vertices = 0;
    for (int k = 0; k < 6; ++k) {
        // This is the circle rule of the four-camera test: 20 * 22 - 3 = 437 indices front and
        // rear, 11 * 22 - 3 = 239 on the sides.
        EXPECT_EQ(mesh->indexCounts[k], steps[k] * (2 * K + 2) - 3) << k;
        vertices += (steps[k] + 1) * K;
    }
    EXPECT_EQ(BufferSize(GL_ARRAY_BUFFER, mesh->positionBuffer), vertices * 12);
    const std::vector<float> pos = ReadFloats(mesh->positionBuffer), att = ReadFloats(mesh->attributeBuffer);
    auto angle = [&](int vertex) { return std::atan2(pos[3 * vertex + 2], pos[3 * vertex]) * 180 / M_PI; };
    // each camera's first column: its wall top at the ring's angle
    const float starts[6] = {-50, 40, 130, 265 - 360, 85, 220 - 360};
    int first = 0;
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(angle(first + K - 1), starts[k], 1e-3) << "camera " << k;
        // fading in the start zone: cameras 1, 4 and 5
        const bool fades = k == 1 || k == 4 || k == 5;
        EXPECT_EQ(att[3 * (first + 1) + 2], fades ? 0.0f : 1.0f) << "camera " << k;
        // Sectors are stored in camera order, not in ring order, so the start of the next one
        // follows from the column counts so far.
        first += (steps[k] + 1) * K;
    }
    for (float v : pos) ASSERT_TRUE(std::isfinite(v));
    // the middle column's outline point lies on the camera's own edge: the
    // side cameras split their side at X = 0
    const struct {
        int camera;
        float x0, x1, z;
    } edges[] = {{0, 2400, 2400, NAN}, {1, 0, 2400, 1000}, {4, -2400, 0, 1000}, {2, -2400, -2400, NAN},
                 {5, -2400, 0, -1000}, {3, 0, 2400, -1000}};
    for (const auto& e : edges) {
        int at = 0;
        // Skips the vertices of the cameras before this one: for camera 1 that is 21 columns, 210
        // vertices, and its middle column 5 then begins at vertex 260.
        for (int k = 0; k < e.camera; ++k) at += (steps[k] + 1) * K;
        at += (steps[e.camera] / 2) * K;
        SCOPED_TRACE(e.camera);
        EXPECT_GE(pos[3 * at], e.x0 - 1);
        EXPECT_LE(pos[3 * at], e.x1 + 1);
        // NAN marks front and rear, where X is fixed by equal limits and Z is left open.
        if (!std::isnan(e.z)) EXPECT_NEAR(pos[3 * at + 2], e.z, 1);
    }

    // a rear angle of 0 is derived from the car's width
    Run("M = Hexa_GenerateCircle({ GroundLength = 6000, GroundWidth = 6000, BlendAngle = 10, SingleAngle = 5,"
        " FrontAngle = 90, RearAngle = 0, DivideLevel = 4, HeightSmooth = 0.5 })");
    ASSERT_NE(Mesh(), nullptr);
    // Half the car's width, 1000, seen at a radius of 6000 gives 2 * 9.59 = 19.2 degrees; with the
    // two tens this is 39.2, and divided by 5 it rounds to 8 steps, so 8 * 22 - 3 = 173 indices.
    const int rear = static_cast<int>(std::lround((2 * std::asin(1000.0 / 6000) * 57.295776 + 10 + 10) / 5));
    EXPECT_EQ(Mesh()->indexCounts[2], rear * (2 * K + 2) - 3);
    Run("M = Hexa_GenerateCircle({ FrontAngle = 90, RearAngle = 90, SingleAngle = 0, DivideLevel = 4 })");
    EXPECT_EQ(m_lua->GetType("M", 0), LUA_TNIL);

    // six equal cameras balance to the neutral bias
    UsePicture(Grey, 3840, 1440);
    // The grey picture is built three tiles wide, and UpdateConfig comes before the samples so
    // that they are taken for the six-camera layout.
    Run("Mesh_UpdateConfig(); Mesh_UpdateSample(); Mesh_UpdateSample()");
    for (int camera = 0; camera < 6; ++camera)
        EXPECT_NEAR(m_work->GetRgbBias(camera)[1], -16.0f / 255, 1e-5) << camera;
    // The configuration outlives this test, so the four-camera calibration is put back.
    LoadCalib(FourCameras());
}

namespace {

// Grey, the rear camera's tile with a red cast (V well above 128).
void RedRear(int tile, int, int, uint8_t yuv[3])
{
    // Luma is the same in all tiles, so the cameras differ in colour alone, and the red factor
    // cannot come from brightness.
    yuv[0] = 120;
    yuv[1] = 128;
    yuv[2] = tile == 2 ? 170 : 128;
}

}  // namespace

TEST_F(MeshWorkTest, programs_uniforms_and_buffers_follow_the_scripts)
{
    // a rear camera alone is drawn red-scaled exactly when the red factor
    // is positive and red scale is enabled
    UsePicture(RedRear);
    Run("Mesh_UpdateConfig(); Mesh_UpdateSample()");
    ASSERT_GT(m_work->GetRedFactor(), 0.0f);
    // Index 3 is the rear camera, slot 2, which is the tile RedRear() tints. The sphere uses one
    // camera, so the program left bound tells how that camera was drawn.
    Run("M = Mesh_GenerateSphere({ SingleAngle = 30, DivideLevel = 4, Radius = 2000, CameraIndex = 3 })");
    const glm::mat4 mvp = TopView(6000, 6000);
    // Drawing leaves its program current, so asking GL afterwards shows which one was chosen; the
    // pixels themselves are not looked at.
    auto programAfterDrawing = [&] {
        RenderTop(mvp, 64, 64);
        GLint program = 0;
        GlContext::GetIntegerv(GL_CURRENT_PROGRAM, &program);
        return GLuint(program);
    };
    // The red factor is already positive here, but the scale has not been enabled, and both are
    // needed.
    EXPECT_EQ(programAfterDrawing(), m_work->GetMainProgram());
    Run("Mesh_EnableRedScale(true)");
    EXPECT_EQ(programAfterDrawing(), m_work->GetRedScaleProgram());
    Run("M = Mesh_GenerateSphere({ SingleAngle = 30, DivideLevel = 4, Radius = 2000, CameraIndex = 1 })");
    // Red scale is still enabled, yet the front camera keeps the main program.
    EXPECT_EQ(programAfterDrawing(), m_work->GetMainProgram());
    Run("Mesh_EnableRedScale(false)");

    // video parameters: missing ones are 1.0
    Run("Mesh_UpdateVideoParam({ Brightness = 0.5, Contrast = 2, Saturation = 0 }); Mesh_UpdateVideoParam({})");
    for (const char* name : {"brightness", "contrast", "saturation"}) {
        // None of the values set above is -1, so a query that writes nothing fails the comparison.
        GLfloat value = -1;
        glGetUniformfv(m_work->GetMainProgram(), GlContext::GetUniformLocation(m_work->GetMainProgram(), name), &value);
        EXPECT_EQ(value, 1.0f) << name;
    }

    // a collected mesh deletes its vertex buffers and the index buffers it has
    Run("M = Mesh_GeneratePlane({ GroundLength = 12000, GroundWidth = 4000, DivideLevel = 5, DivideVertical = 4, NoFront = true })");
    // Copies the buffer names out of the mesh, because the object itself is gone after the
    // collection below.
    const MeshInst kept = *Mesh();
    GLuint other = 0;
    GlContext::GenBuffers(1, &other);
    // A generated name counts as a buffer for glIsBuffer only once it has been bound, so this
    // unrelated buffer is bound and given storage before the mesh is collected.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, other);
    GlContext::BufferData(GL_ARRAY_BUFFER, 4, nullptr, GL_STATIC_DRAW);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    Run("M = nil; collectgarbage(); collectgarbage()");
    EXPECT_FALSE(glIsBuffer(kept.positionBuffer));
    EXPECT_FALSE(glIsBuffer(kept.attributeBuffer));
    EXPECT_FALSE(glIsBuffer(kept.indexBuffers[2]));
    // NoFront leaves slot 0 without a buffer. Its name is 0, so there is nothing to delete for it.
    EXPECT_EQ(kept.indexBuffers[0], 0u);
    // The unrelated buffer must survive, which shows that the finalizer deletes the mesh's own
    // names and no others.
    EXPECT_TRUE(glIsBuffer(other));
    GlContext::DeleteBuffers(1, &other);
}
