#pragma once
// A loaded car model: its data and GL objects, the preparation after
// loading, the script's editing operations and its drawing. The loaders of
// the two file formats derive from it. Render thread only.

#include <GLES3/gl3.h>

#include <Matrix4x4.h>
#include <Vector3f.h>

#include "CarModelData.h"
#include "CarShaderSet.h"
#include "VehicleModel.h"

class BaseCarModel : public VehicleModel {
public:
    BaseCarModel() = default;
    BaseCarModel(const BaseCarModel&) = delete;
    BaseCarModel& operator=(const BaseCarModel&) = delete;
    ~BaseCarModel() override;

    void UpdateConfig() override;
    void SetShader(const void* shaderSet) override;
    void SetReflectTexture(int cubeTexture, float factor) override;
    void Render(lua_State* state) override;
    void RenderWheel(lua_State* state) override;
    void RenderExtraGroup(lua_State* state) override;
    void SetMaterial(lua_State* state) override;
    void SetJoint(lua_State* state) override;
    void SetAlpha(lua_State* state) override;
    void SetLightParam(lua_State* state) override;
    int GetSkeleton(lua_State* state) override;
    int GetGroups(lua_State* state) override;
    int GetSize(lua_State* state) override;
    int GetBound(lua_State* state) override;
    void SetupModel() override;

    // For the tests and diagnostics.
    const CarModelData& Data() const { return m_data; }
    bool IsPrerendered() const { return m_prerendered; }
    float GetAlpha() const { return m_alpha; }
    const float* GetLightDiffuse() const { return m_lightDiffuse; }
    const float* GetLightAmbient() const { return m_lightAmbient; }
    // The direction last sent as "light_direction".
    const Vector3f& GetLightDirection() const { return m_lightDirection; }

protected:
    // Decodes embedded images into GL textures while a loader parses.
    static CarTextureSource TextureDecoder();
    // Uploads the vertex arrays and every group's index list; after a
    // loader has filled m_data.
    void Upload();

    CarModelData m_data;

private:
    // False when the group cannot be drawn (no such material, no program).
    bool BindMaterial(int material, bool useReflectionProgram);
    void RenderLighting(const Matrix4x4& mvp, const float normal[9], const Vector3f& eye, bool prerendering);
    void RenderDepth(const Matrix4x4& mvp);
    // Rewrites the wheel joints' skinning matrices for the wheel table's
    // steering and roll.
    void SkinWheels(float wheelAngle, float wheelRotate);
    void NormalMatrix(const Matrix4x4& view, float out[9]) const;
    void BindAttributes(bool withNormals);
    void UniformJoints(GLint location);
    // Joint 0's pose global applied to the bound corners.
    void PosedBounds(Vector3f& maxCorner, Vector3f& minCorner) const;
    const Matrix4x4& JointSkin(int joint) const;

    GLuint m_positionBuffer = 0;
    GLuint m_texcoordBuffer = 0;
    GLuint m_normalBuffer = 0;

    const CarShaderSet* m_shaderSet = nullptr;
    float m_lightDiffuse[3] = {0, 0, 0};
    float m_lightAmbient[3] = {0, 0, 0};
    Vector3f m_lightDirection;
    GLuint m_reflectCube = 0;
    float m_alpha = 1;
    bool m_prerendered = false;
};
