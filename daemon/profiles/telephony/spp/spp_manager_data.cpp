// Serial-port manager on a connection: data with end-to-end credits, modem
// status, port negotiation, link mode and (e)SCO audio.
#include "spp_manager.h"

#include "trelk_log.h"

namespace {

// Moves traffic between the application and the connection manager while an instance has a link.
// Handlers work on the message in inst->current: they post a request addressed by link_id and
// server_channel, or fill an upstream record stamped with own_queue and server_channel. Data,
// modem status and port negotiation go up through spp_send_data_path, while link mode and audio go
// through spp_send_app. Audio is a state machine kept in audio_state, driven from above by
// spp_audio_req and from below by spp_audio_sco_connect_ind and spp_audio_cm_up, so a change to
// one of them has to fit the other two.
constexpr const char *kTag = "trelkd";

template <typename T>
T *current(SppManagerInstance *inst) {
    // The cast is unchecked, so the type named by the caller must fit the message its handler was
    // called for. Handlers that serve several message types read the type field first.
    return static_cast<T *>(inst->current);
}

void send_audio_ind(SppManagerInstance *inst, uint8_t result, const CM_SCO_CONNECT_CFM_T *cfm) {
    auto *ind = static_cast<SPP_AUDIO_IND_T *>(spp_up_alloc(SPP_AUDIO_IND, sizeof(SPP_AUDIO_IND_T)));
    ind->queue = inst->own_queue;
    ind->channel = inst->server_channel;
    ind->result = result;
    // 0xFFFF stands for no handle and stays in place when the indication is raised locally without
    // a confirm.
    ind->sco_handle = 0xFFFF;
    if (cfm != nullptr) {
        ind->link = cfm->link;
        ind->sco_handle = cfm->sco_handle;
    }
    spp_send_app(inst, ind);
}

void send_renegotiate_ind(SppManagerInstance *inst, uint8_t result, uint16_t value) {
    auto *ind = static_cast<SPP_AUDIO_RENEGOTIATE_IND_T *>(
        spp_up_alloc(SPP_AUDIO_RENEGOTIATE_IND, sizeof(SPP_AUDIO_RENEGOTIATE_IND_T)));
    ind->queue = inst->own_queue;
    ind->channel = inst->server_channel;
    ind->result = result;
    ind->value = value;
    spp_send_app(inst, ind);
}

void cancel_sco_accept(SppManagerInstance *inst) {
    spp_post_cm(CmScoCancelAcceptConnectReqBuild(inst->own_queue, inst->link_id, inst->server_channel));
}

void audio_connect(SppManagerInstance *inst) {
    const auto *req = current<SPP_AUDIO_REQ_T>(inst);
    if (inst->audio_state == SPP_AUDIO_PEER_ASKED) return;
    // Connecting, up and releasing count as busy: the request is answered at once with result 5
    // and the running audio is left alone.
    if (inst->audio_state != SPP_AUDIO_NONE && inst->audio_state != SPP_AUDIO_ACCEPT_ARMED) {
        send_audio_ind(inst, 5, nullptr);
        return;
    }
    // The armed accept is given up before the connect is posted. Because the state is already
    // connecting by the time a failed accept confirm can arrive, spp_audio_cm_up ignores that
    // confirm instead of resetting the new attempt.
    if (inst->audio_state == SPP_AUDIO_ACCEPT_ARMED) cancel_sco_accept(inst);
    inst->audio_state = SPP_AUDIO_CONNECTING;
    uint8_t *list = nullptr;
    uint16_t used = 0;
    uint16_t size = 0;
    CmScoParamListAlloc(&list, &used, &size, 1);
    CmScoParamListAdd(list, &used, req->packet_types, req->tx_bandwidth, req->rx_bandwidth, req->max_latency,
                      req->voice_settings, req->retx_effort);
    spp_post_cm(CmScoConnectReqBuild(inst->own_queue, req->answer_1, req->answer_2, list, used, inst->link_id,
                                     inst->server_channel));
}

void audio_accept(SppManagerInstance *inst) {
    const auto *req = current<SPP_AUDIO_ACCEPT_REQ_T>(inst);
    // Stored before the state check, so an accept request that comes while audio is armed or
    // running still replaces the kept parameters, although it posts nothing.
    inst->sco_accept = CmScoParamEntry{req->packet_types, req->tx_bandwidth, req->rx_bandwidth, req->max_latency,
                                       req->voice_settings, req->retx_effort};
    if (inst->audio_state != SPP_AUDIO_NONE) return;
    inst->audio_state = SPP_AUDIO_ACCEPT_ARMED;
    spp_post_cm(CmScoAcceptConnectReqBuild(inst->own_queue, inst->link_id, inst->server_channel, req->packet_types,
                                           req->tx_bandwidth, req->rx_bandwidth, req->max_latency,
                                           req->voice_settings, req->retx_effort));
}

}  // namespace

