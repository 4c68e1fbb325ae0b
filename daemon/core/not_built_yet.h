#pragma once
// Daemon layers whose real code does not exist yet: what the built layers
// call of them. Each section goes away with the layer that replaces it.

#include <stdint.h>

#include "scheduler.h"
#include "service_api.h"

typedef struct BdAddr BdAddr;

#ifdef __cplusplus
extern "C" {
#endif

// ---- Phone-link box channel ----
void *spp_reader(void *arg);
void *qy_serial_socket_reader(void *arg);
// Writer of lines to the second pty, data to the box socket, the tunnel
// scrambler.
void send_carplay_ind(const char *text);
void send_qy50carplay_data(const void *bytes, uint32_t count);
int spp_tunnel_encode(const uint8_t *bytes, char *hex_out, int32_t length);

#ifdef __cplusplus
}
#endif
