/*
 * Builds a small car mesh in memory and serialises any such mesh as a VMD or an RVM image. Box and
 * Wheel append vertices and triangles to the model that FixtureCar assembles. WriteVmd stores the
 * mesh as it stands, with attributes on each triangle corner and groups that list triangle
 * numbers. WriteRvm welds the corners and regroups by material itself, so its buffers are an
 * independent answer to compare a VMD loader with. Both append through Out and share the joint and
 * texture sections, and the field order in each is the file format the tests compute offsets from.
 */
#include "car_model_writer.h"

#include <cmath>
#include <cstring>
#include <map>

namespace {

struct Out {
    std::vector<uint8_t> b;
    void Raw(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
    void U8(uint8_t v) { b.push_back(v); }
    // Keeps the low 16 bits only, so a count written this way must not exceed 65535.
    void U16(uint32_t v) { U8(v & 0xff); U8((v >> 8) & 0xff); }
    void U32(uint32_t v) { U16(v & 0xffff); U16(v >> 16); }
    // Copies the float as it lies in memory, which agrees with the low-byte-first integers on a
    // little-endian host.
    void F(float v) { Raw(&v, 4); }
    // Pads with zeros to the field size and cuts longer names. A name that fills the field, such
    // as 32 characters in 32, has no terminator.
    void Name(const std::string& s, size_t field)
    {
        std::vector<uint8_t> f(field, 0);
        std::memcpy(f.data(), s.data(), std::min(s.size(), field));
        Raw(f.data(), field);
    }
};

// Appends six separate faces and files their triangles under the given group, which must already
// exist; steps must be at least 1. With 4 steps a face has 25 vertices and 32 triangles, so the
// body has 150 and 192.
void Box(FixtureModel& m, uint32_t group, uint8_t joint, const float lo[3], const float hi[3], int steps)
{
    // Each face a steps x steps grid with its own vertices, so its normals
    // stay flat.
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            // The two other axes in cyclic order: for axis 1, u is 2 and v is 0.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            // Taken before the face adds its vertices, so corner numbers count from this face's
            // first one.
            const uint32_t base = static_cast<uint32_t>(m.vertices.size());
            for (int i = 0; i <= steps; ++i)
                for (int j = 0; j <= steps; ++j) {
                    FixtureModel::Vertex vx{};
                    vx.xyz[axis] = side ? hi[axis] : lo[axis];
                    vx.xyz[u] = lo[u] + (hi[u] - lo[u]) * i / steps;
                    vx.xyz[v] = lo[v] + (hi[v] - lo[v]) * j / steps;
                    vx.joint = joint;
                    m.vertices.push_back(vx);
                }
            float n[3] = {0, 0, 0};
            n[axis] = side ? 1.0f : -1.0f;
            auto corner = [&](int i, int j) {
                // Row by row, in the order the vertices were pushed: with 4 steps, corner(1, 2) is
                // base + 7.
                FixtureCorner c{base + static_cast<uint32_t>(i * (steps + 1) + j), {n[0], n[1], n[2]},
                                float(i) / steps, float(j) / steps};
                return c;
            };
            for (int i = 0; i < steps; ++i)
                for (int j = 0; j < steps; ++j) {
                    // The current size is the number the next triangle will get, so it has to be
                    // recorded before the push.
                    m.groups[group].triangles.push_back(static_cast<uint32_t>(m.triangles.size()));
                    m.triangles.push_back({{corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)}});
                    m.groups[group].triangles.push_back(static_cast<uint32_t>(m.triangles.size()));
                    m.triangles.push_back({{corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)}});
                }
        }
}

