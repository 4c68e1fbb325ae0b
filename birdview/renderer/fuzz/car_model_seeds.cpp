// Writes the fuzz seeds of the model loaders: the fixture car in each
// format and version, each behind its format byte.
#include <cstdio>
#include <string>

#include "car_model_writer.h"

static void Seed(const std::string& path, uint8_t format, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    std::fputc(format, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string dir = argv[1];
    const FixtureModel car = FixtureCar();
    Seed(dir + "/seed_vmd3", 0, WriteVmd(car, 3));
    Seed(dir + "/seed_vmd5_field", 0, WriteVmd(car, 5, true));
    Seed(dir + "/seed_rvm4", 1, WriteRvm(car, 4));
    return 0;
}
