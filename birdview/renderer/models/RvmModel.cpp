/*
 * Turns a finished model image into CarModelData in one forward pass, then goes back for the
 * triangle indices. Load brings the whole file into memory, deciphers it when the magic is absent
 * and hands it to LoadBuffer, which reads vertex arrays, box, groups with materials, joints and
 * textures in that order. Vertex, triangle and joint counts are checked against the bytes left
 * before anything relies on them. A false return can leave the model partly filled, so its
 * contents must then be discarded.
 */
#include "RvmModel.h"

#include <cstdio>
#include <cstring>

#include "EncryptedFileReader.h"
#include "FileBytes.h"

using namespace CarModelParts;

static bool ReadMaterial(ModelBytes& in, CarMaterial& m)
{
    return in.Floats(m.ambient, 4) && in.Floats(m.diffuse, 4) && in.Floats(m.specular, 4) &&
           in.Floats(m.emissive, 4) && in.F32(m.shininess) && in.F32(m.transparency) && in.U8(m.mode) &&
           in.Name(m.texture, 128) && in.Name(m.alphaMap, 128);
}

bool RvmModel::LoadBuffer(const uint8_t* data, size_t length, CarModelData& model, const CarTextureSource& textures)
{
    ModelBytes in(data, length);
    // The length test comes first so that memcmp has 8 bytes to compare; a shorter image is
    // refused without a message.
    if (length < 8 || std::memcmp(data, "VELKORVM", 8) != 0) {
        if (length >= 8)
            std::printf("File Header Error! The file is not a valid ms3d model!\n");
        return false;
    }
    in.Skip(8);
    uint32_t version;
    if (!in.U32(version))
        return false;
    if (version != 3 && version != 4) {
        std::printf("Model Version Error!\n");
        return false;
    }
    int32_t n;
    // 36 bytes per vertex: a count the file cannot hold is refused before
    // anything is sized by it.
    if (!in.I32(n) || n <= 0 || static_cast<size_t>(n) > in.Remaining() / 36)
        return false;
    const size_t count = static_cast<size_t>(n);
    // Four position, two texture and three normal floats per vertex make the 16 + 8 + 12 = 36
    // bytes used in the check above.
    model.positions.resize(4 * count);
    model.texcoords.resize(2 * count);
    model.normals.resize(3 * count);
    float corner[6];
    if (!in.Floats(model.positions.data(), 4 * count) || !in.Floats(model.texcoords.data(), 2 * count) ||
        !in.Floats(model.normals.data(), 3 * count) || !in.Floats(corner, 6))
        return false;
    model.maxCorner = Vector3f(corner[0], corner[1], corner[2]);
    model.minCorner = Vector3f(corner[3], corner[4], corner[5]);

    int32_t g;
    if (!in.I32(g) || g < 1 || g > 1024)
        return false;
    // The file allows 1024 groups but their index lists are found through
    // a table of 128: more would write past it.
    if (g > kMaxGroups)
        return false;
    size_t listStart[kMaxGroups];
    for (int32_t i = 0; i < g; ++i) {
        CarGroup group;
        CarMaterial material;
        int32_t t;
        if (!in.Name(group.name, 32) || !in.I32(t) || t < 0 || !ReadMaterial(in, material))
            return false;
        if (static_cast<size_t>(t) > in.Remaining() / 12)
            return false;
        material.name = group.name;
        group.material = i;
        group.triangleCount = t;
        // Only the place of the list is kept here; the indices themselves are decoded after the
        // joints.
        listStart[i] = in.Offset();
        in.Skip(12 * static_cast<size_t>(t));
        model.groups.push_back(std::move(group));
        model.materials.push_back(std::move(material));
    }

    int32_t j;
    if (!in.I32(j) || j < 0 || static_cast<size_t>(j) > in.Remaining() / 88)
        return false;
    for (int32_t i = 0; i < j; ++i)
        if (!ReadJoint(in, model))
            return false;

    for (int32_t i = 0; i < g; ++i) {
        CarGroup& group = model.groups[i];
        // The list lies inside the image, since its triangle count was checked before it was
        // skipped. The view holds exactly three indices per triangle, so the reads below cannot
        // run short.
        ModelBytes list(data + listStart[i], 12 * static_cast<size_t>(group.triangleCount));
        group.indices.resize(3 * static_cast<size_t>(group.triangleCount));
        for (uint32_t& index : group.indices) {
            int32_t v;
            list.I32(v);
            if (v < 0 || v >= n)
                return false;
            index = static_cast<uint32_t>(v);
        }
        FinishGroup(model, group);
    }

    int32_t textureCount;
    // A negative count must be refused before the cast, which would turn -1 into 4294967295.
    if (!in.I32(textureCount) || textureCount < 0)
        return false;
    return ReadTextures(in, static_cast<uint32_t>(textureCount), model, textures);
}

bool RvmModel::Load(const char* path, CarModelData& model, const CarTextureSource& textures)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes))
        return false;
    // Without the magic the file is taken as enciphered and its bytes are replaced in the same
    // buffer, with the file size as the limit. LoadBuffer tests the magic again, so a wrong result
    // is still refused.
    if (bytes.size() < 8 || bytes.compare(0, 8, "VELKORVM") != 0) {
        if (bytes.empty() ||
            EncryptedFileReader::ReadEncryptedFile(path, reinterpret_cast<uint8_t*>(bytes.data()),
                                                   static_cast<unsigned>(bytes.size())) < 0)
            return false;
    }
    return LoadBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), model, textures);
}
