#pragma once
// The car model as the scene scripts see it: every operation a model
// offers them, and the registration of the Model_ functions. Render thread
// only.

#include <lua.hpp>

class LuaContext;

class VehicleModel {
public:
    virtual ~VehicleModel() = 0;

    virtual bool Load(const char* path) = 0;
    virtual void UpdateConfig() = 0;
    virtual void SetShader(const void* shaderSet) = 0;
    virtual void SetReflectTexture(int cubeTexture, float factor) = 0;
    virtual void Render(lua_State* state) = 0;
    virtual void RenderWheel(lua_State* state) = 0;
    virtual void RenderExtraGroup(lua_State* state) = 0;
    virtual void SetMaterial(lua_State* state) = 0;
    virtual void SetJoint(lua_State* state) = 0;
    virtual void SetAlpha(lua_State* state) = 0;
    virtual void SetLightParam(lua_State* state) = 0;
    virtual int GetSkeleton(lua_State* state) = 0;
    virtual int GetGroups(lua_State* state) = 0;
    virtual int GetSize(lua_State* state) = 0;
    virtual int GetBound(lua_State* state) = 0;
    virtual void SetupModel() = 0;

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

    // Kinds of the scripts' user data: a function given another kind
    // (or anything else) does nothing.
    static constexpr const char* kModelMeta = "VehicleModel.Model";
    static constexpr const char* kShaderSetMeta = "VehicleModel.CarShaderSet";
    // The model at the stack position, or null.
    static VehicleModel* GetModel(lua_State* state, int position);
};
