// The Model_ functions of the scene scripts. Models and shader sets are
// user data of their own kinds; a function given anything else for them
// does nothing.
#include <cstring>
#include <string>

#include "BaseCarModel.h"
#include "CarShaderSet.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "RvmModel.h"
#include "VmdModel.h"

// Runs during static initialization, so the Model_ functions are handed to RenderFrame without any
// explicit call.
int VehicleModel::m_moduleIndex = RenderFrame::RegistModule(VehicleModel::RegisterToScript);

namespace {

// Longer paths are cut to this many characters before the extension is looked up.
constexpr size_t kPathMax = 511;
// The model's user value that keeps its shader set alive.
constexpr int kShaderSetValue = 1;

// The "__gc" of a model. Clearing the slot makes a second call harmless and lets GetModel answer
// null from then on.
int LuaDeleteModel(lua_State* L)
{
    auto** slot = static_cast<VehicleModel**>(luaL_testudata(L, 1, VehicleModel::kModelMeta));
    if (slot && *slot) {
        delete *slot;
        *slot = nullptr;
    }
    return 0;
}

// Returns the new model user data, or nothing on failure. The metatable goes on only after a
// successful load, so a failed one is deleted here and never reaches "__gc".
int LoadModel(lua_State* L)
{
    // A strict type test: lua_tostring would also accept a number.
    if (lua_type(L, 1) != LUA_TSTRING) return 0;
    const std::string path = std::string(lua_tostring(L, 1)).substr(0, kPathMax);
    const size_t dot = path.rfind('.');
    // Taken from the last dot and compared case-sensitively: "a.b.rvm" gives ".rvm", while
    // "car.RVM" is refused.
    const std::string extension = dot == std::string::npos ? "" : path.substr(dot);
    VehicleModel* model = nullptr;
    if (extension == ".vmd")
        model = new VmdModel;
    else if (extension == ".rvm")
        model = new RvmModel;
    else
        return 0;
    // The metatable stays on the stack whether it was just made or already existed, so both paths
    // continue with the same layout.
    if (luaL_newmetatable(L, VehicleModel::kModelMeta)) {
        lua_pushcfunction(L, LuaDeleteModel);
        lua_setfield(L, -2, "__gc");
    }
    auto** slot = static_cast<VehicleModel**>(lua_newuserdatauv(L, sizeof(VehicleModel*), 1));
    *slot = model;
    if (!model->Load(path.c_str())) {
        // The half-loaded model's buffers and textures go with it.
        delete model;
        *slot = nullptr;
        // Drops the user data and the metatable below it.
        lua_pop(L, 2);
        return 0;
    }
    model->SetupModel();
    // Moves the user data below the metatable, because lua_setmetatable takes the table from the
    // top.
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return 1;
}

// The model function's model, or null (nothing to do).
VehicleModel* Model(lua_State* L) { return VehicleModel::GetModel(L, 1); }

int SetShader(lua_State* L)
{
    VehicleModel* model = Model(L);
    CarShaderSet* set = CarShaderSet::Get(L, 2);
    if (!model || !set) return 0;
    model->SetShader(set);
    // Held by the model, so collecting the set cannot pull it from under it.
    lua_pushvalue(L, 2);
    // Replaces the previous set, which may be collected once nothing else refers to it; the model
    // already uses the new one by then.
    lua_setiuservalue(L, 1, kShaderSetValue);
    return 0;
}

int UpdateConfig(lua_State* L)
{
    if (VehicleModel* model = Model(L)) model->UpdateConfig();
    return 0;
}

int SetReflectTexture(lua_State* L)
{
    VehicleModel* model = Model(L);
    if (!model) return 0;
    const lua_Number cube = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0;
    // The range test keeps the cast defined. Zero, negative, NaN and values from 2^31 up become 0,
    // as does a fraction such as 0.5.
    const int texture = cube > 0 && cube < 2147483648.0 ? static_cast<int>(cube) : 0;
    model->SetReflectTexture(texture, lua_type(L, 3) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, 3)) : 0);
    return 0;
}

// Makes a plain lua_CFunction from a member function; the call is still virtual.
template <void (VehicleModel::*Operation)(lua_State*)>
int Apply(lua_State* L)
{
    if (VehicleModel* model = Model(L)) (model->*Operation)(L);
    return 0;
}

// Like Apply, but the member's return value tells Lua how many results it pushed; without a model
// there are none.
template <int (VehicleModel::*Query)(lua_State*)>
int Ask(lua_State* L)
{
    VehicleModel* model = Model(L);
    return model ? (model->*Query)(L) : 0;
}

constexpr struct {
    const char* name;
    lua_CFunction function;
} kFunctions[] = {
    {"Model_LoadModel", LoadModel},
    {"Model_LoadShader", CarShaderSet::LuaLoadShader},
    {"Model_SetShader", SetShader},
    {"Model_UpdateConfig", UpdateConfig},
    {"Model_SetReflectTexture", SetReflectTexture},
    {"Model_SetLightParam", Apply<&VehicleModel::SetLightParam>},
    {"Model_SetMaterial", Apply<&VehicleModel::SetMaterial>},
    {"Model_SetJoint", Apply<&VehicleModel::SetJoint>},
    {"Model_SetAlpha", Apply<&VehicleModel::SetAlpha>},
    {"Model_GetSize", Ask<&VehicleModel::GetSize>},
    {"Model_GetBound", Ask<&VehicleModel::GetBound>},
    {"Model_GetSkeleton", Ask<&VehicleModel::GetSkeleton>},
    {"Model_GetGroups", Ask<&VehicleModel::GetGroups>},
    {"Model_RenderModel", Apply<&VehicleModel::Render>},
    {"Model_RenderWheel", Apply<&VehicleModel::RenderWheel>},
    {"Model_RenderExtraGroup", Apply<&VehicleModel::RenderExtraGroup>},
};

}  // namespace

// Null both for a value of another kind and for a model already deleted.
VehicleModel* VehicleModel::GetModel(lua_State* L, int position)
{
    auto** slot = static_cast<VehicleModel**>(luaL_testudata(L, position, kModelMeta));
    return slot ? *slot : nullptr;
}

void VehicleModel::RegisterToScript(LuaContext* context)
{
    for (const auto& f : kFunctions) context->RegisterFunction(f.name, f.function);
}
