// The material table of Model_SetMaterial, built once for each platform
// level: colours in 0..255, the truncated shininess, the texture file, and
// "Alpha" taken by the level-29 build only.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "CarMaterialTable.h"

// The level-29 build of these tests names its cases apart.
#if HEADUNIT_PLATFORM_LEVEL == 29
#define MaterialTable MaterialTable29
#endif

namespace {

CarMaterial Edited(const char* table, std::string& file)
{
    lua_State* L = luaL_newstate();
    CarMaterial m;
    m.diffuse[3] = 0.75f;
    m.shininess = 3;
    EXPECT_EQ(luaL_dostring(L, (std::string("return ") + table).c_str()), LUA_OK) << table;
    if (lua_istable(L, -1)) CarMaterialTable::Apply(L, lua_gettop(L), m, file);
    lua_close(L);
    return m;
}

}  // namespace

TEST(MaterialTable, colours_shininess_and_texture_file)
{
    std::string file;
    CarMaterial m = Edited("{Diffuse = {255, 128, 0}, Ambient = {300, -5, 51.9}, Shiness = 12.7, TextureFile = 'a.png'}", file);
    EXPECT_FLOAT_EQ(m.diffuse[0], 1);
    EXPECT_NEAR(m.diffuse[1], 0.50196, 1e-5);
    EXPECT_FLOAT_EQ(m.diffuse[2], 0);
    EXPECT_FLOAT_EQ(m.diffuse[3], 0.75f);
    EXPECT_FLOAT_EQ(m.ambient[0], 1);
    EXPECT_FLOAT_EQ(m.ambient[1], 0);
    EXPECT_FLOAT_EQ(m.ambient[2], 51 / 255.0f);
    EXPECT_FLOAT_EQ(m.shininess, 12);
    EXPECT_EQ(file, "a.png");
    m = Edited("{Shiness = 'x', TextureFile = 5}", file);
    EXPECT_FLOAT_EQ(m.shininess, 3);
    EXPECT_EQ(file, "");
    m = Edited("{TextureFile = {}}", file);
    EXPECT_EQ(file, "");
}

TEST(MaterialTable, alpha_belongs_to_the_level_29_build)
{
    std::string file;
    const CarMaterial m = Edited("{Alpha = 0.25}", file);
#if HEADUNIT_PLATFORM_LEVEL == 29
    EXPECT_FLOAT_EQ(m.diffuse[3], 0.25f);
    EXPECT_EQ(m.mode & CarMaterialTable::kBlendMode, CarMaterialTable::kBlendMode);
#else
    EXPECT_FLOAT_EQ(m.diffuse[3], 0.75f);
    EXPECT_EQ(m.mode, 0);
#endif
}