extern "C" void spp_data_req(SppManagerInstance *inst) {
    auto *req = current<SPP_DATA_REQ_T>(inst);
    spp_post_cm(CmDataReqBuild(inst->link_id, inst->server_channel, req->length, req->payload));
    // The payload now belongs to the request just posted; clearing the pointer leaves this message
    // without a claim on the buffer.
    req->payload = nullptr;
}

extern "C" void spp_data_res(SppManagerInstance *inst) {
    // Gives back the credit that spp_data_ind held back. A user that stops answering therefore
    // slows the peer down instead of letting data pile up.
    spp_post_cm(CmDataResBuild(inst->link_id, inst->server_channel));
}

extern "C" void spp_data_ind(SppManagerInstance *inst) {
    auto *ind = current<CM_DATA_IND_T>(inst);
    auto *up = static_cast<SPP_DATA_IND_T *>(spp_up_alloc(SPP_DATA_IND, sizeof(SPP_DATA_IND_T)));
    up->queue = inst->own_queue;
    up->channel = inst->server_channel;
    up->length = ind->length;
    up->payload = ind->payload;
    // The buffer moves to the upstream record without a copy, so the indication must let go of it
    // or it would have two owners.
    ind->payload = nullptr;
    // No credit here: it goes back when the user answers with SPP_DATA_RES.
    spp_send_data_path(inst, up);
}

extern "C" void spp_data_ind_unconnected(SppManagerInstance *inst) {
    const auto *ind = current<CM_DATA_IND_T>(inst);
    // Mended: the payload is not a C string; only its length is logged.
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s payload(%s) payloadlength(%d)", "SppDataIndHandler",
                        ind->payload != nullptr ? "dropped" : "NULL", ind->length);
    // The data is dropped but still answered, so that its credit returns to the peer. Mux and
    // channel come from the indication because link_id may be SPP_NO_LINK without a connection.
    spp_post_cm(CmDataResBuild(ind->mux, ind->server_channel));
}

extern "C" void spp_data_cfm(SppManagerInstance *inst) {
    auto *cfm = static_cast<SPP_DATA_CFM_T *>(spp_up_alloc(SPP_DATA_CFM, sizeof(SPP_DATA_CFM_T)));
    cfm->queue = inst->own_queue;
    cfm->channel = inst->server_channel;
    spp_send_data_path(inst, cfm);
}

extern "C" void spp_control_req(SppManagerInstance *inst) {
    const auto *req = current<SPP_CONTROL_REQ_T>(inst);
    // The role kept from the connect request selects the mapping, and spp_control_ind undoes it
    // with the same role, so the two directions have to change together.
    spp_post_cm(CmControlReqBuild(inst->link_id, inst->server_channel,
                                  cmnModemStatusMap(req->modem_status, inst->modem_status_role), req->break_signal));
}

extern "C" void spp_control_ind(SppManagerInstance *inst) {
    const auto *ind = current<CM_CONTROL_IND_T>(inst);
    auto *up = static_cast<SPP_CONTROL_IND_T *>(spp_up_alloc(SPP_CONTROL_IND, sizeof(SPP_CONTROL_IND_T)));
    up->queue = inst->own_queue;
    up->channel = inst->server_channel;
    up->modem_status = cmnModemStatusUnmap(ind->modem_status, inst->modem_status_role);
    up->break_signal = ind->break_signal;
    spp_send_data_path(inst, up);
}

extern "C" void spp_portneg_res(SppManagerInstance *inst) {
    const auto *res = current<SPP_PORTNEG_RES_T>(inst);
    spp_post_cm(CmPortnegResBuild(inst->link_id, inst->server_channel, &res->port_params));
}

