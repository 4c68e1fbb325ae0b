#pragma once
// RVM car models: finished vertex arrays and one material per group, stored
// plain or as an enciphered data file.

#include "BaseCarModel.h"
#include "CarModelData.h"

class RvmModel : public BaseCarModel {
public:
    // Group index lists are found through a table of this many entries.
    static constexpr int kMaxGroups = 128;

    // Reads (and deciphers) the file into this model's data and GL objects.
    bool Load(const char* path) override;
    // The image in memory into this model's data and GL objects.
    bool LoadBuffer(const uint8_t* data, size_t length);

    // Parses an RVM image, never reading at or past data + length.
    static bool LoadBuffer(const uint8_t* data, size_t length, CarModelData& model,
                           const CarTextureSource& textures = {});
    // Reads the file, deciphering it when it does not start with the magic.
    static bool Load(const char* path, CarModelData& model, const CarTextureSource& textures = {});
};
