/*
 * Exposes the encoder through C linkage around one AEncHandle. A caller creates the handle from
 * AEncInitParams, configures it with AEncCfgParams, which starts the codec, then passes PCM blocks
 * in AEncInputData; finished frames come back through the pfnOut callback as AEncOutputData. The
 * handle keeps copies of both parameter structs and is released by AudioEncoderDestory.
 */
#pragma once
// The AAC encoder library: 16-bit PCM to ADTS-framed AAC (Low Complexity)
// through the platform's media codec, on the caller's thread.

#include <stdint.h>

#include "AacCommon.h"

extern "C" {

typedef AacInitParams AEncInitParams;

struct AEncCfgParams {
    int32_t bitrate;
    int32_t maxBitrate;
    int32_t rcType;
};

struct AEncInputData {
    const uint8_t* pcmDataBuf;
    int32_t pcmLength;
    int64_t pts;
};

struct AEncOutputData {
    // Points at memory that lives only until the callback returns.
    const uint8_t* buffer;
    int32_t length;
    int64_t pts;
};

struct AEncHandle {
    AMediaCodec* codec;
    AEncInitParams init;
    AEncCfgParams cfg;
    AMediaFormat* format;
    // 1 from a successful start until the next stop; tells configure and destroy whether the codec
    // has to be stopped.
    uint8_t running;
};

extern AudioEncAbility g_audioEncAbility[];
extern int32_t g_audioEncAbilityCnt;

int AudioEncoderGetAbility(AudioEncAbility* audioEncAbility, int32_t maxEncNum, int32_t* audioEncCnt);
int AudioEncoderCreate(AEncHandle** out, const AEncInitParams* init);
int AudioEncoderConfigure(AEncHandle* handle, AEncCfgParams* cfg);
int AudioEncoderProcess(AEncHandle* handle, const AEncInputData* input);
int AudioEncoderDestory(AEncHandle** handle);

int FindAencAbilityIndex(int32_t codecType);
int CheckAEncInitParams(const AEncInitParams* init);
int CheckCfgParams(AEncCfgParams* cfg);
int GetSampleIndex(int32_t sampleRate);
int BuildConfigureFormatString(const AEncInitParams* init, const AEncCfgParams* cfg, AMediaFormat* format);
int InputPcmData(AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts);
int CheckInputPcmData(const AEncInputData* input);
void AddAdtsHead(int32_t profile, int32_t sampleIndex, int32_t channels, uint8_t* out, int32_t frameLength);
int GetEncoderOutData(AMediaCodec* codec, const AEncInitParams* init, int64_t pts);
}
