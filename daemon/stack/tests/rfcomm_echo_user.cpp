#include "rfcomm_echo_user.h"

#include "rfc_if.h"
#include "rfcomm_prim.h"

RfcEchoStats rfc_echo_stats;

namespace {

uint8_t credit_flow = 0;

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
    case RFC_START_CFM:
    case RFC_START_COMPLETE_IND:
        ++rfc_echo_stats.muxes_open;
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
        break;
    }
    case RFC_DATAREAD_IND: {
        auto *ind = static_cast<RFC_DATAREAD_IND_T *>(p);
        ++rfc_echo_stats.frames_received;
        rfc_echo_stats.credits_received += ind->credits;
        rfc_if_datawrite_req(ind->mux, ind->server_channel, credit_flow ? 1 : 0, ind->length, ind->buffer);
        ind->buffer = nullptr;
        break;
    }
    case RFC_DLC_RELEASE_IND:
    case RFC_RELEASE_IND:
        ++rfc_echo_stats.releases;
        break;
    default:
        break;
    }
    rfc_free_prim(p);
}

void echo_task(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(CM_QUEUE, &cls, &p)) {
        handle(p);
    }
}

} // namespace

void rfc_echo_register_task(Scheduler *s) {
    rfc_echo_stats = RfcEchoStats{};
    sched_register_task(&CM_QUEUE, nullptr, nullptr, echo_task, s, 0);
}

void rfc_echo_start(void) { rfc_if_register_user(CM_QUEUE, 0); }
