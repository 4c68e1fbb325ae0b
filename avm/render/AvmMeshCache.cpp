// The six mesh caches under the files directory, and the upload of the
// meshes into buffer objects.
#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "AvmGl.h"
#include "AvmMesh.h"
#include "AvmMeshCacheFile.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

namespace {

// Slots of one model, whatever its record type.
struct Slots {
    int32_t* vertexCount;
    int32_t* texCoordCount;
    int32_t* indexCount;
    int32_t* altIndexCount;  // null for the flat model
    float** vertexData;
    float** texCoordData;
    uint16_t** indexData;
    GLuint* vertexBuffer;
    GLuint* indexBuffer;
    GLuint* texCoordBuffer;
};

template <class M>
Slots slotsOf(M& m, int32_t* alt) {
    return {m.vertexCount, m.texCoordCount, m.indexCount, alt, m.vertexData, m.texCoordData,
            m.indexData, m.vertexBuffer, m.indexBuffer, m.texCoordBuffer};
}

Slots slotsOf(int model) {
    ViewParam& p = *pViewParam;
    if (model == 0) {
        return slotsOf(p.flat, nullptr);
    }
    return slotsOf(p.models[model], model == 1 ? p.models[1].altIndexCount : nullptr);
}

}  // namespace

void AvmBuildFlatModel() {
    build_2d_modle_top();
    build_2d_modle_bottom();
    build_2d_modle_right();
    build_2d_modle_left();
    build_2d_modle_top_right();
    build_2d_modle_top_left();
    build_2d_modle_bottom_right();
    build_2d_modle_bottom_left();
}

void AvmBuildBowlModel() {
    build_3d_modle_top(1);
    build_3d_modle_right(1);
    build_3d_modle_top_right(1);
    build_3d_modle_left(1);
    build_3d_modle_top_left(1);
    build_3d_modle_bottom(1);
    build_3d_modle_bottom_right(1);
    build_3d_modle_bottom_left(1);
}

