// Stand-ins for the start-up layer the configuration calls.
#include <stdint.h>

#include "config_fixture_test.h"

uint8_t g_test_a2dpmute = 0;
uint8_t g_test_btdebug = 0;

extern "C" {
uint8_t a2dp_mute_state = 0;
uint8_t get_a2dpmute(void) { return g_test_a2dpmute; }
uint8_t get_btdebug(void) { return g_test_btdebug; }
void set_btdebug(uint8_t value) { g_test_btdebug = value; }
}
