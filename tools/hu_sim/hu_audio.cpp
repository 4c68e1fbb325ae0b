/*
 * Records what arrives on two Unix sockets so that a caller can inspect it or wait for it. connect
 * opens both sockets and then starts one reader thread for each; the control thread cuts its bytes
 * into lines, the data thread appends its bytes as they come. Both stores are guarded by mutex_,
 * and the getters return copies, so callers never hold references into data the threads are
 * changing. The wait methods poll those getters, and close ends the threads before it gives up the
 * descriptors.
 */
#include "hu_audio.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include <platform/root_path.h>

namespace hu_sim {

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the terminating zero copied below needs
    // the last byte.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or the descriptor is shut down.
template <typename Take>
void read_all(int fd, Take take) {
    uint8_t buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        take(buffer, static_cast<size_t>(n));
    }
}

// Tests ready before looking at the clock, so a time-out of 0 still gets one try; between tries it
// sleeps 5 ms.
template <typename Ready>
bool wait_until(Ready ready, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (Clock::now() >= end) return false;
        poll(nullptr, 0, 5);
    }
    return true;
}

}  // namespace

AudioClient::~AudioClient() { close(); }

bool AudioClient::connect(int timeout_ms) {
    close();
    const std::string control = root_path("/dev/socket/kvt_control");
    const std::string data = root_path("/dev/socket/kvt_data");
    wait_until(
        [&] {
            // A socket that has already connected is kept across retries, and only the one still
            // failing is tried again.
            if (control_fd_ < 0) control_fd_ = connect_to(control);
            if (data_fd_ < 0) data_fd_ = connect_to(data);
            return control_fd_ >= 0 && data_fd_ >= 0;
        },
        timeout_ms);
    if (control_fd_ < 0 || data_fd_ < 0) {
        close();
        return false;
    }
    control_thread_ = std::thread([this] { read_control(); });
    data_thread_ = std::thread([this] { read_data(); });
    return true;
}

void AudioClient::close() {
    // The order matters: shutdown wakes a thread blocked in read, the joins wait for both to
    // leave, and only then are the descriptors closed. Closing earlier could let a reused
    // descriptor number reach a thread still reading.
    for (int fd : {control_fd_, data_fd_})
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (control_thread_.joinable()) control_thread_.join();
    if (data_thread_.joinable()) data_thread_.join();
    for (int *fd : {&control_fd_, &data_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void AudioClient::read_control() {
    read_all(control_fd_, [this](const uint8_t *bytes, size_t n) {
        std::lock_guard<std::mutex> hold(mutex_);
        partial_.append(reinterpret_cast<const char *>(bytes), n);
        size_t end;
        // One read may carry several lines or half of one. With "a\nb" the line "a" is stored and
        // "b" stays in partial_ until its newline comes.
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    });
}

void AudioClient::read_data() {
    read_all(data_fd_, [this](const uint8_t *bytes, size_t n) {
        std::lock_guard<std::mutex> hold(mutex_);
        pcm_.insert(pcm_.end(), bytes, bytes + n);
    });
}

std::vector<std::string> AudioClient::lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

std::vector<uint8_t> AudioClient::pcm() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pcm_;
}

size_t AudioClient::pcm_bytes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pcm_.size();
}

bool AudioClient::wait_for_pcm(size_t bytes, int timeout_ms) const {
    return wait_until([&] { return pcm_bytes() >= bytes; }, timeout_ms);
}

bool AudioClient::wait_for_line(const std::string &prefix, int timeout_ms) const {
    // Looks through the whole record each time, so a line that arrived before the call also
    // satisfies it.
    return wait_until(
        [&] {
            for (const std::string &l : lines())
                if (l.compare(0, prefix.size(), prefix) == 0) return true;
            return false;
        },
        timeout_ms);
}

}  // namespace hu_sim