namespace {

struct CacheSpec {
    const char* suffix;
    int model;
    int firstSector, sectors;
    void (*generate)();
    const char* buildLine;
    const char* readLine;
    const char* writeLine;
};
const CacheSpec kCaches[] = {
    {"/common/data2d.bin", 0, 0, 8, AvmBuildFlatModel, "build time 2d:%d\n", "read time 2d:%d\n", "write time 2d:%d\n"},
    {"/common/data.bin", 1, 0, 8, AvmBuildBowlModel, "build time:%d\n", "read time:%d\n", "write time:%d\n"},
    {"/common/dataF.bin", 2, 0, 1, [] { build_3d_modle_top(2); }, "build time:%d\n", "read time:%d\n",
     "write time:%d\n"},
    {"/common/dataB.bin", 3, 1, 1, [] { build_3d_modle_bottom(3); }, "build time:%d\n", "read time:%d\n",
     "write time:%d\n"},
    {"/common/dataL.bin", 4, 2, 1, build_3d_modle_narrowL, "3d left build time:%d\n", "read time:%d\n",
     "write time:%d\n"},
    {"/common/dataR.bin", 5, 3, 1, build_3d_modle_narrowR, "3d right build time:%d\n", "read time:%d\n",
     "write time:%d\n"},
};

constexpr int kNarrowVertexFloats = 61200;

MeshCacheLayout layoutOf(const CacheSpec& c) {
    return {c.firstSector, c.sectors, c.model == 1};
}

MeshCacheCounts countsOf(const CacheSpec& c) {
    Slots s = slotsOf(c.model);
    MeshCacheCounts n{};
    for (int k = c.firstSector; k < c.firstSector + c.sectors; k++) {
        n.vertex[k] = s.vertexCount[k];
        n.texCoord[k] = s.texCoordCount[k];
        n.index[k] = s.indexCount[k];
        n.altIndex[k] = s.altIndexCount != nullptr ? s.altIndexCount[k] : 0;
    }
    return n;
}

void replace(float*& slot, const float* from, int32_t count) {
    free(slot);
    slot = static_cast<float*>(malloc((size_t)count * sizeof(float) + 1));
    memcpy(slot, from, (size_t)count * sizeof(float));
}
void replace(uint16_t*& slot, const uint16_t* from, int32_t count) {
    free(slot);
    slot = static_cast<uint16_t*>(malloc((size_t)count * sizeof(uint16_t) + 1));
    memcpy(slot, from, (size_t)count * sizeof(uint16_t));
}

// Takes a checked cache image into the model's slots.
void takeImage(const CacheSpec& c, const MeshCacheImage& image) {
    Slots s = slotsOf(c.model);
    for (int k = c.firstSector; k < c.firstSector + c.sectors; k++) {
        s.vertexCount[k] = image.counts.vertex[k];
        s.texCoordCount[k] = image.counts.texCoord[k];
        s.indexCount[k] = image.counts.index[k];
        if (s.altIndexCount != nullptr) {
            s.altIndexCount[k] = image.counts.altIndex[k];
        }
        replace(s.vertexData[k], image.vertex[k], s.vertexCount[k]);
        replace(s.indexData[k], image.index[k], s.indexCount[k]);
        for (int set = 0; set < (k < 4 ? 1 : 2); set++) {
            int slot = AvmTexSlot(k, set);
            replace(s.texCoordData[slot], image.texCoord[slot], s.texCoordCount[k]);
        }
    }
}

// Reads a cache file that passes every check; false leaves the slots alone.
bool readCache(const CacheSpec& c, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MeshCacheImage image;
    if (!in.eof() && in.fail()) {
        return false;
    }
    if (!AvmParseMeshCache(bytes.data(), bytes.size(), layoutOf(c), &image)) {
        AVM_LOGE("------mesh cache %s damaged, rebuilding", c.suffix);
        return false;
    }
    takeImage(c, image);
    ViewParam& p = *pViewParam;
    if (c.model == 0 && image.counts.vertex[3] > 0) {
        // the right sector starts at the car's side: a cache for a wider area
        float x0 = image.vertex[3][0];
        if (!((double)(float)p.areaWidth > 2.0 * x0 + 4.0)) {
            AVM_LOGI("------need rebuild1!");
            p.flatCacheStale = 1;
        }
    }
    if (c.model == 4 && image.counts.vertex[2] != kNarrowVertexFloats) {
        AVM_LOGI("------need rebuild!");
        p.narrowCacheStale = 1;
    }
    return true;
}

void writeCache(const CacheSpec& c, const std::string& path) {
    Slots s = slotsOf(c.model);
    MeshCacheImage image;
    image.counts = countsOf(c);
    for (int k = c.firstSector; k < c.firstSector + c.sectors; k++) {
        image.vertex[k] = s.vertexData[k];
        image.index[k] = s.indexData[k];
        for (int set = 0; set < (k < 4 ? 1 : 2); set++) {
            image.texCoord[AvmTexSlot(k, set)] = s.texCoordData[AvmTexSlot(k, set)];
        }
    }
    std::vector<unsigned char> bytes = AvmFormatMeshCache(image, layoutOf(c));
    const AvmFileBlock block{bytes.data(), bytes.size()};
    if (!AvmWriteFileAtomic(path, &block, 1)) {
        AVM_LOGE("------mesh cache %s not written", c.suffix);
    }
}

template <class T>
void upload(GLenum target, GLuint buffer, T*& data, int32_t count) {
    if (data == nullptr) {
        return;
    }
    glBindBuffer(target, buffer);
    glBufferData(target, (GLsizeiptr)count * (GLsizeiptr)sizeof(T), data, GL_STATIC_DRAW);
    glBindBuffer(target, 0);
    free(data);
    data = nullptr;
}

void uploadModel(int model) {
    Slots s = slotsOf(model);
    int first = model < 2 ? 0 : model - 2, last = model < 2 ? 7 : model - 2;
    for (int k = first; k <= last; k++) {
        upload(GL_ARRAY_BUFFER, s.vertexBuffer[k], s.vertexData[k], s.vertexCount[k]);
    }
    for (int k = first; k <= last; k++) {
        upload(GL_ELEMENT_ARRAY_BUFFER, s.indexBuffer[k], s.indexData[k], s.indexCount[k]);
    }
    for (int k = first; k <= last; k++) {
        for (int set = 0; set < (k < 4 ? 1 : 2); set++) {
            int slot = AvmTexSlot(k, set);
            upload(GL_ARRAY_BUFFER, s.texCoordBuffer[slot], s.texCoordData[slot], s.texCoordCount[k]);
        }
    }
}

}  // namespace

void build() {
    if (pViewParam == nullptr) {
        return;
    }
    for (const CacheSpec& c : kCaches) {
        std::string path = AvmFilesPath(c.suffix);
        uint32_t t0 = GetTickCount();
        if (AvmFileExists(path) && readCache(c, path)) {
            AVM_LOGI(c.readLine, (int)(GetTickCount() - t0));
            continue;
        }
        c.generate();
        AVM_LOGI(c.buildLine, (int)(GetTickCount() - t0));
        uint32_t t1 = GetTickCount();
        writeCache(c, path);
        AVM_LOGI(c.writeLine, (int)(GetTickCount() - t1));
    }
}

void GenVbo() {
    if (pViewParam == nullptr) {
        return;
    }
    for (int model = 0; model <= 5; model++) {
        Slots s = slotsOf(model);
        if (model < 2) {
            glGenBuffers(kSectors, s.vertexBuffer);
            glGenBuffers(kSectors, s.indexBuffer);
            glGenBuffers(kTexSlots, s.texCoordBuffer);
        } else {
            int k = model - 2;
            glGenBuffers(1, &s.vertexBuffer[k]);
            glGenBuffers(1, &s.indexBuffer[k]);
            glGenBuffers(1, &s.texCoordBuffer[k]);
        }
        uploadModel(model);
    }
}

void updateVbo() {
    if (pViewParam == nullptr) {
        return;
    }
    for (int model = 0; model <= 5; model++) {
        uploadModel(model);
    }
}
