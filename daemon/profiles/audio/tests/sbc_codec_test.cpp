// Our SBC codec against libsbc: frames libsbc encodes, decoded by both;
// frames we encode, decoded by libsbc; and hostile frames.
#include <gtest/gtest.h>
#include <math.h>
#include <sbc/sbc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sbc_codec.h"

namespace {

// In the order of libsbc's frequency codes, so one index selects the rate here and goes unchanged
// into sbc_t.
constexpr uint32_t kRates[4] = {16000, 32000, 44100, 48000};
constexpr int kFrames = 24;

// Blocks and subbands are plain counts, such as 16 and 8, while mode and allocation are the codes
// both libraries are given.
struct Layout {
    uint8_t frequency;  // index into kRates
    uint8_t mode;
    uint8_t blocks;
    uint8_t subbands;
    uint8_t allocation;
    uint8_t bitpool;
};

int channels_of(const Layout &l) { return l.mode == SBC_MODE_MONO_CH ? 1 : 2; }

// A few tones spread over the band, a little noise, and a right channel
// close to the left so that joint stereo has subbands worth joining.
std::vector<int16_t> test_signal(const Layout &l, int samples_per_channel) {
    const int nch = channels_of(l);
    std::vector<int16_t> pcm(samples_per_channel * nch);
    // A fixed seed makes the noise, and so the measured SNRs, repeatable.
    uint32_t seed = 12345;
    for (int n = 0; n < samples_per_channel; n++) {
        double t = n;
        // The frequencies are in cycles per sample, so the tones cover the same part of the band
        // at any rate; 0.43 lies close to the upper limit of 0.5. The amplitudes stay near 0.71 in
        // total, so the conversion to int16_t does not overflow.
        double left = 0.35 * sin(2 * M_PI * 0.011 * t) + 0.2 * sin(2 * M_PI * 0.093 * t) +
                      0.1 * sin(2 * M_PI * 0.27 * t) + 0.05 * sin(2 * M_PI * 0.43 * t);
        seed = seed * 1103515245 + 12345;
        double noise = ((seed >> 16) & 0x7FFF) / 32768.0 - 0.5;
        left += 0.02 * noise;
        double right = 0.8 * left + 0.1 * sin(2 * M_PI * 0.051 * t);
        pcm[n * nch] = static_cast<int16_t>(lrint(left * 32767));
        if (nch == 2) pcm[n * nch + 1] = static_cast<int16_t>(lrint(right * 32767));
    }
    return pcm;
}

// Ties sbc_finish to the scope, so a libsbc context is released however the helper using it ends.
struct Reference {
    sbc_t sbc;
    explicit Reference(const Layout &l) {
        sbc_init(&sbc, 0);
        sbc.frequency = l.frequency;
        // Turns the count into libsbc's code: 4, 8, 12 and 16 blocks become 0, 1, 2 and 3.
        sbc.blocks = static_cast<uint8_t>(l.blocks / 4 - 1);
        sbc.subbands = l.subbands == 8 ? SBC_SB_8 : SBC_SB_4;
        sbc.mode = l.mode;
        sbc.allocation = l.allocation;
        sbc.bitpool = l.bitpool;
        sbc.endian = SBC_LE;
    }
    ~Reference() { sbc_finish(&sbc); }
};

// libsbc's frames of the signal, one per entry.
std::vector<std::vector<uint8_t>> reference_encode(const Layout &l, const std::vector<int16_t> &pcm) {
    Reference ref(l);
    const size_t codesize = sbc_get_codesize(&ref.sbc);
    std::vector<std::vector<uint8_t>> frames;
    // The position counts bytes, hence twice the sample count. Samples that do not fill a whole
    // frame at the end are left out.
    for (size_t at = 0; at + codesize <= pcm.size() * 2; at += codesize) {
        std::vector<uint8_t> frame(SBC_MAX_FRAME_LENGTH);
        ssize_t written = 0;
        sbc_encode(&ref.sbc, reinterpret_cast<const uint8_t *>(pcm.data()) + at, codesize, frame.data(),
                   frame.size(), &written);
        // Cut to the bytes written, since the tests take the size of an entry as the frame's
        // length.
        frame.resize(written);
        frames.push_back(frame);
    }
    return frames;
}

// One context decodes the whole sequence because the synthesis filter carries history from frame
// to frame. A frame that is not consumed exactly clears ok, but decoding goes on and its output is
// still appended.
std::vector<int16_t> reference_decode(const Layout &l, const std::vector<std::vector<uint8_t>> &frames,
                                      bool *ok) {
    Reference ref(l);
    std::vector<int16_t> pcm;
    *ok = true;
    for (const auto &frame : frames) {
        // Room for the largest frame: 16 blocks, 8 subbands, 2 channels.
        int16_t out[16 * 8 * 2];
        size_t written = 0;
        ssize_t used = sbc_decode(&ref.sbc, frame.data(), frame.size(), out, sizeof(out), &written);
        if (used != static_cast<ssize_t>(frame.size())) *ok = false;
        // written is in bytes, so half of it is the number of samples.
        pcm.insert(pcm.end(), out, out + written / 2);
    }
    return pcm;
}

// Appends one length per frame, 0 for a refused one, so lengths line up with the frames even where
// a frame yields no samples.
std::vector<int16_t> our_decode(const std::vector<std::vector<uint8_t>> &frames, std::vector<uint16_t> *lengths) {
    SBC_CODEC_T *codec = sbc_codec_create();
    sbc_codec_clear_synthesis(codec);
    std::vector<int16_t> pcm;
    for (const auto &frame : frames) {
        int16_t out[16][2][8];
        // The header must be parsed first: the decode call gets only the codec, and the frame's
        // buffer has to stay alive until it returns.
        uint16_t length = sbc_codec_parse_header(codec, frame.data(), frame.size());
        if (length != 0) length = sbc_codec_decode_frame(codec, out);
        lengths->push_back(length);
        if (length == 0) continue;
        // The loop limits come from the codec as the parsed header set them. Samples go out
        // interleaved, in libsbc's order, so the two outputs can be compared index by index.
        for (int blk = 0; blk < codec->blocks; blk++)
            for (int i = 0; i < codec->subbands; i++)
                for (int ch = 0; ch < codec->channels; ch++) pcm.push_back(out[blk][ch][i]);
    }
    sbc_codec_destroy(codec);
    return pcm;
}

std::vector<std::vector<uint8_t>> our_encode(const Layout &l, const std::vector<int16_t> &pcm) {
    SBC_CODEC_T *codec = sbc_codec_create();
    sbc_codec_configure(codec, l.mode, l.allocation, kRates[l.frequency], l.blocks, l.subbands, l.bitpool);
    // Counted in samples over all channels, not in bytes as in reference_encode: 16 blocks of 8
    // subbands in stereo are 256.
    const size_t per_frame = static_cast<size_t>(l.blocks) * l.subbands * channels_of(l);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + per_frame <= pcm.size(); at += per_frame) {
        std::vector<uint8_t> frame(SBC_MAX_FRAME_LENGTH);
        // The frame shrinks to the length the encoder returns; a refused frame would be left empty
        // and show up in the callers' size checks.
        frame.resize(sbc_codec_encode_frame(codec, pcm.data() + at, frame.data(), frame.size(), l.bitpool));
        frames.push_back(frame);
    }
    sbc_codec_destroy(codec);
    return frames;
}

