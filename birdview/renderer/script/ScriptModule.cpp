/*
 * Deletes the GL texture that a script table names, skipping an id that is not a positive 32-bit
 * integer.
 */
#include "ScriptModule.h"

#include "GlContext.h"

int ScriptModule::DeleteTableTexture(lua_State* L)
{
    if (!lua_istable(L, 1)) return 0;
    lua_getfield(L, 1, "TextureId");
    if (lua_isinteger(L, -1)) {
        const lua_Integer id = lua_tointeger(L, -1);
        const GLuint name = static_cast<GLuint>(id);
        if (id > 0 && id <= lua_Integer{0xffffffff}) GlContext::DeleteTextures(1, &name);
    }
    lua_pop(L, 1);
    return 0;
}
