// PCM pool: a ring of bytes whose header both of its threads update.
#include "pcm_pool.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <mutex>

#include "trelk_log.h"

namespace {

// The reader resets write and read to 0 when it empties the pool, so both
// sides touch both indices: each pool's header is guarded by a lock. The
// locks live beside the pools so that a pool stays one block freed by free().
std::array<std::mutex, 32> g_pool_locks;

std::mutex &poolLock(const PCM_POOL_T *pool)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(pool);
    return g_pool_locks[(at >> 4) % g_pool_locks.size()];
}

uint8_t *poolData(PCM_POOL_T *pool)
{
    return reinterpret_cast<uint8_t *>(pool + 1);
}

uint32_t heldBytes(const PCM_POOL_T *pool)
{
    if (pool->fill == PCM_POOL_EMPTY)
        return 0;
    if (pool->fill == PCM_POOL_FULL)
        return pool->capacity;
    return pool->write >= pool->read ? pool->write - pool->read : pool->capacity - pool->read + pool->write;
}

// Moves an index on by `count` bytes, wrapping at the end of the ring.
uint32_t advance(const PCM_POOL_T *pool, uint32_t index, uint32_t count)
{
    index += count;
    return index == pool->capacity ? 0 : index;
}

}  // namespace

PCM_POOL_T *newPool(uint32_t capacity)
{
    PCM_POOL_T *pool = static_cast<PCM_POOL_T *>(calloc(1, sizeof(PCM_POOL_T) + size_t{capacity}));
    if (!pool) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: [POOL] : |0001| memory full!\n", "newPool");
        return nullptr;
    }
    pool->capacity = capacity;
    return pool;
}

int pushPool(PCM_POOL_T *pool, const uint8_t *data, uint32_t n)
{
    if (!pool) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: pushPool: this == NULL\n", "pushPool");
        return -1;
    }
    std::lock_guard<std::mutex> hold(poolLock(pool));
    if (pool->fill == PCM_POOL_FULL) {
        pool->last_error = PCM_POOL_ERR_FULL;
        return -1;
    }
    uint8_t *ring = poolData(pool);
    uint32_t left = n;
    while (left > 0 && pool->fill != PCM_POOL_FULL) {
        // The free run from write ends at read when read lies ahead, else at the ring's end.
        const uint32_t end = pool->read > pool->write ? pool->read : pool->capacity;
        uint32_t piece = end - pool->write;
        if (piece == 0)
            break;
        if (piece > left)
            piece = left;
        memcpy(ring + pool->write, data + (n - left), piece);
        pool->write = advance(pool, pool->write, piece);
        left -= piece;
        pool->fill = pool->write == pool->read ? PCM_POOL_FULL : PCM_POOL_PART;
    }
    // Nothing stored (an empty push) leaves fill alone: write = read would
    // otherwise mark an empty pool full.
    pool->last_error = PCM_POOL_OK;
    return static_cast<int>(n - left);
}

int popPool(PCM_POOL_T *pool, uint8_t *out, uint32_t n)
{
    if (!pool) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: popPool: this == NULL\n", "popPool");
        return -1;
    }
    std::lock_guard<std::mutex> hold(poolLock(pool));
    if (pool->fill == PCM_POOL_EMPTY)
        return -1;
    if (heldBytes(pool) < n) {
        pool->last_error = PCM_POOL_ERR_SHORT;
        return -1;
    }
    const uint8_t *ring = poolData(pool);
    uint32_t left = n;
    while (left > 0) {
        // The held run from read ends at write when write lies ahead, else at the ring's end.
        const uint32_t end = pool->write > pool->read ? pool->write : pool->capacity;
        uint32_t piece = end - pool->read;
        if (piece > left)
            piece = left;
        memcpy(out + (n - left), ring + pool->read, piece);
        pool->read = advance(pool, pool->read, piece);
        left -= piece;
        pool->fill = PCM_POOL_PART;
    }
    // A full pool has read = write before anything is taken: only a pop
    // that took bytes can have emptied it.
    if (n > 0 && pool->read == pool->write) {
        pool->fill = PCM_POOL_EMPTY;
        pool->write = 0;
        pool->read = 0;
    }
    pool->last_error = PCM_POOL_OK;
    return static_cast<int>(n);
}

void cleanPool(PCM_POOL_T *pool)
{
    if (!pool)
        return;
    std::lock_guard<std::mutex> hold(poolLock(pool));
    pool->fill = PCM_POOL_EMPTY;
    pool->write = 0;
    pool->read = 0;
}
