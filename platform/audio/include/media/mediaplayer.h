#pragma once
// Media player for one MP3 file: decoded with libmpg123 and played on the
// sound device by a thread of its own, looping when asked.

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <media/AudioSystem.h>
#include <utils/RefBase.h>

namespace android {

class MediaPlayer : public RefBase {
public:
    explicit MediaPlayer(const AttributionSourceState& attributionSource = {});
    ~MediaPlayer() override;

    status_t reset();
    status_t setAudioStreamType(audio_stream_type_t type);
    status_t setVolume(float left, float right);
    status_t setDataSource(int fd, int64_t offset, int64_t length);
    status_t setLooping(int loop);
    status_t prepare();
    status_t start();
    status_t stop();
    bool isPlaying() const { return m_playing.load(); }

private:
    void play();
    void halt();

    std::mutex m_lock;
    int m_fd = -1;
    int64_t m_offset = 0;
    int64_t m_length = 0;
    bool m_looping = false;
    bool m_prepared = false;
    long m_rate = 0;
    int m_channels = 0;
    std::vector<int16_t> m_pcm;
    std::atomic<float> m_left{1.0f};
    std::atomic<float> m_right{1.0f};
    std::atomic<bool> m_playing{false};
    std::thread m_thread;
};

}  // namespace android
