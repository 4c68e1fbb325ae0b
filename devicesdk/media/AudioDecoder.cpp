// The AAC decoder: ADTS-framed AAC in, PCM out, collected on the caller's
// thread after each input. It configures itself when created.

#include "AudioDecoder.h"

#include "AacHandle.h"
#include "MediaLog.h"

namespace {

constexpr int kBase = -200000;
// In microseconds. GetDecoderOutData waits up to this long for each buffer, so a Process call that
// reaches the drain can spend these 5 ms finding that no more output is ready.
constexpr int64_t kOutputWaitUs = 5000;
constexpr int32_t kProfileLowComplexity = 2;

// Filled by position, in the field order of AacTexts. Swapped texts would still compile, but most
// are printf formats whose placeholders must match the arguments the shared functions pass. The
// false makes aac_new_handle create a decoder.
const AacTexts kTexts = {
    kBase,
    false,
    "audioDecCnt %p is null",
    "audioDecAbility %p is null",
    "audioDecAbility is too small %d, support codec cnt %d",
    "invalid audio dec codecType %d, range [%d %d]",
    "init audo dec params can match any one ability, codecType %d",
    "invalid audio dec pcmStoreType %d, pcmStoreTypeMask %d",
    "audio decoder dequeueInputBuffer had an exception",
    "audio decoder get some invalid bufIndex:%zu",
    "audio decoder get intput buffer, but data addree is null",
    "get avaliable buffer, insert audio bs frame into bs list",
    "create AMediaFormat_new for audio decoder failed",
    "create AMediaFormat_new for audio decoder failed",
    "not support %d audio dec codec",
    "create audio decoder failed",
    "input handle is null, handle %p",
};

}  // namespace

extern "C" {

// The decoder's own copy of the shared row. kAacAbility consists of constants, so it is set before
// this copy is made, whichever source is initialised first.
AudioEncAbility g_audioDecAbility[] = {kAacAbility};
// Must equal the number of rows above, since the shared loops run up to it.
int32_t g_audioDecAbilityCnt = 1;

int AudioDecoderGetAbility(AudioEncAbility* audioDecAbility, int32_t maxEncNum, int32_t* audioDecCnt)
{
    MEDIA_LOGD("audioDecAbility %p maxEncNum %d audioDecCnt %p", static_cast<void*>(audioDecAbility), maxEncNum,
               static_cast<void*>(audioDecCnt));
    return aac_get_ability(kTexts, g_audioDecAbility, g_audioDecAbilityCnt, audioDecAbility, maxEncNum,
                           audioDecCnt);
}

int FindAdecAbilityIndex(int32_t codecType)
{
    return aac_find_ability(kTexts, g_audioDecAbility, g_audioDecAbilityCnt, codecType);
}

int CheckADecInitParams(const ADecInitParams* init)
{
    return aac_check_init(kTexts, g_audioDecAbility, g_audioDecAbilityCnt, init);
}

int ADecGetSampleIndex(int32_t sampleRate) { return aac_sample_index_checked(kTexts, sampleRate); }

void ADecAddAdtsHead(int32_t profile, int32_t sampleIndex, int32_t channels, uint8_t* out, int32_t frameLength)
{
    aac_adts_head(profile, sampleIndex, channels, out, frameLength);
}

// Fills the format from the init record. It runs again on each configure, when the same keys are
// simply set anew.
int ADecBuildConfigureString(const ADecInitParams* init, AMediaFormat* format)
{
    AMediaFormat_setString(format, AMEDIAFORMAT_KEY_MIME, "audio/mp4a-latm");
    // The ability check tests only the range, so a rate such as 10000 passes there and is refused
    // here, because it has no index.
    int index = ADecGetSampleIndex(init->sampleRate);
    if (index < 0) {
        MEDIA_LOGE("get sampleRate %d adts sample index failed, ret %d", init->sampleRate, index);
        return kBase + AAC_ERR_SAMPLE_RATE;
    }
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_CHANNEL_COUNT, init->channels);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_SAMPLE_RATE, init->sampleRate);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_AAC_PROFILE, kProfileLowComplexity);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_IS_ADTS, 1);
    // AudioSpecificConfig: object type 2, the frequency index, the channels.
    const uint8_t csd[2] = {static_cast<uint8_t>(0x10 + index / 2),
                            static_cast<uint8_t>(((index & 1) ? 0x80 : 0) + init->channels * 8)};
    // The index straddles the two bytes, with its lowest bit on top of the second. 44100 Hz stereo
    // (index 4) gives 12 10; 48000 Hz mono (index 3) gives 11 88.
    AMediaFormat_setBuffer(format, AMEDIAFORMAT_KEY_CSD_0, csd, sizeof csd);
    MEDIA_LOGD("audio decoder init params: %s", AMediaFormat_toString(format));
    return 0;
}

