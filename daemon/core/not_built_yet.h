#pragma once
// Daemon layers whose real code does not exist yet: what the built layers
// call of them. Each section goes away with the layer that replaces it.

#include <stdint.h>

#include "scheduler.h"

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

// ---- Service API for commands ----
// Stack-ready flag: set once by send_init_state, read by the command reader
// and the watchdog.
extern volatile uint8_t g_bBtInitFlag;
void send_init_state(void);
void pbap_readLocalBdAddr(void);
// -1 without instance or for the zero address.
int pbap_readRemoteName(const BdAddr *addr);
char *pbap_getLocalName(void);
char *pbap_getPinCode(void);
uint8_t pbap_getAutoConnect(void);
uint32_t pbap_getPairListCount(void);
int entry_test(void);

// ---- Pairing application ----
extern char g_pair_state_char;  // '1' once a bond succeeded

#ifdef __cplusplus
}
#endif
