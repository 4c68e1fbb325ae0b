#pragma once
// Daemon start-up: the supervisor and its children, the ptys, the restart
// state shared across children, and the process-wide values many layers read.

#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr BdAddr;

// Bytes mapped shared before the first fork, so every child sees them.
typedef struct SharedProcessState {
    uint8_t restart_state;  // 0 fresh, 1 restarted, 2 reset, 3 closed, 5 test
    uint8_t a2dp_mute;
    uint8_t unused;
    uint8_t debug;
} SharedProcessState;

enum {
    TRELK_RESTART_FRESH = 0,
    TRELK_RESTART_CRASH = 1,
    TRELK_RESTART_RESET = 2,
    TRELK_RESTART_BT_CLOSED = 3,
    TRELK_RESTART_TEST_MODE = 5,
};

#define TRELK_PATH_MAX 256

// Device and baud texts of the command line; exists only with two or three
// arguments.
typedef struct TrelkArgBlock {
    char device[TRELK_PATH_MAX];
    char baud[TRELK_PATH_MAX];
} TrelkArgBlock;

// Entry of the trelkd program: prepares the ptys and the shared state, then
// supervises its children. Never returns: each child ends with status 0.
int trelk_startup(int argc, char **argv);

// Creates a pty whose slave is reachable under link_path. Returns the master
// descriptor, -1 when no pty could be opened, -3 when the link failed.
int open_ptms(const char *link_path);
int get_ptmfs_fd(void);         // command pty, "/dev/kvt"
int get_serial_ptmfs_fd(void);  // phone-link pty

// The child's start-up; returns only on the shutdown path.
void trelk_main(TrelkArgBlock *block);
const char *GetSerialIndex(void);
extern char g_serial_path[TRELK_PATH_MAX];  // UART device, "/dev/ttyS0" by default

// Restart-state and flag bytes; getters give 0 without the shared mapping.
uint8_t get_reboot(void);
void set_reboot(uint8_t value);
uint8_t get_a2dpmute(void);
void set_a2dpmute(uint8_t value);
uint8_t get_btdebug(void);
void set_btdebug(uint8_t value);
// Maps and zeroes the shared bytes; false (logged) when mapping fails.
bool trelk_map_shared_state(void);

// A2DP mute, cached per child and kept in the shared byte across restarts.
extern uint8_t a2dp_mute_state;
void a2dp_mute_on(void);
void a2dp_mute_off(void);

// Current remote device; uap_nap carries UAP in bits 0-7 and NAP in 16-31.
void set_current_addr(uint32_t lap, uint32_t uap_nap);
void get_current_addr(BdAddr *out);
void clear_current_addr(void);
BdAddr *get_local_addr(void);

uint8_t get_default_security_mode(void);  // 4

// Patch-download guard armed by trelk_main; bring-up cancels it as it begins.
extern TimerId g_patch_guard_timer;
void trelk_patch_guard_fired(uint16_t value, void *pointer);
void trelk_cancel_patch_guard(void);

// Armed by the A2DP application 1 s after its service is up.
void on_stack_init_complete(uint16_t value, void *pointer);

// Logs "<function> ExitProcess" and ends the process with status 0.
__attribute__((noreturn)) void trelk_exit_process(const char *function);

#ifdef __cplusplus
}
#endif
