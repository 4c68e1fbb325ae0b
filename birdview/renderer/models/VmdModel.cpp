/*
 * Reads triangles whose corners carry their own normals and texture coordinates and turns them
 * into indexed vertex arrays. LoadBuffer first copies the file's vertices, triangles and groups
 * into temporary records, checking each index against its count. It then makes one render group
 * per material, reads joints and textures, welds equal corners and finally replaces the triangle
 * numbers in each group with vertex numbers. Welding must wait for the textures, because
 * untextured materials have their coordinates cleared first.
 */
#include "VmdModel.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "FileBytes.h"

using namespace CarModelParts;

namespace {

// Takes 13 bytes in the file but more in memory because of padding, so it is read field by field.
struct FileVertex {
    float xyz[3];
    uint8_t joint;
};

// The 15 floats after the corner indices take 60 bytes. A record is therefore 72 bytes with 32-bit
// indices and 66 with 16-bit ones.
struct FileTriangle {
    uint32_t v[3];
    float normal[9];
    float s[3];
    float t[3];
};

// Holds triangle numbers, not vertex numbers.
struct FileGroup {
    std::vector<uint32_t> triangles;
    uint8_t material;
};

// Counts are 16 bits before version 5 and 32 bits from it.
bool Count(ModelBytes& in, bool wide, uint32_t& v)
{
    return wide ? in.U32(v) : in.U16(v);
}

}  // namespace

