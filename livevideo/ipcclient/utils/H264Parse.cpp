// H.264 sequence-parameter-set parsers and NAL helpers. Every read is
// bounded by the length given: past the end a reader yields zeros and the
// parse fails.
#include <android/log.h>
#include <string.h>

#include <vector>

#include "tuvilo_ipc_utils.h"

// Reads the picture size out of an H.264 sequence parameter set, with two separate parsers.
// h264_resolution_parser_get wants a four-byte start code, keeps its position in globals and
// subtracts the cropping; h264_decode_sps wants the unit from its header byte on, works on a
// cleaned copy with a local Bits and also derives a frame rate. Both must read the fields in
// stream order, even those they ignore, since a field's position depends on the ones before it.
// The overrun flag is sticky and is checked before a result is stored.
#define LOG_TAG "TUVILO_IPC_CLIENT"

extern "C" {
// These four are the state of the first parser's readers, shared by the whole process, so two
// parses must not overlap.
const unsigned char* g_h264_parser_data = nullptr;
uint16_t g_h264_parser_data_len = 0;
int g_cur_bit = 0;
int g_h264_parser_overrun = 0;
}

namespace {

// Profiles whose parameter set has chroma, bit-depth and scaling fields after the id. A profile
// missing here would shift the reading of all later fields.
bool high_profile_first(int profile) {
    switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 244:
        return true;
    default:
        return false;
    }
}

// A picture side the codec can have; garbage parameter sets give others.
bool plausible(int64_t side) { return side > 0 && side <= 65536; }

}  // namespace

extern "C" int ReadBit(void) {
    if (g_h264_parser_data == nullptr || g_cur_bit < 0 || g_cur_bit >= 8 * static_cast<int>(g_h264_parser_data_len)) {
        g_h264_parser_overrun = 1;
        return 0;
    }
    // Most significant bit first: bit 10 is in byte 1, shifted right by 7 - 2 = 5.
    int bit = (g_h264_parser_data[g_cur_bit >> 3] >> (7 - (g_cur_bit & 7))) & 1;
    ++g_cur_bit;
    return bit;
}

extern "C" int ReadBits(int n) {
    int r = 0;
    for (int i = 0; i < n; ++i) r = (r << 1) | ReadBit();
    return r;
}

// Counts the zeros before the first 1, then reads as many bits again. 00101 has two zeros and then
// 01, which gives 4 - 1 + 1 = 4.
extern "C" int ReadExponentialGolombCode(void) {
    int zeros = 0;
    while (ReadBit() == 0) {
        // Thirty zeros is the most whose value fits an int: 2^30 - 1 plus 2^30 - 1 is 2147483646.
        // The overrun test ends the loop at the end of the data, where ReadBit keeps giving 0.
        if (g_h264_parser_overrun || ++zeros > 30) {
            g_h264_parser_overrun = 1;
            return 0;
        }
    }
    return static_cast<int>((1u << zeros) - 1 + static_cast<unsigned>(ReadBits(zeros)));
}

