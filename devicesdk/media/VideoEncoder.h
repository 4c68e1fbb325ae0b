/*
 * Declares a C interface in which a handle is created from VEncInitParams, set up with
 * VEncCfgParams, fed one picture per VideoEncoderProcess call and destroyed through a pointer to
 * the handle. Encoded bytes come back through pfnOut with the caller's priv, on the output thread
 * and not from the call that took the picture, so state shared between callback and caller needs a
 * lock. The inner steps, such as the parameter checks and the start-code test, are declared as
 * well and can be called on their own.
 */
#pragma once
// The video encoder library: YUV 4:2:0 pictures to H.264 or H.265 through
// the platform's media codec, one output thread per encoder.

#include <stdint.h>

#include <atomic>
#include <pthread.h>

#include "media/NdkMediaCodec.h"

extern "C" {

enum {
    VENC_ERR_NULL = -300000,
    VENC_ERR_MAX_ENC_NUM = -300001,
    VENC_ERR_CODEC_TYPE = -300003,
    VENC_ERR_SIZE = -300004,
    VENC_ERR_PROFILE = -300005,
    VENC_ERR_COLOR = -300006,
    VENC_ERR_CREATE = -300007,
    VENC_ERR_CONFIG = -300008,
    VENC_ERR_CONFIGURE = -300009,
    VENC_ERR_START = -300010,
    VENC_ERR_INPUT = -300011,
    VENC_ERR_MEMORY = -300013,
    VENC_ERR_PICTURE_SIZE = -300014,
};

enum { AENC_RC_CBR = 0 };

// The two masks hold one bit per value: a cspTypeMask of 3 takes cspType 0 and 1, and a
// profileMask of 7 leaves out profile 3.
struct VideoEncAbility {
    int32_t codecType;
    int32_t cspTypeMask;
    int32_t maxWidth;
    int32_t maxHeight;
    int32_t minWidth;
    int32_t minHeight;
    int32_t attr6;
    int32_t attr7;
    int32_t profileMask;
    int32_t attr9;
    int32_t attrFlag;  // used as one byte
};

struct VEncOutputData {
    const uint8_t* buffer;
    int32_t length;
    int64_t pts;
};

typedef void (*VEncOutputFn)(const VEncOutputData* out, void* priv);

struct VEncInitParams {
    int32_t codecType;
    int32_t profile;
    int32_t width;
    int32_t height;
    int32_t cspType;
    void* priv;
    VEncOutputFn pfnOut;
};

struct VEncCfgParams {
    int32_t keyInterval;
    int32_t frameRate;
    int32_t bitrate;
    int32_t maxBitrate;
    int32_t rcType;
};

struct VEncInputData {
    const uint8_t* yuvDataBuf;
    int32_t picWidth;
    int32_t picHeight;
    int32_t picStride;
    int64_t pts;
};

// The codec's configuration data (parameter sets), put in front of key
// frames that do not carry their own.
struct VEncCsdStore {
    uint8_t csdFlag;
    // Heap memory of csdLength bytes; whoever owns the store releases it with free.
    uint8_t* csdBuffer;
    int32_t csdLength;
};

struct VEncHandle {
    AMediaCodec* codec;
    VEncInitParams init;
    VEncCfgParams cfg;
    AMediaFormat* format;
    VEncCsdStore csd;
    std::atomic<bool> running;  // read by the output thread after every wait
    pthread_t outputThread;
};

extern VideoEncAbility g_videoEncAbility[];
extern int32_t g_videoEncAbilityCnt;

int VideoEncoderGetAbility(VideoEncAbility* videoEncAbility, int32_t maxEncNum, int32_t* videoEncCnt);
int VideoEncoderCreate(VEncHandle** out, const VEncInitParams* init);
int VideoEncoderConfigure(VEncHandle* handle, VEncCfgParams* cfg);
int VideoEncoderProcess(VEncHandle* handle, const VEncInputData* input);
int VideoEncoderDestory(VEncHandle** handle);

const char* GetMimeStringByCodecType(int32_t codecType);
int GetSupportColorFormat(int32_t codecType, int32_t* cspTypeMask);
int FindVencAbilityIndex(int32_t codecType);
int CheckVEncInitParams(const VEncInitParams* init);
// Takes cfg without const because the check also writes to it: an rcType of 5 or 2 comes back as 0
// (AENC_RC_CBR). Run it before BuildConfigureString, which derives the key frame interval from
// keyInterval and frameRate; a frameRate of 0 is refused here.
int VEncCheckCfgParams(VEncCfgParams* cfg);
int BuildConfigureString(const VEncInitParams* init, const VEncCfgParams* cfg, AMediaFormat* format, bool flexible);
int StartVEncOuputThd(VEncHandle* handle);
void StopVEncOuputThd(VEncHandle* handle);
void* GetVEncOutDataTask(void* handle);
int InputYuvData(AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts);
int CheckInputYuvData(const VEncInitParams* init, const VEncInputData* input);
bool IsHaveSps(const uint8_t* bytes, int32_t length);
void SaveCsdBufferData(const uint8_t* bytes, int32_t size, VEncCsdStore* store);
void OutputVideoBitstream(const uint8_t* bytes, int32_t size, const VEncInitParams* init, const VEncCsdStore* store,
                          const AMediaCodecBufferInfo* info);
}
