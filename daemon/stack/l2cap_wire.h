/*
 * Reads and writes fields byte by byte, so neither alignment nor host byte order matters. The
 * writers return the position after the field, which lets calls be chained.
 */
#pragma once
// Little-endian field access for L2CAP frames and options.
#include <stdint.h>

static inline uint16_t l2w_get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t l2w_get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint8_t *l2w_put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}
static inline uint8_t *l2w_put32(uint8_t *p, uint32_t v) {
    p = l2w_put16(p, (uint16_t)v);
    return l2w_put16(p, (uint16_t)(v >> 16));
}
