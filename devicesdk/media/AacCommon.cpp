/*
 * Checks creation parameters against a table of ability rows, maps sample rates to their index,
 * writes ADTS headers and queues input on a media codec. It keeps no state of its own: the caller
 * passes the table and an AacTexts with its error base and log texts. Failures come back as that
 * base plus a small negative code, so with base -200000 a bad channel count is -200002, and a null
 * argument is the base itself. Only a failed memcpy_s is passed on unchanged.
 */
#include "AacCommon.h"

#include <vornsec.h>

#include "MediaLog.h"

namespace {

// The position is the index written into stream headers, so the order must stay: 44100 is 4, 8000
// is 11.
constexpr int32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr int64_t kInputWaitUs = 5000;

}  // namespace

// Codec type 0 with 1 to 2 channels, 8000 to 48000 Hz and 16 bits only. Mask 1 admits store type 0
// but not 1.
const AudioEncAbility kAacAbility = {0, 2, 1, 48000, 8000, 16, 16, 1, 100, 0};

int aac_get_ability(const AacTexts& t, const AudioEncAbility* table, int32_t rows, AudioEncAbility* out,
                    int32_t maxNum, int32_t* count)
{
    if (count == nullptr) {
        MEDIA_LOGE(t.countNull, static_cast<void*>(count));
        return t.base + AAC_ERR_NULL;
    }
    if (out == nullptr) {
        MEDIA_LOGE(t.arrayNull, static_cast<void*>(out));
        return t.base + AAC_ERR_NULL;
    }
    if (maxNum < 1) {
        MEDIA_LOGE("maxEncNum %d is invalid", maxNum);
        return t.base + AAC_ERR_MAX_NUM;
    }
    int32_t delivered = 0;
    for (int32_t k = 0; k < rows; ++k) {
        // A full array is no error: with two rows and maxNum 1, one row is delivered, count is 1
        // and the result is 0.
        if (delivered == maxNum) {
            MEDIA_LOGE(t.tooSmall, maxNum, rows);
            *count = delivered;
            return 0;
        }
        // The tenth field is not handed out.
        AudioEncAbility& slot = out[delivered++];
        // Saved because the assignment copies the whole row; the caller's own value is then put
        // back.
        const int32_t attr9 = slot.attr9;
        slot = table[k];
        slot.attr9 = attr9;
    }
    *count = delivered;
    return 0;
}

// A row number is never negative while the error is, given a negative base, so callers test for <
// 0.
int aac_find_ability(const AacTexts& t, const AudioEncAbility* table, int32_t rows, int32_t codecType)
{
    for (int32_t i = 0; i < rows; ++i) {
        if (table[i].codecType == codecType) return i;
    }
    return t.base + AAC_ERR_CODEC_TYPE;
}

// Reads init without a null check, so callers must check it first. The first failing field decides
// the error.
int aac_check_init(const AacTexts& t, const AudioEncAbility* table, int32_t rows, const AacInitParams* init)
{
    if (init->codecType != 0) {
        MEDIA_LOGE(t.badCodecType, init->codecType, 0, 1);
        return t.base + AAC_ERR_CODEC_TYPE;
    }
    int row = aac_find_ability(t, table, rows, 0);
    if (row < 0) {
        MEDIA_LOGE(t.noRow, init->codecType);
        return t.base + AAC_ERR_CODEC_TYPE;
    }
    const AudioEncAbility& a = table[row];
    if (init->channels > a.maxChannels || init->channels < a.minChannels) {
        MEDIA_LOGE("invalid audio channel %d, range [%d %d]", init->channels, a.maxChannels, a.minChannels);
        return t.base + AAC_ERR_CHANNELS;
    }
    if (init->sampleRate > a.maxSampleRate || init->sampleRate < a.minSampleRate) {
        MEDIA_LOGE("invalid audio sampleRate %d, range [%d %d]", init->sampleRate, a.maxSampleRate, a.minSampleRate);
        return t.base + AAC_ERR_SAMPLE_RATE;
    }
    if (init->bitWidth > a.maxBitWidth || init->bitWidth < a.minBitWidth) {
        MEDIA_LOGE("invalid audio bitWidth %d, range [%d %d]", init->bitWidth, a.maxBitWidth, a.minBitWidth);
        return t.base + AAC_ERR_BIT_WIDTH;
    }
    // Store type 0 needs mask bit 0 and store type 1 needs bit 1; other types are refused whatever
    // the mask.
    const bool accepted = (init->pcmStoreType == 0 && (a.pcmStoreTypeMask & 1) != 0) ||
                          (init->pcmStoreType == 1 && (a.pcmStoreTypeMask & 2) != 0);
    if (!accepted) {
        MEDIA_LOGE(t.badStoreType, init->pcmStoreType, a.pcmStoreTypeMask);
        return t.base + AAC_ERR_STORE_TYPE;
    }
    return 0;
}

