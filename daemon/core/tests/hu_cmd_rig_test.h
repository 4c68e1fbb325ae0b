#pragma once
// Recording stand-ins for what the head-unit command handlers call beyond
// the command channel's own neighbours (command_fixture_test.h).

#include <stdint.h>

#include <string>
#include <vector>

#include "cmn.h"
#include "scheduler.h"

struct Profiles {
    uint8_t streaming = 0;
    uint8_t talking = 0;
    uint8_t sco_on = 0;         // getHfpAudio_state: 1 on, else 2
    uint8_t a2dp_connect = 1;   // a2dp_Connect result
    uint8_t auto_answer_store = 1;
    int set_pin_result = 1;
    int delete_index_result = 1;
    int bt_active = 1;          // bluetooth_isActive
    uint8_t spp_connected = 0;
    int32_t index_by_addr = -1;
    BdAddr search[10] = {};     // get_search_addr, counted from 1
    std::string search_name;
    uint32_t profile_set[6] = {};
};
extern Profiles g_pf;


// The armed stand-in timer (voice-dial guard); fire_timer runs it.
bool timer_armed();
void fire_timer();

void reset_rig();

// The restart state as set_reboot left it, shared with forked children.
uint8_t *shared_restart_state();
