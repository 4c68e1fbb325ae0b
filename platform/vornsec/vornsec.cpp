/*
 * Wraps the C library's memory and formatting calls in checks that run before or after the work.
 * Once a destination is known to exist, a refused request clears it, so stale or partial data is
 * not left behind.
 */
#include <vornsec.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern "C" errno_t memset_s(void* dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr) return VORNSEC_EINVAL;
    if (count > destMax) {
        memset(dest, 0, destMax);
        return VORNSEC_ERANGE;
    }
    memset(dest, c, count);
    return VORNSEC_EOK;
}

extern "C" errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (dest == nullptr) return VORNSEC_EINVAL;
    if (src == nullptr) {
        memset(dest, 0, destMax);
        return VORNSEC_EINVAL;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return VORNSEC_ERANGE;
    }
    uintptr_t d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(src);
    // Ranges are half-open, so neighbours pass: with count 4, source 104 and destination 100 do
    // not overlap. A count of 0 touches nothing and is accepted even for equal pointers.
    if (count != 0 && ((d <= s && s < d + count) || (s <= d && d < s + count))) {
        memset(dest, 0, destMax);
        return VORNSEC_EOVERLAP;
    }
    memcpy(dest, src, count);
    return VORNSEC_EOK;
}

extern "C" int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
    if (dest == nullptr || destMax == 0) return -1;
    if (format == nullptr) {
        dest[0] = '\0';
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(dest, destMax, format, ap);
    va_end(ap);
    // vsnprintf returns the full length without the NUL, so n equal to destMax is already cut.
    if (n < 0 || static_cast<size_t>(n) >= destMax) {
        dest[0] = '\0';  // no cut text passes for a whole one
        return -1;
    }
    return n;
}