// Appends two rings of 8 vertices and 28 triangles, 16 for the tread and 6 for each side. Tread
// and sides share the ring vertices but give them different normals, so each splits when the
// corners are welded.
void Wheel(FixtureModel& m, uint32_t group, uint8_t joint, float x, float z)
{
    constexpr int kSegments = 8;
    constexpr float kRadius = 0.35f, kWidth = 0.2f;
    const uint32_t base = static_cast<uint32_t>(m.vertices.size());
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < kSegments; ++k) {
            // A full turn in radians shared over the segments. The centre is one radius up, so the
            // wheel rests on y = 0, and k = 2 is the top at 0.7.
            const float a = 6.2831853f * k / kSegments;
            m.vertices.push_back({{x + kRadius * std::cos(a), kRadius + kRadius * std::sin(a),
                                   z + (side ? kWidth : -kWidth) / 2},
                                  joint});
        }
    // The rear right hub sits on the body joint, so some of its triangles
    // mix wheel and body corners.
    if (joint == 1 && z > 0)
        m.vertices[base].joint = 0;
    for (int k = 0; k < kSegments; ++k) {
        // Wraps 7 to 0 so the ring closes. The angle wraps too, to exactly 0 and not a full turn,
        // so both uses of that corner get bit-equal normals and weld into one vertex.
        const int k2 = (k + 1) % kSegments;
        const float a = 6.2831853f * k / kSegments, a2 = 6.2831853f * k2 / kSegments;
        auto c = [&](int side, int kk, float ang) {
            return FixtureCorner{base + static_cast<uint32_t>(side * kSegments + kk),
                                 {std::cos(ang), std::sin(ang), 0}, 0, 0};
        };
        m.groups[group].triangles.push_back(static_cast<uint32_t>(m.triangles.size()));
        m.triangles.push_back({{c(0, k, a), c(1, k, a), c(1, k2, a2)}});
        m.groups[group].triangles.push_back(static_cast<uint32_t>(m.triangles.size()));
        m.triangles.push_back({{c(0, k, a), c(1, k2, a2), c(0, k2, a2)}});
    }
    for (int side = 0; side < 2; ++side)
        for (int k = 1; k + 1 < kSegments; ++k) {
            auto c = [&](int kk) {
                return FixtureCorner{base + static_cast<uint32_t>(side * kSegments + kk),
                                     {0, 0, side ? 1.0f : -1.0f}, 0, 0};
            };
            m.groups[group].triangles.push_back(static_cast<uint32_t>(m.triangles.size()));
            m.triangles.push_back({{c(0), c(k), c(k + 1)}});
        }
}

}  // namespace

// Makes 238 vertices and 316 triangles. Tests rely on the order of materials, groups and joints
// here, for example the wheel material at 1 and the front joints at 2 and 3.
FixtureModel FixtureCar()
{
    FixtureModel m;
    m.materials = {{"Car_Paint", {1, 0.5f, 0, 1}, "paint.png"},
                   {"wheel", {0.1f, 0.1f, 0.1f, 1}, ""},
                   {"glass", {0.2f, 0.3f, 0.4f, 0.5f}, ""}};
    m.groups = {{"body", 0, {}}, {"tyres", 1, {}}, {"windows", 2, {}}};
    m.joints = {{"root", "", {0, 0, 0}, {0, 0, 0}},
                {"rearAxis", "root", {0, 0, 0}, {-1.4f, 0.35f, 0}},
                {"frontRight", "root", {0, 0, 0}, {1.4f, 0.35f, 0.8f}},
                {"frontLeft", "root", {0, 0, 0}, {1.4f, 0.35f, -0.8f}}};
    const float bodyLo[3] = {-2.2f, 0.3f, -0.85f}, bodyHi[3] = {2.2f, 1.3f, 0.85f};
    Box(m, 0, 0, bodyLo, bodyHi, 4);
    const float glassLo[3] = {-1.0f, 1.3f, -0.7f}, glassHi[3] = {0.8f, 1.7f, 0.7f};
    Box(m, 2, 0, glassLo, glassHi, 1);
    // The joint passed for each wheel has to match the joint list above: both rear wheels share
    // joint 1, and each front wheel has its own.
    Wheel(m, 1, 1, -1.4f, 0.8f);
    Wheel(m, 1, 1, -1.4f, -0.8f);
    Wheel(m, 1, 2, 1.4f, 0.8f);
    Wheel(m, 1, 3, 1.4f, -0.8f);
    // Any bytes: the tests decode through a stand-in.
    m.textures = {{"paint.png", {0x89, 'P', 'N', 'G', 1, 2, 3, 4}}};
    return m;
}

