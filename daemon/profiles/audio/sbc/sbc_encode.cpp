// SBC encoder: the analysis filter bank, scale factors, the joint stereo
// decision, quantisation and frame packing.
#include <string.h>

#include <algorithm>
#include <bit>

#include "sbc_internal.h"

namespace {

// Matrixing coefficients cos((i + 0.5)(k - M/2) pi / M) with the columns
// that repeat (or repeat negated) folded into one: M columns remain, each
// fed by one or two of the 2M windowed sums.
struct AnalysisMatrix {
    int32_t coefficient[8][8];  // [i][column]
    int8_t input[8][2];         // windowed sums of a column
    int8_t sign[8][2];          // their signs, 0 for none
};

AnalysisMatrix make_analysis_matrix(int32_t M) {
    AnalysisMatrix t{};
    int32_t columns = 0;
    for (int32_t k = 0; k < 2 * M; k++) {
        int32_t c[8];
        bool zero = true;
        for (int32_t i = 0; i < M; i++) {
            c[i] = sbc_cos_q15((2 * i + 1) * (k - M / 2), M);
            zero = zero && c[i] == 0;
        }
        if (zero) continue;
        int32_t found = -1, sign = 1;
        for (int32_t u = 0; u < columns && found < 0; u++) {
            bool same = true, negated = true;
            for (int32_t i = 0; i < M; i++) {
                same = same && t.coefficient[i][u] == c[i];
                negated = negated && t.coefficient[i][u] == -c[i];
            }
            if (same || negated) {
                found = u;
                sign = same ? 1 : -1;
            }
        }
        if (found < 0) {
            for (int32_t i = 0; i < M; i++) t.coefficient[i][columns] = c[i];
            t.input[columns][0] = static_cast<int8_t>(k);
            t.sign[columns][0] = 1;
            columns++;
        } else {
            t.input[found][1] = static_cast<int8_t>(k);
            t.sign[found][1] = static_cast<int8_t>(sign);
        }
    }
    return t;
}

const AnalysisMatrix kAnalysis4 = make_analysis_matrix(4);
const AnalysisMatrix kAnalysis8 = make_analysis_matrix(8);

// Bits gather in a 64-bit word, at most 32 at a time, and leave it 32 at
// a time, most significant first.
struct BitWriter {
    uint8_t *pointer;
    uint64_t bit_buffer;
    uint32_t bit_count;
};

void write_bits(BitWriter *w, uint32_t value, uint32_t n) {
    w->bit_buffer = (w->bit_buffer << n) | (value & ((uint64_t{1} << n) - 1));
    w->bit_count += n;
    if (w->bit_count >= 32) {
        w->bit_count -= 32;
        const uint32_t word = static_cast<uint32_t>(w->bit_buffer >> w->bit_count);
        w->pointer[0] = static_cast<uint8_t>(word >> 24);
        w->pointer[1] = static_cast<uint8_t>(word >> 16);
        w->pointer[2] = static_cast<uint8_t>(word >> 8);
        w->pointer[3] = static_cast<uint8_t>(word);
        w->pointer += 4;
    }
}

void flush_bits(BitWriter *w) {
    while (w->bit_count >= 8) {
        w->bit_count -= 8;
        *w->pointer++ = static_cast<uint8_t>(w->bit_buffer >> w->bit_count);
    }
    if (w->bit_count > 0) {
        *w->pointer++ = static_cast<uint8_t>(w->bit_buffer << (8 - w->bit_count));
        w->bit_count = 0;
    }
}

// Four floats, which every target's vector unit computes at once.
typedef float Quad __attribute__((vector_size(16)));
typedef int32_t IntQuad __attribute__((vector_size(16)));

Quad load_quad(const float *at) {
    Quad v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The window, reversed, and the matrixing coefficients, scaled by the
// power of two that brings the sums to whole samples.
//
// Row M-1-i of the cosine matrix is row i with the columns of odd
// k - M/2 negated, so the even and the odd columns are summed apart for the
// first M/2 rows (one quad) and give both halves.
template <int32_t M>
struct FloatAnalysis {
    float window[10 * M];
    int8_t input[2][M / 2][2];      // [even, odd][column]: windowed sums
    float sign[2][M / 2];           // of the second sum, 0 for none
    float coefficient[2][M / 2][4];  // [even, odd][column][i < M/2]
};

template <int32_t M>
FloatAnalysis<M> make_float_analysis(const int16_t *window, const AnalysisMatrix &a) {
    constexpr int32_t shift = 29 + (M == 4 ? 2 : 3);
    const double scale = 1.0 / double(int64_t{1} << shift);
    FloatAnalysis<M> f{};
    // The history runs oldest first: the window is read backwards, and the
    // windowed sums come out in reverse order.
    for (int32_t k = 0; k < 10 * M; k++) f.window[k] = window[10 * M - 1 - k];
    int32_t used[2] = {0, 0};
    for (int32_t u = 0; u < M; u++) {
        const int32_t odd = (a.input[u][0] - M / 2) & 1;
        const int32_t at = used[odd]++;
        f.input[odd][at][0] = static_cast<int8_t>(2 * M - 1 - a.input[u][0]);
        f.input[odd][at][1] = static_cast<int8_t>(2 * M - 1 - a.input[u][1]);
        f.sign[odd][at] = a.sign[u][1];
        for (int32_t i = 0; i < M / 2; i++)
            f.coefficient[odd][at][i] = static_cast<float>(a.coefficient[i][u] * scale);
    }
    return f;
}

const FloatAnalysis<4> kFloat4 = make_float_analysis<4>(kSbcWindow4, kAnalysis4);
const FloatAnalysis<8> kFloat8 = make_float_analysis<8>(kSbcWindow8, kAnalysis8);

template <int32_t M>
const FloatAnalysis<M> &float_analysis();
template <>
const FloatAnalysis<4> &float_analysis<4>() { return kFloat4; }
template <>
const FloatAnalysis<8> &float_analysis<8>() { return kFloat8; }

// Rounded half up. The filter bank's gain keeps every subband sample of
// 16-bit input below 52,403 in magnitude (scale factor 15 covers 2^16), so
// no clamp is needed; lifted above zero, truncation is the floor.
IntQuad rounded_samples(Quad v) { return __builtin_convertvector(v + 65536.5f, IntQuad) - 65536; }

// One block of one channel: x holds the nine blocks before it and its M new
// samples, oldest first.
template <int32_t M>
void analyse_block(const float *x, int32_t *out) {
    const FloatAnalysis<M> &f = float_analysis<M>();
    Quad y[M / 2];  // the 2M windowed sums, last first
    for (int32_t i = 0; i < M / 2; i++) y[i] = load_quad(x + 4 * i) * load_quad(f.window + 4 * i);
    for (int32_t j = 1; j < 5; j++)
        for (int32_t i = 0; i < M / 2; i++)
            y[i] += load_quad(x + 4 * i + 2 * M * j) * load_quad(f.window + 4 * i + 2 * M * j);

    Quad half[2] = {};  // even and odd column sums of rows 0 to M/2-1
    if constexpr (M == 8) {
        // The folded columns in two quads, by lane shuffles: y[q] lane l is
        // sum 15 - 4q - l; p holds columns 3, 2, 1, 0 (sums 3+5, 2+6, 1+7,
        // 0+8), r columns 4 to 7 (sum 4, then 9-15, 10-14, 11-13).
        const Quad zero = {};
        const Quad p = y[3] + __builtin_shufflevector(y[2], y[1], 2, 1, 0, 7);
        const Quad r = __builtin_shufflevector(y[1], y[2], 7, 2, 1, 0) - __builtin_shufflevector(y[0], zero, 4, 0, 1, 2);
        const auto &c = f.coefficient;
        half[0] = __builtin_shufflevector(p, p, 3, 3, 3, 3) * load_quad(c[0][0]) +
                  __builtin_shufflevector(p, p, 1, 1, 1, 1) * load_quad(c[0][1]) +
                  __builtin_shufflevector(r, r, 0, 0, 0, 0) * load_quad(c[0][2]) +
                  __builtin_shufflevector(r, r, 2, 2, 2, 2) * load_quad(c[0][3]);
        half[1] = __builtin_shufflevector(p, p, 2, 2, 2, 2) * load_quad(c[1][0]) +
                  __builtin_shufflevector(p, p, 0, 0, 0, 0) * load_quad(c[1][1]) +
                  __builtin_shufflevector(r, r, 1, 1, 1, 1) * load_quad(c[1][2]) +
                  __builtin_shufflevector(r, r, 3, 3, 3, 3) * load_quad(c[1][3]);
    } else {
        float ys[2 * M];
        memcpy(ys, y, sizeof ys);
        for (int32_t parity = 0; parity < 2; parity++) {
            for (int32_t u = 0; u < M / 2; u++) {
                const float folded = ys[f.input[parity][u][0]] + f.sign[parity][u] * ys[f.input[parity][u][1]];
                half[parity] += folded * load_quad(f.coefficient[parity][u]);
            }
        }
    }
    const IntQuad first = rounded_samples(half[0] + half[1]);
    const IntQuad last = rounded_samples(half[0] - half[1]);
    for (int32_t i = 0; i < M / 2; i++) {
        out[i] = first[i];
        out[M - 1 - i] = last[i];
    }
}

// Every block of a frame: the new samples join each channel's history,
// then each block is analysed.
template <int32_t M>
void analyse_frame(SBC_CODEC_T *codec, const int16_t *pcm, uint32_t position) {
    const int32_t fresh = codec->blocks * M;
    float *left = codec->enc_history[0] + position + 9 * M;
    if (codec->channels == 1) {
        for (int32_t n = 0; n < fresh; n++) left[n] = pcm[n];
    } else {
        float *right = codec->enc_history[1] + position + 9 * M;
        for (int32_t n = 0; n < fresh; n++) {
            left[n] = pcm[2 * n];
            right[n] = pcm[2 * n + 1];
        }
    }
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        const float *buffer = codec->enc_history[ch] + position;
        for (int32_t blk = 0; blk < codec->blocks; blk++) analyse_block<M>(buffer + blk * M, codec->sb_sample[blk][ch]);
    }
}

// Where this frame's history starts: the kept blocks move back to the start
// of the buffer once another frame would not fit behind them.
uint32_t history_position(SBC_CODEC_T *codec) {
    const uint32_t kept = 9u * codec->subbands, fresh = uint32_t{codec->blocks} * codec->subbands;
    if (codec->enc_position + kept + fresh > SBC_ENC_HISTORY) {
        for (int32_t ch = 0; ch < codec->channels; ch++)
            memmove(codec->enc_history[ch], codec->enc_history[ch] + codec->enc_position, sizeof(float) * kept);
        codec->enc_position = 0;
    }
    const uint32_t position = codec->enc_position;
    codec->enc_position += fresh;
    return position;
}

IntQuad load_ints(const int32_t *at) {
    IntQuad v;
    memcpy(&v, at, sizeof v);
    return v;
}

// max(|v| - 1, 0) per lane: OR-ed over samples, its bit width is that of
// the largest magnitude less one.
IntQuad magnitude_less_one(IntQuad v) {
    const IntQuad sign = v >> 31;
    return ((v ^ sign) - sign) + (v != 0);
}

// The smallest k (0 to 15) with every magnitude <= 2^(k+1), from the OR of
// magnitude_less_one over them.
int16_t scale_factor_of(uint32_t ored) {
    const int32_t k = std::bit_width(ored) - 1;
    return static_cast<int16_t>(k < 0 ? 0 : k > 15 ? 15 : k);
}

void compute_scale_factors(SBC_CODEC_T *codec) {
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        IntQuad low = {}, high = {};
        for (int32_t blk = 0; blk < codec->blocks; blk++) {
            low |= magnitude_less_one(load_ints(codec->sb_sample[blk][ch]));
            if (codec->subbands == 8) high |= magnitude_less_one(load_ints(codec->sb_sample[blk][ch] + 4));
        }
        for (int32_t sb = 0; sb < codec->subbands; sb++)
            codec->scale_factor[ch][sb] = scale_factor_of(static_cast<uint32_t>(sb < 4 ? low[sb] : high[sb - 4]));
    }
}

