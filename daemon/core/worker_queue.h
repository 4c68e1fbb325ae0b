#pragma once
// Worker queues: phone-book work and SBC frames are handled on reader threads
// of their own, so the scheduler thread only appends and goes on.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRELK_PHONEBOOK_HANDLERS 50

// Message words are pointer-sized: producers post buffers and filter
// instances through them, which a 32-bit word would cut on 64-bit targets.
typedef uintptr_t TrelkMsgWord;

typedef void (*PhonebookMsgHandler)(TrelkMsgWord message);
typedef void (*SbcMsgHandler)(TrelkMsgWord a, TrelkMsgWord b, TrelkMsgWord c);

// Start each queue's reader thread (once per child).
void trelk_phonebook_init_msg(void);
void trelk_sbc_init_msg(void);

// Handler index 0 to 49, or -1 when all slots are taken.
int32_t trelk_phonebook_queue_init(PhonebookMsgHandler handler);
// 0, or -1 for a negative index or an index without handler (nothing queued).
int32_t trelk_phonebook_put_message(int32_t index, TrelkMsgWord message);

int32_t trelk_sbc_set_handler(SbcMsgHandler handler);
int32_t trelk_sbc_put_message(TrelkMsgWord a, TrelkMsgWord b, TrelkMsgWord c);

#ifdef __cplusplus
}
#endif
