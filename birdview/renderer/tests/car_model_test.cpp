// Car model files: both loaders build the same buffers from one mesh, weld
// within their tolerance, regroup by material, keep wheel triangles whole
// and refuse cut-short or hostile files without reading past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "car_model_writer.h"
#include "RvmModel.h"
#include "VmdModel.h"

namespace {

// Accepts only paint.png with more than 4 bytes and gives it id 7; any other name or a shorter
// payload gives 0. The fixtures carry 5 or 8 bytes under that name, so a 7 in a material shows
// that both name and length reached the callback.
unsigned StandInDecode(void*, const char* name, const uint8_t*, size_t length)
{
    return length > 4 && std::strcmp(name, "paint.png") == 0 ? 7 : 0;
}
const CarTextureSource kTextures{StandInDecode, nullptr};

// The default SIZE_MAX is clamped to b.size(), so the loader is told the exact size of the vector
// and no more.
bool LoadVmd(const std::vector<uint8_t>& b, CarModelData& m, size_t length = SIZE_MAX)
{
    return VmdModel::LoadBuffer(b.data(), std::min(length, b.size()), m, kTextures);
}
bool LoadRvm(const std::vector<uint8_t>& b, CarModelData& m, size_t length = SIZE_MAX)
{
    return RvmModel::LoadBuffer(b.data(), std::min(length, b.size()), m, kTextures);
}

// Writes low byte first and overwrites in place, so the image keeps its length; 1025 becomes 01 04
// 00 00. The four bytes at the offset must already exist.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = (v >> (8 * k)) & 0xff;
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    // The top byte is widened before its shift, because as an int a value of 0x80 or more would
    // move into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Offsets inside an RVM image.
struct RvmLayout {
    size_t groupCount, firstGroup, jointCount, textureCount;
};
// Walks the image by its own counts without checking them, so it must be given a complete,
// unspoiled one. The offsets have to follow WriteRvm field by field.
RvmLayout Layout(const std::vector<uint8_t>& b)
{
    RvmLayout l{};
    const size_t n = Get32(b, 12);
    // 16 bytes of magic, version and vertex count, then 9 floats (36 bytes) per vertex, then 24
    // bytes of bounds: 16 + 24 + 36n.
    l.groupCount = 40 + 36 * n;
    l.firstGroup = l.groupCount + 4;
    size_t at = l.firstGroup;
    // A group is a 365-byte header, whose triangle count sits after the 32-byte name, followed by
    // 12 bytes of indices per triangle. The next header can only be found by stepping over this
    // one.
    for (uint32_t g = 0; g < Get32(b, l.groupCount); ++g)
        at += 365 + 12 * size_t{Get32(b, at + 32)};
    l.jointCount = at;
    // Each joint takes 88 bytes: two 32-byte names and six floats.
    l.textureCount = at + 4 + 88 * size_t{Get32(b, at)};
    return l;
}

}  // namespace

TEST(CarModelFiles, vmd_and_rvm_of_one_mesh_give_identical_buffers)
{
    const FixtureModel car = FixtureCar();
    // Guards against a fixture that has become nearly empty, which would let the comparisons pass
    // without proving much. The car has 192 body, 12 glass and 112 wheel triangles, 316 in all.
    ASSERT_GT(car.triangles.size(), 200u);
    CarModelData rvm;
    ASSERT_TRUE(LoadRvm(WriteRvm(car), rvm));
    // Versions 3 and 4 are written with 16-bit counts and version 5 with 32-bit ones. The last
    // case also puts a named 32-byte field ahead of the vertex count, which the loader has to step
    // over.
    struct { uint32_t version; bool field; } cases[] = {{3, false}, {4, false}, {5, false}, {5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " field " << c.field);
        CarModelData vmd;
        ASSERT_TRUE(LoadVmd(WriteVmd(car, c.version, c.field), vmd));
        EXPECT_EQ(vmd.positions, rvm.positions);
        EXPECT_EQ(vmd.texcoords, rvm.texcoords);
        EXPECT_EQ(vmd.normals, rvm.normals);
        // Must be an ASSERT, since the loop below indexes rvm.groups by the size of vmd.groups.
        ASSERT_EQ(vmd.groups.size(), rvm.groups.size());
        for (size_t g = 0; g < vmd.groups.size(); ++g) {
            EXPECT_EQ(vmd.groups[g].name, rvm.groups[g].name);
            EXPECT_EQ(vmd.groups[g].indices, rvm.groups[g].indices);
            EXPECT_EQ(vmd.groups[g].wheelTriangleCount, rvm.groups[g].wheelTriangleCount);
            EXPECT_EQ(vmd.groups[g].joint, rvm.groups[g].joint);
        }
        EXPECT_EQ(vmd.materials[0].textureId, 7u);
        EXPECT_EQ(rvm.materials[0].textureId, 7u);
        // Only Car_Paint, one of the three materials, names paint.png.
        EXPECT_EQ(vmd.textures.at(0).useCount, 1);
        // Joint numbers are positions in the fixture's joint list, where root is 0.
        EXPECT_EQ(vmd.rearAxisJoint, 1);
        EXPECT_EQ(vmd.frontRightJoint, 2);
        EXPECT_EQ(vmd.frontLeftJoint, 3);
        EXPECT_FLOAT_EQ(vmd.maxCorner.x, rvm.maxCorner.x);
        EXPECT_FLOAT_EQ(vmd.minCorner.y, rvm.minCorner.y);
    }
}

