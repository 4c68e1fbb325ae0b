// The parameter-set parsers against ffprobe's reading of streams encoded by
// ffmpeg's libx264.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tuvilo_ipc_utils.h"

namespace {

// Collects the command's standard output. If the pipe can't be opened the result is empty, and the
// caller notices when it fails to parse it.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    return out;
}

std::string temp_dir() {
    const char* t = getenv("TEST_TMPDIR");
    return t != nullptr ? t : "/tmp";
}

// The first SPS of an Annex B stream, with its 4-byte start code.
std::vector<unsigned char> first_sps(const std::vector<unsigned char>& s) {
    // The bound keeps s[i + 3], the header byte, inside the stream; its low five bits are the NAL
    // type, 7 for a sequence parameter set.
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) || (s[i + 3] & 0x1f) != 7) continue;
        size_t end = i + 3;
        while (end + 3 <= s.size() && !(s[end] == 0 && s[end + 1] == 0 && (s[end + 2] == 1 || s[end + 2] == 0))) ++end;
        // Always the four-byte start code, whichever form the stream used, because the tests skip
        // exactly 4 bytes to reach the header.
        std::vector<unsigned char> sps = {0, 0, 0, 1};
        sps.insert(sps.end(), s.begin() + static_cast<long>(i) + 3, s.begin() + static_cast<long>(end));
        return sps;
    }
    return {};
}

// One encoding to make and check. The size goes to the encoder; the expected numbers are taken
// from ffprobe.
struct Stream {
    const char* name;
    const char* size;
    int rate;
    const char* options;
    int fields;  // 2 when coded as field pairs
};

TEST(H264Parse, sizes_and_rates_agree_with_ffprobe) {
    const Stream streams[] = {
        {"720p baseline", "1280x720", 25, "-profile:v baseline", 1},
        {"1080p high, cropped from 1088", "1920x1080", 30, "-profile:v high", 1},
        {"odd size, cropped both ways", "642x362", 15, "", 1},
        {"scaling matrices", "352x288", 24, "-profile:v high -x264-params cqm=jvt", 1},
        {"interlaced field pairs", "720x576", 25, "-flags +ildct+ilme -x264-params interlaced=1", 2},
        {"4:4:4", "320x240", 10, "-pix_fmt yuv444p -profile:v high444", 1},
    };
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.name);
        // The index in the array gives each stream its own file. It works because s is a reference
        // into the array, not a copy.
        const std::string file = temp_dir() + "/sps_" + std::to_string(&s - streams) + ".h264";
        // The options follow the default pixel format, so the 4:4:4 row can override it with its
        // own -pix_fmt.
        std::ostringstream cmd;
        cmd << "ffmpeg -v error -y -f lavfi -i testsrc=size=" << s.size << ":rate=" << s.rate
            << " -frames:v 2 -c:v libx264 -pix_fmt yuv420p " << s.options << " -f h264 " << file;
        ASSERT_EQ(0, system(cmd.str().c_str()));
        // The values come without keys, one to a line, so they are told apart by position alone.
        // The rate is a fraction such as 25/1, whose slash is read into a char.
        std::istringstream probe(run("ffprobe -v error -select_streams v:0 -show_entries "
                                     "stream=width,height,coded_width,coded_height,r_frame_rate -of "
                                     "default=nw=1:nk=1 " + file));
        int width, height, coded_width, coded_height, num, den;
        char slash;
        probe >> width >> height >> coded_width >> coded_height >> num >> slash >> den;
        ASSERT_TRUE(probe) << "ffprobe gave no reading";
        std::ifstream in(file, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto sps = first_sps(bytes);
        ASSERT_FALSE(sps.empty());

        // fps starts at -1, a value no stream has, so a parser that leaves it unset is caught.
        int w = 0, h = 0, fps = -1;
        ASSERT_EQ(1, h264_resolution_parser_get(sps.data(), static_cast<int>(sps.size()), &w, &h));
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
        // This parser starts at the NAL header, while the one above takes the start code too.
        ASSERT_EQ(1, h264_decode_sps(sps.data() + 4, static_cast<unsigned>(sps.size() - 4), &w, &h, &fps));
        // Rounding up to whole macroblocks turns 642x362 into 656x368, and gives the same result
        // if ffprobe already reports the padded size.
        EXPECT_EQ((coded_width + 15) / 16 * 16, w);  // macroblocks, no cropping
        // For the 720x576 field pairs h is 288, and 288 * 2 gives the 576 coded rows.
        EXPECT_EQ((coded_height + 15) / 16 * 16, h * s.fields);  // map units: fields count half
        EXPECT_EQ(num / den, fps);
        EXPECT_EQ(7, get_nal_type(sps.data(), static_cast<int>(sps.size())));
    }
}

