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

// Two doubles, which every target's vector unit computes at once.
typedef double DoublePair __attribute__((vector_size(16)));

DoublePair load_pair(const double *at) {
    DoublePair v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The window and the matrixing coefficients as doubles: samples and window
// are 16-bit, a column's windowed sums stay below 2^31 and the coefficients
// below 2^15, so every product and every sum below is an integer under
// 2^53, exact in a double whatever the order of the sums.
//
// Row M-1-i of the cosine matrix is row i with the columns of odd
// k - M/2 negated, so the even and the odd columns are summed apart for the
// first M/2 rows and give both halves.
template <int32_t M>
struct DoubleAnalysis {
    double window[10 * M];
    int8_t input[2][M / 2][2];       // [even, odd][column]: windowed sums
    double sign[2][M / 2];           // of the second sum, 0 for none
    double coefficient[2][M / 2][M / 2];  // [even, odd][column][i < M/2]
};

template <int32_t M>
DoubleAnalysis<M> make_double_analysis(const int16_t *window, const AnalysisMatrix &a) {
    DoubleAnalysis<M> d{};
    // The history runs oldest first: the window is read backwards, and the
    // windowed sums come out in reverse order.
    for (int32_t k = 0; k < 10 * M; k++) d.window[k] = window[10 * M - 1 - k];
    int32_t used[2] = {0, 0};
    for (int32_t u = 0; u < M; u++) {
        const int32_t odd = (a.input[u][0] - M / 2) & 1;
        const int32_t at = used[odd]++;
        d.input[odd][at][0] = static_cast<int8_t>(2 * M - 1 - a.input[u][0]);
        d.input[odd][at][1] = static_cast<int8_t>(2 * M - 1 - a.input[u][1]);
        d.sign[odd][at] = a.sign[u][1];
        for (int32_t i = 0; i < M / 2; i++) d.coefficient[odd][at][i] = a.coefficient[i][u];
    }
    return d;
}

const DoubleAnalysis<4> kDouble4 = make_double_analysis<4>(kSbcWindow4, kAnalysis4);
const DoubleAnalysis<8> kDouble8 = make_double_analysis<8>(kSbcWindow8, kAnalysis8);

template <int32_t M>
const DoubleAnalysis<M> &double_analysis();
template <>
const DoubleAnalysis<4> &double_analysis<4>() { return kDouble4; }
template <>
const DoubleAnalysis<8> &double_analysis<8>() { return kDouble8; }

typedef int32_t IntPair __attribute__((vector_size(8)));

// y carries 2^14 * M, the constants 2^15: round to whole samples, clamped
// to 16 bits. Scaling by a power of two keeps the sums exact; clamped and
// lifted above zero, truncation is the floor the integer shift would take.
template <int32_t M>
IntPair rounded_samples(DoublePair sum) {
    constexpr int32_t shift = 29 + (M == 4 ? 2 : 3);
    constexpr double half = double(int64_t{1} << (shift - 1));
    constexpr double scale = 1.0 / double(int64_t{1} << shift);
    const DoublePair low = {-32768.0, -32768.0}, high = {32767.0, 32767.0}, lift = {32768.0, 32768.0};
    DoublePair v = (sum + half) * scale;
    v = v < low ? low : v;
    v = v > high ? high : v;
    return __builtin_convertvector(v + lift, IntPair) - 32768;
}

// One block of one channel: x holds the nine blocks before it and its M new
// samples, oldest first.
template <int32_t M>
void analyse_block(const double *x, int32_t *out) {
    const DoubleAnalysis<M> &d = double_analysis<M>();
    DoublePair y[M];  // the 2M windowed sums
    for (int32_t i = 0; i < M; i++) y[i] = load_pair(x + 2 * i) * load_pair(d.window + 2 * i);
    for (int32_t j = 1; j < 5; j++)
        for (int32_t i = 0; i < M; i++)
            y[i] += load_pair(x + 2 * (i + M * j)) * load_pair(d.window + 2 * (i + M * j));
    double ys[2 * M];
    memcpy(ys, y, sizeof ys);

    DoublePair half[2][M / 4] = {};  // even and odd column sums of rows 0 to M/2-1
    for (int32_t parity = 0; parity < 2; parity++) {
        for (int32_t u = 0; u < M / 2; u++) {
            const double folded = ys[d.input[parity][u][0]] + d.sign[parity][u] * ys[d.input[parity][u][1]];
            for (int32_t i = 0; i < M / 4; i++)
                half[parity][i] += folded * load_pair(d.coefficient[parity][u] + 2 * i);
        }
    }
    for (int32_t p = 0; p < M / 4; p++) {
        const IntPair first = rounded_samples<M>(half[0][p] + half[1][p]);
        const IntPair last = rounded_samples<M>(half[0][p] - half[1][p]);
        out[2 * p] = first[0];
        out[2 * p + 1] = first[1];
        out[M - 1 - 2 * p] = last[0];
        out[M - 2 - 2 * p] = last[1];
    }
}

// Every block of one channel of a frame (samples Stride apart in pcm).
template <int32_t M, int32_t Stride>
void analyse_frame(SBC_CODEC_T *codec, int32_t ch, const int16_t *pcm) {
    constexpr int32_t kept = 9 * M;
    double *buffer = codec->enc_history[ch];
    const int32_t fresh = codec->blocks * M;
    for (int32_t n = 0; n < fresh; n++) buffer[kept + n] = pcm[n * Stride];
    for (int32_t blk = 0; blk < codec->blocks; blk++)
        analyse_block<M>(buffer + blk * M, codec->sb_sample[blk][ch]);
    memmove(buffer, buffer + fresh, sizeof(double) * kept);
}

// The smallest k (0 to 15) with max_magnitude <= 2^(k+1): the top bit of
// max_magnitude - 1, for 1 and above.
int16_t scale_factor_of(int32_t max_magnitude) {
    if (max_magnitude <= 2) return 0;
    const int32_t k = std::bit_width(static_cast<uint32_t>(max_magnitude - 1)) - 1;
    return static_cast<int16_t>(k > 15 ? 15 : k);
}

int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

void compute_scale_factors(SBC_CODEC_T *codec) {
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        int32_t m[8] = {};
        for (int32_t blk = 0; blk < codec->blocks; blk++)
            for (int32_t sb = 0; sb < 8; sb++) m[sb] = std::max(m[sb], magnitude(codec->sb_sample[blk][ch][sb]));
        for (int32_t sb = 0; sb < codec->subbands; sb++) codec->scale_factor[ch][sb] = scale_factor_of(m[sb]);
    }
}