TEST(CarModelFiles, wheel_triangles_move_to_the_front_whole)
{
    CarModelData m;
    const FixtureModel car = FixtureCar();
    ASSERT_TRUE(LoadRvm(WriteRvm(car), m));
    const CarGroup& wheels = m.groups[1];
    // 4 wheels of 28 triangles; the hub on the body joint starts 8 of them.
    EXPECT_EQ(wheels.triangleCount, 112);
    // The hub is the first corner of 2 tread triangles and of the 6 in its side's fan. Those 8
    // count as body although their other corners are on the wheel, leaving 112 - 8 = 104.
    EXPECT_EQ(wheels.wheelTriangleCount, 104);
    // Every stored triangle is one of the file's, corners kept together.
    std::vector<std::array<uint32_t, 3>> file, loaded;
    const std::vector<uint8_t> rvm = WriteRvm(car);
    const RvmLayout l = Layout(rvm);
    // Steps over group 0, header and indices, to reach the header of group 1, the wheel material.
    size_t at = l.firstGroup + 365 + 12 * size_t{Get32(rvm, l.firstGroup + 32)};
    for (uint32_t t = 0; t < Get32(rvm, at + 32); ++t)
        file.push_back({Get32(rvm, at + 365 + 12 * t), Get32(rvm, at + 369 + 12 * t), Get32(rvm, at + 373 + 12 * t)});
    for (size_t t = 0; t < wheels.indices.size() / 3; ++t)
        loaded.push_back({wheels.indices[3 * t], wheels.indices[3 * t + 1], wheels.indices[3 * t + 2]});
    // Checks the order as loaded, so it has to run before the sort below. The first corner alone
    // decides whether a triangle belongs to the wheel part.
    for (size_t t = 0; t < loaded.size(); ++t) {
        const int j = CarModelParts::VertexJoint(m, loaded[t][0]);
        EXPECT_EQ(t < 104u, j >= 1 && j <= 3) << "triangle " << t;
    }
    // Sorting ignores the order of the triangles but not that of the corners inside one, so a
    // rotated or mixed triangle still fails the comparison.
    std::sort(file.begin(), file.end());
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(file, loaded);
}

