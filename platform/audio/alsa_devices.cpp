// Sound devices through alsa-lib. The PCM comes from HEADUNIT_AUDIO_DEVICE;
// its configuration may be any ALSA definition, among them the file plugin.
#include <platform/audio_devices.h>

#include <alsa/asoundlib.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace android {
namespace {

constexpr snd_pcm_uframes_t kPeriodFrames = 80;  // 10 ms at 8000 Hz
// 320 frames, or 40 ms at 8000 Hz. Smaller requests are raised to this in open().
constexpr snd_pcm_uframes_t kMinBufferFrames = 4 * kPeriodFrames;

// Read at each open, so a changed variable applies to the next stream. An empty value counts as
// unset.
std::string device_name() {
    const char *name = getenv("HEADUNIT_AUDIO_DEVICE");
    return name != nullptr && name[0] != '\0' ? name : "default";
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(uint64_t when) {
    timespec ts{static_cast<time_t>(when / 1000000000ull), static_cast<long>(when % 1000000000ull)};
    // The deadline is absolute, so a sleep cut short by a signal resumes toward the same moment
    // without adding time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// One configured PCM, which the stream owns and closes. start() resets the clock that pace()
// measures against; transfers are refused before it and after stop().
class AlsaStream : public AudioStream {
public:
    AlsaStream(snd_pcm_t *pcm, AudioDirection direction, uint32_t rate, uint32_t channels, snd_pcm_uframes_t buffer)
        : m_pcm(pcm), m_direction(direction), m_rate(rate), m_frameBytes(channels * 2), m_bufferFrames(buffer) {}
    ~AlsaStream() override { snd_pcm_close(m_pcm); }

    status_t start() override {
        int err = snd_pcm_prepare(m_pcm);
        // Capture has to be started by hand, while playback starts once frames are written. ALSA's
        // negative error codes are returned as the status.
        if (err == 0 && m_direction == AudioDirection::Capture) err = snd_pcm_start(m_pcm);
        if (err < 0) return err;
        m_startNs = now_ns();
        m_frames = 0;
        m_running = true;
        return OK;
    }
    status_t stop() override {
        m_running = false;
        // Discards frames still queued instead of waiting for them to play.
        int err = snd_pcm_drop(m_pcm);
        return err < 0 ? err : OK;
    }
    bool stopped() override { return !m_running; }

    ssize_t write(const void *data, size_t bytes) override {
        return transfer(const_cast<void *>(data), bytes);
    }
    ssize_t read(void *data, size_t bytes) override { return transfer(data, bytes); }

private:
    // Common path of write() and read(). Bytes become whole frames, so with 4-byte frames 322
    // bytes ask for 80 frames. The result is the bytes moved, which can be fewer than asked.
    ssize_t transfer(void *data, size_t bytes) {
        if (!m_running) return INVALID_OPERATION;
        auto frames = static_cast<snd_pcm_uframes_t>(bytes / m_frameBytes);
        snd_pcm_sframes_t done = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            done = m_direction == AudioDirection::Playback ? snd_pcm_writei(m_pcm, data, frames)
                                                           : snd_pcm_readi(m_pcm, data, frames);
            if (done >= 0) break;
            // Recovery readies the PCM after an underrun or overrun and the transfer is tried
            // again, three attempts in all. An error that cannot be recovered is returned at once.
            if (snd_pcm_recover(m_pcm, static_cast<int>(done), 1) < 0) return done;
            // A recovered capture stream is only prepared, so it needs the same explicit start as
            // in start().
            if (m_direction == AudioDirection::Capture) snd_pcm_start(m_pcm);
        }
        if (done < 0) return done;
        pace(static_cast<uint64_t>(done));
        return done * static_cast<ssize_t>(m_frameBytes);
    }

    // The file and null plugins have no clock of their own: keep the device's
    // pace here, so 10 ms of audio takes 10 ms as on a sound card (a card's own
    // blocking makes this wait nothing).
    void pace(uint64_t frames) {
        m_frames += frames;
        // Playback may run ahead by one device buffer, as a card accepts that much before
        // blocking. Capture has no lead, because frames cannot arrive before their time.
        uint64_t lead = m_direction == AudioDirection::Playback ? m_bufferFrames : 0;
        if (m_frames <= lead) return;
        // The due time is computed from the start, so rounding does not add up over many calls.
        // For playback at 8000 Hz with a 320-frame buffer, 2400 frames written are due (2400 -
        // 320) / 8000 s = 260 ms after the start.
        uint64_t due = m_startNs + (m_frames - lead) * 1000000000ull / m_rate;
        if (due > now_ns()) sleep_until_ns(due);
    }

    snd_pcm_t *m_pcm;
    AudioDirection m_direction;
    uint32_t m_rate;
    uint32_t m_frameBytes;
    uint64_t m_bufferFrames;
    uint64_t m_startNs = 0;
    uint64_t m_frames = 0;
    std::atomic<bool> m_running{false};
};

// Sets interleaved 16-bit access with the given rate and channels. On entry *buffer is the wanted
// size in frames, on return the size ALSA settled on. The first error skips the remaining steps
// and is returned.
int configure(snd_pcm_t *pcm, uint32_t rate, uint32_t channels, snd_pcm_uframes_t *buffer) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    unsigned int r = rate;
    if (err >= 0) err = snd_pcm_hw_params_set_rate_near(pcm, hw, &r, nullptr);
    // ALSA may offer a nearby rate; anything but the exact one is refused, since samples would
    // play at the wrong speed and pace() would count wrongly.
    if (err >= 0 && r != rate) err = -EINVAL;
    snd_pcm_uframes_t period = kPeriodFrames;
    if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, buffer);
    if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
    return err;
}

class AlsaDevices : public AudioDevices {
public:
    // The same minimum for every direction, rate and channel count.
    status_t minFrameCount(AudioDirection, uint32_t, uint32_t, size_t *frames) override {
        *frames = kMinBufferFrames;
        return OK;
    }
    std::unique_ptr<AudioStream> open(AudioDirection direction, uint32_t rate, uint32_t channels, size_t frames,
                                      status_t *status) override {
        snd_pcm_t *pcm = nullptr;
        auto stream = direction == AudioDirection::Playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
        int err = snd_pcm_open(&pcm, device_name().c_str(), stream, 0);
        // A request of 0 frames, as MediaPlayer makes, gets the 320-frame minimum.
        snd_pcm_uframes_t buffer = frames < kMinBufferFrames ? kMinBufferFrames : frames;
        if (err >= 0) {
            err = configure(pcm, rate, channels, &buffer);
            // No AlsaStream owns the handle yet, so it is closed here.
            if (err < 0) snd_pcm_close(pcm);
        }
        if (err < 0) {
            *status = err;
            return nullptr;
        }
        *status = OK;
        return std::make_unique<AlsaStream>(pcm, direction, rate, channels, buffer);
    }
};

AlsaDevices g_alsa;
// Null selects g_alsa. The pointer is not owned, so an installed set must outlive its use.
std::atomic<AudioDevices *> g_devices{nullptr};

}  // namespace

AudioDevices &audio_devices() {
    AudioDevices *d = g_devices.load();
    return d != nullptr ? *d : g_alsa;
}

void set_audio_devices(AudioDevices *devices) { g_devices.store(devices); }

}  // namespace android
