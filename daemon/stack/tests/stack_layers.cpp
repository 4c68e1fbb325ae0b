/*
 * Registers the tasks of the link layers with a scheduler, each with its queue and handler, plus
 * start-up and clean-up functions where it has them.
 */
#include "stack_layers.h"

#include "dm_acl.h"
#include "tasks.h"

void stack_register_link_layers(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    sched_register_task(&RFC_QUEUE, rfc_deinit, rfc_init, rfc_handler, s, 0);
    sched_register_task(&RFC_IF_QUEUE, rfc_if_deinit, rfc_if_init, rfc_if_handler, s, 0);
    sched_register_task(&RFC_L2CA_QUEUE, nullptr, nullptr, rfc_l2ca_handler, s, 0);
    sched_register_task(&RFC_L2CA_CFM_QUEUE, nullptr, nullptr, rfc_l2ca_cfm_handler, s, 0);
    // The server has no start-up function here; sdp_init comes with the client's registration
    // below, so the two belong together.
    sched_register_task(&SDP_SERVER_QUEUE, sdp_server_deinit, nullptr, sdp_server_handler, s, 0);
    sched_register_task(&SDC_QUEUE, sdc_deinit, sdp_init, sdc_handler, s, 0);
}
