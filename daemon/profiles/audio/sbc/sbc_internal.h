#pragma once
// Tables and helpers the SBC decoder and encoder share.

#include <stdint.h>

#include "sbc_codec.h"

extern const int8_t kSbcOffset4[4][4];
extern const int8_t kSbcOffset8[4][8];
extern const int16_t kSbcWindow4[40];
extern const int16_t kSbcWindow8[80];

// Q15 cosine of n * pi / (2 * subbands), for any integer n.
int32_t sbc_cos_q15(int32_t n, int32_t subbands);

uint16_t sbc_frame_length(uint8_t mode, uint8_t blocks, uint8_t subbands, uint8_t bitpool);
uint8_t sbc_max_bitpool(uint8_t mode, uint8_t subbands);

// CRC over header bytes 1 and 2 and the `bits` bits from byte 4 on (join
// flags and scale factors).
uint8_t sbc_crc(const uint8_t *frame, uint32_t bits);

// Fills codec->bits and codec->levels from the scale factors.
void sbc_bit_allocation(SBC_CODEC_T *codec);
