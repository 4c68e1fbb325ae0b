#pragma once
// The hands-free connection: the unit's link to the phone's hands-free
// audio gateway service. It listens on the HF server channel, connects out
// after the manager's service search, reads the gateway's record, runs the
// service-level set-up, keeps the link's power mode and sets up, accepts,
// answers and releases (e)SCO audio. The manager calls its dispatcher with
// the message it is handling and frees the record afterwards.

#include <stdint.h>

#include "hf_instance.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HF_CLASS_OF_DEVICE 0x200408u
#define HF_MAX_FRAME_SIZE 1012u
#define HF_SERVICE_HANDS_FREE 0x111Eu
#define HF_SERVICE_GATEWAY 0x111Fu
#define HF_SLC_TIMEOUT_US 2000000u
#define HF_SDP_ATTRIBUTE_MAX_BYTES 75u

// Class 270 (types 0-18) and class 260 messages routed to the HF side.
void HfConnectionHandler(HfManagerInstance *mgr, uint16_t event_class, void *message);

// Back to listening: link, audio, set-up and texts cleared; the record
// handle and registration flags survive.
void HfConnectionReset(HfManagerInstance *mgr);
// CM_CONNECT_ACCEPT_REQ for the HF server channel.
void HfConnectionOfferChannel(HfManagerInstance *mgr);
// Arms the (e)SCO accept with the parameters of the codec (withdrawing
// one still armed).
void HfConnectionArmAccept(HfManagerInstance *mgr);

// Set-up steps driven by the AT data path: the response token (HfResultToken)
// and the response text while the connection is in its set-up.
void HfConnectionSlcResult(HfManagerInstance *mgr, uint8_t token, int32_t value, const char *text,
                           uint16_t length);

// Upstream primitives to the application queue.
void HfSendUp(HfManagerInstance *mgr, void *primitive);
void HfSendStatus(HfManagerInstance *mgr, uint8_t status, uint8_t selector);
void HfSendServiceConnect(HfManagerInstance *mgr, uint8_t result, uint8_t selector);
void HfSendDisconnect(HfManagerInstance *mgr, uint8_t selector, uint8_t reason);
// Audio on (with the confirm's link type and air mode) or off (zeros),
// HF_AUDIO_EXT_IND in extended mode, else HF_AUDIO_IND.
void HfSendAudio(HfManagerInstance *mgr, uint8_t on, uint16_t handle, uint8_t selector, uint8_t link_type,
                 uint8_t air_mode);

#ifdef __cplusplus
}
#endif
