#pragma once
// Message blocks: the payload carrier of L2CAP, RFCOMM, SDP and BNEP. A
// message is a chain of blocks, each owning one heap buffer.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MBLK_T {
    struct MBLK_T *next;
    uint8_t *data;
    uint16_t offset;     // bytes at data before the valid bytes
    uint8_t *buffer;     // owned; null for a block created with size 0
    uint16_t length;     // valid bytes from data + offset
    uint8_t words16;     // host-order 16-bit words that leave big-endian
    uint8_t odd_start;   // with words16: one leading byte, words after it
    uint8_t has_saved;
    uint8_t *saved_data; // whole received frame inside buffer
    uint16_t saved_length;
} MBLK_T;

MBLK_T *mblk_create(uint16_t size);
MBLK_T *mblk_alloc(uint16_t size);
MBLK_T *mblk_create_u16(uint16_t size, uint8_t odd_start);
MBLK_T *mblk_link(MBLK_T *block, MBLK_T *next);
void mblk_append(MBLK_T **head_ref, MBLK_T *block);
uint16_t mblk_length(const MBLK_T *chain);
uint8_t *mblk_data_ptr(const MBLK_T *block);
uint16_t mblk_copy_out(MBLK_T *chain, uint16_t offset, uint8_t *dst, uint16_t count);
uint16_t mblk_read(MBLK_T **head_ref, uint8_t *dst, uint16_t count);
uint16_t mblk_discard(MBLK_T **head_ref, uint16_t count);
uint8_t *mblk_flatten(MBLK_T *block, uint8_t release);
void mblk_free(MBLK_T *block);
void mblk_free_chain(MBLK_T *chain);
MBLK_T *mblk_duplicate(const MBLK_T *block);
MBLK_T *mblk_duplicate_chain(const MBLK_T *chain);

#ifdef __cplusplus
}
#endif
