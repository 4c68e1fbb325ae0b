// The AAC encoder: PCM in, one ADTS-framed AAC frame out per codec buffer,
// collected on the caller's thread after each input.

#include "AudioEncoder.h"

#include <stdlib.h>

#include <vornsec.h>

#include "MediaLog.h"

namespace {

// Error results are this base plus an AAC_ERR_* code. The sum has to stay negative, because
// GetSampleIndex returns it in the same int as a valid index and its callers test for index < 0.
constexpr int kBase = -100000;
constexpr int32_t kMaxPayload = 0x8000000;
constexpr int64_t kOutputWaitUs = 10000;
constexpr int32_t kProfileLowComplexity = 2;

// Filled by position: the base first, then the messages in the order AacTexts declares them. The
// messages hold printf conversions, so a reworded one must keep them in number, type and order.
const AacTexts kTexts = {
    kBase,
    "audioEncCnt %p is null",
    "audioEncAbility %p is null",
    "audioEncAbility is too small %d, some ability can not fill, support codec cnt %d",
    "invalid audio enc codecType %d, range [%d %d]",
    "init audo enc params can match any one ability, codecType %d",
    "invalid audio enc pcmStoreType %d, pcmStoreTypeMask %d",
    "audio encoder AMediaCodec_dequeueInputBuffer() had an exception",
    "audio encoder get some invalid bufIndex:%zu",
    "audio encoder get intput buffer, but data addree is null",
    "get avaliable buffer, insert audio pcm frame into pcm list",
};

}  // namespace

extern "C" {

AudioEncAbility g_audioEncAbility[] = {kAacAbility};
int32_t g_audioEncAbilityCnt = 1;

int AudioEncoderGetAbility(AudioEncAbility* audioEncAbility, int32_t maxEncNum, int32_t* audioEncCnt)
{
    MEDIA_LOGD("audioEncAbility %p maxEncNum %d audioEncCnt %p", static_cast<void*>(audioEncAbility), maxEncNum,
               static_cast<void*>(audioEncCnt));
    return aac_get_ability(kTexts, g_audioEncAbility, g_audioEncAbilityCnt, audioEncAbility, maxEncNum,
                           audioEncCnt);
}

int FindAencAbilityIndex(int32_t codecType)
{
    return aac_find_ability(kTexts, g_audioEncAbility, g_audioEncAbilityCnt, codecType);
}

int CheckAEncInitParams(const AEncInitParams* init)
{
    return aac_check_init(kTexts, g_audioEncAbility, g_audioEncAbilityCnt, init);
}

// Maps a rate to its ADTS frequency index. A negative answer from aac_sample_index is logged and
// replaced by this library's own code, so callers can tell success by the sign alone.
int GetSampleIndex(int32_t sampleRate)
{
    int index = aac_sample_index(sampleRate);
    if (index >= 0) return index;
    MEDIA_LOGE("unsupport sample rate, can not match any one in adts head index, sampleRate %d", sampleRate);
    return kBase + AAC_ERR_SAMPLE_RATE;
}

// Needs room for the 7 header bytes at out. frameLength counts the header as well as the payload:
// a 200-byte payload is passed as 207.
void AddAdtsHead(int32_t profile, int32_t sampleIndex, int32_t channels, uint8_t* out, int32_t frameLength)
{
    aac_adts_head(profile, sampleIndex, channels, out, frameLength);
}

// Builds the handle in steps and publishes it in *out early, so that a later failure can go
// through AudioEncoderDestory, which releases what exists so far and sets *out back to null. If a
// parameter check fails, *out is left untouched. The codec is created here but started by
// AudioEncoderConfigure.
int AudioEncoderCreate(AEncHandle** out, const AEncInitParams* init)
{
    if (out == nullptr || init == nullptr) return kBase + AAC_ERR_NULL;
    int ret = CheckAEncInitParams(init);
    if (ret != 0) return ret;
    // Every frame goes to the callback; without one the first would crash.
    if (init->pfnOut == nullptr) {
        MEDIA_LOGE("input output callback pfnOut is null");
        return kBase + AAC_ERR_NULL;
    }
    AEncHandle* h = static_cast<AEncHandle*>(malloc(sizeof(AEncHandle)));
    if (h == nullptr) {
        MEDIA_LOGE("malloc for audio encoder handle failed");
        return kBase + AAC_ERR_MEMORY;
    }
    *out = h;
    // Zeroed members mean not created yet: AudioEncoderDestory decides by them what to delete or
    // stop. If the clearing itself fails they can't be relied on, so the handle is freed directly.
    ret = memset_s(h, sizeof *h, 0, sizeof *h);
    if (ret != 0) {
        free(h);
        *out = nullptr;
        return ret;
    }
    h->format = AMediaFormat_new();
    if (h->format == nullptr) {
        MEDIA_LOGE("create AMediaFormat_new for audio encoder failed");
        AudioEncoderDestory(out);
        return kBase + AAC_ERR_MEMORY;
    }
    if (init->codecType != 0) {
        MEDIA_LOGE("not support %d audio codec", init->codecType);
        AudioEncoderDestory(out);
        return kBase + AAC_ERR_CODEC_TYPE;
    }
    h->codec = AMediaCodec_createEncoderByType("audio/mp4a-latm");
    if (h->codec == nullptr) {
        MEDIA_LOGE("create audio encoder failed");
        AudioEncoderDestory(out);
        return kBase + AAC_ERR_CREATE;
    }
    // The parameters are copied, so the caller's struct may go away after this call; the callback
    // and priv stay in use.
    ret = memcpy_s(&h->init, sizeof h->init, init, sizeof *init);
    if (ret != 0) {
        AudioEncoderDestory(out);
        return ret;
    }
    return 0;
}

// Corrects what it can and refuses the rest. It writes to the caller's struct: an rcType of 1 or
// 2, or one out of range, becomes 0.
int CheckCfgParams(AEncCfgParams* cfg)
{
    // As unsigned, a negative rcType turns into a huge number: -1 becomes 4294967295 and fails the
    // same test as 3.
    if (static_cast<uint32_t>(cfg->rcType) > 2) {
        MEDIA_LOGW("input ratecontrol type is invalid, set it to default value AENC_RC_CBR");
        cfg->rcType = 0;
    } else if (cfg->rcType != 0) {
        MEDIA_LOGW("mediacodec aac encoder just support cbr, set rctype %d to cbr %d", cfg->rcType, 0);
        cfg->rcType = 0;
    }
    if (cfg->bitrate < 1) {
        MEDIA_LOGE("bitrate %d kbps is invalid, should be > 0", cfg->bitrate);
        return kBase + AAC_ERR_CONFIG;
    }
    if (cfg->maxBitrate < cfg->bitrate) {
        MEDIA_LOGE("bitrate %d kbps should be < maxbitrate %d", cfg->bitrate, cfg->maxBitrate);
        return kBase + AAC_ERR_CONFIG;
    }
    return 0;
}

int BuildConfigureFormatString(const AEncInitParams* init, const AEncCfgParams* cfg, AMediaFormat* format)
{
    // The index itself is not put in the format. It is looked up to refuse a rate that the ADTS
    // header of the output frames could not express.
    int index = GetSampleIndex(init->sampleRate);
    MEDIA_LOGD("sampleRate %d adtsSampleIndex %d", init->sampleRate, index);
    if (index < 0) return kBase + AAC_ERR_SAMPLE_RATE;
    if (init->codecType != 0) {
        MEDIA_LOGE("unsupport audio codec type %d", init->codecType);
        return kBase + AAC_ERR_CODEC_TYPE;
    }
    AMediaFormat_setString(format, AMEDIAFORMAT_KEY_MIME, "audio/mp4a-latm");
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_CHANNEL_COUNT, init->channels);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_BIT_RATE, cfg->bitrate);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_SAMPLE_RATE, init->sampleRate);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_AAC_PROFILE, kProfileLowComplexity);
    // The codec is asked for raw AAC frames because GetEncoderOutData puts the ADTS header on
    // itself; with 1 here a frame could end up with two headers.
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_IS_ADTS, 0);
    MEDIA_LOGD("audio encoder init params: %s", AMediaFormat_toString(format));
    return 0;
}

