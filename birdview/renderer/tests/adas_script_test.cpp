// The ADAS overlay driven by a scene script: the arrays it hands over, the
// car and zones from VehicleInfo and the calibration, the distance colours
// of objects placed through the cameras, and arrays that are too small,
// of the wrong kind or gone with their script state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "AdjustUtilities.h"
#include "ConfigInstance.h"
#include "LuaContext.h"
#include "ModWork.h"
#include "RenderFrame.h"
#include "ScriptArrays.h"
#include "renderer_test_support.h"

namespace {

constexpr float kGuard = -7.0f;
constexpr int kGuardVertices = 64;

// Arrays a script receives from Arrays(n): n vertices of positions and
// colours, with guard values behind them.
struct Storage {
    explicit Storage(int n) : vertices(size_t(n + kGuardVertices) * 3, kGuard), colours(size_t(n + kGuardVertices) * 4, kGuard), n(n) {}
    std::vector<float> vertices, colours;
    int n;
    bool Untouched() const
    {
        for (float f : vertices)
            if (f != kGuard) return false;
        for (float f : colours)
            if (f != kGuard) return false;
        return true;
    }
    bool GuardIntact() const
    {
        for (size_t i = size_t(n) * 3; i < vertices.size(); ++i)
            if (vertices[i] != kGuard) return false;
        for (size_t i = size_t(n) * 4; i < colours.size(); ++i)
            if (colours[i] != kGuard) return false;
        return true;
    }
    const float* Colour(int vertex) const { return &colours[size_t(vertex) * 4]; }
};

std::deque<Storage> gStorage;
int gOwnersFreed = 0;

int FreeOwner(lua_State*)
{
    ++gOwnersFreed;
    return 0;
}

// Arrays(n [, kind]): {VertexArray = ..., ColorArray = ...} over a new
// storage, owned by a user data the test sees collected; kind "light" hands
// light user data instead, "swapped" the two kinds in each other's place.
int ScriptArraysFixture(lua_State* L)
{
    const int n = static_cast<int>(lua_tointeger(L, 1));
    const std::string kind = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    Storage& s = gStorage.emplace_back(n);
    lua_newuserdatauv(L, 1, 0);
    if (luaL_newmetatable(L, "Test.Owner")) {
        lua_pushcfunction(L, FreeOwner);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    const int owner = lua_gettop(L);
    lua_newtable(L);
    if (kind == "light") {
        lua_pushlightuserdata(L, s.vertices.data());
        lua_setfield(L, -2, "VertexArray");
        lua_pushlightuserdata(L, s.colours.data());
        lua_setfield(L, -2, "ColorArray");
    } else {
        const bool swapped = kind == "swapped";
        ScriptArrays::PushVertexArray(L, swapped ? s.colours.data() : s.vertices.data(), n, owner);
        lua_setfield(L, -2, swapped ? "ColorArray" : "VertexArray");
        ScriptArrays::PushColorArray(L, swapped ? s.vertices.data() : s.colours.data(), n, owner);
        lua_setfield(L, -2, swapped ? "VertexArray" : "ColorArray");
    }
    return 1;
}

ObjectInfo FootAt(float x, float y) { return ObjectInfo{1, 1, 0.4f, 0.4f, 0.6f, 0.6f, x, y}; }

void ExpectColour(const float* rgba, ModWork::Colour colour, float alpha)
{
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(ModWork::kColours[colour][c], rgba[c]);
    EXPECT_FLOAT_EQ(alpha, rgba[3]);
}

class AdasScript : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string fixtures = CALIBRATION_FIXTURES;
        ASSERT_EQ(AdjustUtilities::Initialize((fixtures + "/lenses.lua").c_str(), (fixtures + "/sensors.lua").c_str()), 0);
        // The picture centre of camera 1 sees (3400, 0, 0) ahead, of camera 2
        // (0, 0, 1500) beside the car, of camera 3 (-8400, 0, 0) behind it.
        // Length unit 1 (u = 1000), front edge at 1400.
        TempDir dir;
        const char* camera = "{ Internal = { Sensor = 'HD720', PixelSize = { 1280, 720 }, Focal = 1000,\n"
                             "  DistorParam = { -120, 4, -0.8, 0.05 }, Center = { 640, 360 } },\n"
                             "  External = { CameraPos = { %s }, LookatPos = { %s }, CameraUp = { 0, 1, 0 } } },\n";
        std::string text = "CalibInfos = { BlankArea = { 2000, 4800 }, FrontEdge = 1400, Cameras = {\n";
        const char* poses[3][2] = {{"2400, 800, 0", "3400, 0, 0"}, {"0, 800, 700", "0, 0, 1500"},
                                   {"-4400, 800, 0", "-8400, 0, 0"}};
        for (auto& pose : poses) {
            char entry[512];
            std::snprintf(entry, sizeof entry, camera, pose[0], pose[1]);
            text += entry;
        }
        WriteText(dir.File("calib.lua"), text + "} }\n");
        ConfigInstance::GetInstance()->Update(dir.File("calib.lua").c_str());
    }
    void SetUp() override
    {
        gStorage.clear();
        gOwnersFreed = 0;
        OpenState();
    }
    void TearDown() override
    {
        for (const std::string& name : m_names) work->SetAdasResult(name.c_str(), 0, nullptr, 0);
        m_lua.reset();
    }
    void OpenState()
    {
        m_lua = std::make_unique<LuaContext>();
        m_lua->OpenLibraries(LuaContext::LIB_BASE);
        ModWork::RegisterToScript(m_lua.get());
        m_lua->RegisterFunction("Arrays", ScriptArraysFixture);
    }
    void Run(const std::string& text) { ASSERT_TRUE(m_lua->DoString(text.c_str())) << text; }
    void Result(const char* name, int camera, const std::vector<ObjectInfo>& objects)
    {
        m_names.emplace_back(name);
        work->SetAdasResult(name, camera, objects.data(), int(objects.size()));
    }