extern "C" void spp_portneg_ind(SppManagerInstance *inst) {
    const auto *ind = current<CM_PORTNEG_IND_T>(inst);
    // Negotiation can arrive before the connection is confirmed. Taking the mux now gives
    // spp_portneg_res a valid link to answer on; a link id already set is kept.
    if (inst->link_id == SPP_NO_LINK) inst->link_id = ind->mux;
    auto *up = static_cast<SPP_PORTNEG_IND_T *>(spp_up_alloc(SPP_PORTNEG_IND, sizeof(SPP_PORTNEG_IND_T)));
    up->channel = inst->server_channel;
    up->queue = inst->own_queue;
    up->port_params = ind->port_params;
    up->request = ind->request;
    spp_send_data_path(inst, up);
}

extern "C" void spp_mode_req(SppManagerInstance *inst) {
    const auto *req = current<SPP_MODE_CHANGE_REQ_T>(inst);
    // Modes 0, 2 and 3 are passed on. Another value, such as 1, is answered here with
    // SPP_RESULT_NOT_POSSIBLE and the mode still in force.
    if (req->mode == 0 || req->mode == 2 || req->mode == 3) {
        spp_post_cm(CmModeChangeReqBuild(inst->link_id, inst->server_channel, req->mode));
        return;
    }
    auto *ind = static_cast<SPP_MODE_CHANGE_IND_T *>(spp_up_alloc(SPP_MODE_CHANGE_IND, sizeof(SPP_MODE_CHANGE_IND_T)));
    ind->queue = inst->own_queue;
    ind->channel = inst->server_channel;
    ind->result = SPP_RESULT_NOT_POSSIBLE;
    ind->mode = inst->link_mode;
    spp_send_app(inst, ind);
}

extern "C" void spp_mode_ind(SppManagerInstance *inst) {
    const auto *ind = current<CM_MODE_CHANGE_IND_T>(inst);
    // A failed change keeps the old mode, and the indication below then reports that old mode with
    // the failing result. With link_mode 0, a failed change to 2 is reported as mode 0.
    if (ind->result == 0) inst->link_mode = ind->mode;
    auto *up = static_cast<SPP_MODE_CHANGE_IND_T *>(spp_up_alloc(SPP_MODE_CHANGE_IND, sizeof(SPP_MODE_CHANGE_IND_T)));
    up->queue = inst->own_queue;
    up->channel = inst->server_channel;
    up->result = ind->result;
    up->mode = inst->link_mode;
    spp_send_app(inst, up);
}

extern "C" void spp_audio_req(SppManagerInstance *inst) {
    const uint16_t type = static_cast<Primitive *>(inst->current)->type;
    switch (type) {
    case SPP_AUDIO_REQ:
        audio_connect(inst);
        break;
    case SPP_AUDIO_ACCEPT_REQ:
        audio_accept(inst);
        break;
    case SPP_AUDIO_ACCEPT_CANCEL_REQ:
        // An accept can be withdrawn while it is armed and also after the peer has asked, as long
        // as audio is not up. In other states the request has no effect.
        if (inst->audio_state == SPP_AUDIO_ACCEPT_ARMED || inst->audio_state == SPP_AUDIO_PEER_ASKED) {
            cancel_sco_accept(inst);
            inst->audio_state = SPP_AUDIO_NONE;
        }
        break;
    case SPP_AUDIO_RELEASE_REQ:
        if (inst->audio_state == SPP_AUDIO_UP) {
            spp_post_cm(CmScoDisconnectReqBuild(inst->own_queue, inst->link_id, inst->server_channel));
            // The state stays at releasing until CM_SCO_DISCONNECT_IND arrives, so a second
            // release request in between posts nothing.
            inst->audio_state = SPP_AUDIO_RELEASING;
        }
        break;
    case SPP_AUDIO_RENEGOTIATE_REQ: {
        const auto *req = current<SPP_AUDIO_RENEGOTIATE_REQ_T>(inst);
        if (inst->audio_state != SPP_AUDIO_UP) {
            send_renegotiate_ind(inst, SPP_RESULT_NOT_POSSIBLE, 0);
            break;
        }
        spp_post_cm(CmScoRenegotiateReqBuild(inst->own_queue, inst->link_id, inst->server_channel,
                                             req->packet_types, req->max_latency, req->retx_effort));
        break;
    }
    case SPP_AUDIO_RES: {
        const auto *res = current<SPP_AUDIO_RES_T>(inst);
        // The answer leaves audio_state unchanged; the confirm handled in spp_audio_cm_up decides
        // whether audio is up.
        spp_post_cm(CmScoConnectResBuild(inst->link_id, inst->server_channel, res->answer_1, res->answer_2));
        break;
    }
    default:
        break;
    }
}

