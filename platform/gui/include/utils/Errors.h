/*
 * Gives status codes as signed 32-bit values: zero is success under two names, and failures are
 * negated errno values or the int32_t minimum.
 */
#pragma once
#include <cerrno>
#include <cstdint>

namespace android {
using status_t = int32_t;
using nsecs_t = int64_t;
enum : status_t {
    OK = 0,
    NO_ERROR = 0,
    NO_MEMORY = -ENOMEM,
    INVALID_OPERATION = -ENOSYS,
    BAD_VALUE = -EINVAL,
    NO_INIT = -ENODEV,
    WOULD_BLOCK = -EWOULDBLOCK,
    TIMED_OUT = -ETIMEDOUT,
    UNKNOWN_ERROR = -2147483647 - 1,
};
}  // namespace android
