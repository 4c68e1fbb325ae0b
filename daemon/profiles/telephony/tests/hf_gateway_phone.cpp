/*
 * Puts the rig's connection and application tasks on a full stack wired to a simulated phone. up
 * has to succeed before connect, because the search carries the channel that registration
 * returned.
 */
#include "hf_gateway_phone.h"

#include "hf_conn_rig.h"
#include "hf_connection.h"
#include "tasks.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

void register_hands_free(Scheduler *s) {
    sched_register_task(&HF_QUEUE, nullptr, nullptr, hf_rig_manager_task, s, 0);
    sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, hf_rig_app_task, s, 0);
}

}  // namespace

bool HfGatewayPhone::up(const std::string &capture) {
    hf_rig_instance();
    if (!stack.up(register_hands_free)) return false;
    if (!capture.empty() && !stack.wire->capture(capture)) return false;
    hf_rig.mgr.app_queue = HFP_APP_QUEUE;
    // Plain audio reports: the phone's eSCO request is answered at once.
    hf_rig.mgr.extended = 0;
    const uint32_t services[] = {HF_SERVICE_HANDS_FREE};
    sched_post(CM_QUEUE, CM_PRIM, CmRegisterReqBuild(HF_QUEUE, services, 1));
    // At most ten rounds of 10 ms; a channel of 0 means the registration is not confirmed yet.
    for (int i = 0; i < 10 && hf_rig.hf.server_channel == 0; i++) {
        stack.h->advance_us(10000);
        if (!stack.wire->pump()) return false;
    }
    return hf_rig.hf.server_channel != 0;
}

// The body runs before the stack member is destroyed, so the messages are freed while the stack
// still exists.
HfGatewayPhone::~HfGatewayPhone() { hf_rig_release(); }

void HfGatewayPhone::connect() {
    hf_rig.hf.bd_addr = kPhone;
    const uint32_t gateway[] = {HF_SERVICE_GATEWAY};
    sched_post(CM_QUEUE, CM_PRIM, CmSdcSearchReqBuild(HF_QUEUE, &kPhone, gateway, 1, hf_rig.hf.server_channel));
}
