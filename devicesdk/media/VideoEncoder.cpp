// The video encoder: checks, the colour-format probe, the codec's life and
// its output thread, and the parameter sets put in front of key frames.

#include "VideoEncoder.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <vornsec.h>

#include "MediaLog.h"

namespace {

// Android's colour-format numbers. cspType 0 stands for planar and 1 for semi-planar, and a
// cspTypeMask has the bit 1 << cspType set for a usable type: planar is 1, semi-planar or flexible
// is 2.
constexpr int32_t kColorPlanar = 19;
constexpr int32_t kColorSemiPlanar = 21;
constexpr int32_t kColorFlexible = 0x7F420888;
constexpr int32_t kMaxFrameBytes = 0x8000000;
// This wait, 40 ms, bounds how long the output thread sleeps before it looks at running again, and
// so how long a stop may have to wait for an idle thread.
constexpr int64_t kOutputWaitUs = 40000;
constexpr int64_t kInputWaitUs = 5000;

// One probe configuration on a codec of its own: a codec already configured
// takes no second configuration, so one codec for three probes would refuse
// every format after the first.
bool probe_color(const char* mime, AMediaFormat* format, int32_t color)
{
    AMediaCodec* codec = AMediaCodec_createEncoderByType(mime);
    if (codec == nullptr) return false;
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_COLOR_FORMAT, color);
    const bool ok =
        AMediaCodec_configure(codec, format, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE) == AMEDIA_OK;
    AMediaCodec_delete(codec);
    return ok;
}

// Returns when the output thread has ended, so running has to be false before the call or the wait
// would not end. It can't be used from inside pfnOut, which runs on that very thread.
void join_output_thread(VEncHandle* h)
{
    MEDIA_LOGD("join output video encoder thread begin");
    pthread_join(h->outputThread, nullptr);
    MEDIA_LOGD("join output video encoder thread success");
}

}  // namespace

extern "C" {

// The rows are changed at run time: VideoEncoderGetAbility overwrites cspTypeMask with what the
// device's codec accepts, and CheckVEncInitParams tests against the same rows. A probe that fails
// leaves the mask at 0, so VideoEncoderCreate then refuses that codec type's colour formats with
// VENC_ERR_COLOR.
VideoEncAbility g_videoEncAbility[] = {
    {0, 1, 1920, 1920, 128, 128, 32, 4, 7, 100, 1},
    {1, 1, 1920, 1920, 128, 128, 32, 4, 7, 100, 1},
};
int32_t g_videoEncAbilityCnt = 2;

const char* GetMimeStringByCodecType(int32_t codecType)
{
    switch (codecType) {
    case 0: return "video/avc";
    case 1: return "video/hevc";
    default: return nullptr;
    }
}

int FindVencAbilityIndex(int32_t codecType)
{
    for (int32_t i = 0; i < g_videoEncAbilityCnt; ++i) {
        if (g_videoEncAbility[i].codecType == codecType) return i;
    }
    return VENC_ERR_CODEC_TYPE;
}

// Finds the usable colour formats by trial: it configures a small sample stream once per format
// and sets a mask bit when the codec takes it. If planar and flexible work but semi-planar does
// not, the mask is 1 | 2 = 3. If no format is accepted it still returns 0, with a mask of 0.
int GetSupportColorFormat(int32_t codecType, int32_t* cspTypeMask)
{
    *cspTypeMask = 0;
    const char* mime = GetMimeStringByCodecType(codecType);
    if (mime == nullptr) return VENC_ERR_CODEC_TYPE;
    AMediaFormat* format = AMediaFormat_new();
    if (format == nullptr) {
        MEDIA_LOGE("create AMediaFormat_new for video encoder failed");
        return VENC_ERR_MEMORY;
    }
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_WIDTH, 640);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_HEIGHT, 480);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_BIT_RATE, 500000);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_FRAME_RATE, 30);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_I_FRAME_INTERVAL, 1);
    // Tried once before the probes so that a missing encoder is reported as an error; probe_color
    // would just return false and make it look like three refused formats.
    AMediaCodec* codec = AMediaCodec_createEncoderByType(mime);
    if (codec == nullptr) {
        MEDIA_LOGE("create video encoder failed");
        AMediaFormat_delete(format);
        return VENC_ERR_MEMORY;
    }
    AMediaCodec_delete(codec);
    AMediaFormat_setString(format, AMEDIAFORMAT_KEY_MIME, mime);
    if (probe_color(mime, format, kColorPlanar))
        *cspTypeMask |= 1;
    else
        MEDIA_LOGW("mediacodec not support yuv420p value %d", kColorPlanar);
    if (probe_color(mime, format, kColorSemiPlanar))
        *cspTypeMask |= 2;
    else
        MEDIA_LOGW("mediacodec not support yuv420sp value %d", kColorSemiPlanar);
    // Shares mask value 2 with semi-planar because VideoEncoderConfigure falls back to the
    // flexible format for cspType 1 when semi-planar is refused.
    if (probe_color(mime, format, kColorFlexible))
        *cspTypeMask |= 2;
    else
        MEDIA_LOGW("mediacodec not support yuv420Flexible value %d", kColorFlexible);
    AMediaFormat_delete(format);
    return 0;
}

