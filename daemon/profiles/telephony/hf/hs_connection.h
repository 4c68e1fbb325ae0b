#pragma once
// What the headset connection's two files share.

#include "hf_manager.h"

// AT+CKPD=200 on the headset link; it counts an expected OK.
void hsSendButton(HfManagerInstance *mgr);
// The record is out of the way (or was not there): an outgoing link
// connects, an incoming one is reported connected.
void hsRecordWithdrawn(HfManagerInstance *mgr);

// Audio and the link's power mode.
void hsAudioRequest(HfManagerInstance *mgr, void *request);
void hsAudioAcceptRes(HfManagerInstance *mgr, void *response);
void hsIncomingAudio(HfManagerInstance *mgr, void *ind);
void hsAudioAcceptedWhileConnecting(HfManagerInstance *mgr, void *cfm);
void hsAudioUp(HfManagerInstance *mgr, void *cfm);
void hsAudioDown(HfManagerInstance *mgr, void *ind);
void hsModeChange(HfManagerInstance *mgr, void *ind);
void hsWakeResult(HfManagerInstance *mgr, void *ind);
