// Surround meshes, their caches, seam coefficients, car geometry, luma and
// the overlay pictures, through start-up on a surfaceless GLES context.
#include "AvmFlatDraw.h"
#include "AvmCalibration.h"
#include "AvmGeometry.h"
#include "AvmInit.h"
#include "AvmMesh.h"
#include "AvmMeshCacheFile.h"
#include "CameraParams.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <math.h>
#include <random>
#include <stdio.h>

// AddressSanitizer calls this hook for its default options before main runs, so it must keep C
// linkage and this exact name. Leak reports are off, so blocks still held at exit do not fail the
// run; its other memory checks stay on.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

// Reopens the file at each call, so the text is what has reached the disk by then. An unset
// variable or a file that cannot be opened gives an empty string, which makes a search for a line
// that must be absent pass; pair it with a search for one that must be present.
std::string logText() {
    const char* path = getenv("HEADUNIT_LOG");
    std::ifstream in(path != nullptr ? path : "/dev/null");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A log of the test's own, emptied before each start-up.
struct TestLog {
    // The process id keeps test processes that run side by side from sharing a log. The path is a
    // member initialiser, so it is ready when the constructor body exports it.
    std::string path = std::string("/tmp/avm_mesh_test_") + std::to_string(getpid()) + ".log";
    TestLog() { setenv("HEADUNIT_LOG", path.c_str(), 1); }
    // Opening with trunc empties the file, or creates it, and the temporary closes it again at
    // once.
    void clear() { std::ofstream(path, std::ios::trunc); }
    ~TestLog() { unlink(path.c_str()); }
};

// Holds a current GL context for the whole test body, because start-up uploads the meshes into GL
// buffers. A failed assertion in SetUp keeps the body from running at all. The members are
// destroyed in reverse order, so the context outlives the log.
class AvmMesh : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gl.IsCurrent()) << "no surfaceless EGL context"; }
    RenderPbufferContext gl{64, 64};
    TestLog log;
};

// Checks one sector of a flat or bowl model while its CPU arrays still exist, that is after a
// build and before an upload releases them. An ASSERT here leaves only this helper, and the
// calling test carries on with the next sector.
template <class M>
void expectSound(const M& m, int k, bool flat) {
    ASSERT_NE(m.vertexData[k], nullptr);
    // vertexCount counts floats, three to a vertex: 2640 floats are 880 vertices. The texture
    // count is held to two floats a vertex, here 1760, which is the size of one set even for
    // corners that have two.
    const int vertices = m.vertexCount[k] / 3;
    EXPECT_EQ(m.texCoordCount[k], 2 * vertices);
    for (int i = 0; i < m.indexCount[k]; i++) {
        ASSERT_LT(m.indexData[k][i], vertices) << "sector " << k;
    }
    if (flat) {
        for (int v = 0; v < vertices; v++) {
            // Exact comparison is intended: a flat mesh has its heights set to zero, not computed
            // close to it.
            ASSERT_EQ(m.vertexData[k][3 * v + 2], 0.0f) << "sector " << k;
        }
    }
}

// The generated mesh of a model passes the bounds a cache of it is held to.
template <class M>
bool withinOwnBounds(const M& m, int model) {
    // Models 0 and 1 fill all eight sectors. A higher model fills one, in slot model - 2, so model
    // 4 is checked in slot 2 and model 5 in slot 3.
    const int first = model < 2 ? 0 : model - 2, sectors = model < 2 ? 8 : 1;
    MeshCacheImage image;
    for (int k = first; k < first + sectors; k++) {
        image.counts.vertex[k] = m.vertexCount[k];
        image.counts.texCoord[k] = m.texCoordCount[k];
        image.vertex[k] = m.vertexData[k];
        // Sectors 0 to 3 carry one texture set and corner sectors 4 to 7 carry two, for the two
        // cameras that meet there. AvmTexSlot turns sector and set into the array slot.
        for (int set = 0; set < (k < 4 ? 1 : 2); set++) {
            image.texCoord[AvmTexSlot(k, set)] = m.texCoordData[AvmTexSlot(k, set)];
        }
    }
    // The braces give the first sector, the number of sectors and whether an alternate index list
    // exists, which is so for model 1 alone. Index fields are not filled in here; expectSound
    // looks at those.
    return AvmMeshCacheInBounds(image, {first, sectors, model == 1}, AvmMeshBounds(model));
}

// Start-up state without the GL steps: a calibrated block and the models.
void startBlock(int preset) {
    // This assertion returns from startBlock only. After a failed start the preset stays unset and
    // the test body still continues.
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    // Written after AvmInit, so it steers the builders the test calls next and not the meshes that
    // start-up made.
    pViewParam->screenPreset = preset;
}

