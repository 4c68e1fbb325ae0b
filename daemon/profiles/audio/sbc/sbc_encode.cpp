// SBC encoder: the analysis filter bank, scale factors, the joint stereo
// decision, quantisation and frame packing.
#include <string.h>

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

struct BitWriter {
    uint8_t *pointer;
    uint32_t bit_buffer;
    uint32_t bit_count;
};

void write_bits(BitWriter *w, uint32_t value, uint32_t n) {
    w->bit_buffer = (w->bit_buffer << n) | (value & ((1u << n) - 1));
    w->bit_count += n;
    while (w->bit_count >= 8) {
        w->bit_count -= 8;
        *w->pointer++ = static_cast<uint8_t>(w->bit_buffer >> w->bit_count);
    }
}

void flush_bits(BitWriter *w) {
    if (w->bit_count > 0) {
        *w->pointer++ = static_cast<uint8_t>(w->bit_buffer << (8 - w->bit_count));
        w->bit_count = 0;
    }
}

// M new samples of one channel (stride apart in `pcm`) into M subband samples.
template <int32_t M>
void analyse(SBC_CODEC_T *codec, int32_t ch, const int16_t *pcm, int32_t stride, int32_t *out) {
    constexpr int32_t log2m = M == 4 ? 2 : 3;
    int16_t *x = codec->enc_history[ch];
    memmove(x + M, x, sizeof(int16_t) * 9 * M);
    for (int32_t i = 0; i < M; i++) x[M - 1 - i] = pcm[i * stride];  // newest first

    const int16_t *window = M == 4 ? kSbcWindow4 : kSbcWindow8;
    int32_t y[2 * M];
    for (int32_t i = 0; i < 2 * M; i++) {
        int32_t sum = 0;
        for (int32_t j = 0; j < 5; j++) sum += static_cast<int32_t>(x[i + 2 * M * j]) * window[i + 2 * M * j];
        y[i] = sum;
    }

    const AnalysisMatrix &a = M == 4 ? kAnalysis4 : kAnalysis8;
    int64_t folded[M];
    for (int32_t u = 0; u < M; u++)
        folded[u] = static_cast<int64_t>(y[a.input[u][0]]) + a.sign[u][1] * static_cast<int64_t>(y[a.input[u][1]]);
    // y carries 2^14 * M, the constants 2^15: round to whole samples.
    constexpr int32_t shift = 29 + log2m;
    for (int32_t i = 0; i < M; i++) {
        int64_t sum = 0;
        for (int32_t u = 0; u < M; u++) sum += folded[u] * a.coefficient[i][u];
        int64_t s = (sum + (int64_t{1} << (shift - 1))) >> shift;
        out[i] = static_cast<int32_t>(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
    }
}

int16_t scale_factor_of(int32_t max_magnitude) {
    int16_t sf = 0;
    for (int16_t k = 15; k >= 1; k--) {
        if (max_magnitude > (1 << k)) {
            sf = k;
            break;
        }
    }
    return sf;
}

int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

void compute_scale_factors(SBC_CODEC_T *codec) {
    for (int32_t ch = 0; ch < codec->channels; ch++) {
        for (int32_t sb = 0; sb < codec->subbands; sb++) {
            int32_t m = 0;
            for (int32_t blk = 0; blk < codec->blocks; blk++) {
                int32_t a = magnitude(codec->sb_sample[blk][ch][sb]);
                if (a > m) m = a;
            }
            codec->scale_factor[ch][sb] = scale_factor_of(m);
        }
    }
}

void decide_joint(SBC_CODEC_T *codec) {
    const int32_t M = codec->subbands;
    codec->join = 0;
    for (int32_t sb = 0; sb < M - 1; sb++) {
        int32_t max_mid = 0, max_side = 0;
        for (int32_t blk = 0; blk < codec->blocks; blk++) {
            int32_t left = codec->sb_sample[blk][0][sb], right = codec->sb_sample[blk][1][sb];
            int32_t mid = (left + right + 1) >> 1, side = mid - right;
            if (magnitude(mid) > max_mid) max_mid = magnitude(mid);
            if (magnitude(side) > max_side) max_side = magnitude(side);
        }
        int16_t sf_mid = scale_factor_of(max_mid), sf_side = scale_factor_of(max_side);
        if (codec->scale_factor[0][sb] + codec->scale_factor[1][sb] <= sf_mid + sf_side) continue;
        codec->join |= static_cast<uint8_t>(1 << (M - 1 - sb));
        codec->scale_factor[0][sb] = sf_mid;
        codec->scale_factor[1][sb] = sf_side;
        for (int32_t blk = 0; blk < codec->blocks; blk++) {
            int32_t left = codec->sb_sample[blk][0][sb], right = codec->sb_sample[blk][1][sb];
            int32_t mid = (left + right + 1) >> 1;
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

    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t ch = 0; ch < nch; ch++) {
            if (M == 4) analyse<4>(codec, ch, pcm + blk * M * nch + ch, nch, codec->sb_sample[blk][ch]);
            else analyse<8>(codec, ch, pcm + blk * M * nch + ch, nch, codec->sb_sample[blk][ch]);
        }
    }
    compute_scale_factors(codec);
    codec->join = 0;
    if (codec->mode == SBC_MODE_JOINT_CH) decide_joint(codec);
    sbc_bit_allocation(codec);

    memset(frame, 0, frame_length);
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
    for (int32_t blk = 0; blk < codec->blocks; blk++) {
        for (int32_t ch = 0; ch < nch; ch++) {
            for (int32_t sb = 0; sb < M; sb++) {
                const int32_t b = codec->bits[ch][sb];
                if (b == 0) continue;
                const int32_t sf = codec->scale_factor[ch][sb];
                const uint64_t levels = static_cast<uint64_t>(codec->levels[ch][sb]);
                const uint64_t biased = static_cast<uint64_t>(codec->sb_sample[blk][ch][sb] + (1 << (sf + 1)));
                write_bits(&w, static_cast<uint32_t>((levels * biased) >> (sf + 2)), b);
            }
        }
    }
    flush_bits(&w);
    frame[3] = sbc_crc(frame, crc_bits);
    return frame_length;
}
