#pragma once
// Writes small car models in the VMD and RVM file formats for the tests,
// the fuzz seeds and the demo: a boxy body on four wheels.

#include <cstdint>
#include <string>
#include <vector>

struct FixtureCorner {
    uint32_t vertex;
    float normal[3];
    float s, t;
};

struct FixtureModel {
    struct Vertex { float xyz[3]; uint8_t joint; };
    struct Triangle { FixtureCorner c[3]; };
    struct Group { std::string name; uint8_t material; std::vector<uint32_t> triangles; };
    struct Material { std::string name; float diffuse[4]; std::string texture; };
    struct Joint { std::string name, parent; float rotation[3], position[3]; };
    struct Texture { std::string name; std::vector<uint8_t> bytes; };

    std::vector<Vertex> vertices;
    std::vector<Triangle> triangles;
    std::vector<Group> groups;
    std::vector<Material> materials;
    std::vector<Joint> joints;
    std::vector<Texture> textures;
};

// Body (joint 0, "Car_Paint", textured by the embedded "paint.png"), glass
// on the roof, and four wheels on the joints "rearAxis", "frontRight" and
// "frontLeft" ("wheel", untextured); a few hundred triangles.
FixtureModel FixtureCar();

// version 3, 4 or 5; withField sets bit 16 and writes the 32-byte field.
std::vector<uint8_t> WriteVmd(const FixtureModel& model, uint32_t version = 4, bool withField = false);
// The same mesh as the VMD loader would build it: one group per material,
// corners of a file vertex with equal attributes shared, texture
// coordinates of untextured materials zero.
std::vector<uint8_t> WriteRvm(const FixtureModel& model, uint32_t version = 4);
