// libFuzzer target over the in-memory car model loaders and the geometry
// file reader. Byte 0 picks the format (modulo 3: VMD, RVM, geometry); the
// rest is the file image, copied to a buffer of its exact size so any read
// past it is caught.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>

#include <vector>

#include "GeometryObject.h"
#include "RvmModel.h"
#include "VmdModel.h"

static unsigned TouchImage(void*, const char*, const uint8_t* bytes, size_t length)
{
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return sum % 3;
}

// The loaders' messages go to standard output; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return std::freopen("/dev/null", "w", stdout) ? 0 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::vector<uint8_t> image(data + 1, data + size);
    if (data[0] % 3 == 2) {
        GeometryObject g;
        if (g.Deserialize(image.data(), image.size()))
            for (int32_t i : g.indices)
                if (i < 0 || i >= g.VertexCount())
                    __builtin_trap();
        return 0;
    }
    CarModelData model;
    const CarTextureSource textures{TouchImage, nullptr};
    const bool ok = data[0] % 3 == 1 ? RvmModel::LoadBuffer(image.data(), image.size(), model, textures)
                                  : VmdModel::LoadBuffer(image.data(), image.size(), model, textures);
    if (ok) {
        // What drawing relies on: every index names a vertex.
        const size_t vertices = model.positions.size() / 4;
        for (const CarGroup& g : model.groups)
            for (uint32_t i : g.indices)
                if (i >= vertices)
                    __builtin_trap();
    }
    return 0;
}
