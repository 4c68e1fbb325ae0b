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

// ---- Service API for commands ----
// Stack-ready flag: set once by send_init_state, read by the command reader
// and the watchdog.
extern volatile uint8_t g_bBtInitFlag;
void send_init_state(void);
void pbap_readLocalBdAddr(void);
// -1 without instance or for the zero address.
int pbap_readRemoteName(const BdAddr *addr);
char *pbap_getLocalName(void);
uint32_t pbap_getPairListCount(void);
int entry_test(void);

#ifdef __cplusplus
}
#endif
