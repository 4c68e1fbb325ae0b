/*
 * Runs a scheduler task that serves L2CAP channels by reacting to one primitive at a time, and
 * counts what passes in l2cap_echo_stats. l2cap_echo_start reads echo_queue, so
 * l2cap_echo_register_task, which gives the queue variable's address to the scheduler, has to come
 * first. After that echo_task accepts, configures, echoes and disconnects as primitives arrive,
 * and releases each one at the end of its turn.
 */
#include "l2cap_echo_user.h"

#include <string.h>

#include "dm_lib.h"
#include "l2ca_lib.h"

L2capEchoStats l2cap_echo_stats;

namespace {

// A queue of its own, so RFCOMM may run next to it.
uint16_t echo_queue = 0;

void echo_task(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(echo_queue, &event_class, &payload)) {
        L2capEchoStats &st = l2cap_echo_stats;
        switch (static_cast<Primitive *>(payload)->type) {
        case L2CA_CONNECT_IND: {
            auto *ind = static_cast<L2CA_CONNECT_IND_T *>(payload);
            st.last_cid = ind->cid;
            l2ca_connect_rsp(ind->cid, ind->identifier, 0);
            l2ca_config_req(ind->cid, L2CA_OPTION_MTU, L2CA_DEFAULT_MTU, nullptr, 0, 0);
            break;
        }
        case L2CA_CONFIG_IND: {
            auto *ind = static_cast<L2CA_CONFIG_IND_T *>(payload);
            l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, 0, ind->continuation);
            break;
        }
        case L2CA_CONFIG_CFM:
            st.channels_opened++;
            break;
        case L2CA_DATAREAD_IND: {
            auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(payload);
            st.frames_received++;
            st.bytes_received += ind->length;
            if (st.echo && ind->chain && ind->length != 0) {
                l2ca_datawrite_req(ind->cid, 0, ind->data);  // the chain goes back as it came
                // The write has taken the chain over, so the pointer is cleared before
                // l2ca_free_prim gets the primitive.
                ind->data = nullptr;
            }
            break;
        }
        case L2CA_DATAWRITE_CFM: {
            auto *cfm = static_cast<L2CA_DATAWRITE_CFM_T *>(payload);
            if (cfm->result == 0) {
                st.writes_confirmed++;
                st.bytes_confirmed += cfm->length;
            }
            break;
        }
        case L2CA_DISCONNECT_IND: {
            auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(payload);
            st.disconnects++;
            // Only a disconnection with a non-zero identifier is answered; with 0 it is just
            // counted.
            if (ind->identifier != 0) {
                l2ca_disconnect_rsp(ind->identifier, ind->cid);
            }
            break;
        }
        default:
            break;
        }
        l2ca_free_prim(payload);
    }
}

}  // namespace

void l2cap_echo_register_task(Scheduler *s) {
    l2cap_echo_stats = L2capEchoStats{};
    // Set after the reset above, which leaves echo at 0.
    l2cap_echo_stats.echo = 1;
    sched_register_task(&echo_queue, nullptr, nullptr, echo_task, s, 0);
}

void l2cap_echo_start(void) { l2ca_register_req(L2CAP_ECHO_PSM, echo_queue); }