extern "C" int ReadSE(void) {
    int k = ReadExponentialGolombCode();
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

namespace {

// The values are dropped, but they must be read to reach the next field. Once next is 0 the list
// has no further deltas in the stream.
void skip_scaling_list_first(int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !g_h264_parser_overrun; ++j) {
        // Adding 256 before the second remainder keeps the result in 0 to 255: 8 with a delta of
        // -10 gives -2, then 254.
        if (next != 0) next = static_cast<int>(((int64_t{last} + ReadSE()) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Returns 1 with both sizes set, or 0 with both left as they were.
extern "C" int h264_resolution_parser_get(const unsigned char* data, int len, int* width, int* height) {
    if (data == nullptr || width == nullptr || height == nullptr || len < 5 || h24_get_start_bytes(data) != 4) return 0;
    g_h264_parser_data = data + 5;  // after the start code and the NAL header
    // The length global has 16 bits, so a longer input is cut to 65535 bytes instead of wrapping.
    g_h264_parser_data_len = static_cast<uint16_t>(len - 5 > 0xffff ? 0xffff : len - 5);
    g_cur_bit = 0;
    g_h264_parser_overrun = 0;
    const int profile = ReadBits(8);
    ReadBits(16);  // constraint flags, level
    ReadExponentialGolombCode();  // sps id
    if (high_profile_first(profile)) {
        const int chroma = ReadExponentialGolombCode();
        // Only 4:4:4 (chroma 3) has the separate colour plane flag.
        if (chroma == 3) ReadBit();
        // The two bit depths follow, then the transform bypass flag and the flag for scaling
        // lists.
        ReadExponentialGolombCode();
        ReadExponentialGolombCode();
        ReadBit();
        if (ReadBit()) {
            // There are 8 lists, or 12 for 4:4:4; the first six have 16 entries and the rest 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (ReadBit()) skip_scaling_list_first(i < 6 ? 16 : 64);
        }
    }
    ReadExponentialGolombCode();  // log2 max frame num
    const int pocType = ReadExponentialGolombCode();
    // Type 0 has one more field, type 1 a whole group, and type 2 none.
    if (pocType == 0) {
        ReadExponentialGolombCode();
    } else if (pocType == 1) {
        ReadBit();
        ReadSE();
        ReadSE();
        const int cycle = ReadExponentialGolombCode();
        // The count comes from the data and may be huge, so the overrun flag ends the loop too.
        for (int i = 0; i < cycle && !g_h264_parser_overrun; ++i) ReadSE();
    }
    ReadExponentialGolombCode();  // reference frames
    ReadBit();
    const int64_t mbWidth = int64_t{ReadExponentialGolombCode()} + 1;
    const int64_t mapHeight = int64_t{ReadExponentialGolombCode()} + 1;
    const int frameMbsOnly = ReadBit();
    if (!frameMbsOnly) ReadBit();
    ReadBit();
    int cl = 0, cr = 0, ct = 0, cb = 0;
    if (ReadBit()) {
        cl = ReadExponentialGolombCode();
        cr = ReadExponentialGolombCode();
        ct = ReadExponentialGolombCode();
        cb = ReadExponentialGolombCode();
    }
    if (g_h264_parser_overrun) return 0;
    // For 1080p, 120 macroblocks give 1920 wide, and 68 rows with a bottom crop of 4 give 1088 - 8
    // = 1080. When frameMbsOnly is 0 a map unit covers two macroblock rows, hence the factor 2.
    const int64_t w = mbWidth * 16 - 2 * (int64_t{cl} + cr);
    const int64_t h = (2 - frameMbsOnly) * mapHeight * 16 - 2 * (int64_t{ct} + cb);
    if (!plausible(w) || !plausible(h)) return 0;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "h264_resolution_parser_get width:%d height:%d\n\n", *width,
                        *height);
    return 1;
}

namespace {

// The second parser's readers over a bit position.
struct Bits {
    const unsigned char* data;
    unsigned int len;
    unsigned int bit;
    bool overrun;
};

// Past the end the bits read as 0 and the flag stays set, so callers test it once at the end.
unsigned int u(unsigned int n, Bits& b) {
    unsigned int r = 0;
    for (unsigned int i = 0; i < n; ++i) {
        r <<= 1;
        if (b.bit >= 8 * b.len) {
            b.overrun = true;
            continue;
        }
        r |= (b.data[b.bit / 8] >> (7 - b.bit % 8)) & 1;
        ++b.bit;
    }
    return r;
}

unsigned int Ue(Bits& b) {
    unsigned int zeros = 0;
    while (u(1, b) == 0) {
        // One zero more than the first parser allows, as 2^31 - 1 plus 2^31 - 1 still fits an
        // unsigned int.
        if (b.overrun || ++zeros > 31) {
            b.overrun = true;
            return 0;
        }
    }
    return (1u << zeros) - 1 + u(zeros, b);
}

int Se(Bits& b) {
    unsigned int k = Ue(b);
    return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

void skip_scaling_list(Bits& b, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !b.overrun; ++j) {
        if (next != 0) next = static_cast<int>(((int64_t{last} + Se(b)) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Removes the 3 that an encoder puts after two zero bytes: 00 00 03 01 becomes 00 00 01. Works in
// place, as the write position is never ahead of the read position.
extern "C" int de_emulation_prevention(unsigned char* data, unsigned int* len) {
    if (data == nullptr || len == nullptr) return 0;
    unsigned int out = 0, zeros = 0;
    for (unsigned int i = 0; i < *len; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        data[out++] = data[i];
    }
    *len = out;
    return static_cast<int>(out);
}

extern "C" int h264_decode_sps(const unsigned char* data, unsigned int len, int* width, int* height, int* fps) {
    if (data == nullptr || width == nullptr || height == nullptr || len == 0) return 0;
    // The caller's bytes stay as they are.
    std::vector<unsigned char> copy(data, data + len);
    unsigned int n = len;
    de_emulation_prevention(copy.data(), &n);
    Bits b{copy.data(), n, 0, false};
    u(1, b);
    u(2, b);
    // After the forbidden bit and the two importance bits, type 7 marks a sequence parameter set.
    if (u(5, b) != 7) return 0;
    const unsigned int profile = u(8, b);
    u(16, b);
    Ue(b);
    // The high profiles carry chroma and scaling fields (244 and the others
    // too: without them a 4:4:4 stream read as the wrong size).
    if (high_profile_first(static_cast<int>(profile)) || profile == 144) {
        const unsigned int chroma = Ue(b);
        if (chroma == 3) u(1, b);
        Ue(b);
        Ue(b);
        u(1, b);
        if (u(1, b)) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (u(1, b)) skip_scaling_list(b, i < 6 ? 16 : 64);
        }
    }
    Ue(b);
    const unsigned int pocType = Ue(b);
    if (pocType == 0) {
        Ue(b);
    } else if (pocType == 1) {
        u(1, b);
        Se(b);
        Se(b);
        const unsigned int cycle = Ue(b);
        for (unsigned int i = 0; i < cycle && !b.overrun; ++i) Se(b);
    }
    Ue(b);
    u(1, b);
    const uint64_t mbWidth = uint64_t{Ue(b)} + 1;
    const uint64_t mapHeight = uint64_t{Ue(b)} + 1;
    const unsigned int frameMbsOnly = u(1, b);
    if (!frameMbsOnly) u(1, b);
    u(1, b);
    if (u(1, b)) {
        // The crop offsets are read only to keep the position; the size returned is in whole
        // macroblocks.
        Ue(b);
        Ue(b);
        Ue(b);
        Ue(b);
    }
    int rate = 0;
    if (u(1, b)) {  // VUI
        // Aspect code 255 means that an explicit width and height of 16 bits each follow.
        if (u(1, b) && u(8, b) == 255) {
            u(16, b);
            u(16, b);
        }
        if (u(1, b)) u(1, b);
        if (u(1, b)) {
            u(4, b);
            if (u(1, b)) u(24, b);
        }
        if (u(1, b)) {
            Ue(b);
            Ue(b);
        }
        if (u(1, b)) {
            const unsigned int tick = u(32, b);
            const unsigned int scale = u(32, b);
            // A frame is two ticks: a scale of 50 with tick 1 gives 25, and 60000 with 1001 gives
            // 29, the fraction cut. The 64-bit product cannot overflow. Without timing data the
            // rate stays 0.
            if (tick != 0) rate = static_cast<int>(scale / (2ull * tick));
        }
    }
    if (b.overrun || !plausible(static_cast<int64_t>(mbWidth * 16)) || !plausible(static_cast<int64_t>(mapHeight * 16))) return 0;
    *width = static_cast<int>(mbWidth * 16);
    *height = static_cast<int>(mapHeight * 16);
    if (fps != nullptr) *fps = rate;
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "h264_decode_sps width:%d height:%d\n\n", *width, *height);
    return 1;
}

// Returns the length of the start code, not a flag. It reads up to four bytes, so the caller must
// have that many.
extern "C" int h24_get_start_bytes(const unsigned char* data) {
    return data != nullptr && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 ? 4 : 0;
}

extern "C" int get_nal_type(const unsigned char* data, int size) {
    if (data == nullptr || size <= 5) return -1;
    // The type is the low five bits of the header byte: 0x67 gives 7.
    if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return data[4] & 0x1f;
    if (data[0] == 0 && data[1] == 0 && data[2] == 1) return data[3] & 0x1f;
    return -1;
}