    ModWork* work = ModWork::GetInstance();
    std::unique_ptr<LuaContext> m_lua;
    std::vector<std::string> m_names;
};

TEST_F(AdasScript, objects_seen_by_the_cameras_take_their_distance_colours_and_zones)
{
    Run("VehicleInfo = { CarLength = 4800, CarWidth = 1800 }\n"
        "Mod_CreateModule(80, Arrays(16), Arrays(16), Arrays(80), Arrays(80), Arrays(80))\n"
        "Mod_UpdateConfig()\n");
    EXPECT_EQ(work, m_lua->GetRegistryUserData("ModWorkInst"));
    const Storage& zones = gStorage[0];
    // zone 0 starts at the front edge, 1.5 units to either side; zone 2 ends
    // at the rear, front edge - car length
    EXPECT_FLOAT_EQ(1400, zones.vertices[0]);
    EXPECT_FLOAT_EQ(-1500, zones.vertices[2]);
    EXPECT_FLOAT_EQ(1400 + 4000, zones.vertices[2 * 3]);
    EXPECT_FLOAT_EQ(-3400, zones.vertices[(2 * 4 + 3) * 3]);

    Result("front view", 0, {FootAt(0.5f, 0.5f)});  // 2 units ahead
    Result("side view", 1, {FootAt(0.5f, 0.5f)});   // beside the car
    Result("rear view", 2, {FootAt(0.5f, 0.5f)});   // 5 units behind
    Run("Mod_UpdateSample()");
    const struct {
        int storage;
        ModWork::Colour colour;
    } outlines[] = {{2, ModWork::kRed}, {3, ModWork::kRed}, {4, ModWork::kYellow}};
    for (const auto& o : outlines) {
        SCOPED_TRACE(o.storage);
        for (int k = 0; k < 8; ++k) ExpectColour(gStorage[o.storage].Colour(k), o.colour, 0.6f);
        EXPECT_FLOAT_EQ(-0.2f, gStorage[o.storage].vertices[0]);  // left edge 0.4 in clip space
        EXPECT_TRUE(gStorage[o.storage].GuardIntact());
    }
    const int zoneColour[4] = {ModWork::kRed, -1, ModWork::kYellow, -1};
    for (int z = 0; z < ModWork::kZones; ++z)
        for (int v = 0; v < 4; ++v) {
            SCOPED_TRACE("zone " + std::to_string(z));
            const float* rgba = zones.Colour(z * 4 + v);
            if (zoneColour[z] < 0) {
                for (int c = 0; c < 4; ++c) EXPECT_EQ(0.0f, rgba[c]);
                continue;
            }
            const bool carSide = z == 0 ? v < 2 : v >= 2;
            ExpectColour(rgba, ModWork::Colour(zoneColour[z]), carSide ? 0.0f : 0.6f);
        }
    EXPECT_TRUE(gStorage[1].Untouched());  // the spare arrays are never written
    EXPECT_TRUE(zones.GuardIntact());
}

