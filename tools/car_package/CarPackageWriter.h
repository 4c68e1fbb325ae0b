#pragma once
// Writer of car packages: records of a name length, a name with "\" between
// its folders, a data length, the data and the end marker 11 22 33 44, all
// lengths 32-bit little-endian, one record after another without a header.

#include <stdint.h>

#include <string>
#include <vector>

struct CarPackageRecord {
    std::string name;  // written as given, "\" between folders
    std::vector<uint8_t> data;
    uint8_t marker[4] = {0x11, 0x22, 0x33, 0x44};
};

// The package bytes of the records, in their order.
std::vector<uint8_t> CarPackageBytes(const std::vector<CarPackageRecord>& records);

// One record per regular file under dir, named carName\relative\path, in
// name order. Empty when dir cannot be read.
std::vector<CarPackageRecord> CarPackageRecordsOf(const std::string& dir, const std::string& carName);

bool CarPackageWrite(const std::string& path, const std::vector<CarPackageRecord>& records);
