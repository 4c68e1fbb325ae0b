#pragma once
// AT command sender: one first-in first-out queue of complete AT lines
// (with their final "\r"), handed to the hands-free manager one at a time;
// the next leaves on "OK", "ERROR", a 2 s time-out or a cancel.
// at_send_cmd (hfp_api.h) may be called from any thread.

#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_REPLY_TIMEOUT_US 2000000u

void at_send_init(void);
void send_one_cmd(void);
// The phone's "OK" / "ERROR" for the outstanding command.
void at_sender_ok(void);
void at_sender_error(void);
void send_cmd_timeout(void);
// Drops every queued command; the outstanding one is given up.
void at_sender_cancel(void);

// Read by the tests.
uint32_t at_sender_queued(void);
uint8_t at_sender_busy(void);

#ifdef __cplusplus
}
#endif