// Compares want[i] with got[i + lag] and ends quietly where either signal ends, so callers that
// need equal lengths check them beforehand. An error a tenth of the signal's amplitude gives 20
// dB.
double snr_db(const std::vector<int16_t> &want, const std::vector<int16_t> &got, size_t lag, size_t from,
              size_t to) {
    double signal = 0, noise = 0;
    for (size_t i = from; i < to && i + lag < got.size() && i < want.size(); i++) {
        double e = static_cast<double>(want[i]) - got[i + lag];
        signal += static_cast<double>(want[i]) * want[i];
        noise += e * e;
    }
    // Identical signals would divide by zero; 200 stands for a perfect match.
    if (noise == 0) return 200;
    return 10 * log10(signal / noise);
}

// The codec's delay differs between encoders: the best lag, in frames of samples.
double best_snr_db(const std::vector<int16_t> &input, const std::vector<int16_t> &decoded, int nch) {
    double best = -1000;
    // Leaves out the first and last eighth, where the filters are still starting up or a shifted
    // signal runs out. 6144 samples are compared from 768 up to 5376.
    const size_t from = input.size() / 8, to = input.size() * 7 / 8;
    // The lag moves in steps of nch, so a left sample is never compared with a right one.
    for (size_t lag = 0; lag < 200; lag++) best = std::max(best, snr_db(input, decoded, lag * nch, from, to));
    return best;
}

