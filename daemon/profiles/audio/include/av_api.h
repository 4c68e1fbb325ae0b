#pragma once
// A2DP and AVRCP application: what the daemon core and the lower layers call.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr BdAddr;

uint8_t a2dp_Connect(const BdAddr *address);  // TRUE started or already connected
void av_connectband(void);
void a2dp_Connect_Last(void);  // the hands-free music reconnection timer's callback
uint8_t a2dp_Disconnect(void);
// TRUE when the key went out or a connect was started for it.
uint8_t a2dp_Play(void);
uint8_t a2dp_Pause(void);
uint8_t a2dp_Next(void);
uint8_t a2dp_Last(void);
void a2dp_GetInfo(void);
uint8_t a2dp_music_background(void);
uint8_t a2dp_music_normal(void);
uint8_t a2dp_set_volume(int32_t level);  // percent
void a2dp_filters_cleanup(void);
// Reports playing (1) or paused and stopped (0) once per change.
void send_streaming(uint32_t playing);
void avrcp_GetPlayStatus(void);
uint8_t get_streaming_state(void);  // 1 while music plays
uint8_t get_a2dp_state(void);       // stream-link state, 0 without instance

// Track metadata handed to the head-unit events.
typedef struct MusicInfo {
    char title[128];
    char artist[128];
    char album[128];
    uint32_t track_number;
    uint32_t total_tracks;
    uint32_t playing_time_ms;
} MusicInfo;

// AVRCP play-status answer, in the order received.
typedef struct PlayStatus {
    uint32_t values[3];
} PlayStatus;

#ifdef __cplusplus
}
#endif
