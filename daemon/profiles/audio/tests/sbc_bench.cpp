// SBC decoding and encoding time for 60 s of 44.1 kHz joint-stereo audio at
// bit pool 53 (16 blocks, 8 subbands, loudness), ours next to libsbc's on
// the same frames and samples, as ratios (below 1.0: ours is faster).
#include <math.h>
#include <sbc/sbc.h>
#include <stdio.h>

#include <chrono>
#include <vector>

#include "sbc_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSeconds = 60;
constexpr int kRate = 44100;
// Counted per channel: 16 blocks of 8 subbands make 128 samples.
constexpr int kSamplesPerFrame = 16 * 8;
constexpr int kRounds = 3;

// sbc_init resets the whole context, so the fields are set after it. The samples are passed as raw
// bytes of int16_t, so the byte order chosen here has to match the host's.
void configure_reference(sbc_t *sbc) {
    sbc_init(sbc, 0);
    sbc->frequency = SBC_FREQ_44100;
    sbc->blocks = SBC_BLK_16;
    sbc->subbands = SBC_SB_8;
    sbc->mode = SBC_MODE_JOINT_STEREO;
    sbc->allocation = SBC_AM_LOUDNESS;
    sbc->bitpool = 53;
    sbc->endian = SBC_LE;
}

// The seed is fixed, so each run of the program measures the same samples.
std::vector<int16_t> music_like_signal(int frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * kSamplesPerFrame * 2);
    uint32_t seed = 1;
    for (size_t n = 0; n < pcm.size() / 2; n++) {
        double t = static_cast<double>(n) / kRate;
        seed = seed * 1103515245 + 12345;
        double noise = ((seed >> 16) & 0x7FFF) / 32768.0 - 0.5;
        // The amplitudes add up to at most 0.545 on the left and about 0.5 on the right, so
        // scaling by 32767 stays within int16_t and needs no clipping.
        double left = 0.3 * sin(2 * M_PI * 220 * t) + 0.15 * sin(2 * M_PI * 1870 * t) +
                      0.08 * sin(2 * M_PI * 6300 * t) + 0.03 * noise;
        double right = 0.7 * left + 0.12 * sin(2 * M_PI * 440 * t);
        pcm[2 * n] = static_cast<int16_t>(left * 32767);
        pcm[2 * n + 1] = static_cast<int16_t>(right * 32767);
    }
    return pcm;
}

// Keeps the shortest of the rounds, the one least disturbed by other load. The callable runs
// several times and must therefore reset its own codec state.
template <typename F>
double best_seconds(F run) {
    double best = 1e9;
    for (int i = 0; i < kRounds; i++) {
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    // Integer division drops the last partial frame: 2646000 / 128 gives 20671 frames.
    const int frames = kSeconds * kRate / kSamplesPerFrame;
    const std::vector<int16_t> pcm = music_like_signal(frames);
    // Bytes of PCM per frame: 128 samples, 2 channels, 2 bytes each, so 512.
    const size_t codesize = kSamplesPerFrame * 2 * sizeof(int16_t);

    sbc_t reference;
    configure_reference(&reference);
    const size_t frame_length = sbc_get_frame_length(&reference);
    std::vector<uint8_t> stream(frames * frame_length);
    std::vector<uint8_t> ours_stream(frames * frame_length);
    std::vector<int16_t> out(pcm.size());
    // Collects our codec's return values so that the calls have a visible result; it also decides
    // the exit status.
    long sink = 0;

    const double reference_encode = best_seconds([&] {
        // Releasing and setting up again gives each round the same starting state. This needs a
        // context that is already initialised, hence the setup before the first round.
        sbc_finish(&reference);
        configure_reference(&reference);
        for (int f = 0; f < frames; f++) {
            ssize_t written = 0;
            sbc_encode(&reference, reinterpret_cast<const uint8_t *>(pcm.data()) + f * codesize, codesize,
                       stream.data() + f * frame_length, frame_length, &written);
        }
    });
    SBC_CODEC_T *codec = sbc_codec_create();
    const double our_encode = best_seconds([&] {
        sbc_codec_configure(codec, SBC_MODE_JOINT_CH, SBC_ALLOC_LOUDNESS, kRate, 16, 8, 53);
        for (int f = 0; f < frames; f++)
            sink += sbc_codec_encode_frame(codec, pcm.data() + f * kSamplesPerFrame * 2,
                                           ours_stream.data() + f * frame_length, frame_length, 53);
    });

    // Both decoders read the stream libsbc wrote above, so the encoding has to come first.
    const double reference_decode = best_seconds([&] {
        sbc_finish(&reference);
        configure_reference(&reference);
        for (int f = 0; f < frames; f++) {
            size_t written = 0;
            sbc_decode(&reference, stream.data() + f * frame_length, frame_length,
                       out.data() + f * kSamplesPerFrame * 2, codesize, &written);
        }
    });
    const double our_decode = best_seconds([&] {
        // Drops the filter history of the previous round.
        sbc_codec_clear_synthesis(codec);
        for (int f = 0; f < frames; f++) {
            int16_t block[16][2][8];
            // Parsing comes first because the decode call is given no frame of its own and relies
            // on what the codec took from the header.
            if (sbc_codec_parse_header(codec, stream.data() + f * frame_length, frame_length) == 0) continue;
            sink += sbc_codec_decode_frame(codec, block);
            int16_t *o = out.data() + f * kSamplesPerFrame * 2;
            // Our decoder fills block, channel, subband; interleaving the channels here charges it
            // for the same output order that libsbc delivers.
            for (int blk = 0; blk < 16; blk++)
                for (int i = 0; i < 8; i++) {
                    *o++ = block[blk][0][i];
                    *o++ = block[blk][1][i];
                }
        }
    });
    sbc_codec_destroy(codec);
    sbc_finish(&reference);

    printf("sbc_decode_60s: ours %.1f ms, libsbc %.1f ms, ratio %.2f (goal <= 1.0)\n", our_decode * 1e3,
           reference_decode * 1e3, our_decode / reference_decode);
    printf("sbc_encode_60s: ours %.1f ms, libsbc %.1f ms, ratio %.2f (goal <= 1.0)\n", our_encode * 1e3,
           reference_encode * 1e3, our_encode / reference_encode);
    // Fails only if our codec's results add up to zero; the measured ratios do not affect the exit
    // status.
    return sink == 0;
}
