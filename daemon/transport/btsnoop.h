#pragma once
// btsnoop capture of HCI traffic, written while the daemon runs in debug mode.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BTSNOOP_DIR "/data/media/0/trelkdebug"
#define BTSNOOP_EPOCH_DELTA_US 0x00DCDDB30F2F8000ull

enum { SNOOP_DIR_TO_CONTROLLER = 0, SNOOP_DIR_FROM_CONTROLLER = 1 };

// packet_type: 1 command, 2 ACL, 3 SCO, 4 event; bytes/length: the packet
// after its type byte, as sent or received.
void save_snoop(uint8_t packet_type, const uint8_t *bytes, uint32_t length, uint8_t direction);

// Closes the capture; the next packet starts a new file.
void btsnoop_close(void);

#ifdef __cplusplus
}
#endif
