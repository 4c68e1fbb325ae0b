// The daemon's task list, in registration order: the index is the queue id.

#include "tasks.h"

#include <array>

namespace {

// One row feeds one sched_register_task call. The fields stand as init, deinit, handler, while
// that call takes deinit before init, so the loop below passes them by name.
struct TaskRow {
    uint16_t *queue;  // null for the extra serial port manager instances
    // Null where a task has nothing to set up; deinit may be null too, but handler is set in every
    // row.
    TaskFn init;
    TaskFn deinit;
    TaskFn handler;
};

// Row order fixes both the queue ids and the order in which inits run. Counting from 0, SPP_QUEUE
// gets 26, the three unnamed rows take 27 to 29 and SPP_APP_QUEUE gets 30. Change the 31 together
// with the rows: with too few rows the array still compiles and ends in rows of null pointers.
const std::array<TaskRow, 31> kTasks = {{
    {&DM_QUEUE, dm_init, dm_deinit, dm_handler},
    {&DM_HCI_UP_QUEUE, nullptr, dm_hci_up_deinit, dm_hci_up_handler},
    {&DM_ACL_QUEUE, nullptr, dm_acl_deinit, dm_acl_handler},
    {&L2CAP_QUEUE, l2cap_init, l2cap_deinit, l2cap_handler},
    {&L2CA_IF_QUEUE, l2ca_if_init, l2ca_if_deinit, l2ca_if_handler},
    {&L2CAP_DM_QUEUE, nullptr, l2cap_dm_deinit, l2cap_dm_handler},
    {&RFC_QUEUE, rfc_init, rfc_deinit, rfc_handler},
    {&RFC_IF_QUEUE, rfc_if_init, rfc_if_deinit, rfc_if_handler},
    {&RFC_L2CA_QUEUE, nullptr, nullptr, rfc_l2ca_handler},
    {&RFC_L2CA_CFM_QUEUE, nullptr, nullptr, rfc_l2ca_cfm_handler},
    {&HCI_RELAY_QUEUE, hci_relay_init, hci_relay_deinit, hci_relay_handler},
    {&BNEP_QUEUE, bnep_init, bnep_deinit, bnep_handler},
    {&SDP_SERVER_QUEUE, nullptr, sdp_server_deinit, sdp_server_handler},
    {&SDC_QUEUE, sdp_init, sdc_deinit, sdc_handler},
    {&CM_QUEUE, cmInit, cmDeinit, cmHandler},
    {&SC_QUEUE, scInit, scDeinit, scHandler},
    {&SD_QUEUE, sd_init, sd_deinit, sd_handler},
    {&HF_QUEUE, HfInit, HfDeinit, HfHandler},
    {&PBAP_SERVER_QUEUE, PbapServerInit, PbapServerDeinit, PbapServerHandler},
    {&PAC_QUEUE, PacInit, PacDeinit, PacHandler},
    {&AV_QUEUE, avInit, avDeinit, avHandler},
    {&AVRCP_QUEUE, AvrcpInit, AvrcpDeinit, AvrcpHandler},
    {&SC_APP_QUEUE, ScAppInit, ScAppDeinit, ScAppHandler},
    {&HFP_APP_QUEUE, QuevHfpInit, QuevHfpDeinit, QuevHfpHandler},
    {&PBAP_APP_QUEUE, QuevPbapInit, QuevPbapDeinit, QuevPbapHandler},
    {&A2DP_APP_QUEUE, QuevA2dpInit, QuevA2dpDeinit, QuevA2dpHandler},
    {&SPP_QUEUE, SppInit, SppDeinit, SppHandler},
    {nullptr, SppInit, SppDeinit, SppHandler},
    {nullptr, SppInit, SppDeinit, SppHandler},
    {nullptr, SppInit, SppDeinit, SppHandler},
    {&SPP_APP_QUEUE, spp_app_init, spp_app_deinit, spp_app_handler},
}};

}  // namespace

extern "C" void sched_register_tasks(Scheduler *instance) {
    for (const TaskRow &row : kTasks) {
        // The last argument puts the tasks on scheduler 0, whose ids are the plain indexes 0, 1, 2
        // and so on.
        sched_register_task(row.queue, row.deinit, row.init, row.handler, instance, 0);
    }
}

// Hands the table over as a callback, so tests can build the same scheduler with their own small
// task sets.
extern "C" Scheduler *init_sched(uint16_t scheduler_id) {
    return sched_init_with_tasks(scheduler_id, sched_register_tasks);
}