// Calls the builders directly and compares their counts with fixed tables, then checks index range
// and bounds on the arrays they leave in the view block. No upload comes between, since that would
// release the arrays under test.
TEST_F(AvmMesh, builders_give_the_counts_of_their_parameters_with_every_index_in_range) {
    AvmTestRoot root;
    startBlock(0);
    ViewParam& p = *pViewParam;
    struct FlatCase {
        int preset;
        // Counts are in vertices and triangles, so the checks multiply both by three. A triangle
        // count of 0 means that it is not compared.
        int vertices[8], triangles[8];
    };
    // A corner band is a grid of 8 by 16 vertices: 128 vertices and 7 * 15 * 2 = 210 triangles, or
    // 630 indices. The 720-vertex side sectors fit 16 by 45 in the same way, with 15 * 44 * 2 =
    // 1320 triangles.
    const FlatCase flatCases[] = {
        {0, {880, 880, 720, 720, 128, 128, 128, 128}, {1644, 1644, 1320, 1320, 210, 210, 210, 210}},
        {25, {2020, 2020, 1860, 1860, 248, 248, 248, 248}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {1280, 1280, 720, 720, 128, 128, 128, 128}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const FlatCase& c : flatCases) {
        SCOPED_TRACE("preset " + std::to_string(c.preset));
        p.screenPreset = c.preset;
        AvmBuildFlatModel();
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(p.flat.vertexCount[k], 3 * c.vertices[k]) << k;
            if (c.triangles[k] > 0) {
                EXPECT_EQ(p.flat.indexCount[k], 3 * c.triangles[k]) << k;
            }
            expectSound(p.flat, k, true);
        }
        EXPECT_TRUE(withinOwnBounds(p.flat, 0));
        // left-hand sectors mirror their twins
        EXPECT_EQ(p.flat.vertexData[2][30], -p.flat.vertexData[3][30]);
        // Mirroring changes positions and not this entry: index 9, the first of triangle 3, is the
        // same in both corner bands.
        EXPECT_EQ(p.flat.indexData[4][9], p.flat.indexData[5][9]);
    }

    // Unlike FlatCase, indices and alt here are raw index counts and are compared without a factor
    // of three.
    struct BowlCase {
        int type, lowering, cornerColumns;
        int vertices[8], indices[8], alt[8];
    };
    // Corners have 39 rows: 8 columns give 312 vertices and 7 * 38 * 6 = 1596 indices, 10 columns
    // give 390 and 9 * 38 * 6 = 2052. The alternate list covers two rows of cells fewer, 7 * 36 *
    // 6 = 1512. The case without lowering must stay last, because the sphere check after the loops
    // measures the mesh it leaves behind.
    const BowlCase bowlCases[] = {
        {1, 1, 8, {1193, 1193, 2683, 2683, 312, 312, 312, 312}, {6774, 6774, 15552, 15552, 1596, 1596, 1596, 1596},
         {6318, 6318, 14688, 14688, 1512, 1512, 1512, 1512}},
        {1, 1, 10, {1193, 1193, 2683, 2683, 390, 390, 390, 390}, {6774, 6774, 15552, 15552, 2052, 2052, 2052, 2052},
         {6318, 6318, 14688, 14688, 1944, 1944, 1944, 1944}},
        {1, 0, 8, {1193, 1193, 2683, 2683, 312, 312, 312, 312}, {6774, 6774, 15552, 15552, 1596, 1596, 1596, 1596},
         {6318, 6318, 14688, 14688, 1512, 1512, 1512, 1512}},
    };
    for (const BowlCase& c : bowlCases) {
        ModelParam& m = p.models[c.type];
        // Both steps have to be in the model before the build, which reads them to lay out the
        // grid.
        m.meshSteps[2] = c.lowering;
        m.meshSteps[16] = c.cornerColumns;
        AvmBuildBowlModel();
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(m.vertexCount[k], 3 * c.vertices[k]) << k;
            EXPECT_EQ(m.indexCount[k], c.indices[k]) << k;
            EXPECT_EQ(m.altIndexCount[k], c.alt[k]) << k;
            expectSound(m, k, false);
        }
        EXPECT_TRUE(withinOwnBounds(m, c.type));
    }
    // Models 2 and 3 each have a builder of their own and hold a single sector, in slots 0 and 1.
    for (int type : {2, 3}) {
        (type == 2 ? build_3d_modle_top : build_3d_modle_bottom)(type);
        EXPECT_TRUE(withinOwnBounds(p.models[type], type)) << type;
    }
    // the fillet ends on the wall's foot; without lowering the wall stays on its sphere
    const ModelParam& bowl = p.models[1];
    // The count is in floats, so stepping back three from the end lands on x of the last vertex.
    const float* last = bowl.vertexData[4] + bowl.vertexCount[4] - 3;
    EXPECT_NEAR(sqrt(last[0] * last[0] + last[1] * last[1] + last[2] * last[2]), 700.0, 0.05);
    // A distance of 700 from the origin at height 200 puts this point about 670.8 out from the
    // vertical axis, since 700 squared less 200 squared is 450000.
    EXPECT_NEAR(last[2], 200.0, 1e-3);

    build_3d_modle_narrowL();
    // The narrow view is a 170 by 120 grid: 20400 vertices give 61200 position floats and 40800
    // texture floats, and 169 * 119 cells of six indices give 120666.
    EXPECT_EQ(p.models[4].vertexCount[2], 61200);
    EXPECT_EQ(p.models[4].texCoordCount[2], 40800);
    EXPECT_EQ(p.models[4].indexCount[2], 120666);
    expectSound(p.models[4], 2, true);
    build_3d_modle_narrowR();
    EXPECT_TRUE(withinOwnBounds(p.models[4], 4));
    EXPECT_TRUE(withinOwnBounds(p.models[5], 5));
}

// The order matters: entry 0 is the flat model, and from entry 1 on the position is the model
// number. Saved file contents and the rebuilt flags below use the same positions.
const char* const kCaches[6] = {"/common/data2d.bin", "/common/data.bin", "/common/dataF.bin",
                                "/common/dataB.bin", "/common/dataL.bin", "/common/dataR.bin"};

// The suffixes start with a slash, so the result has a doubled one, which POSIX path lookup treats
// as a single slash.
std::string files(const char* suffix) {
    return std::string("/data/files/") + suffix;
}

size_t expectedSize(int cache) {
    const ViewParam& p = *pViewParam;
    auto bytes = [](auto& m, int k) {
        return 4u * m.vertexCount[k] + 4u * m.texCoordCount[k] * (k < 4 ? 1 : 2) + 2u * m.indexCount[k];
    };
    size_t n = cache == 0 ? 96 : cache == 1 ? 128 : 12;
    if (cache < 2) {
        for (int k = 0; k < 8; k++) {
            n += cache == 0 ? bytes(p.flat, k) : bytes(p.models[1], k);
        }
    } else {
        n += bytes(p.models[cache], cache - 2);
    }
    return n;
}

// The log tells which way each start went, by building or by reading, and the saved bytes show
// that reading leaves the files as they were.
TEST_F(AvmMesh, first_start_writes_six_caches_and_a_second_reads_them) {
    AvmTestRoot root;
    log.clear();
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    EXPECT_NE(logText().find("build time 2d:"), std::string::npos);
    EXPECT_NE(logText().find("3d right build time:"), std::string::npos);
    std::vector<std::vector<unsigned char>> first;
    for (const char* c : kCaches) {
        first.push_back(root.read(files(c)));
    }
    // the narrow views' 649,344 bytes and the stamp of what they were built from
    EXPECT_EQ(first[4].size(), 649344u + kMeshCacheStampSize);
    EXPECT_EQ(first[5].size(), 649344u + kMeshCacheStampSize);
    // No temporary file may remain beside the cache once it has been written.
    EXPECT_FALSE(root.exists(files("/common/data.bin.tmp")));

    log.clear();
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    const std::string second = logText();
    EXPECT_NE(second.find("read time 2d:"), std::string::npos);
    // The short text covers both forms of the message, "build time 2d:" and "3d right build
    // time:", so one search rules out a rebuild of the flat model and of a view.
    EXPECT_EQ(second.find("build time"), std::string::npos);
    EXPECT_EQ(pViewParam->flat.vertexData[0], nullptr) << "arrays released after the upload";
    // sizes as the counts read back say
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(root.read(files(kCaches[i])), first[i]) << kCaches[i];
    }
    MeshCacheImage image;
    // The bowl cache has eight sectors from sector 0 and includes alternate index lists, hence the
    // true. Parsed with another shape the counts at its start would be split up wrongly.
    ASSERT_TRUE(AvmParseMeshCache(first[1].data(), first[1].size(), {0, 8, true}, &image));
    EXPECT_EQ(image.counts.vertex[2], 3 * 2683);
    EXPECT_EQ(image.counts.altIndex[0], 6318);
}

