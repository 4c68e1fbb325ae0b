/*
 * Turns a folder tree into a package: CarPackageRecordsOf reads the files into records,
 * CarPackageBytes lays these end to end, and CarPackageWrite replaces the output file with the
 * result, built whole in memory first.
 */
#include "CarPackageWriter.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Shifting makes the order low byte first on any host: 300 becomes 2C 01 00 00.
void putLength(std::vector<uint8_t>& out, size_t n) {
    for (int i = 0; i < 4; i++) {
        out.push_back((uint8_t)(n >> (8 * i)));
    }
}

}  // namespace

std::vector<uint8_t> CarPackageBytes(const std::vector<CarPackageRecord>& records) {
    std::vector<uint8_t> out;
    for (const CarPackageRecord& r : records) {
        putLength(out, r.name.size());
        out.insert(out.end(), r.name.begin(), r.name.end());
        putLength(out, r.data.size());
        out.insert(out.end(), r.data.begin(), r.data.end());
        out.insert(out.end(), r.marker, r.marker + 4);
    }
    return out;
}

std::vector<CarPackageRecord> CarPackageRecordsOf(const std::string& dir, const std::string& carName) {
    namespace fs = std::filesystem;
    std::vector<CarPackageRecord> records;
    std::error_code ec;
    std::vector<fs::path> files;
    // The walk reports errors through ec, which ends the loop, instead of throwing.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            files.push_back(it->path());
        }
    }
    // A walk that fails midway drops the paths already found, so no partial list is returned.
    if (ec) {
        return {};
    }
    // Directory iteration has no specified order; sorting keeps the record order repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        CarPackageRecord r;
        r.name = carName;
        // With carName X, the file dir/a/b.png is named X\a\b.png.
        for (const fs::path& part : fs::relative(f, dir)) {
            r.name += "\\" + part.string();
        }
        std::ifstream in(f, std::ios::binary);
        r.data.assign(std::istreambuf_iterator<char>(in), {});
        records.push_back(std::move(r));
    }
    return records;
}

bool CarPackageWrite(const std::string& path, const std::vector<CarPackageRecord>& records) {
    const std::vector<uint8_t> bytes = CarPackageBytes(records);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return out.good();
}
