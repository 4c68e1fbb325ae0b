#pragma once
// The scripts' module objects: a full user data under the module's
// metatable holding a pointer to a heap object, deleted when the user data
// is collected, and the module's current instance under a registry key.

#include <lua.hpp>

#include "LuaContext.h"

namespace ScriptModule {

template <class T>
T* Instance(lua_State* L, const char* key)
{
    return static_cast<T*>(LuaContext(L).GetRegistryUserData(key));
}

// __gc of a module user data; the current instance is forgotten with it.
template <class T, const char* Meta, const char* Key>
int Collect(lua_State* L)
{
    auto** slot = static_cast<T**>(luaL_testudata(L, 1, Meta));
    if (!slot || !*slot) return 0;
    LuaContext lua(L);
    if (lua.GetRegistryUserData(Key) == *slot) lua.SetRegistyUserData(Key, nullptr);
    delete *slot;
    *slot = nullptr;
    return 0;
}

// Pushes the user data of work and makes work the current instance.
template <class T, const char* Meta, const char* Key>
void Push(lua_State* L, T* work)
{
    auto** slot = static_cast<T**>(lua_newuserdatauv(L, sizeof(T*), 0));
    *slot = work;
    if (luaL_newmetatable(L, Meta)) {
        lua_pushcfunction(L, (Collect<T, Meta, Key>));
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    LuaContext(L).SetRegistyUserData(Key, work);
}

// __gc of a script table that owns the GL texture named by its "TextureId".
int DeleteTableTexture(lua_State* L);

}  // namespace ScriptModule
