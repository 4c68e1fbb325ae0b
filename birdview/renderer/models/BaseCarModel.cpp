/*
 * Prepares a parsed car model for drawing and applies the edits that scripts make to it. A loader
 * fills m_data, with embedded images decoded on the way, and Upload then copies the arrays into GL
 * buffers. SetupModel links the joints and orders the groups; joint edits rely on the parent links
 * and inverse bind matrices it computes. The setters change materials, joints or light and mostly
 * clear m_prerendered, while the getters hand sizes, joints and group names back to Lua. Uniform
 * values go straight to the programs of the current shader set, so SetShader has to come before
 * the calls that send them.
 */
#include "BaseCarModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CarMaterialTable.h"
#include "GLUtil.h"
#include "GlContext.h"
#include "RvmModel.h"
#include "VmdModel.h"

// The destructor is virtual, as BaseCarModel overrides it, so deleting through a VehicleModel
// pointer also runs the GL clean-up below.
VehicleModel::~VehicleModel() = default;

namespace {

constexpr float kPaintNoise = 0.001f;

// {x, y, z} of the table field; def for a missing key or no table.
Vector3f FieldVector(lua_State* L, int table, const char* key, const Vector3f& def)
{
    // The default covers the vector as a whole: once the field is a table, missing or non-number
    // entries become 0. With a default of (1, 1, 1), the field {2} gives (2, 0, 0).
    Vector3f v = def;
    if (lua_istable(L, table) && lua_getfield(L, table, key) == LUA_TTABLE) {
        float c[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            lua_rawgeti(L, -1, i + 1);
            if (lua_type(L, -1) == LUA_TNUMBER) c[i] = static_cast<float>(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        v = Vector3f(c[0], c[1], c[2]);
    }
    // lua_getfield pushes a value even for a missing key, so the pop depends only on whether the
    // lookup took place.
    if (lua_istable(L, table)) lua_pop(L, 1);
    return v;
}

void PushVector(lua_State* L, const Vector3f& v)
{
    // Leaves one new table on the stack; each lua_rawseti pops the number it stores, so the table
    // is back on top after every round.
    lua_createtable(L, 3, 0);
    const float c[3] = {v.x, v.y, v.z};
    for (int i = 0; i < 3; ++i) {
        lua_pushnumber(L, c[i]);
        lua_rawseti(L, -2, i + 1);
    }
}

Vector3f Translation(const Matrix4x4& m)
{
    // The matrix is stored by columns, which puts the translation in elements 12 to 14.
    const float* d = m.GetData();
    return Vector3f(d[12], d[13], d[14]);
}

bool SeeThrough(const CarMaterial& m)
{
    return m.transparency < 1 || (m.mode & CarMaterialTable::kBlendMode) != 0;
}

unsigned DecodeTexture(void*, const char* name, const uint8_t* bytes, size_t length)
{
    // The image library reads the bytes only; it takes them unqualified.
    std::vector<uint8_t> copy(bytes, bytes + length);
    return GLUtil::LoadTextureFromData(name, copy.data(), static_cast<long>(copy.size())).texture;
}

}  // namespace

CarTextureSource BaseCarModel::TextureDecoder()
{
    return CarTextureSource{DecodeTexture, nullptr};
}

bool VmdModel::Load(const char* path)
{
    // Returns before Upload when parsing fails, so no buffers are created for a model that did not
    // load.
    if (!Load(path, m_data, TextureDecoder()))
        return false;
    Upload();
    return true;
}

bool RvmModel::Load(const char* path)
{
    if (!Load(path, m_data, TextureDecoder()))
        return false;
    Upload();
    return true;
}

bool RvmModel::LoadBuffer(const uint8_t* data, size_t length)
{
    if (!LoadBuffer(data, length, m_data, TextureDecoder()))
        return false;
    Upload();
    return true;
}

BaseCarModel::~BaseCarModel()
{
    // The model owns these GL names, and 0 marks one that was never created. Textures are deleted
    // through their slots, not through the materials, because several materials can share one
    // texture.
    GLuint buffers[3] = {m_positionBuffer, m_texcoordBuffer, m_normalBuffer};
    for (GLuint b : buffers)
        if (b != 0) GlContext::DeleteBuffers(1, &b);
    for (const CarGroup& g : m_data.groups)
        if (g.indexBuffer != 0) GlContext::DeleteBuffers(1, &g.indexBuffer);
    for (const CarTexture& t : m_data.textures)
        if (t.textureId != 0) GlContext::DeleteTextures(1, &t.textureId);
}

void BaseCarModel::Upload()
{
    // Run once per model: GenBuffers overwrites the stored names, and the destructor can only
    // delete the names it finds there.
    struct {
        GLuint* name;
        const std::vector<float>* values;
    } arrays[] = {{&m_positionBuffer, &m_data.positions},
                  {&m_texcoordBuffer, &m_data.texcoords},
                  {&m_normalBuffer, &m_data.normals}};
    for (auto& a : arrays) {
        GlContext::GenBuffers(1, a.name);
        GlContext::BindBuffer(GL_ARRAY_BUFFER, *a.name);
        GlContext::BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(a.values->size() * sizeof(float)),
                              a.values->data(), GL_STATIC_DRAW);
    }
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    for (CarGroup& g : m_data.groups) {
        GlContext::GenBuffers(1, &g.indexBuffer);
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, g.indexBuffer);
        GlContext::BufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(g.indices.size() * sizeof(uint32_t)),
                              g.indices.data(), GL_STATIC_DRAW);
    }
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void BaseCarModel::SetupModel()
{
    std::vector<ms3d_joint>& joints = m_data.joints;
    for (ms3d_joint& j : joints) {
        j.parent = -1;
        // The first joint with the parent's name wins; a joint whose parent name matches nothing
        // stays at -1 and is treated as a root.
        for (size_t p = 0; p < joints.size(); ++p)
            if (joints[p].name == j.parentName) {
                j.parent = static_cast<int>(p);
                break;
            }
    }
    // A joint uses its parent's bindGlobal, so parents must stand before their children in the
    // list.
    for (ms3d_joint& j : joints) {
        if (j.parent < 0) {
            j.bindGlobal = j.bindLocal;
        } else {
            j.bindGlobal = joints[j.parent].bindGlobal * j.bindLocal;
            j.poseGlobal = j.bindGlobal;
        }
        // Undoes the bind pose. SetJoint multiplies it with the posed matrix to get the skinning
        // matrix, which is the identity while a joint rests in its bind pose.
        j.inverseBind = j.bindGlobal.GetInvert();
    }

    for (CarMaterial& m : m_data.materials) {
        const bool paint = m.name == "Car_Paint";
        m.reflective = paint || m.transparency < 1;
        m.noiseFactor = paint ? kPaintNoise : 0;
    }

    std::vector<CarGroup>& groups = m_data.groups;
    // Brings the first Car_Paint group to the front; the search starts at 1 because a match at 0
    // is already in place.
    for (size_t i = 1; i < groups.size(); ++i)
        if (groups[i].name == "Car_Paint") {
            std::swap(groups[0], groups[i]);
            break;
        }
    // A group whose material index is out of range counts as opaque, which keeps the lookup inside
    // the materials vector.
    auto seeThrough = [&](const CarGroup& g) {
        return g.material >= 0 && g.material < static_cast<int>(m_data.materials.size()) &&
               SeeThrough(m_data.materials[g.material]);
    };
    // Moves opaque groups ahead of see-through ones by swapping each see-through group with the
    // next opaque one. T1 O1 T2 O2 becomes O1 T1 T2 O2, then O1 O2 T2 T1, so see-through groups
    // may change their order among themselves. A see-through Car_Paint group loses the front place
    // if an opaque group exists.
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!seeThrough(groups[i])) continue;
        size_t opaque = i + 1;
        while (opaque < groups.size() && seeThrough(groups[opaque])) ++opaque;
        // No opaque group is left behind this one, so the order is settled.
        if (opaque == groups.size()) break;
        std::swap(groups[i], groups[opaque]);
    }
}

