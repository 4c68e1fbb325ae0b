// State, configuration, frame length, CRC and bit allocation of the SBC codec.
#include <string.h>

#include "sbc_internal.h"
#include "scheduler.h"

// Holds the rules that encoder and decoder must share: frame size, checksum and the split of the
// bit pool. A state is either configured for encoding or filled from a parsed frame header; once
// its scale factors are in place, sbc_bit_allocation turns them and the pool into bits per
// subband. Those bit counts are not sent in the frame, so both sides must derive them identically,
// or the decoder would cut the sample bits at the wrong places.
const int8_t kSbcOffset4[4][4] = {
    {-1, 0, 0, 0},
    {-2, 0, 0, 1},
    {-2, 0, 0, 1},
    {-2, 0, 0, 1},
};

const int8_t kSbcOffset8[4][8] = {
    {-2, 0, 0, 0, 0, 0, 0, 1},
    {-3, 0, 0, 0, 0, 0, 1, 2},
    {-4, 0, 0, 0, 0, 0, 1, 2},
    {-4, 0, 0, 0, 0, 0, 1, 2},
};

// Prototype filter coefficients scaled by 2^14 * subbands.
const int16_t kSbcWindow4[40] = {
    0, 35, 98, 179, 251, 255, 122, -201,
    715, 1339, 1892, 2110, 1696, 402, -1889, -5089,
    8886, 12779, 16164, 18470, 19288, 18470, 16164, 12779,
    -8886, -5089, -1889, 402, 1696, 2110, 1892, 1339,
    -715, -201, 122, 255, 251, 179, 98, 35,
};

const int16_t kSbcWindow8[80] = {
    0, 21, 45, 73, 108, 149, 194, 234,
    264, 276, 261, 212, 118, -23, -216, -458,
    742, 1052, 1371, 1671, 1921, 2085, 2126, 2008,
    1696, 1161, 383, -644, -1919, -3422, -5122, -6971,
    8913, 10877, 12789, 14575, 16157, 17467, 18449, 19057,
    19262, 19057, 18449, 17467, 16157, 14575, 12789, 10877,
    -8913, -6971, -5122, -3422, -1919, -644, 383, 1161,
    1696, 2008, 2126, 2085, 1921, 1671, 1371, 1052,
    -742, -458, -216, -23, 118, 212, 261, 276,
    264, 234, 194, 149, 108, 73, 45, 21,
};

namespace {

// The index is the two-bit frequency code of the frame header and also picks the row of the
// loudness offset tables, so the order is fixed.
constexpr uint32_t kSampleRates[4] = {16000, 32000, 44100, 48000};

// cos(j * pi / 8) and cos(j * pi / 16) in Q15, j = 0 .. subbands.
constexpr int32_t kCos4[5] = {32768, 30274, 23170, 12540, 0};
constexpr int32_t kCos8[9] = {32768, 32138, 30274, 27246, 23170, 18205, 12540, 6393, 0};

struct CrcTable {
    uint8_t entry[256];
};

// Entry i is what eight single-bit steps leave of byte i, so one lookup replaces eight shifts.
// Entry 1 is 0x1D: the bit reaches the top after seven shifts and the eighth folds it into the
// polynomial.
constexpr CrcTable make_crc_table() {
    CrcTable t{};
    for (int i = 0; i < 256; i++) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; b++) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x1D : crc << 1);
        t.entry[i] = crc;
    }
    return t;
}

constexpr CrcTable kCrcTable = make_crc_table();

int32_t channel_count(uint8_t mode) { return mode == SBC_MODE_MONO_CH ? 1 : 2; }

