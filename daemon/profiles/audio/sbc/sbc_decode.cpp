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

// value * c / 2^16, floored: the same as (value >> 16) * c +
// ((value & 0xFFFF) * c >> 16), in one product.
inline int64_t mul_q16(int32_t value, int32_t c) { return (static_cast<int64_t>(value) * c) >> 16; }

inline int32_t saturate32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// The synthesis matrix cos((i + 0.5)(k + M/2) pi / M), rows k = 0 .. 2M-1,
// has only M - 1 distinct rows up to sign: with n = k + M/2, row n is
// row 2M - n negated (k = M/2 + 1 .. M against the first M/2), row M/2 is
// zero, row 3M/2 is -1 throughout, and rows 3M/2 - m and 3M/2 + m are equal
// (both row m negated, m = 1 .. M/2 - 1). A negated row's products are
// floor(-p / 2^16) of the same p, so each product is formed once.
template <int32_t M>
struct SynthesisPlan {
    int32_t first[M / 2][M];     // rows k = 0 .. M/2 - 1
    int32_t negated[M / 2][M];   // row m negated, m = 1 .. M/2 - 1
};

template <int32_t M>
SynthesisPlan<M> make_synthesis_plan() {
    SynthesisPlan<M> t{};
    for (int32_t i = 0; i < M; i++) {
        for (int32_t k = 0; k < M / 2; k++) t.first[k][i] = sbc_cos_q15((2 * i + 1) * (k + M / 2), M);
        for (int32_t m = 1; m < M / 2; m++) t.negated[m][i] = -sbc_cos_q15((2 * i + 1) * m, M);
    }
    return t;
}

const SynthesisPlan<4> kPlan4 = make_synthesis_plan<4>();
const SynthesisPlan<8> kPlan8 = make_synthesis_plan<8>();

template <int32_t M>
const SynthesisPlan<M> &synthesis_plan() {
    if constexpr (M == 4) return kPlan4;
    else return kPlan8;
}

// The history holds ten rows of 2M values as a ring: `position` is the
// newest row, the one before it is position + 1, and so on.
template <int32_t M>
void synthesise(SBC_CODEC_T *codec, int32_t ch, const int32_t *sb_sample, int16_t *out) {
    const SynthesisPlan<M> &plan = synthesis_plan<M>();
    int32_t *history = codec->dec_history[ch];
    uint8_t &position = codec->dec_position[ch];
    position = static_cast<uint8_t>(position == 0 ? 9 : position - 1);
    int32_t *v = history + position * 2 * M;

    for (int32_t k = 0; k < M / 2; k++) {
        int64_t sum = 0, negated = 0;
        for (int32_t i = 0; i < M; i++) {
            const int64_t p = static_cast<int64_t>(sb_sample[i]) * plan.first[k][i];
            sum += p >> 16;
            negated += (-p) >> 16;
        }
        v[k] = saturate32(sum);
        v[M - k] = saturate32(negated);
    }
    v[M / 2] = 0;
    for (int32_t m = 1; m < M / 2; m++) {
        int64_t sum = 0;
        for (int32_t i = 0; i < M; i++) sum += mul_q16(sb_sample[i], plan.negated[m][i]);
        v[3 * M / 2 - m] = v[3 * M / 2 + m] = saturate32(sum);
    }
    int64_t minus_one = 0;  // products with -32768: floor(-value / 2)
    for (int32_t i = 0; i < M; i++) minus_one += (-static_cast<int64_t>(sb_sample[i])) >> 1;
    v[3 * M / 2] = saturate32(minus_one);

    // Tap t of output j: U[Mt + j] is row t's value j (even t) or M + j
    // (odd t), with window coefficient Mt + j.
    const int16_t *window = M == 4 ? kSbcWindow4 : kSbcWindow8;
    int64_t sum[M] = {};
    for (int32_t t = 0; t < 10; t++) {
        int32_t row = position + t;
        if (row >= 10) row -= 10;
        const int32_t *u = history + row * 2 * M + (t & 1) * M;
        const int16_t *w = window + M * t;
        for (int32_t j = 0; j < M; j++) sum[j] += mul_q16(u[j], w[j]);
    }
    for (int32_t j = 0; j < M; j++) {
        int64_t s = -sum[j];
        if (s > 0xFFFEFF) s = 0xFFFEFF;
        if (s < -0xFFFEFF) s = -0xFFFEFF;
        out[j] = static_cast<int16_t>((s + 256) >> 9);
    }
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

// The samples' reader: up to 64 bits at hand, zero bits past the end (the
// caller has checked that the frame holds every bit it reads).
struct SampleReader {
    const uint8_t *pointer;
    const uint8_t *end;
    uint64_t bits;
    uint32_t count;

    uint32_t take(uint32_t n) {
        if (count < n) {
            while (count <= 56) {
                bits = (bits << 8) | (pointer < end ? *pointer++ : 0u);
                count += 8;
            }
        }
        count -= n;
        return static_cast<uint32_t>(bits >> count) & ((1u << n) - 1);
    }
};

template <int32_t M>
void synthesise_frame(SBC_CODEC_T *codec, int16_t output[16][2][8]) {
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t ch = 0; ch < codec->channels; ch++)
            synthesise<M>(codec, ch, codec->sb_sample[blk][ch], output[blk][ch]);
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
    if (r->overrun) return 0;
    sbc_bit_allocation(codec);

    // A frame too short for its samples is refused before any is read.
    uint32_t block_bits = 0;
    for (int32_t ch = 0; ch < nch; ch++)
        for (int32_t sb = 0; sb < M; sb++) block_bits += static_cast<uint32_t>(codec->bits[ch][sb]);
    if (block_bits * codec->blocks > 8u * static_cast<uint32_t>(r->end - r->pointer) + r->bit_count) return 0;

    // Per channel and subband: its bits, dequantisation factor and shift.
    struct Subband {
        uint32_t bits;
        uint32_t factor;
        int32_t shift;  // left when positive
        int32_t offset;
    } subband[16];
    for (int32_t ch = 0; ch < nch; ch++) {
        for (int32_t sb = 0; sb < M; sb++) {
            const int32_t b = codec->bits[ch][sb], sf = codec->scale_factor[ch][sb];
            subband[ch * M + sb] = Subband{static_cast<uint32_t>(b), b != 0 ? kDequant.factor[b] : 0u, sf - b,
                                           1 - (1 << (sf + 14))};
        }
    }
    SampleReader reader{r->pointer, r->end, r->bit_buffer, r->bit_count};
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        int32_t *out = &codec->sb_sample[blk][0][0];
        for (int32_t ch = 0; ch < nch; ch++) {
            for (int32_t sb = 0; sb < M; sb++) {
                const Subband &s = subband[ch * M + sb];
                int32_t value = 0;
                if (s.bits != 0) {
                    uint32_t x = s.factor * reader.take(s.bits) + s.factor / 2;
                    if (x > 0x7FFFFFFF) x = 0x7FFFFFFF;
                    x = s.shift > 0 ? x << s.shift : x >> -s.shift;
                    if (x > 0x7FFFFFFF) x = 0x7FFFFFFF;
                    value = (static_cast<int32_t>(x) + s.offset) >> 1;
                }
                out[ch * 8 + sb] = value;
            }
        }
    }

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

    if (M == 4) synthesise_frame<4>(codec, output);
    else synthesise_frame<8>(codec, output);
    return codec->frame_length;
}
