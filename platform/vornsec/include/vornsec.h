#pragma once
// Bounded memory functions of the platform's security library: 0 on
// success, a positive code when the destination cannot take the request.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

enum {
    VORNSEC_EOK = 0,
    VORNSEC_EINVAL = 22,   // null destination or source
    VORNSEC_ERANGE = 34,   // count larger than the destination
    VORNSEC_EOVERLAP = 54  // source and destination overlap
};

// Sets count bytes of dest to c; count above destMax clears dest and fails.
errno_t memset_s(void* dest, size_t destMax, int c, size_t count);
// Copies count bytes; count above destMax or overlapping ranges clear dest and fail.
errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
// Formats into dest (room for destMax bytes with the NUL): the number of
// characters written, or -1 with dest left empty when the text does not fit
// or an argument is missing.
int sprintf_s(char* dest, size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
