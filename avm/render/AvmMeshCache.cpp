// The six mesh caches under the files directory, and the upload of the
// meshes into buffer objects.
#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "AvmGl.h"
#include "AvmGlobals.h"
#include "AvmMesh.h"
#include "AvmMeshCacheFile.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Slots of one model, whatever its record type.
struct Slots {
    // Each member points into the arrays of the global ViewParam, so writing through a Slots value
    // changes the model itself; the value owns nothing. Counts are array elements, not vertices: 4
    // vertices give a vertexCount of 12.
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

// The flat and bowl records are different types with the same member names, so one template covers
// both; altIndexCount is passed apart because a record may lack it.
template <class M>
Slots slotsOf(M& m, int32_t* alt) {
    return {m.vertexCount, m.texCoordCount, m.indexCount, alt, m.vertexData, m.texCoordData,
            m.indexData, m.vertexBuffer, m.indexBuffer, m.texCoordBuffer};
}

// Only model 1 hands out its altIndexCount. Models 0 and 2 to 5 give null, so callers test the
// pointer before using it.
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

// These builders take the model to fill; the caches of models 2 and 3 reuse the top and bottom
// ones with their own number.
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
    // The file covers sectors firstSector up to, but not including, firstSector + sectors.
    int firstSector, sectors;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*generate)();
    // The three lines are log formats and must keep exactly one %d, filled with the elapsed ticks.
    const char* buildLine;
    const char* readLine;
    const char* writeLine;
};
// Models 2 to 5 each hold the single sector model - 2. uploadModel() and GenVbo() compute the
// sector that way instead of reading this table, so the two must agree.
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

// Counted in floats: 61200 / 3 = 20400 vertices. readCache() flags a model 4 cache of any other
// length as stale.
constexpr int kNarrowVertexFloats = 61200;

MeshCacheLayout layoutOf(const CacheSpec& c) {
    return {c.firstSector, c.sectors, c.model == 1};
}

// Sectors outside the cache's range stay zero.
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

// Allocates with malloc because upload() releases the array with free(). The extra byte keeps the
// request above zero for an empty array, since malloc(0) may return null and upload() would then
// skip the slot. The source must not lie in the old array, which is freed before the copy.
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

// FNV-1a over the bytes of what a mesh is built from.
struct Digest {
    uint64_t h = 1469598103934665603ull;
    // Bytes are chained, so the order of the add calls is part of the digest. Reordering or adding
    // a field makes existing stamped caches mismatch and be rebuilt.
    void add(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; i++) {
            h = (h ^ b[i]) * 1099511628211ull;
        }
    }
    // An array argument is deduced with its length, so all its elements are hashed; a pointer
    // would hash only the address.
    template <class T>
    void add(const T& v) {
        add(&v, sizeof(v));
    }
};

// Generous bounds around a model's shape: the builders never reach them,
// a damaged cache does.
MeshBounds widen(float x, float y, float depth, float height) {
    // A margin of 0.1 percent plus one unit: 100 becomes 101.1 and 0 becomes 1, so a zero extent
    // still leaves room for rounding.
    auto out = [](float v) { return fabsf(v) * 1.001f + 1.0f; };
    return {out(x), out(y), -out(depth), out(height)};
}

}  // namespace

// writeCache() stamps this digest into the file and readCache() compares it with the current one.
// A parameter that shapes a mesh must be added here, or a cache built with its old value is still
// accepted.
uint64_t AvmMeshSource(int model) {
    const ViewParam& p = *pViewParam;
    Digest d;
    // With the model number hashed in, a file copied over another model's cache does not match by
    // having equal parameters.
    d.add(model);
    // The cameras enter every model's digest, so recalibrating one camera outdates all six caches.
    for (int c = 0; c < kCameras; c++) {
        d.add(f_intrinsic_matrixArray[c].val);
        d.add(f_distortion_coeffsArray[c].val);
        d.add(f_omc[c].val);
        d.add(f_Tc[c].val);
    }
    d.add(p.CalibBlock);
    d.add(p.areaWidth);
    d.add(p.areaLength);
    if (model == 0) {
        const FlatModel& f = p.flat;
        d.add(p.marginTrimW);
        d.add(p.marginTrimL);
        d.add(p.screenPreset);
        d.add(p.flatMeshSteps);
        for (float v : {f.halfWidth, f.halfLength, f.frontSeamOffset, f.rearSeamOffset, f.frontSeamSlope,
                        f.rearSeamSlope}) {
            d.add(v);
        }
        return d.h;
    }
    const ModelParam& m = p.models[model];
    d.add(m.width);
    d.add(m.length);
    d.add(m.meshSteps);
    for (float v : {m.shapeRadius, m.shapeDepth, m.shapeHeight, m.frontSeamOffset, m.rearSeamOffset,
                    m.frontSeamSlope, m.rearSeamSlope}) {
        d.add(v);
    }
    // Only model 3 depends on singleViewMode here, so switching it leaves the other caches valid.
    if (model == 3) {
        d.add(p.singleViewMode);
    }
    return d.h;
}

