#pragma once
// The in-memory car model that both model-file loaders produce, before any
// of it reaches GL: vertex arrays, render groups with their index lists,
// materials, joints and embedded texture slots. Parsing never touches GL;
// embedded images go through a decoder the caller supplies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Matrix4x4.h>
#include <Vector3f.h>

struct CarMaterial {
    std::string name;
    float ambient[4] = {0, 0, 0, 0};
    float diffuse[4] = {0, 0, 0, 0};
    float specular[4] = {0, 0, 0, 0};
    float emissive[4] = {0, 0, 0, 0};
    float shininess = 0;
    float transparency = 1;
    uint8_t mode = 0;
    std::string texture;
    std::string alphaMap;
    unsigned textureId = 0;
    bool reflective = false;
    float noiseFactor = 0;
};

struct CarGroup {
    std::string name;
    std::vector<uint32_t> indices;  // 3 per triangle, wheel triangles first
    unsigned indexBuffer = 0;
    int triangleCount = 0;
    int wheelTriangleCount = 0;
    int material = 0;
    float centre[3] = {0, 0, 0};
    int joint = 0;
};

struct ms3d_joint {
    std::string name;
    std::string parentName;
    int parent = -1;
    Matrix4x4 bindGlobal;
    Matrix4x4 bindLocal;
    Matrix4x4 inverseBind;
    Matrix4x4 poseGlobal;
    Matrix4x4 poseLocal;
};

struct CarTexture {
    std::string name;
    unsigned textureId = 0;
    int useCount = 0;
};

struct CarModelData {
    static constexpr int kMaxTextures = 128;

    std::vector<float> positions;  // x, y, z, joint
    std::vector<float> texcoords;  // s, t
    std::vector<float> normals;    // x, y, z
    Vector3f maxCorner;
    Vector3f minCorner;
    std::vector<CarGroup> groups;
    std::vector<CarMaterial> materials;
    std::vector<ms3d_joint> joints;
    std::vector<Matrix4x4> skinning;
    std::vector<CarTexture> textures;
    int rearAxisJoint = -1;
    int frontRightJoint = -1;
    int frontLeftJoint = -1;

    int VertexCount() const { return static_cast<int>(positions.size() / 4); }
};

// Turns an embedded image into a texture name (0 when it cannot be
// decoded). Null decoder: every embedded image stays undecoded.
using CarTextureDecoder = unsigned (*)(void* context, const char* name, const uint8_t* bytes, size_t length);

struct CarTextureSource {
    CarTextureDecoder decode = nullptr;
    void* context = nullptr;
};

// Bounded little-endian reads over one file image: every read fails rather
// than pass the end, and a failed read leaves the cursor where it was.
class ModelBytes {
public:
    ModelBytes(const uint8_t* data, size_t length) : m_data(data), m_length(length) {}

    size_t Remaining() const { return m_length - m_offset; }
    size_t Offset() const { return m_offset; }
    const uint8_t* Here() const { return m_data + m_offset; }

    bool Skip(size_t n);
    bool Bytes(void* out, size_t n);
    bool U8(uint8_t& v) { return Bytes(&v, 1); }
    bool U16(uint32_t& v);
    bool U32(uint32_t& v);
    bool I32(int32_t& v);
    bool F32(float& v) { return Bytes(&v, 4); }
    bool Floats(float* v, size_t n) { return Bytes(v, 4 * n); }
    // A fixed-size name field: the text up to its first NUL, never past the field.
    bool Name(std::string& out, size_t field);

private:
    const uint8_t* m_data;
    size_t m_length;
    size_t m_offset = 0;
};

namespace CarModelParts {

// Bind pose of one joint record (rotation in radians, position).
Matrix4x4 JointBind(const float rotation[3], const float position[3]);
// Reads one 88-byte joint record into data.joints and notes wheel joints.
bool ReadJoint(ModelBytes& in, CarModelData& data);
// A vertex's joint from its float; -1 for a value that is no joint number.
int VertexJoint(const CarModelData& data, uint32_t vertex);
// Wheel triangles (first corner on a wheel joint) to the front, then the
// group's centre and joint.
void FinishGroup(CarModelData& data, CarGroup& group);
// Texture records: count, then name, length, image; decoded through source
// and handed to the materials that name them.
bool ReadTextures(ModelBytes& in, uint32_t count, CarModelData& data, const CarTextureSource& source);

}  // namespace CarModelParts
