#pragma once
// PCM pool: the byte ring that carries call audio between the scheduler
// thread and one call-audio thread. One writer and one reader per pool.

#include <stdint.h>

// One heap block: this header, then `capacity` data bytes. Freed with free().
struct PCM_POOL_T {
    uint32_t capacity;    // data bytes
    uint32_t write;       // next byte to write
    uint32_t read;        // next byte to read
    uint32_t last_error;  // 0 ok, 1 push into a full pool, 2 pop of more than held
    uint32_t fill;        // 0 empty, 1 full, 2 partly filled
};

enum : uint32_t {
    PCM_POOL_OK = 0,
    PCM_POOL_ERR_FULL = 1,
    PCM_POOL_ERR_SHORT = 2,
};

enum : uint32_t {
    PCM_POOL_EMPTY = 0,
    PCM_POOL_FULL = 1,
    PCM_POOL_PART = 2,
};

PCM_POOL_T *newPool(uint32_t capacity);
// Stores what fits (never overwriting unread bytes): the count stored, or -1
// for a NULL or full pool.
int pushPool(PCM_POOL_T *pool, const uint8_t *data, uint32_t n);
// Takes exactly n bytes, or nothing: n, or -1 for a NULL or empty pool or one
// holding fewer than n bytes.
int popPool(PCM_POOL_T *pool, uint8_t *out, uint32_t n);
void cleanPool(PCM_POOL_T *pool);
