#pragma once
// Call-audio engine: what the daemon core calls.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void mixerSetValue(uint32_t card, uint32_t control, uint32_t value);
// Started once by the daemon child before any audio client exists.
void start_binder_thread_pool(void);
extern uint32_t g_sco_mute;

#ifdef __cplusplus
}
#endif
