#pragma once
// AVRCP controller side of the A2DP application task: the state and calls
// the A2DP side shares with it.

#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t avrcpOpen;                    // 1 while the AVCTP channel is up
extern TimerId avrcp_connect_tid;            // pending delayed connect
extern uint8_t avrcp_connect_tried;          // a delayed connect has fired
extern uint8_t avrcp_connect_count;          // delayed connects armed since the last channel, at most 3
extern uint8_t avrcp_playstatus_registered;  // the phone answered the registration
extern uint8_t avrcp_track_registered;
extern uint32_t avrcp_first_play;            // key to send once the channel is up: 1 to 4
extern TimerId avrcp_getinfo_tid;            // connect again when attributes were asked with the channel down
extern TimerId avrcp_key_info_tid;           // element attributes 1 s after a key
extern TimerId track_info_tid;               // element attributes 1 s after play

// Event class of the target-side notification answer: "1", event id, label.
#define AVRCP_TARGET_NOTIFICATION_CLASS 0xBAABu

void avrcp_connect(const BdAddr *peer);
void avrcp_connect_startdelay(uint32_t milliseconds);
void avrcp_connect_startdelayfunc(void);
void avrcp_connect_delay(uint32_t milliseconds);
void avrcp_connect_delayfunc(void);
void avrcp_disconnect(void);
void avrcp_ResisterNotifTrack(void);
void avrcp_ResisterNotifPlayStatus(void);
// Sends the key kept in avrcp_first_play as press and release.
void avrcp_process_entry(void);
// Any thread: asks the phone for the playing track's attributes.
void GetElementAttributescommand(void);
// Takes one AVRCP_PRIM upstream primitive of the A2DP task and frees the
// buffers it owns (the caller frees the record).
void HandleAvrcpPrim(void *instance, void *primitive);
// A message of AVRCP_TARGET_NOTIFICATION_CLASS: answers the notification as
// target. The caller frees the message.
void HandleAvrcpTargetNotification(void *instance, const uint8_t *payload);

#ifdef __cplusplus
}
#endif
