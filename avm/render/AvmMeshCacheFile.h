#pragma once
// Byte layout of a mesh cache file: the counts, then the vertex arrays, the
// texture-coordinate arrays and the index arrays of its sectors, native
// little-endian, no header; then the stamp of what the mesh was built from
// (eight tag bytes and a 64-bit digest). Readers of the bare layout refuse a
// stamped file by its length and rebuild it.

#include "ViewParam.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Which sectors a file holds; eight-sector files list every count per kind
// (and the bowl's file also its shortened index counts), one-sector files
// their three counts.
struct MeshCacheLayout {
    int firstSector;
    int sectors;
    bool altCounts;
};

struct MeshCacheCounts {
    int32_t vertex[kSectors], texCoord[kSectors], index[kSectors], altIndex[kSectors];
};

// Arrays by sector (texture coordinates by slot); parsed images point into
// the bytes they were parsed from. A file without the stamp parses with
// stamped false.
struct MeshCacheImage {
    MeshCacheCounts counts{};
    const float* vertex[kSectors] = {};
    const float* texCoord[kTexSlots] = {};
    const uint16_t* index[kSectors] = {};
    bool stamped = false;
    uint64_t source = 0;
};

constexpr char kMeshCacheStampTag[8] = {'A', 'V', 'M', 'M', 'E', 'S', 'H', '1'};
constexpr size_t kMeshCacheStampSize = 16;

// Where a model's vertices may lie: |x| <= x, |y| <= y, zLow <= z <= zHigh.
struct MeshBounds {
    float x, y, zLow, zHigh;
};

// A 16-bit index cannot name more vertices than this.
constexpr int32_t kMaxSectorVertices = 65535;

// True when the bytes hold exactly one sound mesh set: counts non-negative
// and multiples of their strides, as many texture pairs as vertices, fewer
// than 65,536 vertices, every index below the vertex count, the shortened
// count within the index count, and the size the counts add up to.
bool AvmParseMeshCache(const unsigned char* bytes, size_t size, const MeshCacheLayout& layout,
                       MeshCacheImage* image);

// True when every vertex is finite and within the bounds, and every texture
// coordinate finite and within the composite picture [0, 1].
bool AvmMeshCacheInBounds(const MeshCacheImage& image, const MeshCacheLayout& layout, const MeshBounds& bounds);

std::vector<unsigned char> AvmFormatMeshCache(const MeshCacheImage& image, const MeshCacheLayout& layout);

// Digest of what model's mesh is built from (0 flat, 1 to 5 the model
// records): the working camera set, CalibBlock and the model's mesh
// parameters. A cache of another digest is rebuilt.
uint64_t AvmMeshSource(int model);
// Bounds of model's vertices under the current parameters.
MeshBounds AvmMeshBounds(int model);
