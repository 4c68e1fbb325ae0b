#pragma once
// Byte layout of a mesh cache file: the counts, then the vertex arrays, the
// texture-coordinate arrays and the index arrays of its sectors, native
// little-endian, no header.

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
// the bytes they were parsed from.
struct MeshCacheImage {
    MeshCacheCounts counts{};
    const float* vertex[kSectors] = {};
    const float* texCoord[kTexSlots] = {};
    const uint16_t* index[kSectors] = {};
};

// A 16-bit index cannot name more vertices than this.
constexpr int32_t kMaxSectorVertices = 65535;

// True when the bytes hold exactly one sound mesh set: counts non-negative
// and multiples of their strides, as many texture pairs as vertices, fewer
// than 65,536 vertices, every index below the vertex count, the shortened
// count within the index count, and the size the counts add up to.
bool AvmParseMeshCache(const unsigned char* bytes, size_t size, const MeshCacheLayout& layout,
                       MeshCacheImage* image);

std::vector<unsigned char> AvmFormatMeshCache(const MeshCacheImage& image, const MeshCacheLayout& layout);
