/*
 * Checks block chains by building small ones with known bytes and comparing contents, lengths and
 * block counts after each operation. Reading and discarding take the address of the head pointer,
 * because they free used-up blocks and move the head, while copying out leaves the chain as it
 * was. Blocks of 16-bit words, flattening and duplication have tests of their own. Each test
 * releases what its operations leave, so who owns a block or buffer after a call can be read from
 * the cleanup.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "mblk.h"
#include "scheduler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a block whose valid bytes sit behind a stripped header. block_of({0, 1, 2, 3}, 1) has the
// buffer EE 00 01 02 03 with offset 1 and length 4. The EE filler makes code that ignores the
// offset show up as wrong bytes.
MBLK_T *block_of(const Bytes &bytes, uint16_t header = 0) {
    MBLK_T *b = mblk_create(static_cast<uint16_t>(bytes.size() + header));
    memset(b->buffer, 0xEE, header);
    memcpy(b->buffer + header, bytes.data(), bytes.size());
    b->offset = header;
    b->length = static_cast<uint16_t>(bytes.size());
    return b;
}

// Bytes 00..09 in blocks of 4 (behind a stripped 1-byte header), 5 and 1.
MBLK_T *ten_byte_chain() {
    MBLK_T *head = nullptr;
    mblk_append(&head, block_of({0, 1, 2, 3}, 1));
    mblk_append(&head, block_of({4, 5, 6, 7, 8}));
    mblk_append(&head, block_of({9}));
    return head;
}

Bytes chain_bytes(MBLK_T *chain) {
    Bytes out(mblk_length(chain));
    // Cut to the number of bytes really copied, so a short copy fails the caller's comparison
    // instead of being hidden by zero padding.
    out.resize(mblk_copy_out(chain, 0, out.data(), static_cast<uint16_t>(out.size())));
    return out;
}

// Stores the word in the host's own byte order, as a producer of 16-bit samples would. memcpy
// avoids any alignment demand on the buffer.
uint16_t host_word(MBLK_T *b, int at, uint16_t w) {
    memcpy(b->buffer + at, &w, sizeof w);
    return w;
}

enum class Op { Read, Discard, CopyOut };

// One operation on the ten-byte chain and the state it must leave. offset matters only for
// CopyOut, and out is not compared for Discard.
struct ChainCase {
    const char *name;
    Op op;
    uint16_t offset;
    uint16_t count;
    uint16_t returned;
    Bytes out;
    uint16_t length_after;
    int blocks_after;
    uint16_t head_length_after;
};

int block_count(const MBLK_T *chain) {
    int n = 0;
    for (; chain != nullptr; chain = chain->next) {
        ++n;
    }
    return n;
}

TEST(MblkChain, front_operations_and_copy_out_follow_the_chain) {
    // Reading 6 bytes across blocks uses up the 4-byte head, which is freed, and takes 2 of the
    // next 5. That leaves 3 + 1 = 4 bytes in 2 blocks with 3 in the head. Reading exactly 4 must
    // also free the head at once rather than leave an empty block in front.
    const ChainCase cases[] = {
        {"read_whole_head_frees_it", Op::Read, 0, 4, 4, {0, 1, 2, 3}, 6, 2, 5},
        {"read_one_less_leaves_one_byte", Op::Read, 0, 3, 3, {0, 1, 2}, 7, 3, 1},
        {"read_across_blocks", Op::Read, 0, 6, 6, {0, 1, 2, 3, 4, 5}, 4, 2, 3},
        {"read_past_end_takes_all", Op::Read, 0, 20, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, 0},
        {"discard_into_second_block", Op::Discard, 0, 5, 5, {}, 5, 2, 4},
        {"copy_out_inside_second_block", Op::CopyOut, 6, 3, 3, {6, 7, 8}, 10, 3, 4},
        {"copy_out_more_than_remains", Op::CopyOut, 4, 20, 6, {4, 5, 6, 7, 8, 9}, 10, 3, 4},
        {"copy_out_at_end", Op::CopyOut, 10, 1, 0, {}, 10, 3, 4},
    };
    for (const ChainCase &c : cases) {
        SCOPED_TRACE(c.name);
        MBLK_T *chain = ten_byte_chain();
        Bytes out(c.count, 0xAA);
        uint16_t got = 0;
        switch (c.op) {
        case Op::Read: got = mblk_read(&chain, out.data(), c.count); break;
        case Op::Discard: got = mblk_discard(&chain, c.count); break;
        case Op::CopyOut: got = mblk_copy_out(chain, c.offset, out.data(), c.count); break;
        }
        EXPECT_EQ(got, c.returned);
        if (c.op != Op::Discard) {
            // Only the bytes reported as delivered are compared, so a request for 20 that returns
            // 10 is checked on those 10.
            out.resize(got);
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(mblk_length(chain), c.length_after);
        EXPECT_EQ(block_count(chain), c.blocks_after);
        // Reading past the end uses up the whole chain and leaves a null head, which has no length
        // to check.
        if (chain != nullptr) {
            EXPECT_EQ(chain->length, c.head_length_after);
        }
        mblk_free_chain(chain);
    }
}

TEST(MblkChain, discard_then_read_continues_where_the_front_moved) {
    MBLK_T *chain = ten_byte_chain();
    // Uses up the 4-byte head and one byte of the second block, so the next read must start at
    // value 5 inside that block.
    EXPECT_EQ(mblk_discard(&chain, 5), 5);
    uint8_t out[2] = {};
    EXPECT_EQ(mblk_read(&chain, out, 2), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{5, 6}));
    mblk_free_chain(chain);
}

TEST(MblkChain, empty_chain_gives_nothing_and_stays_null) {
    MBLK_T *chain = nullptr;
    uint8_t out[4];
    EXPECT_EQ(mblk_length(chain), 0);
    EXPECT_EQ(mblk_read(&chain, out, 4), 0);
    EXPECT_EQ(mblk_discard(&chain, 4), 0);
    EXPECT_EQ(mblk_copy_out(chain, 0, out, 4), 0);
    // Neither reading nor discarding may put a block into an empty chain.
    EXPECT_EQ(chain, nullptr);
    mblk_free_chain(nullptr);
}

TEST(MblkChain, new_blocks_link_and_append_in_order) {
    MBLK_T *empty = mblk_create(0);
    EXPECT_EQ(empty->buffer, nullptr);
    EXPECT_EQ(empty->length, 0);
    MBLK_T *b = mblk_alloc(3);
    EXPECT_EQ(b->data, b->buffer);
    EXPECT_EQ(b->length, 3);
    EXPECT_EQ(b->offset, 0);
    memcpy(b->buffer, "xyz", 3);
    // The zero-length block ends up in the middle, so the copy below has to step over a block
    // without a buffer and carry on with the next.
    MBLK_T *head = mblk_link(block_of({1, 2}), empty);
    mblk_append(&head, b);
    EXPECT_EQ(chain_bytes(head), (Bytes{1, 2, 'x', 'y', 'z'}));
    EXPECT_EQ(mblk_data_ptr(head), head->buffer);
    mblk_free_chain(head);
}

// Words are stored in host order and must come out high byte first: 0x0102 and 0x0304 are read as
// 01 02 03 04. Reading the whole block also frees it and nulls the pointer.
TEST(MblkWords16, words_leave_big_endian) {
    MBLK_T *even = mblk_create_u16(4, 0);
    EXPECT_EQ(even->words16, 1);
    EXPECT_EQ(even->odd_start, 0);
    host_word(even, 0, 0x0102);
    host_word(even, 2, 0x0304);
    uint8_t out[4] = {};
    EXPECT_EQ(mblk_read(&even, out, 4), 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(even, nullptr);

    // With an odd start the first byte stands alone at buffer index 0, and the words begin at
    // index 2, leaving index 1 unused. The bytes out are therefore 07, then 0x0800 as 08 00.
    MBLK_T *odd = mblk_create_u16(3, 1);
    EXPECT_EQ(odd->odd_start, 1);
    odd->buffer[0] = 0x07;
    host_word(odd, 2, 0x0800);
    uint8_t out3[3] = {};
    EXPECT_EQ(mblk_copy_out(odd, 0, out3, 3), 3);
    EXPECT_EQ(Bytes(out3, out3 + 3), (Bytes{0x07, 0x08, 0x00}));
    // A second read-out gives the same bytes.
    EXPECT_EQ(mblk_copy_out(odd, 1, out3, 2), 2);
    EXPECT_EQ(Bytes(out3, out3 + 2), (Bytes{0x08, 0x00}));
    mblk_free(odd);
}

TEST(MblkWords16, partial_discard_and_flatten_end_the_process) {
    // The statement runs in a child process that must end with status 0. If the discard simply
    // returned, the check would fail, because the child has to exit inside the statement.
    EXPECT_EXIT(
        {
            MBLK_T *b = mblk_create_u16(4, 0);
            mblk_discard(&b, 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            MBLK_T *b = mblk_create_u16(4, 0);
            mblk_flatten(b, 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MblkFlatten, keeps_a_buffer_that_starts_with_the_valid_bytes) {
    MBLK_T *b = block_of({1, 2, 3});
    uint8_t *buffer = b->buffer;
    uint8_t *flat = mblk_flatten(b, 1);
    // With offset 0 the same buffer is returned instead of a copy. The call takes over the block,
    // so the test frees only the returned buffer.
    EXPECT_EQ(flat, buffer);
    EXPECT_EQ(Bytes(flat, flat + 3), (Bytes{1, 2, 3}));
    pfree(flat);

    // Here two stripped bytes precede the data, so the result must begin with 4 and 5. Whether the
    // buffer is reused is left open.
    MBLK_T *stripped = block_of({4, 5}, 2);
    flat = mblk_flatten(stripped, 1);
    EXPECT_EQ(Bytes(flat, flat + 2), (Bytes{4, 5}));
    pfree(flat);
}

// Only the three valid bytes count for the copy, not the four header bytes in front of them, and
// the copy must have a buffer of its own.
TEST(MblkDuplicate, copies_valid_bytes_from_behind_a_stripped_header) {
    MBLK_T *src = block_of({0x10, 0x11, 0x12}, 4);
    MBLK_T *copy = mblk_duplicate(src);
    EXPECT_NE(copy->buffer, src->buffer);
    EXPECT_EQ(copy->length, 3);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(chain_bytes(copy), (Bytes{0x10, 0x11, 0x12}));
    mblk_free(src);
    mblk_free(copy);
}

TEST(MblkDuplicate, saved_frame_is_copied_whole_with_its_header_offset) {
    // Models a 6-byte frame whose 2-byte header has been stripped: the saved view still covers all
    // 6 bytes, while the valid part is the last 4.
    MBLK_T *src = block_of({1, 2, 3, 4, 5, 6});
    src->has_saved = 1;
    src->saved_data = src->buffer;
    src->saved_length = 6;
    src->offset = 2;
    src->length = 4;
    MBLK_T *copy = mblk_duplicate(src);
    // The saved pointer must lead into the copy's own buffer. Pointing at the source would leave
    // it dangling once the source is freed.
    EXPECT_EQ(copy->saved_data, copy->buffer);
    EXPECT_EQ(copy->data, copy->buffer);
    EXPECT_EQ(Bytes(copy->buffer, copy->buffer + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(chain_bytes(copy), (Bytes{3, 4, 5, 6}));
    mblk_free(src);
    mblk_free(copy);
}

TEST(MblkDuplicate, chain_copy_is_independent_and_in_order) {
    MBLK_T *src = ten_byte_chain();
    MBLK_T *copy = mblk_duplicate_chain(src);
    // Freed before the comparison, so a copy that shared blocks or buffers with the source would
    // be reading released memory.
    mblk_free_chain(src);
    EXPECT_EQ(block_count(copy), 3);
    EXPECT_EQ(chain_bytes(copy), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    mblk_free_chain(copy);
    EXPECT_EQ(mblk_duplicate_chain(nullptr), nullptr);
}

}  // namespace
