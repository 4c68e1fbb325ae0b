#pragma once
// Hardware decoder of the hosting application's platform, driven through
// the Java media classes over JNI. Results 1 success, 0 failure unless said.

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MediaCodecConfig {
    uint8_t isVideo;  // not 0: video; 0: audio
    char mime[256];
    int32_t width;
    int32_t height;
    const uint8_t* csd0;
    int32_t csd0Length;
    const uint8_t* csd1;
    int32_t csd1Length;
    int32_t sampleRate;
    int32_t channelCount;
} MediaCodecConfig;

enum {
    MEDIA_CODEC_STATUS_NONE = 0,
    MEDIA_CODEC_STATUS_CONFIGURED = 1,
    MEDIA_CODEC_STATUS_STARTED = 2,
    MEDIA_CODEC_STATUS_STOPPED = 3,
    MEDIA_CODEC_STATUS_RELEASED = 4,
};

typedef struct MediaCodecContext MediaCodecContext;

// The context with every Java class and member looked up; null when one is missing.
MediaCodecContext* init_media_codec(JNIEnv* env);
int media_codec_set_config_info(JNIEnv* env, MediaCodecContext* ctx, const MediaCodecConfig* config);
int media_codec_start(JNIEnv* env, MediaCodecContext* ctx);
int media_codec_decode(JNIEnv* env, MediaCodecContext* ctx, const uint8_t* data, int size, uint32_t ptsLow,
                       uint32_t ptsHigh);
// An output index >= 0 with *out pointing at the context's copy of the
// frame (valid until the next call), -2 format changed, -3 buffers changed,
// else what the codec returned.
int media_codec_get_frame(JNIEnv* env, MediaCodecContext* ctx, uint8_t** out, int* outLength, uint32_t timeoutLow,
                          uint32_t timeoutHigh);
int media_codec_release_output(JNIEnv* env, MediaCodecContext* ctx, int index);
int media_codec_stop(JNIEnv* env, MediaCodecContext* ctx);
int uninit_media_codec(JNIEnv* env, MediaCodecContext* ctx);
// The name of the decoder found for mime into out (256 bytes, cut to 255).
int media_codec_get_codec_name(JNIEnv* env, MediaCodecContext* ctx, const char* mime, char* out);
int media_codec_get_format(MediaCodecContext* ctx);
int media_codec_get_width(MediaCodecContext* ctx);
int media_codec_get_height(MediaCodecContext* ctx);
int media_codec_get_status(MediaCodecContext* ctx);

#ifdef __cplusplus
}
#endif
