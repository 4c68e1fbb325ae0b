// The headset connection's audio: the button moves audio between phone and
// unit, the (e)SCO accept takes the phone's link, and the link's power mode
// holds requests until it is active again.
#include "hs_connection.h"

namespace {

constexpr uint8_t kNoSyncLink = CM_RESULT_NO_SYNC_LINK;

void report_on(HfManagerInstance *mgr, const CM_SCO_CONNECT_CFM_T *c) {
    HfSendAudio(mgr, 1, c->sco_handle, HF_SELECTOR_HS, c->link.link_type, c->link.air_mode);
}

void report_off(HfManagerInstance *mgr) { HfSendAudio(mgr, 0, 0, HF_SELECTOR_HS, 0, 0); }

}  // namespace

// Posts an accept for the phone's audio link. One still outstanding is cancelled first, so that a
// single accept is out at a time; the confirm handlers clear accept_pending.
extern "C" void HsArmAudioAccept(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    if (hs->accept_pending) HfPostCm(CmScoCancelAcceptConnectReqBuild(HF_QUEUE, hs->link_id, hs->server_channel));
    hs->accept_pending = 1;
    // Headset audio is always narrow band.
    HfPostCm(CmScoAcceptConnectReqBuild(HF_QUEUE, hs->link_id, hs->server_channel, 0x38F, 8000, 8000, 0xFFFF, 0x60,
                                        0xFF));
}

void hsAudioRequest(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_AUDIO_REQ_T *>(request);
    HsConnection *hs = mgr->hs;
    // The wish is stored before the pending check, so a request during a press only changes the
    // goal. Turn on, then off before the phone reacts: one press goes out, audio_on ends 0, and
    // hsAudioUp presses again to close.
    hs->audio_on = req->on;
    if (hs->press_pending) return;
    switch (hs->state) {
    case HS_ST_AUDIO:
        if (!req->on) {
            hs->press_pending = 1;
            hsSendButton(mgr);
        }
        break;
    case HS_ST_CONNECTED:
        if (req->on) {
            hs->press_pending = 1;
            hsSendButton(mgr);
        }
        break;
    // No button goes out while parked. The press is only marked here, and hsWakeResult sends it
    // once the link is awake if audio is still wanted.
    case HS_ST_PARK:
        hs->press_pending = 1;
        HfPostCm(CmModeChangeReqBuild(hs->link_id, hs->server_channel, HF_LINK_ACTIVE));
        break;
    default: break;
    }
}

void hsAudioAcceptRes(HfManagerInstance *mgr, void *response) {
    auto *res = static_cast<HF_AUDIO_ACCEPT_RES_T *>(response);
    HsConnection *hs = mgr->hs;
    hs->answer1 = res->answer1;
    hs->answer2 = res->answer2;
    // The answers stay valid for further connect indications, so hsIncomingAudio need not ask
    // again until one of the audio or loss handlers clears the flag.
    hs->answer_valid = 1;
    HfPostCm(CmScoConnectResBuild(hs->link_id, hs->server_channel, res->answer1, res->answer2));
}

void hsIncomingAudio(HfManagerInstance *mgr, void *ind) {
    HsConnection *hs = mgr->hs;
    if (!mgr->extended) {
        HfPostCm(CmScoConnectResBuild(hs->link_id, hs->server_channel, 0, 0));
    } else if (hs->answer_valid) {
        HfPostCm(CmScoConnectResBuild(hs->link_id, hs->server_channel, hs->answer1, hs->answer2));
    } else {
        auto *accept = static_cast<HF_AUDIO_ACCEPT_IND_T *>(HfUpstreamAlloc(HF_AUDIO_ACCEPT_IND, sizeof(HF_AUDIO_ACCEPT_IND_T)));
        accept->selector = HF_SELECTOR_HS;
        HfSendUp(mgr, accept);
    }
    (void)ind;
}

// Keeps the handle without changing the state or reporting audio, because the link's own set-up is
// still running.
void hsAudioAcceptedWhileConnecting(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SCO_CONNECT_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    hs->accept_pending = 0;
    if (c->result == CM_RESULT_SUCCESS && hs->sco_handle == HF_SCO_HANDLE_NONE) {
        hs->sco_handle = c->sco_handle;
        hs->answer_valid = 0;
    }
}