void decide_joint(SBC_CODEC_T *codec) {
    const int32_t M = codec->subbands;
    int32_t max_mid[8] = {}, max_side[8] = {};
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t sb = 0; sb < 8; sb++) {
            const int32_t left = codec->sb_sample[blk][0][sb], right = codec->sb_sample[blk][1][sb];
            const int32_t mid = (left + right + 1) >> 1, side = mid - right;
            max_mid[sb] = std::max(max_mid[sb], magnitude(mid));
            max_side[sb] = std::max(max_side[sb], magnitude(side));
        }
    }
    codec->join = 0;
    for (int32_t sb = 0; sb < M - 1; sb++) {
        const int16_t sf_mid = scale_factor_of(max_mid[sb]), sf_side = scale_factor_of(max_side[sb]);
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

    for (int32_t ch = 0; ch < nch; ch++) {
        if (M == 4) nch == 1 ? analyse_frame<4, 1>(codec, ch, pcm) : analyse_frame<4, 2>(codec, ch, pcm + ch);
        else nch == 1 ? analyse_frame<8, 1>(codec, ch, pcm) : analyse_frame<8, 2>(codec, ch, pcm + ch);
    }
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
    // The subbands that get bits, in the frame's order, with what their
    // samples are quantised by. Every block lays them out alike, so they are
    // cut once into words of at most 32 bits, each filled by independent
    // shifts and written at once.
    struct Quantiser {
        uint16_t sample;  // index into a block's [channel][subband]
        uint8_t shift;
        uint8_t place;  // left shift within its word
        uint32_t levels;
        int32_t bias;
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
            const int32_t sf = codec->scale_factor[ch][sb];
            active[count++] = Quantiser{static_cast<uint16_t>(ch * 8 + sb), static_cast<uint8_t>(sf + 2),
                                        static_cast<uint8_t>(word.bits), static_cast<uint32_t>(codec->levels[ch][sb]),
                                        1 << (sf + 1)};
        }
    }
    for (int32_t k = 0; k < word_count; k++)
        for (int32_t a = words[k].first; a < words[k].first + words[k].count; a++)
            active[a].place = static_cast<uint8_t>(words[k].bits - active[a].place);
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        const int32_t *samples = &codec->sb_sample[blk][0][0];
        for (int32_t k = 0; k < word_count; k++) {
            uint32_t value = 0;
            for (int32_t a = words[k].first; a < words[k].first + words[k].count; a++) {
                const Quantiser &q = active[a];
                const uint64_t biased = static_cast<uint32_t>(samples[q.sample] + q.bias);
                value |= static_cast<uint32_t>((q.levels * biased) >> q.shift) << q.place;
            }
            write_bits(&w, value, words[k].bits);
        }
    }
    flush_bits(&w);
    // A pool the allocation could not spend leaves zero bytes at the end.
    while (w.pointer < frame + frame_length) *w.pointer++ = 0;
    frame[3] = sbc_crc(frame, crc_bits);
    return frame_length;
}