extern "C" void spp_audio_sco_connect_ind(SppManagerInstance *inst) {
    const auto *ind = current<CM_CONN_IND_T>(inst);
    // Audio is offered to the application only on a connected instance with an armed accept.
    // Otherwise the peer is answered directly, on the mux and channel of the indication, and
    // audio_state keeps its value.
    if (inst->state != SPP_STATE_CONNECTED || inst->audio_state != SPP_AUDIO_ACCEPT_ARMED) {
        spp_post_cm(CmScoConnectResBuild(ind->mux, ind->server_channel, 255, 0));
        return;
    }
    inst->audio_state = SPP_AUDIO_PEER_ASKED;
    auto *up =
        static_cast<SPP_AUDIO_ACCEPT_IND_T *>(spp_up_alloc(SPP_AUDIO_ACCEPT_IND, sizeof(SPP_AUDIO_ACCEPT_IND_T)));
    up->queue = inst->own_queue;
    up->channel = inst->server_channel;
    spp_send_app(inst, up);
}

extern "C" void spp_audio_cm_up(SppManagerInstance *inst) {
    const uint16_t type = static_cast<Primitive *>(inst->current)->type;
    if (type == CM_SCO_DISCONNECT_IND) {
        const auto *ind = current<CM_SCO_DISCONNECT_IND_T>(inst);
        // Result 24 during a release means the audio goes on: the state returns to up and the
        // handle is kept. In the other cases both are reset. The application gets the release
        // indication with the result either way, so it must look at the reason.
        const bool kept = inst->audio_state == SPP_AUDIO_RELEASING && ind->result == 24;
        inst->audio_state = kept ? SPP_AUDIO_UP : SPP_AUDIO_NONE;
        if (!kept) inst->sco_handle = 0xFFFF;
        auto *up = static_cast<SPP_AUDIO_RELEASE_IND_T *>(
            spp_up_alloc(SPP_AUDIO_RELEASE_IND, sizeof(SPP_AUDIO_RELEASE_IND_T)));
        up->queue = inst->own_queue;
        up->channel = inst->server_channel;
        up->reason = ind->result;
        up->sco_handle = ind->sco_handle;
        spp_send_app(inst, up);
        return;
    }
    const auto *cfm = current<CM_SCO_CONNECT_CFM_T>(inst);
    // A failed accept confirm matters only while an accept is still open. After audio_connect has
    // replaced armed with connecting, the confirm of the cancelled accept would otherwise set the
    // state to none and report a failure for the new attempt.
    if (type == CM_SCO_ACCEPT_CONNECT_CFM && cfm->result != 0 && inst->audio_state != SPP_AUDIO_ACCEPT_ARMED &&
        inst->audio_state != SPP_AUDIO_PEER_ASKED) {
        return;
    }
    // State and handle change together, so sco_handle is 0xFFFF whenever the confirm did not bring
    // audio up.
    inst->audio_state = cfm->result == 0 ? SPP_AUDIO_UP : SPP_AUDIO_NONE;
    inst->sco_handle = cfm->result == 0 ? cfm->sco_handle : 0xFFFF;
    send_audio_ind(inst, cfm->result, cfm);
}

extern "C" void spp_audio_renegotiate_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_SCO_RENEGOTIATE_CFM_T>(inst);
    // The value field carries the SCO handle here, whereas the local refusal in spp_audio_req
    // sends 0.
    send_renegotiate_ind(inst, cfm->result, cfm->sco_handle);
}

extern "C" void spp_audio_params_ind(SppManagerInstance *inst) {
    // This message is read through the renegotiation confirm's layout, and its two fields go up
    // unchanged as value_8 and value_16. The audio state is not touched.
    const auto *ind = current<CM_SCO_RENEGOTIATE_CFM_T>(inst);
    auto *up =
        static_cast<SPP_AUDIO_PARAMS_IND_T *>(spp_up_alloc(SPP_AUDIO_PARAMS_IND, sizeof(SPP_AUDIO_PARAMS_IND_T)));
    up->queue = inst->own_queue;
    up->channel = inst->server_channel;
    up->value_8 = ind->result;
    up->value_16 = ind->sco_handle;
    spp_send_app(inst, up);
}
