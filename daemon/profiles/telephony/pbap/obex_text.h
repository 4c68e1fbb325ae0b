#pragma once
// 16-bit texts of OBEX Name and Description headers: big-endian units in
// memory (so they go into a header as they are), ended by a zero unit.
// PacUtf8ToUnicode (pac_api.h) makes them from UTF-8.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Units before the terminator; 0 for null.
uint32_t utf16_strlen(const uint16_t *text);
// Bytes before the terminator.
uint32_t obexUtf16ByteLen(const uint16_t *text);
// One zero byte before each character of an 8-bit text; returns the bytes
// written, terminator included. out holds 2 * (strlen + 1) bytes.
uint32_t obexAsciiToUtf16(uint16_t *out, const char *text);
// Copies with the terminator; returns to.
uint16_t *obexUtf16Copy(uint16_t *to, const uint16_t *from);
// Appends from behind to's text; returns to.
uint16_t *obexUtf16Append(uint16_t *to, const uint16_t *from);
// The last place where needle occurs in text, or null.
const uint16_t *obexUtf16FindLast(const uint16_t *text, const uint16_t *needle);
// TRUE when the texts have the same length and each pair of units is equal,
// or both are ASCII letters (high byte 0) equal ignoring case.
uint8_t obexUtf16Equal(const uint16_t *a, const uint16_t *b);
// The same over the first n units of each (neither may end before).
uint8_t obexUtf16EqualN(const uint16_t *a, const uint16_t *b, uint32_t n);
// A new text: prefix then text (either may be null).
uint16_t *obexUtf16Join(const uint16_t *prefix, const uint16_t *text);

#ifdef __cplusplus
}
#endif
