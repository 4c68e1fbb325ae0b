#pragma once
// One overlay geometry as the scene scripts hold it: arrays, labels, draw
// settings, and its binary file form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GeometryLabel {
    std::string text;      // at most 255 characters
    float position[3] = {0, 0, 0};
    float height = 0;
    float colour[3] = {1, 1, 1};
    bool fixSize = false;
    std::string alignment; // at most 255 characters
};

struct GeometryObject {
    static constexpr size_t kHeaderSize = 316;
    static constexpr size_t kLabelSize = 544;

    std::vector<float> vertices;   // 3 per vertex
    std::vector<float> texcoords;  // 2 per vertex, or empty
    std::vector<float> colours;    // 4 per vertex, or empty
    std::vector<int32_t> indices;
    std::vector<GeometryLabel> labels;
    unsigned texture = 0;
    float singleColour[4] = {1, 1, 1, 1};
    int primitiveMode = 1;
    int srcRgbBlend = 0x302, dstRgbBlend = 0x303, srcAlphaBlend = 0x302, dstAlphaBlend = 0x303;
    float lineWidth = 0;
    std::string textureFile;       // at most 255 characters
    bool depthTest = false;
    bool cullDisable = false;

    int VertexCount() const { return static_cast<int>(vertices.size() / 3); }

    // The file image: header, indices, vertices, texture coordinates (when
    // a texture file is named), colours (when present), labels.
    std::vector<uint8_t> Serialize() const;
    // Replaces this instance's arrays and settings from a file image; false
    // (instance untouched) for an image shorter than the header, counts the
    // length does not hold exactly, or an index outside the vertices. The
    // texture name stays 0: loading textureFile is the caller's.
    bool Deserialize(const uint8_t* data, size_t length);

    bool Save(const char* path) const;
    // Reads the file and loads its texture file; false (instance untouched)
    // for a file that cannot be read or that Deserialize refuses.
    bool Load(const char* path);
    // Frees the arrays and deletes the texture.
    void Release();
};
