#pragma once
// Reading the scripts' parameter tables straight from the Lua stack: a
// missing or mistyped field reads as its default.

#include <lua.hpp>

namespace ScriptArgs {

inline int FieldType(lua_State* L, int table, const char* key)
{
    const int type = lua_getfield(L, table, key);
    lua_pop(L, 1);
    return type;
}

inline double FieldNumber(lua_State* L, int table, const char* key, double def)
{
    lua_getfield(L, table, key);
    const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : def;
    lua_pop(L, 1);
    return v;
}

// A fractional number reads truncated toward zero; one past the int range
// reads as def.
inline int FieldInt(lua_State* L, int table, const char* key, int def)
{
    const double v = FieldNumber(L, table, key, def);
    return v > -2147483648.0 && v < 2147483648.0 ? static_cast<int>(v) : def;
}

inline bool FieldBoolean(lua_State* L, int table, const char* key)
{
    lua_getfield(L, table, key);
    const bool v = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return v;
}

}  // namespace ScriptArgs
