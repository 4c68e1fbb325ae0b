#pragma once
// Sector meshes of the surround models: the flat bird's-eye builders, the
// bowl builders, the narrow side views, and the shared pieces they are made
// of (lines of points stitched into triangle lists, texture coordinates in
// the 2 x 2 camera composite, the heap slots of a model).

#include "ViewParam.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <type_traits>
#include <vector>

// One sector while it is being built.
struct SectorMesh {
    std::vector<float> xyz;
    std::vector<float> tex[2];
    std::vector<uint16_t> idx;

    int vertices() const { return (int)(xyz.size() / 3); }
    void add(float x, float y, float z) { xyz.insert(xyz.end(), {x, y, z}); }
    // Triangles between the line of curN points from cur and the line of
    // prevN points from prev, when both have as many points or the current
    // one two more.
    void stitch(int prev, int prevN, int cur, int curN);
};

// Composite texture coordinates of a camera pixel.
void AvmCompositeTexCoord(int camera, double u, double v, float* s, float* t);
// Texture set `set` of the mesh from avmProjectPoint of each vertex lifted by
// `lift` into `camera`.
void AvmProjectTexCoords(SectorMesh& mesh, int set, int camera, float lift);

// Texture slot of sector k's set (corners carry two).
inline int AvmTexSlot(int sector, int set) {
    return sector < 4 ? sector : 4 + 2 * (sector - 4) + set;
}

// Replaces the heap arrays of sector k of a model with the mesh's.
template <class Model>
void AvmStoreSector(Model& m, int k, const SectorMesh& mesh) {
    auto copy = [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        T* out = static_cast<T*>(malloc(v.size() * sizeof(T) + 1));
        std::copy(v.begin(), v.end(), out);
        return out;
    };
    free(m.vertexData[k]);
    free(m.indexData[k]);
    m.vertexData[k] = copy(mesh.xyz);
    m.indexData[k] = copy(mesh.idx);
    m.vertexCount[k] = (int32_t)mesh.xyz.size();
    m.indexCount[k] = (int32_t)mesh.idx.size();
    m.texCoordCount[k] = (int32_t)mesh.tex[0].size();
    for (int set = 0; set < (k < 4 ? 1 : 2); set++) {
        int slot = AvmTexSlot(k, set);
        free(m.texCoordData[slot]);
        m.texCoordData[slot] = copy(mesh.tex[set]);
    }
}

// Flat model into pViewParam->flat, every sector in the order the
// left-hand mirrors need; the bowl's eight sectors of models[1].
void AvmBuildFlatModel();
void AvmBuildBowlModel();

// Flat model sectors into pViewParam->flat.
void build_2d_modle_top();
void build_2d_modle_bottom();
void build_2d_modle_right();
void build_2d_modle_left();
void build_2d_modle_top_right();
void build_2d_modle_top_left();
void build_2d_modle_bottom_right();
void build_2d_modle_bottom_left();

// Bowl sectors of models[type]; a type a builder does not take is ignored.
void build_3d_modle_top(int32_t type);
void build_3d_modle_bottom(int32_t type);
void build_3d_modle_left(int32_t type);
void build_3d_modle_right(int32_t type);
void build_3d_modle_top_left(int32_t type);
void build_3d_modle_top_right(int32_t type);
void build_3d_modle_bottom_left(int32_t type);
void build_3d_modle_bottom_right(int32_t type);
// First wall height at which a side camera no longer sees the wall; -1 for
// a type other than 1 or 2.
int32_t findZ(int32_t type);

// Narrow side views: sector 2 of models[4], sector 3 of models[5].
void build_3d_modle_narrowL();
void build_3d_modle_narrowR();
constexpr int kNarrowColumns = 120, kNarrowLines = 170;
