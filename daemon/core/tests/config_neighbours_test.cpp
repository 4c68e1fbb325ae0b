// Stand-ins for the start-up and service layers the configuration calls.
#include <stdint.h>

#include <vector>

#include "config_file.h"
#include "config_fixture_test.h"

uint8_t g_test_a2dpmute = 0;
uint8_t g_test_btdebug = 0;
std::vector<BdAddr> g_test_name_requests;

extern "C" {
uint8_t a2dp_mute_state = 0;
uint8_t get_a2dpmute(void) { return g_test_a2dpmute; }
uint8_t get_btdebug(void) { return g_test_btdebug; }
void set_btdebug(uint8_t value) { g_test_btdebug = value; }
int pbap_readRemoteName(const BdAddr *addr) {
    g_test_name_requests.push_back(*addr);
    return 0;
}
uint32_t pbap_getPairListCount(void) {
    return trelk_config_read_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 0);
}
}
