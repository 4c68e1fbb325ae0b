// Both parameter-set parsers and the NAL helpers over arbitrary bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tuvilo_ipc_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copies, so a read past the end is seen.
    std::vector<unsigned char> bytes(data, data + size);
    int w = 0, h = 0, fps = 0;
    h264_resolution_parser_get(bytes.data(), static_cast<int>(bytes.size()), &w, &h);
    h264_decode_sps(bytes.data(), static_cast<unsigned>(bytes.size()), &w, &h, &fps);
    if (size >= 4) h24_get_start_bytes(bytes.data());
    get_nal_type(bytes.data(), static_cast<int>(bytes.size()));
    std::vector<unsigned char> framed = {0, 0, 0, 1};
    framed.insert(framed.end(), data, data + size);
    h264_resolution_parser_get(framed.data(), static_cast<int>(framed.size()), &w, &h);
    return 0;
}
