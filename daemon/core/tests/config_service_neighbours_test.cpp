// Stand-ins for the service API the configuration calls.
#include <stdint.h>

#include <vector>

#include "config_file.h"
#include "config_fixture_test.h"

std::vector<BdAddr> g_test_name_requests;

extern "C" {
int pbap_readRemoteName(const BdAddr *addr) {
    g_test_name_requests.push_back(*addr);
    return 0;
}
uint32_t pbap_getPairListCount(void) {
    return trelk_config_read_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 0);
}
}
