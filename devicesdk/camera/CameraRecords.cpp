/*
 * Builds the JSON texts by appending to one string, from single abilities up to the list of all
 * cameras. The small helpers write separators and the part that both kinds of ability share, and
 * the public converters nest: a list calls the item converter, which calls those for abilities and
 * extra infos. Enum values without a name are left out along with their separator, so the text
 * stays valid.
 */
#include "CameraRecords.h"

namespace Pelix {

namespace {

// Vendor texts reach the JSON as they came; quotes, backslashes and control
// bytes in them made the whole text unreadable, so they are escaped.
void AppendQuoted(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // The bytes are taken as unsigned: as a signed char, a byte from 0x80 up would be negative,
    // pass the test for control bytes and index kHex out of range. Such bytes are copied
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Puts the comma before every element but the first. The caller sets first to true again for each
// new list.
void AppendJoined(std::string& out, bool& first) {
    if (!first) out += ", ";
    first = false;
}

// Leaves the supportSizes array and the object open. The plain ability closes them with "]}",
// while the frame ability first adds its formats.
void AppendRangesAndSizes(std::string& out, const CameraAbility& ability) {
    out += "{\"supportFpsRange\": [";
    bool first = true;
    for (const CameraFpsRange& r : ability.supportFpsRange) {
        AppendJoined(out, first);
        out += "{\"min\": " + std::to_string(r.min) + ", \"max\": " + std::to_string(r.max) + "}";
    }
    out += "], \"supportSizes\": [";
    first = true;
    for (const CameraSize& s : ability.supportSizes) {
        AppendJoined(out, first);
        out += "{\"width\": " + std::to_string(s.width) + ", \"height\": " + std::to_string(s.height) + "}";
    }
}

}  // namespace

// The name comes with its quotes, ready to be inserted. A number outside the enum gives an empty
// string, which callers have to skip.
std::string ConvertCameraFrameTypeToString(CameraFrameType type) {
    switch (type) {
        case CAMERA_FRAME_TYPE_RGB565: return "\"RGB565\"";
        case CAMERA_FRAME_TYPE_NV21: return "\"NV21\"";
    }
    return "";
}

std::string ConvertCameraStreamTypeToString(CameraStreamType type) {
    switch (type) {
        case CAMERA_STREAM_TYPE_H264: return "\"H264\"";
        case CAMERA_STREAM_TYPE_H265: return "\"H265\"";
    }
    return "";
}

// One range of 15 to 30 and one size give {"supportFpsRange": [{"min": 15, "max": 30}],
// "supportSizes": [{"width": 640, "height": 480}]}.
std::string ConvertCameraAbilityToString(CameraAbility ability) {
    std::string out;
    AppendRangesAndSizes(out, ability);
    out += "]}";
    return out;
}

std::string ConvertFrameCameraAbilityToString(FrameCameraAbility ability) {
    std::string out;
    AppendRangesAndSizes(out, ability);
    out += "], \"supportFormats\": [";
    bool first = true;
    for (CameraFrameType type : ability.supportFormats) {
        std::string name = ConvertCameraFrameTypeToString(type);
        if (name.empty()) continue;  // an empty name would leave a bare comma
        AppendJoined(out, first);
        out += name;
    }
    out += "]}";
    return out;
}

std::string ConvertStreamCameraAbilityToString(StreamCameraAbility ability) {
    std::string out = "{\"supportStreamTypes\": {";
    bool first = true;
    for (const auto& [type, entry] : ability.supportStreamTypes) {
        std::string name = ConvertCameraStreamTypeToString(type);
        if (name.empty()) continue;  // an empty key is no JSON member
        AppendJoined(out, first);
        // The quoted name serves as the member's key, as in "H264":{...}.
        out += name + ":" + ConvertCameraAbilityToString(entry);
    }
    out += "}}";
    return out;
}

std::string ConvertExtendInfoToString(std::map<std::string, std::string> infos) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : infos) {
        AppendJoined(out, first);
        AppendQuoted(out, key);
        out += ": ";
        AppendQuoted(out, value);
    }
    out += "}";
    return out;
}

std::string ConvertCameraInfoToString(CameraInfoItem item) {
    std::string out = "{\"id\": ";
    AppendQuoted(out, item.id);
    // A missing ability is left out entirely, so the reader tells by the key's absence that the
    // camera lacks it.
    if (item.hasFrameAbility) out += ", \"frameAbility\": " + ConvertFrameCameraAbilityToString(item.frameAbility);
    if (item.hasStreamAbility) out += ", \"streamAbility\": " + ConvertStreamCameraAbilityToString(item.streamAbility);
    out += ", \"extendInfos\": " + ConvertExtendInfoToString(item.extendInfos) + "}";
    return out;
}

std::string ConvertCameraInfoToString(std::vector<CameraInfoItem> items) {
    std::string out = "[";
    bool first = true;
    for (const CameraInfoItem& item : items) {
        AppendJoined(out, first);
        out += ConvertCameraInfoToString(item);
    }
    out += "]";
    return out;
}

}  // namespace Pelix
