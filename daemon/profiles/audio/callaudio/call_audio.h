#pragma once
// What the engine, the audio threads and the debug dumps share.

#include <stdint.h>

#include "call_audio_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define APM_FRAME_SAMPLES 80
#define APM_FRAME_BYTES 160
#define APM_POOL_BYTES 160000

// Debug dump streams
#define APM_DUMP_RECORD 0      // the processed uplink
#define APM_DUMP_PLAY 1        // the downlink as played
#define APM_DUMP_AEC_PLAY 2    // the echo reference
#define APM_DUMP_AEC_RECORD 3  // the raw microphone

// Engine side of the audio threads.
void audio_in(const int16_t near[APM_FRAME_SAMPLES], const int16_t reference[APM_FRAME_SAMPLES], uint32_t len);
int audio_out(uint8_t *buffer, uint32_t len);
void aec_init(void);
void aec_reset(void);
void apm_apply_gain(int16_t samples[APM_FRAME_SAMPLES], float factor);
int32_t apm_get_aec_delay(void);

void apm_dump_start(void);
void apm_dump_write(uint32_t stream, const void *buffer, uint32_t len);
void apm_dump_stop(void);

// Closes the kept mixer (tests: before the card behind it goes).
void mixer_release(void);

// Audio threads (hook entries of the engine).
int hfp_audio_track(void);
int hfp_audio_record(void);
void hfp_audio_stop(void);
int32_t hfp_audio_write(const void *buffer, uint32_t len);
// Drops the call track and forgets the media server (tests).
void audio_threads_release(void);
// One fade step of the ring tone; run by a scheduler timer.
void set_vol_process(void);
// Drops the ring player and closes the ring file (tests).
void ring_release(void);

#ifdef __cplusplus
}
#endif