TEST_F(AdasScript, writes_stay_inside_the_arrays_handed_over)
{
    // capacity 800 claimed for arrays of two outlines (16 vertices); zones
    // of 8 vertices, light user data and swapped kinds are refused
    Run("VehicleInfo = { CarLength = 4800, CarWidth = 1800 }\n"
        "Mod_CreateModule(800, Arrays(8), nil, Arrays(16), Arrays(800, 'light'), Arrays(800, 'swapped'))\n"
        "Mod_UpdateConfig()\n");
    std::vector<ObjectInfo> many(5, FootAt(0.5f, 0.5f));
    Result("front many", 0, many);
    Result("side many", 1, many);
    Result("rear many", 2, many);
    Run("Mod_UpdateSample()");
    const Storage& front = gStorage[1];
    ExpectColour(front.Colour(15), ModWork::kRed, 0.6f);
    EXPECT_TRUE(front.GuardIntact());
    EXPECT_TRUE(gStorage[0].Untouched());
    EXPECT_TRUE(gStorage[2].Untouched());
    EXPECT_TRUE(gStorage[3].Untouched());
    // a later module call without tables keeps the arrays it has
    Run("Mod_CreateModule(800)");
    Result("front many", 0, many);
    Run("Mod_UpdateSample()");
    EXPECT_TRUE(front.GuardIntact());
}

TEST_F(AdasScript, arrays_live_while_the_module_holds_them_and_leave_with_their_state)
{
    Run("Mod_CreateModule(80, nil, nil, Arrays(80))\n"
        "collectgarbage() collectgarbage()\n");
    EXPECT_EQ(0, gOwnersFreed);  // the script dropped them, the module did not
    Result("front gone", 0, {FootAt(0.5f, 0.5f)});
    Run("Mod_UpdateSample()");
    ExpectColour(gStorage[0].Colour(0), ModWork::kRed, 0.6f);

    // a new script state: the old state's arrays go with it and are not written
    m_lua.reset();
    EXPECT_EQ(1, gOwnersFreed);
    std::fill(gStorage[0].vertices.begin(), gStorage[0].vertices.end(), kGuard);
    std::fill(gStorage[0].colours.begin(), gStorage[0].colours.end(), kGuard);
    OpenState();
    Run("Mod_UpdateSample()");
    Result("front gone", 0, {FootAt(0.5f, 0.5f)});
    Run("Mod_UpdateSample()");
    EXPECT_TRUE(gStorage[0].Untouched());
}

TEST(AdasSceneScript, the_renderers_scripts_get_the_mod_functions)
{
    ASSERT_TRUE(EnsureGlContext());
    RenderFrame::GetInstance();
    LuaContext* lua = RenderFrame::GetLuaContext();
    for (const char* name : {"Mod_CreateModule", "Mod_UpdateConfig", "Mod_UpdateSample", "Mod_UpdateSpeed",
                             "Mod_UpdateGear", "Mod_UpdateSetting"})
        EXPECT_EQ(LUA_TFUNCTION, lua->GetType(name, 0)) << name;
}

}  // namespace
