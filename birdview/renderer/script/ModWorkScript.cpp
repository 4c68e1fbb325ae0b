// The ADAS overlay's Mod_ functions: the script hands over the arrays the
// overlay writes and asks for updates on the render thread.
#include "ModWork.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <lua.hpp>

#include "ConfigInstance.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "ScriptArrays.h"

int ModWork::m_moduleIndex = RenderFrame::RegistModule(ModWork::RegisterToScript);

namespace {

const char kInstanceKey[] = "ModWorkInst";
// One per script state: it holds the arrays handed over, so that they live
// as long as the module may write into them, and takes them back from the
// module when the state closes.
const char kAnchorKey[] = "ModWork.Arrays";
// Argument positions on the Lua stack; position 1 is the capacity.
constexpr int kZoneTable = 2;
constexpr int kSpareTable = 3;
constexpr int kFirstCameraTable = 4;
constexpr int kZoneVertices = ModWork::kZones * 4;

// The negated comparison makes NaN give low, so the cast is reached only by values inside the
// range; casting others to int is undefined. With limits 0 and INT32_MAX, 3.9 gives 3, -5 gives 0
// and 1e12 gives INT32_MAX.
int32_t Clamped(lua_Number n, int32_t low, int32_t high)
{
    if (!(n >= low)) return low;
    return n > high ? high : static_cast<int32_t>(n);
}

int ReleaseAnchor(lua_State* L)
{
    ModWork::GetInstance()->DropArrays(lua_touserdata(L, 1));
    return 0;
}

// Pushes this state's anchor, made on first use.
void* PushAnchor(lua_State* L)
{
    // Either way one value stays on the stack, the anchor; CreateModule reads its user value at
    // -1.
    if (lua_getfield(L, LUA_REGISTRYINDEX, kAnchorKey) == LUA_TUSERDATA) return lua_touserdata(L, -1);
    lua_pop(L, 1);
    void* anchor = lua_newuserdatauv(L, 1, 1);
    lua_newtable(L);
    lua_setiuservalue(L, -2, 1);
    // Lua marks a userdata for finalisation when its metatable is set, so __gc has to be in place
    // before lua_setmetatable.
    if (luaL_newmetatable(L, kAnchorKey)) {
        lua_pushcfunction(L, ReleaseAnchor);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kAnchorKey);
    return anchor;
}

// Mod_CreateModule(capacity, zones, spare, camera 0 .. camera 5): each table
// holds a VertexArray and a ColorArray; a table not given leaves its arrays.
int CreateModule(lua_State* L)
{
    ModWork* work = ModWork::GetInstance();
    const int capacity = Clamped(lua_tonumber(L, 1), 0, INT32_MAX);
    // Pads missing arguments with nil and drops surplus ones, so that the loop's indices are valid
    // and the anchor and its table lie above them.
    lua_settop(L, kFirstCameraTable + ModWork::kCameras - 1);
    work->AdoptArrays(PushAnchor(L));
    lua_getiuservalue(L, -1, 1);
    const int kept = lua_gettop(L);
    for (int table = kZoneTable; table < kFirstCameraTable + ModWork::kCameras; ++table) {
        if (!lua_istable(L, table)) continue;
        lua_getfield(L, table, ScriptArrays::kVertexArray);
        lua_getfield(L, table, ScriptArrays::kColorArray);
        const ScriptArrays::Array* vertices = ScriptArrays::GetVertexArray(L, -2);
        const ScriptArrays::Array* colours = ScriptArrays::GetColorArray(L, -1);
        // The shorter array limits both: 400 vertices with 300 colours give room for 300.
        const int room = vertices && colours ? std::min(vertices->vertices, colours->vertices) : 0;
        bool taken = false;
        if (!vertices || !colours) {
            std::printf("Mod_CreateModule: table %d holds no VertexArray and ColorArray\n", table);
        } else if (table == kZoneTable) {
            // SetZoneArrays takes no length, so the size has to be checked here.
            taken = room >= kZoneVertices;
            if (taken) work->SetZoneArrays(vertices->data, colours->data);
            else std::printf("Mod_CreateModule: zone arrays of %d vertices, %d needed\n", room, kZoneVertices);
        } else if (table == kSpareTable) {
            taken = true;  // kept, never written
        } else {
            taken = true;
            work->SetCameraArrays(table - kFirstCameraTable, vertices->data, colours->data, room);
        }
        // Each table owns two slots, table * 2 and the next one: 4 and 5 for the zones, 8 and 9
        // for camera 0. Overwriting a slot lets go of the array held before, so the module gets
        // its new pointers first.
        if (taken) {
            lua_pushvalue(L, -2);
            lua_rawseti(L, kept, table * 2);
            lua_pushvalue(L, -1);
            lua_rawseti(L, kept, table * 2 + 1);
        }
        lua_pop(L, 2);
    }
    work->SetVertexCapacity(capacity);
    LuaContext(L).SetRegistyUserData(kInstanceKey, work);
    return 0;
}

int UpdateConfig(lua_State* L)
{
    LuaContext lua(L);
    int32_t length = 0, width = 0;
    if (lua.BeginTable("VehicleInfo", 0)) {
        // These limits keep front - length inside 32 bits, at worst -2000000000. A front of 3700
        // and a length of 4900 put the rear at -1200; without VehicleInfo the length is 0 and the
        // rear equals the front.
        length = Clamped(lua_Number(lua.GetInt("CarLength", 0, 0)), -1000000000, 1000000000);
        width = Clamped(lua_Number(lua.GetInt("CarWidth", 0, 0)), -1000000000, 1000000000);
        lua.EndTable();
    }
    const ConfigInstance* config = ConfigInstance::GetInstance();
    const int32_t front = Clamped(config->GetFrontPosition(), -1000000000, 1000000000);
    const int32_t unit = static_cast<int32_t>(config->GetLengthScalar() * 1000);
    ModWork::GetInstance()->UpdateConfig(front, front - length, width, unit);
    return 0;
}

int UpdateSample(lua_State*)
{
    const ConfigInstance* config = ConfigInstance::GetInstance();
    // Takes a foot point in camera coordinates to a pixel and from there to the world, handing
    // back x and z. False reports a result that is infinite or not a number.
    ModWork::GetInstance()->UpdateDisplay([config](int camera, float footX, float footY, float& x, float& z) {
        const Vector2f pixel = config->CameraCoordToCameraPixel(Vector2f(footX, footY), camera);
        const Vector3f ground = config->CameraPixelToWorld(pixel, 0, camera);
        x = ground.x;
        z = ground.z;
        return std::isfinite(x) && std::isfinite(z);
    });
    return 0;
}

int UpdateSpeed(lua_State* L)
{
    ModWork::GetInstance()->SetSpeed(static_cast<float>(lua_tonumber(L, 1)));
    return 0;
}

// Keeps the two names callable; without an entry a script's call would fail on a nil value.
int NoEffect(lua_State*) { return 0; }

const struct {
    const char* name;
    lua_CFunction function;
} kFunctions[] = {
    {"Mod_CreateModule", CreateModule}, {"Mod_UpdateConfig", UpdateConfig}, {"Mod_UpdateSample", UpdateSample},
    {"Mod_UpdateSpeed", UpdateSpeed},   {"Mod_UpdateGear", NoEffect},       {"Mod_UpdateSetting", NoEffect},
};

}  // namespace

void ModWork::RegisterToScript(LuaContext* context)
{
    for (const auto& f : kFunctions) context->RegisterFunction(f.name, f.function);
}