bool VmdModel::LoadBuffer(const uint8_t* data, size_t length, CarModelData& model, const CarTextureSource& textures)
{
    ModelBytes in(data, length);
    if (length < 8 || std::memcmp(data, "VELKOVMD", 8) != 0) {
        std::printf("File Header Error! The file is not a valid ms3d model!\n");
        return false;
    }
    in.Skip(8);
    uint32_t word;
    if (!in.U32(word))
        return false;
    // The low half is the version and bit 16 announces 32 more bytes, which are skipped: 0x10004
    // is version 4 with that block.
    const uint32_t version = word & 0xffff;
    if (version < 3 || version > 5) {
        std::printf("Model Version Error!\n");
        return false;
    }
    if ((word & 0x10000) && !in.Skip(32))
        return false;
    const bool wide = version == 5;
    const size_t indexSize = wide ? 4 : 2;

    // Starts inside out so the first counted vertex sets both corners; with no such vertex it
    // stays that way.
    model.maxCorner = Vector3f(-FLT_MAX, -FLT_MAX, -FLT_MAX);
    model.minCorner = Vector3f(FLT_MAX, FLT_MAX, FLT_MAX);

    uint32_t vertexCount;
    if (!Count(in, wide, vertexCount) || vertexCount > in.Remaining() / 13)
        return false;
    std::vector<FileVertex> vertices(vertexCount);
    for (FileVertex& v : vertices) {
        if (!in.Floats(v.xyz, 3) || !in.U8(v.joint))
            return false;
        // The box uses the joint number as stored, so vertices with 127 or above never widen it.
        if (v.joint <= 126) {
            model.maxCorner = Vector3f(std::fmax(model.maxCorner.x, v.xyz[0]), std::fmax(model.maxCorner.y, v.xyz[1]),
                                       std::fmax(model.maxCorner.z, v.xyz[2]));
            model.minCorner = Vector3f(std::fmin(model.minCorner.x, v.xyz[0]), std::fmin(model.minCorner.y, v.xyz[1]),
                                       std::fmin(model.minCorner.z, v.xyz[2]));
        }
        // Done after the box test: a vertex stored with joint 200 moves to joint 0 but stays out
        // of the box, while 127 is kept.
        if (v.joint >= 128)
            v.joint = 0;
    }

    uint32_t triangleCount;
    if (!Count(in, wide, triangleCount) || triangleCount > in.Remaining() / (3 * indexSize + 60))
        return false;
    std::vector<FileTriangle> triangles(triangleCount);
    for (FileTriangle& t : triangles) {
        for (uint32_t& v : t.v)
            if (!Count(in, wide, v) || v >= vertexCount)
                return false;
        if (!in.Floats(t.normal, 9) || !in.Floats(t.s, 3) || !in.Floats(t.t, 3))
            return false;
    }

    uint32_t groupCount;
    if (!in.U16(groupCount))
        return false;
    std::vector<FileGroup> fileGroups(groupCount);
    for (FileGroup& g : fileGroups) {
        std::string name;
        uint32_t n;
        // The count is 16 bits in each version; only the width of the entries changes.
        if (!in.Name(name, 32) || !in.U16(n) || n > in.Remaining() / indexSize)
            return false;
        g.triangles.resize(n);
        for (uint32_t& t : g.triangles)
            if (!Count(in, wide, t) || t >= triangleCount)
                return false;
        if (!in.U8(g.material))
            return false;
    }

    uint32_t materialCount;
    // A material record is 32 + 64 + 8 + 1 + 256 = 361 bytes: name, four colours, two floats, mode
    // and two texture names.
    if (!in.U16(materialCount) || materialCount > in.Remaining() / 361)
        return false;
    for (uint32_t i = 0; i < materialCount; ++i) {
        CarMaterial m;
        if (!in.Name(m.name, 32) || !in.Floats(m.ambient, 4) || !in.Floats(m.diffuse, 4) ||
            !in.Floats(m.specular, 4) || !in.Floats(m.emissive, 4) || !in.F32(m.shininess) ||
            !in.F32(m.transparency) || !in.U8(m.mode) || !in.Name(m.texture, 128) || !in.Name(m.alphaMap, 128))
            return false;
        // The transparency value overrides the alpha stored in these three colours.
        m.ambient[3] = m.diffuse[3] = m.specular[3] = m.transparency;
        m.emissive[3] = 1;
        model.materials.push_back(std::move(m));
    }

    // One render group per material; a file group naming no material is
    // drawn by none.
    for (uint32_t j = 0; j < materialCount; ++j) {
        // A material that no file group uses still gets an empty group, so group j and material j
        // keep the same number.
        CarGroup group;
        group.name = model.materials[j].name;
        group.material = static_cast<int>(j);
        for (const FileGroup& g : fileGroups)
            if (g.material == j)
                for (uint32_t t : g.triangles)
                    group.indices.push_back(t);  // triangle numbers until welded
        model.groups.push_back(std::move(group));
    }

    uint32_t jointCount;
    if (!in.Skip(12) || !in.U16(jointCount))
        return false;
    for (uint32_t i = 0; i < jointCount; ++i)
        if (!ReadJoint(in, model))
            return false;
    uint32_t textureCount;
    if (!in.U16(textureCount) || !ReadTextures(in, textureCount, model, textures))
        return false;

    // Clearing the coordinates lets corners that differ only there share a vertex. It needs the
    // texture ids, so it follows ReadTextures and precedes the weld.
    for (const CarGroup& group : model.groups)
        if (model.materials[group.material].textureId == 0)
            for (uint32_t t : group.indices)
                for (int k = 0; k < 3; ++k)
                    triangles[t].s[k] = triangles[t].t[k] = 0;

    // Weld corners of one file vertex whose texture coordinates and normals
    // agree within 0.0001; corners of different file vertices never weld.
    std::vector<std::vector<uint32_t>> started(vertexCount);
    // The output vertex of each triangle corner: corner 2 of triangle 7 is entry 23.
    std::vector<uint32_t> cornerVertex(3 * size_t{triangleCount});
    for (uint32_t ti = 0; ti < triangleCount; ++ti) {
        const FileTriangle& t = triangles[ti];
        for (int c = 0; c < 3; ++c) {
            const float attrs[5] = {t.s[c], t.t[c], t.normal[3 * c], t.normal[3 * c + 1], t.normal[3 * c + 2]};
            uint32_t out = UINT32_MAX;
            // Only vertices started from the same file vertex are compared, and the first match
            // wins. Texture coordinates 0.5 and 0.50005 weld when the rest agrees; 0.5 and 0.5002
            // do not.
            for (uint32_t candidate : started[t.v[c]]) {
                const float have[5] = {model.texcoords[2 * candidate], model.texcoords[2 * candidate + 1],
                                       model.normals[3 * candidate], model.normals[3 * candidate + 1],
                                       model.normals[3 * candidate + 2]};
                bool same = true;
                for (int k = 0; k < 5 && same; ++k)
                    same = std::fabs(have[k] - attrs[k]) < 0.0001f;
                if (same) {
                    out = candidate;
                    break;
                }
            }
            if (out == UINT32_MAX) {
                // Taken before the insertion, when the number of stored vertices is the index of
                // the next one.
                out = static_cast<uint32_t>(model.positions.size() / 4);
                const FileVertex& v = vertices[t.v[c]];
                model.positions.insert(model.positions.end(), {v.xyz[0], v.xyz[1], v.xyz[2], float(v.joint)});
                model.texcoords.insert(model.texcoords.end(), attrs, attrs + 2);
                model.normals.insert(model.normals.end(), attrs + 2, attrs + 5);
                started[t.v[c]].push_back(out);
            }
            cornerVertex[3 * size_t{ti} + c] = out;
        }
    }

    // Triangle 7 becomes entries 21 to 23 of cornerVertex. The corners are collected in a second
    // list because the triangle numbers are still being read.
    for (CarGroup& group : model.groups) {
        std::vector<uint32_t> corners;
        corners.reserve(3 * group.indices.size());
        for (uint32_t t : group.indices)
            corners.insert(corners.end(), &cornerVertex[3 * size_t{t}], &cornerVertex[3 * size_t{t}] + 3);
        group.indices.swap(corners);
        FinishGroup(model, group);
    }
    return true;
}

// The bytes are parsed as they are, with no deciphering step, so a file without the magic fails.
bool VmdModel::Load(const char* path, CarModelData& model, const CarTextureSource& textures)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes))
        return false;
    return LoadBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), model, textures);
}
