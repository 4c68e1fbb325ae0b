#pragma once
// VMD car models: a triangle list with per-corner normals and texture
// coordinates, welded here into shared vertices and regrouped by material.

#include "BaseCarModel.h"
#include "CarModelData.h"

class VmdModel : public BaseCarModel {
public:
    // Reads the file into this model's data and GL objects.
    bool Load(const char* path) override;

    // Parses a VMD image; false (data then incomplete) on a bad magic or
    // version, a record that passes the end, or an index past its count.
    static bool LoadBuffer(const uint8_t* data, size_t length, CarModelData& model,
                           const CarTextureSource& textures = {});
    static bool Load(const char* path, CarModelData& model, const CarTextureSource& textures = {});
};
