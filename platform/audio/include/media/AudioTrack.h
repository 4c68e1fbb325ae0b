/*
 * Declares the playback client. It holds one AudioStream opened at construction, and write()
 * applies the volume on the way to it. Callers check initCheck(), then start(), write() and
 * stop().
 */
#pragma once
// Playback track: 16-bit PCM to the sound device with blocking writes.

#include <stddef.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <media/AudioSystem.h>
#include <platform/audio_devices.h>
#include <utils/RefBase.h>

namespace android {

class AudioTrack : public RefBase {
public:
    enum transfer_type { TRANSFER_DEFAULT = 0, TRANSFER_SYNC = 3 };
    typedef void (*callback_t)(int event, void* user, void* info);

    static status_t getMinFrameCount(size_t* frameCount, audio_stream_type_t streamType, uint32_t sampleRate);

    AudioTrack(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
               audio_channel_mask_t channelMask, size_t frameCount, audio_output_flags_t flags,
               callback_t cbf, void* user, int32_t notificationFrames, audio_session_t sessionId,
               transfer_type transferType, const AttributionSourceState& attributionSource,
               const void* pAttributes, float maxRequiredSpeed);
    ~AudioTrack() override;

    status_t initCheck() const { return m_status; }
    status_t start();
    void stop();
    bool stopped() const;
    // Blocks until the device took the frames; bytes written or a negative status.
    ssize_t write(const void* buffer, size_t size, bool blocking = true);
    // Each gain must lie in 0 to 1; otherwise BAD_VALUE, with both old gains kept.
    status_t setVolume(float left, float right);
    float volumeLeft() const { return m_left.load(); }
    float volumeRight() const { return m_right.load(); }

    uint32_t getSampleRate() const { return m_rate; }
    audio_stream_type_t streamType() const { return m_streamType; }
    // The count asked for at construction, even where the device uses a larger buffer.
    size_t frameCount() const { return m_frameCount; }
    // Bytes for one sample of each channel: 4 in stereo, 2 in mono.
    size_t frameSize() const { return m_channels * sizeof(int16_t); }

private:
    audio_stream_type_t m_streamType;
    uint32_t m_rate;
    uint32_t m_channels;
    size_t m_frameCount;
    status_t m_status = NO_INIT;
    // Null when construction failed; start() and write() then return NO_INIT.
    std::unique_ptr<AudioStream> m_stream;
    // Atomic, so the volume can be set while another thread writes. write() loads the two gains
    // once per call, so a change applies from the next call.
    std::atomic<float> m_left{1.0f};
    std::atomic<float> m_right{1.0f};
    std::atomic<bool> m_stopped{true};
};

}  // namespace android
