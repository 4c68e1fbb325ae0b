#pragma once
// SBC decoder and encoder in fixed-point integer arithmetic, one state per
// SBC filter instance.

#include <stdint.h>

#define SBC_SYNC_BYTE 0x9C
#define SBC_MAX_FRAME_LENGTH 524  // dual channel, 8 subbands, 16 blocks, bit pool 128
#define SBC_ENC_HISTORY (9 * 8 + 8 * 16 * 8)  // 9 kept blocks and up to 8 frames of 16 new

enum {
    SBC_MODE_MONO_CH = 0,
    SBC_MODE_DUAL_CH = 1,
    SBC_MODE_STEREO_CH = 2,
    SBC_MODE_JOINT_CH = 3,
};

enum {
    SBC_ALLOC_LOUDNESS = 0,
    SBC_ALLOC_SNR = 1,
};

// Reads MSB first from [pointer, end); past the end it yields zero bits
// and sets overrun, whatever the frame header claimed.
typedef struct SbcBitReader {
    const uint8_t *pointer;
    const uint8_t *end;
    uint32_t bit_buffer;
    uint16_t bit_count;
    uint8_t overrun;
} SbcBitReader;

typedef struct SBC_CODEC_T {
    int32_t sb_sample[16][2][8];
    int16_t scale_factor[2][8];
    int32_t bits[2][8];
    int32_t levels[2][8];

    uint8_t channels;
    uint8_t blocks;
    uint8_t subbands;
    uint8_t bitpool;
    uint8_t frequency;  // 0 16 kHz, 1 32 kHz, 2 44.1 kHz, 3 48 kHz
    uint8_t join;       // bit 0 = highest subband
    uint8_t mode;
    uint8_t allocation;
    uint16_t frame_length;
    SbcBitReader reader;

    // Per channel, oldest first from enc_position: the last nine blocks'
    // samples, then the frame's new ones while it is encoded; moved back to
    // the start only when the next frame would not fit.
    int16_t enc_history[2][SBC_ENC_HISTORY];
    uint32_t enc_position;
    int32_t dec_history[2][160];
    uint8_t dec_position[2];  // newest row of each channel's history ring
} SBC_CODEC_T;

#ifdef __cplusplus
extern "C" {
#endif

SBC_CODEC_T *sbc_codec_create(void);
void sbc_codec_destroy(SBC_CODEC_T *codec);

// Frame length of the configuration, or 0 when it is not one SBC allows.
uint16_t sbc_codec_configure(SBC_CODEC_T *codec, uint8_t mode, uint8_t allocation, uint32_t sample_rate,
                             uint8_t blocks, uint8_t subbands, uint8_t bitpool);
void sbc_codec_clear_synthesis(SBC_CODEC_T *codec);

// Header, join flags and scale factors of the frame at `frame`; the frame
// length, or 0 for a bad sync byte or CRC or a frame longer than the
// `length` bytes there are.
uint16_t sbc_codec_parse_header(SBC_CODEC_T *codec, const uint8_t *frame, uint32_t length);

// Decodes the frame parse_header accepted into output[block][channel][i]
// (the first `subbands` of each row); returns its length, or 0 when the
// reader ran out of packet.
uint16_t sbc_codec_decode_frame(SBC_CODEC_T *codec, int16_t output[16][2][8]);

// Encodes blocks x subbands interleaved samples per channel into one frame;
// returns its length, or 0 when the bit pool does not fit the configuration
// or the frame does not fit `capacity`.
uint16_t sbc_codec_encode_frame(SBC_CODEC_T *codec, const int16_t *pcm, uint8_t *frame, uint32_t capacity,
                                uint8_t bitpool);

uint8_t sbc_codec_bitpool_for_rate(uint8_t mode, uint32_t sample_rate, uint8_t blocks, uint8_t subbands,
                                   uint32_t kbit_per_second);

#ifdef __cplusplus
}
#endif
