// The media format: an ordered map of named values.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "MediaFormatValues.h"

// Stores typed values under names in a sorted map and gives them back only as the type they were
// stored with. The typed getters and setters go through two templates that do the lookup and the
// null checks. Strings and byte buffers are copied in, but read out as pointers into the map, so
// these last only as long as the entry. Keys are compared by content, so a caller's own string
// works as well as the constants here.
const char* AMEDIAFORMAT_KEY_AAC_PROFILE = "aac-profile";
const char* AMEDIAFORMAT_KEY_BIT_RATE = "bitrate";
const char* AMEDIAFORMAT_KEY_CHANNEL_COUNT = "channel-count";
const char* AMEDIAFORMAT_KEY_COLOR_FORMAT = "color-format";
const char* AMEDIAFORMAT_KEY_FRAME_RATE = "frame-rate";
const char* AMEDIAFORMAT_KEY_HEIGHT = "height";
const char* AMEDIAFORMAT_KEY_I_FRAME_INTERVAL = "i-frame-interval";
const char* AMEDIAFORMAT_KEY_IS_ADTS = "is-adts";
const char* AMEDIAFORMAT_KEY_MIME = "mime";
const char* AMEDIAFORMAT_KEY_SAMPLE_RATE = "sample-rate";
const char* AMEDIAFORMAT_KEY_WIDTH = "width";
const char* AMEDIAFORMAT_KEY_CSD_0 = "csd-0";

AMediaFormat* AMediaFormat_new(void) { return new AMediaFormat(); }

// A null format is fine, as deleting null does nothing.
media_status_t AMediaFormat_delete(AMediaFormat* format)
{
    delete format;
    return AMEDIA_OK;
}

// Rebuilds the text on each call, in name order, such as "height: int32(480), width: int32(640)".
// The format owns the result, which is good until the next call or until the format is deleted.
const char* AMediaFormat_toString(AMediaFormat* format)
{
    if (format == nullptr) return nullptr;
    std::string& text = format->text;
    text.clear();
    // Holds only numbers and short labels; the longest, a 64-bit minimum, takes 27 characters.
    // Strings have no set length and are appended straight to the text.
    char piece[64];
    for (const auto& [name, value] : format->values) {
        if (!text.empty()) text += ", ";
        text += name + ": ";
        if (const int32_t* i = std::get_if<int32_t>(&value)) {
            std::snprintf(piece, sizeof piece, "int32(%d)", static_cast<int>(*i));
            text += piece;
        } else if (const int64_t* l = std::get_if<int64_t>(&value)) {
            std::snprintf(piece, sizeof piece, "int64(%lld)", static_cast<long long>(*l));
            text += piece;
        } else if (const std::string* s = std::get_if<std::string>(&value)) {
            text += "string(" + *s + ")";
        } else {
            // Only the byte buffer type is left here, so std::get cannot throw. Its size is
            // printed, not its contents.
            std::snprintf(piece, sizeof piece, "data(%zu bytes)", std::get<std::vector<uint8_t>>(value).size());
            text += piece;
        }
    }
    return text.c_str();
}

namespace {

// Null for a missing name and also for a value of another type: an int64 is not found when an
// int32 is asked for, and nothing is converted.
template <typename T>
const T* find_value(AMediaFormat* format, const char* name)
{
    if (format == nullptr || name == nullptr) return nullptr;
    auto it = format->values.find(name);
    return it == format->values.end() ? nullptr : std::get_if<T>(&it->second);
}

// Adds the entry or replaces the old one, whose type may differ. A null format or name is ignored
// without a report.
template <typename T>
void set_value(AMediaFormat* format, const char* name, T value)
{
    if (format != nullptr && name != nullptr) format->values[name] = std::move(value);
}

}  // namespace

// On failure the target is left untouched, so callers can preset a default and ignore the result.
bool AMediaFormat_getInt32(AMediaFormat* format, const char* name, int32_t* out)
{
    const int32_t* v = find_value<int32_t>(format, name);
    if (v == nullptr || out == nullptr) return false;
    *out = *v;
    return true;
}

bool AMediaFormat_getInt64(AMediaFormat* format, const char* name, int64_t* out)
{
    const int64_t* v = find_value<int64_t>(format, name);
    if (v == nullptr || out == nullptr) return false;
    *out = *v;
    return true;
}

// The string stays owned by the format; the pointer ends when the name is set again or the format
// is deleted.
bool AMediaFormat_getString(AMediaFormat* format, const char* name, const char** out)
{
    const std::string* v = find_value<std::string>(format, name);
    if (v == nullptr || out == nullptr) return false;
    *out = v->c_str();
    return true;
}

// Lends the stored bytes under the same lifetime rule as strings. For an empty buffer it returns
// true with size 0, and the pointer may be null.
bool AMediaFormat_getBuffer(AMediaFormat* format, const char* name, void** data, size_t* size)
{
    const std::vector<uint8_t>* v = find_value<std::vector<uint8_t>>(format, name);
    if (v == nullptr || data == nullptr || size == nullptr) return false;
    *data = const_cast<uint8_t*>(v->data());
    *size = v->size();
    return true;
}

void AMediaFormat_setInt32(AMediaFormat* format, const char* name, int32_t value) { set_value(format, name, value); }

void AMediaFormat_setInt64(AMediaFormat* format, const char* name, int64_t value) { set_value(format, name, value); }

void AMediaFormat_setString(AMediaFormat* format, const char* name, const char* value)
{
    // A null value leaves any earlier entry in place rather than removing it.
    if (value != nullptr) set_value(format, name, std::string(value));
}

void AMediaFormat_setBuffer(AMediaFormat* format, const char* name, const void* data, size_t size)
{
    // Null data with size 0 passes and stores an empty buffer; with a size above 0 there is
    // nothing to copy, and the entry stays as it was.
    if (data == nullptr && size > 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    set_value(format, name, std::vector<uint8_t>(bytes, bytes + size));
}
