#pragma once
// Handlers of the hands-free connection's state tables, one file per
// family: record reading and connecting (hf_connection_search.cpp), the
// service-level set-up (hf_connection_slc.cpp), audio, power mode and port
// negotiation (hf_connection_audio.cpp). Each takes the message the
// manager is handling; one that keeps it clears mgr->message.
#include "hf_instance.h"

void hf_post_cm(void *request);

// Record reading, connecting and losses.
void hf_incoming_link(HfManagerInstance *mgr, void *message);
void hf_record_registered_again(HfManagerInstance *mgr, void *message);
void hf_record_reading(HfManagerInstance *mgr, void *message);
void hf_connect_out(HfManagerInstance *mgr, void *message);
void hf_connect_result(HfManagerInstance *mgr, void *message);
void hf_accept_during_connect(HfManagerInstance *mgr, void *message);
void hf_loss_in_search(HfManagerInstance *mgr, void *message);
void hf_loss_in_connect(HfManagerInstance *mgr, void *message);
void hf_loss(HfManagerInstance *mgr, void *message);

// The service-level set-up from its first command.
void hf_slc_start(HfManagerInstance *mgr);

// Audio, power mode, port negotiation.
void hf_audio_request(HfManagerInstance *mgr, void *message);
void hf_audio_accept_res(HfManagerInstance *mgr, void *message);
void hf_incoming_audio(HfManagerInstance *mgr, void *message);
void hf_audio_up(HfManagerInstance *mgr, void *message);
void hf_audio_accepted(HfManagerInstance *mgr, void *message);
void hf_audio_down(HfManagerInstance *mgr, void *message);
void hf_mode_report(HfManagerInstance *mgr, void *message);
void hf_mode_change(HfManagerInstance *mgr, void *message);
void hf_wake_result(HfManagerInstance *mgr, void *message);
void hf_port_negotiation(HfManagerInstance *mgr, void *message);
