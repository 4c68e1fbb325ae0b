/*
 * Declares the capture client. It holds one AudioStream opened at construction, and the format
 * fixed there decides the frame size. Callers check initCheck(), then start(), read() and stop().
 */
#pragma once
// Capture record: 16-bit PCM from the sound device with blocking reads.

#include <stddef.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

#include <media/AudioSystem.h>
#include <platform/audio_devices.h>
#include <utils/RefBase.h>

namespace android {

class AudioRecord : public RefBase {
public:
    typedef void (*callback_t)(int event, void* user, void* info);

    static status_t getMinFrameCount(size_t* frameCount, uint32_t sampleRate, audio_format_t format,
                                     audio_channel_mask_t channelMask);

    AudioRecord(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                audio_channel_mask_t channelMask, const AttributionSourceState& attributionSource,
                size_t frameCount, callback_t cbf);
    ~AudioRecord() override;

    status_t initCheck() const { return m_status; }
    status_t start();
    void stop();
    bool stopped() const;
    // Returns the bytes read or a negative status. The size is in bytes, not frames: 80 stereo
    // frames are 320.
    ssize_t read(void* buffer, size_t size, bool blocking = true);

    uint32_t getSampleRate() const { return m_rate; }
    audio_source_t inputSource() const { return m_source; }
    // The count asked for at construction; the device may use a larger buffer.
    size_t frameCount() const { return m_frameCount; }
    size_t frameSize() const { return m_channels * sizeof(int16_t); }

private:
    audio_source_t m_source;
    uint32_t m_rate;
    uint32_t m_channels;
    size_t m_frameCount;
    status_t m_status = NO_INIT;
    // Null when construction failed, which the methods test before using it.
    std::unique_ptr<AudioStream> m_stream;
    std::atomic<bool> m_stopped{true};
};

}  // namespace android