// Matches exact rates only; a rate between two entries is not rounded.
int aac_sample_index(int32_t sampleRate)
{
    for (int i = 0; i < static_cast<int>(sizeof kSampleRates / sizeof kSampleRates[0]); ++i) {
        if (kSampleRates[i] == sampleRate) return i;
    }
    return -1;
}

int aac_sample_index_checked(const AacTexts& t, int32_t sampleRate)
{
    int index = aac_sample_index(sampleRate);
    if (index >= 0) return index;
    MEDIA_LOGE("unsupport sample rate, can not match any one in adts head index, sampleRate %d", sampleRate);
    return t.base + AAC_ERR_SAMPLE_RATE;
}

// Writes seven bytes, so out must have room for them. The ADTS length field counts the header too,
// and nothing is added here. Profile 2, index 4, 2 channels and length 263 give FF F9 50 80 20 FF
// FC.
void aac_adts_head(int32_t profile, int32_t sampleIndex, int32_t channels, uint8_t* out, int32_t frameLength)
{
    // ADTS stores the object type less one: profile 2 becomes 1.
    const uint32_t object = static_cast<uint32_t>(profile - 1) & 3;
    // The field has 13 bits, so lengths above 8191 lose their high bits.
    const uint32_t length = static_cast<uint32_t>(frameLength) & 0x1fff;
    out[0] = 0xFF;
    out[1] = 0xF9;
    out[2] = static_cast<uint8_t>((object << 6) | ((sampleIndex & 0xf) << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xff);
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1f);
    out[6] = 0xFC;
}

// Once a buffer is dequeued, the failed paths before the final queue call hand it back with size
// 0; a buffer kept here would be lost to the codec's input.
int aac_input(const AacTexts& t, AMediaCodec* codec, const uint8_t* bytes, int32_t size, int64_t pts)
{
    ssize_t idx = AMediaCodec_dequeueInputBuffer(codec, kInputWaitUs);
    if (idx < 0) {
        if (idx == AMEDIA_ERROR_UNKNOWN)
            MEDIA_LOGE("%s", t.inputException);
        else
            MEDIA_LOGE(t.invalidIndex, static_cast<size_t>(idx));
        return t.base + AAC_ERR_INPUT;
    }
    size_t capacity = 0;
    uint8_t* memory = AMediaCodec_getInputBuffer(codec, static_cast<size_t>(idx), &capacity);
    if (memory == nullptr) {
        // Given back empty: a buffer without memory is a failed input, not
        // the end of the stream.
        MEDIA_LOGD("%s", t.noInputMemory);
        AMediaCodec_queueInputBuffer(codec, static_cast<size_t>(idx), 0, 0, static_cast<uint64_t>(pts), 0);
        return t.base + AAC_ERR_INPUT;
    }
    // Given the capacity, memcpy_s fails on a frame that is too large instead of writing past the
    // buffer.
    int ret = memcpy_s(memory, capacity, bytes, static_cast<size_t>(size));
    if (ret != 0) {
        AMediaCodec_queueInputBuffer(codec, static_cast<size_t>(idx), 0, 0, static_cast<uint64_t>(pts), 0);
        return ret;
    }
    media_status_t status = AMediaCodec_queueInputBuffer(codec, static_cast<size_t>(idx), 0,
                                                         static_cast<size_t>(size), static_cast<uint64_t>(pts), 0);
    if (status != AMEDIA_OK) {
        MEDIA_LOGE("queue Input buffer failed, status %d", status);
        return t.base + AAC_ERR_INPUT;
    }
    MEDIA_LOGD("%s", t.inputQueued);
    return 0;
}
