#pragma once
// The pairing application: the security controller's user. It answers every
// pairing question at once (the head unit pairs from its own screen), reports
// bond results to the head unit and the pair list, and offers the bonding
// entry points of the head-unit commands.

#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Delay between the cancel-bond request of pairBt and its bond request.
#define SC_APP_PAIR_DELAY_MS 1500

// Task functions (declared with the task table): ScAppInit, ScAppHandler,
// ScAppDeinit.

// Entry points of other threads. They post to the pairing task, which owns
// the pairing state; nothing happens before its init has run.
// pin: an OBD adapter's PIN (at most 16 characters), or null.
void pairBt(const BdAddr *addr, const char *pin);
// Replaces a pending delayed bond request by one due in ms. The timer is
// armed on the scheduler thread: returns 1 when posted, 0 without the task.
TimerId Delay_toPair(uint32_t ms);
// The delayed bond request itself (scheduler thread).
void StartPairCurrentAddr(void);
// 1 when the debond request was posted, -1 before init.
int unpairBt(const BdAddr *addr);
// Logs the result of a profile's security-level confirm.
void handleScSecLevelPrim(const void *header);
// The head-unit pair command marks the coming pairing as an OBD adapter's.
void sc_app_set_obd_pairing(void);

// '1' once a bond succeeded, '0' before.
extern char g_pair_state_char;

#ifdef __cplusplus
}
#endif
