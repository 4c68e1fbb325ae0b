// Geometry files: what is saved loads back the same, and a file whose
// counts do not account for its length, or whose indices pass the
// vertices, loads nothing.
#include <gtest/gtest.h>

#include <functional>

#include "GeometryObject.h"

namespace {

// Builds a filled GeometryObject, turns it into its byte image with Serialize and feeds that
// image, whole or spoiled, to Deserialize. The image starts with a 316-byte header holding the
// counts for indices, vertices and labels at offsets 4, 8 and 12, and the indices follow directly.
// Sample has ten vertices, so its highest index, 9, is the last valid one, and its twenty labels
// alternate their settings to show mix-ups between neighbours. Colours and texture coordinates are
// optional, which lets the tests try each combination of blocks.
GeometryObject Sample(bool colours, bool textured)
{
    GeometryObject g;
    for (int v = 0; v < 10; ++v) {
        g.vertices.insert(g.vertices.end(), {float(v), float(v) * 0.5f, -float(v)});
        if (colours)
            g.colours.insert(g.colours.end(), {0.1f * v, 0.2f, 0.3f, 1});
        if (textured)
            g.texcoords.insert(g.texcoords.end(), {0.1f * v, 1 - 0.1f * v});
    }
    g.indices = {0, 1, 2, 2, 3, 9};
    for (int l = 0; l < 20; ++l) {
        GeometryLabel label;
        label.text = "label " + std::to_string(l);
        label.position[0] = float(l);
        label.height = 0.25f;
        label.colour[1] = 0.5f;
        label.fixSize = l % 2;
        label.alignment = l % 2 ? "Top" : "Center";
        g.labels.push_back(label);
    }
    g.primitiveMode = 4;
    g.lineWidth = 2;
    g.depthTest = true;
    if (textured)
        g.textureFile = "guide.png";
    return g;
}

// Writes the value in little-endian order, lowest byte first, over four existing bytes. It does
// not check the range, so the vector must already reach past at + 3.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = (v >> (8 * k)) & 0xff;
}

}  // namespace

TEST(GeometryFile, saved_instance_loads_back_byte_equal)
{
    struct { bool colours, textured; } cases[] = {{true, true}, {false, false}, {false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "colours " << c.colours << " textured " << c.textured);
        const GeometryObject g = Sample(c.colours, c.textured);
        const std::vector<uint8_t> image = g.Serialize();
        GeometryObject back;
        ASSERT_TRUE(back.Deserialize(image.data(), image.size()));
        // Serializing again compares all stored fields at once, including those that have no check
        // of their own here.
        EXPECT_EQ(back.Serialize(), image);
        ASSERT_EQ(back.labels.size(), 20u);
        EXPECT_EQ(back.labels[19].text, "label 19");
        EXPECT_EQ(back.labels[19].alignment, "Top");
        // Labels without colours are not taken for a colour block.
        EXPECT_EQ(back.colours.size(), c.colours ? 40u : 0u);
        EXPECT_EQ(back.indices, g.indices);
    }
}

TEST(GeometryFile, files_whose_counts_or_indices_do_not_fit_load_nothing)
{
    const std::vector<uint8_t> good = Sample(true, false).Serialize();
    // 315 is one byte less than the header. 0x40000000 indices of four bytes make 2^32, which
    // becomes 0 in 32-bit arithmetic and would then seem to fit. The last index is changed from 9
    // to 10, the first value that names no vertex.
    struct { const char* what; std::function<void(std::vector<uint8_t>&)> spoil; } cases[] = {
        {"315 bytes", [](auto& b) { b.resize(315); }},
        {"one byte short", [](auto& b) { b.pop_back(); }},
        {"one byte over", [](auto& b) { b.push_back(0); }},
        {"negative index count", [](auto& b) { Put32(b, 4, 0xffffffffu); }},
        {"index count past the file", [](auto& b) { Put32(b, 4, 0x40000000u); }},
        {"vertex count past the file", [](auto& b) { Put32(b, 8, 0x7fffffffu); }},
        {"label count past the file", [](auto& b) { Put32(b, 12, 0x7fffffffu); }},
        {"index at the vertex count", [](auto& b) { Put32(b, 316 + 4 * 5, 10); }},
        {"negative index", [](auto& b) { Put32(b, 316, 0xfffffffeu); }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        c.spoil(b);
        // The instance is filled beforehand, so one that had been emptied on the way to the
        // refusal would report 0 vertices.
        GeometryObject g = Sample(false, false);
        EXPECT_FALSE(g.Deserialize(b.data(), b.size())) << c.what;
        EXPECT_EQ(g.VertexCount(), 10) << c.what << ": a refused file leaves the instance";
    }
    GeometryObject g;
    // The unspoiled image loads, which shows that the refusals above come from the changes alone.
    EXPECT_TRUE(g.Deserialize(good.data(), good.size()));
}

TEST(GeometryFile, names_and_texts_fill_at_most_255_characters)
{
    GeometryObject g = Sample(false, true);
    g.textureFile = std::string(300, 't');
    g.labels[0].text = std::string(300, 'x');
    std::vector<uint8_t> image = g.Serialize();
    // A hostile file with no terminator in its fields.
    std::fill(image.begin() + 56, image.begin() + 312, 'n');
    GeometryObject back;
    ASSERT_TRUE(back.Deserialize(image.data(), image.size()));
    EXPECT_EQ(back.textureFile, std::string(255, 'n'));
    EXPECT_EQ(back.labels[0].text, std::string(255, 'x'));
}