void BaseCarModel::SetShader(const void* shaderSet)
{
    // The set is borrowed: the model keeps the pointer and does not delete it, so it must outlive
    // its use here.
    m_shaderSet = static_cast<const CarShaderSet*>(shaderSet);
}

void BaseCarModel::SetReflectTexture(int cubeTexture, float factor)
{
    m_reflectCube = cubeTexture > 0 ? static_cast<GLuint>(cubeTexture) : 0;
    // The factor is not stored in the model. Without a shader set it is dropped, and a set chosen
    // later does not receive it from here.
    if (m_shaderSet) {
        for (auto p : {std::make_pair(m_shaderSet->reflection.program, m_shaderSet->reflection.reflectFac),
                       std::make_pair(m_shaderSet->environment.program, m_shaderSet->environment.reflectFac)}) {
            if (p.first == 0) continue;
            // glUniform calls write to the program in use, so each program is made current first;
            // the last one stays current afterwards.
            GlContext::UseProgram(p.first);
            GlContext::Uniform1f(p.second, factor);
        }
    }
    m_prerendered = false;
}

void BaseCarModel::SetAlpha(lua_State* L)
{
    // A missing argument or a non-number, numeric strings included, gives 0 and not the initial
    // value of 1.
    m_alpha = lua_type(L, 2) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, 2)) : 0;
}

