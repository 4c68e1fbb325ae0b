#pragma once
// AVRCP controller side of the A2DP application task: the state and calls
// the A2DP side shares with it.

#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t avrcpOpen;                    // 1 while the AVCTP channel is up
extern TimerId avrcp_connect_tid;            // pending delayed connect
extern uint8_t avrcp_connect_tried;          // a delayed connect has fired
extern uint8_t avrcp_playstatus_registered;  // the phone answered the registration
extern uint8_t avrcp_track_registered;
extern uint32_t avrcp_first_play;            // key to send once the channel is up: 1 to 4
extern TimerId avrcp_key_info_tid;           // element attributes 1 s after a key
extern TimerId track_info_tid;               // element attributes 1 s after play

void avrcp_connect_startdelay(uint32_t milliseconds);
void avrcp_connect_startdelayfunc(void);
void avrcp_disconnect(void);
// Any thread: asks the phone for the playing track's attributes.
void GetElementAttributescommand(void);
// Takes one AVRCP_PRIM upstream primitive of the A2DP task and frees the
// buffers it owns (the caller frees the record).
void HandleAvrcpPrim(void *instance, void *primitive);

#ifdef __cplusplus
}
#endif
