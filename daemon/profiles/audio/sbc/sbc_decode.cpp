// SBC decoder: header and scale factors, dequantisation, joint stereo and
// the synthesis filter bank.
#include <string.h>

#include "sbc_internal.h"

namespace {

// round(2^15 * 2^b / (2^b - 1)) for b = 1 .. 16, halves rounded up; the
// last pass of the allocation can leave a subband with one bit.
struct DequantTable {
    uint32_t factor[17];
};

constexpr DequantTable make_dequant_table() {
    DequantTable t{};
    for (int b = 1; b <= 16; b++) {
        uint64_t levels = (1ull << b) - 1;
        uint64_t num = (1ull << 15) * (1ull << b);
        t.factor[b] = static_cast<uint32_t>((2 * num + levels) / (2 * levels));
    }
    return t;
}

constexpr DequantTable kDequant = make_dequant_table();

// Matrixing coefficients cos((i + 0.5)(k + M/2) pi / M), [k][i].
struct SynthesisMatrix {
    int32_t m4[8][4];
    int32_t m8[16][8];
};

SynthesisMatrix make_synthesis_matrix() {
    SynthesisMatrix t{};
    for (int k = 0; k < 8; k++)
        for (int i = 0; i < 4; i++) t.m4[k][i] = sbc_cos_q15((2 * i + 1) * (k + 2), 4);
    for (int k = 0; k < 16; k++)
        for (int i = 0; i < 8; i++) t.m8[k][i] = sbc_cos_q15((2 * i + 1) * (k + 4), 8);
    return t;
}

const SynthesisMatrix kSynthesis = make_synthesis_matrix();

// value * c / 2^16 without a 64-bit product.
inline int32_t mul_q16(int32_t value, int32_t c) {
    return (value >> 16) * c + ((static_cast<int32_t>(value & 0xFFFF) * c) >> 16);
}

inline int32_t saturate32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

uint32_t read_bits(SbcBitReader *r, uint32_t n) {
    while (r->bit_count < n) {
        uint32_t byte = 0;
        if (r->pointer < r->end) byte = *r->pointer++;
        else r->overrun = 1;
        r->bit_buffer = (r->bit_buffer << 8) | byte;
        r->bit_count = static_cast<uint16_t>(r->bit_count + 8);
    }
    r->bit_count = static_cast<uint16_t>(r->bit_count - n);
    return (r->bit_buffer >> r->bit_count) & ((1u << n) - 1);
}

void synthesise(SBC_CODEC_T *codec, int32_t ch, const int32_t *sb_sample, int16_t *out) {
    const int32_t M = codec->subbands;
    int32_t *v = codec->dec_history[ch];
    memmove(v + 2 * M, v, sizeof(int32_t) * 18 * M);
    for (int32_t k = 0; k < 2 * M; k++) {
        const int32_t *row = M == 4 ? kSynthesis.m4[k] : kSynthesis.m8[k];
        int64_t sum = 0;
        for (int32_t i = 0; i < M; i++) sum += mul_q16(sb_sample[i], row[i]);
        v[k] = saturate32(sum);
    }
    const int16_t *window = M == 4 ? kSbcWindow4 : kSbcWindow8;
    for (int32_t j = 0; j < M; j++) {
        int64_t sum = 0;
        for (int32_t i = 0; i < 5; i++) {
            // U[2Mi + j] = V[4Mi + j], U[2Mi + M + j] = V[4Mi + 3M + j]
            sum += mul_q16(v[4 * M * i + j], window[2 * M * i + j]);
            sum += mul_q16(v[4 * M * i + 3 * M + j], window[2 * M * i + M + j]);
        }
        sum = -sum;
        if (sum > 0xFFFEFF) sum = 0xFFFEFF;
        if (sum < -0xFFFEFF) sum = -0xFFFEFF;
        out[j] = static_cast<int16_t>((sum + 256) >> 9);
    }
}

}  // namespace

extern "C" uint16_t sbc_codec_parse_header(SBC_CODEC_T *codec, const uint8_t *frame, uint32_t length) {
    if (length < 4 || frame[0] != SBC_SYNC_BYTE) return 0;
    const uint8_t h = frame[1];
    codec->frequency = h >> 6;
    codec->blocks = static_cast<uint8_t>(4 + 4 * ((h >> 4) & 3));
    codec->mode = (h >> 2) & 3;
    codec->allocation = (h >> 1) & 1;
    codec->subbands = (h & 1) ? 8 : 4;
    codec->bitpool = frame[2];
    codec->channels = codec->mode == SBC_MODE_MONO_CH ? 1 : 2;
    const uint16_t frame_length = sbc_frame_length(codec->mode, codec->blocks, codec->subbands, codec->bitpool);
    // The reader stops at the packet's end, whatever the header claims.
    if (frame_length > length) return 0;
    codec->frame_length = frame_length;

    SbcBitReader *r = &codec->reader;
    r->pointer = frame + 4;
    r->end = frame + frame_length;
    r->bit_buffer = 0;
    r->bit_count = 0;
    r->overrun = 0;
    uint32_t crc_bits = 4u * codec->subbands * codec->channels;
    codec->join = 0;
    if (codec->mode == SBC_MODE_JOINT_CH) {
        codec->join = static_cast<uint8_t>(read_bits(r, codec->subbands));
        crc_bits += codec->subbands;
    }
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        for (int32_t sb = 0; sb < codec->subbands; sb++)
            codec->scale_factor[ch][sb] = static_cast<int16_t>(read_bits(r, 4));
    }
    if (sbc_crc(frame, crc_bits) != frame[3]) return 0;
    return frame_length;
}

extern "C" uint16_t sbc_codec_decode_frame(SBC_CODEC_T *codec, int16_t output[16][2][8]) {
    const int32_t M = codec->subbands, nch = codec->channels;
    SbcBitReader *r = &codec->reader;
    sbc_bit_allocation(codec);

    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t ch = 0; ch < nch; ch++) {
            for (int32_t sb = 0; sb < M; sb++) {
                const int32_t b = codec->bits[ch][sb];
                int32_t value = 0;
                if (b != 0) {
                    const uint32_t s = read_bits(r, b);
                    const int32_t sf = codec->scale_factor[ch][sb];
                    const uint32_t f = kDequant.factor[b];
                    uint32_t x = f * s + f / 2;
                    if (x > 0x7FFFFFFF) x = 0x7FFFFFFF;
                    x = sf > b ? x << (sf - b) : x >> (b - sf);
                    if (x > 0x7FFFFFFF) x = 0x7FFFFFFF;
                    value = (static_cast<int32_t>(x) + 1 - (1 << (sf + 14))) >> 1;
                }
                codec->sb_sample[blk][ch][sb] = value;
            }
        }
    }
    if (r->overrun) return 0;

    if (codec->mode == SBC_MODE_JOINT_CH) {
        for (int32_t blk = 0; blk < codec->blocks; blk++) {
            for (int32_t sb = 0; sb < M; sb++) {
                if (!(codec->join & (1 << (M - 1 - sb)))) continue;
                int32_t left = codec->sb_sample[blk][0][sb], right = codec->sb_sample[blk][1][sb];
                codec->sb_sample[blk][0][sb] = saturate32(static_cast<int64_t>(left) + right);
                codec->sb_sample[blk][1][sb] = saturate32(static_cast<int64_t>(left) - right);
            }
        }
    }

    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t ch = 0; ch < nch; ch++) synthesise(codec, ch, codec->sb_sample[blk][ch], output[blk][ch]);
    }
    return codec->frame_length;
}
