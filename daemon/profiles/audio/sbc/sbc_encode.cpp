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

// Four 32-bit integers, which every target's vector unit handles at once.
typedef int32_t IntQuad __attribute__((vector_size(16)));

IntQuad load_ints(const int32_t *at) {
    IntQuad v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The window, reversed (the history runs oldest first, so the windowed
// sums come out last first), and the matrixing coefficients.
//
// Row M-1-i of the cosine matrix is row i with the columns of odd
// k - M/2 negated, so the even and the odd columns are summed apart for the
// first M/2 rows and give both halves. Windowed sums fit 32 bits (the
// window's taps of one sum add up to below 0.36 * 2^15), and so do two
// of them folded; the products are summed in 64 bits and rounded once.
template <int32_t M>
struct Analysis {
    int16_t window[10 * M];
    int8_t input[2][M / 2][2];          // [even, odd][column]: windowed sums
    int8_t sign[2][M / 2];              // of the second sum, 0 for none
    int32_t coefficient[2][M / 2][M / 2];  // [even, odd][i < M/2][column]
};

template <int32_t M>
Analysis<M> make_analysis(const int16_t *window, const AnalysisMatrix &a) {
    Analysis<M> f{};
    for (int32_t k = 0; k < 10 * M; k++) f.window[k] = window[10 * M - 1 - k];
    int32_t used[2] = {0, 0};
    for (int32_t u = 0; u < M; u++) {
        const int32_t odd = (a.input[u][0] - M / 2) & 1;
        const int32_t at = used[odd]++;
        f.input[odd][at][0] = static_cast<int8_t>(2 * M - 1 - a.input[u][0]);
        f.input[odd][at][1] = static_cast<int8_t>(2 * M - 1 - a.input[u][1]);
        f.sign[odd][at] = a.sign[u][1];
        for (int32_t i = 0; i < M / 2; i++) f.coefficient[odd][i][at] = a.coefficient[i][u];
    }
    return f;
}

const Analysis<4> kAnalysisTables4 = make_analysis<4>(kSbcWindow4, kAnalysis4);
const Analysis<8> kAnalysisTables8 = make_analysis<8>(kSbcWindow8, kAnalysis8);

template <int32_t M>
const Analysis<M> &analysis_tables() {
    if constexpr (M == 4) return kAnalysisTables4;
    else return kAnalysisTables8;
}

// One block of one channel: x holds the nine blocks before it and its M new
// samples, oldest first. The window carries 2^14 * M and the cosines 2^15:
// the sums are rounded half up to whole samples. The filter bank's gain
// keeps every subband sample of 16-bit input below 52,403 in magnitude
// (scale factor 15 covers 2^16), so no clamp is needed.
template <int32_t M>
void analyse_block(const int16_t *x, int32_t *out) {
    const Analysis<M> &f = analysis_tables<M>();
    // 16 x 16-bit products first, in one pass the vector unit takes whole.
    int32_t products[10 * M];
    for (int32_t k = 0; k < 10 * M; k++) products[k] = int32_t{x[k]} * f.window[k];
    IntQuad y4[M / 2] = {};
    for (int32_t j = 0; j < 5; j++)
        for (int32_t q = 0; q < M / 2; q++) y4[q] += load_ints(products + 4 * q + 2 * M * j);
    int32_t y[2 * M];
    memcpy(y, y4, sizeof y);
    int32_t folded[2][M / 2];
    for (int32_t parity = 0; parity < 2; parity++)
        for (int32_t u = 0; u < M / 2; u++)
            folded[parity][u] = y[f.input[parity][u][0]] + f.sign[parity][u] * y[f.input[parity][u][1]];
    constexpr int32_t shift = 29 + (M == 4 ? 2 : 3);
    constexpr int64_t half = int64_t{1} << (shift - 1);
    for (int32_t i = 0; i < M / 2; i++) {
        int64_t even = 0, odd = 0;
        for (int32_t u = 0; u < M / 2; u++) {
            even += int64_t{f.coefficient[0][i][u]} * folded[0][u];
            odd += int64_t{f.coefficient[1][i][u]} * folded[1][u];
        }
        out[i] = static_cast<int32_t>((even + odd + half) >> shift);
        out[M - 1 - i] = static_cast<int32_t>((even - odd + half) >> shift);
    }
}

// Every block of a frame: the new samples join each channel's history,
// then each block is analysed.
template <int32_t M>
void analyse_frame(SBC_CODEC_T *codec, const int16_t *pcm, uint32_t position) {
    const int32_t fresh = codec->blocks * M;
    int16_t *left = codec->enc_history[0] + position + 9 * M;
    if (codec->channels == 1) {
        for (int32_t n = 0; n < fresh; n++) left[n] = pcm[n];
    } else {
        int16_t *right = codec->enc_history[1] + position + 9 * M;
        for (int32_t n = 0; n < fresh; n++) {
            left[n] = pcm[2 * n];
            right[n] = pcm[2 * n + 1];
        }
    }
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        const int16_t *buffer = codec->enc_history[ch] + position;
        for (int32_t blk = 0; blk < codec->blocks; blk++) analyse_block<M>(buffer + blk * M, codec->sb_sample[blk][ch]);
    }
}

// Where this frame's history starts: the kept blocks move back to the start
// of the buffer once another frame would not fit behind them.
uint32_t history_position(SBC_CODEC_T *codec) {
    const uint32_t kept = 9u * codec->subbands, fresh = uint32_t{codec->blocks} * codec->subbands;
    if (codec->enc_position + kept + fresh > SBC_ENC_HISTORY) {
        for (int32_t ch = 0; ch < codec->channels; ch++)
            memmove(codec->enc_history[ch], codec->enc_history[ch] + codec->enc_position, sizeof(int16_t) * kept);
        codec->enc_position = 0;
    }
    const uint32_t position = codec->enc_position;
    codec->enc_position += fresh;
    return position;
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
    // Samples are quantised as levels * (sample + 2^(sf+1)) / 2^(sf+2),
    // truncated; the scale factor bounds the sample by 2^(sf+1), so the
    // biased sample is at most 2^(sf+2) and the product below 2^34.
    uint32_t levels[16] = {}, bias[16] = {};
    uint8_t shift[16] = {};
    for (int32_t ch = 0; ch < nch; ch++) {
        for (int32_t sb = 0; sb < M; sb++) {
            const int32_t sf = codec->scale_factor[ch][sb];
            levels[ch * 8 + sb] = codec->bits[ch][sb] ? static_cast<uint32_t>(codec->levels[ch][sb]) : 0u;
            bias[ch * 8 + sb] = 1u << (sf + 1);
            shift[ch * 8 + sb] = static_cast<uint8_t>(sf + 2);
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
        uint32_t quantised[16];
        for (int32_t a = 0; a < count; a++) {
            const int32_t i = active[a].sample;
            const int64_t biased = std::max<int64_t>(int64_t{samples[i]} + bias[i], 0);
            const uint32_t q = static_cast<uint32_t>((levels[i] * static_cast<uint64_t>(biased)) >> shift[i]);
            quantised[i] = q > levels[i] ? levels[i] : q;
        }
        for (int32_t k = 0; k < word_count; k++) {
            uint32_t value = 0;
            for (int32_t a = words[k].first; a < words[k].first + words[k].count; a++)
                value |= quantised[active[a].sample] << active[a].place;
            write_bits(&w, value, words[k].bits);
        }
    }
    flush_bits(&w);
    // A pool the allocation could not spend leaves zero bytes at the end.
    while (w.pointer < frame + frame_length) *w.pointer++ = 0;
    frame[3] = sbc_crc(frame, crc_bits);
    return frame_length;
}
