// Names of the AV result codes as the log lines print them.
#include <array>

#include "av_prim.h"

namespace {

// One code and its log name; the order of the entries does not matter, as make_table places each
// by its code.
struct NamedResult {
    uint8_t code;
    const char *name;
};

// Several codec names end in a space, as the application's log lines have
// always printed them.
constexpr NamedResult kNamed[] = {
    {0x01, "AV_BAD_HEADER_FORMAT"},
    {0x11, "AV_BAD_LENGTH"},
    {0x12, "AV_BAD_ACP_SEID"},
    {0x13, "AV_SEP_IN_USE"},
    {0x14, "AV_SEP_NOT_IN_USE"},
    {0x17, "AV_BAD_SERV_CATEGORY"},
    {0x18, "AV_BAD_PAYLOAD_FORMAT"},
    {0x19, "AV_NOT_SUPPORTED_CMD"},
    {0x1A, "AV_INVALID_CAPABILITIES"},
    {0x22, "AV_BAD_RECOVERY_TYPE"},
    {0x23, "AV_BAD_MEDIA_TRANSPORT_FORMAT"},
    {0x25, "AV_BAD_RECOVERY_FORMAT"},
    {0x26, "AV_BAD_ROHC_FORMAT"},
    {0x27, "AV_BAD_CP_FORMAT"},
    {0x28, "AV_BAD_MULTIPLEXING_FORMAT"},
    {0x29, "AV_UNSUPPORTED_CONFIGURATION"},
    {0x31, "AV_BAD_STATE"},
    {0x80, "AV_BAD_SERVICE"},
    {0x81, "AV_INSUFFICIENT_RESOURCES"},
    {0x90, "AV_OPEN_STREAM_FAIL"},
    {0x91, "AV_L2CA_CONNECT_ACCEPT_ERROR"},
    {0x92, "AV_INVALID_ROLE"},
    {0xC0, "AV_SIGNAL_TIMEOUT "},
    {0xC1, "AV_INVALID_CODEC_TYPE "},
    {0xC2, "AV_NOT_SUPPORTED_CODEC_TYPE "},
    {0xC3, "AV_INVALID_SAMPLING_FREQ "},
    {0xC4, "AV_NOT_SUPPORTED_SAMPLING_FREQ "},
    {0xC5, "AV_INVALID_CHANNEL_MODE "},
    {0xC6, "AV_NOT_SUPPORTED_CHANNEL_MODE "},
    {0xC7, "AV_INVALID_SUBBANDS "},
    {0xC8, "AV_NOT_SUPPORTED_SUBBANDS "},
    {0xC9, "AV_INVALID_ALLOC_METHOD "},
    {0xCA, "AV_NOT_SUPPORTED_ALLOC_METHOD"},
    {0xCB, "AV_INVALID_MIN_BITPOOL "},
    {0xCC, "AV_NOT_SUPPORTED_MIN_BITPOOL "},
    {0xCD, "AV_INVALID_MAX_BITPOOL "},
    {0xCE, "AV_NOT_SUPPORTED_MAX_BITPOOL "},
    {0xCF, "AV_INVALID_LAYER "},
    {0xD0, "AV_NOT_SUPPORTED_LAYER "},
    {0xD1, "AV_NOT_SUPPORTED_CRC "},
    {0xD2, "AV_NOT_SUPPORTED_MPF "},
    {0xD3, "AV_NOT_SUPPORTED_VBR "},
    {0xD4, "AV_INVALID_BIT_RATE "},
    {0xD5, "AV_NOT_SUPPORTED_BIT_RATE"},
    {0xD6, "AV_INVALID_OBJECT_TYPE "},
    {0xD7, "AV_NOT_SUPPORTED_OBJECT_TYPE "},
    {0xD8, "AV_INVALID_CHANNELS "},
    {0xD9, "AV_NOT_SUPPORTED_CHANNELS"},
    {0xDA, "AV_INVALID_VERSION"},
    {0xDB, "AV_NOT_SUPPORTED_VERSION "},
    {0xDC, "AV_NOT_SUPPORTED_MAX_SUL "},
    {0xDD, "AV_INVALID_BLOCK_LENGTH "},
    {0xE0, "AV_INVALID_CP_TYPE"},
    {0xE1, "AV_INVALID_CP_FORMAT"},
};

// Spreads the sparse list over an array indexed by code, so that a lookup is a single read.
constexpr std::array<const char *, AV_RESULT_NAME_COUNT> make_table() {
    std::array<const char *, AV_RESULT_NAME_COUNT> table{};
    // The gaps are filled first, so no entry stays null. AV_RESULT_SUCCESS is not in the list and
    // therefore prints as "UNDEFINED", as do 0x93, 0x96, 0x97 and 0x9A.
    for (auto &name : table) name = "UNDEFINED";
    // If a code were listed twice, the later name would win. A code of 230 or more would index
    // past the array, which a constant expression does not allow, so the build would fail.
    for (const NamedResult &n : kNamed) table[n.code] = n.name;
    return table;
}

// Being constexpr, the table is built by the compiler and is ready before any start-up code logs a
// result.
constexpr std::array<const char *, AV_RESULT_NAME_COUNT> kResultNames = make_table();

}  // namespace

// The result is never null and points to a string literal, so callers must not free it. Code 0xE5
// (229) reads the last entry; 0xE6 and above take the fallback.
extern "C" const char *AvResultName(uint8_t code) {
    // The code may come from the peer's reject and reach past the table.
    return code < kResultNames.size() ? kResultNames[code] : "UNDEFINED";
}
