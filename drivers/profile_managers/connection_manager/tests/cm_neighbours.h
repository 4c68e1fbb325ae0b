#pragma once
// What the connection manager asked of its neighbours above it.
#include <stdint.h>

#include <vector>

#include "cmn.h"

struct CmHfpConnect {
    uint32_t lap;
    uint32_t uap_nap;
    uint8_t flag;
};

struct CmNeighbours {
    uint32_t hfp_state = 0;  // what hfp_GetConnectState answers
    std::vector<CmHfpConnect> hfp_connects;
    BdAddr current = {};
};
extern CmNeighbours cm_neighbours;

void cm_neighbours_reset();
