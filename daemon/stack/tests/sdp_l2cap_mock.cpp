/*
 * Runs the SDP server and client tasks on a scheduler where a recorder serves the L2CAP queue and
 * time moves only when a test advances it. State lives in the global sdp_rig and the l2cap_mock
 * variables, so sdp_rig_start resets both before it builds a scheduler. Each test pairs that with
 * sdp_rig_stop, which releases the scheduler and the primitives collected in app.
 */
#include "sdp_l2cap_mock.h"

#include <string.h>

#include "dm_lib.h"
#include "hci_fakes.h"
#include "hfp_api.h"
#include "mblk.h"
#include "sdp_lib.h"
#include "sdp_server.h"
#include "spp_api.h"
#include "tasks.h"

SdpRig sdp_rig;
extern "C" uint8_t spp_IsConnected(void) { return sdp_rig.spp_connected; }
extern "C" uint8_t disconnect_lastspp(void) {
    sdp_rig.spp_disconnects++;
    return 1;
}

namespace {

uint64_t rig_clock() { return sdp_rig.now_us; }

void app_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(CM_QUEUE, &event_class, &payload)) sdp_rig.app.push_back(payload);
}

void register_rig(Scheduler *s) {
    sched_register_task(&L2CA_IF_QUEUE, nullptr, nullptr, l2cap_mock_recorder, s, 0);
    sched_register_task(&SDP_SERVER_QUEUE, sdp_server_deinit, nullptr, sdp_server_handler, s, 0);
    sched_register_task(&SDC_QUEUE, sdc_deinit, sdp_init, sdc_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, app_recorder, s, 0);
}

}  // namespace

Scheduler *sdp_rig_start() {
    // Primitives left from an earlier run are freed before the assignment below discards the
    // vector that holds them.
    for (void *p : sdp_rig.app) sdp_free_prim(p);
    sdp_rig = SdpRig{};
    l2cap_mock_sent.clear();
    l2cap_mock_user = &SDP_SERVER_QUEUE;
    l2cap_mock_psm = 1;
    spp_connected_addr = BdAddr{};
    fake_hfp_connected = 0;
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    sdp_rig_run(s);
    return s;
}

void sdp_rig_stop(Scheduler *s) {
    // This last run moves primitives still queued into app, where the loop below frees them.
    sdp_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    for (void *p : sdp_rig.app) sdp_free_prim(p);
    sdp_rig.app.clear();
    sched_set_clock_source(nullptr);
}

void sdp_rig_run(Scheduler *s) { sched_run_until_idle(s, 1000); }

void sdp_rig_advance(Scheduler *s, uint64_t us) {
    sdp_rig.now_us += us;
    sdp_rig_run(s);
}

