#pragma once
// The media format's storage, shared by the format functions and the codec.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "media/NdkMediaFormat.h"

struct AMediaFormat {
    std::map<std::string, std::variant<int32_t, int64_t, std::string, std::vector<uint8_t>>> values;
    std::string text;
};