// Also usable on a handle that already runs: it is stopped, given a freshly filled format and
// started again. After a failure running is 0, and the handle still has to be destroyed.
int AudioDecoderConfigure(ADecHandle* handle)
{
    if (handle == nullptr) {
        MEDIA_LOGE("input adec handle is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    // The platform refuses to configure a started codec; stopping it first makes it configurable
    // again.
    if (handle->running != 0) {
        AMediaCodec_stop(handle->codec);
        handle->running = 0;
    }
    int ret = ADecBuildConfigureString(&handle->init, handle->format);
    if (ret != 0) return ret;
    // No surface, no crypto and flags 0, which means a decoder.
    media_status_t status = AMediaCodec_configure(handle->codec, handle->format, nullptr, nullptr, 0);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("configure audio decoder failed, status %d", status);
        return kBase + AAC_ERR_CONFIGURE;
    }
    status = AMediaCodec_start(handle->codec);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("configure audio decoder failed, status %d", status);
        // Stopped here because running is still 0, so AudioDecoderDestroy would not do it.
        AMediaCodec_stop(handle->codec);
        return kBase + AAC_ERR_START;
    }
    // Set only once the start has succeeded; destroy and the next configure rely on it to know
    // whether a stop is due.
    handle->running = 1;
    MEDIA_LOGD("audio decoder init success");
    return 0;
}

// The parameters are checked before anything is allocated, so those errors leave *out as it was.
// Later failures destroy the handle and set *out to null, leaving the caller nothing to release.
int AudioDecoderCreate(ADecHandle** out, const ADecInitParams* init)
{
    if (out == nullptr || init == nullptr) return kBase + AAC_ERR_NULL;
    int ret = CheckADecInitParams(init);
    if (ret != 0) return ret;
    // Cleans up after its own failures through the destroy function passed in, so no second
    // destroy follows here.
    ret = aac_new_handle(kTexts, out, init, AudioDecoderDestroy);
    if (ret != 0) return ret;
    ret = AudioDecoderConfigure(*out);
    // The result of the destroy is dropped so that the caller sees why configuring failed.
    if (ret != 0) AudioDecoderDestroy(out);
    return ret;
}

int CheckInputData(const ADecInputData* input)
{
    if (input->bsBuf == nullptr) {
        MEDIA_LOGE("input data bsBuf  %p is NULL", static_cast<const void*>(input->bsBuf));
        return kBase + AAC_ERR_NULL;
    }
    // An empty input gets the same code as a null one, -200000, and never reaches the codec.
    if (input->bsLength < 1) {
        MEDIA_LOGE("input data bsLength  %d too small", input->bsLength);
        return kBase + AAC_ERR_NULL;
    }
    return 0;
}

int InputAudioBsData(AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts)
{
    return aac_input(kTexts, codec, bytes, size, pts);
}

// Delivers output until none is ready. A negative index of any kind ends the loop with 0, and what
// the codec finishes later is fetched by the next call.
int GetDecoderOutData(AMediaCodec* codec, const ADecInitParams* init)
{
    for (;;) {
        AMediaCodecBufferInfo info;
        ssize_t idx = AMediaCodec_dequeueOutputBuffer(codec, &info, kOutputWaitUs);
        if (idx < 0) return 0;
        const size_t slot = static_cast<size_t>(idx);
        size_t capacity = 0;
        uint8_t* memory = AMediaCodec_getOutputBuffer(codec, slot, &capacity);
        if (memory == nullptr) {
            MEDIA_LOGE("audio decoder: AMediaCodec_getOutputBuffer [%p] is NULL, some error happen",
                       static_cast<void*>(memory));
            // Released on this path too, or the codec would be short of one output buffer.
            AMediaCodec_releaseOutputBuffer(codec, slot, false);
            return kBase + AAC_ERR_OUTPUT_MEMORY;
        }
        AMediaFormat* format = AMediaCodec_getOutputFormat(codec);
        // Without a format the frame is dropped: pfnOut is not called and the loop goes on to the
        // next buffer.
        if (format == nullptr) {
            MEDIA_LOGW("dec out format is NULL");
            AMediaCodec_releaseOutputBuffer(codec, slot, false);
            continue;
        }
        if (init->pfnOut != nullptr) {
            // The record is on the stack and its buffer is codec memory, released right after this
            // step, so pfnOut must copy whatever it wants to keep.
            const ADecOutputData out{memory, info.size, info.presentationTimeUs};
            init->pfnOut(&out, init->priv);
        }
        MEDIA_LOGD("audio pcm length %d , dec out format: %s timeUs %lld", info.size, AMediaFormat_toString(format),
                   static_cast<long long>(info.presentationTimeUs));
        // Each AMediaCodec_getOutputFormat call returns a format that the caller owns, so it is
        // deleted once per frame.
        AMediaFormat_delete(format);
        AMediaCodec_releaseOutputBuffer(codec, slot, false);
    }
}

// Feeds one input, then drains the output on the same thread, so pfnOut runs inside this call. The
// result of a valid call is that of the drain.
int AudioDecoderProcess(ADecHandle* handle, const ADecInputData* input)
{
    if (handle == nullptr) {
        MEDIA_LOGE("input adec handle is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    if (input == nullptr) {
        MEDIA_LOGE("inputData is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    int ret = CheckInputData(input);
    if (ret != 0) return ret;
    // A failed input only logs a warning. Draining still goes ahead, which gives the codec back
    // the output buffers it may need before it can take more input.
    if (InputAudioBsData(handle->codec, input->bsBuf, input->bsLength, input->pts) != 0)
        MEDIA_LOGW("can not input audio bs data, maybe mediacodec idle input buffer is empyt");
    return GetDecoderOutData(handle->codec, &handle->init);
}

// Sets *handle to null, so a second call through the same pointer returns -200000 instead of
// touching freed memory.
int AudioDecoderDestroy(ADecHandle** handle) { return aac_destroy_handle(kTexts, handle); }
}