// The count is left to the callers because its width differs: 16 bits in VMD, 32 in RVM.
static void Joints(Out& o, const FixtureModel& m)
{
    for (const auto& j : m.joints) {
        o.Name(j.name, 32);
        o.Name(j.parent, 32);
        for (float r : j.rotation) o.F(r);
        for (float p : j.position) o.F(p);
    }
}

static void Textures(Out& o, const FixtureModel& m)
{
    for (const auto& t : m.textures) {
        o.Name(t.name, 128);
        // The length follows a 128-byte name and is the only guide to where the next entry starts.
        o.U32(static_cast<uint32_t>(t.bytes.size()));
        o.Raw(t.bytes.data(), t.bytes.size());
    }
}

std::vector<uint8_t> WriteVmd(const FixtureModel& m, uint32_t version, bool withField)
{
    Out o;
    // Any version other than 5 gets the 16-bit layout, so an image of version 2 or 6 differs from
    // a version 4 one only in its version word.
    const bool wide = version == 5;
    auto count = [&](uint32_t v) { wide ? o.U32(v) : o.U16(v); };
    o.Raw("VELKOVMD", 8);
    // The flag shares the version word: version 5 with the field is written as 0x10005.
    o.U32(version | (withField ? 0x10000u : 0u));
    if (withField)
        o.Name("extra", 32);
    count(static_cast<uint32_t>(m.vertices.size()));
    for (const auto& v : m.vertices) {
        for (float f : v.xyz) o.F(f);
        o.U8(v.joint);
    }
    count(static_cast<uint32_t>(m.triangles.size()));
    for (const auto& t : m.triangles) {
        // Stored by attribute, not by corner: three vertex numbers, nine normal floats, three s,
        // then three t. Numbers are written unchecked, which lets tests produce bad indices.
        for (const auto& c : t.c) count(c.vertex);
        for (const auto& c : t.c)
            for (float f : c.normal) o.F(f);
        for (const auto& c : t.c) o.F(c.s);
        for (const auto& c : t.c) o.F(c.t);
    }
    o.U16(static_cast<uint32_t>(m.groups.size()));
    for (const auto& g : m.groups) {
        o.Name(g.name, 32);
        // Stays 16 bits even when the triangle numbers after it are 32 bits wide.
        o.U16(static_cast<uint32_t>(g.triangles.size()));
        for (uint32_t t : g.triangles) count(t);
        o.U8(g.material);
    }
    o.U16(static_cast<uint32_t>(m.materials.size()));
    for (const auto& mat : m.materials) {
        o.Name(mat.name, 32);
        for (int k = 0; k < 4; ++k) o.F(mat.diffuse[k] * 0.2f);
        for (int k = 0; k < 4; ++k) o.F(mat.diffuse[k]);
        for (int k = 0; k < 4; ++k) o.F(0.5f);
        for (int k = 0; k < 4; ++k) o.F(0);
        o.F(16);
        o.F(mat.diffuse[3]);
        o.U8(0);
        o.Name(mat.texture, 128);
        o.Name("", 128);
    }
    o.F(24);
    o.F(0);
    o.U32(0);
    o.U16(static_cast<uint32_t>(m.joints.size()));
    Joints(o, m);
    o.U16(static_cast<uint32_t>(m.textures.size()));
    Textures(o, m);
    return o.b;
}

