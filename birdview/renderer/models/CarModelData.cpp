/*
 * Reads model-file fields from memory with bounds checks and builds joints, groups and texture
 * slots from them. ModelBytes moves a cursor forward only when a read fits, and the CarModelParts
 * functions pass a failed read on as false. Order matters: joints and vertices must be in place
 * before FinishGroup sorts a group's triangles, and materials before ReadTextures, which links
 * them to textures by name.
 */
#include "CarModelData.h"

#include <cmath>
#include <cstring>

bool ModelBytes::Skip(size_t n)
{
    // Compares with what is left instead of adding to the offset, so a huge n cannot wrap around
    // and pass. The offset thus never exceeds the length.
    if (n > Remaining())
        return false;
    m_offset += n;
    return true;
}

bool ModelBytes::Bytes(void* out, size_t n)
{
    if (n > Remaining())
        return false;
    // An empty image may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (n != 0)
        std::memcpy(out, m_data + m_offset, n);
    m_offset += n;
    return true;
}

bool ModelBytes::U16(uint32_t& v)
{
    uint8_t b[2];
    if (!Bytes(b, 2))
        return false;
    // Built from single bytes, so the result does not depend on the host's byte order: 34 12 in
    // hex reads as 0x1234.
    v = b[0] | (b[1] << 8);
    return true;
}

bool ModelBytes::U32(uint32_t& v)
{
    uint8_t b[4];
    if (!Bytes(b, 4))
        return false;
    // The top byte is widened to unsigned first; as an int, a value of 128 or more shifted by 24
    // would overflow.
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool ModelBytes::I32(int32_t& v)
{
    uint32_t u;
    if (!U32(u))
        return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool ModelBytes::Name(std::string& out, size_t field)
{
    if (field > Remaining())
        return false;
    const char* text = reinterpret_cast<const char*>(Here());
    // The length is capped at the field size, so a name without a NUL fills the whole field. The
    // cursor still skips the full field: a 3-letter name in a 32-byte field advances 32.
    out.assign(text, strnlen(text, field));
    m_offset += field;
    return true;
}

namespace CarModelParts {

Matrix4x4 JointBind(const float rotation[3], const float position[3])
{
    // Degrees per radian, as Rotate takes degrees: 1.5708 becomes about 90. Rotations do not
    // commute, so the z, x, y order is part of the pose.
    constexpr double kDegrees = 57.295776;
    Matrix4x4 m;
    m.Translate(Vector3f(position[0], position[1], position[2]));
    m.Rotate(rotation[2] * kDegrees, Vector3f(0, 0, 1));
    m.Rotate(rotation[0] * kDegrees, Vector3f(1, 0, 0));
    m.Rotate(rotation[1] * kDegrees, Vector3f(0, 1, 0));
    return m;
}

bool ReadJoint(ModelBytes& in, CarModelData& data)
{
    ms3d_joint joint;
    float rotation[3], position[3];
    // A short record adds nothing to data, but the fields read before the failure stay consumed.
    if (!in.Name(joint.name, 32) || !in.Name(joint.parentName, 32) || !in.Floats(rotation, 3) ||
        !in.Floats(position, 3))
        return false;
    joint.bindLocal = JointBind(rotation, position);
    joint.poseLocal = joint.bindLocal;
    // The index this joint gets from the push below. If a wheel name occurs twice, the later joint
    // is kept.
    const int index = static_cast<int>(data.joints.size());
    if (joint.name == "rearAxis")
        data.rearAxisJoint = index;
    else if (joint.name == "frontRight")
        data.frontRightJoint = index;
    else if (joint.name == "frontLeft")
        data.frontLeftJoint = index;
    data.joints.push_back(std::move(joint));
    // Grows in step with joints, so skinning[i] belongs to joints[i].
    data.skinning.emplace_back();
    return true;
}

int VertexJoint(const CarModelData& data, uint32_t vertex)
{
    // Each vertex takes four floats, the last being its joint. The index is widened before
    // multiplying, and the caller must pass an existing vertex.
    const float j = data.positions[4 * size_t{vertex} + 3];
    // Casting a NaN or a float past the int range is undefined.
    if (!(j > -2147483648.0f && j < 2147483648.0f))
        return -1;
    return static_cast<int>(j);
}

static bool IsWheel(const CarModelData& data, int joint)
{
    // Wheel joints that were not found are -1, so without the first test an invalid joint would
    // count as a wheel.
    return joint >= 0 && (joint == data.rearAxisJoint || joint == data.frontRightJoint || joint == data.frontLeftJoint);
}

void FinishGroup(CarModelData& data, CarGroup& group)
{
    // Indices left over after the last full triangle are dropped.
    const size_t triangles = group.indices.size() / 3;
    std::vector<uint32_t> wheel, body;
    for (size_t t = 0; t < triangles; ++t) {
        const uint32_t* tri = &group.indices[3 * t];
        // By triangle: moving single corners would tear triangles that mix
        // wheel and body joints.
        std::vector<uint32_t>& part = IsWheel(data, VertexJoint(data, tri[0])) ? wheel : body;
        part.insert(part.end(), tri, tri + 3);
    }
    group.wheelTriangleCount = static_cast<int>(wheel.size() / 3);
    // Body triangles follow the wheel ones, each part in its old order: B1 W1 B2 W2 becomes W1 W2
    // B1 B2 with a wheel count of 2, so body indices start at 6.
    wheel.insert(wheel.end(), body.begin(), body.end());
    group.indices.swap(wheel);
    group.triangleCount = static_cast<int>(triangles);

    double sum[3] = {0, 0, 0};
    // Averages over index entries, so a vertex shared by three triangles weighs three times.
    for (uint32_t v : group.indices)
        for (int k = 0; k < 3; ++k)
            sum[k] += data.positions[4 * size_t{v} + k];
    for (int k = 0; k < 3; ++k)
        group.centre[k] = group.indices.empty() ? 0.0f : static_cast<float>(sum[k] / group.indices.size());
    group.joint = 0;
    if (!group.indices.empty()) {
        // After the reordering the last index belongs to a body triangle if the group has one. An
        // invalid joint leaves the default of 0.
        const int j = VertexJoint(data, group.indices.back());
        if (j >= 0 && j < static_cast<int>(data.joints.size()))
            group.joint = j;
    }
}

bool ReadTextures(ModelBytes& in, uint32_t count, CarModelData& data, const CarTextureSource& source)
{
    if (count > CarModelData::kMaxTextures)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        CarTexture slot;
        int32_t length;
        // The length is checked before use, so the Skip below cannot fail.
        if (!in.Name(slot.name, 128) || !in.I32(length) || length < 0 ||
            static_cast<size_t>(length) > in.Remaining())
            return false;
        const uint8_t* image = in.Here();
        in.Skip(static_cast<size_t>(length));
        if (length != 0 && source.decode)
            slot.textureId = source.decode(source.context, slot.name.c_str(), image, static_cast<size_t>(length));
        // Stored even when empty or undecoded, so slots match the records one for one.
        data.textures.push_back(slot);
        if (slot.textureId == 0)
            continue;
        for (CarMaterial& m : data.materials)
            if (m.texture == slot.name) {
                m.textureId = slot.textureId;
                // Counts on the stored copy, as the local slot has already been copied into the
                // list.
                ++data.textures.back().useCount;
            }
    }
    return true;
}

}  // namespace CarModelParts