// Probes the table row by row and copies the rows whose probe succeeds, packed from index 0.
// *videoEncCnt is the number copied, which can be less than the table's count.
int VideoEncoderGetAbility(VideoEncAbility* videoEncAbility, int32_t maxEncNum, int32_t* videoEncCnt)
{
    MEDIA_LOGD("videoEncAbility %p maxEncNum %d videoEncCnt %p", static_cast<void*>(videoEncAbility), maxEncNum,
               static_cast<void*>(videoEncCnt));
    if (videoEncCnt == nullptr) {
        MEDIA_LOGE("videoEncCnt %p is null", static_cast<void*>(videoEncCnt));
        return VENC_ERR_NULL;
    }
    if (videoEncAbility == nullptr) {
        MEDIA_LOGE("videoEncAbility %p is null", static_cast<void*>(videoEncAbility));
        return VENC_ERR_NULL;
    }
    if (maxEncNum < 1) {
        MEDIA_LOGE("maxEncNum %d is invalid", maxEncNum);
        return VENC_ERR_MAX_ENC_NUM;
    }
    int32_t delivered = 0;
    for (int32_t k = 0; k < g_videoEncAbilityCnt; ++k) {
        // Too small an array is no failure: with maxEncNum 1, the first row is probed, k reaches 1
        // and the call returns 0 with what it has delivered.
        if (k == maxEncNum) {
            MEDIA_LOGE("videoEncAbility is too small %d, some ability can not fill, support codec cnt %d", maxEncNum,
                       g_videoEncAbilityCnt);
            *videoEncCnt = delivered;
            return 0;
        }
        if (GetSupportColorFormat(g_videoEncAbility[k].codecType, &g_videoEncAbility[k].cspTypeMask) == 0)
            videoEncAbility[delivered++] = g_videoEncAbility[k];
    }
    *videoEncCnt = delivered;
    return 0;
}