TEST(CarModelFiles, corners_of_one_vertex_weld_within_tolerance)
{
    // Two triangles on file vertices 0, 1, 2 and 0, 2, 3 (and one pair at
    // the same place as vertex 0 under another number).
    auto mesh = [](float ds, bool textured) {
        FixtureModel m;
        m.vertices = {{{0, 0, 0}, 0}, {{1, 0, 0}, 0}, {{1, 0, 1}, 0}, {{0, 0, 1}, 0}, {{0, 0, 0}, 0}};
        auto c = [](uint32_t v, float s) { return FixtureCorner{v, {0, 1, 0}, s, 0.5f}; };
        // Vertices 0 to 4 give five welded vertices at least; vertex 4 shares a place with vertex
        // 0 but must stay apart. Only the second use of vertex 0 varies, by ds in s.
        m.triangles = {{{c(0, 0.25f), c(1, 0.5f), c(2, 0.5f)}}, {{c(0, 0.25f + ds), c(2, 0.5f), c(3, 0.5f)}},
                       {{c(4, 0.25f), c(1, 0.5f), c(3, 0.5f)}}};
        m.materials = {{"Car_Paint", {1, 1, 1, 1}, textured ? "paint.png" : ""}};
        m.groups = {{"all", 0, {0, 1, 2}}};
        m.textures = {{"paint.png", {1, 2, 3, 4, 5}}};
        return m;
    };
    // A difference of 0.0002 splits vertex 0 and gives 6, while 0.00005 welds and gives 5. Without
    // a texture even 0.5 is ignored, so the count returns to 5.
    struct { float ds; bool textured; int vertices; } cases[] = {
        {0, true, 5}, {0.0002f, true, 6}, {0.00005f, true, 5}, {0.5f, false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ds " << c.ds << " textured " << c.textured);
        CarModelData m;
        ASSERT_TRUE(LoadVmd(WriteVmd(mesh(c.ds, c.textured)), m));
        EXPECT_EQ(m.VertexCount(), c.vertices);
    }
}

TEST(CarModelFiles, vmd_groups_regroup_by_material_and_bounds_skip_high_joints)
{
    FixtureModel m;
    // The second number is the joint byte. With five joints, 7 is past the list, while 127 and 255
    // lie on either side of 128, where a byte stops being drawn as itself.
    m.vertices = {{{-1, 0, 0}, 0}, {{-2, 1, 0}, 0}, {{-3, 0, 1}, 7}, {{50, 0, 0}, 255}, {{40, 0, 0}, 127}};
    auto c = [](uint32_t v) { return FixtureCorner{v, {0, 1, 0}, 0, 0}; };
    m.triangles = {{{c(0), c(1), c(2)}}, {{c(0), c(2), c(1)}}, {{c(1), c(0), c(2)}}, {{c(3), c(4), c(0)}}};
    m.materials = {{"m0", {1, 1, 1, 1}, ""}, {"m1", {1, 1, 1, 1}, ""}, {"m2", {1, 1, 1, 1}, ""}};
    // A and C share material 2 with B between them, and no group uses material 1. The result must
    // have one group per material, with m1 present but empty.
    m.groups = {{"A", 2, {0}}, {"B", 0, {1, 3}}, {"C", 2, {2}}};
    m.joints.resize(5, {"j", "", {0, 0, 0}, {0, 0, 0}});
    CarModelData d;
    ASSERT_TRUE(LoadVmd(WriteVmd(m), d));
    ASSERT_EQ(d.groups.size(), 3u);
    EXPECT_EQ(d.groups[0].name, "m0");
    EXPECT_EQ(d.groups[0].triangleCount, 2);
    EXPECT_EQ(d.groups[1].triangleCount, 0);
    EXPECT_EQ(d.groups[2].triangleCount, 2);
    // Render group 2: A's triangle (corners 0,1,2) then C's (1,0,2).
    const std::vector<uint32_t> g2 = d.groups[2].indices;
    // Positions have a stride of four floats: x, y, z and the joint. Index 3 is the first corner
    // of the second triangle, file vertex 1 at x = -2.
    EXPECT_EQ(d.positions[4 * g2[0]], -1);
    EXPECT_EQ(d.positions[4 * g2[3]], -2);
    // Last corner on joint 7 of 5 joints: group joint 0.
    EXPECT_EQ(d.groups[2].joint, 0);
    // Joint bytes 255 and 127 leave the bounds; 255 is drawn as joint 0.
    EXPECT_FLOAT_EQ(d.maxCorner.x, -1);
    // The vertex at -3 is on joint 7, which has no entry among the five, yet it still counts
    // towards the bounds.
    EXPECT_FLOAT_EQ(d.minCorner.x, -3);
    bool saw127 = false, saw255 = false;
    for (int v = 0; v < d.VertexCount(); ++v) {
        saw127 = saw127 || d.positions[4 * v + 3] == 127;
        saw255 = saw255 || d.positions[4 * v + 3] == 255;
    }
    EXPECT_TRUE(saw127);
    EXPECT_FALSE(saw255);
}

TEST(CarModelFiles, cut_short_files_fail_without_reading_past_the_end)
{
    const FixtureModel car = FixtureCar();
    const std::vector<uint8_t> files[] = {WriteVmd(car, 4), WriteVmd(car, 5, true), WriteRvm(car)};
    for (const auto& whole : files) {
        // Tries each length within the last 700 bytes, where the joints and textures lie, and each
        // 61st before that to keep the run short. The loop ends below the full size, so the whole
        // file is never tried.
        for (size_t cut = 0; cut < whole.size(); cut += (whole.size() - cut < 700 ? 1 : 61)) {
            // An exact-size copy, so a read past it is caught by the sanitizers.
            const std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
            CarModelData m;
            // The kind is read from the whole file because a cut below 8 bytes has lost its magic.
            const bool vmd = std::memcmp(whole.data(), "VELKOVMD", 8) == 0;
            EXPECT_FALSE(vmd ? LoadVmd(part, m) : LoadRvm(part, m)) << "cut at " << cut << " of " << whole.size();
        }
    }
}

TEST(CarModelFiles, hostile_counts_and_indices_are_refused)
{
    const std::vector<uint8_t> good = WriteRvm(FixtureCar());
    const RvmLayout l = Layout(good);
    const size_t n = Get32(good, 12);
    // Each entry breaks one field of a good image. Some counts are picked to wrap in 32-bit
    // arithmetic: 0x15555556 triangles of 12 bytes come to 8, and 0x02e8ba2f joints of 88 bytes
    // come to 40, so a size check done in 32 bits would let them through. A texture length of 9 is
    // one more than the 8 bytes left.
    struct { const char* what; std::function<void(std::vector<uint8_t>&)> spoil; } cases[] = {
        {"version 5", [](auto& b) { Put32(b, 8, 5); }},
        {"no vertices", [](auto& b) { Put32(b, 12, 0); }},
        {"vertex count past the file", [](auto& b) { Put32(b, 12, 0x7fffffff); }},
        {"negative vertex count", [](auto& b) { Put32(b, 12, 0x80000000u); }},
        {"no groups", [&](auto& b) { Put32(b, l.groupCount, 0); }},
        {"1025 groups", [&](auto& b) { Put32(b, l.groupCount, 1025); }},
        {"129 groups", [&](auto& b) { Put32(b, l.groupCount, 129); }},
        {"triangle count past the file", [&](auto& b) { Put32(b, l.firstGroup + 32, 0x15555556); }},
        {"negative triangle count", [&](auto& b) { Put32(b, l.firstGroup + 32, 0xffffffffu); }},
        {"index at the vertex count", [&](auto& b) { Put32(b, l.firstGroup + 365, uint32_t(n)); }},
        {"negative index", [&](auto& b) { Put32(b, l.firstGroup + 369, 0xfffffff0u); }},
        {"joint count past the file", [&](auto& b) { Put32(b, l.jointCount, 0x02e8ba2f); }},
        {"129 textures", [&](auto& b) { Put32(b, l.textureCount, 129); }},
        {"texture length past the file", [&](auto& b) { Put32(b, l.textureCount + 4 + 128, 9); }},
        {"negative texture length", [&](auto& b) { Put32(b, l.textureCount + 4 + 128, 0xfffffff8u); }},
        {"bad magic", [](auto& b) { b[3] ^= 1; }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        c.spoil(b);
        CarModelData m;
        EXPECT_FALSE(LoadRvm(b, m)) << c.what;
    }
    // The untouched image must load, or the refusals above could come from something other than
    // the spoiled field.
    CarModelData ok;
    EXPECT_TRUE(LoadRvm(good, ok));

    // Well-formed groups past the 128 the index-list table holds.
    for (size_t groups : {128u, 129u}) {
        FixtureModel many = FixtureCar();
        many.groups.clear();
        // RVM groups are written one per material, so the number of materials sets the count. Only
        // materials 0 to 2 receive triangles; the rest are valid groups with none.
        many.materials.resize(groups, many.materials[1]);
        for (size_t g = 0; g < groups; ++g)
            many.groups.push_back({"g", uint8_t(g % 3), {uint32_t(g)}});
        CarModelData m;
        EXPECT_EQ(LoadRvm(WriteRvm(many), m), groups == 128u) << groups << " groups";
    }

    const FixtureModel car = FixtureCar();
    for (uint32_t version : {2u, 6u}) {
        CarModelData m;
        EXPECT_FALSE(LoadVmd(WriteVmd(car, version), m)) << "vmd version " << version;
    }
    // These go through WriteVmd because it copies the numbers out unchanged, while WriteRvm uses
    // them as subscripts into the model.
    FixtureModel badVertex = car, badTriangle = car;
    badVertex.triangles[3].c[1].vertex = static_cast<uint32_t>(car.vertices.size());
    badTriangle.groups[1].triangles.push_back(static_cast<uint32_t>(car.triangles.size()));
    CarModelData m1, m2;
    EXPECT_FALSE(LoadVmd(WriteVmd(badVertex), m1)) << "vertex index at the count";
    EXPECT_FALSE(LoadVmd(WriteVmd(badTriangle), m2)) << "triangle index at the count";
}

TEST(CarModelFiles, names_filling_their_field_end_at_it)
{
    FixtureModel car = FixtureCar();
    car.materials[1].name = std::string(32, 'w');
    // The writer cuts 40 characters to 32 and leaves no zero byte, so the parent name follows
    // directly and a read up to the next zero would run into it.
    car.joints[0].name = std::string(40, 'j');
    CarModelData m;
    ASSERT_TRUE(LoadRvm(WriteRvm(car), m));
    EXPECT_EQ(m.groups[1].name, std::string(32, 'w'));
    EXPECT_EQ(m.joints[0].name, std::string(32, 'j'));
    EXPECT_EQ(m.joints[1].parentName, "root");
}
