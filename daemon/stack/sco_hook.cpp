/*
 * Passes each SCO packet as a heap copy to at most one registered callback; a new registration
 * replaces the old one, and the value arguments are ignored.
 */
#include "sco_hook.h"

#include <string.h>

#include "scheduler.h"

namespace {
constexpr uint32_t kScoHeaderBytes = 3;  // u16 handle, u8 length
HciScoTapFn g_sco_tap = nullptr;
}  // namespace

extern "C" uint8_t hci_set_event_tap(uint16_t value, HciScoTapFn callback) {
    (void)value;
    g_sco_tap = callback;
    return 1;
}

extern "C" void hci_clear_event_tap(uint16_t value) {
    (void)value;
    g_sco_tap = nullptr;
}

extern "C" uint8_t hci_call_event_tap(const uint8_t *packet) {
    if (g_sco_tap == nullptr || packet == nullptr) {
        return 0;
    }
    // The header counts too: a length byte of 60 gives 63 bytes.
    uint32_t size = kScoHeaderBytes + packet[2];
    auto *copy = static_cast<uint8_t *>(sched_alloc(size));
    memcpy(copy, packet, size);
    g_sco_tap(copy);
    return 1;
}
