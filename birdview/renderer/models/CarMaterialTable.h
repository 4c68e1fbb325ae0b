#pragma once
// The material table of Model_SetMaterial. The platform-level-29 build
// (HEADUNIT_PLATFORM_LEVEL 29) also takes the key "Alpha". Internal
// linkage: a test built for the other level keeps its own copy.

#include <string>

#include <lua.hpp>

#include "CarModelData.h"

#ifndef HEADUNIT_PLATFORM_LEVEL
#define HEADUNIT_PLATFORM_LEVEL 31
#endif

namespace CarMaterialTable {

// Mode bit: blended and without depth writes even when opaque.
constexpr uint8_t kBlendMode = 0x40;

static inline void ReadColour(lua_State* L, int table, const char* key, float colour[4])
{
    if (lua_getfield(L, table, key) == LUA_TTABLE) {
        for (int i = 0; i < 3; ++i) {
            lua_rawgeti(L, -1, i + 1);
            double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
            // whole numbers 0..255
            v = v > 0 ? (v < 255 ? static_cast<int>(v) : 255) : 0;
            colour[i] = static_cast<float>(v / 255.0);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

// Applies the table at the stack position to the material; textureFile
// gets "TextureFile" when it is a non-empty string (empty otherwise).
static inline void Apply(lua_State* L, int table, CarMaterial& m, std::string& textureFile)
{
    textureFile.clear();
    ReadColour(L, table, "Ambient", m.ambient);
    ReadColour(L, table, "Diffuse", m.diffuse);
    ReadColour(L, table, "Specular", m.specular);
    if (lua_getfield(L, table, "Shiness") == LUA_TNUMBER) {
        const double v = lua_tonumber(L, -1);
        m.shininess = v > -2147483648.0 && v < 2147483648.0 ? static_cast<float>(static_cast<int>(v)) : 0;
    }
    lua_pop(L, 1);
    if (lua_getfield(L, table, "TextureFile") == LUA_TSTRING)
        textureFile = lua_tostring(L, -1);
    lua_pop(L, 1);
#if HEADUNIT_PLATFORM_LEVEL == 29
    if (lua_getfield(L, table, "Alpha") == LUA_TNUMBER) {
        m.diffuse[3] = static_cast<float>(lua_tonumber(L, -1));
        m.mode |= kBlendMode;
    }
    lua_pop(L, 1);
#endif
}

}  // namespace CarMaterialTable
