#pragma once
// Pieces of the audio tests: a root folder of the process's own, where the
// vendor library file is put, and the records of a buffer.

#include "AudioRecords.h"

#include <list>
#include <string>
#include <vector>

namespace audio_test {

// The folder HEADUNIT_ROOT names for this process (made before main).
std::string Root();
// Puts the file at the vendor library's place under the root (a copy).
void PlaceVendorLibrary(const std::string& from);
void PlaceVendorText(const std::string& text);

// A buffer of the given bytes (0, 3, 6, ...) and header; the record points
// into it.
struct Buffer {
    explicit Buffer(int length, int type = 0, std::list<int> values = {}, size_t room = 4096);
    std::vector<unsigned char> bytes;
    VirtualStreamDataHeader head;
    VirtualStreamData data;
};

std::string Joined(const std::vector<std::string>& lines);

}  // namespace audio_test
