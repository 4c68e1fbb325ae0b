/*
 * Plays the box's side of two loopback TCP connections: a control channel that answers handshakes
 * and data index requests, and a media channel that collects frames. Listener owns the socket and
 * a thread that accepts one client at a time and hands it to the derived class's Serve, which runs
 * until the client leaves, sends a bad size or Stop is called. Serve records what it reads under
 * lock_ and signals changed_; the Wait methods sleep on that signal, and the getters return
 * copies. The sending methods run on the caller's thread and use the descriptor Run has published.
 */
#include "BoxServer.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace box_sim {

// Gives the calling thread a network namespace of its own, so its ports cannot clash with the
// machine's. Threads started later inherit it, while those already running stay behind, so call
// this before creating servers or clients. It returns false when the system refuses the new
// namespace, which needs privileges.
bool TakePrivateLoopback() {
    // Back to the machine's namespace when the new one's loopback stays down.
    int machine = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (machine < 0) return false;
    bool up = unshare(CLONE_NEWNET) == 0;
    if (up) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and the
        // new bits added. A new namespace's loopback starts down, and nothing can connect through
        // it until this is done.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        if (s >= 0) close(s);
        if (!up) setns(machine, CLONE_NEWNET);
    }
    close(machine);
    return up;
}

namespace {

constexpr int32_t kHandshakeReq = 0x1000;
constexpr int32_t kHandshakeRsp = 0x1001;
constexpr int32_t kDataIndexReq = 0x1004;
constexpr int32_t kDataIndexRsp = 0x1005;
constexpr int32_t kWrongCode = 0x1234;
// Payloads the box accepts from the client; anything longer ends the client.
constexpr int32_t kMaxClientPayload = 1 << 20;

// Appends the value's bytes in the machine's order, without padding. The deduced type decides the
// length: an int32_t adds 4 bytes and a size_t 8 on a 64-bit system, hence the casts where sizes
// are written.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

template <typename Pred>
bool wait_until(std::mutex& lock, std::condition_variable& cv, int timeoutMs, Pred pred) {
    std::unique_lock<std::mutex> guard(lock);
    // The condition is tested before sleeping and once more at the timeout, so one already met
    // returns true at once. It runs with the lock held and must not take it again.
    return cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

Listener::Listener(int port) : port_(port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a new server bind the port while connections of an earlier one still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    // The descriptor is kept only after bind and listen have both succeeded; Start tests it before
    // it makes a thread.
    listenFd_ = fd;
}

Listener::~Listener() {
    if (listenFd_ >= 0) close(listenFd_);
}

void Listener::Start() {
    if (listenFd_ >= 0) thread_ = std::thread([this] { Run(); });
}

void Listener::Stop() {
    // Run and ReadAll look at the flag between polls of 20 ms, so the join is short even with an
    // idle client. A second Stop finds nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Listener::Run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> guard(lock_);
            clientFd_ = fd;
        }
        // Serve blocks this loop, so further clients wait in the listen queue until the present
        // one is done.
        Serve(fd);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The number is withdrawn before close, so ClientFd no longer hands it out once the
            // system may give it to another file.
            clientFd_ = -1;
        }
        close(fd);
        changed_.notify_all();
    }
}

int Listener::ClientFd() {
    std::lock_guard<std::mutex> guard(lock_);
    return clientFd_;
}

// Fills the buffer completely or returns false, on Stop, an error or the peer's close. TCP may
// split a message anywhere: an 8-byte header can arrive as 3 bytes and then 5, and the loop joins
// them.
bool Listener::ReadAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < n) {
        if (stop_) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 20) <= 0) continue;
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool Listener::WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // send may take only part of the data, so the loop goes on from there. MSG_NOSIGNAL turns
        // a vanished client into an error return instead of a SIGPIPE that would end the process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The thread is started here and not in Listener's constructor, because Run calls Serve, which
// belongs to the derived class.
ControlServer::ControlServer(int port) : Listener(port) { Start(); }
// Stop must run here, while Serve's members still exist; Listener's destructor then closes the
// listening socket.
ControlServer::~ControlServer() { Stop(); }

void ControlServer::SetHandshake(Handshake h) {
    std::lock_guard<std::mutex> guard(lock_);
    handshake_ = h;
}

void ControlServer::SetDataIndex(const std::string& uniqueID, int32_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    indices_[uniqueID] = index;
}

// From now on an unknown ID gets the next number, while a known one keeps its own. After
// AutoNumber(10), the requests a, b, a are answered 10, 11, 10.
void ControlServer::AutoNumber(int32_t first) {
    std::lock_guard<std::mutex> guard(lock_);
    autoNumber_ = true;
    nextIndex_ = first;
}

// The count runs from the server's start over all clients, so to await a further handshake pass
// the present count plus one.
bool ControlServer::WaitHandshakes(int n, int timeoutMs) {
    return wait_until(lock_, changed_, timeoutMs, [&] { return handshakes_ >= n; });
}

bool ControlServer::WaitConnections(int n, int timeoutMs) {
    return wait_until(lock_, changed_, timeoutMs, [&] { return connections_ >= n; });
}

bool ControlServer::WaitMessages(size_t n, int timeoutMs) {
    return wait_until(lock_, changed_, timeoutMs, [&] { return messages_.size() >= n; });
}

int ControlServer::Handshakes() {
    std::lock_guard<std::mutex> guard(lock_);
    return handshakes_;
}

