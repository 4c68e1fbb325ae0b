/*
 * Create checks the init record and returns a handle whose codec is already started. Process feeds
 * it one input and hands finished PCM to pfnOut before returning, and Destroy releases the handle.
 */
#pragma once
// The AAC decoder library: ADTS-framed AAC to 16-bit PCM through the
// platform's media codec, on the caller's thread.

#include <stdint.h>

#include "AacCommon.h"

extern "C" {

typedef AacInitParams ADecInitParams;

struct ADecInputData {
    const uint8_t* bsBuf;
    int32_t bsLength;
    int64_t pts;
};

// Passed to pfnOut; buffer is codec memory and valid only during that call.
struct ADecOutputData {
    const uint8_t* buffer;
    int32_t length;
    int64_t pts;
};

struct ADecHandle {
    AMediaCodec* codec;
    // A copy, so the caller's record may go after Create, but priv must stay usable for as long as
    // Process is called.
    ADecInitParams init;
    AMediaFormat* format;
    // Non-zero while the codec is started.
    uint8_t running;
};

extern AudioEncAbility g_audioDecAbility[];
extern int32_t g_audioDecAbilityCnt;

int AudioDecoderGetAbility(AudioEncAbility* audioDecAbility, int32_t maxEncNum, int32_t* audioDecCnt);
int AudioDecoderCreate(ADecHandle** out, const ADecInitParams* init);
int AudioDecoderConfigure(ADecHandle* handle);
int AudioDecoderProcess(ADecHandle* handle, const ADecInputData* input);
int AudioDecoderDestroy(ADecHandle** handle);

int FindAdecAbilityIndex(int32_t codecType);
int CheckADecInitParams(const ADecInitParams* init);
int ADecGetSampleIndex(int32_t sampleRate);
int ADecBuildConfigureString(const ADecInitParams* init, AMediaFormat* format);
int InputAudioBsData(AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts);
int CheckInputData(const ADecInputData* input);
void ADecAddAdtsHead(int32_t profile, int32_t sampleIndex, int32_t channels, uint8_t* out, int32_t frameLength);
int GetDecoderOutData(AMediaCodec* codec, const ADecInitParams* init);
}