void BaseCarModel::SetLightParam(lua_State* L)
{
    // Without a table every value takes its default, so such a call resets the light instead of
    // leaving it unchanged.
    const int table = lua_istable(L, 2) ? 2 : 0;
    const Vector3f position = table ? FieldVector(L, table, "LightPos", Vector3f(1, 0, 0)) : Vector3f(1, 0, 0);
    const Vector3f ambient = table ? FieldVector(L, table, "Ambient", Vector3f(0.5f, 0.5f, 0.5f))
                                   : Vector3f(0.5f, 0.5f, 0.5f);
    const Vector3f diffuse = table ? FieldVector(L, table, "Diffuse", Vector3f(1, 1, 1)) : Vector3f(1, 1, 1);
    // The added 1 keeps the divisor above zero, so a zero position gives a zero vector. The result
    // is shorter than unit length: (1, 0, 0) becomes about (0.707, 0, 0).
    m_lightDirection = position / std::sqrt(position.Dot(position) + 1);
    if (m_shaderSet) {
        const std::pair<GLuint, GLint> programs[] = {
            {m_shaderSet->reflection.program, m_shaderSet->reflection.light},
            {m_shaderSet->environment.program, m_shaderSet->environment.light},
            {m_shaderSet->lit.program, m_shaderSet->lit.light}};
        for (const auto& p : programs) {
            if (p.first == 0) continue;
            GlContext::UseProgram(p.first);
            GlContext::Uniform3f(p.second, m_lightDirection.x, m_lightDirection.y, m_lightDirection.z);
        }
    }
    // Diffuse and ambient are only stored here; the direction is the one value sent to the
    // programs at once.
    m_lightDiffuse[0] = diffuse.x, m_lightDiffuse[1] = diffuse.y, m_lightDiffuse[2] = diffuse.z;
    m_lightAmbient[0] = ambient.x, m_lightAmbient[1] = ambient.y, m_lightAmbient[2] = ambient.z;
    m_prerendered = false;
}

void BaseCarModel::SetMaterial(lua_State* L)
{
    // Tests the type strictly, since lua_tostring would also accept a number and convert it in
    // place on the stack.
    if (lua_type(L, 2) != LUA_TSTRING) return;
    const char* name = lua_tostring(L, 2);
    auto found = std::find_if(m_data.materials.begin(), m_data.materials.end(),
                              [&](const CarMaterial& m) { return m.name == name; });
    if (found == m_data.materials.end()) return;
    CarMaterial& m = *found;
    m_prerendered = false;
    if (!lua_istable(L, 3)) return;
    std::string file;
    // Colours and shininess take effect here even if the texture named in the table then fails to
    // load.
    CarMaterialTable::Apply(L, 3, m, file);
    if (file.empty()) return;
    // The new texture is loaded before the old one is released, so a failed load leaves the
    // material with the texture it had.
    const GLuint texture = GLUtil::LoadTextureFromFile(file.c_str()).texture;
    if (texture == 0) return;

    std::vector<CarTexture>& slots = m_data.textures;
    int freeSlot = -1;
    if (m.textureId != 0) {
        for (size_t s = 0; s < slots.size(); ++s) {
            if (slots[s].textureId != m.textureId) continue;
            m.textureId = 0;
            // Texture slots are counted by the materials using them. Going from 2 to 1 keeps the
            // texture for the other material; reaching 0 deletes it and frees the slot for the new
            // one.
            if (--slots[s].useCount <= 0) {
                GlContext::DeleteTextures(1, &slots[s].textureId);
                slots[s] = CarTexture{};
                freeSlot = static_cast<int>(s);
            }
            break;
        }
        m.textureId = 0;
    }
    if (freeSlot < 0) {
        freeSlot = static_cast<int>(slots.size());
        // Doubles the list and takes the first new slot: with 4 slots it grows to 8 and uses index
        // 4. The added slots have texture 0, which the destructor skips.
        slots.resize(slots.empty() ? 1 : 2 * slots.size());
    }
    // Taken after the resize, which may move the slots and would leave an earlier reference
    // dangling.
    CarTexture& slot = slots[freeSlot];
    slot.textureId = texture;
    slot.useCount = 1;
    slot.name = file.substr(0, 127);
    m.textureId = texture;
}

