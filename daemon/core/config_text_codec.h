#pragma once
// Text, address and encoding helpers. Every output buffer comes with its
// capacity and nothing is written past it.

#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

int str_to_addr(BdAddr *out, const char *text);
// out holds at least 13 bytes.
int addr_to_str(char *out, const BdAddr *addr);
uint32_t hex_to_uint(const char *digits, int32_t count);
// Bounded formatting; returns the formatted length (as snprintf).
int config_format(char *out, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_hex(const char *label, const uint8_t *bytes, uint32_t count);
void log_at_line(const char *label, const char *line, uint32_t length);
uint32_t cod_to_device_type(uint32_t cod);
uint32_t hexstr_to_ucs2(const char *hex, uint32_t length, uint8_t *out, uint32_t capacity);
// capacity in 16-bit units, including the terminating zero unit.
uint32_t utf8_to_ucs2(const char *text, uint32_t length, uint8_t *out, uint32_t capacity);
// Returns the bytes written (no terminator), -1 for a null argument; stops
// before a character that would not fit in capacity bytes.
int32_t ucs2_to_utf8(const uint16_t *text, uint8_t *out, uint32_t capacity);
// out holds at least capacity bytes; FALSE when length/2 exceeds it.
int hexstr_to_bytes(uint8_t *out, uint32_t capacity, const char *hex, uint32_t length);
const char *text_starts_with(const char *text, const char *prefix);
int at_contains(const char *line, const char *text, int32_t limit);
// Length of the value after key in an AT line of at most length bytes
// (blanks, colons and quotes before it skipped; it ends at CR, LF, NUL or a
// quote), 0 when key is absent; position gets the value's offset.
uint32_t at_find_value(const char *line, const char *key, uint32_t length, uint32_t *position);
// Returns the bytes decoded, stopping when the next byte would pass capacity.
uint32_t base64_decode(const char *text, uint8_t *out, uint32_t capacity);

#ifdef __cplusplus
}
#endif
