/*
 * Captures 16-bit PCM through a stream from audio_devices(). The constructor opens the stream and
 * leaves the outcome in m_status; start() must succeed before read() delivers data.
 */
#include <media/AudioRecord.h>

namespace android {

status_t AudioRecord::getMinFrameCount(size_t *frameCount, uint32_t sampleRate, audio_format_t,
                                       audio_channel_mask_t channelMask) {
    if (frameCount == nullptr) return BAD_VALUE;
    // Any mask other than AUDIO_CHANNEL_IN_STEREO counts as mono, as in the constructor.
    return audio_devices().minFrameCount(AudioDirection::Capture, sampleRate,
                                         channelMask == AUDIO_CHANNEL_IN_STEREO ? 2 : 1, frameCount);
}

AudioRecord::AudioRecord(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                         audio_channel_mask_t channelMask, const AttributionSourceState &, size_t frameCount, callback_t)
    : m_source(inputSource),
      m_rate(sampleRate),
      m_channels(channelMask == AUDIO_CHANNEL_IN_STEREO ? 2 : 1),
      m_frameCount(frameCount) {
    // Returning early leaves m_stream null, so start() and read() answer NO_INIT while initCheck()
    // gives BAD_VALUE.
    if (format != AUDIO_FORMAT_PCM_16_BIT || sampleRate == 0) {
        m_status = BAD_VALUE;
        return;
    }
    m_stream = audio_devices().open(AudioDirection::Capture, m_rate, m_channels, frameCount, &m_status);
}

AudioRecord::~AudioRecord() = default;

status_t AudioRecord::start() {
    if (m_stream == nullptr) return NO_INIT;
    status_t s = m_stream->start();
    // The flag follows the device: a failed start or stop leaves it as it was.
    if (s == OK) m_stopped = false;
    return s;
}

void AudioRecord::stop() {
    if (m_stream == nullptr) return;
    if (m_stream->stop() == OK) m_stopped = true;
}

bool AudioRecord::stopped() const { return m_stopped.load(); }

ssize_t AudioRecord::read(void *buffer, size_t size, bool) {
    if (m_stream == nullptr) return NO_INIT;
    return m_stream->read(buffer, size);
}

}  // namespace android