// Asks GL for the real size of the storage, which shows what was uploaded whatever the model's
// counts say. The result stays -1 if the query fails, and the array binding ends at 0.
GLint bufferBytes(GLuint buffer) {
    GLint size = -1;
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return size;
}

TEST_F(AvmMesh, rebuilt_meshes_go_into_the_existing_buffers_once) {
    AvmTestRoot root;
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    ViewParam& p = *pViewParam;
    const GLuint front = p.flat.vertexBuffer[0];
    // Four bytes a float and three floats a vertex make 10560 bytes for 880 vertices. The long
    // front view asked for below has 1280 vertices and so 15360 bytes.
    EXPECT_EQ(bufferBytes(front), 4 * 3 * 880);
    EXPECT_EQ(bufferBytes(p.models[5].texCoordBuffer[3]), 4 * 40800);
    // a layout with the long front view, rebuilt after the caches went
    std::filesystem::remove(root.path(files("/common/data2d.bin")));
    p.screenPreset = 2;
    // build fills the CPU arrays and updateVbo uploads and then releases them, so the order is
    // fixed. The old flat cache was removed first, which leaves build nothing to read for the new
    // layout.
    build();
    updateVbo();
    // The buffer name must survive the rebuild: the storage is replaced, not the GL object.
    EXPECT_EQ(p.flat.vertexBuffer[0], front);
    EXPECT_EQ(bufferBytes(front), 4 * 3 * 1280);
    EXPECT_EQ(p.flat.vertexData[0], nullptr);
    p.flat.vertexCount[0] = 3;  // a second request finds no arrays and leaves the buffers
    updateVbo();
    EXPECT_EQ(bufferBytes(front), 4 * 3 * 1280);
}

// Writes in the byte order of the host, as the memcpy that reads the count in the test below does.
// The vector must already reach at + 4 bytes, as nothing here grows it.
void put32(std::vector<unsigned char>& b, size_t at, int32_t v) {
    memcpy(b.data() + at, &v, 4);
}

