#pragma once
// The one process-wide receiver of SCO data packets from the controller.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives a heap copy of {u16 handle, u8 length, data}; owns and frees it.
typedef void (*HciScoTapFn)(uint8_t *packet);

uint8_t hci_set_event_tap(uint16_t value, HciScoTapFn callback);
void hci_clear_event_tap(uint16_t value);
// 1 when a receiver took a copy, 0 when the packet was dropped.
uint8_t hci_call_event_tap(const uint8_t *packet);

#ifdef __cplusplus
}
#endif