// Reads init without a null test, which VideoEncoderCreate makes first. The colour check depends
// on the current cspTypeMask, so its result can change after VideoEncoderGetAbility has run.
int CheckVEncInitParams(const VEncInitParams* init)
{
    MEDIA_LOGE("codec init params: codecType %d cspType %d width %d height %d profile %d pfnOut %p private %p",
               init->codecType, init->cspType, init->width, init->height, init->profile,
               reinterpret_cast<void*>(init->pfnOut), init->priv);
    if (static_cast<uint32_t>(init->codecType) > 1) {
        MEDIA_LOGE("invalid video codec type %d", init->codecType);
        return VENC_ERR_CODEC_TYPE;
    }
    int row = FindVencAbilityIndex(init->codecType);
    if (row < 0) {
        MEDIA_LOGE("init video enc params can match any one ability, codecType %d", init->codecType);
        return VENC_ERR_CODEC_TYPE;
    }
    const VideoEncAbility& a = g_videoEncAbility[row];
    if (init->width > a.maxWidth || init->height > a.maxHeight) {
        MEDIA_LOGE("invalid video resolution [%d %d], out of max range [%d %d]", init->width, init->height,
                   a.maxWidth, a.maxHeight);
        return VENC_ERR_SIZE;
    }
    if (init->width < a.minWidth || init->height < a.minHeight) {
        MEDIA_LOGE("invalid video resolution [%d %d], out of min range [%d %d]", init->width, init->height,
                   a.minWidth, a.minHeight);
        return VENC_ERR_SIZE;
    }
    // The range test must come first, because shifting by a negative amount or by 32 and more is
    // undefined. Profile 2 needs bit 1u << 2 = 4 in the mask.
    if (init->profile < 0 || init->profile > 31 || (a.profileMask & (1u << init->profile)) == 0) {
        MEDIA_LOGE("invalid video encoder profile %d", init->profile);
        return VENC_ERR_PROFILE;
    }
    if (init->cspType < 0 || init->cspType > 31 || (a.cspTypeMask & (1u << init->cspType)) == 0) {
        MEDIA_LOGE("invalid video encoder color format %d cspTypeMask %d", init->cspType, a.cspTypeMask);
        return VENC_ERR_COLOR;
    }
    return 0;
}

// Checks, then allocates the handle, the format and the codec. *out is set early so that a later
// failure can go through VideoEncoderDestory(out), which frees what exists and clears *out. No
// thread runs yet; VideoEncoderConfigure starts it.
int VideoEncoderCreate(VEncHandle** out, const VEncInitParams* init)
{
    if (out == nullptr || init == nullptr) return VENC_ERR_NULL;
    int ret = CheckVEncInitParams(init);
    if (ret != 0) return ret;
    // Frames reach the caller only through the callback; none would crash the
    // output thread.
    if (init->pfnOut == nullptr) {
        MEDIA_LOGE("input output callback pfnOut is null");
        return VENC_ERR_NULL;
    }
    VEncHandle* h = static_cast<VEncHandle*>(malloc(sizeof(VEncHandle)));
    if (h == nullptr) {
        MEDIA_LOGE("malloc for pVEncHandl failed");
        return VENC_ERR_MEMORY;
    }
    *out = h;
    // Null members tell VideoEncoderDestory what was not created. On failure the handle is freed
    // directly, as the atomic it would read has not been constructed yet.
    ret = memset_s(h, sizeof(VEncHandle), 0, sizeof(VEncHandle));
    if (ret != 0) {
        free(h);
        *out = nullptr;
        return ret;
    }
    // malloc and memset_s give raw bytes, not a live atomic, so it is constructed in place. This
    // has to come before the first VideoEncoderDestory(out) below, which loads running and ends
    // its lifetime.
    new (&h->running) std::atomic<bool>(false);
    h->format = AMediaFormat_new();
    if (h->format == nullptr) {
        MEDIA_LOGE("create AMediaFormat_new for video encoder failed");
        VideoEncoderDestory(out);
        return VENC_ERR_MEMORY;
    }
    const char* mime = GetMimeStringByCodecType(init->codecType);
    if (mime == nullptr) {
        MEDIA_LOGE("not support %d video codec", init->codecType);
        VideoEncoderDestory(out);
        return VENC_ERR_CODEC_TYPE;
    }
    h->codec = AMediaCodec_createEncoderByType(mime);
    if (h->codec == nullptr) {
        MEDIA_LOGE("create video encoder failed");
        VideoEncoderDestory(out);
        return VENC_ERR_CREATE;
    }
    ret = memcpy_s(&h->init, sizeof h->init, init, sizeof *init);
    if (ret != 0) {
        VideoEncoderDestory(out);
        return ret;
    }
    return 0;
}