// Bits of a parameter set written by hand: x264 keeps its scaling
// matrices in the picture parameter set.
struct BitWriter {
    std::vector<unsigned char> bytes;
    // Bits written so far, over all bytes; bit % 8 is the place in the last byte, counted from its
    // high end.
    int bit = 0;
    void put(unsigned v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit % 8 == 0) bytes.push_back(0);
            bytes.back() |= static_cast<unsigned char>(((v >> i) & 1) << (7 - bit % 8));
            ++bit;
        }
    }
    // Unsigned Exp-Golomb: n zeros, then v + 1 in n + 1 bits. For 79, v + 1 is 80, which takes 7
    // bits, so 6 zeros precede it and the code is 13 bits long.
    void ue(unsigned v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        put(0, n);
        put(v + 1, n + 1);
    }
    // Signed values are mapped to unsigned ones, positive to odd and the rest to even: 1 to 1, 8
    // to 15, -8 to 16.
    void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
    // The NAL with its emulation-prevention bytes and a start code.
    std::vector<unsigned char> nal() {
        // The stop bit and zero fill end the payload. They are added to the writer itself, so this
        // is called once, after the last field.
        put(1, 1);
        while (bit % 8) put(0, 1);
        std::vector<unsigned char> out = {0, 0, 0, 1};
        int zeros = 0;
        for (unsigned char b : bytes) {
            // After two zeros a byte of 0 to 3 gets a 3 in front: 0 0 1 becomes 0 0 3 1. The count
            // restarts at the inserted byte, then takes in b itself.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out.push_back(b);
        }
        return out;
    }
};

TEST(H264Parse, scaling_lists_in_the_sequence_set_are_skipped_whole) {
    BitWriter w;
    w.put(0x67, 8);
    w.put(100, 8);  // high
    w.put(0, 8);
    w.put(40, 8);
    w.ue(0);
    w.ue(1);  // 4:2:0
    w.ue(0);
    w.ue(0);
    w.put(0, 1);
    w.put(1, 1);  // scaling matrices present
    w.put(1, 1);
    // The scale starts at 8, so a delta of -8 makes the next one 0, which means the default list
    // and no further deltas. A parser that read on would lose its place and get a wrong size.
    w.se(-8);  // list 0: the default one
    w.put(1, 1);
    // The scales run 16, 17 up to 31 and never reach 0, so all 16 deltas have to be consumed.
    for (int j = 0; j < 16; ++j) w.se(j == 0 ? 8 : 1);  // list 1 written out
    for (int i = 2; i < 8; ++i) w.put(0, 1);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(1);
    w.put(0, 1);
    // Sizes are stored as macroblocks minus one: (79 + 1) * 16 = 1280 and (44 + 1) * 16 = 720.
    w.ue(79);  // 1280
    w.ue(44);  // 720
    w.put(1, 1);
    w.put(1, 1);
    w.put(0, 1);
    w.put(0, 1);  // no VUI
    auto sps = w.nal();
    int width = 0, height = 0, fps = -1;
    ASSERT_EQ(1, h264_resolution_parser_get(sps.data(), static_cast<int>(sps.size()), &width, &height));
    EXPECT_EQ(1280, width);
    EXPECT_EQ(720, height);
    ASSERT_EQ(1, h264_decode_sps(sps.data() + 4, static_cast<unsigned>(sps.size() - 4), &width, &height, &fps));
    EXPECT_EQ(1280, width);
    EXPECT_EQ(720, height);
    // The frame rate is carried in the VUI, so without one the parser must report 0 in place of
    // the -1 set above.
    EXPECT_EQ(0, fps);
}

