#pragma once
// Head-unit application's audio side: a client of the daemon's control
// socket (format lines) and data socket (PCM), each read on a thread of its
// own and recorded.

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hu_sim {

class AudioClient {
public:
    AudioClient() = default;
    ~AudioClient();
    AudioClient(const AudioClient &) = delete;
    AudioClient &operator=(const AudioClient &) = delete;

    // "/dev/socket/kvt_control" and "/dev/socket/kvt_data" under
    // HEADUNIT_ROOT; retries until both accept or the time is up.
    bool connect(int timeout_ms);
    void close();

    // Lines received on the control socket, without their newline.
    std::vector<std::string> lines() const;
    std::vector<uint8_t> pcm() const;
    size_t pcm_bytes() const;
    // Waits until at least bytes of PCM have arrived.
    bool wait_for_pcm(size_t bytes, int timeout_ms) const;
    // Waits until a control line starting with prefix has arrived.
    bool wait_for_line(const std::string &prefix, int timeout_ms) const;

private:
    void read_control();
    void read_data();

    int control_fd_ = -1;
    int data_fd_ = -1;
    std::thread control_thread_;
    std::thread data_thread_;
    mutable std::mutex mutex_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::vector<uint8_t> pcm_;
};

}  // namespace hu_sim