// One channel's (or, for stereo, both channels') allocation over `nch`
// channels sharing the bit pool.
void allocate(SBC_CODEC_T *codec, int32_t first_ch, int32_t nch) {
    const int32_t subbands = codec->subbands;
    const int32_t bitpool = codec->bitpool;
    int32_t bitneed[2][8];
    int32_t max_bitneed = 0;
    for (int32_t ch = first_ch; ch < first_ch + nch; ch++) {
        for (int32_t sb = 0; sb < subbands; sb++) {
            int32_t sf = codec->scale_factor[ch][sb];
            int32_t need;
            if (codec->allocation == SBC_ALLOC_SNR) {
                need = sf;
            } else if (sf == 0) {
                need = -5;
            } else {
                int32_t offset = subbands == 4 ? kSbcOffset4[codec->frequency][sb] : kSbcOffset8[codec->frequency][sb];
                int32_t loudness = sf - offset;
                // Only positive loudness is halved. At 16 kHz with 8 subbands, scale factor 7 in
                // the top subband (offset 1) gives 6 and a need of 3.
                need = loudness > 0 ? loudness / 2 : loudness;
            }
            bitneed[ch][sb] = need;
            if (need > max_bitneed) max_bitneed = need;
        }
    }

    // A slice counts 2 for each need just above it and 1 for each of the 14
    // needs above that: sums over a count of the needs by value. Needs lie
    // in -5 to 19 and the slices reach from 0 down to -32.
    constexpr int32_t kLowest = -40, kValues = 80;
    int32_t below[kValues + 1] = {};  // below[v - kLowest]: needs under v
    for (int32_t ch = first_ch; ch < first_ch + nch; ch++)
        for (int32_t sb = 0; sb < subbands; sb++) below[bitneed[ch][sb] - kLowest + 1]++;
    for (int32_t v = 1; v <= kValues; v++) below[v] += below[v - 1];
    const auto needs_from = [&](int32_t first, int32_t last) {  // needs in [first, last]
        return below[last - kLowest + 1] - below[first - kLowest];
    };
    int32_t bitcount = 0, slicecount = 0, bitslice = max_bitneed + 1;
    do {
        bitslice--;
        bitcount += slicecount;
        slicecount = 2 * needs_from(bitslice + 1, bitslice + 1) + needs_from(bitslice + 2, bitslice + 15);
        // Every need has been sliced to 16 bits: the pool cannot be spent.
    } while (bitcount + slicecount < bitpool && bitslice > -32);
    // The loop leaves the last slice uncounted. If it spends the pool exactly it is taken, and
    // bitslice must drop with it so that the bits computed below add up to bitcount.
    if (bitcount + slicecount == bitpool) {
        bitcount += slicecount;
        bitslice--;
    }

    for (int32_t ch = first_ch; ch < first_ch + nch; ch++) {
        for (int32_t sb = 0; sb < subbands; sb++) {
            int32_t need = bitneed[ch][sb];
            // A subband gets no bits or at least 2 here, and the cap of 16 matches the fifteen
            // slices that count a need: 2 bits, then 14 times 1.
            int32_t b = need < bitslice + 2 ? 0 : need - bitslice;
            codec->bits[ch][sb] = b > 16 ? 16 : b;
        }
    }

    // The rest goes one bit at a time, lowest subband first, channels in turn.
    int32_t ch = first_ch, sb = 0;
    while (bitcount < bitpool && sb < subbands) {
        int32_t &b = codec->bits[ch][sb];
        if (b >= 2 && b < 16) {
            b++;
            bitcount++;
        } else if (bitneed[ch][sb] == bitslice + 1 && bitpool > bitcount + 1) {
            b = 2;
            bitcount += 2;
        }
        if (++ch == first_ch + nch) {
            ch = first_ch;
            sb++;
        }
    }
    ch = first_ch;
    sb = 0;
    // This pass also serves subbands still at zero, which can end up with one bit. It stops after
    // the last subband even if the pool is larger than 16 bits for each can absorb.
    while (bitcount < bitpool && sb < subbands) {
        int32_t &b = codec->bits[ch][sb];
        if (b < 16) {
            b++;
            bitcount++;
        }
        if (++ch == first_ch + nch) {
            ch = first_ch;
            sb++;
        }
    }
}

}  // namespace

// Cosine of n * pi / (2 * subbands) in Q15, folded into the stored quarter wave by symmetry. With
// 4 subbands, n = 13 folds to 3 and gives 12540; n = 6 gives -table[2], -23170.
int32_t sbc_cos_q15(int32_t n, int32_t subbands) {
    const int32_t period = 4 * subbands;
    n %= period;
    if (n < 0) n += period;
    if (n > 2 * subbands) n = period - n;
    const int32_t *table = subbands == 4 ? kCos4 : kCos8;
    return n > subbands ? -table[2 * subbands - n] : table[n];
}

// The limit is 16 bits per subband for each channel that draws on the pool. Two channels sharing
// it over 8 subbands would reach 256, which is cut to 255 to fit the header byte.
uint8_t sbc_max_bitpool(uint8_t mode, uint8_t subbands) {
    uint32_t max = (mode == SBC_MODE_MONO_CH || mode == SBC_MODE_DUAL_CH ? 16u : 32u) * subbands;
    return static_cast<uint8_t>(max > 255 ? 255 : max);
}

// Join flags and samples are rounded up to bytes together. Joint stereo with 16 blocks, 8 subbands
// and pool 53 takes 4 + 8 + (8 + 848) / 8 = 119 bytes.
uint16_t sbc_frame_length(uint8_t mode, uint8_t blocks, uint8_t subbands, uint8_t bitpool) {
    const uint32_t nch = channel_count(mode);
    uint32_t length = 4 + (4 * subbands * nch) / 8;
    uint32_t data_bits;
    if (mode == SBC_MODE_MONO_CH || mode == SBC_MODE_DUAL_CH) data_bits = blocks * nch * bitpool;
    else data_bits = (mode == SBC_MODE_JOINT_CH ? subbands : 0) + blocks * bitpool;
    return static_cast<uint16_t>(length + (data_bits + 7) / 8);
}

