/*
 * Plays one MP3 from memory. setDataSource() keeps a descriptor, prepare() decodes it into m_pcm,
 * and start() launches a thread running play(), which feeds the samples to an audio stream. The
 * atomic m_playing is the stop signal between the callers and that thread, and reset() returns the
 * player to its unprepared state.
 */
#include <media/mediaplayer.h>

#include <mpg123.h>
#include <unistd.h>

#include <cstdio>

#include <platform/audio_devices.h>

namespace android {
namespace {

void trace(const char *format, double a = 0, double b = 0) {
    char text[96];
    snprintf(text, sizeof text, format, a, b);
    audio_devices().playerCall(text);
}

// Decodes the whole file (a ring tone is short) into interleaved 16-bit PCM.
status_t decode_mp3(int fd, std::vector<int16_t> *pcm, long *rate, int *channels) {
    // A function-local static runs mpg123_init once, even when several threads decode.
    static const int init = mpg123_init();
    (void)init;
    int err = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &err);
    if (mh == nullptr) return NO_MEMORY;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    status_t result = BAD_VALUE;
    int encoding = 0;
    if (mpg123_open_fd(mh, fd) == MPG123_OK && mpg123_getformat(mh, rate, channels, &encoding) == MPG123_OK) {
        // Clears the accepted output formats and then allows just one: the file's own rate and
        // channels as signed 16-bit.
        mpg123_format_none(mh);
        mpg123_format(mh, *rate, *channels, MPG123_ENC_SIGNED_16);
        unsigned char chunk[8192];
        size_t got = 0;
        for (;;) {
            err = mpg123_read(mh, chunk, sizeof chunk, &got);
            const auto *s = reinterpret_cast<const int16_t *>(chunk);
            // Samples are stored before err is looked at, since a read can return data together
            // with its status.
            pcm->insert(pcm->end(), s, s + got / sizeof(int16_t));
            if (err == MPG123_NEW_FORMAT) continue;
            if (err != MPG123_OK) break;
        }
        // Only a decode that reached the end and gave samples counts; an error midway leaves
        // BAD_VALUE.
        if (err == MPG123_DONE && !pcm->empty()) result = OK;
        // mpg123 does not close a descriptor it was handed, so m_fd stays open for another
        // prepare().
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    return result;
}

}  // namespace

MediaPlayer::MediaPlayer(const AttributionSourceState &) {}

MediaPlayer::~MediaPlayer() {
    halt();
    if (m_fd >= 0) close(m_fd);
}

void MediaPlayer::halt() {
    // Clearing the flag ends the loop in play() after its current write; the join then waits for
    // the thread to leave. It must not be called from the playing thread, which would join itself.
    m_playing = false;
    if (m_thread.joinable()) m_thread.join();
}

status_t MediaPlayer::reset() {
    trace("reset");
    // The thread reads m_pcm without m_lock, so it must be gone before the samples are cleared.
    halt();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_prepared = false;
    m_looping = false;
    m_pcm.clear();
    return OK;
}

status_t MediaPlayer::setAudioStreamType(audio_stream_type_t type) {
    trace("setAudioStreamType %.0f", type);
    return OK;
}

status_t MediaPlayer::setVolume(float left, float right) {
    trace("setVolume %.2f %.2f", left, right);
    m_left = left;
    m_right = right;
    return OK;
}

status_t MediaPlayer::setDataSource(int fd, int64_t offset, int64_t length) {
    char text[64];
    // Formatted as integers here because the doubles in trace() cannot hold every 64-bit value
    // exactly.
    snprintf(text, sizeof text, "setDataSource %lld %lld", static_cast<long long>(offset), static_cast<long long>(length));
    audio_devices().playerCall(text);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0) close(m_fd);
    // The player keeps its own descriptor, as the caller may close theirs.
    m_fd = dup(fd);
    m_offset = offset;
    m_length = length;
    return m_fd >= 0 ? OK : BAD_VALUE;
}

status_t MediaPlayer::setLooping(int loop) {
    trace("setLooping %.0f", loop);
    std::lock_guard<std::mutex> guard(m_lock);
    m_looping = loop != 0;
    return OK;
}

status_t MediaPlayer::prepare() {
    trace("prepare");
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd < 0) return NO_INIT;
    // A dup shares its file position with the original, and an earlier prepare() moves it, so each
    // decode seeks first.
    if (lseek(m_fd, m_offset, SEEK_SET) < 0) return BAD_VALUE;
    m_pcm.clear();
    status_t s = decode_mp3(m_fd, &m_pcm, &m_rate, &m_channels);
    m_prepared = s == OK;
    return s;
}

status_t MediaPlayer::start() {
    trace("start");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_prepared) return INVALID_OPERATION;
    if (m_playing) return OK;
    // A thread that ended by itself is still joinable, and assigning over a joinable std::thread
    // terminates the process.
    if (m_thread.joinable()) m_thread.join();
    // Set before the thread exists, as play() leaves its loop as soon as it sees false.
    m_playing = true;
    m_thread = std::thread(&MediaPlayer::play, this);
    return OK;
}

status_t MediaPlayer::stop() {
    trace("stop");
    halt();
    return OK;
}

void MediaPlayer::play() {
    status_t status = OK;
    auto stream = audio_devices().open(AudioDirection::Playback, static_cast<uint32_t>(m_rate),
                                       static_cast<uint32_t>(m_channels), 0, &status);
    if (stream == nullptr || stream->start() != OK) {
        m_playing = false;
        return;
    }
    // Samples in 10 ms: at 44100 Hz stereo, 441 * 2 = 882.
    const size_t period = static_cast<size_t>(m_rate / 100) * static_cast<size_t>(m_channels);
    std::vector<int16_t> out(period);
    size_t pos = 0;
    while (m_playing) {
        if (pos >= m_pcm.size()) {
            if (!m_looping) break;
            pos = 0;
        }
        size_t n = m_pcm.size() - pos < period ? m_pcm.size() - pos : period;
        // Read again for each block, so a volume change is heard from the next block on.
        float left = m_left.load();
        float right = m_right.load();
        for (size_t i = 0; i < n; ++i) {
            float g = m_channels == 2 && (i & 1) ? right : left;
            out[i] = static_cast<int16_t>(static_cast<float>(m_pcm[pos + i]) * g);
        }
        if (stream->write(out.data(), n * sizeof(int16_t)) < 0) break;
        pos += n;
    }
    stream->stop();
    m_playing = false;
}

}  // namespace android
