/*
 * Manages packet data as chains of blocks, where each descriptor owns one heap buffer and its
 * valid bytes start at data plus offset. Reading and discarding eat a chain from the front and
 * free used-up blocks, while copying out leaves the chain in place. Blocks of 16-bit host words
 * are turned into wire order in place when their bytes are first read out.
 */
#include "mblk.h"

#include <string.h>

#include "scheduler.h"

namespace {

constexpr uint32_t kPanicMystery = 0;

// Bytes a words16 buffer holds past its length.
uint16_t words16_slack(const MBLK_T *block) {
    if (!block->words16) {
        return 0;
    }
    // The conversion reads whole words. Five bytes from an even start read bytes 4 and 5, one past
    // the end; four bytes from an odd start read words at 2 and 4, up to byte 5, two past the end.
    return block->odd_start ? 2 : 1;
}

uint16_t host_word_at(const uint8_t *p) {
    uint16_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Rewrites a words16 block in place into big-endian order. The block is then
// plain bytes, so a second read-out gives the same bytes.
void words16_to_wire(MBLK_T *block) {
    if (!block->words16) {
        return;
    }
    uint8_t *p = block->data;
    if (!block->odd_start) {
        for (uint32_t i = 0; i < block->length; i += 2) {
            uint16_t w = host_word_at(p + i);
            p[i] = static_cast<uint8_t>(w >> 8);
            p[i + 1] = static_cast<uint8_t>(w);
        }
    } else {
        for (uint32_t i = 1; i < block->length; i += 2) {
            // The word lies one byte further on than its place in the output. Going upwards is
            // safe for the data, as each write ends before the next word begins.
            uint16_t w = host_word_at(p + i + 1);
            p[i] = static_cast<uint8_t>(w >> 8);
            p[i + 1] = static_cast<uint8_t>(w);
        }
    }
    block->words16 = 0;
    block->odd_start = 0;
}

// Takes up to count bytes from the front; dst may be null (discard).
uint16_t take_front(MBLK_T **head_ref, uint8_t *dst, uint16_t count, bool discard) {
    uint16_t taken = 0;
    while (taken < count && *head_ref != nullptr) {
        MBLK_T *head = *head_ref;
        uint16_t wanted = count - taken;
        if (discard) {
            // Discarding does not convert, and cutting into unconverted words would break their
            // pairing, so such a block can only be dropped whole.
            if (head->words16 && head->length > wanted) {
                sched_panic(kPanicMystery);
            }
        } else {
            words16_to_wire(head);
        }
        // Taking 4 bytes from blocks of 3 and 5 frees the first and leaves the second with 4. A
        // chain that runs out gives a smaller count.
        if (head->length <= wanted) {
            if (dst != nullptr && head->length != 0) {
                memcpy(dst + taken, head->data + head->offset, head->length);
            }
            taken += head->length;
            *head_ref = head->next;
            mblk_free(head);
        } else {
            if (dst != nullptr) {
                memcpy(dst + taken, head->data + head->offset, wanted);
            }
            // Only data moves; buffer keeps the start of the allocation for the later free.
            head->data += wanted;
            head->length -= wanted;
            taken += wanted;
        }
    }
    return taken;
}

}  // namespace

extern "C" MBLK_T *mblk_create(uint16_t size) {
    auto *block = static_cast<MBLK_T *>(sched_zalloc(sizeof(MBLK_T)));
    if (size > 0) {
        block->buffer = static_cast<uint8_t *>(sched_alloc(size));
        block->data = block->buffer;
        block->length = size;
    }
    return block;
}

extern "C" MBLK_T *mblk_alloc(uint16_t size) {
    return mblk_create(size);
}

extern "C" MBLK_T *mblk_create_u16(uint16_t size, uint8_t odd_start) {
    auto *block = static_cast<MBLK_T *>(sched_zalloc(sizeof(MBLK_T)));
    block->words16 = 1;
    block->odd_start = odd_start != 0 ? 1 : 0;
    // The flags must be set before this, since the slack depends on them. The sum is made in 32
    // bits so that a size near 65535 does not wrap.
    block->buffer = static_cast<uint8_t *>(sched_alloc(uint32_t{size} + words16_slack(block)));
    block->data = block->buffer;
    block->length = size;
    return block;
}

extern "C" MBLK_T *mblk_link(MBLK_T *block, MBLK_T *next) {
    block->next = next;
    return block;
}

// The block may itself head a chain, which is then joined whole.
extern "C" void mblk_append(MBLK_T **head_ref, MBLK_T *block) {
    while (*head_ref != nullptr) {
        head_ref = &(*head_ref)->next;
    }
    *head_ref = block;
}

// The sum has 16 bits, so a chain must hold no more than 65535 bytes.
extern "C" uint16_t mblk_length(const MBLK_T *chain) {
    uint16_t total = 0;
    for (; chain != nullptr; chain = chain->next) {
        total += chain->length;
    }
    return total;
}

extern "C" uint8_t *mblk_data_ptr(const MBLK_T *block) {
    return block->data + block->offset;
}

extern "C" uint16_t mblk_copy_out(MBLK_T *chain, uint16_t offset, uint8_t *dst, uint16_t count) {
    // Skips whole blocks: with blocks of 3 and 5, offset 4 becomes offset 1 in the second.
    while (chain != nullptr && offset >= chain->length) {
        offset -= chain->length;
        chain = chain->next;
    }
    uint16_t copied = 0;
    for (; chain != nullptr && copied < count; chain = chain->next) {
        words16_to_wire(chain);
        uint16_t n = chain->length - offset;
        if (n > count - copied) {
            n = count - copied;
        }
        if (n != 0) {
            memcpy(dst + copied, chain->data + chain->offset + offset, n);
        }
        copied += n;
        // The offset applies only to the first block copied from.
        offset = 0;
    }
    return copied;
}

extern "C" uint16_t mblk_read(MBLK_T **head_ref, uint8_t *dst, uint16_t count) {
    return take_front(head_ref, dst, count, false);
}

extern "C" uint16_t mblk_discard(MBLK_T **head_ref, uint16_t count) {
    return take_front(head_ref, nullptr, count, true);
}

// Turns a single block into a plain buffer that the caller must free. The block's own buffer is
// returned when the valid bytes start at its beginning; otherwise they are copied and the old
// buffer is freed.
extern "C" uint8_t *mblk_flatten(MBLK_T *block, uint8_t release) {
    (void)release;  // every caller releases the descriptor
    if (block->words16) {
        sched_panic(kPanicMystery);
    }
    uint8_t *out = block->buffer;
    if (block->data + block->offset != block->buffer) {
        out = static_cast<uint8_t *>(sched_alloc(block->length));
        memcpy(out, block->data + block->offset, block->length);
        pfree(block->buffer);
    }
    pfree(block);
    return out;
}

// Does not follow next, so a caller walking a chain must read it beforehand.
extern "C" void mblk_free(MBLK_T *block) {
    if (block == nullptr) {
        return;
    }
    pfree(block->buffer);
    pfree(block);
}

extern "C" void mblk_free_chain(MBLK_T *chain) {
    while (chain != nullptr) {
        MBLK_T *next = chain->next;
        mblk_free(chain);
        chain = next;
    }
}

extern "C" MBLK_T *mblk_duplicate(const MBLK_T *block) {
    auto *copy = static_cast<MBLK_T *>(sched_alloc(sizeof(MBLK_T)));
    *copy = *block;
    // Otherwise the copy would share the rest of the source chain, and both would free it.
    copy->next = nullptr;
    if (block->has_saved) {
        // offset stays: it still points from the frame start to the payload
        copy->buffer = static_cast<uint8_t *>(sched_alloc(block->saved_length));
        memcpy(copy->buffer, block->saved_data, block->saved_length);
        // The copied descriptor still points into the source's buffer here.
        copy->saved_data = copy->buffer;
    } else {
        // Valid bytes start at data + offset; the copy holds them from its
        // first byte (words16 blocks keep their trailing slack).
        uint32_t size = uint32_t{block->length} + words16_slack(block);
        copy->buffer = static_cast<uint8_t *>(sched_alloc(size));
        if (block->data != nullptr) {
            memcpy(copy->buffer, block->data + block->offset, size);
        }
        copy->offset = 0;
    }
    copy->data = copy->buffer;
    return copy;
}

extern "C" MBLK_T *mblk_duplicate_chain(const MBLK_T *chain) {
    MBLK_T *head = nullptr;
    MBLK_T **tail = &head;
    for (; chain != nullptr; chain = chain->next) {
        *tail = mblk_duplicate(chain);
        tail = &(*tail)->next;
    }
    return head;
}
