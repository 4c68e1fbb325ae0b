/*
 * Builds the CRC-CCITT lookup table at compile time and computes a frame's check value from it:
 * h5_crc_block runs each byte through h5_crc_update, which reads h5_crc_table, then bit-reverses
 * the final register for the wire.
 */
#include "h5_frame.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> make_crc_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint16_t v = (uint16_t)i;
        // The register shifts right, so 0x8408 is the polynomial 0x1021 with its bits reversed;
        // entry 1 comes out as 0x1189.
        for (int bit = 0; bit < 8; bit++)
            v = (v & 1u) ? (uint16_t)((v >> 1) ^ 0x8408u) : (uint16_t)(v >> 1);
        table[i] = v;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

}  // namespace

extern "C" {

const uint16_t h5_crc_table[256] = {
#define ROW(i) crc_table[i], crc_table[i + 1], crc_table[i + 2], crc_table[i + 3], \
               crc_table[i + 4], crc_table[i + 5], crc_table[i + 6], crc_table[i + 7]
    ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
    ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

uint16_t h5_crc_reverse(uint16_t crc)
{
    uint16_t out = 0;
    // Bit 0 ends up in bit 15, so 0x0001 becomes 0x8000.
    for (int bit = 0; bit < 16; bit++) {
        out = (uint16_t)((out << 1) | (crc & 1u));
        crc >>= 1;
    }
    return out;
}

uint16_t h5_crc_block(const uint8_t *bytes, uint32_t count)
{
    uint16_t crc = H5_CRC_INIT;
    // With a count of 0 the result is 0xFFFF, which is its own reversal.
    for (uint32_t i = 0; i < count; i++)
        crc = h5_crc_update(crc, bytes[i]);
    return h5_crc_reverse(crc);
}

}  // extern "C"