TEST(H264Parse, parameter_sets_cut_short_fail_without_reading_past_them) {
    const std::string file = temp_dir() + "/sps_cut.h264";
    ASSERT_EQ(0, system(("ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -frames:v 1 -c:v libx264 -f "
                         "h264 " + file).c_str()));
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sps = first_sps(bytes);
    ASSERT_GT(sps.size(), 8u);
    // Each prefix in a buffer of its own size, so ASan sees any read past it.
    for (size_t n = 5; n < 9; ++n) {
        std::vector<unsigned char> cut(sps.begin(), sps.begin() + static_cast<long>(n));
        int w = 0, h = 0, fps = 0;
        EXPECT_EQ(0, h264_resolution_parser_get(cut.data(), static_cast<int>(cut.size()), &w, &h)) << n;
        EXPECT_EQ(0, h264_decode_sps(cut.data() + 4, static_cast<unsigned>(cut.size() - 4), &w, &h, &fps)) << n;
    }
    int w, h, fps;
    // Dropping one byte leaves 0 0 1, and this parser is expected to accept just the four-byte
    // form.
    EXPECT_EQ(0, h264_resolution_parser_get(sps.data() + 1, static_cast<int>(sps.size() - 1), &w, &h));  // no start code
    EXPECT_EQ(0, h264_decode_sps(sps.data(), static_cast<unsigned>(sps.size()), &w, &h, &fps));  // not from the header
    // After the level there is no 1 bit left, so the first Exp-Golomb code never ends and the
    // parser has to stop at the end of the data.
    std::vector<unsigned char> zeros = {0x67, 0x64, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, h264_decode_sps(zeros.data(), static_cast<unsigned>(zeros.size()), &w, &h, &fps));
}

TEST(H264Parse, emulation_prevention_bytes_are_dropped) {
    // A 3 is dropped only after two or more zeros, even as the last byte, and the zero count
    // starts again after it. Single zeros, as in the third row, leave the 3 in place.
    struct {
        std::vector<unsigned char> in, out;
    } rows[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
        {{0, 3, 0, 3}, {0, 3, 0, 3}},
        {{0, 0, 0, 3}, {0, 0, 0}},
    };
    for (auto& r : rows) {
        auto d = r.in;
        unsigned int n = static_cast<unsigned>(d.size());
        // Works in place; n goes in as the length and comes back as the shortened one.
        de_emulation_prevention(d.data(), &n);
        d.resize(n);
        EXPECT_EQ(r.out, d);
    }
}

TEST(H264Parse, nal_types_and_start_codes) {
    const unsigned char four[] = {0, 0, 0, 1, 0x65, 0x88};
    const unsigned char three[] = {0, 0, 1, 0x68, 0xce, 0x38};
    const unsigned char none[] = {0, 1, 0, 1, 0x65, 0x88};
    EXPECT_EQ(5, get_nal_type(four, 6));
    EXPECT_EQ(8, get_nal_type(three, 6));
    EXPECT_EQ(-1, get_nal_type(none, 6));
    // The start code and header alone, 5 bytes, are expected to be refused.
    EXPECT_EQ(-1, get_nal_type(four, 5));
    EXPECT_EQ(4, h24_get_start_bytes(four));
    // Only the four-byte start code is counted here, though get_nal_type takes both forms.
    EXPECT_EQ(0, h24_get_start_bytes(three));
}

}  // namespace