// Produces what loading the VMD form should arrive at. Vertex, triangle and material numbers must
// be in range, since they are used as subscripts here.
std::vector<uint8_t> WriteRvm(const FixtureModel& m, uint32_t version)
{
    std::vector<float> pos, tex, nrm;
    std::map<std::vector<float>, uint32_t> welded;  // file vertex + attributes
    std::vector<std::vector<uint32_t>> lists(m.materials.size());
    std::vector<bool> textured(m.materials.size());
    for (size_t i = 0; i < m.materials.size(); ++i)
        for (const auto& t : m.textures)
            textured[i] = textured[i] || (!t.bytes.empty() && t.name == m.materials[i].texture);
    // Stays -1 for a triangle in no group; such a triangle still adds vertices, with its s and t
    // kept, but reaches no index list. If groups of several materials share a triangle, the
    // highest material number wins.
    std::vector<int> materialOf(m.triangles.size(), -1);
    for (size_t j = 0; j < m.materials.size(); ++j)
        for (const auto& g : m.groups)
            if (g.material == j)
                for (uint32_t t : g.triangles)
                    materialOf[t] = static_cast<int>(j);
    std::vector<uint32_t> corner(3 * m.triangles.size());
    for (size_t t = 0; t < m.triangles.size(); ++t)
        for (int c = 0; c < 3; ++c) {
            const FixtureCorner& k = m.triangles[t].c[c];
            const bool zero = materialOf[t] >= 0 && !textured[materialOf[t]];
            // Welds on exact equality, keyed by file vertex number, so vertices at one place stay
            // apart. Untextured materials drop s and t, letting corners that differ only there
            // merge. There is no tolerance, so it matches a tolerant loader only if corners of a
            // vertex are equal or clearly different.
            const std::vector<float> key = {float(k.vertex), zero ? 0 : k.s, zero ? 0 : k.t,
                                            k.normal[0], k.normal[1], k.normal[2]};
            auto it = welded.find(key);
            if (it == welded.end()) {
                // The size before the insert is the new vertex's number; 8 floats already in pos
                // make it vertex 2.
                it = welded.emplace(key, static_cast<uint32_t>(pos.size() / 4)).first;
                const auto& v = m.vertices[k.vertex];
                // Joint bytes from 128 up are stored as 0, so 127 passes unchanged and 255 becomes
                // 0.
                pos.insert(pos.end(), {v.xyz[0], v.xyz[1], v.xyz[2], float(v.joint >= 128 ? 0 : v.joint)});
                tex.insert(tex.end(), {key[1], key[2]});
                nrm.insert(nrm.end(), {key[3], key[4], key[5]});
            }
            corner[3 * t + c] = it->second;
        }
    // Groups of one material are joined in file order: with A on 2, B on 0 and C on 2, list 2
    // holds A's triangles and then C's.
    for (size_t j = 0; j < m.materials.size(); ++j)
        for (const auto& g : m.groups)
            if (g.material == j)
                for (uint32_t t : g.triangles)
                    lists[j].insert(lists[j].end(), &corner[3 * t], &corner[3 * t] + 3);

    Out o;
    o.Raw("VELKORVM", 8);
    o.U32(version);
    o.U32(static_cast<uint32_t>(pos.size() / 4));
    for (float f : pos) o.F(f);
    for (float f : tex) o.F(f);
    for (float f : nrm) o.F(f);
    // Starts beyond any expected coordinate so the first vertex replaces both ends. It covers the
    // file vertices whatever their joint or use, and the high corner is written first.
    float hi[3] = {-1e30f, -1e30f, -1e30f}, lo[3] = {1e30f, 1e30f, 1e30f};
    for (const auto& v : m.vertices)
        for (int k = 0; k < 3; ++k) {
            hi[k] = std::fmax(hi[k], v.xyz[k]);
            lo[k] = std::fmin(lo[k], v.xyz[k]);
        }
    for (float f : hi) o.F(f);
    for (float f : lo) o.F(f);
    // One group per material, not per source group. A material without triangles still gets its
    // header, with a count of 0, so group and material numbers stay equal.
    o.U32(static_cast<uint32_t>(m.materials.size()));
    for (size_t j = 0; j < m.materials.size(); ++j) {
        const auto& mat = m.materials[j];
        o.Name(mat.name, 32);
        o.U32(static_cast<uint32_t>(lists[j].size() / 3));
        for (int k = 0; k < 4; ++k) o.F(mat.diffuse[k] * 0.2f);
        for (int k = 0; k < 4; ++k) o.F(mat.diffuse[k]);
        for (int k = 0; k < 4; ++k) o.F(0.5f);
        for (int k = 0; k < 4; ++k) o.F(0);
        o.F(16);
        o.F(mat.diffuse[3]);
        o.U8(0);
        o.Name(mat.texture, 128);
        o.Name("", 128);
        for (uint32_t i : lists[j]) o.U32(i);
    }
    o.U32(static_cast<uint32_t>(m.joints.size()));
    Joints(o, m);
    o.U32(static_cast<uint32_t>(m.textures.size()));
    Textures(o, m);
    return o.b;
}
