#pragma once
// What the AAC encoder and decoder share: the ability row, the parameter
// checks, the sampling-frequency index, the ADTS header and the input step.
// Each library passes its error base and its own log texts.

#include <stdint.h>

#include "media/NdkMediaCodec.h"

extern "C" {

struct AudioEncAbility {
    int32_t codecType;
    int32_t maxChannels;
    int32_t minChannels;
    int32_t maxSampleRate;
    int32_t minSampleRate;
    int32_t maxBitWidth;
    int32_t minBitWidth;
    int32_t pcmStoreTypeMask;
    int32_t attr8;
    int32_t attr9;
};

typedef void (*AacOutputFn)(const void* out, void* priv);

// The creation record of both libraries (AEncInitParams, ADecInitParams).
struct AacInitParams {
    int32_t codecType;
    int32_t channels;
    int32_t sampleRate;
    int32_t bitWidth;
    int32_t pcmStoreType;
    void* priv;
    AacOutputFn pfnOut;
};
}

enum {
    AAC_ERR_NULL = 0,
    AAC_ERR_MAX_NUM = -1,
    AAC_ERR_CHANNELS = -2,
    AAC_ERR_CODEC_TYPE = -3,
    AAC_ERR_STORE_TYPE = -4,
    AAC_ERR_BIT_WIDTH = -5,
    AAC_ERR_SAMPLE_RATE = -6,
    AAC_ERR_CREATE = -7,
    AAC_ERR_CONFIG = -8,
    AAC_ERR_CONFIGURE = -9,
    AAC_ERR_START = -10,
    AAC_ERR_INPUT = -11,
    AAC_ERR_OUTPUT_MEMORY = -12,
    AAC_ERR_MEMORY = -13,
};

struct AacTexts {
    int base;                  // -100000 encoder, -200000 decoder
    bool encoder;
    const char* countNull;     // "audioEncCnt %p is null"
    const char* arrayNull;     // "audioEncAbility %p is null"
    const char* tooSmall;      // GetAbility's "too small" line
    const char* badCodecType;  // codec type not AAC
    const char* noRow;         // no table row for the codec type
    const char* badStoreType;  // "invalid audio enc pcmStoreType %d, pcmStoreTypeMask %d"
    const char* inputException;
    const char* invalidIndex;
    const char* noInputMemory;
    const char* inputQueued;
    const char* handleFailed;  // no memory for the handle
    const char* formatFailed;  // no format object
    const char* notSupported;  // "not support %d audio codec"
    const char* createFailed;  // the platform made no codec
    const char* destroyNull;   // Destroy without a handle, "%p"
};

extern const AudioEncAbility kAacAbility;

int aac_get_ability(const AacTexts& t, const AudioEncAbility* table, int32_t rows, AudioEncAbility* out,
                    int32_t maxNum, int32_t* count);
int aac_find_ability(const AacTexts& t, const AudioEncAbility* table, int32_t rows, int32_t codecType);
int aac_check_init(const AacTexts& t, const AudioEncAbility* table, int32_t rows, const AacInitParams* init);
// The ISO/IEC 14496-3 sampling-frequency index, or -1.
int aac_sample_index(int32_t sampleRate);
// The same, or the library's sample-rate error with its log line.
int aac_sample_index_checked(const AacTexts& t, int32_t sampleRate);
void aac_adts_head(int32_t profile, int32_t sampleIndex, int32_t channels, uint8_t* out, int32_t frameLength);
int aac_input(const AacTexts& t, AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts);