int ControlServer::Connections() {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

std::vector<UserMessage> ControlServer::Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

bool ControlServer::SendRaw(const std::vector<uint8_t>& bytes) {
    int fd = ClientFd();
    return fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
}

bool ControlServer::SendMessage(int32_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes;
    put(bytes, code);
    put(bytes, static_cast<int32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return SendRaw(bytes);
}

bool ControlServer::SendCommand(int32_t cmd, int32_t dataIndex, int64_t time) {
    std::vector<uint8_t> payload;
    // The command stands twice, as the message code and as the first payload field. The payload is
    // 4 + 4 + 8 = 16 bytes, 24 with the header.
    put(payload, cmd);
    put(payload, dataIndex);
    put(payload, time);
    return SendMessage(cmd, payload);
}

bool ControlServer::SendDataIndexAnswer(const std::vector<uint8_t>& uniqueID512, int32_t index) {
    std::vector<uint8_t> payload(uniqueID512);
    // The ID field has a fixed 512 bytes: a shorter ID is filled with zeros and a longer one cut,
    // giving the same 516-byte payload that Serve sends.
    payload.resize(512);
    put(payload, index);
    return SendMessage(kDataIndexRsp, payload);
}

void ControlServer::CloseClient() {
    int fd = ClientFd();
    // shutdown makes Serve's read fail but leaves the descriptor open, because Run owns it and
    // closes it once Serve has returned.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ControlServer::Serve(int fd) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        connections_++;
    }
    changed_.notify_all();
    for (;;) {
        int32_t header[2];
        if (!ReadAll(fd, header, sizeof header)) return;
        // The size is checked before the allocation: a negative one would turn into a huge size_t.
        if (header[1] < 0 || header[1] > kMaxClientPayload) return;
        std::vector<uint8_t> payload(static_cast<size_t>(header[1]));
        if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) return;
        if (header[0] == kHandshakeReq) {
            Handshake h;
            {
                std::lock_guard<std::mutex> guard(lock_);
                h = handshake_;
            }
            // A handshake left unanswered is neither counted nor kept among the messages.
            if (h == Handshake::kSilence) continue;
            int32_t answer[2] = {h == Handshake::kRight ? kHandshakeRsp : kWrongCode, 0};
            if (!WriteAll(fd, answer, sizeof answer)) return;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Counted only after the answer is written, so WaitHandshakes returning true means
                // that the reply has been sent. A wrong code counts as well.
                handshakes_++;
            }
            changed_.notify_all();
            continue;
        }
        if (header[0] == kDataIndexReq && payload.size() >= 512) {
            // The ID ends at its first zero byte, or at 512 bytes when there is none.
            std::string id(reinterpret_cast<const char*>(payload.data()), strnlen(reinterpret_cast<const char*>(payload.data()), 512));
            bool answer = false;
            int32_t index = -1;
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto it = indices_.find(id);
                // An ID set through SetDataIndex is found first and wins over numbering. Without
                // numbering an unknown ID gets no answer, but the request is still recorded below.
                if (it == indices_.end() && autoNumber_) it = indices_.emplace(id, nextIndex_++).first;
                if (it != indices_.end()) {
                    answer = true;
                    index = it->second;
                }
            }
            if (answer) {
                std::vector<uint8_t> idBytes(id.begin(), id.end());
                std::vector<uint8_t> out;
                put(out, kDataIndexRsp);
                put(out, static_cast<int32_t>(516));
                idBytes.resize(512);
                out.insert(out.end(), idBytes.begin(), idBytes.end());
                put(out, index);
                if (!WriteAll(fd, out.data(), out.size())) return;
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Recorded after any answer has gone out, so a test that waits for the message knows
            // the reply was sent.
            messages_.push_back({header[0], std::move(payload)});
        }
        changed_.notify_all();
    }
}

MediaServer::MediaServer(int port) : Listener(port) { Start(); }
MediaServer::~MediaServer() { Stop(); }

bool MediaServer::WaitFrames(size_t n, int timeoutMs) {
    return wait_until(lock_, changed_, timeoutMs, [&] { return frames_.size() >= n; });
}

bool MediaServer::WaitConnections(int n, int timeoutMs) {
    return wait_until(lock_, changed_, timeoutMs, [&] { return connections_ >= n; });
}

std::vector<MediaFrame> MediaServer::Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

// Cheaper than Frames for counting, as that copies the bytes of all the frames.
size_t MediaServer::FrameCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.size();
}

void MediaServer::CloseClient() {
    int fd = ClientFd();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void MediaServer::Serve(int fd) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        connections_++;
    }
    changed_.notify_all();
    for (;;) {
        int32_t header[5];
        if (!ReadAll(fd, header, sizeof header)) return;
        MediaFrame frame{header[0], header[1], header[2], header[3], header[4], {}};
        // The limit is 64 MiB, 67108864 bytes; a size beyond it or below zero ends the client
        // before anything is allocated.
        if (frame.size < 0 || frame.size > (64 << 20)) return;
        frame.bytes.resize(static_cast<size_t>(frame.size));
        if (frame.size > 0 && !ReadAll(fd, frame.bytes.data(), frame.bytes.size())) return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // keepBytes_ is a number of frames, not of bytes: with 100, the first 100 frames keep
            // their data, and later ones are listed with their header and size but empty bytes.
            if (frames_.size() >= keepBytes_) frame.bytes.clear();
            frames_.push_back(std::move(frame));
        }
        changed_.notify_all();
    }
}

}  // namespace box_sim