void decide_joint(SBC_CODEC_T *codec) {
    const int32_t M = codec->subbands;
    IntQuad mid_ored[2] = {}, side_ored[2] = {};
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t h = 0; h < M / 4; h++) {
            const IntQuad left = load_ints(codec->sb_sample[blk][0] + 4 * h);
            const IntQuad right = load_ints(codec->sb_sample[blk][1] + 4 * h);
            const IntQuad mid = (left + right + 1) >> 1;
            mid_ored[h] |= magnitude_less_one(mid);
            side_ored[h] |= magnitude_less_one(mid - right);
        }
    }
    codec->join = 0;
    for (int32_t sb = 0; sb < M - 1; sb++) {
        const int16_t sf_mid = scale_factor_of(static_cast<uint32_t>(mid_ored[sb / 4][sb % 4]));
        const int16_t sf_side = scale_factor_of(static_cast<uint32_t>(side_ored[sb / 4][sb % 4]));
        if (codec->scale_factor[0][sb] + codec->scale_factor[1][sb] <= sf_mid + sf_side) continue;
        codec->join |= static_cast<uint8_t>(1 << (M - 1 - sb));
        codec->scale_factor[0][sb] = sf_mid;
        codec->scale_factor[1][sb] = sf_side;
        for (int32_t blk = 0; blk < codec->blocks; blk++) {
            const int32_t left = codec->sb_sample[blk][0][sb], right = codec->sb_sample[blk][1][sb];
            const int32_t mid = (left + right + 1) >> 1;
            codec->sb_sample[blk][0][sb] = mid;
            codec->sb_sample[blk][1][sb] = mid - right;
        }
    }
}

}  // namespace

