// Byte ring buffer: totals written and read, positions masked by the size.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tuvilo_ipc_utils.h"

// Keeps bytes in a ring whose capacity is rounded up to a power of two, so 1000 becomes 1024 and a
// position is a running total masked by size - 1. PutData moves the written total, GetData and
// DiscardSomeData the read total; their difference is the fill, so full and empty differ without a
// spare byte. Both copy at most what fits or is there and return that count. No lock is taken, so
// threads must take turns.
extern "C" int InitLoopBuf(LoopBuf* buf, uint32_t size) {
    if (buf == nullptr || size == 0 || size > (1u << 31)) return 1;
    uint32_t p = 1;
    while (p < size) p <<= 1;
    buf->mem = static_cast<unsigned char*>(calloc(p, 1));
    if (buf->mem == nullptr) return 1;
    buf->size = p;
    buf->written = buf->read = 0;
    return 0;
}

extern "C" uint32_t GetBufLen(const LoopBuf* buf) { return buf != nullptr ? buf->size : 0; }

extern "C" uint32_t GetDataLen(const LoopBuf* buf) {
    return buf != nullptr ? static_cast<uint32_t>(buf->written - buf->read) : 0;
}

extern "C" uint32_t GetIdleBufLen(const LoopBuf* buf) { return buf != nullptr ? buf->size - GetDataLen(buf) : 0; }

extern "C" uint32_t PutData(LoopBuf* buf, const void* src, uint32_t n) {
    if (buf == nullptr || buf->mem == nullptr || src == nullptr) return 0;
    n = std::min(n, GetIdleBufLen(buf));
    const uint32_t at = static_cast<uint32_t>(buf->written & (buf->size - 1));
    // With size 8, position 6 and 5 bytes to store, two go to the end and three wrap to the start.
    const uint32_t first = std::min(n, buf->size - at);
    memcpy(buf->mem + at, src, first);
    memcpy(buf->mem, static_cast<const unsigned char*>(src) + first, n - first);
    buf->written += n;
    return n;
}

extern "C" uint32_t GetData(LoopBuf* buf, void* dst, uint32_t n, int peek) {
    if (buf == nullptr || buf->mem == nullptr || dst == nullptr) return 0;
    n = std::min(n, GetDataLen(buf));
    const uint32_t at = static_cast<uint32_t>(buf->read & (buf->size - 1));
    const uint32_t first = std::min(n, buf->size - at);
    memcpy(dst, buf->mem + at, first);
    memcpy(static_cast<unsigned char*>(dst) + first, buf->mem, n - first);
    if (!peek) {
        buf->read += n;
        // Empty again, so the next data starts at offset 0 and wraps less often.
        if (buf->read == buf->written) buf->read = buf->written = 0;
    }
    return n;
}

extern "C" uint32_t DiscardSomeData(LoopBuf* buf, uint32_t n) {
    if (buf == nullptr) return 0;
    n = std::min(n, GetDataLen(buf));
    buf->read += n;
    if (buf->read == buf->written) buf->read = buf->written = 0;
    return n;
}

extern "C" void ResetLoopBuf(LoopBuf* buf) {
    if (buf != nullptr) buf->read = buf->written = 0;
}

extern "C" void UninitLoopBuf(LoopBuf* buf) {
    if (buf == nullptr) return;
    free(buf->mem);
    // Null memory makes later PutData and GetData calls return 0.
    buf->mem = nullptr;
    buf->size = 0;
    buf->read = buf->written = 0;
}
