#pragma once
// Byte-level pieces of the three-wire frame: CRC-CCITT and SLIP codes.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define H5_SLIP_DELIM 0xC0u
#define H5_SLIP_ESC 0xDBu
#define H5_SLIP_ESC_DELIM 0xDCu
#define H5_SLIP_ESC_ESC 0xDDu
#define H5_SLIP_ESC_XON 0xDEu
#define H5_SLIP_ESC_XOFF 0xDFu

#define H5_CRC_INIT 0xFFFFu

extern const uint16_t h5_crc_table[256];

static inline uint16_t h5_crc_update(uint16_t crc, uint8_t byte)
{
    return (uint16_t)(h5_crc_table[(byte ^ crc) & 0xFFu] ^ (crc >> 8));
}

// The reflected register is sent bit-reversed, most significant byte first.
uint16_t h5_crc_reverse(uint16_t crc);

// CRC as it goes on the wire over header and payload.
uint16_t h5_crc_block(const uint8_t *bytes, uint32_t count);

#ifdef __cplusplus
}
#endif