void hsAudioUp(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SCO_CONNECT_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    // One audio link at a time: a confirm that arrives while a handle is held is ignored.
    if (hs->sco_handle != HF_SCO_HANDLE_NONE) return;
    hs->accept_pending = 0;
    // A failed accept is used up, so a new one is armed and the state stays as it was.
    if (c->result != CM_RESULT_SUCCESS) {
        HsArmAudioAccept(mgr);
        return;
    }
    hs->state = HS_ST_AUDIO;
    hs->sco_handle = c->sco_handle;
    // Without a press the phone opened the audio itself. With a press and audio_on 0, the second
    // press leaves press_pending set, so hsAudioDown finishes the closing.
    if (!hs->press_pending) {
        hs->answer_valid = 0;
        report_on(mgr, c);
    } else if (!hs->audio_on) {
        // The phone opened audio the user wanted closed.
        hsSendButton(mgr);
    } else {
        report_on(mgr, c);
        hs->press_pending = 0;
    }
}

void hsAudioDown(HfManagerInstance *mgr, void *ind) {
    auto *d = static_cast<CM_SCO_DISCONNECT_IND_T *>(ind);
    HsConnection *hs = mgr->hs;
    if (hs->sco_handle == HF_SCO_HANDLE_NONE) return;
    hs->answer_valid = 0;
    if (hs->press_pending && !hs->audio_on) {
        // The press did not take the audio down, so the disconnect is asked for directly. Handle
        // and press stay as they are for the next indication to complete.
        if (d->result == kNoSyncLink) {
            HfPostCm(CmScoDisconnectReqBuild(HF_QUEUE, hs->link_id, hs->server_channel));
            return;
        }
        hs->sco_handle = HF_SCO_HANDLE_NONE;
        hs->state = HS_ST_CONNECTED;
        report_off(mgr);
        HsArmAudioAccept(mgr);
        hs->press_pending = 0;
        return;
    }
    if (hs->press_pending) {
        if (d->result == kNoSyncLink) {
            // The link the user wants stays: the press has done its work.
            HfSendAudio(mgr, 1, hs->sco_handle, HF_SELECTOR_HS, 0, hs->answer1);
            hs->press_pending = 0;
            return;
        }
        // The audio dropped although it is wanted, as when off was followed by on before the phone
        // reacted. The accept is armed before the button goes out, and press_pending stays set for
        // hsAudioUp.
        HsArmAudioAccept(mgr);
        hs->sco_handle = HF_SCO_HANDLE_NONE;
        hs->state = HS_ST_CONNECTED;
        hsSendButton(mgr);
        return;
    }
    hs->sco_handle = HF_SCO_HANDLE_NONE;
    hs->state = HS_ST_CONNECTED;
    report_off(mgr);
    HsArmAudioAccept(mgr);
}

void hsModeChange(HfManagerInstance *mgr, void *ind) {
    auto *m = static_cast<CM_MODE_CHANGE_IND_T *>(ind);
    HsConnection *hs = mgr->hs;
    if (m->result != CM_RESULT_SUCCESS) return;
    hs->status = m->mode;
    HfSendStatus(mgr, m->mode, HF_SELECTOR_HS);
    // Only park moves the state, which switches requests to the park row; any other mode just
    // updates the status.
    if (m->mode == HF_LINK_PARK) hs->state = HS_ST_PARK;
}

void hsWakeResult(HfManagerInstance *mgr, void *ind) {
    auto *m = static_cast<CM_MODE_CHANGE_IND_T *>(ind);
    HsConnection *hs = mgr->hs;
    if (m->result != CM_RESULT_SUCCESS) return;
    hs->status = m->mode;
    HfSendStatus(mgr, m->mode, HF_SELECTOR_HS);
    // Sniff counts as awake too; in any other mode the connection stays parked.
    if (m->mode != HF_LINK_ACTIVE && m->mode != HF_LINK_SNIFF) return;
    hs->state = HS_ST_CONNECTED;
    // The state is already connected here, so restored requests meet the connected row and are not
    // saved a second time.
    HfManagerRestore(mgr);
    if (hs->press_pending && hs->audio_on)
        hsSendButton(mgr);
    else if (!hs->accept_pending)
        HsArmAudioAccept(mgr);
}
