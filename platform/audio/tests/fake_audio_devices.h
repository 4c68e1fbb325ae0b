#pragma once
// Sound devices in memory that inject the faults the audio threads handle:
// opens refused, starts refused, reads cut short, stops that do not stop,
// transfers that stall until the stream is stopped. Each transfer takes
// `period_us` of real time (the threads' own pacing, ten times faster than
// a card). Capture hands out the queued samples, then zeros.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/audio_devices.h>

struct FakeAudioDevices : android::AudioDevices {
    struct Direction {
        int refuse_opens = 0;  // the next opens that fail
        android::status_t open_status = android::NO_INIT;
        int refuse_starts = 0;
        android::status_t start_status = android::UNKNOWN_ERROR;
        int failing_stops = 0;  // stop calls that leave the stream running
        int short_transfers = 0;
        bool stall = false;     // transfers wait until the stream is stopped
        int stalled_open = 0;   // the same for the stream of this open only (from 1)
        int opens = 0;
        int starts = 0;
        int stops = 0;
        uint32_t rate = 0;
        uint32_t channels = 0;
    };

    std::mutex lock;
    std::condition_variable changed;
    Direction play, capture;
    unsigned period_us = 1000;
    std::deque<int16_t> to_capture;
    std::vector<int16_t> played;
    // When each playback write ended, and where its samples start in played.
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> write_log;
    std::vector<std::string> player_calls;
    size_t min_frames = 320;

    FakeAudioDevices() { android::set_audio_devices(this); }
    ~FakeAudioDevices() override { android::set_audio_devices(nullptr); }

    Direction &of(android::AudioDirection d) { return d == android::AudioDirection::Playback ? play : capture; }

    void queue_capture(const std::vector<int16_t> &samples) {
        std::lock_guard<std::mutex> g(lock);
        to_capture.insert(to_capture.end(), samples.begin(), samples.end());
    }
    size_t played_samples() {
        std::lock_guard<std::mutex> g(lock);
        return played.size();
    }
    // Polls until pred holds (true) or the time runs out (false).
    bool wait_for(const std::function<bool()> &pred, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> g(lock);
        return pred();
    }

    class Stream : public android::AudioStream {
    public:
        Stream(FakeAudioDevices *owner, android::AudioDirection d, int open) : m_owner(owner), m_dir(d), m_open(open) {}
        android::status_t start() override {
            std::lock_guard<std::mutex> g(m_owner->lock);
            Direction &d = m_owner->of(m_dir);
            ++d.starts;
            if (d.refuse_starts > 0) {
                --d.refuse_starts;
                return d.start_status;
            }
            m_running = true;
            return android::OK;
        }
        android::status_t stop() override {
            std::lock_guard<std::mutex> g(m_owner->lock);
            Direction &d = m_owner->of(m_dir);
            ++d.stops;
            if (d.failing_stops > 0) {
                --d.failing_stops;
                return android::UNKNOWN_ERROR;
            }
            m_running = false;
            m_owner->changed.notify_all();
            return android::OK;
        }
        bool stopped() override {
            std::lock_guard<std::mutex> g(m_owner->lock);
            return !m_running;
        }
        ssize_t write(const void *data, size_t bytes) override { return transfer(const_cast<void *>(data), bytes); }
        ssize_t read(void *data, size_t bytes) override { return transfer(data, bytes); }

    private:
        ssize_t transfer(void *data, size_t bytes) {
            // Paced against the clock, as a card is, not by the sum of sleeps.
            auto now = std::chrono::steady_clock::now();
            if (m_next < now - std::chrono::microseconds(4 * m_owner->period_us)) m_next = now;
            m_next += std::chrono::microseconds(m_owner->period_us);
            std::this_thread::sleep_until(m_next);
            std::unique_lock<std::mutex> g(m_owner->lock);
            Direction &d = m_owner->of(m_dir);
            auto stalled = [&] { return d.stall || d.stalled_open == m_open; };
            if (stalled()) m_owner->changed.wait(g, [&] { return !m_running || !stalled(); });
            if (!m_running) return android::INVALID_OPERATION;
            if (d.short_transfers > 0) {
                --d.short_transfers;
                bytes /= 2;
            }
            auto *s = static_cast<int16_t *>(data);
            size_t n = bytes / 2;
            if (m_dir == android::AudioDirection::Playback) {
                m_owner->write_log.emplace_back(std::chrono::steady_clock::now(), m_owner->played.size());
                m_owner->played.insert(m_owner->played.end(), s, s + n);
            } else {
                for (size_t i = 0; i < n; ++i) {
                    s[i] = m_owner->to_capture.empty() ? 0 : m_owner->to_capture.front();
                    if (!m_owner->to_capture.empty()) m_owner->to_capture.pop_front();
                }
            }
            return static_cast<ssize_t>(n * 2);
        }
        FakeAudioDevices *m_owner;
        android::AudioDirection m_dir;
        int m_open;
        bool m_running = false;
        std::chrono::steady_clock::time_point m_next{};
    };

    android::status_t minFrameCount(android::AudioDirection, uint32_t, uint32_t, size_t *frames) override {
        *frames = min_frames;
        return android::OK;
    }
    std::unique_ptr<android::AudioStream> open(android::AudioDirection dir, uint32_t rate, uint32_t channels, size_t,
                                               android::status_t *status) override {
        std::lock_guard<std::mutex> g(lock);
        Direction &d = of(dir);
        ++d.opens;
        d.rate = rate;
        d.channels = channels;
        if (d.refuse_opens > 0) {
            --d.refuse_opens;
            *status = d.open_status;
            return nullptr;
        }
        *status = android::OK;
        return std::make_unique<Stream>(this, dir, d.opens);
    }
    void playerCall(const char *call) override {
        std::lock_guard<std::mutex> g(lock);
        player_calls.emplace_back(call);
    }
};