int AudioEncoderConfigure(AEncHandle* handle, AEncCfgParams* cfg)
{
    if (handle == nullptr) {
        MEDIA_LOGE("input aenc handle is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    if (cfg == nullptr) {
        MEDIA_LOGE("input cfgEncParams is null, cfgEncParams %p", static_cast<void*>(cfg));
        return kBase + AAC_ERR_NULL;
    }
    // A started codec can't be configured again, so it is stopped first. If the new settings are
    // then refused, the encoder stays stopped with running at 0.
    if (handle->running != 0) {
        AMediaCodec_stop(handle->codec);
        handle->running = 0;
    }
    int ret = CheckCfgParams(cfg);
    if (ret != 0) return ret;
    ret = BuildConfigureFormatString(&handle->init, cfg, handle->format);
    if (ret != 0) return ret;
    ret = memcpy_s(&handle->cfg, sizeof handle->cfg, cfg, sizeof *cfg);
    if (ret != 0) return ret;
    media_status_t status =
        AMediaCodec_configure(handle->codec, handle->format, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("configure audio encoder failed, status %d", status);
        return kBase + AAC_ERR_CONFIGURE;
    }
    status = AMediaCodec_start(handle->codec);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("configure audio encoder failed, status %d", status);
        AMediaCodec_stop(handle->codec);
        return kBase + AAC_ERR_START;
    }
    handle->running = 1;
    MEDIA_LOGD("audio encoder init success");
    return 0;
}

