// Start-up and profile neighbours of the stack for the simulator runs.
#include <stdint.h>

#include <stdio.h>

#include <stdexcept>
#include <string>

#include "cmn.h"
#include "sim_run_command.h"

// Gives the stack fixed answers for a quiet system, with nothing connected or muted and addresses
// zeroed.
uint8_t bringup_sim_btdebug = 1;

extern "C" {
uint8_t get_reboot(void) { return 0; }
void get_current_addr(BdAddr *out) { *out = BdAddr{}; }
BdAddr *get_local_addr(void) {
    // Static, so the returned pointer stays valid between calls.
    static BdAddr local = {};
    return &local;
}
void trelk_cancel_patch_guard(void) {}
// Throws the function name, so a requested exit surfaces as an exception.
void trelk_exit_process(const char *function) { throw std::runtime_error(function); }
uint8_t hfp_IsConnected(void) { return 0; }
BdAddr spp_connected_addr = {};
uint8_t a2dp_mute_state = 0;
uint8_t get_a2dpmute(void) { return 0; }
uint8_t get_btdebug(void) { return bringup_sim_btdebug; }
void set_btdebug(uint8_t) {}
uint32_t pbap_getPairListCount(void) { return 0; }
}
void send_uart_ready(void) {}

