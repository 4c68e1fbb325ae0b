/*
 * Plays 16-bit PCM through a stream from audio_devices(). The constructor opens the stream and
 * records the outcome in m_status, start() readies it, and write() passes samples on, scaled when
 * either volume is below 1.
 */
#include <media/AudioTrack.h>

namespace android {

status_t AudioTrack::getMinFrameCount(size_t *frameCount, audio_stream_type_t, uint32_t sampleRate) {
    if (frameCount == nullptr) return BAD_VALUE;
    // Asks for two channels, as this call has no channel mask to go by.
    return audio_devices().minFrameCount(AudioDirection::Playback, sampleRate, 2, frameCount);
}

AudioTrack::AudioTrack(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                       audio_channel_mask_t channelMask, size_t frameCount, audio_output_flags_t, callback_t, void *,
                       int32_t, audio_session_t, transfer_type, const AttributionSourceState &, const void *, float)
    : m_streamType(streamType),
      m_rate(sampleRate),
      m_channels(channelMask == AUDIO_CHANNEL_OUT_STEREO ? 2 : 1),
      m_frameCount(frameCount) {
    if (format != AUDIO_FORMAT_PCM_16_BIT || sampleRate == 0) {
        m_status = BAD_VALUE;
        return;
    }
    m_stream = audio_devices().open(AudioDirection::Playback, m_rate, m_channels, frameCount, &m_status);
}

AudioTrack::~AudioTrack() = default;

status_t AudioTrack::start() {
    if (m_stream == nullptr) return NO_INIT;
    status_t s = m_stream->start();
    if (s == OK) m_stopped = false;
    return s;
}

void AudioTrack::stop() {
    if (m_stream == nullptr) return;
    if (m_stream->stop() == OK) m_stopped = true;
}

bool AudioTrack::stopped() const { return m_stopped.load(); }

ssize_t AudioTrack::write(const void *buffer, size_t size, bool) {
    if (m_stream == nullptr) return NO_INIT;
    float left = m_left.load();
    float right = m_right.load();
    // At full volume the caller's buffer goes straight to the stream without a copy.
    if (left == 1.0f && right == 1.0f) return m_stream->write(buffer, size);
    // Volume is applied to a copy, one device period at a time.
    int16_t scaled[640];
    const auto *in = static_cast<const int16_t *>(buffer);
    size_t samples = size / sizeof(int16_t);
    size_t done = 0;
    while (done < samples) {
        size_t n = samples - done < 640 ? samples - done : 640;
        // Keeps whole frames only: an odd last sample in stereo is left unwritten and not counted
        // in the result.
        n -= n % m_channels;
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) {
            // Samples alternate left and right, so an odd index from the start of the buffer is
            // the right channel.
            float g = m_channels == 2 && ((done + i) & 1) ? right : left;
            scaled[i] = static_cast<int16_t>(static_cast<float>(in[done + i]) * g);
        }
        ssize_t w = m_stream->write(scaled, n * sizeof(int16_t));
        // Data already taken wins over the error: if the first 640 samples went out and the next
        // write fails, the caller gets 1280.
        if (w < 0) return done > 0 ? static_cast<ssize_t>(done * sizeof(int16_t)) : w;
        done += static_cast<size_t>(w) / sizeof(int16_t);
        if (static_cast<size_t>(w) < n * sizeof(int16_t)) break;
    }
    return static_cast<ssize_t>(done * sizeof(int16_t));
}

status_t AudioTrack::setVolume(float left, float right) {
    // Both values are checked before either is stored, so a refused call changes nothing.
    if (left < 0.0f || left > 1.0f || right < 0.0f || right > 1.0f) return BAD_VALUE;
    m_left = left;
    m_right = right;
    return OK;
}

}  // namespace android