int CheckInputPcmData(const AEncInputData* input)
{
    if (input->pcmDataBuf == nullptr) {
        MEDIA_LOGE("input data pcmDataBuf  %p is NULL", static_cast<const void*>(input->pcmDataBuf));
        return kBase + AAC_ERR_NULL;
    }
    if (input->pcmLength < 1) {
        MEDIA_LOGE("input data pcmLength  %d too small", input->pcmLength);
        return kBase + AAC_ERR_NULL;
    }
    return 0;
}

int InputPcmData(AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts)
{
    return aac_input(kTexts, codec, bytes, size, pts);
}

// Drains the codec: takes output buffers until a dequeue gives none, and hands the AAC frames to
// pfnOut on this thread. Frames from one call share the pts passed in; the time in the codec's
// info is not used.
int GetEncoderOutData(AMediaCodec* codec, const AEncInitParams* init, int64_t pts)
{
    for (;;) {
        AMediaCodecBufferInfo info;
        ssize_t idx = AMediaCodec_dequeueOutputBuffer(codec, &info, kOutputWaitUs);
        // Negative covers the 10 ms timeout and also notices such as a changed format. Both end
        // the drain without an error, and output still in the codec is picked up after a later
        // input.
        if (idx < 0) return 0;
        const size_t slot = static_cast<size_t>(idx);
        size_t capacity = 0;
        uint8_t* memory = AMediaCodec_getOutputBuffer(codec, slot, &capacity);
        if (memory == nullptr) {
            AMediaCodec_releaseOutputBuffer(codec, slot, false);
            return kBase + AAC_ERR_OUTPUT_MEMORY;
        }
        // The codec's AudioSpecificConfig is no AAC frame: framed, it would
        // reach decoders as a broken first frame.
        if ((info.flags & AMEDIACODEC_BUFFER_FLAG_CODEC_CONFIG) != 0 || info.size <= 0) {
            AMediaCodec_releaseOutputBuffer(codec, slot, false);
            continue;
        }
        const int32_t payload = info.size >= kMaxPayload ? kMaxPayload : info.size;
        AMediaFormat* format = AMediaCodec_getOutputFormat(codec);
        if (format == nullptr) {
            AMediaCodec_releaseOutputBuffer(codec, slot, false);
            continue;
        }
        int ret = 0;
        const int index = GetSampleIndex(init->sampleRate);
        uint8_t* frame = nullptr;
        if (index < 0) {
            ret = kBase + AAC_ERR_SAMPLE_RATE;
        } else if ((frame = static_cast<uint8_t*>(malloc(static_cast<size_t>(payload) + 7))) == nullptr) {
            ret = kBase + AAC_ERR_MEMORY;
        } else {
            ret = memcpy_s(frame + 7, static_cast<size_t>(payload), memory, static_cast<size_t>(payload));
        }
        if (ret == 0) {
            AddAdtsHead(kProfileLowComplexity, index, init->channels, frame, payload + 7);
            // The frame is freed right after the callback returns, so pfnOut has to copy what it
            // wants to keep.
            const AEncOutputData out{frame, payload + 7, pts};
            init->pfnOut(&out, init->priv);
            MEDIA_LOGD("audio bitstream length %d , enc out format: %s ts:%lld", payload,
                       AMediaFormat_toString(format), static_cast<long long>(pts));
        }
        // Success and failure both come through here, so the frame, the format and the codec's
        // slot are given back before an error leaves the loop. free accepts a frame that is still
        // null.
        free(frame);
        AMediaFormat_delete(format);
        AMediaCodec_releaseOutputBuffer(codec, slot, false);
        if (ret != 0) return ret;
    }
}

// Feeds one PCM block and then collects what the codec has ready, so pfnOut may run zero, one or
// several times before the return. If the input step fails, no output is collected.
// AudioEncoderConfigure must have started the codec.
int AudioEncoderProcess(AEncHandle* handle, const AEncInputData* input)
{
    if (handle == nullptr) {
        MEDIA_LOGE("input aenc handle is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    if (input == nullptr) {
        MEDIA_LOGE("input inputAudioEnc is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    int ret = CheckInputPcmData(input);
    if (ret != 0) return ret;
    ret = InputPcmData(handle->codec, input->pcmDataBuf, input->pcmLength, input->pts);
    if (ret != 0) return ret;
    return GetEncoderOutData(handle->codec, &handle->init, input->pts - 10);
}

// Also cleans up half-built handles from AudioEncoderCreate, hence the tests for null members. A
// running codec is stopped before it is deleted. Clearing *handle makes a second call return an
// error instead of freeing twice.
int AudioEncoderDestory(AEncHandle** handle)
{
    if (handle == nullptr || *handle == nullptr) {
        MEDIA_LOGE("input inputAudioEnc is null, handle %p", static_cast<void*>(handle));
        return kBase + AAC_ERR_NULL;
    }
    AEncHandle* h = *handle;
    if (h->format != nullptr) AMediaFormat_delete(h->format);
    if (h->running != 0) AMediaCodec_stop(h->codec);
    if (h->codec != nullptr) AMediaCodec_delete(h->codec);
    free(h);
    *handle = nullptr;
    return 0;
}
}
