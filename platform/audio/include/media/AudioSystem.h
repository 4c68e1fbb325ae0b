#pragma once
// Audio types of the platform's client side.

#include <stdint.h>

#include <utils/Errors.h>

typedef int32_t audio_stream_type_t;
enum : audio_stream_type_t {
    AUDIO_STREAM_VOICE_CALL = 0,
    AUDIO_STREAM_MUSIC = 3,
    AUDIO_STREAM_ALARM = 4,
};

typedef int32_t audio_source_t;
enum : audio_source_t { AUDIO_SOURCE_MIC = 1 };

typedef uint32_t audio_format_t;
enum : audio_format_t { AUDIO_FORMAT_PCM_16_BIT = 1 };

typedef uint32_t audio_channel_mask_t;
enum : audio_channel_mask_t {
    AUDIO_CHANNEL_OUT_STEREO = 0x3,
    AUDIO_CHANNEL_IN_STEREO = 0xC,
};

typedef uint32_t audio_output_flags_t;
enum : audio_output_flags_t { AUDIO_OUTPUT_FLAG_NONE = 0 };

typedef int32_t audio_session_t;
enum : audio_session_t { AUDIO_SESSION_ALLOCATE = 0 };

namespace android {

// Who the audio is played or recorded for: this process unless told otherwise.
struct AttributionSourceState {
    int32_t uid = -1;
    int32_t pid = -1;
};

}  // namespace android