// A temporary file of the frames; its path, empty when it cannot be written.
std::string frames_file(const std::vector<std::vector<uint8_t>> &frames) {
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/sbc_codec_test_XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs the string's own buffer and
    // path holds the real name afterwards.
    int fd = mkstemp(path.data());
    if (fd < 0) return "";
    for (const auto &f : frames) {
        // A short write would leave a broken stream for the tools, so the file is removed and the
        // caller gets the empty path.
        if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
            close(fd);
            unlink(path.c_str());
            return "";
        }
    }
    close(fd);
    return path;
}

// sbcdec's decoding of the frames (its Sun audio file: a big-endian header
// with the data offset, then 16-bit big-endian samples); empty on failure.
std::vector<int16_t> sbcdec_decode(const std::vector<std::vector<uint8_t>> &frames) {
    const std::string in = frames_file(frames);
    if (in.empty()) return {};
    const std::string out = in + ".au";
    // The shell has to find sbcdec on the PATH. If it does not, the status is non-zero, the result
    // stays empty and the size check in the test fails.
    const std::string cmd = "sbcdec -f " + out + " " + in + " > /dev/null 2>&1";
    const int status = system(cmd.c_str());
    unlink(in.c_str());
    std::vector<int16_t> pcm;
    FILE *f = fopen(out.c_str(), "rb");
    if (status == 0 && f != nullptr) {
        std::vector<uint8_t> bytes;
        uint8_t chunk[4096];
        size_t n = 0;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        // The fixed part of the header takes 24 bytes, so a shorter file has no offset worth
        // reading.
        if (bytes.size() >= 24 && memcmp(bytes.data(), ".snd", 4) == 0) {
            // The four bytes are big-endian: 0, 0, 0, 24 puts the first sample at byte 24.
            const uint32_t offset = bytes[4] << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7];
            for (size_t i = offset; i + 1 < bytes.size(); i += 2)
                pcm.push_back(static_cast<int16_t>(bytes[i] << 8 | bytes[i + 1]));
        }
    }
    // The output is closed and removed on every path from here, as a failed command may have left
    // a partial file.
    if (f != nullptr) fclose(f);
    unlink(out.c_str());
    return pcm;
}

