/*
 * Turns mesh arrays into the bytes of a cache file and back, and checks what was read. Parsing
 * validates the counts, then the total size, then the indices, and yields pointers into the
 * caller's bytes rather than copies. Formatting writes the same order, both sides taking the count
 * fields from one shared function so they cannot drift apart. The bounds check expects an image
 * that has already parsed.
 */
#include "AvmMeshCacheFile.h"

#include "AvmMesh.h"

#include <math.h>
#include <string.h>

namespace {

int texSets(int k) {
    return k < 4 ? 1 : 2;
}

// Count fields in file order.
std::vector<int32_t*> countFields(MeshCacheCounts& c, const MeshCacheLayout& l) {
    // The pointers lead into c and are valid only while it lives. The bowl's layout yields 4 * 8 =
    // 32 fields, or 128 bytes; a one-sector layout yields 3 fields, or 12 bytes.
    std::vector<int32_t*> out;
    int32_t* kinds[4] = {c.vertex, c.texCoord, c.index, c.altIndex};
    for (int kind = 0; kind < (l.altCounts ? 4 : 3); kind++) {
        for (int k = l.firstSector; k < l.firstSector + l.sectors; k++) {
            out.push_back(&kinds[kind][k]);
        }
    }
    return out;
}

// Three floats per vertex and two per texture pair: 9 vertex floats require exactly 6 texture
// floats. The remainder tests come before the divisions, which would hide a partial vertex.
bool soundCounts(const MeshCacheCounts& c, int k, bool alt) {
    const int32_t v = c.vertex[k], t = c.texCoord[k], i = c.index[k];
    if (v < 0 || v % 3 != 0 || v / 3 > kMaxSectorVertices || t < 0 || t % 2 != 0 || t / 2 != v / 3 || i < 0 ||
        i % 3 != 0) {
        return false;
    }
    return !alt || (c.altIndex[k] >= 0 && c.altIndex[k] <= i && c.altIndex[k] % 3 == 0);
}

}  // namespace

bool AvmParseMeshCache(const unsigned char* bytes, size_t size, const MeshCacheLayout& l, MeshCacheImage* image) {
    // Filled locally and copied out at the end, so a refused file leaves the caller's image
    // unchanged.
    MeshCacheImage out;
    std::vector<int32_t*> fields = countFields(out.counts, l);
    if (size < fields.size() * 4) {
        return false;
    }
    for (size_t f = 0; f < fields.size(); f++) {
        memcpy(fields[f], bytes + 4 * f, 4);
    }
    // Summed in 64 bits, because an index count near the int32_t limit alone needs about 4 GB.
    uint64_t need = fields.size() * 4;
    const int end = l.firstSector + l.sectors;
    for (int k = l.firstSector; k < end; k++) {
        if (!soundCounts(out.counts, k, l.altCounts)) {
            return false;
        }
        need += 4ull * out.counts.vertex[k] + 4ull * out.counts.texCoord[k] * texSets(k) + 2ull * out.counts.index[k];
    }
    // Only the exact length with a matching tag counts as stamped; otherwise the size must equal
    // the bare layout.
    if (size == need + kMeshCacheStampSize && memcmp(bytes + need, kMeshCacheStampTag, 8) == 0) {
        out.stamped = true;
        memcpy(&out.source, bytes + need + 8, 8);
    } else if (need != size) {
        return false;
    }
    size_t at = fields.size() * 4;
    for (int k = l.firstSector; k < end; k++) {
        // Counts and floats, four bytes each, precede the indices, so each float array starts at a
        // multiple of four from the beginning.
        out.vertex[k] = reinterpret_cast<const float*>(bytes + at);
        at += 4u * out.counts.vertex[k];
    }
    for (int k = l.firstSector; k < end; k++) {
        for (int set = 0; set < texSets(k); set++) {
            out.texCoord[AvmTexSlot(k, set)] = reinterpret_cast<const float*>(bytes + at);
            at += 4u * out.counts.texCoord[k];
        }
    }
    for (int k = l.firstSector; k < end; k++) {
        out.index[k] = reinterpret_cast<const uint16_t*>(bytes + at);
        const int32_t vertices = out.counts.vertex[k] / 3;
        for (int32_t i = 0; i < out.counts.index[k]; i++) {
            // The size check has already passed, so this loop stays within the bytes.
            if (out.index[k][i] >= vertices) {
                return false;
            }
        }
        at += 2u * out.counts.index[k];
    }
    *image = out;
    return true;
}

std::vector<unsigned char> AvmFormatMeshCache(const MeshCacheImage& image, const MeshCacheLayout& l) {
    // A copy, because countFields() hands out writable pointers.
    MeshCacheCounts counts = image.counts;
    std::vector<unsigned char> out;
    auto put = [&out](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        if (n > 0 && b != nullptr) {
            out.insert(out.end(), b, b + n);
        }
    };
    for (int32_t* f : countFields(counts, l)) {
        put(f, 4);
    }
    const int end = l.firstSector + l.sectors;
    for (int k = l.firstSector; k < end; k++) {
        put(image.vertex[k], 4u * counts.vertex[k]);
    }
    for (int k = l.firstSector; k < end; k++) {
        for (int set = 0; set < texSets(k); set++) {
            put(image.texCoord[AvmTexSlot(k, set)], 4u * counts.texCoord[k]);
        }
    }
    for (int k = l.firstSector; k < end; k++) {
        put(image.index[k], 2u * counts.index[k]);
    }
    if (image.stamped) {
        put(kMeshCacheStampTag, 8);
        put(&image.source, 8);
    }
    return out;
}

bool AvmMeshCacheInBounds(const MeshCacheImage& image, const MeshCacheLayout& l, const MeshBounds& b) {
    for (int k = l.firstSector; k < l.firstSector + l.sectors; k++) {
        const float* v = image.vertex[k];
        for (int32_t i = 0; i + 2 < image.counts.vertex[k]; i += 3) {
            // written as "within" so that NaN fails every test
            if (!(fabsf(v[i]) <= b.x && fabsf(v[i + 1]) <= b.y && v[i + 2] >= b.zLow && v[i + 2] <= b.zHigh)) {
                return false;
            }
        }
        for (int set = 0; set < texSets(k); set++) {
            const float* t = image.texCoord[AvmTexSlot(k, set)];
            for (int32_t i = 0; i < image.counts.texCoord[k]; i++) {
                if (!(t[i] >= 0.0f && t[i] <= 1.0f)) {
                    return false;
                }
            }
        }
    }
    return true;
}