int VEncCheckCfgParams(VEncCfgParams* cfg)
{
    if (static_cast<uint32_t>(cfg->rcType) > 2) {
        MEDIA_LOGW("input ratecontrol type is invalid, set it to default value AENC_RC_CBR");
        cfg->rcType = AENC_RC_CBR;
    } else if (cfg->rcType != AENC_RC_CBR) {
        MEDIA_LOGW("mediacodec video encoder just support cbr, set rctype %d to cbr %d", cfg->rcType, AENC_RC_CBR);
        cfg->rcType = AENC_RC_CBR;
    }
    if (cfg->bitrate < 1) {
        MEDIA_LOGE("bitrate %d kbps is invalid, should be > 0", cfg->bitrate);
        return VENC_ERR_CONFIG;
    }
    if (cfg->maxBitrate < cfg->bitrate) {
        MEDIA_LOGE("bitrate %d kbps should be <= maxbitrate %d", cfg->bitrate, cfg->maxBitrate);
        return VENC_ERR_CONFIG;
    }
    // Also protects the division by frameRate in BuildConfigureString.
    if (cfg->frameRate < 1) {
        MEDIA_LOGE("frameRate %d is too small", cfg->frameRate);
        return VENC_ERR_CONFIG;
    }
    return 0;
}

// flexible matters just for a cspType other than 0. A second call on the same format replaces the
// values of the first, which the retry in VideoEncoderConfigure relies on.
int BuildConfigureString(const VEncInitParams* init, const VEncCfgParams* cfg, AMediaFormat* format, bool flexible)
{
    const char* mime = GetMimeStringByCodecType(init->codecType);
    if (mime == nullptr) {
        MEDIA_LOGE("unsupport video codec type %d", init->codecType);
        return VENC_ERR_CODEC_TYPE;
    }
    AMediaFormat_setString(format, AMEDIAFORMAT_KEY_MIME, mime);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_COLOR_FORMAT,
                          init->cspType == 0 ? kColorPlanar : (flexible ? kColorFlexible : kColorSemiPlanar));
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_WIDTH, init->width);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_HEIGHT, init->height);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_BIT_RATE, cfg->bitrate);
    // The key interval comes in frames while the codec wants seconds. 60 frames at 25 per second
    // give 60 / 25 = 2; 20 at 25 give 0 and are raised to 1 below, since 0 would ask for a stream
    // of key frames alone.
    int32_t seconds = cfg->keyInterval / cfg->frameRate;
    if (seconds < 1) {
        MEDIA_LOGW("video encoder keyinterval value maybe is wrong check it, keyInterval(fps) %d frameRate %d",
                   cfg->keyInterval, cfg->frameRate);
        seconds = 1;
    }
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_I_FRAME_INTERVAL, seconds);
    AMediaFormat_setInt32(format, AMEDIAFORMAT_KEY_FRAME_RATE, cfg->frameRate);
    MEDIA_LOGD("video encoder init params: %s", AMediaFormat_toString(format));
    return 0;
}

// The thread gets the raw handle, so the handle has to stay alive until the join. running must
// already be true, because the task tests it before its first dequeue and would otherwise end at
// once.
int StartVEncOuputThd(VEncHandle* handle)
{
    if (handle == nullptr) return 0;
    MEDIA_LOGD("start output video encoder thread start");
    int ret = pthread_create(&handle->outputThread, nullptr, GetVEncOutDataTask, handle);
    if (ret != 0)
        MEDIA_LOGE("create video encoder output failed, error %d", ret);
    else
        MEDIA_LOGD("start output video encoder thread success");
    return ret;
}

void StopVEncOuputThd(VEncHandle* handle)
{
    if (handle != nullptr) join_output_thread(handle);
}