// Frame length sbcinfo reports for a file of the frames.
int sbcinfo_frame_length(const std::vector<std::vector<uint8_t>> &frames) {
    const std::string path = frames_file(frames);
    if (path.empty()) return -1;
    std::string cmd = std::string("sbcinfo ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    // Stays -1 when the tool cannot be started or prints no such line, which matches no real frame
    // length.
    int length = -1;
    char line[256];
    while (p && fgets(line, sizeof(line), p)) {
        if (sscanf(line, "Frame length %d", &length) == 1) break;
    }
    if (p) pclose(p);
    unlink(path.c_str());
    return length;
}

// Bit pools 2, middle and maximum; the threshold of each cell is fixed here.
struct BitpoolCase {
    const char *name;
    int numerator;  // of the maximum, in eighths; 0 = bit pool 2
    double min_decode_db;
    double max_encode_gap_db;  // our encoder's SNR against the input below libsbc's own
};

constexpr BitpoolCase kBitpools[] = {
    {"2", 0, 70.0, 0.5},
    {"middle", 4, 70.0, 0.5},
    {"maximum", 8, 70.0, 0.5},
};

// A channel coded alone can use 16 bits per subband, and a stereo pair sharing the pool 32. Stereo
// with 8 subbands would reach 256, which is capped at 255 to fit the byte; its middle case is then
// 127. Mono with 4 subbands gives 64 and 32.
uint8_t bitpool_of(const BitpoolCase &c, uint8_t mode, uint8_t subbands) {
    if (c.numerator == 0) return 2;
    int max = (mode == SBC_MODE_MONO_CH || mode == SBC_MODE_DUAL_CH ? 16 : 32) * subbands;
    if (max > 255) max = 255;
    return static_cast<uint8_t>(max * c.numerator / 8);
}

TEST(SbcCodec, decodes_and_encodes_every_layout_like_libsbc) {
    double low = 1000, high = -1000;
    for (uint8_t frequency = 0; frequency < 4; frequency++)
        for (uint8_t mode = 0; mode < 4; mode++)
            for (uint8_t blocks = 4; blocks <= 16; blocks += 4)
                for (uint8_t subbands : {4, 8})
                    for (uint8_t allocation = 0; allocation < 2; allocation++)
                        for (const BitpoolCase &c : kBitpools) {
                            const Layout l{frequency, mode, blocks, subbands, allocation,
                                           bitpool_of(c, mode, subbands)};
                            const int nch = channels_of(l);
                            char cell[96];
                            snprintf(cell, sizeof(cell), "%u Hz mode %u blocks %u subbands %u alloc %u bitpool %u",
                                     kRates[frequency], mode, blocks, subbands, allocation, l.bitpool);
                            SCOPED_TRACE(cell);

                            const auto pcm = test_signal(l, kFrames * blocks * subbands);
                            const auto frames = reference_encode(l, pcm);
                            ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
                            bool reference_ok = false;
                            const auto reference = reference_decode(l, frames, &reference_ok);
                            ASSERT_TRUE(reference_ok);
                            std::vector<uint16_t> lengths;
                            const auto ours = our_decode(frames, &lengths);
                            // Must hold before the SNR is taken, because snr_db would just compare
                            // the shorter length.
                            ASSERT_EQ(ours.size(), reference.size());
                            for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(lengths[i], frames[i].size());
                            // Both decoders work on the same frames and so have the same delay;
                            // the signals are compared over their full length without a lag.
                            const double decode_db = snr_db(reference, ours, 0, 0, reference.size());
                            EXPECT_GE(decode_db, c.min_decode_db);
                            low = std::min(low, decode_db);
                            // Keeps the 200 that marks identical output from appearing as a
                            // measured value in the summary.
                            high = std::max(high, std::min(decode_db, 199.0));

                            const auto our_frames = our_encode(l, pcm);
                            ASSERT_EQ(our_frames.size(), frames.size());
                            ASSERT_EQ(our_frames[0].size(), frames[0].size());
                            bool decoded_ok = false;
                            const auto back = reference_decode(l, our_frames, &decoded_ok);
                            EXPECT_TRUE(decoded_ok);
                            // Measured against the original input, which the filters delay, so the
                            // best lag is searched for here.
                            const double encode_db = best_snr_db(pcm, back, nch);
                            const double reference_db = best_snr_db(pcm, reference, nch);
                            // A small bit pool loses much of the signal in any encoder, so the
                            // limit is relative to libsbc's result on the same input and not a
                            // fixed SNR.
                            EXPECT_GE(encode_db, reference_db - c.max_encode_gap_db);
                            // sbcdec, another decoder of the same library, reads our frames alike.
                            const auto tool = sbcdec_decode(our_frames);
                            ASSERT_EQ(tool.size(), back.size());
                            const double tool_db = best_snr_db(pcm, tool, nch);
                            EXPECT_GE(tool_db, reference_db - c.max_encode_gap_db);
                            printf("%s: decoder %.1f dB against libsbc; encoder %.1f dB (sbcdec %.1f dB), "
                                   "libsbc's %.1f dB\n",
                                   cell, decode_db, encode_db, tool_db, reference_db);

                            // sbcinfo reads a file of the frames: at one rate and allocation.
                            if (frequency == 2 && allocation == 0) {
                                // lengths[0] came from our own header parser, so this ties its
                                // arithmetic to the tool's.
                                EXPECT_EQ(sbcinfo_frame_length(frames), lengths[0]);
                            }
                        }
    printf("decoder SNR against libsbc: %.1f to %.1f dB\n", low, high);
}

// One joint-stereo frame of libsbc's, copied to a buffer of its exact size.
std::vector<uint8_t> one_frame() {
    const Layout l{2, SBC_MODE_JOINT_CH, 16, 8, SBC_ALLOC_LOUDNESS, 53};
    // The third of four frames, taken when the encoder's filter history is already filled with
    // signal.
    return reference_encode(l, test_signal(l, 4 * 16 * 8))[2];
}

// A new codec for each call, so nothing from an earlier frame can help a broken one through.
// Returns 0 if either the header or the decoding is refused.
uint16_t parse(const std::vector<uint8_t> &bytes) {
    SBC_CODEC_T *codec = sbc_codec_create();
    uint16_t length = sbc_codec_parse_header(codec, bytes.data(), bytes.size());
    if (length != 0) {
        int16_t out[16][2][8];
        length = sbc_codec_decode_frame(codec, out);
    }
    sbc_codec_destroy(codec);
    return length;
}

// The frame with another bit pool and a CRC that matches it.
std::vector<uint8_t> with_bitpool(std::vector<uint8_t> frame, uint8_t bitpool, uint32_t crc_bits) {
    // Byte 2 holds the bit pool and byte 3 the CRC; join flags and scale factors follow from byte
    // 4.
    frame[2] = bitpool;
    uint8_t crc = 0x0F;
    auto feed = [&crc](uint8_t bit) {
        // Bits enter highest first: the register's top bit, combined with the new bit, decides
        // whether the polynomial 0x1D is applied after the shift.
        uint8_t feedback = ((crc >> 7) ^ bit) & 1;
        crc = static_cast<uint8_t>(crc << 1);
        if (feedback) crc ^= 0x1D;
    };
    // Byte 3 is passed over because it holds the CRC itself.
    for (int byte : {1, 2})
        for (int b = 7; b >= 0; b--) feed((frame[byte] >> b) & 1);
    // crc_bits covers join flags and scale factors but no audio samples. Joint stereo with 8
    // subbands has 8 + 4 * 8 * 2 = 72 bits, which are bytes 4 to 12.
    for (uint32_t i = 0; i < crc_bits; i++) feed((frame[4 + i / 8] >> (7 - i % 8)) & 1);
    frame[3] = crc;
    return frame;
}

TEST(SbcCodec, rejects_frames_cut_short_without_reading_past_them) {
    const std::vector<uint8_t> frame = one_frame();
    // The whole frame must be accepted first, or the refusals below would prove nothing about the
    // cuts.
    ASSERT_EQ(parse(frame), frame.size());
    for (size_t cut = 0; cut < frame.size(); cut++) {
        // Each part is a vector of its own, so ASan can notice a read beyond the cut. Cut 0 is an
        // empty packet, whose data pointer may be null.
        std::vector<uint8_t> part(frame.begin(), frame.begin() + cut);
        EXPECT_EQ(parse(part), 0) << "cut at " << cut;
    }
}

TEST(SbcCodec, rejects_bad_sync_crc_and_a_header_claiming_more_than_the_packet) {
    const std::vector<uint8_t> frame = one_frame();
    std::vector<uint8_t> bad_sync = frame;
    bad_sync[0] = 0x9D;
    EXPECT_EQ(parse(bad_sync), 0);
    std::vector<uint8_t> bad_crc = frame;
    // Changes the stored CRC and leaves the data it covers alone; the scale factor case below does
    // the opposite.
    bad_crc[3] ^= 0x01;
    EXPECT_EQ(parse(bad_crc), 0);
    // byte 5 holds the last join flags and the first scale factor's top bits
    std::vector<uint8_t> bad_scale_factor = frame;
    bad_scale_factor[5] ^= 0x08;
    EXPECT_EQ(parse(bad_scale_factor), 0);

    // A bit pool of 250 with a CRC that matches it: the header claims 513 bytes.
    std::vector<uint8_t> claims_more = with_bitpool(frame, 250, 8 + 4 * 8 * 2);
    // The 513 bytes are 4 of header, 9 of join flags and scale factors, and 16 * 250 / 8 = 500 of
    // samples. The packet still has its 119 bytes, so the CRC matches and the length alone has to
    // cause the refusal.
    EXPECT_EQ(parse(claims_more), 0);
    // Padded with zeros to the claimed length, the same header is accepted, since the CRC does not
    // cover the samples.
    claims_more.resize(513);
    EXPECT_EQ(parse(claims_more), 513);
}

TEST(SbcCodec, a_bit_pool_the_subbands_cannot_spend_ends_the_allocation) {
    const Layout l{2, SBC_MODE_MONO_CH, 16, 4, SBC_ALLOC_SNR, 20};
    // Mono with 4 subbands can spend 4 * 16 = 64 bits, far below 200, so an allocation loop that
    // waited for the pool to run out would never end. The CRC covers four scale factors of 4 bits.
    std::vector<uint8_t> frame = with_bitpool(reference_encode(l, test_signal(l, 4 * 16 * 4))[1], 200, 4 * 4);
    // 4 header bytes, 2 of scale factors and 400 of samples: the length follows the bit pool in
    // the header, not the bits actually allocated.
    frame.resize(4 + 2 + 16 * 200 / 8);
    EXPECT_EQ(parse(frame), frame.size());
}

TEST(SbcCodec, a_subband_left_with_one_bit_decodes_like_libsbc) {
    // Stereo at bit pool 5: the allocation's last pass gives a subband one bit.
    const Layout l{0, SBC_MODE_STEREO_CH, 8, 4, SBC_ALLOC_LOUDNESS, 5};
    // One frame of 8 blocks, 4 subbands and 2 channels, 64 samples. The bytes below cover its
    // beginning and the rest stays silent.
    std::vector<int16_t> pcm(8 * 4 * 2, 0);
    const uint8_t bytes[] = {0, 0, 0, 0, 0, 0, 0x11, 0, 0xa0, 0xf3, 0x4a, 0x4a, 0x4a, 0x4a, 0x35, 0x10,
                             0, 0, 0, 0, 0, 0xbf, 0xff, 0xff};
    memcpy(pcm.data(), bytes, sizeof(bytes));
    const auto frames = our_encode(l, pcm);
    bool ok = false;
    const auto reference = reference_decode(l, frames, &ok);
    ASSERT_TRUE(ok);
    std::vector<uint16_t> lengths;
    const auto ours = our_decode(frames, &lengths);
    ASSERT_EQ(ours.size(), reference.size());
    // A quiet signal: the decoders' roundings differ by a unit at most.
    int worst = 0;
    for (size_t i = 0; i < ours.size(); i++) worst = std::max(worst, abs(ours[i] - reference[i]));
    // With so small a signal, rounding alone would dominate an SNR, so the difference is bounded
    // sample by sample.
    EXPECT_LE(worst, 1);
}

TEST(SbcCodec, refuses_layouts_sbc_does_not_allow) {
    SBC_CODEC_T *codec = sbc_codec_create();
    // Each refused call departs from the accepted one at the end in a single respect, apart from
    // the mono case, which needs its own mode to reach a lower limit.
    EXPECT_EQ(sbc_codec_configure(codec, SBC_MODE_JOINT_CH, 0, 44100, 6, 8, 53), 0);
    EXPECT_EQ(sbc_codec_configure(codec, SBC_MODE_JOINT_CH, 0, 44100, 16, 5, 53), 0);
    EXPECT_EQ(sbc_codec_configure(codec, SBC_MODE_JOINT_CH, 0, 44100, 16, 8, 1), 0);
    EXPECT_EQ(sbc_codec_configure(codec, SBC_MODE_JOINT_CH, 0, 22050, 16, 8, 53), 0);
    // One above the mono limit of 16 * 8 = 128.
    EXPECT_EQ(sbc_codec_configure(codec, SBC_MODE_MONO_CH, 0, 44100, 16, 8, 129), 0);
    // An accepted layout returns its frame length: 4 header bytes, 8 of scale factors and (8 + 16
    // * 53) / 8 = 107 of join flags and samples make 119.
    EXPECT_EQ(sbc_codec_configure(codec, SBC_MODE_JOINT_CH, 0, 44100, 16, 8, 53), 119);
    sbc_codec_destroy(codec);
}

TEST(SbcCodec, bitpool_for_a_bit_rate) {
    // Bit pool 52 makes frames of 117 bytes, about 322.5 kbit/s; 53 makes 119 bytes and about 328,
    // which is over the limit of 324.
    EXPECT_EQ(sbc_codec_bitpool_for_rate(SBC_MODE_JOINT_CH, 44100, 16, 8, 324), 52);
    // Bit pool 48 makes frames of 108 bytes at 375 frames a second, exactly 324 kbit/s, so a rate
    // equal to the limit is allowed.
    EXPECT_EQ(sbc_codec_bitpool_for_rate(SBC_MODE_STEREO_CH, 48000, 16, 8, 324), 48);
}

}  // namespace
