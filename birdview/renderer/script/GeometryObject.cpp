/*
 * Packs a geometry into one flat byte image for the disk and rebuilds it from such an image. Both
 * directions walk the same fields in the same order, in the machine's own byte order, so a change
 * to one needs its twin in the other and in the size constants. No marker tells which optional
 * blocks are present: the reader infers them from the texture name and the total length. It fills
 * a local object and moves it over the instance as the last step.
 */
#include "GeometryObject.h"

#include <cstdio>
#include <cstring>

#include "CarModelData.h"

namespace {

struct Writer {
    std::vector<uint8_t> b;
    void Raw(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
    void I32(int32_t v) { Raw(&v, 4); }
    void F(float v) { Raw(&v, 4); }
    void Floats(const float* v, size_t n) { Raw(v, 4 * n); }
    // The text is cut to field - 1 bytes so that the zeroed field keeps a closing zero: 300
    // characters in a 256-byte field leave 255 and the terminator.
    void Text(const std::string& s, size_t field)
    {
        std::vector<uint8_t> f(field, 0);
        std::memcpy(f.data(), s.data(), std::min(s.size(), field - 1));
        Raw(f.data(), field);
    }
    void Zeros(size_t n) { b.insert(b.end(), n, 0); }
};

}  // namespace

std::vector<uint8_t> GeometryObject::Serialize() const
{
    Writer w;
    const int v = VertexCount();
    w.I32(static_cast<int32_t>(texture));
    w.I32(static_cast<int32_t>(indices.size()));
    w.I32(v);
    w.I32(static_cast<int32_t>(labels.size()));
    w.Floats(singleColour, 4);
    for (int x : {primitiveMode, srcRgbBlend, dstRgbBlend, srcAlphaBlend, dstAlphaBlend})
        w.I32(x);
    w.F(lineWidth);
    w.Text(textureFile, 256);
    w.b.push_back(depthTest ? 1 : 0);
    w.b.push_back(cullDisable ? 1 : 0);
    // Fills the two flag bytes up to four, which the reader takes in one go; this brings the
    // header to 316 bytes.
    w.Zeros(2);
    w.Raw(indices.data(), 4 * indices.size());
    w.Floats(vertices.data(), vertices.size());
    if (!textureFile.empty()) {
        // A named texture without coordinates still writes the block the
        // reader expects.
        if (texcoords.size() == 2 * size_t(v))
            w.Floats(texcoords.data(), texcoords.size());
        else
            w.Zeros(8 * size_t(v));
    }
    // Colours go out only as a complete set of four per vertex, since the reader could not account
    // for the length of a partial one.
    if (colours.size() == 4 * size_t(v))
        w.Floats(colours.data(), colours.size());
    for (const GeometryLabel& l : labels) {
        w.Text(l.text, 256);
        w.Floats(l.position, 3);
        w.F(l.height);
        w.Floats(l.colour, 3);
        w.b.push_back(l.fixSize ? 1 : 0);
        w.Text(l.alignment, 256);
        w.Zeros(3);
    }
    return w.b;
}

bool GeometryObject::Deserialize(const uint8_t* data, size_t length)
{
    if (length < kHeaderSize)
        return false;
    ModelBytes in(data, length);
    int32_t savedTexture, i, v, l;
    GeometryObject g;
    uint8_t flags[4];
    in.I32(savedTexture);
    in.I32(i);
    in.I32(v);
    in.I32(l);
    in.Floats(g.singleColour, 4);
    int32_t settings[5];
    for (int32_t& s : settings)
        in.I32(s);
    in.F32(g.lineWidth);
    in.Name(g.textureFile, 256);
    in.Bytes(flags, 4);
    if (i < 0 || v < 0 || l < 0)
        return false;
    if (g.textureFile.size() > 255)
        g.textureFile.resize(255);
    g.primitiveMode = settings[0];
    g.srcRgbBlend = settings[1];
    g.dstRgbBlend = settings[2];
    g.srcAlphaBlend = settings[3];
    g.dstAlphaBlend = settings[4];
    g.depthTest = flags[0] != 0;
    g.cullDisable = flags[1] != 0;

    // Every block's size from the counts, in 64 bits: the counts must
    // account for the file exactly, with or without the colour block.
    const uint64_t fixed = 4ull * uint64_t(i) + 12ull * uint64_t(v) + (g.textureFile.empty() ? 0 : 8ull * uint64_t(v));
    const uint64_t labelBytes = uint64_t(kLabelSize) * uint64_t(l);
    const uint64_t rest = in.Remaining();
    bool withColours;
    // With 3 indices, 3 vertices, no texture name and no labels, 12 + 36 = 48 bytes must remain,
    // or 96 with colours. Without vertices both sums are equal, and v > 0 settles that case as no
    // colours.
    if (v > 0 && rest == fixed + 16ull * uint64_t(v) + labelBytes)
        withColours = true;
    else if (rest == fixed + labelBytes)
        withColours = false;
    else
        return false;

    // The counts already match the bytes at hand, so these allocations cannot outgrow the input.
    g.indices.resize(size_t(i));
    in.Bytes(g.indices.data(), 4 * size_t(i));
    for (int32_t index : g.indices)
        if (index < 0 || index >= v)
            return false;
    g.vertices.resize(3 * size_t(v));
    in.Floats(g.vertices.data(), g.vertices.size());
    if (!g.textureFile.empty()) {
        g.texcoords.resize(2 * size_t(v));
        in.Floats(g.texcoords.data(), g.texcoords.size());
    }
    if (withColours) {
        g.colours.resize(4 * size_t(v));
        in.Floats(g.colours.data(), g.colours.size());
    }
    g.labels.resize(size_t(l));
    for (GeometryLabel& label : g.labels) {
        uint8_t fix, pad[3];
        in.Name(label.text, 256);
        in.Floats(label.position, 3);
        in.F32(label.height);
        in.Floats(label.colour, 3);
        in.U8(fix);
        in.Name(label.alignment, 256);
        in.Bytes(pad, 3);
        label.fixSize = fix != 0;
        if (label.text.size() > 255)
            label.text.resize(255);
        if (label.alignment.size() > 255)
            label.alignment.resize(255);
    }
    *this = std::move(g);
    return true;
}

bool GeometryObject::Save(const char* path) const
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    const std::vector<uint8_t> image = Serialize();
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose stands first so that the file is closed even after a short write; its result counts
    // because buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && written;
}
