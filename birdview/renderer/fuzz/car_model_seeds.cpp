// Writes the fuzz seeds of the model loaders: the fixture car in each
// format and version, each behind its format byte.
#include <cstdio>
#include <string>

#include "GeometryObject.h"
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
    GeometryObject g;
    g.vertices = {0, 0, 0, 1, 0, 0, 1, 0, 1};
    g.colours = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1};
    g.indices = {0, 1, 2};
    g.labels.resize(1);
    g.labels[0].text = "P";
    Seed(dir + "/seed_geometry", 2, g.Serialize());
    g.textureFile = "guide.png";
    g.colours.clear();
    Seed(dir + "/seed_geometry_textured", 2, g.Serialize());
    return 0;
}