// Each damaged copy must be refused by the parser or by the bounds check, and start-up must then
// log it and write the good file back. A second part feeds random damage to the parser alone.
TEST_F(AvmMesh, damaged_caches_are_rebuilt_not_uploaded) {
    AvmTestRoot root;
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    const std::vector<unsigned char> good = root.read(files("/common/dataF.bin"));
    // Three 32-bit counts head a one-sector cache: position floats at byte 0, texture floats at 4
    // and indices at 8. The data starts at 12, and the copy below relies on that header being
    // present.
    ASSERT_GT(good.size(), 12u);
    int32_t vertexFloats;
    memcpy(&vertexFloats, good.data(), 4);
    struct Damage {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> apply;
    };
    const Damage damages[] = {
        {"truncated", [](std::vector<unsigned char>& b) { b.resize(b.size() / 2); }},
        {"one byte long", [](std::vector<unsigned char>& b) { b.push_back(0); }},
        {"negative count", [](std::vector<unsigned char>& b) { put32(b, 0, -3); }},
        {"index count off its stride", [](std::vector<unsigned char>& b) { put32(b, 8, 7); }},
        {"vertex count off its stride",
         [vertexFloats](std::vector<unsigned char>& b) {
             // One float too many, with four bytes added so that the length still agrees with the
             // counts. Only the rule of three floats a vertex is broken.
             put32(b, 0, vertexFloats + 1);
             b.insert(b.end(), 4, 0);
         }},
        {"texture pairs not one a vertex",
         [vertexFloats](std::vector<unsigned char>& b) {
             // One texture pair more than there are vertices, with its eight bytes added, so the
             // file length gives no hint of it.
             put32(b, 4, vertexFloats / 3 * 2 + 2);
             b.insert(b.end(), 8, 0);
         }},
        {"huge count", [](std::vector<unsigned char>& b) { put32(b, 0, 0x7ffffffd); }},
        {"more vertices than 16-bit indices name",
         [](std::vector<unsigned char>& b) {
             // Above the 65536 vertices that a 16-bit index can name. Each vertex takes 12 bytes
             // of position and 8 of texture, and three indices take 6 more, so the 1400018 bytes
             // match their counts exactly.
             const int32_t vertices = 70000;
             b.assign(12 + 20 * vertices + 6, 0);
             put32(b, 0, 3 * vertices);
             put32(b, 4, 2 * vertices);
             put32(b, 8, 3);
         }},
        {"index past the vertices",
         [vertexFloats](std::vector<unsigned char>& b) {
             // Valid indices end one below the vertex count, so the count itself is the first bad
             // value. It replaces the last index, which lies just before the stamp.
             uint16_t bad = (uint16_t)(vertexFloats / 3);
             memcpy(b.data() + b.size() - kMeshCacheStampSize - 2, &bad, 2);
         }},
        {"empty", [](std::vector<unsigned char>& b) { b.clear(); }},
        {"every vertex not a number",
         [vertexFloats](std::vector<unsigned char>& b) {
             for (int i = 0; i < vertexFloats; i++) {
                 const float nan = NAN;
                 memcpy(b.data() + 12 + 4 * i, &nan, 4);
             }
         }},
        {"one vertex far outside the bowl",
         [](std::vector<unsigned char>& b) {
             // Float 30 is x of vertex 10. Counts and length stay right, so it takes the bounds
             // check to refuse this file.
             const float far = 1e6f;
             memcpy(b.data() + 12 + 4 * 30, &far, 4);
         }},
        {"a texture coordinate not a number",
         [vertexFloats](std::vector<unsigned char>& b) {
             // Float 7 of the texture block is the second coordinate of vertex 3.
             const float nan = NAN;
             memcpy(b.data() + 12 + 4 * vertexFloats + 4 * 7, &nan, 4);
         }},
        {"a texture coordinate off the picture",
         [vertexFloats](std::vector<unsigned char>& b) {
             // Texture coordinates are fractions of the picture, so 1.5 lies half a picture beyond
             // its edge.
             const float off = 1.5f;
             memcpy(b.data() + 12 + 4 * vertexFloats, &off, 4);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<unsigned char> bad = good;
        d.apply(bad);
        MeshCacheImage image;
        // The bounds check runs only when parsing has succeeded, because it reads through the
        // pointers that parsing sets. Model 2's bounds apply, as dataF is the cache of model 2.
        EXPECT_FALSE(AvmParseMeshCache(bad.data(), bad.size(), {0, 1, false}, &image) &&
                     AvmMeshCacheInBounds(image, {0, 1, false}, AvmMeshBounds(2)));
        root.write(files("/common/dataF.bin"), bad);
        log.clear();
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        EXPECT_NE(logText().find("damaged"), std::string::npos);
        // Byte equality also shows that a rebuild gives the same result each time, and it leaves a
        // good file in place for the next case.
        EXPECT_EQ(root.read(files("/common/dataF.bin")), good);
    }
    MeshCacheImage image;
    EXPECT_TRUE(AvmParseMeshCache(good.data(), good.size(), {0, 1, false}, &image));
    // random damage to the counts and the tail: whatever passes stays in bounds
    std::mt19937 rng(33);
    for (int round = 0; round < 3000; round++) {
        std::vector<unsigned char> bad = good;
        // Even rounds change one of the 12 count bytes, odd rounds one of the last 64 bytes. The
        // new value may equal the old one, so a round is allowed to parse and only accepted files
        // are checked further.
        const size_t at = round % 2 == 0 ? rng() % 12 : bad.size() - 1 - rng() % 64;
        bad[at] = (unsigned char)rng();
        if (round % 7 == 0) {
            // The new length is below the old one and can be 0, so every seventh round also cuts
            // the file short.
            bad.resize(rng() % bad.size());
        }
        MeshCacheImage got;
        if (AvmParseMeshCache(bad.data(), bad.size(), {0, 1, false}, &got)) {
            // An accepted file must be accounted for to the last byte: header, positions, texture
            // coordinates, indices and, if it has one, the stamp.
            ASSERT_EQ(12u + 4u * got.counts.vertex[0] + 4u * got.counts.texCoord[0] + 2u * got.counts.index[0] +
                          (got.stamped ? kMeshCacheStampSize : 0u),
                      bad.size());
            for (int i = 0; i < got.counts.index[0]; i++) {
                ASSERT_LT(got.index[0][i], got.counts.vertex[0] / 3);
            }
        }
    }
}

// Each case starts once, changes one input and starts again, then compares every cache with its
// content from just before the second start. A third start must find nothing left to build.
TEST_F(AvmMesh, caches_are_rebuilt_when_what_they_were_built_from_changes) {
    struct Case {
        const char* what;
        std::function<void(AvmTestRoot&)> change;
        bool rebuilt[6];  // data2d, data, dataF, dataB, dataL, dataR
    };
    const Case cases[] = {
        {"every camera's focal length",
         [](AvmTestRoot& root) {
             CameraParamsFile f;
             memcpy(&f, root.read("/sdcard/avm/params.bin").data(), sizeof(f));
             // Entries 0 and 4 of a row-major 3 by 3 camera matrix are the horizontal and vertical
             // focal lengths; both grow by a tenth.
             for (auto& k : f.intrinsic) {
                 k[0] *= 1.1;
                 k[4] *= 1.1;
             }
             const unsigned char* b = reinterpret_cast<const unsigned char*>(&f);
             // The changed parameters go to all three places, so that no copy with the old values
             // is left to be picked up.
             for (const char* place : {"/sdcard/avm/params.bin", "/sdcard/.avm/params.bin",
                                       "/data/files//common/params.bin"}) {
                 root.write(place, std::vector<unsigned char>(b, b + sizeof(f)));
             }
         },
         {true, true, true, true, true, true}},
        {"the long front and rear layout", [](AvmTestRoot&) { pViewParam->screenPreset = 2; },
         {true, false, false, false, false, false}},
        {"a cache without the stamp",
         [](AvmTestRoot& root) {
             std::vector<unsigned char> b = root.read(files("/common/dataB.bin"));
             // The stamp is the tail of the file, so cutting it off leaves the mesh data whole.
             b.resize(b.size() - kMeshCacheStampSize);
             root.write(files("/common/dataB.bin"), b);
         },
         {false, false, false, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AvmTestRoot root;
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        c.change(root);
        // Taken after the change, so for the cache that lost its stamp this holds the shortened
        // file. A rebuild restores the stamp and shows up as a difference.
        std::vector<std::vector<unsigned char>> before;
        for (const char* cache : kCaches) {
            before.push_back(root.read(files(cache)));
        }
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(root.read(files(kCaches[i])) != before[i], c.rebuilt[i]) << kCaches[i];
            // Refreshed so that the third start is compared with what the second one left, rebuilt
            // files included.
            before[i] = root.read(files(kCaches[i]));
        }
        // and a start with nothing changed reads them all
        log.clear();
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        EXPECT_EQ(logText().find("build time"), std::string::npos);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(root.read(files(kCaches[i])), before[i]) << kCaches[i];
        }
    }
}

TEST_F(AvmMesh, stale_flat_and_narrow_caches_are_rebuilt) {
    AvmTestRoot root;
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    // a sound one-sector cache of another vertex count in the narrow view's place
    const std::vector<unsigned char> narrow = root.read(files("/common/dataL.bin"));
    // The front view's file is well formed, so it parses; its vertex count is what gives it away
    // in the narrow view's place.
    root.write(files("/common/dataL.bin"), root.read(files("/common/dataF.bin")));
    log.clear();
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    // The exclamation mark matters: the message for a stale flat cache reads "rebuild1!", and this
    // text does not match it.
    EXPECT_NE(logText().find("------need rebuild!"), std::string::npos);
    EXPECT_NE(logText().find("3d left build time:"), std::string::npos);
    EXPECT_EQ(root.read(files("/common/dataL.bin")), narrow);
    EXPECT_EQ(pViewParam->vboUpdatePending, 1);

    // a flat cache built for a wider area than the current one
    pViewParam->areaWidth = 150;
    // Cleared first, so that the 1 expected below can only come from this build.
    pViewParam->flatCacheStale = 0;
    log.clear();
    build();
    EXPECT_NE(logText().find("------need rebuild1!"), std::string::npos);
    EXPECT_EQ(pViewParam->flatCacheStale, 1);
}

// Field 0 of the block is the area length and field 1 its width. The case that writes 523 over 523
// is the control and must load, while a zero in either field must make loadParams return 0.
TEST(AvmArea, parameter_file_with_no_area_length_or_width_is_refused) {
    struct Case {
        int field;
        int32_t value;
        int32_t loaded;
    };
    for (const Case& c : {Case{0, 523, 1}, Case{0, 0, 0}, Case{1, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.field) + "=" + std::to_string(c.value));
        AvmTestRoot root;
        pViewParam->calibRefLimit = 560;
        pViewParam->calibRefLength = 520.0f;
        int32_t block[10] = {523, 190, 57, 85, 0, 0, 0, 0, 0, 0};
        for (int cam = 0; cam < 4; cam++) {
            // The four cameras are calibrated with the good area, and the bad value goes in only
            // afterwards. The saved file is thus wrong in that one field and nowhere else.
            avmCalibrateExt(block, ImagesPointsIni, cam);
        }
        block[c.field] = c.value;
        saveParams(block, 1);
        int32_t got[10] = {};
        EXPECT_EQ(loadParams(got), c.loaded);
    }
}

TEST(AvmSeams, merge_array_for_the_start_up_area) {
    AvmTestRoot root;
    ViewParam& p = *pViewParam;
    p.areaWidth = 190;
    p.areaLength = 523;
    p.flat.frontSeamOffset = 65.566299f;
    p.flat.rearSeamOffset = 60.333221f;
    // These slopes are tan 20 degrees and tan 15 degrees, the same as sF and sR in the hand
    // calculation.
    p.flat.frontSeamSlope = 0.36397022f;
    p.flat.rearSeamSlope = 0.26794919f;
    GetShaderValue();
    const float* m = p.flat.mergeArray;
    // 85 and 251.5 are half of 170 and 503, that is the area's 190 and 523 less 20 each.
    EXPECT_EQ(m[44], 85.0f);
    EXPECT_EQ(m[45], 251.5f);
    // worked out by hand: tF = tan 55 deg, c0 = 251.5 - 85 tan 20 deg
    const double W = 85, L = 251.5, sF = tan(20 * M_PI / 180), sR = tan(15 * M_PI / 180);
    // 55 degrees lies halfway between the 20-degree seam and the vertical, and 52.5 halfway
    // between 15 and 90.
    const double tF = tan(55 * M_PI / 180), tR = tan(52.5 * M_PI / 180);
    // The front seam line runs through the corner (85, 251.5), so c0 is about 220.56. cM lies half
    // the offset higher, at 253.35, and cB belongs to the steep line through the same corner, at
    // 130.11.
    const double c0 = L - W * sF, cM = c0 + 65.566299 / 2, cB = L - tF * W;
    const double d0 = -L + W * sR, dM = d0 - 60.333221 / 2, dB = -L + tR * W;
    // Each corner takes eleven values: four lines as slope and intercept, the x and y where the
    // first two cross, and the outer y. Four corners fill 44 entries, and W and L follow at 44 and
    // 45. At the front right the crossing has x = (130.11 - 253.35) / (0.364 - 1.428), about
    // 115.8.
    const double golden[46] = {
        -tF, cB, -sF, cM, -sF, c0 + 65.566299, -sF, c0, -(cB - cM) / (sF - tF), (sF * cB - tF * cM) / (sF - tF),
        L + 65.566299, tF, cB, sF, cM, sF, c0 + 65.566299, sF, c0, (cB - cM) / (sF - tF),
        (sF * cB - tF * cM) / (sF - tF), L + 65.566299, tR, dB, sR, dM, sR, d0 - 60.333221, sR, d0,
        -(dB - dM) / (tR - sR), (-sR * dB + tR * dM) / (tR - sR), -(L + 60.333221), -tR, dB, -sR, dM, -sR,
        d0 - 60.333221, -sR, d0, (dB - dM) / (tR - sR), (-sR * dB + tR * dM) / (tR - sR), -(L + 60.333221), W, L};
    for (int i = 0; i < 46; i++) {
        // The tolerance grows with the value, about 0.05 for 251.5 and 0.0005 for a slope of 1.43,
        // since the array holds single floats.
        EXPECT_NEAR(m[i], golden[i], 2e-4 * (1 + fabs(golden[i]))) << i;
    }
    // a calibration of another length reaches models 1 to 3, not the narrow views
    p.CalibBlock[0] = 600;
    p.CalibBlock[1] = 200;
    // An odd value set beforehand, so that finding 923 again shows updateParams did not write this
    // model's length.
    p.models[4].length = 923;
    p.marginTrimL = 8;
    p.birdViewport[2] = 340;
    p.birdViewport[3] = 577;
    EXPECT_EQ(updateParams(), 1);
    // The calibrated 600 less the trim of 8.
    EXPECT_EQ(p.models[1].length, 592);
    EXPECT_EQ(p.models[3].length, 520);
    EXPECT_EQ(p.models[4].length, 923);
    // Half of 600 less 20, as 251.5 above is half of 523 less 20.
    EXPECT_EQ(p.flat.mergeArray[45], 290.0f);
    EXPECT_EQ(p.models[2].mergeArray[44], 100.0f);

    float before[46];
    memcpy(before, p.models[1].mergeArray, sizeof(before));
    // Neither index 0 nor index 6 may disturb the array of model 1, which is compared byte for
    // byte with the copy.
    GetShaderValue3D(0);
    GetShaderValue3D(6);
    EXPECT_EQ(memcmp(before, p.models[1].mergeArray, sizeof(before)), 0);
}

// Builds a full file and cuts it to the wanted length at the end. The blocks from byte 3148 on
// follow each other without gaps: 20 bytes to 3168, 96 to 3264, 24 to 3288, 24 to 3312, 16 to
// 3328, 192 to 3520 and 288 to 3808. A new field has to shift every later offset.
std::vector<unsigned char> carFile(size_t bytes, int32_t length, int32_t width, float topW, float topH) {
    std::vector<unsigned char> b(3808, 0);
    int32_t size[3] = {length, width, 1500};
    memcpy(b.data(), size, 12);
    float top2[5] = {topW, topH, 0, 0, 0};
    memcpy(b.data() + 3148, top2, 20);
    float plate[24];
    for (int i = 0; i < 24; i++) {
        plate[i] = 100.0f + i;
    }
    memcpy(b.data() + 3168, plate, 96);
    float tires[6] = {10, 20, 30, 0, 0, 0}, look[6] = {300, 400, 600, 20, 0, 0}, pics[4] = {700, 500, 1000, 600};
    memcpy(b.data() + 3264, tires, 24);
    memcpy(b.data() + 3288, look, 24);
    memcpy(b.data() + 3312, pics, 16);
    int32_t lamps[48] = {}, doors[72] = {};
    lamps[16] = 5;
    doors[0] = 7;
    memcpy(b.data() + 3328, lamps, 192);
    memcpy(b.data() + 3520, doors, 288);
    b.resize(bytes);
    return b;
}

// Runs AvmCalScale on one file after another. The global state carries over between runs, so the
// expected zeros and defaults also show that values from the previous file are replaced.
TEST(AvmCar, geometry_file_sets_scales_and_falls_back_per_block) {
    AvmTestRoot root;
    TestLog log;
    ViewParam& p = *pViewParam;
    p.areaLength = 523;
    p.areaWidth = 190;
    strcpy(p.carName, "sedan");
    const std::string rel = "/data/files/.tmp///sedan//params.bin";
    root.write(rel, carFile(3808, 4700, 1900, 400, 1000));
    AvmCalScale();
    // A length of 4700 counts as 450 over the area's 523, about 0.860. A width of 1900 counts as
    // 184 over 190, about 0.968.
    EXPECT_FLOAT_EQ(p.models[1].carModelScaleY, (float)(450.0 / 523));
    EXPECT_FLOAT_EQ(p.models[1].carModelScaleX, (float)(184.0 / 190));
    EXPECT_EQ(p.carTop2Present, 1);
    EXPECT_EQ(p.carPlatePresent, 1);
    EXPECT_EQ(p.carDoorsPresent, 1);
    // Plate entry 2 is 102 in the file and is stored 90 lower, as 12. Tyre entry 2 below changes
    // sign, from 30 to -30.
    EXPECT_FLOAT_EQ(carPlateCordCur[2], 102.0f - 90);
    EXPECT_FLOAT_EQ(carTiresParamsCur[2], -30.0f);
    EXPECT_EQ(p.models[1].eyeX, 300.0f);
    // a = 190 / 523 < p = 0.4: the flat view widens by p / a
    EXPECT_FLOAT_EQ(p.flatScaleX, (float)(0.4f / (190.0f / 523.0f)));
    EXPECT_EQ(p.flatScaleY, 1.0f);

    root.write(rel, carFile(3808, 4700, 1900, 2000, 100));  // far wider than the area
    AvmCalScale();
    // The wanted ratio of 2000 / 100 = 20 against the area's 0.363 would widen the view about 55
    // times; the scale stops at 1.2.
    EXPECT_FLOAT_EQ(p.flatScaleX, 1.2f);

    log.clear();
    root.write(rel, carFile(3148, 100, 10, 0, 0));  // short file, tiny car
    AvmCalScale();
    EXPECT_EQ(p.carTop2Present, 0);
    EXPECT_EQ(p.carPlatePresent, 0);
    EXPECT_EQ(p.carDoorsPresent, 0);
    // With a file that ends before the camera block, the view position takes its built-in default
    // in place of the 300 read before.
    EXPECT_EQ(p.models[1].eyeX, 400.0f);
    EXPECT_EQ(p.models[1].eyePitch, 15.0f);
    EXPECT_EQ(carPicSizeCur[3], 595.0f);
    EXPECT_EQ(p.flatScaleX, 1.0f);
    // The tiny car would give a far smaller scale, and 0.8 is the floor.
    EXPECT_EQ(p.models[1].carModelScaleX, 0.8f);
    size_t fails = 0;
    // Each search resumes one character past the last hit, so a message is counted once. The log
    // was emptied just before this run, so earlier runs add nothing.
    for (size_t at = logText().find("fail!"); at != std::string::npos; at = logText().find("fail!", at + 1)) {
        fails++;
    }
    EXPECT_EQ(fails, 5u);

    root.write(rel, carFile(3808, INT32_MIN, INT32_MAX, 1e30f, 1e-30f));  // absurd sizes
    AvmCalScale();
    EXPECT_EQ(p.models[1].carModelScaleY, 0.8f);
    // The scale has a floor but no cap of this order: the largest 32-bit width passes straight
    // through to a huge factor.
    EXPECT_GT(p.models[1].carModelScaleX, 1e5f);
    EXPECT_FLOAT_EQ(p.flatScaleX, 1.2f);

    strcpy(p.carName, "../../sdcard");  // leaves the car directory: read as missing
    // A complete, valid file waits at the place this name leads to, so the 0 below comes from the
    // name being refused and not from an absent file.
    root.write("/data/files/.tmp///../../sdcard//params.bin", carFile(3808, 4700, 1900, 400, 1000));
    AvmCalScale();
    EXPECT_EQ(p.carTop2Present, 0);
}

// A flat corner band with texture coordinates giving the rectangles wanted.
void cornerTexture(int sector, int set, float s0, float t0, float s1, float t1) {
    // The band is 8 vertices wide and 16 deep, so vertices 0, 7, 120 and 127 are its grid corners.
    // They get the corners of the rectangle, and all others sit at its centre, where they cannot
    // widen it.
    FlatModel& f = pViewParam->flat;
    f.texCoordCount[sector] = 256;
    // A reference to the model's own slot, so the old array is freed and the new one belongs to
    // the model. Both sides use the C allocator and must keep doing so.
    float*& tex = f.texCoordData[AvmTexSlot(sector, set)];
    free(tex);
    tex = static_cast<float*>(calloc(256, sizeof(float)));
    for (int v = 0; v < 128; v++) {
        tex[2 * v] = (s0 + s1) / 2;
        tex[2 * v + 1] = (t0 + t1) / 2;
    }
    const float corners[4][2] = {{s0, t0}, {s1, t0}, {s0, t1}, {s1, t1}};
    const int at[4] = {0, 7, 120, 127};
    for (int i = 0; i < 4; i++) {
        tex[2 * at[i]] = corners[i][0];
        tex[2 * at[i] + 1] = corners[i][1];
    }
}

// Gives each of the eight corner texture sets a rectangle of its own, then checks that those
// rectangles are measured in a saved picture and turned into one offset for each camera.
TEST(AvmLuma, offsets_from_the_still_picture) {
    AvmTestRoot root;
    ViewParam& p = *pViewParam;
    // rectangle r at (100 + 300 r, 100), 100 x 100 composite pixels
    for (int r = 0; r < 8; r++) {
        float s0 = (100 + 300 * r) / 2560.0f, t0 = 100 / 1440.0f;
        // Rectangles 0 and 1 are the two sets of sector 4, 2 and 3 those of sector 5, and so on to
        // sector 7.
        cornerTexture(4 + r / 2, r % 2, s0, t0, s0 + 100 / 2560.0f, t0 + 100 / 1440.0f);
    }
    int32_t rects[32];
    AvmGetLumaRect(rects);
    // Four numbers a rectangle: x, y, width and height. Rectangle 3 starts at 100 + 3 * 300 =
    // 1000, and its width may be one off from rounding.
    EXPECT_EQ(rects[4 * 3 + 0], 1000);
    EXPECT_EQ(rects[4 * 3 + 1], 100);
    EXPECT_NEAR(rects[4 * 3 + 2], 100, 1);

    struct Case {
        int width;
        int front, others;
        float offsets[4], all;
    };
    // 204 / 255 is 0.8 and 102 / 255 is 0.4, so the mean over four cameras is (0.8 + 3 * 0.4) / 4
    // = 0.5. The offsets lead to that mean: -0.3 for the front camera and 0.1 for the others.
    const Case cases[] = {
        {2560, 204, 102, {-0.3f, 0.1f, 0.1f, 0.1f}, 0.5f},
        {1280, 204, 102, {-0.3f, 0.1f, 0.1f, 0.1f}, 0.5f},
        {2560, 90, 90, {0, 0, 0, 0}, 90 / 255.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        cv::Mat pic(c.width * 1440 / 2560, c.width, CV_8UC1, cv::Scalar(c.others));
        const double f = 2560.0 / c.width;
        // Rectangles 0 and 2 are the front camera's share of the two front corners, so these alone
        // get its grey level.
        for (int r : {0, 2}) {
            // Scaled down by f for the half-size picture, with one pixel more in width so that
            // truncation leaves no strip of the other grey inside the measured area.
            int x = (int)((100 + 300 * r) / f), y = (int)(100 / f), w = (int)(rects[4 * r + 2] / f) + 1;
            pic(cv::Rect(x, y, w, w)).setTo(c.front);
        }
        ASSERT_TRUE(cv::imwrite(root.path("/sdcard/avm/pic.bmp"), pic));
        GetPicLuma();
        for (int k = 0; k < 4; k++) {
            EXPECT_NEAR(p.lumaOffsets[k], c.offsets[k], 1e-5) << k;
        }
        EXPECT_NEAR(p.lumaAll, c.all, 1e-5);
    }
    // 2460 + 100 comes out at exactly 2560, so touching the right edge is already refused, as 1401
    // + 39 = 1440 is at the bottom. An empty rectangle is refused as well.
    EXPECT_EQ(calLuma(2460, 0, 100, 10), -1);
    EXPECT_EQ(calLuma(0, 0, 0, 10), -1);
    EXPECT_EQ(calLuma(0, 1401, 10, 39), -1);
}

// Glyph sheets whose glyph g is filled with grey level g + 1 (blue channel),
// row 1 with g + 101.
void glyphSheets(const AvmTestRoot& root) {
    for (int type = 0; type < 3; type++) {
        // The first sheet has four glyphs of 76 by 146 and the second 36 glyphs of 70 by 130. The
        // letter A is glyph 10, after the ten digits, and so carries blue 11.
        cv::Mat first(146, 76 * 4, CV_8UC3, cv::Scalar(0, 0, 0)), letters(130, 70 * 36, CV_8UC3);
        for (int g = 0; g < 36; g++) {
            letters(cv::Rect(70 * g, 0, 70, 130)).setTo(cv::Scalar(g + 1, 0, 0));
        }
        std::filesystem::create_directories(root.path("/data/files/common/plate"));
        char name[64];
        snprintf(name, sizeof(name), "/data/files/common/plate/simple%d.bin", type);
        // OpenCV chooses the encoder by file extension, so each sheet is written as .png and then
        // renamed to the .bin name.
        cv::imwrite(root.path(name) + ".png", first);
        std::filesystem::rename(root.path(name) + ".png", root.path(name));
        snprintf(name, sizeof(name), "/data/files/common/plate/number%d.bin", type);
        cv::imwrite(root.path(name) + ".png", letters);
        std::filesystem::rename(root.path(name) + ".png", root.path(name));
    }
}

TEST(AvmPictures, plate_pictures_of_six_and_seven_characters) {
    AvmTestRoot root;
    glyphSheets(root);
    const std::string out = root.path("/data/files/common/plate//plate.png");
    struct Case {
        const char* text;
        int type, width;
        cv::Vec3b background;  // B, G, R
    };
    const Case cases[] = {
        {"A12345", 0, 80, {134, 0, 6}},
        {"a12345", 1, 80, {0, 204, 255}},
        {"A123456", 2, 87, {108, 216, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char text[16];
        strcpy(text, c.text);
        genPlate(0, text, c.type);
        EXPECT_STREQ(text, c.text) << "the host's text is left as it was";
        cv::Mat plate = cv::imread(out, cv::IMREAD_COLOR);
        // The picture is composed 577 wide for six characters and 73 wider for seven, then shrunk.
        // Composed column 127 thus lands in column 127 * 80 / 577 = 17 or 127 * 87 / 650 = 16.
        ASSERT_EQ(plate.cols, c.width);
        ASSERT_EQ(plate.rows, 25);
        EXPECT_EQ(plate.at<cv::Vec3b>(1, 1), c.background);
        // the letter's glyph (10 + 1 in blue) fills the middle of its box at x 92..162
        EXPECT_EQ(plate.at<cv::Vec3b>(12, (int)(127 * plate.cols / (577.0 + 73 * (c.width == 87))))[0], 11);
        EXPECT_EQ(GetPicSize(nullptr), c.width == 87 ? 1 : 0);
    }
    // Removed first, so that a file found below could only come from one of the refused calls.
    std::filesystem::remove(out);
    // The last literal is split in two because a hex escape would otherwise take in the digits 4
    // and 5 as well.
    for (const char* bad : {"", "A12", "A1 345", "A12\xff""45"}) {
        genPlate(0, bad, 0);
        EXPECT_FALSE(std::filesystem::exists(out)) << bad;
    }
    genPlate(99, "A12345", 0);  // first glyph outside its sheet
    genPlate(0, nullptr, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(AvmPictures, tyre_glyphs_land_where_their_values_say) {
    AvmTestRoot root;
    EXPECT_EQ(genTirePressure(205, 0, 20, 0, 0), -1);  // no sheets yet
    std::filesystem::create_directories(root.path("/data/files/common/pressure"));
    // The sheet is 18 glyphs wide and two rows deep. Column c has blue c + 1 in the upper row and
    // c + 101 in the lower, so one pixel tells both the glyph and its row.
    cv::Mat back(342, 568, CV_8UC4, cv::Scalar(0, 0, 0, 255)), sheet(260, 1260, CV_8UC4);
    for (int x = 0; x < 1260; x += 70) {
        for (int row = 0; row < 2; row++) {
            sheet(cv::Rect(x, 130 * row, 70, 130)).setTo(cv::Scalar(x / 70 + 1 + 100 * row, 0, 0, 255));
        }
    }
    const std::string q = root.path("/data/files/common/pressure/");
    cv::imwrite(q + "b.png", back);
    std::filesystem::rename(q + "b.png", q + "background.bin");
    cv::imwrite(q + "n.png", sheet);
    std::filesystem::rename(q + "n.png", q + "number.bin");

    // the placed picture, before it is shrunk: read back through a 1:1 resize
    // is not possible, so compare the shrunk cells (7.1 px per 100)
    auto cell = [&](int x, int y) {
        // Takes the centre of a 70 by 130 glyph and scales it to the 80 by 50 result: place (176,
        // 28) is read at column 29, row 13.
        cv::Mat out = cv::imread(q + "pressure.png", cv::IMREAD_UNCHANGED);
        return (int)out.at<cv::Vec4b>((int)((y + 65) * 50 / 342.0), (int)((x + 35) * 80 / 568.0))[0];
    };
    struct Case {
        int pressure, pressureAlert, temperature, temperatureAlert;
        struct {
            int x, y, glyph;
        } at[5];
    };
    // Blue is the digit plus 1, or plus 101 when the alert flag selects the lower row: 205 with an
    // alert gives 103, 101 and 106. A lone 7 fills only the rightmost place and the other two stay
    // 0. Temperature 99 draws nothing, and -5 puts glyph 16, seen as 17, before the digit.
    const Case cases[] = {
        {7, 0, 99, 0, {{176, 28, 8}, {103, 28, 0}, {30, 28, 0}, {176, 212, 0}}},
        {205, 1, -5, 0, {{30, 28, 103}, {103, 28, 101}, {176, 28, 106}, {30, 212, 17}, {176, 212, 6}}},
        {42, 0, 31, 1, {{103, 28, 5}, {176, 28, 3}, {103, 212, 104}, {176, 212, 102}, {352, 212, 115}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressure);
        ASSERT_EQ(genTirePressure(c.pressure, c.pressureAlert, c.temperature, c.temperatureAlert, 0), 1);
        for (const auto& a : c.at) {
            // Cases with fewer than five places leave zeroed entries at the end, and x = 0 marks
            // those.
            if (a.x != 0) {
                EXPECT_NEAR(cell(a.x, a.y), a.glyph, 1) << a.x << "," << a.y;
            }
        }
    }
    // The layout has three places for the pressure, so a fourth digit is an error.
    EXPECT_EQ(genTirePressure(1000, 0, 0, 0, 0), -1);
    cv::imwrite(q + "b.png", cv::Mat(342, 568, CV_8UC3, cv::Scalar(0, 0, 0)));  // glyphs cannot be copied onto it
    std::filesystem::rename(q + "b.png", q + "background.bin");
    EXPECT_EQ(genTirePressure(7, 0, 0, 0, 0), -1);
    EXPECT_EQ(genTirePressure(-1, 0, 0, 0, 0), -1);
}

}  // namespace

namespace {

// Four solid cameras in the 2 x 2 composite: front red, rear green, left
// blue, right yellow (R, G, B).
const unsigned char kCameraColours[4][3] = {{220, 0, 0}, {0, 220, 0}, {0, 0, 220}, {220, 220, 0}};

GLuint compositeTexture() {
    cv::Mat rgba(288, 512, CV_8UC4);
    for (int c = 0; c < 4; c++) {
        const unsigned char* k = kCameraColours[c];
        // The low bit of the camera number picks the column and the higher bit the row, so camera
        // 2 is at the lower left. Channels are stored as R, G, B, A for GL, not in OpenCV's usual
        // order.
        rgba(cv::Rect((c & 1) * 256, (c / 2) * 144, 256, 144)).setTo(cv::Scalar(k[0], k[1], k[2], 255));
    }
    return AvmNearestTexture(rgba);
}

// Draws the flat view from four plainly coloured cameras and reads it back, so a pixel's colour
// names the camera it came from. The context must be current before AvmInit and stay so through
// the read.
TEST(AvmTopView, each_sector_shows_its_camera_and_the_corners_blend) {
    AvmTestRoot root;
    const int width = 240, height = 400;
    RenderPbufferContext gl(width, height);
    ASSERT_TRUE(gl.IsCurrent());
    ViewParam& p = *pViewParam;
    p.pictureTextures = 1;
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    const float X = p.flat.halfWidth, Y = p.flat.halfLength;
    const cv::Mat bgr = AvmReadTopView(compositeTexture(), width, height);
    ASSERT_FALSE(bgr.empty());
    // PNG is lossless, so the trip through the file leaves the colours as they were drawn.
    const std::string png = root.path("/top.png");
    ASSERT_TRUE(cv::imwrite(png, bgr));
    const cv::Mat shot = cv::imread(png, cv::IMREAD_COLOR);
    // Maps ground coordinates to a pixel: x from -X to X runs over the columns, and y is flipped
    // because rows count downwards, so (0, 0) is column 120, row 200. Points must lie inside the
    // view, as x = X would give column 240, one past the end. The result is turned from B, G, R to
    // R, G, B.
    auto at = [&](float gx, float gy) {
        const int col = (int)((gx / X + 1) / 2 * width), row = (int)((1 - gy / Y) / 2 * height);
        const cv::Vec3b v = shot.at<cv::Vec3b>(row, col);
        return cv::Vec3i(v[2], v[1], v[0]);
    };
    // Half the size of the car's area after trimming. The samples lie midway between its edge and
    // the edge of the view, well away from the corner bands.
    const float W = (float)(p.areaWidth - p.marginTrimW) / 2, L = (float)(p.areaLength - p.marginTrimL) / 2;
    const struct {
        float x, y;
        int camera;
    } sectors[] = {{0, (L + Y) / 2, 0}, {0, -(L + Y) / 2, 1}, {-(W + X) / 2, 0, 2}, {(W + X) / 2, 0, 3}};
    for (const auto& s : sectors) {
        const cv::Vec3i got = at(s.x, s.y);
        for (int ch = 0; ch < 3; ch++) {
            EXPECT_NEAR(got[ch], kCameraColours[s.camera][ch], 2) << "camera " << s.camera << " channel " << ch;
        }
    }
    EXPECT_EQ(at(0, 0), cv::Vec3i(0, 0, 0)) << "the car's place stays clear";

    // across each corner band, from its side seam to its front or rear seam,
    // the side camera's share falls off in steps, not at once
    const struct {
        // At the front right, red meets yellow and only yellow has green, hence channel 1. At the
        // rear right, green meets yellow and red tells them apart, hence channel 0. On the left
        // the side camera is the only blue one.
        int dirX, dirY, sideChannel;  // channel that only the side camera lights
    } corners[] = {{1, 1, 1}, {-1, 1, 2}, {1, -1, 0}, {-1, -1, 2}};
    for (const auto& c : corners) {
        SCOPED_TRACE("corner " + std::to_string(c.dirX) + "," + std::to_string(c.dirY));
        const float x = W + 0.5f * (X - W), o = c.dirY > 0 ? p.flat.frontSeamOffset : p.flat.rearSeamOffset;
        // The side seam is the line of slope s through the corner (W, L), and y0 is its height at
        // x. The front or rear seam lies o further out.
        const float s = c.dirY > 0 ? p.flat.frontSeamSlope : p.flat.rearSeamSlope, y0 = L + s * (x - W);
        int first = 0, last = 0, between = 0;
        for (int i = 1; i <= 9; i++) {
            // Nine samples from a tenth to nine tenths of the band, which keeps clear of both
            // seams.
            cv::Vec3i v = at(c.dirX * x, c.dirY * (y0 + o * i / 10.0f));
            const int side = v[c.sideChannel];
            first = i == 1 ? side : first;
            last = side;
            // A full side camera reads 220 in this channel and none reads 0, so values strictly
            // between 30 and 190 are real mixtures. A hard switch from one camera to the other
            // would count none, and the check below wants two.
            between += side > 30 && side < 190;
        }
        EXPECT_GT(first, last + 60);
        EXPECT_GE(between, 2);
    }
}

}  // namespace
