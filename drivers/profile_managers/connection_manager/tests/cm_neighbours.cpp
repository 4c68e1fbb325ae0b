// Stand-ins of the hands-free, serial-port and start-up services that the
// connection manager calls, recording what it asked.
#include "cm_neighbours.h"

#include "hfp_api.h"
#include "spp_api.h"
#include "startup.h"

CmNeighbours cm_neighbours;

uint8_t ack_flag = 0;
BdAddr spp_connected_addr = {};
uint8_t spp_link_kind = 2;

extern "C" uint32_t hfp_GetConnectState(void) { return cm_neighbours.hfp_state; }

extern "C" uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t flag) {
    cm_neighbours.hfp_connects.push_back({lap, uap_nap, flag});
    return 1;
}

extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    cm_neighbours.current = BdAddr{lap, (uint8_t)uap_nap, (uint16_t)(uap_nap >> 16)};
}

extern "C" void get_current_addr(BdAddr *out) { *out = cm_neighbours.current; }

void cm_neighbours_reset() {
    cm_neighbours = CmNeighbours{};
    ack_flag = 0;
    spp_connected_addr = BdAddr{};
    spp_link_kind = 2;
}