int VideoEncoderConfigure(VEncHandle* handle, VEncCfgParams* cfg)
{
    if (handle == nullptr || cfg == nullptr) {
        MEDIA_LOGE("input venc handle %p cfgEncParams %p is null", static_cast<void*>(handle),
                   static_cast<void*>(cfg));
        return VENC_ERR_NULL;
    }
    // The order matters: clearing running lets the thread leave its loop, the join makes sure it
    // no longer uses the codec, and then the codec is stopped. If cfg is refused after this, the
    // encoder stays stopped.
    if (handle->running.load()) {
        handle->running.store(false);
        StopVEncOuputThd(handle);
        AMediaCodec_stop(handle->codec);
    }
    int ret = VEncCheckCfgParams(cfg);
    if (ret != 0) return ret;
    ret = BuildConfigureString(&handle->init, cfg, handle->format, false);
    if (ret != 0) return ret;
    media_status_t status =
        AMediaCodec_configure(handle->codec, handle->format, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE);
    // Planar has no substitute, but a refused semi-planar is tried again as flexible. The first
    // build with the same cfg succeeded, so the result here is not tested.
    if (status != AMEDIA_OK && handle->init.cspType == 1) {
        BuildConfigureString(&handle->init, cfg, handle->format, true);
        status = AMediaCodec_configure(handle->codec, handle->format, nullptr, nullptr,
                                       AMEDIACODEC_CONFIGURE_FLAG_ENCODE);
    }
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("configure video encoder failed, status %d", status);
        return VENC_ERR_CONFIGURE;
    }
    ret = memcpy_s(&handle->cfg, sizeof handle->cfg, cfg, sizeof *cfg);
    if (ret != 0) {
        AMediaCodec_stop(handle->codec);
        return ret;
    }
    status = AMediaCodec_start(handle->codec);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("configure video encoder failed, status %d", status);
        AMediaCodec_stop(handle->codec);
        return VENC_ERR_START;
    }
    handle->running.store(true);
    ret = StartVEncOuputThd(handle);
    // No thread exists to join here, so running is cleared by hand; left true, a later configure
    // or destroy would join a thread that was not created.
    if (ret != 0) {
        handle->running.store(false);
        AMediaCodec_stop(handle->codec);
    }
    MEDIA_LOGD("video encoder init over, retVal %d", ret);
    return ret;
}

// Replaces the stored parameter sets with the latest ones from the codec. csdFlag goes to 0 first
// and back to 1 last, so a failed allocation or copy, or an empty buffer, leaves an empty store
// rather than a half-filled one.
void SaveCsdBufferData(const uint8_t* bytes, int32_t size, VEncCsdStore* store)
{
    free(store->csdBuffer);
    store->csdBuffer = nullptr;
    store->csdFlag = 0;
    store->csdLength = 0;
    if (size <= 0) return;
    store->csdBuffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (store->csdBuffer == nullptr) {
        MEDIA_LOGE("malloc for csdBuffer failed");
        return;
    }
    int ret = memcpy_s(store->csdBuffer, static_cast<size_t>(size), bytes, static_cast<size_t>(size));
    if (ret != 0) {
        MEDIA_LOGE("save sps pps bitstream memcpy option failed, secRet %d", ret);
        free(store->csdBuffer);
        store->csdBuffer = nullptr;
        return;
    }
    store->csdLength = size;
    store->csdFlag = 1;
}

bool IsHaveSps(const uint8_t* bytes, int32_t length)
{
    if (bytes == nullptr || length < 5) return false;
    return (bytes[3] & 0x1f) == 7 || (bytes[2] & 0x1f) == 7;
}

// Without merging, out points into the codec's own buffer; with it, into merged. Both are given
// back soon after the callback, so pfnOut has to copy what it keeps.
void OutputVideoBitstream(const uint8_t* bytes, int32_t size, const VEncInitParams* init, const VEncCsdStore* store,
                          const AMediaCodecBufferInfo* info)
{
    if (size > kMaxFrameBytes) {
        MEDIA_LOGW("bsLength is too big %d , drop some data", size);
        size = kMaxFrameBytes;
    }
    VEncOutputData out{bytes, size, info->presentationTimeUs};
    uint8_t* merged = nullptr;
    // Parameter sets are put in front when the frame is a key frame, some are stored and IsHaveSps
    // returns false, so that a decoder can begin at this frame.
    if ((info->flags & AMEDIACODEC_BUFFER_FLAG_KEY_FRAME) != 0 && store->csdFlag != 0 && !IsHaveSps(bytes, size)) {
        int32_t csd_length = store->csdLength;
        if (csd_length > kMaxFrameBytes) {
            MEDIA_LOGW("csdLength is too big %d , drop some data", csd_length);
            csd_length = kMaxFrameBytes;
        }
        // 30 bytes of parameter sets and a 5000-byte frame make 5030. Both parts are capped at
        // 0x8000000, so the sum is at most 0x10000000 and fits the int32_t length below.
        const size_t total = static_cast<size_t>(csd_length) + static_cast<size_t>(size);
        merged = static_cast<uint8_t*>(malloc(total));
        if (merged == nullptr) return;
        if (memcpy_s(merged, total, store->csdBuffer, static_cast<size_t>(csd_length)) != 0 ||
            memcpy_s(merged + csd_length, total - csd_length, bytes, static_cast<size_t>(size)) != 0) {
            free(merged);
            return;
        }
        out.buffer = merged;
        out.length = static_cast<int32_t>(total);
    }
    init->pfnOut(&out, init->priv);
    free(merged);
}

