#pragma once
// The sound devices behind the audio client classes: ALSA by default (the
// PCM named by HEADUNIT_AUDIO_DEVICE, "default" when unset), or a set that a
// test installs to script the device's answers.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>

#include <utils/Errors.h>

namespace android {

enum class AudioDirection { Playback, Capture };

// One open stream: interleaved signed 16-bit frames, blocking transfers.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual status_t start() = 0;
    virtual status_t stop() = 0;
    virtual bool stopped() = 0;
    // Bytes moved, or a negative status.
    virtual ssize_t write(const void* data, size_t bytes) = 0;
    virtual ssize_t read(void* data, size_t bytes) = 0;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    virtual status_t minFrameCount(AudioDirection direction, uint32_t rate, uint32_t channels, size_t* frames) = 0;
    // Null, with *status set, when the device refuses.
    virtual std::unique_ptr<AudioStream> open(AudioDirection direction, uint32_t rate, uint32_t channels,
                                              size_t frames, status_t* status) = 0;
    // Each call a media player receives, as text ("setVolume 0.01 0.01").
    virtual void playerCall(const char* call) { (void)call; }
};

AudioDevices& audio_devices();
// Tests: replaces the device set; null goes back to ALSA.
void set_audio_devices(AudioDevices* devices);

}  // namespace android
