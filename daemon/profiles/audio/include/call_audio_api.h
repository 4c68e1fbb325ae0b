#pragma once
// Call audio: the engine between the SCO link and the audio devices, the
// call-audio threads, the codec's mixer, the call volume and the ring tone.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entries the engine calls for a session; the application fills it with
// apm_hooks_init.
typedef struct APM_HK_T {
    uint32_t context;
    int32_t (*start)(uint32_t context);  // 0 when the audio threads started
    int32_t (*stop)(uint32_t context);
    uint32_t reserved0;
    int32_t (*get_aec_delay)(void);  // milliseconds
    uint32_t reserved1[2];
    int32_t (*write)(uint32_t context, const void *buffer, uint32_t length);
} APM_HK_T;

APM_HK_T *apm_hooks_init(uint32_t context);
// Session start and stop (scheduler thread), both return 0.
int32_t apm_start(APM_HK_T *hooks);
int32_t apm_stop(void);
// One received SCO payload: 0 queued, -1 not (the payload then holds 0xFF).
int32_t apm_farend(uint8_t *payload, uint32_t len);
// Fills one SCO payload with uplink audio (0xFF where there is none); len.
uint32_t apm_nearend(uint8_t *payload, uint32_t len);

// Codec mixer of a card, kept open between calls: 0 or -1 / the control's
// first value or -1.
int mixerSetValue(uint32_t card, uint32_t control_id, int32_t value);
int mixerGetValue(uint32_t card, uint32_t control_id);
// Volume of the call playback while call audio is on; of the music track.
void hfp_audio_vol(const float *volume);
void a2dp_player_setvol(const float *volume);
void ring_start(void);
void ring_stop(void);
// Pid of the process whose status names it, 0 when none.
int find_pid_by_name(const char *name);
// Started once by the daemon child before any audio client exists.
void start_binder_thread_pool(void);
// Seconds until the call playback is unmuted; the playback thread sets it,
// the engine counts it down (access it through std::atomic_ref).
extern uint32_t g_sco_mute;

#ifdef __cplusplus
}
#endif
