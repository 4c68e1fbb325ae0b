// PCM pool: exhaustion, partial stores, short pops, wrapping, reuse after
// emptying, and one writer with one reader on separate threads.
#include "pcm_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The pool is released with free(), so the default deleter of unique_ptr would not match its
// allocation.
struct FreePool {
    void operator()(PCM_POOL_T *pool) const { free(pool); }
};
using Pool = std::unique_ptr<PCM_POOL_T, FreePool>;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. A failed allocation is reported here and a null pool still goes back to the test.
Pool makePool(uint32_t capacity)
{
    Pool pool(newPool(capacity));
    EXPECT_NE(pool, nullptr);
    return pool;
}

// Bytes numbered from `first`, so order and loss show in what comes out.
std::vector<uint8_t> counting(uint32_t first, uint32_t n)
{
    std::vector<uint8_t> bytes(n);
    // The cast wraps at 256: counting(250, 8) ends in 255, 0, 1. Running totals of any size can
    // therefore serve as the first number.
    for (uint32_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// ASSERT stops at the first wrong byte but leaves only this function; a caller that must stop as
// well has to check HasFatalFailure.
void expectCounting(const std::vector<uint8_t> &bytes, uint32_t first)
{
    for (uint32_t i = 0; i < bytes.size(); i++)
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(first + i)) << "byte " << i << " of a run from " << first;
}

TEST(PcmPool, new_pool_is_zeroed_and_empty)
{
    Pool pool = makePool(64);
    EXPECT_EQ(pool->capacity, 64u);
    EXPECT_EQ(pool->write, 0u);
    EXPECT_EQ(pool->read, 0u);
    EXPECT_EQ(pool->last_error, PCM_POOL_OK);
    // Equal positions can mean empty or full, so the fill state has to tell the two apart.
    EXPECT_EQ(pool->fill, PCM_POOL_EMPTY);
    uint8_t frame[16];
    EXPECT_EQ(popPool(pool.get(), frame, sizeof frame), -1);
}

TEST(PcmPool, null_pool_is_refused)
{
    uint8_t bytes[4] = {};
    EXPECT_EQ(pushPool(nullptr, bytes, sizeof bytes), -1);
    EXPECT_EQ(popPool(nullptr, bytes, sizeof bytes), -1);
    // Returns nothing to check: the test passes this step by getting through it.
    cleanPool(nullptr);
}

TEST(PcmPool, takes_a_thousand_packets_then_refuses_when_full)
{
    // 1000 packets of 160 bytes fill the 160000 bytes exactly, so the last push ends on the
    // capacity without a partial store.
    Pool pool = makePool(160000);
    const std::vector<uint8_t> packet = counting(0, 160);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(pushPool(pool.get(), packet.data(), 160), 160) << "push " << i;
    EXPECT_EQ(pool->fill, PCM_POOL_FULL);
    EXPECT_EQ(pushPool(pool.get(), packet.data(), 160), -1);
    EXPECT_EQ(pool->last_error, PCM_POOL_ERR_FULL);
    // the refused push overwrote nothing
    std::vector<uint8_t> frame(160);
    ASSERT_EQ(popPool(pool.get(), frame.data(), 160), 160);
    expectCounting(frame, 0);
    // The successful pop has replaced the error left by the refused push.
    EXPECT_EQ(pool->last_error, PCM_POOL_OK);
}

TEST(PcmPool, push_stores_only_what_fits)
{
    Pool pool = makePool(100);
    const std::vector<uint8_t> bytes = counting(0, 100);
    ASSERT_EQ(pushPool(pool.get(), bytes.data(), 40), 40);
    // After 40 bytes, 60 are free, so a request for 100 stores 60 and counts as a success. The
    // source also holds just 60 bytes from this offset, so the push must not read more than it
    // stores.
    EXPECT_EQ(pushPool(pool.get(), bytes.data() + 40, 100), 60);
    EXPECT_EQ(pool->fill, PCM_POOL_FULL);
    EXPECT_EQ(pool->last_error, PCM_POOL_OK);
    std::vector<uint8_t> all(100);
    ASSERT_EQ(popPool(pool.get(), all.data(), 100), 100);
    expectCounting(all, 0);
}

TEST(PcmPool, short_pop_takes_nothing)
{
    Pool pool = makePool(320);
    // One byte short of the frame asked for below, which is the tightest case for the
    // all-or-nothing rule of a pop.
    const std::vector<uint8_t> bytes = counting(7, 159);
    ASSERT_EQ(pushPool(pool.get(), bytes.data(), 159), 159);
    std::vector<uint8_t> frame(160);
    EXPECT_EQ(popPool(pool.get(), frame.data(), 160), -1);
    EXPECT_EQ(pool->last_error, PCM_POOL_ERR_SHORT);
    EXPECT_EQ(pool->fill, PCM_POOL_PART);
    frame.resize(159);
    // Asking for exactly what is there returns the run from its first byte, which shows that the
    // refused pop did not move the read position.
    ASSERT_EQ(popPool(pool.get(), frame.data(), 159), 159);
    expectCounting(frame, 7);
}

TEST(PcmPool, emptied_pool_goes_back_to_the_start)
{
    Pool pool = makePool(100);
    const std::vector<uint8_t> bytes = counting(0, 70);
    ASSERT_EQ(pushPool(pool.get(), bytes.data(), 70), 70);
    uint8_t out[70];
    ASSERT_EQ(popPool(pool.get(), out, 30), 30);
    // 30 and 40 take out all 70 bytes. Both positions then return to 0 instead of staying at 70.
    ASSERT_EQ(popPool(pool.get(), out, 40), 40);
    EXPECT_EQ(pool->write, 0u);
    EXPECT_EQ(pool->read, 0u);
    EXPECT_EQ(pool->fill, PCM_POOL_EMPTY);
    // reused from the start, the whole ring is free again
    const std::vector<uint8_t> again = counting(50, 100);
    EXPECT_EQ(pushPool(pool.get(), again.data(), 100), 100);
    EXPECT_EQ(pool->fill, PCM_POOL_FULL);
}

TEST(PcmPool, full_pool_with_read_inside_the_ring_hands_out_every_byte)
{
    Pool pool = makePool(100);
    const std::vector<uint8_t> first = counting(0, 100);
    ASSERT_EQ(pushPool(pool.get(), first.data(), 100), 100);
    uint8_t out[100];
    ASSERT_EQ(popPool(pool.get(), out, 30), 30);
    // more than the 30 free bytes: the unread ones ahead of write stay
    const std::vector<uint8_t> refill = counting(100, 40);
    // With read at 30, the free bytes are offsets 0 to 29. Asking for 40 stores 30, and the pool
    // is full with its oldest byte in the middle of the ring.
    ASSERT_EQ(pushPool(pool.get(), refill.data(), 40), 30);
    ASSERT_EQ(pool->fill, PCM_POOL_FULL);
    ASSERT_EQ(pool->read, 30u);
    std::vector<uint8_t> all(100);
    // The pop joins two runs: offsets 30 to 99 hold the values 30 to 99, and offsets 0 to 29 hold
    // 100 to 129. Together they count on from 30 without a gap.
    ASSERT_EQ(popPool(pool.get(), all.data(), 100), 100);
    expectCounting(all, 30);
    EXPECT_EQ(pool->fill, PCM_POOL_EMPTY);
}

TEST(PcmPool, sco_packets_in_and_audio_frames_out_keep_their_order_across_the_wrap)
{
    // 48-byte SCO payloads in, 160-byte 10 ms frames out, in a ring that is
    // not a multiple of either, so runs split at the end of the ring.
    Pool pool = makePool(500);
    uint32_t pushed = 0, popped = 0;
    std::vector<uint8_t> frame(160);
    for (int round = 0; round < 200; round++) {
        // Pushes only packets that fit whole. The first round takes ten, 480 bytes; after a pop
        // leaves 320, the next takes three, up to 464. At least 453 bytes are thus waiting at each
        // pop, and the pool never empties and resets its positions.
        while (pushed - popped + 48 <= 500) {
            const std::vector<uint8_t> packet = counting(pushed, 48);
            ASSERT_EQ(pushPool(pool.get(), packet.data(), 48), 48);
            pushed += 48;
        }
        ASSERT_EQ(popPool(pool.get(), frame.data(), 160), 160);
        // popped is the running total taken out, so it is also the number of the first byte
        // expected in this frame. The 200 rounds move 32000 bytes, 64 times round the ring.
        expectCounting(frame, popped);
        popped += 160;
    }
}

// Zero-length calls must not turn write = read into a false "full" or "empty".
TEST(PcmPool, zero_length_calls_leave_the_pool_as_it_was)
{
    // A starting state is described by what is pushed and then popped: 40 and 10 leave 30 bytes,
    // partly filled.
    struct Case {
        const char *name;
        uint32_t preload;  // bytes pushed first
        uint32_t drain;    // bytes popped then
        uint32_t fill;     // fill expected after zero-length push and pop
    };
    const Case cases[] = {
        {"empty", 0, 0, PCM_POOL_EMPTY},
        {"full at the start", 64, 0, PCM_POOL_FULL},
        {"partly filled", 40, 10, PCM_POOL_PART},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool = makePool(64);
        const std::vector<uint8_t> bytes = counting(0, 64);
        uint8_t out[64];
        if (c.preload) {
            ASSERT_EQ(pushPool(pool.get(), bytes.data(), c.preload), static_cast<int>(c.preload));
        }
        if (c.drain) {
            ASSERT_EQ(popPool(pool.get(), out, c.drain), static_cast<int>(c.drain));
        }
        // Noted after the preparation, so the zero-length calls are compared with the state they
        // found.
        const uint32_t write = pool->write, read = pool->read;
        // A full pool refuses pushes and an empty one refuses pops, so those two pairings are left
        // out and the other zero-length calls must return 0.
        if (c.fill != PCM_POOL_FULL) {
            EXPECT_EQ(pushPool(pool.get(), bytes.data(), 0), 0);
        }
        if (c.fill != PCM_POOL_EMPTY) {
            EXPECT_EQ(popPool(pool.get(), out, 0), 0);
        }
        EXPECT_EQ(pool->fill, c.fill);
        EXPECT_EQ(pool->write, write);
        EXPECT_EQ(pool->read, read);
    }
}

TEST(PcmPool, pool_without_room_stores_nothing)
{
    Pool pool = makePool(0);
    uint8_t bytes[8] = {};
    // A pool of capacity 0 starts out empty, not full, so the push is a partial store of nothing
    // and returns 0 instead of -1.
    EXPECT_EQ(pushPool(pool.get(), bytes, sizeof bytes), 0);
    EXPECT_EQ(popPool(pool.get(), bytes, sizeof bytes), -1);
}

TEST(PcmPool, clean_empties_but_keeps_capacity_and_last_error)
{
    Pool pool = makePool(32);
    const std::vector<uint8_t> bytes = counting(0, 32);
    ASSERT_EQ(pushPool(pool.get(), bytes.data(), 32), 32);
    // This refused push leaves the error that must still be there after the clean.
    ASSERT_EQ(pushPool(pool.get(), bytes.data(), 1), -1);
    cleanPool(pool.get());
    EXPECT_EQ(pool->fill, PCM_POOL_EMPTY);
    EXPECT_EQ(pool->write, 0u);
    EXPECT_EQ(pool->read, 0u);
    EXPECT_EQ(pool->capacity, 32u);
    EXPECT_EQ(pool->last_error, PCM_POOL_ERR_FULL);
    EXPECT_EQ(pushPool(pool.get(), bytes.data(), 32), 32);
}

// The scheduler thread pushes SCO payloads while a call-audio thread pops
// frames: every byte arrives once and in order (run under TSan as well).
TEST(PcmPool, one_writer_and_one_reader_on_their_own_threads)
{
    Pool pool = makePool(1000);
    // 192000 bytes are 4000 packets and also exactly 1200 frames of 160, so the reader reaches the
    // total without a short remainder that no pop would hand out.
    const uint32_t total = 48 * 4000;
    // Lets the writer leave when the reader stops early; otherwise it would retry on a full pool
    // for ever and the join would never return.
    std::atomic<bool> reader_gave_up{false};
    std::thread writer([&] {
        uint32_t sent = 0;
        while (sent < total && !reader_gave_up) {
            // Built afresh from the count stored so far. After partial stores the last packet can
            // run past the total; the reader stops at the total and leaves the excess.
            const std::vector<uint8_t> packet = counting(sent, 48);
            // a partial store dropped the rest of the packet: the next one
            // starts where it stopped
            const int stored = pushPool(pool.get(), packet.data(), 48);
            if (stored > 0)
                sent += static_cast<uint32_t>(stored);
            else
                std::this_thread::yield();
        }
    });
    uint32_t received = 0;
    std::vector<uint8_t> frame(160);
    while (received < total) {
        if (popPool(pool.get(), frame.data(), 160) == 160) {
            expectCounting(frame, received);
            // The assertion inside expectCounting returned from that function alone, so the loop
            // has to look for the failure itself.
            if (::testing::Test::HasFatalFailure()) {
                reader_gave_up = true;
                break;
            }
            received += 160;
        } else {
            std::this_thread::yield();
        }
    }
    // The writer uses the pool and locals by reference, so it must have ended before they go out
    // of scope.
    writer.join();
    EXPECT_EQ(received, total);
}

}  // namespace
