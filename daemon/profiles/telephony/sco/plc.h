#pragma once
// Packet-loss concealment of the call's downlink: pitch-period repetition
// with overlap-add and attenuation, in integer arithmetic on 16-bit samples
// at 8000 Hz, one frame per SCO payload. The output is the input delayed by
// PLC_POVERLAPMAX samples.

#include <stdint.h>

#define PLC_POVERLAPMAX 30
#define PLC_FRAME_MAX 128  // samples of the longest payload

#ifdef __cplusplus
extern "C" {
#endif

// Frame = half the expected SCO payload length in samples (24 or 60).
void plc_init(void);
void plc_good_frame(int16_t *frame);
// Writes the concealment of a lost frame into frame.
void plc_lost_frame(int16_t *frame);
// The frame size in use.
int32_t plc_frame_size(void);

#ifdef __cplusplus
}
#endif