// Body of the output thread, from which pfnOut is called. While it runs, this thread alone touches
// csd, so the store has no lock; VideoEncoderDestory frees it after the join.
void* GetVEncOutDataTask(void* arg)
{
    VEncHandle* h = static_cast<VEncHandle*>(arg);
    while (h->running.load()) {
        AMediaCodecBufferInfo info;
        ssize_t idx = AMediaCodec_dequeueOutputBuffer(h->codec, &info, kOutputWaitUs);
        if (idx < 0) continue;
        size_t capacity = 0;
        uint8_t* memory = AMediaCodec_getOutputBuffer(h->codec, static_cast<size_t>(idx), &capacity);
        if (memory == nullptr) {
            MEDIA_LOGE("video encoder: AMediaCodec_getOutputBuffer [%p] is NULL, some error happen",
                       static_cast<void*>(memory));
            AMediaCodec_releaseOutputBuffer(h->codec, static_cast<size_t>(idx), false);
            continue;
        }
        AMediaFormat* format = AMediaCodec_getOutputFormat(h->codec);
        if (format == nullptr) {
            MEDIA_LOGE("video encoder: AMediaCodec_getOutputFormat is NULL, some error happen");
            AMediaCodec_releaseOutputBuffer(h->codec, static_cast<size_t>(idx), false);
            continue;
        }
        MEDIA_LOGD("key frame:%d, bitstream length %d , enc out format: %s",
                   (info.flags & AMEDIACODEC_BUFFER_FLAG_KEY_FRAME) != 0, info.size, AMediaFormat_toString(format));
        // Parameter sets are stored, not sent on their own; they reach the caller merged into a
        // key frame.
        if ((info.flags & AMEDIACODEC_BUFFER_FLAG_CODEC_CONFIG) != 0)
            SaveCsdBufferData(memory, info.size, &h->csd);
        else
            OutputVideoBitstream(memory, info.size, &h->init, &h->csd, &info);
        AMediaFormat_delete(format);
        // Released last, because the callback may have been given the codec's memory itself.
        AMediaCodec_releaseOutputBuffer(h->codec, static_cast<size_t>(idx), false);
    }
    return nullptr;
}

// The stride must equal the width, so rows have no padding and the picture is one block that
// InputYuvData can copy in a single step.
int CheckInputYuvData(const VEncInitParams* init, const VEncInputData* input)
{
    if (input->picWidth != init->width) {
        MEDIA_LOGE("input image width %d not equal codec init params width %d", input->picWidth, init->width);
        return VENC_ERR_PICTURE_SIZE;
    }
    if (input->picHeight != init->height) {
        MEDIA_LOGE("input image height %d not equal codec init params height %d", input->picHeight, init->height);
        return VENC_ERR_PICTURE_SIZE;
    }
    if (input->picStride != init->width) {
        MEDIA_LOGE("media codec video encoder not support picStride %d != picWidth %d", input->picStride,
                   input->picWidth);
        return VENC_ERR_SIZE;
    }
    if (input->yuvDataBuf == nullptr) {
        MEDIA_LOGE("input data yuvDataBuf %p is NULL", static_cast<const void*>(input->yuvDataBuf));
        return VENC_ERR_NULL;
    }
    return 0;
}