void BaseCarModel::SetJoint(lua_State* L)
{
    if (lua_type(L, 2) != LUA_TSTRING) return;
    const std::string name = lua_tostring(L, 2);
    const int table = lua_istable(L, 3) ? 3 : 0;
    const Vector3f position = table ? FieldVector(L, table, "Position", Vector3f()) : Vector3f();
    const Vector3f rotation = table ? FieldVector(L, table, "Rotation", Vector3f()) : Vector3f();
    const Vector3f scale = table ? FieldVector(L, table, "Scale", Vector3f(1, 1, 1)) : Vector3f(1, 1, 1);
    std::vector<ms3d_joint>& joints = m_data.joints;
    bool any = false;
    for (ms3d_joint& j : joints) {
        // No break follows a match, so every joint with this name is posed.
        if (j.name != name) continue;
        any = true;
        Matrix4x4 p;
        p.TranslationMatrix(position);
        // Position is given in model space, so the parent's current pose is undone to express it
        // relative to the parent.
        if (j.parent >= 0) p = joints[j.parent].poseGlobal.GetInvert() * p;
        // The bind offset is subtracted because bindLocal is multiplied back in below. With
        // unrotated joints, a parent at x 2, a wanted x of 5 and a bind offset of 1, the shift is
        // 3 - 1 = 2.
        const Vector3f shift = Translation(p) - Translation(j.bindLocal);
        Matrix4x4 m;
        m.Translate(shift);
        m.Rotate(rotation);
        m.Scale(scale);
        j.poseLocal = j.bindLocal * m;
    }
    if (!any) return;
    // Recomputes all joints, since a changed joint moves its descendants too. List order works
    // because parents come first.
    for (size_t i = 0; i < joints.size(); ++i) {
        ms3d_joint& j = joints[i];
        j.poseGlobal = j.parent < 0 ? j.poseLocal : joints[j.parent].poseGlobal * j.poseLocal;
        m_data.skinning[i] = j.poseGlobal * j.inverseBind;
    }
    m_prerendered = false;
}

int BaseCarModel::GetSize(lua_State* L)
{
    PushVector(L, m_data.maxCorner - m_data.minCorner);
    return 1;
}

int BaseCarModel::GetBound(lua_State* L)
{
    // Without joints there is no pose to apply, and Lua receives no results.
    if (m_data.joints.empty()) return 0;
    const Matrix4x4& pose = m_data.joints[0].poseGlobal;
    // Maximum first, then minimum. Just these two corners are transformed; no new box is fitted
    // around a rotated model.
    PushVector(L, pose.TransformPoint(m_data.maxCorner));
    PushVector(L, pose.TransformPoint(m_data.minCorner));
    return 2;
}

int BaseCarModel::GetSkeleton(lua_State* L)
{
    // Fills the caller's table in place and returns nothing. Entries beyond the joint count are
    // left as they were.
    if (!lua_istable(L, 2)) return 0;
    for (size_t i = 0; i < m_data.joints.size(); ++i) {
        const ms3d_joint& j = m_data.joints[i];
        lua_createtable(L, 0, 3);
        lua_pushstring(L, j.name.c_str());
        lua_setfield(L, -2, "Name");
        lua_pushstring(L, j.parentName.c_str());
        lua_setfield(L, -2, "ParentName");
        PushVector(L, Translation(j.poseGlobal));
        lua_setfield(L, -2, "Position");
        lua_rawseti(L, 2, static_cast<lua_Integer>(i + 1));
    }
    return 0;
}

int BaseCarModel::GetGroups(lua_State* L)
{
    // Names come in the current group order, which SetupModel changes, so an index need not match
    // the order in the file.
    lua_createtable(L, static_cast<int>(m_data.groups.size()), 0);
    for (size_t i = 0; i < m_data.groups.size(); ++i) {
        lua_pushstring(L, m_data.groups[i].name.c_str());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}
