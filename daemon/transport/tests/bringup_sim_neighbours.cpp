// Start-up and profile neighbours of the stack for the simulator runs.
#include <stdint.h>

#include <stdio.h>

#include <stdexcept>
#include <string>

#include "cmn.h"
#include "sim_run_command.h"

uint8_t bringup_sim_btdebug = 1;

extern "C" {
uint8_t get_reboot(void) { return 0; }
void get_current_addr(BdAddr *out) { *out = BdAddr{}; }
BdAddr *get_local_addr(void) {
    static BdAddr local = {};
    return &local;
}
void trelk_cancel_patch_guard(void) {}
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

std::string sim_run_command(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string tshark_matching(const std::string &capture, const std::string &filter) {
    return sim_run_command("tshark -r " + capture + " -Y '" + filter +
                           "' 2>&1 | sed 's/Running as user .* could be dangerous\\.//' | grep -v '^$'");
}

size_t line_count(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}