// Once a slot is dequeued it has to be queued again on each path, even with 0 bytes, or the codec
// would have one input buffer less to hand out.
int InputYuvData(AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts)
{
    ssize_t idx = AMediaCodec_dequeueInputBuffer(codec, kInputWaitUs);
    if (idx < 0) {
        if (idx == AMEDIA_ERROR_UNKNOWN)
            MEDIA_LOGE("video encoder AMediaCodec_dequeueInputBuffer() had an exception");
        else
            MEDIA_LOGE("video encoder get some invalid bufIndex:%zd", idx);
        return VENC_ERR_INPUT;
    }
    size_t capacity = 0;
    uint8_t* memory = AMediaCodec_getInputBuffer(codec, static_cast<size_t>(idx), &capacity);
    if (memory == nullptr) {
        // The buffer goes back empty; the stream does not end for a buffer
        // the codec could not show.
        MEDIA_LOGD("video encoder get intput buffer, but data addree is null");
        AMediaCodec_queueInputBuffer(codec, static_cast<size_t>(idx), 0, 0, static_cast<uint64_t>(pts), 0);
        return VENC_ERR_INPUT;
    }
    // capacity is the codec's limit; a larger picture makes the copy fail, and the slot goes back
    // empty.
    int ret = memcpy_s(memory, capacity, bytes, static_cast<size_t>(size));
    if (ret != 0) {
        AMediaCodec_queueInputBuffer(codec, static_cast<size_t>(idx), 0, 0, static_cast<uint64_t>(pts), 0);
        return ret;
    }
    media_status_t status =
        AMediaCodec_queueInputBuffer(codec, static_cast<size_t>(idx), 0, static_cast<size_t>(size),
                                     static_cast<uint64_t>(pts), 0);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("queue Input buffer failed, status %d", status);
        return VENC_ERR_INPUT;
    }
    MEDIA_LOGD("get avaliable buffer, insert yuv data frame into yuv list");
    return 0;
}

int VideoEncoderProcess(VEncHandle* handle, const VEncInputData* input)
{
    if (handle == nullptr) {
        MEDIA_LOGE("input venc handle is null, handle %p", static_cast<void*>(handle));
        return VENC_ERR_NULL;
    }
    if (input == nullptr) {
        MEDIA_LOGE("input inputData is null, handle %p", static_cast<void*>(handle));
        return VENC_ERR_NULL;
    }
    int ret = CheckInputYuvData(&handle->init, input);
    if (ret != 0) return ret;
    // 4:2:0 has a full luma plane and half as much chroma: 1920 x 1080 gives 2073600 * 3 / 2 =
    // 3110400 bytes. The 64-bit product keeps the multiplication from overflowing before the
    // division.
    const int64_t bytes = static_cast<int64_t>(input->picHeight) * input->picStride * 3 / 2;
    return InputYuvData(handle->codec, input->yuvDataBuf, static_cast<int32_t>(bytes), input->pts);
}

// Stops in the same order as VideoEncoderConfigure, since the thread uses the handle and its codec
// until it is joined. It also takes half-built handles from VideoEncoderCreate, whose running is
// false and whose missing members are null.
int VideoEncoderDestory(VEncHandle** handle)
{
    if (handle == nullptr || *handle == nullptr) {
        MEDIA_LOGE("input venc handle is null, handle %p", static_cast<void*>(handle));
        return VENC_ERR_NULL;
    }
    VEncHandle* h = *handle;
    if (h->running.load()) {
        h->running.store(false);
        StopVEncOuputThd(h);
        AMediaCodec_stop(h->codec);
    }
    if (h->format != nullptr) AMediaFormat_delete(h->format);
    if (h->codec != nullptr) AMediaCodec_delete(h->codec);
    free(h->csd.csdBuffer);
    // Pairs with the placement new in VideoEncoderCreate; free would not run the destructor.
    h->running.~atomic<bool>();
    free(h);
    *handle = nullptr;
    return 0;
}
}
