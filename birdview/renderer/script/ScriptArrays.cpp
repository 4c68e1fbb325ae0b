/*
 * Wraps raw float pointers as typed Lua user data and reads them back, telling the two kinds apart
 * by metatable.
 */
#include "ScriptArrays.h"

namespace ScriptArrays {
namespace {

void Push(lua_State* L, const char* meta, float* data, int vertices, int owner)
{
    // A relative owner position would shift once the user data is pushed, so it is made absolute
    // first.
    if (owner != 0) owner = lua_absindex(L, owner);
    auto* array = static_cast<Array*>(lua_newuserdatauv(L, sizeof(Array), 1));
    *array = Array{vertices > 0 ? data : nullptr, data && vertices > 0 ? vertices : 0};
    luaL_newmetatable(L, meta);
    lua_setmetatable(L, -2);
    // The user value is a reference that Lua's collector follows, which is what keeps the owner
    // alive.
    if (owner != 0) {
        lua_pushvalue(L, owner);
        lua_setiuservalue(L, -2, 1);
    }
}

}  // namespace

void PushVertexArray(lua_State* L, float* data, int vertices, int owner)
{
    Push(L, kVertexArray, data, vertices, owner);
}

void PushColorArray(lua_State* L, float* data, int vertices, int owner)
{
    Push(L, kColorArray, data, vertices, owner);
}

const Array* GetVertexArray(lua_State* L, int position)
{
    return static_cast<const Array*>(luaL_testudata(L, position, kVertexArray));
}

const Array* GetColorArray(lua_State* L, int position)
{
    return static_cast<const Array*>(luaL_testudata(L, position, kColorArray));
}

}  // namespace ScriptArrays
