#pragma once
// RVM car models: finished vertex arrays and one material per group, stored
// plain or as an enciphered data file.

#include "CarModelData.h"

class RvmModel {
public:
    // Group index lists are found through a table of this many entries.
    static constexpr int kMaxGroups = 128;

    // Parses an RVM image, never reading at or past data + length.
    static bool LoadBuffer(const uint8_t* data, size_t length, CarModelData& model,
                           const CarTextureSource& textures = {});
    // Reads the file, deciphering it when it does not start with the magic.
    static bool Load(const char* path, CarModelData& model, const CarTextureSource& textures = {});
};
