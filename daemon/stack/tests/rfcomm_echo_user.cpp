/*
 * Plays one RFCOMM user as a scheduler task. Primitives arriving on its own queue go through one
 * switch, and the answer sent from there provokes the next primitive, so no call waits for a
 * result. An outgoing connection runs from start to negotiation, establishment, modem status and
 * first line; an incoming one is answered step by step. Register the task first, then call
 * rfc_echo_start, then rfc_echo_open. Tests watch progress through the counters in rfc_echo_stats.
 */
#include "rfcomm_echo_user.h"

#include <string.h>

#include <string>

#include "rfc_if.h"
#include "rfcomm_prim.h"
#include "tasks.h"

RfcEchoStats rfc_echo_stats;

namespace {

// A queue of its own: the device manager's application may hold CM_QUEUE.
uint16_t echo_queue = 0;
// One value for the whole user: a negotiation in either direction overwrites it, and it decides
// whether received data earns a credit.
uint8_t credit_flow = 0;
bool quiet = false;
uint8_t last_mux = 0;
// The outgoing side: remote channel, frame size and the line sent once open.
uint8_t remote = 0;
uint16_t frame = 0;
std::string line;

// Copies the characters without a terminating zero, so the write's length must be text.size().
uint8_t *heap_copy(const std::string &text) {
    auto *b = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(text.size())));
    memcpy(b, text.data(), text.size());
    return b;
}

void handle(void *p) {
    switch (*static_cast<uint16_t *>(p)) {
    case RFC_INIT_CFM:
        rfc_if_register_req();
        break;
    case RFC_REGISTER_CFM:
        rfc_echo_stats.server_channel = static_cast<RFC_REGISTER_CFM_T *>(p)->server_channel;
        break;
    case RFC_START_IND:
        rfc_if_start_rsp(static_cast<RFC_START_IND_T *>(p)->mux, 1, nullptr);
        break;
    case RFC_START_CFM: {
        auto *cfm = static_cast<RFC_START_CFM_T *>(p);
        rfc_echo_stats.start_result = cfm->result;
        if (cfm->result == 0) {
            ++rfc_echo_stats.muxes_open;
            // Frame size, credit flow on and 7 initial credits; the remote side's answer comes
            // back in RFC_PARNEG_CFM.
            RfcPnParams pn{frame, 1, 7};
            rfc_parneg_req(cfm->mux, rfc_echo_stats.server_channel, remote, &pn);
        }
        break;
    }
    case RFC_START_COMPLETE_IND:
        ++rfc_echo_stats.muxes_open;
        break;
    case RFC_PARNEG_CFM: {
        // The confirmation is read through the indication's type, so both must keep the same
        // layout.
        auto *cfm = static_cast<RFC_PARNEG_IND_T *>(p);
        credit_flow = cfm->params.credit_flow;
        rfc_establish_req(cfm->mux, cfm->server_channel, remote);
        break;
    }
    case RFC_ESTABLISH_CFM: {
        auto *cfm = static_cast<RFC_DLC_IND_T *>(p);
        rfc_echo_stats.establish_result = cfm->result;
        if (cfm->result == 0) {
            ++rfc_echo_stats.dlcs_open;
            last_mux = cfm->mux;
            // RTC, RTR and DV: ready to talk.
            rfc_control_req(cfm->mux, cfm->server_channel, 0x0B, 0);
            rfc_if_datawrite_req(cfm->mux, cfm->server_channel, 0, static_cast<uint16_t>(line.size()),
                                 heap_copy(line));
        }
        break;
    }
    case RFC_CONTROL_IND:
        ++rfc_echo_stats.modem_status_received;
        break;
    case RFC_DATAWRITE_CFM:
        ++rfc_echo_stats.writes_confirmed;
        break;
    case RFC_PARNEG_IND: {
        auto *ind = static_cast<RFC_PARNEG_IND_T *>(p);
        credit_flow = ind->params.credit_flow;
        rfc_parneg_rsp(ind->mux, ind->server_channel, &ind->params);
        break;
    }
    case RFC_ESTABLISH_IND: {
        auto *ind = static_cast<RFC_DLC_IND_T *>(p);
        rfc_establish_rsp(ind->mux, ind->server_channel, 1);
        ++rfc_echo_stats.dlcs_open;
        last_mux = ind->mux;
        break;
    }
    case RFC_DATAREAD_IND: {
        auto *ind = static_cast<RFC_DATAREAD_IND_T *>(p);
        ++rfc_echo_stats.frames_received;
        rfc_echo_stats.credits_received += ind->credits;
        // Quiet mode returns a credit in an empty write, and only for frames that carried data.
        if (quiet) {
            if (credit_flow && ind->length) rfc_if_datawrite_req(ind->mux, ind->server_channel, 1, 0, nullptr);
        } else {
            rfc_if_datawrite_req(ind->mux, ind->server_channel, credit_flow ? 1 : 0, ind->length, ind->buffer);
            // The buffer now belongs to the write; clearing the pointer keeps rfc_free_prim below
            // from releasing it too.
            ind->buffer = nullptr;
        }
        break;
    }
    case RFC_DLC_RELEASE_IND:
    case RFC_RELEASE_IND:
        ++rfc_echo_stats.releases;
        break;
    default:
        break;
    }
    // Cases break instead of returning, so handled and unknown primitives alike are freed here,
    // once.
    rfc_free_prim(p);
}

void echo_task(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(echo_queue, &cls, &p)) {
        handle(p);
    }
}

} // namespace

void rfc_echo_register_task(Scheduler *s) {
    rfc_echo_stats = RfcEchoStats{};
    // 0 means success, so 0xFF marks a result that has not arrived yet.
    rfc_echo_stats.start_result = 0xFF;
    rfc_echo_stats.establish_result = 0xFF;
    quiet = false;
    last_mux = 0;
    credit_flow = 0;
    // Registration fills in echo_queue, which rfc_echo_start then hands to RFCOMM.
    sched_register_task(&echo_queue, nullptr, nullptr, echo_task, s, 0);
}

// Use this in place of rfc_echo_register_task, not along with it, or the echo task is registered
// twice.
void rfc_echo_register_with_rfcomm(Scheduler *s) {
    sched_register_task(&RFC_QUEUE, rfc_deinit, rfc_init, rfc_handler, s, 0);
    sched_register_task(&RFC_IF_QUEUE, rfc_if_deinit, rfc_if_init, rfc_if_handler, s, 0);
    sched_register_task(&RFC_L2CA_QUEUE, nullptr, nullptr, rfc_l2ca_handler, s, 0);
    sched_register_task(&RFC_L2CA_CFM_QUEUE, nullptr, nullptr, rfc_l2ca_cfm_handler, s, 0);
    rfc_echo_register_task(s);
}

void rfc_echo_start(void) { rfc_if_register_user(echo_queue, 0); }

void rfc_echo_open(const BdAddr *device, uint8_t remote_channel, uint16_t frame_size, const char *text) {
    // Stored before the request because the confirmations read them later; text is copied, must
    // not be null and need not outlive the call.
    remote = remote_channel;
    frame = frame_size;
    line = text;
    RfcStartParams params{RFC_NO_BAUD, frame_size};
    rfc_if_start_req(device, 3, &params);
}

uint8_t rfc_echo_mux(void) { return last_mux; }

void rfc_echo_quiet(void) { quiet = true; }
