#pragma once
// The single steps of start-up, callable one by one.

#include <stdint.h>

#include "startup.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies the command-line device (and baud) into g_serial_path and, with two
// or three arguments, into a new argument block (*block, else null).
void trelk_parse_args(int argc, char **argv, TrelkArgBlock **block);

// Makes "/data/kvt" and "/data/kvt/bt_conf.ini" exist with their modes.
void trelk_prepare_data_dir(void);

// Start delay in milliseconds: 4000, or TRELKD_START_DELAY_MS when set.
uint32_t trelk_start_delay_ms(void);

// Speed for the controller reset after a restart, and the operating speed
// for the bring-up's speed change; configured_baud is the configuration's
// baud rate, 0 when it has none.
uint32_t trelk_reset_baud(const TrelkArgBlock *block, uint32_t configured_baud);
uint32_t trelk_operating_baud(const TrelkArgBlock *block, uint32_t configured_baud);
// The configuration's baud rate, 0 when it has none.
uint32_t trelk_configured_baud(void);

// Decimal baud text of the command line, or 0 when empty or not a speed.
uint32_t trelk_parse_baud(const char *text);

// Sleeps ms milliseconds, resuming after signals.
void trelk_sleep_ms(uint32_t ms);

// Supervisor: forks children for ever; the child returns from here.
void trelk_supervise(void);

// Master descriptors of the two ptys, -1 (or open_ptms's error) when missing.
extern int g_ptmfs_fd;
extern int g_serial_ptmfs_fd;

#ifdef __cplusplus
}
#endif
