#pragma once
// The hands-free application task on the real scheduler with a driven
// clock. A recorder stands on the hands-free manager's queue; the head-unit
// event builders and every other neighbour are recording stand-ins.

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "driven_sched.h"
#include "hf_app.h"

struct HfAppRig {
    DrivenSched sched;
    // What reached the manager: "req:0005", "at:ATD0123;\r".
    std::vector<std::string> hf;
    // Head-unit events: "IC", "IR[0123]", "IG", "IF", "ID[0123]", "T0", "IB",
    // "JH[...]", "SA[...]", "MG", "US", "UU[...]", "UE", "PS", "VR1" ...
    std::vector<std::string> events;
    // Other neighbours: "apm_start", "apm_stop", "sco_tap", "sco_untap",
    // "sync_connect", "sync_disconnect", "exit", "config1", "config8" ...
    std::vector<std::string> calls;
    uint8_t reboot = 0;
    BdAddr current{};
    BdAddr stored_last{};
    uint32_t stored_autoanswer = 0;
    uint8_t auto_connect = 1;
    uint8_t searching = 0;
    uint8_t a2dp_state = 0;
    uint8_t bt_active = 1;
    bool paired = true;
    uint32_t remote_cod = 0;
    int whitelisted = 0;
    uint32_t sleeps = 0;
};
extern HfAppRig hf_app_rig;

const BdAddr kRigPhone = {0x123456, 0x78, 0x9ABC};

void hf_app_rig_start();
void hf_app_rig_stop();
void hf_app_rig_run();
void hf_app_rig_advance_ms(uint64_t ms);
void hf_app_rig_clear();

// Posts an upstream primitive to the application as the manager would.
void hf_app_rig_post(void *prim);
// hfp_connect to the rig's phone as the head unit asks for it.
uint8_t hf_app_rig_hfp_connect();
// The manager's service-connection result for the rig's phone.
void hf_app_rig_service_connect(uint8_t selector = HF_SELECTOR_HF, uint8_t result = HF_RESULT_SUCCESS);
// The phone's service connection comes up (result 0) and the connected
// report is out; every record is cleared afterwards.
void hf_app_rig_connect();
// Only the connect request and the service connection indication: the
// start-up commands wait for their answers, the connected report for 200 ms.
void hf_app_rig_service_connected();
// Upstream records.
void hf_app_rig_ciev(const char *name, uint8_t value);
void hf_app_rig_clcc(uint8_t index, uint8_t status, const char *number_text);
void hf_app_rig_audio(bool on, uint16_t handle);
void hf_app_rig_ring(uint8_t selector = HF_SELECTOR_HF);
void hf_app_rig_ok();  // the phone's "OK" for the outstanding AT command

// Entries of a record list from index on, those starting with prefix.
std::vector<std::string> hf_app_rig_select(const std::vector<std::string> &list, const std::string &prefix,
                                           size_t from = 0);
