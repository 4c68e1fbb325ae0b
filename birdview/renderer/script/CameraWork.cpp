/*
 * Gives Lua scripts read access to the camera calibration held by ConfigInstance. Each query
 * checks the camera number, converts the picture position to a camera pixel where one is given,
 * and pushes plain numbers; a bad camera number returns no values, which a script sees as nil. The
 * module object carries no data: it is only a registry mark that its collector removes.
 */
#include "CameraWork.h"

#include <lua.hpp>

#include "ConfigInstance.h"
#include "LuaContext.h"
#include "RenderFrame.h"

// Runs during static initialisation, so the functions are announced to RenderFrame without a call
// from elsewhere.
int CameraWork::m_moduleIndex = RenderFrame::RegistModule(CameraWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "CameraInst";
const char kModuleMeta[] = "CameraWork.Module";

// A script's camera number (1..4) at the position as a 0-based id; -1 for
// anything else.
int CameraArgument(lua_State* L, int position)
{
    if (lua_type(L, position) != LUA_TNUMBER)
        return -1;
    const double n = lua_tonumber(L, position);
    // The range is tested before the cast, so NaN and huge numbers fail; 2.7 counts as camera 2
    // and gives id 1.
    return n >= 1 && n < CameraWork::kCameras + 1 ? static_cast<int>(n) - 1 : -1;
}

Vector2f PictureArgument(lua_State* L, int position)
{
    return Vector2f(static_cast<float>(lua_tonumber(L, position)), static_cast<float>(lua_tonumber(L, position + 1)));
}

int LuaDeleteModule(lua_State* L)
{
    LuaContext lua(L);
    // A newer module may have taken over the key, so only the registered one clears it.
    if (luaL_testudata(L, 1, kModuleMeta) && lua.GetRegistryUserData(kInstanceKey) == lua_touserdata(L, 1))
        lua.SetRegistyUserData(kInstanceKey, nullptr);
    return 0;
}

int CreateModule(lua_State* L)
{
    void* module = lua_newuserdatauv(L, 1, 0);
    if (luaL_newmetatable(L, kModuleMeta)) {
        lua_pushcfunction(L, LuaDeleteModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    LuaContext(L).SetRegistyUserData(kInstanceKey, module);
    return 1;
}

int PixelToWorld(lua_State* L)
{
    const int camera = CameraArgument(L, 3);
    if (camera < 0)
        return 0;
    const ConfigInstance* config = ConfigInstance::GetInstance();
    const Vector3f w =
        config->CameraPixelToWorld(config->CameraCoordToCameraPixel(PictureArgument(L, 1), camera), 0, camera);
    lua_pushnumber(L, w.x);
    lua_pushnumber(L, w.y);
    lua_pushnumber(L, w.z);
    return 3;
}

int GetPixelAngle(lua_State* L)
{
    const int camera = CameraArgument(L, 1);
    if (camera < 0)
        return 0;
    const ConfigInstance* config = ConfigInstance::GetInstance();
    const float angle = config->CameraPixelToAngle(config->CameraCoordToCameraPixel(PictureArgument(L, 2), camera), camera);
    // Radians to degrees: 0.5 becomes about 28.65.
    lua_pushnumber(L, angle * 57.295776);
    return 1;
}

int GetCameraCenter(lua_State* L)
{
    const int camera = CameraArgument(L, 1);
    if (camera < 0)
        return 0;
    const ConfigInstance* config = ConfigInstance::GetInstance();
    const Vector2f centre = config->GetCameraCenter(camera);
    const Vector2f size = config->GetCameraImageSize(camera);
    // Fractions of the picture size: a centre at 640 of 1280 gives 0.5.
    lua_pushnumber(L, centre.x / size.x);
    lua_pushnumber(L, centre.y / size.y);
    return 2;
}

}  // namespace

void CameraWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Camera_CreateModule", CreateModule);
    context->RegisterFunction("Camera_PixelToWorld", PixelToWorld);
    context->RegisterFunction("Camera_GetPixelAngle", GetPixelAngle);
    context->RegisterFunction("Camera_GetCameraCenter", GetCameraCenter);
}
