#pragma once
// The handle life both AAC libraries share, for their own sources only.

#include <stdlib.h>

#include <vornsec.h>

#include "AacCommon.h"
#include "MediaLog.h"

// Create's shared steps: the handle allocated and zeroed, its format made,
// its codec created and the init record copied; every failure after the
// allocation destroys the handle, which clears *out.
template <typename Handle>
int aac_new_handle(const AacTexts& t, Handle** out, const AacInitParams* init, int (*destroy)(Handle**))
{
    Handle* h = static_cast<Handle*>(malloc(sizeof(Handle)));
    if (h == nullptr) {
        MEDIA_LOGE("%s", t.handleFailed);
        return t.base + AAC_ERR_MEMORY;
    }
    *out = h;
    int ret = memset_s(h, sizeof *h, 0, sizeof *h);
    if (ret != 0) {
        free(h);
        *out = nullptr;
        return ret;
    }
    h->format = AMediaFormat_new();
    if (h->format == nullptr) {
        MEDIA_LOGE("%s", t.formatFailed);
        destroy(out);
        return t.base + AAC_ERR_MEMORY;
    }
    if (init->codecType != 0) {
        MEDIA_LOGE(t.notSupported, init->codecType);
        destroy(out);
        return t.base + AAC_ERR_CODEC_TYPE;
    }
    h->codec = t.encoder ? AMediaCodec_createEncoderByType("audio/mp4a-latm")
                         : AMediaCodec_createDecoderByType("audio/mp4a-latm");
    if (h->codec == nullptr) {
        MEDIA_LOGE("%s", t.createFailed);
        destroy(out);
        return t.base + AAC_ERR_CREATE;
    }
    ret = memcpy_s(&h->init, sizeof h->init, init, sizeof *init);
    if (ret != 0) {
        destroy(out);
        return ret;
    }
    return 0;
}

template <typename Handle>
int aac_destroy_handle(const AacTexts& t, Handle** handle)
{
    if (handle == nullptr || *handle == nullptr) {
        MEDIA_LOGE(t.destroyNull, static_cast<void*>(handle));
        return t.base + AAC_ERR_NULL;
    }
    Handle* h = *handle;
    if (h->format != nullptr) AMediaFormat_delete(h->format);
    if (h->running != 0) AMediaCodec_stop(h->codec);
    if (h->codec != nullptr) AMediaCodec_delete(h->codec);
    free(h);
    *handle = nullptr;
    return 0;
}