// Covers header bytes 1 and 2, then `bits` bits from byte 4, skipping the CRC's own byte 3. The
// encoder must therefore have written the join flags and scale factors first.
uint8_t sbc_crc(const uint8_t *frame, uint32_t bits) {
    uint8_t crc = 0x0F;
    crc = kCrcTable.entry[crc ^ frame[1]];
    crc = kCrcTable.entry[crc ^ frame[2]];
    const uint8_t *p = frame + 4;
    for (; bits >= 8; bits -= 8) crc = kCrcTable.entry[crc ^ *p++];
    // Joint stereo with 4 subbands covers 36 bits, so the last 4 are fed singly, highest first.
    for (uint32_t i = 0; i < bits; i++) {
        uint8_t bit = (*p >> (7 - i)) & 1;
        uint8_t feedback = ((crc >> 7) ^ bit) & 1;
        crc = static_cast<uint8_t>(crc << 1);
        if (feedback) crc ^= 0x1D;
    }
    return crc;
}

// Needs the final scale factors, after any joint stereo decision. In dual channel mode each
// channel spends a whole pool of its own, which is why the frame length counts the pool twice.
void sbc_bit_allocation(SBC_CODEC_T *codec) {
    if (codec->mode == SBC_MODE_MONO_CH) {
        allocate(codec, 0, 1);
    } else if (codec->mode == SBC_MODE_DUAL_CH) {
        allocate(codec, 0, 1);
        allocate(codec, 1, 1);
    } else {
        allocate(codec, 0, 2);
    }
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        for (int32_t sb = 0; sb < codec->subbands; sb++) codec->levels[ch][sb] = (1 << codec->bits[ch][sb]) - 1;
    }
}

extern "C" SBC_CODEC_T *sbc_codec_create(void) {
    return static_cast<SBC_CODEC_T *>(sched_zalloc(sizeof(SBC_CODEC_T)));
}

extern "C" void sbc_codec_destroy(SBC_CODEC_T *codec) { pfree(codec); }

// All checks come before the first write, so a refused configuration leaves the state as it was.
// The decoder's history is not touched; sbc_codec_clear_synthesis resets that.
extern "C" uint16_t sbc_codec_configure(SBC_CODEC_T *codec, uint8_t mode, uint8_t allocation,
                                        uint32_t sample_rate, uint8_t blocks, uint8_t subbands,
                                        uint8_t bitpool) {
    int32_t frequency = -1;
    for (int32_t i = 0; i < 4; i++) {
        if (kSampleRates[i] == sample_rate) frequency = i;
    }
    if (frequency < 0 || mode > SBC_MODE_JOINT_CH || allocation > SBC_ALLOC_SNR) return 0;
    if (subbands != 4 && subbands != 8) return 0;
    if (blocks == 0 || blocks > 16 || blocks % 4 != 0) return 0;
    if (bitpool < 2 || bitpool > sbc_max_bitpool(mode, subbands)) return 0;
    codec->mode = mode;
    codec->allocation = allocation;
    codec->frequency = static_cast<uint8_t>(frequency);
    codec->blocks = blocks;
    codec->subbands = subbands;
    codec->bitpool = bitpool;
    codec->channels = static_cast<uint8_t>(channel_count(mode));
    codec->join = 0;
    // The history is laid out in blocks of `subbands` samples, so samples kept from another
    // configuration would be misread as earlier blocks.
    memset(codec->enc_history, 0, sizeof(codec->enc_history));
    codec->enc_position = 0;
    codec->frame_length = sbc_frame_length(mode, blocks, subbands, bitpool);
    return codec->frame_length;
}

// Restarts decoding from silence, so output no longer depends on earlier frames. With all rows
// zero, any ring position would serve as the start.
extern "C" void sbc_codec_clear_synthesis(SBC_CODEC_T *codec) {
    memset(codec->dec_history, 0, sizeof(codec->dec_history));
    memset(codec->dec_position, 0, sizeof(codec->dec_position));
}

// Works back from the bits one frame may use. For joint stereo at 44100 Hz, 16 blocks, 8 subbands
// and 328 kbit/s: 328 * 128 / 44 = 954, less 32 header, 64 scale factor and 8 join bits leaves
// 850, and 850 / 16 gives 53.
extern "C" uint8_t sbc_codec_bitpool_for_rate(uint8_t mode, uint32_t sample_rate, uint8_t blocks,
                                              uint8_t subbands, uint32_t kbit_per_second) {
    const int32_t f = static_cast<int32_t>(sample_rate / 1000);
    if (f == 0) return 0;
    const int32_t bits = static_cast<int32_t>(kbit_per_second) * subbands * blocks / f;
    const int32_t available = bits - 32 - (mode == SBC_MODE_MONO_CH ? 4 : 8) * subbands;
    const int32_t join = mode == SBC_MODE_JOINT_CH ? subbands : 0;
    const int32_t d = mode == SBC_MODE_DUAL_CH ? 2 * blocks : blocks;
    if (d == 0) return 0;
    const int32_t q = (available - join) / d, r = (available - join) % d;
    // Rounds up only when the remainder exceeds three quarters of the divisor: with 16 blocks, 13
    // rounds up and 12 does not.
    const int32_t pool = 4 * r > 3 * d ? q + 1 : q;
    // This clamps to a byte only; the mode's own limit is checked when configuring or encoding.
    return static_cast<uint8_t>(pool < 0 ? 0 : pool > 255 ? 255 : pool);
}
