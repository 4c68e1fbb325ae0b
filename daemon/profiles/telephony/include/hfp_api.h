#pragma once
// Hands-free application: what the daemon core and the lower layers call.

#include <stdint.h>

#include "hf_prim.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connection
uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t flag);  // 1 posted, 255 not
void hfp_connect_last(void);
uint8_t hfp_connect_auto(void);  // 255 without instance or nothing to reconnect
// Seconds until the next automatic reconnection: 3 after a connection, 6
// after a lost link, growing to 120.
extern uint32_t auto_connect_interval;
uint8_t hfp_disconnect(void);
uint8_t hfp_IsConnected(void);
// 0 disconnected, 1 connected, 2 connecting, 3 disconnecting
uint32_t hfp_GetConnectState(void);
void disconnect_lastaddr_handle(void);
void setCurConnectedHfpRemoteName(const char *name);

// Auto answer: the delay in seconds, 0 off. Setting returns 1, or 255 for a
// delay above 10 or without the application.
uint8_t hfp_IsAutoAnswer(void);
uint8_t hfp_SetAutoAnswer(uint8_t value);

// Calls
uint8_t hfp_IsTalking(void);
uint8_t getHfpAudio_state(void);  // 1 SCO on, 2 off
// 3 while a second call exists, else 0.
uint8_t hfp_call_another(void);
// Uplink muted by the microphone command.
extern uint8_t hfp_mic_muted;
void hfp_AcceptIncoming(void);
void hfp_HangUp(void);
// Refused (logged) while a call or an earlier dial is under way, and for a
// number holding control bytes, ';' or '"'.
void hfp_Dail(const char *number, uint8_t length);
void hfp_ReDail(void);
void hfp_TransmitDTMFCode(char digit);
void hfp_Transfer(void);
void hfp_TransferBack(void);
void hfp_HangUpWaitCall(void);
void hfp_HangUpCurrentAcceptWait(void);
void hfp_HoldCurrentAcceptWait(void);
void hfp_MergeCalls(void);
void cind_sender(void);
void at_send_cmd(const char *text);  // any thread

// Timer slots 0 to 14; slot 7 is the connect-query timer
void hfp_cancel_tid(uint32_t slot);
TimerId get_hfp_tid(uint32_t slot);
void hfp_query_connect_delay(uint32_t seconds);
// Slot 5: connects the last device after the given seconds.
void hfp_connect_delay(uint32_t seconds);
// The 2 s music reconnection timer armed after the service connection.
extern TimerId hfp_music_reconnect_tid;

// Values of the application
extern uint32_t g_phonetype;
extern uint8_t hfp_voice_dial_active;
extern uint8_t hfp_audio_transfer_allowed;
extern uint8_t hfp_early_call_flags[2];
extern uint8_t ack_flag;
extern uint8_t test_mode_flag;
extern BdAddr test_addr;
extern char test_number[64];
// Cleared on every connection event and by call audio each second; the
// daemon's watchdog reads it.
extern uint8_t hfp_link_supervision;

// The device manager posts HF_AUDIO_EXT_IND (hf_prim.h) to HFP_APP_QUEUE
// when a synchronous link comes up or goes.

// SCO receive hook: takes ownership of one heap copy of each packet.
void inComingScoSound(uint8_t *packet);

#ifdef __cplusplus
}
#endif