MeshBounds AvmMeshBounds(int model) {
    const ViewParam& p = *pViewParam;
    if (model == 0) {
        const FlatModel& f = p.flat;
        const float W = (float)(p.areaWidth - p.marginTrimW), L = (float)(p.areaLength - p.marginTrimL);
        // Farthest reach along y from the car's middle, taking the larger offset and slope. With L
        // 400, offsets 10 and 20, slopes 0.5 and 0.3, halfWidth 300 and W 200 it is 200 + 20 + 0.5
        // * 200 = 320. The inner max drops the slope term when the plane is no wider than the car.
        const float wedge = L / 2 + std::max(f.frontSeamOffset, f.rearSeamOffset) +
                            std::max(f.frontSeamSlope, f.rearSeamSlope) * std::max(f.halfWidth - W / 2, 0.0f);
        // the long front and rear layouts reach 200 further
        return widen(std::max(f.halfWidth, W / 2), std::max(f.halfLength, wedge) + 200, 0, 0);
    }
    const ModelParam& m = p.models[model];
    // Models 4 and 5 are flat: zero depth and height widen to z from -1 to 1. An areaWidth of 200
    // gives 400 for x, widened to 401.4.
    if (model >= 4) {
        return widen(p.areaWidth * 0.5f + 300, m.length * 0.5f, 0, 0);
    }
    return widen(m.shapeRadius, m.shapeRadius, m.shapeDepth, m.shapeHeight);
}

namespace {

// Takes a checked cache image into the model's slots.
void takeImage(const CacheSpec& c, const MeshCacheImage& image) {
    // Copies every array, because the image points into the file bytes that readCache() drops on
    // return. The counts are stored first since the copies below take their lengths from the
    // slots.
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
        // Sectors 0 to 3 have one set of texture coordinates and 4 to 7 have two; both sets of a
        // sector share one count.
        for (int set = 0; set < (k < 4 ? 1 : 2); set++) {
            int slot = AvmTexSlot(k, set);
            replace(s.texCoordData[slot], image.texCoord[slot], s.texCoordCount[k]);
        }
    }
}

// Reads a cache file that passes every check; false leaves the slots alone.
// A cache the two staleness checks flag is taken all the same: start-up
// deletes and rebuilds that pair.
bool readCache(const CacheSpec& c, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MeshCacheImage image;
    // The iterators read the stream buffer without setting the stream's flags, so this catches a
    // failed open. A read that stops early is caught by the size check in the parser.
    if (!in.eof() && in.fail()) {
        return false;
    }
    // Must come first: the checks below read through pointers and counts that only a successful
    // parse has verified. The bytes must stay alive until takeImage() has copied them.
    if (!AvmParseMeshCache(bytes.data(), bytes.size(), layoutOf(c), &image)) {
        AVM_LOGE("------mesh cache %s damaged, rebuilding", c.suffix);
        return false;
    }
    ViewParam& p = *pViewParam;
    bool stale = false;
    if (c.model == 0 && image.counts.vertex[3] > 0) {
        // the right sector starts at the car's side: a cache for a wider area
        float x0 = image.vertex[3][0];
        // With x0 at 100 the area must be wider than 204 for the cache to count as current. The
        // negated comparison also flags a NaN in x0.
        if (!((double)(float)p.areaWidth > 2.0 * x0 + 4.0)) {
            AVM_LOGI("------need rebuild1!");
            p.flatCacheStale = 1;
            stale = true;
        }
    }
    if (c.model == 4 && image.counts.vertex[2] != kNarrowVertexFloats) {
        AVM_LOGI("------need rebuild!");
        p.narrowCacheStale = 1;
        stale = true;
    }
    if (!AvmMeshCacheInBounds(image, layoutOf(c), AvmMeshBounds(c.model))) {
        AVM_LOGE("------mesh cache %s damaged, rebuilding", c.suffix);
        return false;
    }
    // A flagged cache skips the digest test, which would otherwise refuse it here. A file without
    // a stamp has no digest to compare and is rebuilt.
    if (!stale && (!image.stamped || image.source != AvmMeshSource(c.model))) {
        AVM_LOGI("------mesh cache %s built from another calibration or mesh, rebuilding", c.suffix);
        return false;
    }
    takeImage(c, image);
    return true;
}

// The image borrows the slot arrays, so this must run after the builders and before upload() frees
// them; the formatter writes nothing for a null array, which would leave counts without data.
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
    image.stamped = true;
    // Computed after the builders have run, so the parameters must not change between building and
    // writing.
    image.source = AvmMeshSource(c.model);
    std::vector<unsigned char> bytes = AvmFormatMeshCache(image, layoutOf(c));
    const AvmFileBlock block{bytes.data(), bytes.size()};
    // A failed write is only logged: the mesh in memory is still there to be uploaded.
    if (!AvmWriteFileAtomic(path, &block, 1)) {
        AVM_LOGE("------mesh cache %s not written", c.suffix);
    }
}

// Null data means there is nothing new, and the buffer keeps its contents. glBufferData copies the
// array, so it can be freed at once, and the null left behind stops a second call from uploading
// it again.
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
    // Models 0 and 1 use sectors 0 to 7; model 5, for example, uses only sector 5 - 2 = 3.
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

// Fills the slots of all six models from cache or by building; GenVbo() or updateVbo() then moves
// them to the GPU. The build time includes a failed attempt at reading the cache, since t0 is
// taken before it.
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

// Needs a current GL context and the arrays that build() leaves. It stores new buffer names over
// the old ones without deleting them, so rebuilt meshes on the same context go through
// updateVbo().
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
            // Relies on AvmTexSlot(k, 0) being k for sectors 0 to 3, as uploadModel() looks the
            // buffer up by slot.
            glGenBuffers(1, &s.texCoordBuffer[k]);
        }
        uploadModel(model);
    }
}

// Refills the existing buffers; models whose arrays are null, because they were not rebuilt, keep
// what they have.
void updateVbo() {
    if (pViewParam == nullptr) {
        return;
    }
    for (int model = 0; model <= 5; model++) {
        uploadModel(model);
    }
}
