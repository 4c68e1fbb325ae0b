#pragma once
// The service API of the head-unit commands: local device settings, the pair
// list, device search, Bluetooth on and off and the stack-ready step.

#include <stdint.h>

#include "config_items.h"  // PairEntry

#ifdef __cplusplus
extern "C" {
#endif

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
// obdFlag: the device is an OBD adapter (they share one entry).
void pbap_addPairList(const PairEntry *entry, uint8_t obdFlag);
int entry_test(void);

#ifdef __cplusplus
}
#endif
