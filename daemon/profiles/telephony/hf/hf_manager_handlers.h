#pragma once
// The hands-free manager's own handlers, one per cell of its two dispatch
// tables, and what they share.

#include "hf_manager.h"

#define HF_SECURITY_IN_DEFAULT 0x74u
#define HF_SECURITY_OUT_DEFAULT 0x64u
#define HF_ATTRIBUTE_MAX_BYTES 75u

// Channels, service records and activation.
void hfChannelRegistered(HfManagerInstance *mgr, void *cfm);
void hfActivate(HfManagerInstance *mgr, void *request, uint8_t extended);
void hfRecordRegistered(HfManagerInstance *mgr, void *cfm);
// Counts the answers to a registration: TRUE when this refusal is the
// last one HF_REGISTER_TRIES allow (the record stays unregistered).
uint8_t hfRegistrationGivenUp(HfManagerInstance *mgr, const CM_SDS_REGISTER_CFM_T *cfm);
// The hands-free record was refused too often after a link: the unit
// listens again without it and tells the application the link is gone.
void hfRecordGivenUp(HfManagerInstance *mgr);

// The outgoing service search.
void hfServiceConnect(HfManagerInstance *mgr, void *request);
void hfSearchResult(HfManagerInstance *mgr, void *ind);
void hfSearchDone(HfManagerInstance *mgr, void *cfm);
void hfSearchClosed(HfManagerInstance *mgr, void *ind);

// Requests the manager answers itself.
void hfAudioOff(HfManagerInstance *mgr, const HF_AUDIO_REQ_T *request);
void hfCopsSet(HfManagerInstance *mgr, void *request);
void hfSecurity(HfManagerInstance *mgr, void *request);
void hfAudioCodec(HfManagerInstance *mgr, void *request);
void hfReadAdpcmSupport(HfManagerInstance *mgr, void *request);
void hfPassThroughCfm(HfManagerInstance *mgr, void *cfm);

// Deactivation and the environment's end.
void hfDeactivate(HfManagerInstance *mgr, void *request);
void hfCleanUp(HfManagerInstance *mgr);
void hfTeardownStep(HfManagerInstance *mgr, void *record);
void hfUnregisterCfm(HfManagerInstance *mgr, void *cfm);
// Drains the queues and sets both connections back as after start-up; the
// server channels stay reserved.
void hfResetAll(HfManagerInstance *mgr);