extern "C" uint16_t sbc_codec_encode_frame(SBC_CODEC_T *codec, const int16_t *pcm, uint8_t *frame,
                                           uint32_t capacity, uint8_t bitpool) {
    const int32_t M = codec->subbands, nch = codec->channels;
    if (bitpool > sbc_max_bitpool(codec->mode, codec->subbands)) return 0;
    const uint16_t frame_length = sbc_frame_length(codec->mode, codec->blocks, codec->subbands, bitpool);
    if (frame_length > capacity) return 0;
    codec->bitpool = bitpool;
    codec->frame_length = frame_length;

    const uint32_t position = history_position(codec);
    if (M == 4) analyse_frame<4>(codec, pcm, position);
    else analyse_frame<8>(codec, pcm, position);
    compute_scale_factors(codec);
    codec->join = 0;
    if (codec->mode == SBC_MODE_JOINT_CH) decide_joint(codec);
    sbc_bit_allocation(codec);

    frame[0] = SBC_SYNC_BYTE;
    frame[1] = static_cast<uint8_t>(codec->frequency << 6 | (codec->blocks / 4 - 1) << 4 | codec->mode << 2 |
                                    codec->allocation << 1 | (M == 8 ? 1 : 0));
    frame[2] = bitpool;
    BitWriter w{frame + 4, 0, 0};
    uint32_t crc_bits = 4u * M * nch;
    if (codec->mode == SBC_MODE_JOINT_CH) {
        write_bits(&w, codec->join, M);
        crc_bits += M;
    }
    for (int32_t ch = 0; ch < nch; ch++)
        for (int32_t sb = 0; sb < M; sb++) write_bits(&w, codec->scale_factor[ch][sb], 4);
    // Every block's sixteen [channel][subband] samples are quantised at
    // once as levels * (sample + 2^(sf+1)) / 2^(sf+2), truncated. Biased
    // samples are exact in a float and the product never rounds above
    // levels (it cannot exceed it), so at worst a value lands one level
    // lower at a boundary; subbands without bits get the scale 0.
    alignas(16) float bias[16] = {}, scale[16] = {};
    for (int32_t ch = 0; ch < nch; ch++) {
        for (int32_t sb = 0; sb < M; sb++) {
            const int32_t sf = codec->scale_factor[ch][sb];
            bias[ch * 8 + sb] = float(1 << (sf + 1));
            scale[ch * 8 + sb] = codec->bits[ch][sb] ? codec->levels[ch][sb] / float(1 << (sf + 2)) : 0.0f;
        }
    }
    // The subbands that get bits, in the frame's order, cut into words of
    // at most 32 bits: every block lays them out alike.
    struct Piece {
        uint8_t sample;  // index into a block's [channel][subband]
        uint8_t place;   // left shift within its word
    } active[16];
    struct Word {
        uint8_t first;
        uint8_t count;
        uint8_t bits;
    } words[16];
    int32_t count = 0, word_count = 0;
    for (int32_t ch = 0; ch < nch; ch++) {
        for (int32_t sb = 0; sb < M; sb++) {
            const int32_t b = codec->bits[ch][sb];
            if (b == 0) continue;
            if (word_count == 0 || words[word_count - 1].bits + b > 32)
                words[word_count++] = Word{static_cast<uint8_t>(count), 0, 0};
            Word &word = words[word_count - 1];
            word.count++;
            word.bits = static_cast<uint8_t>(word.bits + b);
            active[count++] = Piece{static_cast<uint8_t>(ch * 8 + sb), word.bits};
        }
    }
    for (int32_t k = 0; k < word_count; k++)
        for (int32_t a = words[k].first; a < words[k].first + words[k].count; a++)
            active[a].place = static_cast<uint8_t>(words[k].bits - active[a].place);
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        const int32_t *samples = &codec->sb_sample[blk][0][0];
        int32_t quantised[16];
        for (int32_t i = 0; i < 16; i += 4) {
            const Quad biased = __builtin_convertvector(load_ints(samples + i), Quad) + load_quad(bias + i);
            const IntQuad q = __builtin_convertvector(biased * load_quad(scale + i), IntQuad);
            memcpy(quantised + i, &q, sizeof q);
        }
        for (int32_t k = 0; k < word_count; k++) {
            uint32_t value = 0;
            for (int32_t a = words[k].first; a < words[k].first + words[k].count; a++)
                value |= static_cast<uint32_t>(quantised[active[a].sample]) << active[a].place;
            write_bits(&w, value, words[k].bits);
        }
    }
    flush_bits(&w);
    // A pool the allocation could not spend leaves zero bytes at the end.
    while (w.pointer < frame + frame_length) *w.pointer++ = 0;
    frame[3] = sbc_crc(frame, crc_bits);
    return frame_length;
}
