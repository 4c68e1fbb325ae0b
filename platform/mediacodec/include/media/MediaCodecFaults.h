#pragma once
#include <stddef.h>
// Faults the device's codecs show now and then, made on demand for tests
// (the next count calls of the named kind fail as the device's would), and
// the codec's count of buffers its user holds.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MEDIACODEC_FAULT_INPUT_MEMORY,   // AMediaCodec_getInputBuffer gives no memory
    MEDIACODEC_FAULT_OUTPUT_MEMORY,  // AMediaCodec_getOutputBuffer gives no memory
    MEDIACODEC_FAULT_OUTPUT_FORMAT,  // AMediaCodec_getOutputFormat gives no format
    MEDIACODEC_FAULT_QUEUE_INPUT,    // AMediaCodec_queueInputBuffer refuses the buffer
    MEDIACODEC_FAULT_KIND_COUNT
} MediaCodecFault;

void MediaCodecFaults_arm(MediaCodecFault kind, int count);
void MediaCodecFaults_clear(void);

struct AMediaCodec;
// Input and output buffers the codec's user has taken and not given back.
size_t MediaCodec_heldInputs(struct AMediaCodec* codec);
size_t MediaCodec_heldOutputs(struct AMediaCodec* codec);

#ifdef __cplusplus
}
#endif
